// Feeds arbitrary text to the reader of moment journal rows, under a row id
// taken from the first 64 bytes when they are there. The reader refuses
// with the protocol's errors only (a crash, or anything else, is a
// finding); a record it accepts writes a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/moments/moment_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.size() >= 64 ? 64 : 0;
    const std::string id(input.substr(0, split));
    const std::string text(input.substr(split));
    try {
        const auto record = ulvox::MomentRecord::read(&id, &text);
        const std::string written = record.write();
        const auto again = ulvox::MomentRecord::read(&id, &written);
        ulvox::fuzz::require(again.write() == written);
        ulvox::fuzz::require(again.state == record.state && again.digest == record.digest &&
                             again.deadline == record.deadline && again.bound() == record.bound());
    } catch (const ulvox::Error&) {
        // Refused, as it should be.
    }
    return 0;
}
