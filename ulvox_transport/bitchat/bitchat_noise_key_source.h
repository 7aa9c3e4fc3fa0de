// What the Noise code needs of a persona generation: whether it is still
// live, the persona's peer id, and a loan of its static Noise key pair that lasts exactly as long as
// the attempt's session. The persona code implements it; the loan is
// returned when its object is destroyed.
#pragma once

#include <memory>
#include <optional>

#include "ulvox_protocol/crypto.h"

namespace ulvox::bitchat {

class BitchatNoiseKeyLoan {
public:
    virtual ~BitchatNoiseKeyLoan() = default;
    // The persona's static key pair, valid while the loan lasts; the
    // borrower never copies or destroys it.
    virtual std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair() const = 0;
};

class BitchatNoiseKeySource {
public:
    virtual ~BitchatNoiseKeySource() = default;
    // False once the generation is retired; may throw, which counts as false.
    virtual bool live() = 0;
    // The 8-byte peer id of the persona's snapshot, or none without one.
    virtual std::optional<Bytes> personaPeerId() = 0;
    // Fails (for a retired generation, StateError "Retired Bitchat
    // generation") instead of lending.
    virtual std::unique_ptr<BitchatNoiseKeyLoan> borrowNoiseKey() = 0;
};

}  // namespace ulvox::bitchat
