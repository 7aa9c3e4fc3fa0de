// Feeds arbitrary column texts to the reader of the reactions stored on a
// private text message, as a damaged or hostile history database would hold
// them, for the message "message-1" between the devices "own" and "peer".
// Only the reader's own errors may come out; a state that reads writes back
// a text that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/storage/history/private_reaction_state.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace {

std::optional<ulvox::PrivateReactionState> readReactionColumn(const ulvox::SqlValue& column) {
    try {
        return ulvox::PrivateReactionState::read(column, "message-1", "own", "peer");
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = readReactionColumn(ulvox::SqlValue(std::string(reinterpret_cast<const char*>(data), size)));
    if (!state) return 0;
    ulvox::fuzz::require(state->values.size() <= 2);
    const std::string written = state->encode();
    const auto again = readReactionColumn(ulvox::SqlValue(written));
    ulvox::fuzz::require(again.has_value() && again->encode() == written);
    return 0;
}
