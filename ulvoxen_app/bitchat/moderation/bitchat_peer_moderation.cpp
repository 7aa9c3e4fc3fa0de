/*
 * Keeps the blocked and muted choice for one peer, reads it from the history store, saves changes
 * to it and hands out checks that tell later whether access or notifications are still allowed.
 * Loads and saves go through exclusive(), which admits one operation at a time and fails a second
 * one at once. A new choice stays pending until a read-back confirms it, and while it is pending
 * the stricter of the stored and the pending value applies. current() is asked throughout; its
 * first negative answer retires the object for good, which closes the checks already handed out.
 */
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"

#include <utility>

#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

// The object hands out weak pointers to itself and so has to be owned by a shared_ptr. A
// pendingChoice passed in is not written here: ready() fails while it is pending, so retry() has
// to save it first.
std::shared_ptr<BitchatPeerModeration> BitchatPeerModeration::create(
    std::function<bool()> current, std::shared_ptr<BitchatHistoryStore> store, std::string fingerprint,
    std::optional<BitchatModerationChoice> pendingChoice) {
    // Caught only to replace the message of the hex check with the one for fingerprints.
    try {
        BitchatHistoryStore::requireHex(fingerprint, 64);
    } catch (const ArgumentError&) {
        throw ArgumentError(kInvalidFingerprint);
    }
    // Has to come before the construction, which reads the history generation through the store.
    if (!store) throw ArgumentError("Bitchat moderation needs its history store");
    return std::shared_ptr<BitchatPeerModeration>(
        new BitchatPeerModeration(std::move(current), std::move(store), std::move(fingerprint), pendingChoice));
}

BitchatPeerModeration::BitchatPeerModeration(std::function<bool()> current, std::shared_ptr<BitchatHistoryStore> store,
                                             std::string fingerprint,
                                             std::optional<BitchatModerationChoice> pendingChoice)
    : m_hook(std::move(current)),
      m_store(std::move(store)),
      m_fingerprint(std::move(fingerprint)),
      m_generation(m_store->database().bitchatHistoryGeneration()),
      m_pending(pendingChoice) {}

// Not a plain getter: a negative answer also retires the object. It turns negative when the hook
// says no or throws, or when the history generation differs from the one seen at construction.
bool BitchatPeerModeration::current() {
    if (m_retired) return false;
    // The hook has called back into this method. The inner call retires the object, and the outer
    // one then sees m_retired and answers false too.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_hook && m_hook();
    } catch (...) {
        // An owner that cannot answer is gone.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired || m_store->database().bitchatHistoryGeneration() != m_generation) {
        retire();
        return false;
    }
    return true;
}

void BitchatPeerModeration::retire() {
    if (m_retired) return;
    m_retired = true;
    // Raising both tokens ends the captures handed out earlier, whatever they would otherwise
    // answer.
    ++m_accessToken;
    ++m_notificationToken;
}

bool BitchatPeerModeration::known() { return m_loaded && current(); }

// An unknown or retired choice reads as blocked. With stored true and pending false the peer stays
// blocked until the save is confirmed; with stored false and pending true the block applies at
// once.
bool BitchatPeerModeration::blocked() {
    if (!current() || !known() || m_stored.blocked) return true;
    return m_pending && m_pending->blocked;
}

bool BitchatPeerModeration::muted() {
    if (!known() || m_stored.muted) return true;
    return m_pending && m_pending->muted;
}

// The returned check can only go from true to false. It compares the token from the time of
// capture, so a block that was set and lifted between two questions still ends it.
std::function<bool()> BitchatPeerModeration::captureAccess() {
    // Shared between copies of the returned function, so once one copy has answered false the
    // others do too.
    auto open = std::make_shared<bool>(!blocked());
    const std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    return [weak, open, token = m_accessToken] {
        if (!*open) return false;
        const auto moderation = weak.lock();
        // The token is compared again after blocked(), because that call runs the owner's hook,
        // which may have changed the state.
        const bool holds = moderation && moderation->m_accessToken == token && !moderation->blocked() &&
                           moderation->m_accessToken == token;
        if (!holds) *open = false;
        return holds;
    };
}

