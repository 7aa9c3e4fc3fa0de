/*
 * Keeps one moderation store per fingerprint and links authors to fingerprints, so a choice made
 * on an author lands in that person's store. Lookups create and load stores on demand while
 * pruning closes idle ones; the two meet in m_closingStores, which makes a lookup wait until a
 * store being closed is gone. New choices and restores all pass through apply(). An unsaved choice
 * keeps its store from pruning, and recoveryChoices() exports it in the form restore() takes back.
 * Loans hold stores as well, and close() waits for them before it closes the stores.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_moderations.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"

namespace ulvox::bitchat {

BitchatRoomModerations::BitchatRoomModerations(Host host) : m_host(std::move(host)) {}

std::shared_ptr<BitchatPeerModeration> BitchatRoomModerations::loaded(const std::string& fingerprint) const {
    const auto found = m_stores.find(fingerprint);
    return found == m_stores.end() ? nullptr : found->second;
}

std::optional<std::string> BitchatRoomModerations::authorFingerprint(const std::string& author) const {
    for (const auto& [known, fingerprint] : m_authors) {
        if (known == author) return fingerprint;
    }
    return std::nullopt;
}

std::shared_ptr<BitchatPeerModeration> BitchatRoomModerations::authorChoice(const std::string& author) const {
    const std::optional<std::string> fingerprint = authorFingerprint(author);
    return fingerprint ? loaded(*fingerprint) : nullptr;
}

// An author has one entry at most: a new fingerprint replaces the old one in place. The entry
// keeps its position, which matters because nicknameOf() stops at the first author of a
// fingerprint and hiddenPeople() lists in this order.
void BitchatRoomModerations::recordAuthor(const std::string& author, const std::string& fingerprint) {
    for (auto& entry : m_authors) {
        if (entry.first == author) {
            entry.second = fingerprint;
            return;
        }
    }
    m_authors.emplace_back(author, fingerprint);
}

void BitchatRoomModerations::recordNickname(const std::string& author, const std::string& nickname) {
    m_nicknames[author] = nickname;
}

std::optional<std::string> BitchatRoomModerations::authorNickname(const std::string& author) const {
    const auto found = m_nicknames.find(author);
    if (found == m_nicknames.end()) return std::nullopt;
    return found->second;
}

std::string BitchatRoomModerations::inheritedNickname(const std::string& fingerprint) const {
    const auto found = m_recoveryNicknames.find(fingerprint);
    return found == m_recoveryNicknames.end() ? std::string() : found->second;
}

// Only the first recorded author with this fingerprint is asked. If that author has no nickname,
// or no author is known, the nickname carried over from a recovery is used, and an empty string
// when there is none either.
std::string BitchatRoomModerations::nicknameOf(const std::string& fingerprint) const {
    for (const auto& [author, known] : m_authors) {
        if (known != fingerprint) continue;
        if (const auto nickname = authorNickname(author)) return *nickname;
        break;
    }
    return inheritedNickname(fingerprint);
}

// The history store must be installed first, since each restored store is built on it. The stores
// start out with their recovered choice and nothing is loaded or saved here.
void BitchatRoomModerations::restore(const std::map<std::string, BitchatRoomChoice>& choices) {
    const std::shared_ptr<BitchatHistoryStore> history = m_host.history();
    if (!history) throw StateError("No original local history context");
    for (const auto& [fingerprint, choice] : choices) {
        m_recoveryNicknames[fingerprint] = choice.nickname;
        auto store = BitchatPeerModeration::create(m_host.roomCurrent, history, fingerprint,
                                                   BitchatModerationChoice{choice.blocked, choice.muted});
        // Tested before the assignment below, which would make the fingerprint present; a
        // fingerprint that already has a store must not enter the order list twice.
        if (!m_stores.contains(fingerprint)) m_storeOrder.push_back(fingerprint);
        m_stores[fingerprint] = std::move(store);
    }
}

QCoro::Task<std::shared_ptr<BitchatPeerModeration>> BitchatRoomModerations::moderation(std::string fingerprint,
                                                                                      std::optional<SqlRow> read) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    // Looked up again after every wait, because another pruning may have begun to close a store of
    // the same fingerprint in the meantime.
    while (true) {
        const auto closing = self->m_closingStores.find(fingerprint);
        if (closing == self->m_closingStores.end()) break;
        const SharedResult<void> closed = closing->second;
        try {
            co_await closed;
        } catch (...) {
            // The pruning that closed it reports its own failure.
        }
    }
    self->m_host.roomCheck();
    std::shared_ptr<BitchatPeerModeration> store = self->loaded(fingerprint);
    if (!store) {
        const std::shared_ptr<BitchatHistoryStore> history = self->m_host.history();
        if (!history) throw StateError("No original local history context");
        store = BitchatPeerModeration::create(self->m_host.roomCurrent, history, fingerprint);
        // Registered before the wait for loading, with no suspension since the lookup above, so a
        // second call for the same fingerprint finds this store instead of creating another.
        self->m_stores.emplace(fingerprint, store);
        self->m_storeOrder.push_back(fingerprint);
    }
    // Loading is skipped when the store holds an unsaved choice, or when the caller passed a row
    // already read and the store accepts it. Otherwise the store reads for itself.
    if (!store->pendingChoice() && !(read && store->readyFrom(*read))) {
        const SharedResult<void> loading = store->ready();
        co_await loading;
    }
    // Asked again because the room may have stopped being current while the store was loading.
    self->m_host.roomCheck();
    co_return store;
}

// Follows the order in which the stores were added, not the sorted order of the map.
std::vector<std::string> BitchatRoomModerations::pendingFingerprints() const {
    std::vector<std::string> pending;
    for (const std::string& fingerprint : m_storeOrder) {
        const auto store = loaded(fingerprint);
        if (store && store->pendingChoice()) pending.push_back(fingerprint);
    }
    return pending;
}

// Compares the store as well as the fingerprint, so a different store registered under the same
// fingerprint stays in place.
void BitchatRoomModerations::forget(const std::string& fingerprint,
                                    const std::shared_ptr<BitchatPeerModeration>& store) {
    const auto found = m_stores.find(fingerprint);
    if (found == m_stores.end() || found->second != store) return;
    m_stores.erase(found);
    std::erase(m_storeOrder, fingerprint);
}

QCoro::Task<void> BitchatRoomModerations::prune() {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    if (!self->m_host.roomCurrent()) co_return;
    // Collects what must stay. For example, if author a1 is on a page and recorded with f1, and a
    // loan holds f2, then f1 and f2 are kept, while a store f3 that is neither listed nor claimed
    // can be closed.
    std::set<std::string> keptAuthors(self->m_pageAuthors);
    for (const std::string& author : self->m_host.retainedAuthors()) keptAuthors.insert(author);
    std::set<std::string> kept(self->m_listed);
    kept.insert(self->m_claimed.begin(), self->m_claimed.end());
    for (const auto& loan : self->m_loans) kept.insert(loan->fingerprint());
    for (const auto& [author, fingerprint] : self->m_authors) {
        if (keptAuthors.contains(author)) kept.insert(fingerprint);
    }
    // A copy, because forget() erases from m_stores and other jobs may add stores while a close is
    // awaited. It also keeps each store alive until its turn is over.
    const auto snapshot = self->m_stores;
    std::exception_ptr failure;
    for (const auto& entry : snapshot) {
        const std::string& fingerprint = entry.first;
        const std::shared_ptr<BitchatPeerModeration>& store = entry.second;
        // These states are read at each store's turn, not up front, since they can change while an
        // earlier store closes. An unsaved choice or a recorded error would be lost with the
        // store.
        if (kept.contains(fingerprint) || store->busy() || store->pendingChoice() || store->lastError() ||
            self->m_closingStores.contains(fingerprint)) {
            continue;
        }
        const SharedResult<void> closing;
        // Entered before the close starts, so moderation() waits for it instead of handing out a
        // store that is closing.
        self->m_closingStores.emplace(fingerprint, closing);
        try {
            const SharedResult<void> closed = store->close();
            co_await closed;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        self->forget(fingerprint, store);
        self->m_recoveryNicknames.erase(fingerprint);
        std::erase_if(self->m_authors, [&](const auto& entry) {
            return entry.second == fingerprint && !keptAuthors.contains(entry.first);
        });
        // Removed before the result completes: a waiting moderation() looks here again on waking
        // and must find the entry gone to go on and create a fresh store.
        self->m_closingStores.erase(fingerprint);
        if (failure) {
            closing.fail(failure);
        } else {
            closing.complete();
        }
    }
    std::erase_if(self->m_authors, [&](const auto& entry) {
        return !self->m_stores.contains(entry.second) && !keptAuthors.contains(entry.first);
    });
    // Runs after the authors are trimmed, because a nickname stays only while its author still has
    // a fingerprint or is on a page.
    std::erase_if(self->m_nicknames, [&](const auto& entry) {
        return !self->authorFingerprint(entry.first) && !self->m_pageAuthors.contains(entry.first);
    });
    // The first failure is reported only now, so one store that fails to close does not stop the
    // others from being pruned.
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatRoomModerations::apply(std::shared_ptr<BitchatPeerModeration> store, bool blocked,
                                                bool muted, std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    std::exception_ptr failure;
    try {
        if (!store->pendingChoice()) {
            const SharedResult<bool> choosing = store->choose(action, blocked, muted);
            (void)co_await choosing;
        } else {
            // A choice still waiting to be saved is saved first; the new
            // flags are not taken.
            if (!action || !action->claim()) throw StateError(kRetryRetired);
            const SharedResult<bool> retrying = store->retry();
            (void)co_await retrying;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reported after a failure too, so the screens can show the pending or failed state, and
    // before the exception goes on to the caller.
    self->m_host.changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatRoomModerations::choose(std::string author, std::shared_ptr<SocialProfileAction> action,
                                                 std::optional<bool> blocked, std::optional<bool> muted) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    const std::shared_ptr<BitchatPeerModeration> store = self->authorChoice(author);
    if (!store) throw StateError(kAuthorUnavailable);
    // An absent flag takes the store's present value: with blocked given as true, muted absent and
    // the store muted, true and true are applied.
    const bool block = blocked.value_or(store->blocked());
    const bool mute = muted.value_or(store->muted());
    QCoro::Task<void> applying = self->apply(store, block, mute, std::move(action));
    co_await std::move(applying);
}

// For a person both blocked and muted, the first call applies false and true, the second false and
// false. While a choice is still unsaved, apply() retries that one instead and the flags worked
// out here go unused.
QCoro::Task<void> BitchatRoomModerations::restoreStore(std::shared_ptr<BitchatPeerModeration> store,
                                                       std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    // A block is lifted first, with the mute kept; the next restore unmutes.
    const bool muted = store->blocked() ? store->muted() : false;
    QCoro::Task<void> applying = self->apply(store, false, muted, std::move(action));
    co_await std::move(applying);
}

QCoro::Task<void> BitchatRoomModerations::restoreAuthor(std::string author,
                                                        std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    const std::shared_ptr<BitchatPeerModeration> store = self->authorChoice(author);
    if (!store) throw StateError(kAuthorUnavailable);
    QCoro::Task<void> restoring = self->restoreStore(store, std::move(action));
    co_await std::move(restoring);
}

QCoro::Task<void> BitchatRoomModerations::restoreChoice(std::string fingerprint,
                                                        std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    const std::shared_ptr<BitchatPeerModeration> store = self->loaded(fingerprint);
    // A loaded store is not enough: the fingerprint must have an unsaved choice or be among those
    // listed.
    if (!store || (!store->pendingChoice() && !self->m_listed.contains(fingerprint))) {
        throw StateError(kChoiceUnavailable);
    }
    QCoro::Task<void> restoring = self->restoreStore(store, std::move(action));
    co_await std::move(restoring);
}

std::vector<BitchatPendingLocalChoice> BitchatRoomModerations::pendingLocalChoices() const {
    std::vector<BitchatPendingLocalChoice> pending;
    for (const std::string& fingerprint : pendingFingerprints()) pending.push_back({fingerprint, nicknameOf(fingerprint)});
    return pending;
}

// Lists authors whose store has an error and no unsaved choice; those with one appear in
// pendingLocalChoices() instead. Two authors sharing a fingerprint give two entries.
std::vector<BitchatHiddenPerson> BitchatRoomModerations::hiddenPeople() const {
    std::vector<BitchatHiddenPerson> hidden;
    for (const auto& [author, fingerprint] : m_authors) {
        const auto store = loaded(fingerprint);
        if (!store || store->pendingChoice() || !store->lastError()) continue;
        hidden.push_back({author, store->blocked(), authorNickname(author).value_or(std::string()), false});
    }
    return hidden;
}

std::map<std::string, BitchatRoomChoice> BitchatRoomModerations::recoveryChoices() const {
    std::map<std::string, BitchatRoomChoice> choices;
    for (const std::string& fingerprint : pendingFingerprints()) {
        // Dereferenced without a test because pendingFingerprints() has just selected stores that
        // have a choice, and nothing is awaited in between.
        const BitchatModerationChoice pending = *loaded(fingerprint)->pendingChoice();
        choices.emplace(fingerprint, BitchatRoomChoice{pending.blocked, pending.muted, nicknameOf(fingerprint)});
    }
    return choices;
}

std::shared_ptr<BitchatModerationLoan> BitchatRoomModerations::borrow(
    std::string fingerprint, std::function<SharedResult<std::shared_ptr<BitchatPeerModeration>>()> lookup) {
    // Held weakly, since m_loans owns the loan and the loan owns this callback; a strong pointer
    // would form a cycle.
    const std::weak_ptr<BitchatRoomModerations> weak = weak_from_this();
    auto loan = std::make_shared<BitchatModerationLoan>(
        m_host.roomCurrent, std::move(fingerprint), [weak](const std::shared_ptr<BitchatModerationLoan>& given) {
            if (const auto self = weak.lock()) std::erase(self->m_loans, given);
        });
    // Listed before the lookup starts, so pruning keeps the fingerprint and close() waits for the
    // loan even while its store is still loading.
    m_loans.push_back(loan);
    loan->start(lookup());
    return loan;
}

// Only marks loans and stores as retired; nothing is removed or awaited here, which is left to
// close().
void BitchatRoomModerations::retire() {
    for (const auto& loan : m_loans) loan->retire();
    for (const auto& [fingerprint, store] : m_stores) store->retire();
}

QCoro::Task<void> BitchatRoomModerations::close() {
    const std::shared_ptr<BitchatRoomModerations> self = shared_from_this();
    // The front is read anew each round, because a loan's callback removes it from the list.
    // Stores stay open until the last loan is gone.
    while (!self->m_loans.empty()) {
        const SharedResult<void> released = self->m_loans.front()->released();
        co_await released;
    }
    std::vector<SharedResult<void>> closing;
    // Every close is started before the first is awaited. All of them are then waited for even if
    // one fails, and the first failure is thrown at the end.
    for (const auto& [fingerprint, store] : self->m_stores) closing.push_back(store->close());
    std::exception_ptr failure;
    for (const SharedResult<void>& closed : closing) {
        try {
            co_await closed;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::bitchat
