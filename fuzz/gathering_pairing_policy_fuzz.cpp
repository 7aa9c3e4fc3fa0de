// Feeds arbitrary session policy payloads, as the peer of a gathering
// session sends them, to the policy checks of the gathering pairings: the
// joining and the host side of a scanned code, both sides of a member's
// resume, and both sides of an owner's recovery.
//
// Input: one byte that picks the receiver (its value modulo 6), then the
// canonical CBOR of the payload. Only the CBOR reader's FormatError may come
// out; the checks never raise. A payload a membership pairing accepts names
// the one peer that could have signed it, and is accepted only once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/gathering_invitation.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/gathering_pairing.h"

namespace {

using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::fuzzIdentity;

const std::string kPairingFuzzGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";
const std::string kPairingFuzzTranscript = "fuzz-transcript";

ulvox::PeerProfile pairingFuzzProfile(const ulvox::MeshIdentity& identity) {
    ulvox::PeerProfile profile;
    profile.id = identity.id();
    profile.name = "Member";
    profile.identity = identity.publicKeys();
    return profile;
}

const ulvox::GatheringEpoch& pairingFuzzEpoch() {
    static const auto epoch =
        ulvox::GatheringEpoch::restore(kPairingFuzzGroup, 3, ulvox::base64UrlEncode(ulvox::Bytes(32, 0x5e), true));
    return epoch;
}

// The pairing of `self` towards `peer` on the fixed epoch; Mallory's device
// and discovery keys are both hers, Alice's and Bob's are their own.
std::shared_ptr<ulvox::GatheringMembershipPairing> pairingFuzzMembership(FuzzParty self, FuzzParty peer,
                                                                         bool initiator, bool recovery) {
    const auto& identity = fuzzIdentity(self);
    ulvox::GatheringMembershipOptions options;
    options.recovery = recovery;
    if (recovery && !initiator) options.owner = pairingFuzzProfile(fuzzIdentity(peer));
    // The fixed identities live for the whole run.
    const std::shared_ptr<const ulvox::MeshIdentity> device(&identity, [](const ulvox::MeshIdentity*) {});
    return std::make_shared<ulvox::GatheringMembershipPairing>(
        device, std::vector<ulvox::PeerProfile>{pairingFuzzProfile(fuzzIdentity(peer))}, [] { return true; },
        initiator, pairingFuzzProfile(identity), pairingFuzzProfile(fuzzIdentity(FuzzParty::mallory)),
        pairingFuzzProfile(fuzzIdentity(FuzzParty::mallory)), pairingFuzzEpoch(), options);
}

std::shared_ptr<ulvox::GatheringInvitation> pairingFuzzInvitation() {
    return std::make_shared<ulvox::GatheringInvitation>(
        fuzzIdentity(FuzzParty::bob), false, [] { return true; }, fuzzIdentity(FuzzParty::mallory), kPairingFuzzGroup,
        [] { return ulvox::ProtocolClock::Duration(0); }, true, [](std::size_t count) { return ulvox::Bytes(count, 0x7d); });
}

void checkMembership(FuzzParty self, FuzzParty peer, bool initiator, bool recovery, const ulvox::Value& payload) {
    using ulvox::fuzz::require;
    auto pairing = pairingFuzzMembership(self, peer, initiator, recovery);
    if (!pairing->checkSessionPolicy(payload, kPairingFuzzTranscript)) {
        require(!pairing->authenticatedPeer().has_value());
        return;
    }
    require(pairing->authenticatedPeer().has_value() && pairing->authenticatedPeer()->id == fuzzIdentity(peer).id());
    require(!pairing->checkSessionPolicy(payload, kPairingFuzzTranscript));
}

void checkCodePairing(bool host, const ulvox::Value& payload) {
    using ulvox::fuzz::require;
    auto invitation = pairingFuzzInvitation();
    const auto code = *invitation->qr();
    auto pairing = host ? ulvox::GatheringPairing::organize(invitation, [] { return true; })
                        : std::make_shared<ulvox::GatheringPairing>(code, [] { return true; });
    if (!pairing->checkSessionPolicy(payload)) return;
    const auto& items = payload.asList();
    require(items.size() == (host ? 4u : 1u));
    if (host) require(items[2] == ulvox::Value(code.token()) && items[3] == ulvox::Value(code.open()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    const auto receiver = input.byte() % 6;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto payload = ulvox::CanonicalCbor::decode(input.rest());
        switch (receiver) {
            case 0: checkCodePairing(false, payload); break;
            case 1: checkCodePairing(true, payload); break;
            case 2: checkMembership(FuzzParty::bob, FuzzParty::alice, false, false, payload); break;
            case 3: checkMembership(FuzzParty::alice, FuzzParty::bob, true, false, payload); break;
            case 4: checkMembership(FuzzParty::bob, FuzzParty::alice, false, true, payload); break;
            default: checkMembership(FuzzParty::alice, FuzzParty::bob, true, true, payload); break;
        }
    });
    return 0;
}
