// Feeds arbitrary JSON text to the readers of the stored arrival delivery
// and of its target. Neither throws; what they accept writes back to text
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/private_target.h"

namespace {

std::optional<ulvox::Value> arrivalDeliveryInput(std::string_view text) {
    try {
        return ulvox::parseJson(text);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = arrivalDeliveryInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    if (const auto target = ulvox::PrivateTarget::parse(*value)) {
        ulvox::fuzz::require(ulvox::PrivateTarget::parse(ulvox::parseJson(ulvox::toJsonText(target->toJson()))) ==
                             target);
    }
    const auto delivery = ulvox::ArrivalDelivery::parse(*value);
    if (!delivery) return 0;
    const auto again = ulvox::ArrivalDelivery::parse(ulvox::parseJson(ulvox::toJsonText(delivery->toJson())));
    ulvox::fuzz::require(again == delivery);
    return 0;
}
