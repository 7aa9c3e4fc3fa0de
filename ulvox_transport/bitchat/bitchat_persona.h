// BitchatPersona: one face of this device on the Bitchat mesh, a fresh
// X25519 key pair (the Noise static key), a fresh Ed25519 key pair (the
// packet signing key) and the peer id derived from the Noise key. It signs
// packets and lends its Noise key only while its owner's check holds; once
// sealed it lends nothing, and closing it waits for every key use in flight
// before it destroys the secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/bitchat/bitchat_key_pair.h"

namespace ulvox::bitchat {

// The public face of a prepared persona. Holders keep the shared_ptr they
// were built for: another object, or none, means another persona.
struct BitchatPersonaSnapshot {
    Bytes noiseKey;
    Bytes signingKey;
    Bytes peerId;
};

class BitchatPersona : public std::enable_shared_from_this<BitchatPersona> {
public:
    using KeyFactory = std::function<QCoro::Task<std::shared_ptr<BitchatKeyPair>>()>;

    static std::shared_ptr<BitchatPersona> withKeyFactories(std::function<bool()> isCurrent,
                                                            KeyFactory noiseKeyFactory, KeyFactory signingKeyFactory);
    // The platform's key generators.
    static KeyFactory x25519Factory();
    static KeyFactory ed25519Factory();

    BitchatPersona(const BitchatPersona&) = delete;
    BitchatPersona& operator=(const BitchatPersona&) = delete;

    // Single-flight: both key pairs made and the snapshot set. A second
    // call after a failure fails with StateError "Bitchat persona did not
    // prepare".
    SharedResult<void> prepare();
    // None unless prepared, not sealed and still current.
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot();
    // The frame signed with the persona's key. StateError "Bitchat persona
    // not ready", ArgumentError "Frame does not belong to this Bitchat
    // persona", StateError "Retired Bitchat persona" or "Retired Bitchat
    // signing purpose" when the persona or the caller stops being current.
    QCoro::Task<BitchatFrame> sign(BitchatFrame frame, std::function<bool()> isCurrent);
    // Runs the action with the Noise key pair, lent for exactly as long as
    // the action runs.
    template <typename T>
    QCoro::Task<T> withNoiseKey(std::function<QCoro::Task<T>(BitchatKeyPair&)> action);
    // Single-flight: seals, waits for the preparation and every key use,
    // then destroys both secrets. StateError "Bitchat key destruction not
    // confirmed" fails it; a later close tries again.
    SharedResult<void> close();

    // Seals for good: the snapshot is dropped and no key is lent again.
    void seal();
    bool sealed() const { return m_sealed; }

private:
    // One key use in flight; its end completes the result close waits for.
    class Borrow {
    public:
        Borrow(std::weak_ptr<BitchatPersona> persona, std::uint64_t id) : m_persona(std::move(persona)), m_id(id) {}
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        ~Borrow();

    private:
        std::weak_ptr<BitchatPersona> m_persona;
        std::uint64_t m_id;
    };

    BitchatPersona(std::function<bool()> isCurrent, KeyFactory noiseKeyFactory, KeyFactory signingKeyFactory);

    // StateError "Retired Bitchat persona" when sealed or no longer current.
    void check();
    std::unique_ptr<Borrow> borrow();
    // The key pair while the persona is ready, else StateError "Bitchat
    // persona not ready".
    std::shared_ptr<BitchatKeyPair> readyKey(const std::shared_ptr<BitchatKeyPair>& key) const;
    static Bytes publicOf(const BitchatKeyPair& key, BitchatKeyPair::Kind kind);
    void releaseKeys();
    static QCoro::Task<void> runPrepare(std::shared_ptr<BitchatPersona> self, SharedResult<void> result);
    static QCoro::Task<void> runClose(std::shared_ptr<BitchatPersona> self, SharedResult<void> result);

    std::function<bool()> m_isCurrent;
    KeyFactory m_noiseKeyFactory;
    KeyFactory m_signingKeyFactory;
    std::shared_ptr<BitchatKeyPair> m_noiseKeyPair;
    std::shared_ptr<BitchatKeyPair> m_signingKeyPair;
    std::shared_ptr<const BitchatPersonaSnapshot> m_snapshot;
    std::optional<SharedResult<void>> m_preparing;
    bool m_prepareStarted = false;
    std::optional<SharedResult<void>> m_closing;
    std::map<std::uint64_t, SharedResult<void>> m_borrows;
    std::uint64_t m_nextBorrow = 0;
    bool m_sealed = false;
};

template <typename T>
QCoro::Task<T> BitchatPersona::withNoiseKey(std::function<QCoro::Task<T>(BitchatKeyPair&)> action) {
    const std::shared_ptr<BitchatPersona> self = shared_from_this();
    const std::unique_ptr<Borrow> use = self->borrow();
    self->check();
    const std::shared_ptr<BitchatKeyPair> key = self->readyKey(self->m_noiseKeyPair);
    if constexpr (std::is_void_v<T>) {
        co_await action(*key);
        self->check();
    } else {
        T result = co_await action(*key);
        self->check();
        co_return result;
    }
}

}  // namespace ulvox::bitchat
