// Feeds arbitrary JSON text to the reader of the end notice of an SOS batch
// that the SOS sender keeps in its feature records: it either refuses the value
// with a FormatError or a TypeError or reads it whole, and what it read writes
// back as JSON that reads as the same record.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_batch_closure.h"

namespace {

using ulvox::fuzz::require;

void readSosBatchClosure(const ulvox::Value& value) {
    try {
        const auto record = ulvox::SosBatchClosure::parse(value);
        require(ulvox::SosBatchClosure::parse(ulvox::parseJson(ulvox::toJsonText(record.toJson()))) == record);
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::TypeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto value = ulvox::fuzz::jsonInput(data, size)) readSosBatchClosure(*value);
    return 0;
}
