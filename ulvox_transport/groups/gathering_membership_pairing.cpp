/*
 * Authenticates two devices on a group route to each other through one policy from each side: a
 * proof derived from the epoch plus a signature over the canonical member assertion.
 * checkSessionPolicy verifies the other side's policy and on success stores the peer in
 * m_authenticatedPeer, which acceptsStablePeer relies on. In a recovery the initiator seals its
 * signature to a single participant, and the answering side can build its own policy only after
 * accepting that ticket. The steps keep asking current(), so a membership that ends midway stops
 * the exchange.
 */
#include "ulvox_transport/groups/gathering_membership_pairing.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace ulvox {
namespace {

// First item of the policy list in both directions. The check demands equality, so devices with
// different values refuse each other.
constexpr std::int64_t kMembershipPolicyVersion = 1;
// Signature text of another length is refused before any participant is tried.
constexpr std::size_t kSignatureLength = 88;

// The pointer is borrowed from the profile, which has to outlive it. Null means there is no
// identity or the named entry is not text.
const std::string* identityKey(const PeerProfile& profile, std::string_view name) {
    return profile.identity ? profile.identity->get(name).text() : nullptr;
}

// The size test comes first so that sameBytes only compares texts of equal length.
bool sameText(std::string_view expected, std::string_view actual) {
    return expected.size() == actual.size() && sameBytes(asBytes(expected), asBytes(actual));
}

}  // namespace

// A key missing on either side gives false, so two profiles that both lack keys are not the same
// even when their ids are equal.
bool sameGatheringKeys(const PeerProfile& expected, const PeerProfile& profile) {
    if (expected.id != profile.id) return false;
    const auto* signing = identityKey(expected, "signing");
    const auto* recipient = identityKey(expected, "recipient");
    const auto* otherSigning = identityKey(profile, "signing");
    const auto* otherRecipient = identityKey(profile, "recipient");
    if (!signing || !recipient || !otherSigning || !otherRecipient) return false;
    return sameText(*signing, *otherSigning) && sameText(*recipient, *otherRecipient);
}

GatheringMembershipPairing::GatheringMembershipPairing(std::shared_ptr<const MeshIdentity> identity,
                                                       std::vector<PeerProfile> participants,
                                                       std::function<bool()> currentCheck, bool resumeInitiator,
                                                       PeerProfile localProfile, PeerProfile localPublicProfile,
                                                       PeerProfile peerPublicProfile, GatheringEpoch epoch,
                                                       GatheringMembershipOptions options)
    : m_identity(std::move(identity)),
      m_participants(std::move(participants)),
      m_currentCheck(std::move(currentCheck)),
      m_resumeInitiator(resumeInitiator),
      m_localProfile(std::move(localProfile)),
      m_localPublicProfile(std::move(localPublicProfile)),
      m_peerPublicProfile(std::move(peerPublicProfile)),
      m_epoch(std::move(epoch)),
      m_lanAliasOnly(options.lanAliasOnly),
      m_owner(std::move(options.owner)),
      m_recovery(options.recovery) {
    // The checks read the members because the parameters have already been moved from.
    if (!m_identity) throw ArgumentError("Gathering keys are unavailable");
    if (m_recovery && m_epoch.scope() != GroupRouteScope::gathering) {
        throw ArgumentError("Recovery requires a gathering route");
    }
    // Together with the check above this rules out an alias-only recovery: one needs the gathering
    // scope, the other the fixed scope.
    if (m_lanAliasOnly && (m_epoch.scope() != GroupRouteScope::fixed || m_peerPublicProfile.identity)) {
        throw ArgumentError("LAN rendezvous requires a fixed group and an alias");
    }
}

// Signer and verifier each rebuild these bytes from their own data, so the order and types of the
// items have to agree on both devices. The transcript and the initiator flag bind a signature to
// one session and one role.
std::optional<Bytes> GatheringMembershipPairing::memberAssertion(const GatheringEpoch& epoch,
                                                                 const std::string& transcript, bool initiator,
                                                                 const PeerProfile& member) {
    const auto* signing = identityKey(member, "signing");
    const auto* recipient = identityKey(member, "recipient");
    if (!signing || !recipient) return std::nullopt;
    return CanonicalCbor::encode(Value(ValueList{Value(epoch.context("member")), Value(epoch.group()),
                                                 Value(epoch.epoch()), Value(transcript), Value(initiator),
                                                 Value(member.id), Value(*signing), Value(*recipient)}));
}

