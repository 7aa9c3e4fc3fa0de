// Feeds arbitrary JSON text to the reader of the context the native shell
// hands back with an actionable notification. The reader never throws; a
// context it accepts writes back to text that reads as the same context.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvoxen_app/model/notification_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = ulvox::fuzz::jsonInput(data, size);
    if (!value) return 0;
    const auto context = ulvox::NotificationActionContext::parse(*value);
    if (!context) return 0;
    const auto again = ulvox::fuzz::requireJsonRoundTrip(*context);
    for (const auto kind : {ulvox::NotificationActionKind::reply, ulvox::NotificationActionKind::coming,
                            ulvox::NotificationActionKind::extend}) {
        ulvox::fuzz::require(again.permits(kind) == context->permits(kind));
    }
    return 0;
}
