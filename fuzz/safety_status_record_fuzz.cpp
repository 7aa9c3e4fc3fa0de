// Feeds arbitrary text to the readers of the safety status's stored request
// and notice, as a damaged history could hold them: each either refuses the
// text with a FormatError or reads it within its bounds (at most 32 groups,
// a text of at most 2048 bytes), and what it read writes back as JSON that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/status/safety_status_records.h"

namespace {

using ulvox::fuzz::require;
namespace safety = ulvox::safety;

void readRequest(std::string_view text) {
    try {
        const auto request = safety::parseSafetyRequest(text);
        require(request.targets.size() <= safety::kMaxGroups);
        require(request.names.size() <= request.targets.size());
        require(request.text.size() <= safety::kMaxTextBytes);
        require(safety::parseSafetyRequest(safety::safetyRequestJson(request)) == request);
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::ArgumentError&) {
        // Text that is not UTF-8 has no JSON form to write back.
    }
}

void readNotice(std::string_view text) {
    try {
        const auto notice = safety::parseSafetyNotice(text);
        require(notice.groups.size() <= safety::kMaxGroups);
        require(safety::parseSafetyNotice(safety::safetyNoticeJson(notice)) == notice);
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::ArgumentError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readRequest(text);
    readNotice(text);
    return 0;
}