// Sealing and opening both use this text, built on each device from its own state. Group g at
// epoch 3 with transcript t ends in "v1:g:3:t".
std::string GatheringMembershipPairing::recoveryTicketContext(const GatheringEpoch& epoch,
                                                              const std::string& transcript) {
    return "ulvox/group/gathering/recovery/ticket/v1:" + epoch.group() + ":" + std::to_string(epoch.epoch()) + ":" +
           transcript;
}

std::string GatheringMembershipPairing::revealType() const {
    if (m_epoch.scope() == GroupRouteScope::fixed) return "fixedGroupResume";
    return m_recovery ? "gatheringRecovery" : "gatheringResume";
}

// An empty m_currentCheck counts as passing, which leaves the decision to m_currency.
bool GatheringMembershipPairing::current() {
    return m_currency.check([this] { return !m_currentCheck || m_currentCheck(); });
}

// The device is matched by the id of the membership identity, the profile by the keys of the local
// public profile; one match does not stand in for the other.
bool GatheringMembershipPairing::acceptsLocal(const MeshIdentity& deviceIdentity, const PeerProfile& publicProfile) {
    return current() && deviceIdentity.id() == m_identity->id() &&
           sameGatheringKeys(m_localPublicProfile, publicProfile);
}

bool GatheringMembershipPairing::acceptsPublicPeer(const PeerProfile& peer) {
    if (!current()) return false;
    // The constructor made sure that the expected alias has no identity, so sameGatheringKeys
    // would refuse every peer here. The id has to match instead, and the peer must bring usable
    // invitation keys.
    if (m_lanAliasOnly) return peer.id == m_peerPublicProfile.id && InvitationKeys::tryPeer(peer).has_value();
    return sameGatheringKeys(m_peerPublicProfile, peer);
}

// False until checkSessionPolicy has accepted a policy.
bool GatheringMembershipPairing::acceptsStablePeer(const PeerProfile& peer) {
    return current() && m_authenticatedPeer && sameGatheringKeys(*m_authenticatedPeer, peer);
}

// --- the policy this side sends ---------------------------------------------

QCoro::Task<Value> GatheringMembershipPairing::sessionPolicy(std::string transcript) {
    if (!current()) throw StateError("Gathering membership retired");
    if (m_recovery && m_resumeInitiator) co_return recoveryPolicy(transcript);
    // The answering side of a recovery signs nothing before the owner's ticket was accepted, so
    // checkSessionPolicy has to succeed first.
    if (m_recovery && !m_authenticatedPeer) throw StateError("Gathering recovery owner unauthenticated");
    co_return signedPolicy(transcript);
}

// Unlike signedPolicy, this signs an assertion about the member being repaired, not about the
// sender. There must be exactly one participant, since the ticket is sealed to one member's keys.
Value GatheringMembershipPairing::recoveryPolicy(const std::string& transcript) {
    if (m_participants.size() != 1) throw StateError("Gathering repair recipient unavailable");
    const auto& member = m_participants.front();
    const auto assertion = memberAssertion(m_epoch, transcript, true, member);
    // An assertion exists only for a member with an identity, which the dereference in the sealing
    // call below depends on.
    if (!assertion) throw StateError("Gathering repair recipient unavailable");
    const auto signature = m_identity->signBytes(*assertion);
    if (!current()) throw StateError("Gathering recovery retired");
    ValueMap ticket;
    try {
        ticket = SealedPayload::sealGroupMedia(*member.identity, CanonicalCbor::encode(Value(signature)),
                                               recoveryTicketContext(m_epoch, transcript));
    } catch (const FormatError&) {
        // Keys the member's roster entry names but no device can hold.
        throw StateError("Gathering repair recipient unavailable");
    }
    // Asked again after signing and sealing, so that no ticket is handed out for a recovery that
    // ended meanwhile.
    if (!current()) throw StateError("Gathering recovery retired");
    return Value(ValueList{Value(kMembershipPolicyVersion), Value(m_epoch.sessionProof(transcript, m_resumeInitiator)),
                           Value(std::move(ticket))});
}

