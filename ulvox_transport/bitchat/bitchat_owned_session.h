// The key material of one handshake attempt: it borrows the persona's static
// Noise key for as long as it lives, makes a fresh ephemeral key pair, builds
// the Noise session from the two, and on closing closes the session, returns
// the loan and destroys the ephemeral private key. One session per owned
// session; once closed it never becomes usable again.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_transport/bitchat/bitchat_noise_key_source.h"

namespace ulvox::bitchat {

class BitchatOwnedSession : public std::enable_shared_from_this<BitchatOwnedSession> {
public:
    // Whether the owner (the handshake attempt) still wants the session.
    using Currency = std::function<bool()>;
    using EphemeralFactory = std::function<std::shared_ptr<crypto::X25519KeyPair>()>;
    using SessionFactory = std::function<std::shared_ptr<BitchatNoiseSession>(
        std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair,
        std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeyPair, BitchatNoiseLiveness liveness)>;

    // The platform's X25519 key generation and a session with that role.
    static std::shared_ptr<BitchatOwnedSession> create(Currency currency, std::shared_ptr<BitchatNoiseKeySource> keys,
                                                       bool initiator);
    static std::shared_ptr<BitchatOwnedSession> withFactories(EphemeralFactory ephemeral, SessionFactory session,
                                                              Currency currency,
                                                              std::shared_ptr<BitchatNoiseKeySource> keys);
    ~BitchatOwnedSession();
    BitchatOwnedSession(const BitchatOwnedSession&) = delete;
    BitchatOwnedSession& operator=(const BitchatOwnedSession&) = delete;

    // The session, made on the first call; every later call answers the
    // first call's session or error. A failed prepare closes the owned
    // session.
    std::shared_ptr<BitchatNoiseSession> prepare();
    bool current();
    // Idempotent; the first outcome is kept, and a failed close runs again
    // only when retry is asked for.
    void close(bool retry = false);

    bool retired() const { return m_retired; }

private:
    BitchatOwnedSession(EphemeralFactory ephemeral, SessionFactory session, Currency currency,
                        std::shared_ptr<BitchatNoiseKeySource> keys);
    void check();
    void eraseEphemeral();
    void runClose();

    EphemeralFactory m_ephemeralFactory;
    SessionFactory m_sessionFactory;
    Currency m_currency;
    std::shared_ptr<BitchatNoiseKeySource> m_keys;
    std::unique_ptr<BitchatNoiseKeyLoan> m_loan;
    std::shared_ptr<crypto::X25519KeyPair> m_ephemeral;
    std::shared_ptr<BitchatNoiseSession> m_session;
    bool m_prepared = false;
    std::exception_ptr m_prepareError;
    bool m_retired = false;
    bool m_closing = false;
    bool m_closed = false;
    std::exception_ptr m_closeError;
};

}  // namespace ulvox::bitchat
