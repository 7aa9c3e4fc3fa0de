// Feeds arbitrary JSON text to the reader of a stand-alone pending SOS that the
// SOS sender keeps in its feature records: it either refuses the value with a
// FormatError or a TypeError or reads it whole, and what it read writes back as
// JSON that reads as the same record.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"

namespace {

using ulvox::fuzz::require;

void readPendingSos(const ulvox::Value& value) {
    try {
        const auto record = ulvox::PendingSos::parse(value);
        require(ulvox::PendingSos::parse(ulvox::parseJson(ulvox::toJsonText(record.toJson()))) == record);
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::TypeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto value = ulvox::fuzz::jsonInput(data, size)) readPendingSos(*value);
    return 0;
}