Value GatheringMembershipPairing::signedPolicy(const std::string& transcript) {
    // The assertion describes m_localProfile while m_identity signs it, so the peer accepts it
    // only if its participant entry holds the same id and keys.
    const auto assertion = memberAssertion(m_epoch, transcript, m_resumeInitiator, m_localProfile);
    if (!assertion) throw StateError("Gathering keys are unavailable");
    auto signature = m_identity->signBytes(*assertion);
    if (!current()) throw StateError("Gathering membership retired");
    return Value(ValueList{Value(kMembershipPolicyVersion), Value(m_epoch.sessionProof(transcript, m_resumeInitiator)),
                           Value(std::move(signature))});
}

// --- the peer's policy --------------------------------------------------------

QCoro::Task<bool> GatheringMembershipPairing::acceptsSessionPolicy(Value payload, std::string transcript) {
    co_return checkSessionPolicy(payload, transcript);
}

// Succeeds at most once: after a peer is authenticated, even a repeat of the same policy returns
// false. The shape is checked before the proof, and the proof before the signature or ticket.
bool GatheringMembershipPairing::checkSessionPolicy(const Value& payload, const std::string& transcript) {
    if (!current() || m_authenticatedPeer) return false;
    const auto* items = payload.list();
    if (!items || items->size() != 3) return false;
    const auto* version = (*items)[0].integer();
    const auto* proof = (*items)[1].text();
    if (!version || *version != kMembershipPolicyVersion || !proof || proof->size() != 24) return false;
    // The proof made for the other side: a peer replaying this side's own
    // proof, or one made for another session, fails here.
    if (!sameText(m_epoch.sessionProof(transcript, !m_resumeInitiator), *proof)) return false;
    // Only the answering side of a recovery expects a ticket. The initiator gets an ordinary
    // signature back and takes the path below.
    if (m_recovery && !m_resumeInitiator) return acceptsTicket((*items)[2], transcript);
    return acceptsSignature((*items)[2], transcript);
}

bool GatheringMembershipPairing::acceptsTicket(const Value& ticket, const std::string& transcript) {
    const auto* map = ticket.map();
    if (!map || map->size() != 2 || !map->get("key").text() || !map->get("data").text()) return false;
    if (!m_owner || !m_owner->identity) return false;
    try {
        const auto opened = SealedPayload::openGroupMedia(*m_identity, *map, recoveryTicketContext(m_epoch, transcript));
        const auto decoded = CanonicalCbor::decode(opened);
        const auto* signature = decoded.text();
        // Rebuilt from the local profile because the owner signed an assertion about this member.
        // The signature itself is checked with the owner's keys, and the role is true because the
        // owner initiates.
        const auto assertion = memberAssertion(m_epoch, transcript, true, m_localProfile);
        if (!signature || !assertion || !MeshIdentity::verifyBytes(*assertion, *signature, *m_owner->identity)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    if (!current()) return false;
    m_authenticatedPeer = m_owner;
    return true;
}

// The signature does not say who made it, so the participants are tried in order and the first
// whose keys verify it becomes the authenticated peer.
bool GatheringMembershipPairing::acceptsSignature(const Value& signature, const std::string& transcript) {
    const auto* text = signature.text();
    if (!text || text->size() != kSignatureLength) return false;
    for (const auto& participant : m_participants) {
        if (!current()) return false;
        // The negated flag is the signer's role: an initiator here verifies an assertion made with
        // false. A participant without keys yields no assertion and is skipped.
        const auto assertion = memberAssertion(m_epoch, transcript, !m_resumeInitiator, participant);
        if (!assertion || !MeshIdentity::verifyBytes(*assertion, *text, *participant.identity)) continue;
        if (!current()) return false;
        m_authenticatedPeer = participant;
        return true;
    }
    return false;
}

}  // namespace ulvox
