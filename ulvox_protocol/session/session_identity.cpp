// The identity message of a secure session.
#include "ulvox_protocol/session/session_identity.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/session_handshake.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidSessionPeerProfile = "Invalid peer profile";

std::string identityPublicIdOrEmpty(const ValueMap& publicKeys) {
    try {
        return MeshIdentity::publicId(publicKeys);
    } catch (const Error&) {
        return {};
    }
}

std::string identityTextOrEmpty(const Value& value) { return value.text() ? *value.text() : std::string(); }

// Two capabilities travel as the integer 1 and the other three as true, matching write; 0, 2 or a
// missing value reads as not offered.
bool identityOne(const Value& value) { return value.integer() && *value.integer() == 1; }

}  // namespace

std::string sessionProfileText(const PeerProfile& profile) { return toJsonText(Value(profile.toJson())); }

PeerProfile sessionProfileFromText(const Value& text) {
    const auto* json = text.text();
    if (!json) throw FormatError(kInvalidSessionPeerProfile);
    const Value parsed = parseSignedJson(*json);
    const auto* map = parsed.map();
    // Valid JSON is not enough: a text such as "[1]" parses but holds no object, so it is refused
    // here.
    if (!map) throw FormatError(kInvalidSessionPeerProfile);
    return PeerProfile::fromJson(*map);
}

// Each profile is turned into text once, and that text is both signed and sent. The two signatures
// cover one assertion, which ties the private profile, the discovery profile and the generation
// together under both keys.
SessionIdentity SessionIdentity::sign(std::string_view transcript, const PeerProfile& profile,
                                      const PeerProfile& discovery, std::int64_t generation,
                                      const MeshIdentity& deviceIdentity, const MeshIdentity& discoveryIdentity) {
    SessionIdentity identity;
    identity.profileText = sessionProfileText(profile);
    identity.discoveryText = sessionProfileText(discovery);
    identity.generation = generation;
    const std::string assertion =
        SessionProof::identityAssertion(transcript, identity.profileText, identity.discoveryText, generation);
    identity.proof = deviceIdentity.sign(assertion);
    identity.wireProof = discoveryIdentity.sign(assertion);
    identity.profile = profile;
    identity.discovery = discovery;
    return identity;
}

SessionIdentity SessionIdentity::read(const ValueMap& content) {
    SessionIdentity identity;
    const Value& profileValue = content.get("profile");
    const Value& discoveryValue = content.get("discovery");
    // Parsing comes first because it throws for a value that is no text, which is what lets the
    // text pointers be followed without a test further down.
    identity.profile = sessionProfileFromText(profileValue);
    identity.discovery = sessionProfileFromText(discoveryValue);
    const auto* generation = content.get("generation").integer();
    // The order matters: the generation and the discovery identity are each tested for presence
    // before they are read through. Both ends of the range are allowed, so 0 and 2147483647 pass
    // while -1 and 2147483648 fail. A private profile without an identity still passes here and is
    // refused by verify.
    if (!generation || *generation < 0 || *generation > kMaxGeneration || !identity.discovery.identity ||
        identityPublicIdOrEmpty(*identity.discovery.identity) != identity.discovery.id) {
        throw FormatError("Invalid current discovery identity");
    }
    // The received texts are kept as they came, because writing the parsed profiles out again
    // could give other bytes and the proofs would no longer match.
    identity.profileText = *profileValue.text();
    identity.discoveryText = *discoveryValue.text();
    identity.generation = *generation;
    identity.proof = identityTextOrEmpty(content.get("proof"));
    identity.wireProof = identityTextOrEmpty(content.get("wireProof"));
    identity.deferredPrekeys = identityOne(content.get("deferredPrekeys"));
    identity.privateInternet = identityOne(content.get("privateInternet"));
    identity.supportsPrivateReactions = content.get("supportsPrivateReactions").isTrue();
    identity.supportsContactCards = content.get("supportsContactCards").isTrue();
    identity.supportsBleTalkieLive = content.get("supportsBleTalkieLive").isTrue();
    return identity;
}

ValueMap SessionIdentity::write() const {
    ValueMap message{{"kind", "identity"},         {"profile", profileText},   {"proof", proof},
                     {"discovery", discoveryText}, {"generation", generation}, {"wireProof", wireProof}};
    // A capability that is off is left out, and read takes its absence as false.
    if (deferredPrekeys) message.append("deferredPrekeys", 1);
    if (privateInternet) message.append("privateInternet", 1);
    if (supportsPrivateReactions) message.append("supportsPrivateReactions", true);
    if (supportsContactCards) message.append("supportsContactCards", true);
    if (supportsBleTalkieLive) message.append("supportsBleTalkieLive", true);
    return message;
}

// Rebuilds the assertion from the stored texts and the transcript of the caller's own session, so
// an identity signed in another session does not match. The proof is checked with the key in the
// private profile, the wireProof with the key in the discovery profile.
void SessionIdentity::verify(std::string_view transcript) const {
    const std::string assertion = SessionProof::identityAssertion(transcript, profileText, discoveryText, generation);
    // discovery.identity is followed without a test, relying on read having refused a message
    // without one; an object filled in any other way must have it set before this call.
    if (!profile.identity || proof.empty() || !MeshIdentity::verify(assertion, proof, *profile.identity) ||
        wireProof.empty() || !MeshIdentity::verify(assertion, wireProof, *discovery.identity)) {
        throw FormatError("Invalid private identity proof");
    }
}

}  // namespace ulvox