// Bound to both tokens: a change of mute ends this check but leaves those of captureAccess() open,
// while a change of block ends both kinds.
std::function<bool()> BitchatPeerModeration::captureNotification() {
    auto open = std::make_shared<bool>(!blocked() && !muted());
    const std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    return [weak, open, access = m_accessToken, notification = m_notificationToken] {
        if (!*open) return false;
        const auto moderation = weak.lock();
        const bool holds = moderation && moderation->m_accessToken == access &&
                           moderation->m_notificationToken == notification && !moderation->blocked() &&
                           !moderation->muted() && moderation->m_accessToken == access &&
                           moderation->m_notificationToken == notification;
        if (!holds) *open = false;
        return holds;
    };
}

void BitchatPeerModeration::check() {
    if (!current()) throw BitchatHistoryRetired("moderation.owner", "owner");
}

// Gives the store a question it can ask during its own work. The weak pointer keeps the guard from
// prolonging this object's life; once the object is gone the answer is false.
BitchatHistoryPurpose BitchatPeerModeration::guard() {
    const std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    return [weak] {
        const auto moderation = weak.lock();
        return moderation && moderation->current();
    };
}

template <typename T>
SharedResult<T> BitchatPeerModeration::exclusive(std::function<QCoro::Task<T>()> body) {
    // Nothing is queued: a caller that comes second gets the busy error and has to try again
    // itself.
    if (m_running) return SharedResult<T>::failed(StateError(kBusy));
    m_running = true;
    SharedResult<void> done;
    m_runningDone = done;
    auto self = shared_from_this();
    // Captures nothing and takes everything as parameters, which are kept in the coroutine frame.
    // A captured value would be gone once this lambda is destroyed, while the coroutine may still
    // be suspended.
    auto operation = [](std::shared_ptr<BitchatPeerModeration> owner, std::function<QCoro::Task<T>()> work,
                        SharedResult<void> ended) -> QCoro::Task<T> {
        std::exception_ptr failure;
        std::optional<T> value;
        try {
            owner->check();
            auto running = work();
            value.emplace(co_await std::move(running));
            // Asked again because the owner may have changed during the work; the result is then
            // dropped and the caller gets the retirement error.
            owner->check();
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the completion is announced and before the failure is thrown on, so a
        // failed operation does not leave the object busy and a waiter can start the next one.
        owner->m_running = false;
        ended.complete();
        if (failure) std::rethrow_exception(failure);
        co_return *value;
    };
    return SharedResult<T>::fromTask(operation(std::move(self), std::move(body), std::move(done)));
}

BitchatModerationChoice BitchatPeerModeration::decode(const std::optional<SqlRow>& row) {
    // A peer without a row is neither blocked nor muted.
    if (!row) return {false, false};
    const auto flag = [&row](const char* column) {
        const auto value = row->get(column).optionalInteger();
        // An empty column fails both comparisons and ends here as well, as does a value such as 2;
        // past this line the value is 0 or 1.
        if (value != 0 && value != 1) throw FormatError(kUnavailable);
        return *value == 1;
    };
    return {flag("blocked"), flag("muted")};
}

SharedResult<void> BitchatPeerModeration::ready() {
    if (m_pending) return SharedResult<void>::failed(StateError(kRetryPending));
    if (current() && m_loaded) return SharedResult<void>::completed();
    // Callers that arrive during a load share it. A load that failed counts as finished, so the
    // next call reads again.
    if (m_loading && !m_loading->isFinished()) return *m_loading;
    auto self = shared_from_this();
    std::function<QCoro::Task<bool>()> load = [self]() -> QCoro::Task<bool> {
        try {
            auto reading = self->m_store->peer(self->m_fingerprint, self->guard());
            const auto row = co_await reading;
            const auto choice = decode(row);
            // The choice is taken over only after this check, so a row that arrives after
            // retirement changes nothing.
            self->check();
            self->m_stored = choice;
            self->m_loaded = true;
            self->m_lastError = nullptr;
        } catch (...) {
            self->m_lastError = std::current_exception();
            throw;
        }
        co_return true;
    };
    auto loaded = exclusive(std::move(load));
    auto settled = [](SharedResult<bool> loading) -> QCoro::Task<void> { co_await loading; };
    m_loading = SharedResult<void>::fromTask(settled(std::move(loaded)));
    return *m_loading;
}

// Takes a row the caller already has and so saves a read. It returns false and leaves the row
// unused when a choice is loaded, pending or being worked on; a malformed row is kept as the last
// error and thrown.
bool BitchatPeerModeration::readyFrom(const std::optional<SqlRow>& row) {
    if (m_pending || m_loaded || m_running || (m_loading && !m_loading->isFinished()) || !current()) return false;
    try {
        m_stored = decode(row);
    } catch (...) {
        m_lastError = std::current_exception();
        throw;
    }
    m_loaded = true;
    m_lastError = nullptr;
    return true;
}

SharedResult<bool> BitchatPeerModeration::choose(std::shared_ptr<SocialProfileAction> action, bool blocked,
                                                 bool muted) {
    auto self = shared_from_this();
    std::function<QCoro::Task<bool>()> body = [self, action, blocked, muted]() -> QCoro::Task<bool> {
        // The order matters: the gesture is claimed only when the choice is known and none is
        // pending, so those refusals do not spend it. A failed choice has to go through retry().
        if (self->m_pending || !self->known() || !action || !action->claim() || !self->current()) co_return false;
        // Raised before the write starts. With nothing stored, choosing blocked but not muted
        // raises the access token by one and leaves the notification token alone.
        if (blocked != self->m_stored.blocked) ++self->m_accessToken;
        if (muted != self->m_stored.muted) ++self->m_notificationToken;
        self->m_pending = BitchatModerationChoice{blocked, muted};
        self->m_lastError = nullptr;
        auto saving = self->save();
        const bool saved = co_await std::move(saving);
        co_return saved;
    };
    return exclusive(std::move(body));
}

// Writes the pending choice again without a new gesture, and returns false when there is none. It
// does not mark the choice as loaded, so an object created with a pending choice still needs
// ready() afterwards.
SharedResult<bool> BitchatPeerModeration::retry() {
    auto self = shared_from_this();
    std::function<QCoro::Task<bool>()> body = [self]() -> QCoro::Task<bool> {
        if (!self->m_pending) co_return false;
        self->m_lastError = nullptr;
        auto saving = self->save();
        const bool saved = co_await std::move(saving);
        co_return saved;
    };
    return exclusive(std::move(body));
}

QCoro::Task<bool> BitchatPeerModeration::save() {
    const auto pending = *m_pending;
    std::exception_ptr writeFailure;
    try {
        auto writing = m_store->setModeration(pending.blocked, guard(), pending.muted, m_fingerprint);
        co_await writing;
    } catch (...) {
        // Kept and not thrown yet, since the read-back below may show that the write took effect.
        // If blocked was chosen, the write threw, but the row holds blocked 1 and muted 0, the
        // save succeeds and this error is dropped.
        writeFailure = std::current_exception();
    }
    std::exception_ptr failure;
    try {
        check();
        auto reading = m_store->peer(m_fingerprint, guard());
        const auto row = co_await reading;
        const auto stored = decode(row);
        check();
        // What the row holds decides, even after a failed write: a write
        // that committed before its last check failed still stored it.
        if (stored != pending) throw StateError(kNotStored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The write's own failure tells most; the pending choice stays.
        m_lastError = writeFailure ? writeFailure : failure;
        std::rethrow_exception(m_lastError);
    }
    // Reached only when the row equals the pending choice; from here the stored value alone
    // decides.
    m_stored = pending;
    m_pending.reset();
    m_lastError = nullptr;
    co_return true;
}

SharedResult<void> BitchatPeerModeration::close() {
    if (m_closing) return *m_closing;
    // Retiring first makes an operation still under way fail its next check; the result returned
    // then lets the caller wait until it has ended.
    retire();
    m_closing = m_runningDone;
    return *m_closing;
}

}  // namespace ulvox::bitchat
