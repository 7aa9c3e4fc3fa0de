// Feeds arbitrary text, as a row of the recording catalogue holds it, to
// the monitor recording record's reader.
//
// Input: the row's data text. The reader never throws; a record it accepts
// writes back to a text that reads as the same record and writes the same
// text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = MonitorRecording::decode(text);
    if (!record) return 0;
    const auto written = record->encode();
    const auto again = MonitorRecording::decode(written);
    fuzz::require(again.has_value() && *again == *record);
    fuzz::require(again->encode() == written);
    fuzz::require(again->samePurpose(*record));
    return 0;
}
