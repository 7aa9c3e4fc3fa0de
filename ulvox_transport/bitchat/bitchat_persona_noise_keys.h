// The Noise key source of one persona generation: live while the generation
// is live and prepared, the peer id of its snapshot, and loans of the
// persona's static Noise key. A loan holds the persona's key use open (so
// the persona's close waits for it) and carries a copy of the key pair in
// the Noise code's form, which is overwritten when the loan ends.
#pragma once

#include <memory>
#include <optional>

#include "ulvox_transport/bitchat/bitchat_noise_key_source.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"

namespace ulvox::bitchat {

class BitchatPersonaNoiseKeys : public BitchatNoiseKeySource {
public:
    // ArgumentError "Bitchat Noise keys need their generation" without one.
    explicit BitchatPersonaNoiseKeys(std::shared_ptr<BitchatPersonaGeneration> generation);

    bool live() override;
    std::optional<Bytes> personaPeerId() override;
    // StateError "Retired Bitchat generation" (or the persona's own error)
    // when the key cannot be lent now.
    std::unique_ptr<BitchatNoiseKeyLoan> borrowNoiseKey() override;

private:
    std::shared_ptr<BitchatPersonaGeneration> m_generation;
};

}  // namespace ulvox::bitchat
