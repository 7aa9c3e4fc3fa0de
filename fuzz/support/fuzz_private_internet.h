// The private-internet targets' curve and fixed keys. The fuzz tree has no
// secp256k1: this stand-in agrees keys with X25519 (so both sides of a
// wrap meet on one shared x) and "signs" with a hash that anyone can make,
// so mutated wraps and seals still reach the layers behind the signature
// checks. Seeds are made with the same curve and keys.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <memory>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::fuzz {

class FuzzInternetCurve final : public private_internet::PrivateInternetCurve {
public:
    FuzzInternetCurve() { crypto::ensureInitialized(); }

    Bytes publicKey(ByteView secret) const override {
        if (secret.size() != 32) throw FormatError(private_internet::kInvalidCurveInputLength);
        Bytes out(32);
        crypto_scalarmult_base(out.data(), secret.data());
        return out;
    }
    SecretBytes sharedX(ByteView secret, ByteView publicKey) const override {
        if (secret.size() != 32 || publicKey.size() != 32) {
            throw FormatError(private_internet::kInvalidCurveInputLength);
        }
        SecretBytes out(32);
        if (crypto_scalarmult(out.data(), secret.data(), publicKey.data()) != 0) {
            throw FormatError(private_internet::kInvalidCurveInput);
        }
        return out;
    }
    Bytes sign(ByteView message, ByteView secret, ByteView auxiliary) const override {
        if (secret.size() != 32 || auxiliary.size() != 32) {
            throw FormatError(private_internet::kInvalidCurveInputLength);
        }
        return tag(message, publicKey(secret));
    }
    bool verify(ByteView message, ByteView signature, ByteView publicKey) const override {
        return signature.size() == 64 && publicKey.size() == 32 && sameBytes(signature, tag(message, publicKey));
    }

private:
    static Bytes tag(ByteView message, ByteView publicKey) { return crypto::sha512(concat({publicKey, message})); }
};

inline std::shared_ptr<const private_internet::PrivateInternetCurve> fuzzInternetCurve() {
    static const auto curve = std::make_shared<FuzzInternetCurve>();
    return curve;
}

// The send key of the wraps' sender, the receive key of their recipient,
// and the wrap keys' seed.
inline Bytes fuzzInternetSender() { return Bytes(32, 0x51); }
inline Bytes fuzzInternetRecipient() { return Bytes(32, 0x52); }
inline Bytes fuzzInternetConversationKey() { return Bytes(32, 0x53); }
// The time the wraps are opened at; they expire an hour later.
inline constexpr std::int64_t kFuzzInternetNow = 1700000000;

}  // namespace ulvox::fuzz
