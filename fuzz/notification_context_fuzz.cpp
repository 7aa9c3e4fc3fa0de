// Feeds arbitrary JSON text to the reader of the context the native shell
// hands back with an actionable notification. The reader never throws; a
// context it accepts writes back to text that reads as the same context.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/notification_action.h"

namespace {

std::optional<ulvox::Value> notificationContextInput(std::string_view text) {
    try {
        return ulvox::parseJson(text);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = notificationContextInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const auto context = ulvox::NotificationActionContext::parse(*value);
    if (!context) return 0;
    const auto again = ulvox::NotificationActionContext::parse(ulvox::parseJson(ulvox::toJsonText(context->toJson())));
    ulvox::fuzz::require(again == context);
    for (const auto kind : {ulvox::NotificationActionKind::reply, ulvox::NotificationActionKind::coming,
                            ulvox::NotificationActionKind::extend}) {
        ulvox::fuzz::require(again->permits(kind) == context->permits(kind));
    }
    return 0;
}
