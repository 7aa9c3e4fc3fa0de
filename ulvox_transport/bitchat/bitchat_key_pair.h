// BitchatKeyPair: an X25519 or Ed25519 key pair of a persona whose secret
// can be destroyed on request, with a query whether it has been. Signing is
// asynchronous, as the platform's cryptography may answer later.
#pragma once

#include <memory>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

class BitchatKeyPair {
public:
    enum class Kind { x25519, ed25519 };

    virtual ~BitchatKeyPair() = default;

    virtual Kind kind() const = 0;
    // Empty once the secret is destroyed.
    virtual Bytes publicKey() const = 0;
    virtual bool destroyed() const = 0;
    // Overwrites the secret; destroyed() answers whether that held.
    virtual void destroy() = 0;
    // Ed25519 only: the signature of the message. StateError "Bitchat
    // persona not ready" once destroyed, ArgumentError "Expected a Bitchat
    // Ed25519 key" for an X25519 pair.
    virtual QCoro::Task<Bytes> sign(Bytes message) = 0;
    // X25519 only: the private key for the Noise handshake, while present.
    virtual ByteView secretKey() const = 0;

    // Fresh pairs from libsodium's random source.
    static std::shared_ptr<BitchatKeyPair> generateX25519();
    static std::shared_ptr<BitchatKeyPair> generateEd25519();
};

}  // namespace ulvox::bitchat
