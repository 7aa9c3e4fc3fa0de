// The identity a secure session shows once both users consented: the
// private profile and the current discovery identity, as compact JSON texts,
// both signed over the handshake transcript so the message cannot be
// replayed into another session, and the capabilities this side offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

struct SessionIdentity {
    static constexpr std::int64_t kMaxGeneration = 2147483647;

    // The texts exactly as sent: they are what the proofs sign.
    std::string profileText;
    std::string discoveryText;
    std::int64_t generation = 0;
    std::string proof;
    std::string wireProof;
    bool deferredPrekeys = false;
    bool privateInternet = false;
    bool supportsPrivateReactions = false;
    bool supportsContactCards = false;
    bool supportsBleTalkieLive = false;

    // Read from the texts.
    PeerProfile profile;
    PeerProfile discovery;

    // Signs the assertion over `transcript` with the device identity (proof)
    // and the discovery identity (wireProof).
    static SessionIdentity sign(std::string_view transcript, const PeerProfile& profile, const PeerProfile& discovery,
                                std::int64_t generation, const MeshIdentity& deviceIdentity,
                                const MeshIdentity& discoveryIdentity);
    // FormatError "Invalid peer profile" for a profile or discovery that is no
    // JSON object text, "Invalid current discovery identity" for a generation
    // out of range or a discovery profile whose identity does not give its
    // id; a missing proof reads as empty, which never verifies.
    static SessionIdentity read(const ValueMap& content);
    ValueMap write() const;

    // FormatError "Invalid private identity proof" unless both proofs sign
    // the assertion over `transcript` with the announced keys.
    void verify(std::string_view transcript) const;

    bool operator==(const SessionIdentity&) const = default;
};

// The compact JSON text of a profile, as the identity exchange sends it.
std::string sessionProfileText(const PeerProfile& profile);
// The profile in a JSON text; FormatError "Invalid peer profile" when the
// value is no text holding an object.
PeerProfile sessionProfileFromText(const Value& text);

}  // namespace ulvox
