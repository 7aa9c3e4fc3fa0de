/*
 * Holds the keys of one handshake attempt from borrowing to destruction. prepare takes the static
 * key loan, makes the ephemeral pair and builds the session, calling check between steps because
 * the callbacks it runs can retire the owner meanwhile. check closes everything once the owner or
 * the key source says no, and the session is given the same test as its liveness callback. close
 * and a failed prepare both end in runClose, which can run again over whatever an earlier run
 * left.
 */
#include "ulvox_transport/bitchat/bitchat_owned_session.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kOwnerRetired = "Original Bitchat session owner retired";

}  // namespace

std::shared_ptr<BitchatOwnedSession> BitchatOwnedSession::create(Currency currency,
                                                                 std::shared_ptr<BitchatNoiseKeySource> keys,
                                                                 bool initiator) {
    return withFactories(
        [] { return std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate()); },
        [initiator](std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair,
                    std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeyPair, BitchatNoiseLiveness liveness) {
            return std::make_shared<BitchatNoiseSession>(std::move(liveness), std::move(ephemeralKeyPair), initiator,
                                                         std::move(staticKeyPair));
        },
        std::move(currency), std::move(keys));
}

std::shared_ptr<BitchatOwnedSession> BitchatOwnedSession::withFactories(EphemeralFactory ephemeral,
                                                                        SessionFactory session, Currency currency,
                                                                        std::shared_ptr<BitchatNoiseKeySource> keys) {
    if (!ephemeral || !session || !keys) throw ArgumentError("Bitchat owned session needs its factories and keys");
    return std::shared_ptr<BitchatOwnedSession>(
        new BitchatOwnedSession(std::move(ephemeral), std::move(session), std::move(currency), std::move(keys)));
}

BitchatOwnedSession::BitchatOwnedSession(EphemeralFactory ephemeral, SessionFactory session, Currency currency,
                                         std::shared_ptr<BitchatNoiseKeySource> keys)
    : m_ephemeralFactory(std::move(ephemeral)),
      m_sessionFactory(std::move(session)),
      m_currency(std::move(currency)),
      m_keys(std::move(keys)) {}

BitchatOwnedSession::~BitchatOwnedSession() {
    try {
        close(true);
    } catch (...) {
        // Nothing is left to report to: the key loan and the session are
        // released by their own destructors.
    }
}

void BitchatOwnedSession::check() {
    bool passes = false;
    if (!m_retired) {
        try {
            // m_retired is read again at the end because m_currency or live() may call back into
            // close. An empty m_currency or an exception from either counts as no.
            passes = m_currency && m_currency() && m_keys->live() && !m_retired;
        } catch (...) {
            passes = false;
        }
    }
    if (!passes) {
        // With m_closing set, the teardown is already running further up the stack, so only the
        // throw is left to do.
        if (!m_closing) {
            try {
                close();
            } catch (...) {
                // The failed close is kept for the next close with retry.
            }
        }
        throw StateError(kOwnerRetired);
    }
}

bool BitchatOwnedSession::current() {
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<BitchatNoiseSession> BitchatOwnedSession::prepare() {
    if (m_retired) throw StateError(kOwnerRetired);
    if (m_prepared) {
        if (m_prepareError) std::rethrow_exception(m_prepareError);
        return m_session;
    }
    // Set before the first step that can throw, so the key is borrowed at most once however this
    // attempt ends.
    m_prepared = true;
    try {
        m_loan = m_keys->borrowNoiseKey();
        if (!m_loan) throw StateError(kOwnerRetired);
        check();
        const std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair = m_loan->staticKeyPair();
        m_ephemeral = m_ephemeralFactory();
        // Compares addresses, not key bytes: one object must not serve as both keys.
        if (!m_ephemeral || !staticKeyPair || m_ephemeral.get() == staticKeyPair.get()) {
            throw StateError("Bitchat ephemeral cannot be the static loan");
        }
        check();
        // Held weakly because this object owns m_session: a strong capture would form a cycle and
        // neither would be destroyed. Once the owner is gone the callback answers false.
        const std::weak_ptr<BitchatOwnedSession> owner = weak_from_this();
        m_session = m_sessionFactory(staticKeyPair, m_ephemeral, [owner] {
            const auto self = owner.lock();
            return self && self->current();
        });
        if (!m_session) throw StateError(kOwnerRetired);
        check();
        return m_session;
    } catch (...) {
        m_prepareError = std::current_exception();
        try {
            if (m_closed && !m_closing) {
                // A close that ran while the loan was being granted found
                // nothing to return yet: what the grant gave goes now.
                runClose();
            } else {
                close();
            }
        } catch (...) {
            // The prepare's own error is the one to report.
        }
        m_session.reset();
        throw;
    }
}

// Wipes the key in place, so other holders of the shared pair lose it too. If the wipe is not
// confirmed, m_ephemeral stays set for a retried close.
void BitchatOwnedSession::eraseEphemeral() {
    if (!m_ephemeral) return;
    m_ephemeral->privateKey.wipe();
    if (!m_ephemeral->privateKey.empty()) throw StateError("Bitchat ephemeral destruction not confirmed");
    m_ephemeral.reset();
}

void BitchatOwnedSession::close(bool retry) {
    // Set ahead of the teardown, so prepare and check already refuse while it runs.
    m_retired = true;
    if (m_closing) return;
    // After a failed close(), another close() rethrows the kept error without running anything,
    // while close(true) tears down again. After a successful one both simply return.
    if (m_closed && !(retry && m_closeError)) {
        if (m_closeError) std::rethrow_exception(m_closeError);
        return;
    }
    m_closing = true;
    m_closeError = nullptr;
    try {
        runClose();
    } catch (...) {
        m_closeError = std::current_exception();
    }
    m_closing = false;
    m_closed = true;
    if (m_closeError) std::rethrow_exception(m_closeError);
}

void BitchatOwnedSession::runClose() {
    // If this throws, the loan and the ephemeral stay held for a retried close. Members already
    // released are skipped, which makes a second run harmless.
    if (m_session) m_session->close();
    // The session is closed: the key loan ends and the ephemeral goes.
    m_loan.reset();
    eraseEphemeral();
    m_session.reset();
}

}  // namespace ulvox::bitchat
