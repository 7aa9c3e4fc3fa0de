// Feeds arbitrary JSON text to the readers of the stored arrival delivery
// and of its target. Neither throws; what they accept writes back to text
// that reads as the same record.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvoxen_app/model/private_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = ulvox::fuzz::jsonInput(data, size);
    if (!value) return 0;
    if (const auto target = ulvox::PrivateTarget::parse(*value)) ulvox::fuzz::requireJsonRoundTrip(*target);
    if (const auto delivery = ulvox::ArrivalDelivery::parse(*value)) ulvox::fuzz::requireJsonRoundTrip(*delivery);
    return 0;
}
