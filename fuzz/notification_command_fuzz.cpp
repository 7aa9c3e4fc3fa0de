// Feeds arbitrary JSON text to the reader of one pending notification action
// as the native shell lists them. The reader never throws; a command it
// accepts is permitted by its context, keeps its input trimmed, and writes
// back to text that reads as the same command.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/model/notification_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = ulvox::fuzz::jsonInput(data, size);
    if (!value) return 0;
    const auto command = ulvox::NotificationCommand::parse(*value);
    if (!command) return 0;
    ulvox::fuzz::require(command->context().permits(command->kind()));
    ulvox::fuzz::require(ulvox::trimWhiteSpace(command->input()) == command->input());
    ulvox::fuzz::requireJsonRoundTrip(*command);
    return 0;
}
