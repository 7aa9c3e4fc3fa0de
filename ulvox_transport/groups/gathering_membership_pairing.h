// GatheringMembershipPairing: the session purpose of two devices already on
// a group route. A resume between members (gathering or fixed route), a
// recovery in which the owner repairs a member's out-of-date gathering
// route, and a fixed-group connection over the local network, where the
// peer is first known only by its discovery alias.
//
// Each side's session policy proves the route key for its side of the
// transcript and carries its device's signature over the member assertion
// (the canonical [context("member"), group, epoch, transcript, initiator,
// member id, signing key, recipient key]); the peer becomes authenticated
// only as one of the listed participants. A recovery's initiator (the owner)
// cannot know which keys the member holds on the broken route, so it seals
// its signature to the one participant it repairs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/gathering_currency.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"

namespace ulvox {

class MeshIdentity;

struct GatheringMembershipOptions {
    // A local-network pairing that knows the peer only by its alias.
    bool lanAliasOnly = false;
    // The group owner's roster profile, for a recovery.
    std::optional<PeerProfile> owner;
    bool recovery = false;
};

class GatheringMembershipPairing final : public FixedGroupLanPurpose {
public:
    // ArgumentError "Recovery requires a gathering route" for a recovery on a
    // fixed route; ArgumentError "LAN rendezvous requires a fixed group and
    // an alias" for an alias-only pairing on a gathering route or with a peer
    // profile that has identity keys.
    GatheringMembershipPairing(std::shared_ptr<const MeshIdentity> identity, std::vector<PeerProfile> participants,
                               std::function<bool()> currentCheck, bool resumeInitiator, PeerProfile localProfile,
                               PeerProfile localPublicProfile, PeerProfile peerPublicProfile, GatheringEpoch epoch,
                               GatheringMembershipOptions options = {});

    bool initiator() const override { return m_resumeInitiator; }
    bool requiresUserRequest() const override { return false; }
    // "fixedGroupResume", "gatheringRecovery" or "gatheringResume".
    std::string revealType() const override;
    bool current() override;
    void retire() override { m_currency.retire(); }

    bool acceptsLocal(const MeshIdentity& deviceIdentity, const PeerProfile& publicProfile) override;
    bool acceptsPublicPeer(const PeerProfile& peer) override;
    bool acceptsStablePeer(const PeerProfile& peer) override;

    // A recovery's answering side waits for the owner's policy.
    bool sendsPolicyFirst() const override { return !m_recovery || m_resumeInitiator; }
    // [1, session proof, signature] or, from a recovery's initiator,
    // [1, session proof, sealed ticket]. StateErrors: "Gathering membership
    // retired", "Gathering repair recipient unavailable", "Gathering recovery
    // retired", "Gathering recovery owner unauthenticated".
    QCoro::Task<Value> sessionPolicy(std::string transcript) override;
    // Never raises: false for anything but a valid policy of the other side.
    QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) override;
    // The same check, answered at once (it waits for nothing).
    bool checkSessionPolicy(const Value& payload, const std::string& transcript);

    Value gatheringId() const override { return m_epoch.group(); }

    // The local-network route.
    std::string routeEpochId() const override { return m_epoch.commitment(); }
    std::string selector(const std::string& from, const std::string& to, const std::string& text) const override {
        return m_epoch.selector(from, to, text);
    }
    std::shared_ptr<const MeshIdentity> membershipIdentity() const override { return m_identity; }
    PeerProfile announcedProfile() const override { return m_localProfile; }
    PeerProfile localAliasProfile() const override { return m_localPublicProfile; }
    PeerProfile remoteAliasProfile() const override { return m_peerPublicProfile; }
    bool lanAliasOnly() const override { return m_lanAliasOnly; }

    const GatheringEpoch& epoch() const { return m_epoch; }
    bool recovery() const { return m_recovery; }
    const std::vector<PeerProfile>& participants() const { return m_participants; }
    // The participant (or the owner) whose signature was accepted.
    const std::optional<PeerProfile>& authenticatedPeer() const { return m_authenticatedPeer; }

    // The canonical member assertion a device signs; none for a member
    // without identity keys.
    static std::optional<Bytes> memberAssertion(const GatheringEpoch& epoch, const std::string& transcript, bool initiator,
                                 const PeerProfile& member);
    // "ulvox/group/gathering/recovery/ticket/v1:<group>:<epoch>:<transcript>".
    static std::string recoveryTicketContext(const GatheringEpoch& epoch, const std::string& transcript);

private:
    Value signedPolicy(const std::string& transcript);
    Value recoveryPolicy(const std::string& transcript);
    bool acceptsTicket(const Value& ticket, const std::string& transcript);
    bool acceptsSignature(const Value& signature, const std::string& transcript);

    std::shared_ptr<const MeshIdentity> m_identity;
    std::vector<PeerProfile> m_participants;
    std::function<bool()> m_currentCheck;
    bool m_resumeInitiator;
    PeerProfile m_localProfile;
    PeerProfile m_localPublicProfile;
    PeerProfile m_peerPublicProfile;
    GatheringEpoch m_epoch;
    bool m_lanAliasOnly;
    std::optional<PeerProfile> m_owner;
    bool m_recovery;
    std::optional<PeerProfile> m_authenticatedPeer;
    GatheringCurrency m_currency;
};

// The same gathering keys: equal identifiers, identity keys on the expected
// profile, and equal signing and recipient keys.
bool sameGatheringKeys(const PeerProfile& expected, const PeerProfile& profile);

}  // namespace ulvox
