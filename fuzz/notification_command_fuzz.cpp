// Feeds arbitrary JSON text to the reader of one pending notification action
// as the native shell lists them. The reader never throws; a command it
// accepts is permitted by its context, keeps its input trimmed, and writes
// back to text that reads as the same command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/model/notification_action.h"

namespace {

std::optional<ulvox::Value> notificationCommandInput(std::string_view text) {
    try {
        return ulvox::parseJson(text);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = notificationCommandInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const auto command = ulvox::NotificationCommand::parse(*value);
    if (!command) return 0;
    ulvox::fuzz::require(command->context().permits(command->kind()));
    ulvox::fuzz::require(ulvox::trimWhiteSpace(command->input()) == command->input());
    const auto again = ulvox::NotificationCommand::parse(ulvox::parseJson(ulvox::toJsonText(command->toJson())));
    ulvox::fuzz::require(again == command);
    return 0;
}
