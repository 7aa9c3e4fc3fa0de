/*
 * Implements both kinds of persona key pair over keys generated on construction. Destroying wipes
 * the secret, and the emptied secret is itself what destroyed() looks at, so no separate flag can
 * disagree with it.
 */
#include "ulvox_transport/bitchat/bitchat_key_pair.h"

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

class SodiumX25519KeyPair final : public BitchatKeyPair {
public:
    SodiumX25519KeyPair() : m_keys(crypto::X25519KeyPair::generate()) {}
    Kind kind() const override { return Kind::x25519; }
    Bytes publicKey() const override { return destroyed() ? Bytes{} : m_keys.publicKey; }
    bool destroyed() const override { return m_keys.privateKey.empty(); }
    void destroy() override { m_keys.privateKey.wipe(); }
    // Not a coroutine, so the error is thrown by the call itself, before there is a task to await.
    QCoro::Task<Bytes> sign(Bytes) override { throw ArgumentError("Expected a Bitchat Ed25519 key"); }
    // A view into this pair's own memory, not to be used after destroy() or beyond the pair's
    // life.
    ByteView secretKey() const override { return m_keys.privateKey.view(); }

private:
    crypto::X25519KeyPair m_keys;
};

class SodiumEd25519KeyPair final : public BitchatKeyPair {
public:
    SodiumEd25519KeyPair() : m_keys(crypto::Ed25519KeyPair::generate()) {}
    Kind kind() const override { return Kind::ed25519; }
    Bytes publicKey() const override { return destroyed() ? Bytes{} : m_keys.publicKey; }
    // The seed counts too, as the secret key can be derived from it again.
    bool destroyed() const override { return m_keys.secretKey.empty() && m_keys.seed.empty(); }
    void destroy() override {
        m_keys.seed.wipe();
        m_keys.secretKey.wipe();
    }
    // A coroutine, so a failure is kept in the task and thrown where it is awaited.
    QCoro::Task<Bytes> sign(Bytes message) override {
        if (destroyed()) throw StateError("Bitchat persona not ready");
        co_return crypto::ed25519Sign(m_keys, message);
    }
    ByteView secretKey() const override { return {}; }

private:
    crypto::Ed25519KeyPair m_keys;
};

}  // namespace

std::shared_ptr<BitchatKeyPair> BitchatKeyPair::generateX25519() { return std::make_shared<SodiumX25519KeyPair>(); }

std::shared_ptr<BitchatKeyPair> BitchatKeyPair::generateEd25519() { return std::make_shared<SodiumEd25519KeyPair>(); }

}  // namespace ulvox::bitchat
