/*
 * Ties the use of a lent moderation store to a room check and turns its return into a result
 * others can await. The lookup's outcome passes through settle into m_ready, and closeSteps awaits
 * m_ready, so a close finishes only after start was called and its lookup has settled. Both
 * coroutines hold the loan by shared pointer, so one must own it before start or close is called.
 */
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"

namespace ulvox::bitchat {

BitchatModerationLoan::BitchatModerationLoan(std::function<bool()> roomCurrent, std::string fingerprint,
                                             Release release)
    : m_roomCurrent(std::move(roomCurrent)), m_fingerprint(std::move(fingerprint)), m_release(std::move(release)) {}

bool BitchatModerationLoan::current() {
    if (m_retired) return false;
    // The room's check may call back into current(). The nested call retires the loan, and the
    // outer one then finds m_retired set and answers false even if the room said true.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool ok = false;
    try {
        ok = m_roomCurrent && m_roomCurrent();
    } catch (...) {
        // A room that cannot answer has ended the loan.
        ok = false;
    }
    m_checking = false;
    if (!ok || m_retired) {
        retire();
        return false;
    }
    return true;
}

void BitchatModerationLoan::start(SharedResult<std::shared_ptr<BitchatPeerModeration>> lookup) {
    settle(shared_from_this(), std::move(lookup));
}

QCoro::Task<void> BitchatModerationLoan::settle(std::shared_ptr<BitchatModerationLoan> self,
                                                SharedResult<std::shared_ptr<BitchatPeerModeration>> lookup) {
    try {
        std::shared_ptr<BitchatPeerModeration> store = co_await lookup;
        // The room may have ended during the wait; the store found is then withheld and ready()
        // fails with kRetired.
        if (!self->current()) throw StateError(kRetired);
        self->m_ready.complete(std::move(store));
    } catch (...) {
        self->m_ready.fail(std::current_exception());
    }
}

SharedResult<void> BitchatModerationLoan::close() {
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    // Stored before closeSteps runs, so a repeated or nested close gets this same result and
    // Release is not called twice.
    m_closing = result;
    retire();
    closeSteps(shared_from_this(), result);
    return result;
}

QCoro::Task<void> BitchatModerationLoan::closeSteps(std::shared_ptr<BitchatModerationLoan> self,
                                                    SharedResult<void> result) {
    try {
        const SharedResult<std::shared_ptr<BitchatPeerModeration>> lent = self->m_ready;
        (void)co_await lent;
    } catch (...) {
        // A loan whose store never came is given back all the same.
    }
    if (self->m_release) self->m_release(self);
    self->m_released.complete();
    result.complete();
}

}  // namespace ulvox::bitchat
