// Feeds arbitrary JSON text to the reader of the SOS target choice that the
// SOS sender keeps beside its pending work: it either refuses the value with
// a FormatError or reads it whole, and what it read writes back as JSON that
// reads as the same choice.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_selection.h"

namespace {

using ulvox::fuzz::require;

void readSelection(const ulvox::Value& value) {
    try {
        const auto selection = ulvox::SosSelection::parse(value);
        const auto written = ulvox::parseJson(ulvox::toJsonText(selection.toJson("owner")));
        require(ulvox::SosSelection::parse(written) == selection);
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto value = ulvox::fuzz::jsonInput(data, size)) readSelection(*value);
    return 0;
}
