/*
 * Keeps one offered turn per thread and lets a single claim take it.
 */
#include "ulvox_async/ordered_turn.h"

namespace ulvox {

std::shared_ptr<detail::TurnState>& detail::offeredTurn() {
    thread_local std::shared_ptr<TurnState> offered;
    return offered;
}

OrderedTurn OrderedTurn::claim() {
    auto& offered = detail::offeredTurn();
    if (!offered || offered->claimed) return {};
    // Marked rather than cleared, so offer() can see that it was taken.
    offered->claimed = true;
    return OrderedTurn(offered);
}

}  // namespace ulvox
