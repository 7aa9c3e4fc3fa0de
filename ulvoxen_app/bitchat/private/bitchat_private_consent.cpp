/*
 * Loads, stores and guards one yes-or-no decision about a peer's private messages, kept for an
 * account and two SHA-256 key fingerprints. Normally ready() comes first, then decide() with a
 * fresh gesture; both go through runSerial(), so their store work runs in call order. m_token ties
 * the parts together: a decision or a retirement raises it, and loads, stores and captured checks
 * compare the value they started with. After close() has drained the chain, recovery() hands on a
 * choice that was not confirmed as stored.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

namespace {

// Lower case alone passes, so an account has one spelling; create() compares it as a plain string
// with the recovery's account.
bool isAccount(const std::string& account) {
    if (account.size() != 64) return false;
    for (const char digit : account) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
    }
    return true;
}

std::string fingerprintOf(const Bytes& key) { return hexEncode(crypto::sha256(key)); }

}  // namespace

// The claim is marked before the screen is asked, so a screen check that claims again gets false,
// and a claim that fails its check is still used up.
bool BitchatConsentAction::claim() {
    if (m_claimed) return false;
    m_claimed = true;
    return current();
}

bool BitchatConsentAction::current() {
    if (m_retired) return false;
    if (m_checking) {
        // Reached when the screen's check asks the action again. The outer call then finds
        // m_retired set and answers false too, even if the check said true.
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_check && m_check();
    } catch (...) {
        // A screen whose check fails is no longer the gesture's screen.
        answer = false;
    }
    m_checking = false;
    if (!answer) m_retired = true;
    return answer && !m_retired;
}

BitchatConsentStore BitchatConsentStore::over(std::shared_ptr<FeatureStore> store) {
    BitchatConsentStore hooks;
    hooks.read = [store](std::string nameSpace, std::string id) {
        return store->read(std::move(nameSpace), std::move(id));
    };
    hooks.commitGuarded = [store](std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                  AdmissionCheck canCommit) {
        return store->commitGuarded(std::move(nameSpace), std::move(upserts), std::move(removals),
                                    std::move(canCommit));
    };
    return hooks;
}

std::shared_ptr<BitchatPrivateConsent> BitchatPrivateConsent::create(BitchatPrivateConsentSetup setup) {
    if (!isAccount(setup.account)) throw ArgumentError(kInvalidAccount);
    if (!setup.channel || !setup.persona || !setup.current || !setup.store.read || !setup.store.commitGuarded)
        throw ArgumentError("Bitchat consent needs its channel, owner, persona and store");
    std::optional<Bytes> local;
    std::optional<Bytes> remote;
    bool sameSnapshot = false;
    if (setup.channel->current()) {
        local = setup.channel->localStatic();
        remote = setup.channel->remoteStatic();
    }
    try {
        sameSnapshot = setup.snapshot.identity && setup.persona() == setup.snapshot.identity;
    } catch (...) {
        // A persona that cannot answer has no current snapshot.
        sameSnapshot = false;
    }
    if (!local || !remote || !sameSnapshot) throw StateError(kKeysUnavailable);
    if (*local != setup.snapshot.noisePublicKey) throw StateError(kOtherPersona);
    BitchatConsentPair pair{setup.account, fingerprintOf(*local), fingerprintOf(*remote)};
    // A carried-over choice counts for the exact account and keys it was made with; a changed key
    // has another fingerprint and needs a new choice.
    if (setup.recovery && (setup.recovery->account != pair.account || setup.recovery->localNoise != pair.localNoise ||
                           setup.recovery->remoteNoise != pair.remoteNoise))
        throw ArgumentError(kRecoveryMismatch);
    return std::shared_ptr<BitchatPrivateConsent>(new BitchatPrivateConsent(std::move(setup), std::move(pair)));
}

BitchatPrivateConsent::BitchatPrivateConsent(BitchatPrivateConsentSetup setup, BitchatConsentPair pair)
    : m_channel(std::move(setup.channel)),
      m_owner(std::move(setup.current)),
      m_persona(std::move(setup.persona)),
      m_snapshot(std::move(setup.snapshot.identity)),
      m_store(std::move(setup.store)),
      m_pair(std::move(pair)) {
    if (setup.recovery) m_pendingChoice = setup.recovery->accept;
}

bool BitchatPrivateConsent::current() {
    if (m_retired) return false;
    // The owner, persona and channel calls may ask this consent again. The inner call retires it,
    // and the outer one then fails on m_retired whatever they answered.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_owner() && m_persona() == m_snapshot && m_channel->current();
    } catch (...) {
        // An owner, persona or channel that cannot answer is gone.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

BitchatConsentState BitchatPrivateConsent::state() {
    return current() ? m_state : BitchatConsentState::unavailable;
}

bool BitchatPrivateConsent::requested() { return current() && m_requested; }

void BitchatPrivateConsent::retire() {
    if (m_retired) return;
    m_retired = true;
    ++m_token;
    // Taken before m_state is overwritten. A pending choice may or may not have reached the store,
    // so m_lastDecision then stays unavailable; m_pendingChoice itself is kept for recovery().
    if (!m_pendingChoice) m_lastDecision = m_state;
    m_state = BitchatConsentState::unavailable;
    m_requested = false;
}

void BitchatPrivateConsent::check(std::uint64_t token) {
    // The token is compared on both sides of current(), since the callbacks run inside it may
    // raise the token.
    if (token != m_token || !current() || token != m_token) throw StateError(kRetired);
}

// The token is checked when the chain reaches the body, not when it was queued, so work overtaken
// by a decision or a retirement ends with kRetired before it touches the store.
SharedResult<void> BitchatPrivateConsent::runSerial(std::uint64_t token, std::function<QCoro::Task<void>()> body) {
    auto self = shared_from_this();
    return m_chain.run([self, token, body = std::move(body)]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            self->check(token);
            auto task = body();
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Overtaken work leaves the state to the newer token: with token 2 replaced by 3, a
            // failing store of 2 changes nothing.
            if (token == self->m_token) self->m_state = BitchatConsentState::unavailable;
            std::rethrow_exception(failure);
        }
    });
}

// A load still running is shared before anything else is looked at. A failed load leaves the state
// unavailable, so the next call reads again; on a retired consent that new load fails with
// kRetired.
SharedResult<void> BitchatPrivateConsent::ready() {
    if (m_loading && !m_loading->isFinished()) return *m_loading;
    if (m_pendingChoice) return SharedResult<void>::failed(StateError(kRetryChoice));
    if (current() && m_state != BitchatConsentState::unavailable) return SharedResult<void>::completed();
    const auto token = m_token;
    auto self = shared_from_this();
    auto load = [self, token]() -> QCoro::Task<void> {
        const auto& pair = self->m_pair;
        auto read = self->m_store.read(BitchatConsentRecord::nameSpace(pair), BitchatConsentRecord::recordId(pair));
        const auto stored = co_await std::move(read);
        self->check(token);
        if (!stored) {
            self->m_state = BitchatConsentState::undecided;
        } else {
            self->m_state = BitchatConsentRecord::decode(pair, *stored) ? BitchatConsentState::accepted
                                                                        : BitchatConsentState::refused;
        }
    };
    m_loading = runSerial(token, std::move(load));
    return *m_loading;
}

SharedResult<void> BitchatPrivateConsent::decide(bool accept, std::shared_ptr<BitchatConsentAction> action) {
    try {
        check(m_token);
        const bool loaded = m_state != BitchatConsentState::unavailable || m_pendingChoice.has_value();
        // The gesture is claimed last, so a decision attempted before loading does not use it up.
        // A choice already pending counts as loaded, which lets the user retry or replace it.
        if (!loaded || !action || !action->claim()) throw StateError(kNeedsChoice);
        // claim() ran the screen's check, which may have retired the consent.
        check(m_token);
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    // Every check captured before this decision ends here.
    const auto token = ++m_token;
    m_state = BitchatConsentState::unavailable;
    // Kept until the store confirms it, so a failed write leaves a choice to retry or hand on.
    m_pendingChoice = accept;
    auto self = shared_from_this();
    auto store = [self, token, accept, action]() -> QCoro::Task<void> {
        const auto gesture = [&] {
            self->check(token);
            if (!action->current()) throw StateError(kGestureRetired);
        };
        gesture();
        const std::weak_ptr<BitchatPrivateConsent> weak = self;
        // The store gets this as its commit condition. It holds the consent weakly, so keeping the
        // check does not keep the consent alive.
        AdmissionCheck canCommit = [weak, token, action] {
            const auto consent = weak.lock();
            return consent && consent->m_token == token && consent->current() && consent->m_token == token &&
                   action->current();
        };
        const auto& pair = self->m_pair;
        FeatureUpserts upserts{{BitchatConsentRecord::recordId(pair), BitchatConsentRecord::encode(pair, accept)}};
        auto commit = self->m_store.commitGuarded(BitchatConsentRecord::nameSpace(pair), std::move(upserts),
                                                  FeatureDeletes(), std::move(canCommit));
        co_await std::move(commit);
        // A retirement during the commit leaves the choice pending although it may be written;
        // storing it again uses the same record id.
        self->check(token);
        self->m_pendingChoice.reset();
        self->m_requested = false;
        self->m_state = accept ? BitchatConsentState::accepted : BitchatConsentState::refused;
    };
    return runSerial(token, std::move(store));
}

bool BitchatPrivateConsent::receive(const BitchatChannelEvent& message) {
    if (!current()) return false;
    if (!message.message || message.channel.lock() != m_channel || !message.current()) return false;
    // m_requested outlives the undecided state: once the peer has asked, messages still count as
    // requests while a choice is being stored. A stored decision or a retirement clears it.
    if (m_state == BitchatConsentState::undecided) m_requested = true;
    if (m_state == BitchatConsentState::accepted) return true;
    return m_requested;
}

bool BitchatPrivateConsent::allows(bool allowUndecided) const {
    return m_state == BitchatConsentState::accepted ||
           (allowUndecided && m_state == BitchatConsentState::undecided);
}

std::function<bool()> BitchatPrivateConsent::capture(bool allowUndecided) {
    // Copies of the returned function share this flag, so one false answer closes them all. A
    // check captured while undecided also ends at an acceptance, because the token has moved.
    auto open = std::make_shared<bool>(current() && allows(allowUndecided));
    const std::weak_ptr<BitchatPrivateConsent> weak = weak_from_this();
    return [weak, token = m_token, open, allowUndecided] {
        if (!*open) return false;
        const auto consent = weak.lock();
        const bool holds = consent && consent->m_token == token && consent->current() && consent->m_token == token &&
                           consent->allows(allowUndecided);
        if (!holds) *open = false;
        return holds;
    };
}

std::function<bool()> BitchatPrivateConsent::captureReceive() { return capture(true); }

std::function<bool()> BitchatPrivateConsent::captureAccepted() { return capture(false); }

BitchatOutgoingConsent BitchatPrivateConsent::captureOutgoing() { return {m_channel, captureAccepted()}; }

std::optional<BitchatPrivateConsentRecovery> BitchatPrivateConsent::recovery() const {
    // Before close() a store could still confirm the choice or a new gesture replace it, and until
    // the drain ends a write may still be running.
    if (!m_closed) throw StateError(kStillOwned);
    if (!m_pendingChoice) return std::nullopt;
    return BitchatPrivateConsentRecovery{m_pair.account, m_pair.localNoise, m_pair.remoteNoise, *m_pendingChoice};
}

SharedResult<void> BitchatPrivateConsent::close() {
    if (m_closing) return *m_closing;
    // Retiring first raises the token, so a store still waiting for its commit fails its
    // condition.
    retire();
    m_chain.close(kRetired);
    m_closing = SharedResult<void>::fromTask(finishClose(shared_from_this(), m_chain.drained()));
    return *m_closing;
}

QCoro::Task<void> BitchatPrivateConsent::finishClose(std::shared_ptr<BitchatPrivateConsent> self,
                                                     SharedResult<void> drained) {
    co_await drained;
    self->m_closed = true;
}

}  // namespace ulvox::bitchat
