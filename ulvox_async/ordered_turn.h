// Ordered turns: let the items of one ordered stream (the packets of a
// session) be handled partly at once while every item's ordered effects
// keep the stream's order.
//
// The drain of the stream makes a TurnOffer per item, each after the one
// before, starts the item's handling inside offer.run(...) and starts the
// next item only once offer.passed() completes. A handling that knows
// where its order is fixed claims the turn (OrderedTurn::claim(), before
// its first wait, while run() is still on the stack) and then:
//  - pass(): the next item may start, once nothing it reads or writes
//    before its own ordered writes can be affected by this one's (its
//    reads of other records queued, say);
//  - before its ordered writes, waits for earlierSettled(): every earlier
//    item of the stream has queued its ordered writes or ended;
//  - settle(): its ordered writes are queued on a storage that runs them
//    in call order (passes as well).
// It then runs on, awaiting their completion, beside the next items. A
// turn settles when its holder goes, and the drain settles it when the
// handling ends, so a handling that never claims keeps the strict
// one-at-a-time order.
//
// A held turn may be offered on (OrderedTurn::offer) to a handling it
// starts, so that each layer decides whether the one below may take it.
// One thread: an offer lives for the synchronous part of run() or offer()
// only, so a claim after the handling first waited finds nothing, and
// every offer is claimed at most once.
#pragma once

#include <memory>
#include <utility>

#include "ulvox_async/shared_result.h"

namespace ulvox {

namespace detail {

struct TurnState {
    SharedResult<void> passed;
    SharedResult<void> settled;
    SharedResult<void> earlier;
    bool claimed = false;
};

// The turn offered on this thread right now; null outside an offer.
std::shared_ptr<TurnState>& offeredTurn();

// Offers `state` while `start` runs, then restores the previous offer.
template <typename Start>
decltype(auto) offerWhile(std::shared_ptr<TurnState> state, Start&& start) {
    struct Restore {
        std::shared_ptr<TurnState> previous;
        ~Restore() { offeredTurn() = std::move(previous); }
    } restore{std::exchange(offeredTurn(), std::move(state))};
    return std::forward<Start>(start)();
}

}  // namespace detail

// A claimed turn; empty when there was none to claim. Move only.
class OrderedTurn {
public:
    OrderedTurn() = default;
    OrderedTurn(OrderedTurn&& other) noexcept = default;
    OrderedTurn& operator=(OrderedTurn&& other) noexcept {
        if (this != &other) {
            settle();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OrderedTurn(const OrderedTurn&) = delete;
    OrderedTurn& operator=(const OrderedTurn&) = delete;
    ~OrderedTurn() { settle(); }

    // The turn offered on this thread now, unless a claim took it already.
    static OrderedTurn claim();

    explicit operator bool() const { return m_state != nullptr; }
    // The next item may start. Idempotent; nothing when empty.
    void pass() const {
        if (m_state) m_state->passed.complete();
    }
    // Every earlier item queued its ordered writes or ended; completed for
    // an empty turn.
    SharedResult<void> earlierSettled() const { return m_state ? m_state->earlier : SharedResult<void>::completed(); }
    // This item's ordered writes are queued; passes too, and empties it.
    // Settled for the later items once the earlier ones are too (the drain
    // settles it at the end otherwise).
    void settle() {
        if (const auto state = std::exchange(m_state, nullptr)) {
            state->passed.complete();
            if (state->earlier.isFinished()) state->settled.complete();
        }
    }
    // Runs `start` with this turn offered to its claim(). A claim takes the
    // turn (this one is empty after); otherwise it stays here. Runs `start`
    // as it is, hiding any outer offer, when empty.
    template <typename Start>
    decltype(auto) offer(Start&& start) {
        struct Settle {
            std::shared_ptr<detail::TurnState>& held;
            ~Settle() {
                if (!held) return;
                if (held->claimed) {
                    held.reset();
                } else {
                    held->claimed = true;
                }
            }
        } settle{m_state};
        if (m_state) m_state->claimed = false;
        return detail::offerWhile(m_state, std::forward<Start>(start));
    }

private:
    explicit OrderedTurn(std::shared_ptr<detail::TurnState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::TurnState> m_state;
};

// The drain's side of one item's turn. `earlier`: the settled() of the
// item before, completed for the first.
class TurnOffer {
public:
    explicit TurnOffer(SharedResult<void> earlier = SharedResult<void>::completed())
        : m_state(std::make_shared<detail::TurnState>()) {
        m_state->earlier = std::move(earlier);
    }

    // Runs `start` (the synchronous start of the item's handling) with the
    // turn offered to OrderedTurn::claim(), and answers its result.
    template <typename Start>
    decltype(auto) run(Start&& start) const {
        return detail::offerWhile(m_state, std::forward<Start>(start));
    }
    // Completes once the next item may start.
    const SharedResult<void>& passed() const { return m_state->passed; }
    bool hasPassed() const { return m_state->passed.isFinished(); }
    // Completes once this item's ordered writes are queued or it ended,
    // and every earlier item's too.
    const SharedResult<void>& settled() const { return m_state->settled; }
    const SharedResult<void>& earlier() const { return m_state->earlier; }
    // For the drain, once the handling ended and earlier() completed.
    void settle() const {
        m_state->passed.complete();
        m_state->settled.complete();
    }

private:
    std::shared_ptr<detail::TurnState> m_state;
};

}  // namespace ulvox
