// Feeds arbitrary JSON text to the readers of the stored arrival delivery,
// of its target, of an arrival origin and of a watch's checkpoint. None
// throws; what they accept writes back to text that reads as the same
// record (a checkpoint restored at the moment it was taken).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/private_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = ulvox::fuzz::jsonInput(data, size);
    if (!value) return 0;
    if (const auto target = ulvox::PrivateTarget::parse(*value)) ulvox::fuzz::requireJsonRoundTrip(*target);
    if (const auto delivery = ulvox::ArrivalDelivery::parse(*value)) ulvox::fuzz::requireJsonRoundTrip(*delivery);
    if (const auto origin = ulvox::ArrivalOrigin::parse(*value)) ulvox::fuzz::requireJsonRoundTrip(*origin);
    const ulvox::ProtocolTime now{std::chrono::seconds(1'800'000'000)};
    if (const auto watch = ulvox::ArrivalWatch::restore(*value, now)) {
        const auto again =
            ulvox::ArrivalWatch::restore(ulvox::parseJson(ulvox::toJsonText(watch->checkpoint(now))), now);
        if (!again || *again != *watch) std::abort();
    }
    return 0;
}
