// GatheringOffers: hosting a gathering behind a code, and creating one.
// At most one offer is open: opening another closes the first (its code
// stops working at once) before the new code exists. An offer lives 120
// seconds, also on its invitation's own clock, and closes for good when
// that runs out, when the user closes it, when gatherings close (the
// background, a contact policy update, the disposal) or when its admission
// turns false. Each refusal and each check that turns false while an
// operation waits is GroupAdmissionCancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class GatheringInvitation;
class MeshIdentity;
class PrivateGroup;
class PrivateGroupEngine;
class Timer;
class TimerFactory;

namespace transport {

inline constexpr const char* kGroupsUnavailable = "Groups unavailable";

class GatheringOffer {
public:
    static constexpr std::chrono::seconds kLifetime{120};

    GatheringOffer(std::string group, std::shared_ptr<GatheringInvitation> invitation, std::unique_ptr<Timer> timer);
    ~GatheringOffer();

    const std::string& group() const { return m_group; }
    const std::shared_ptr<GatheringInvitation>& invitation() const { return m_invitation; }
    // The code while the invitation is current, else none.
    std::optional<GatheringQr> qr() const;
    bool closed() const { return m_closing.has_value(); }

private:
    friend class GatheringOffers;

    std::string m_group;
    std::shared_ptr<GatheringInvitation> m_invitation;
    std::unique_ptr<Timer> m_timer;
    std::optional<SharedResult<void>> m_closing;
};

class GatheringOffers {
public:
    struct Ports {
        // The user may communicate and the groups are ready.
        std::function<bool()> groupsAvailable;
        std::function<bool()> foreground;
        std::function<bool()> contactsRestricted;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<std::int64_t()> policyGeneration;
        std::function<TimerFactory*()> timers;
        // The gathering generation: bumped by opening and by closing all.
        std::function<std::uint64_t()> bumpGeneration;
        std::function<std::uint64_t()> generation;
        std::function<void()> bumpRevision;
        std::function<void()> signalRetirement;
        std::function<bool(const PrivateGroup& group)> permitted;
        // Whether a current edge of the group reaches a member whose alias
        // is a peer of the mesh router now.
        std::function<bool(const std::string& group)> edgeMemberPresent;
        // A contact that joined the group can be reached now: secure-ready
        // or a sealed send can be queued.
        std::function<bool(const std::string& peer)> contactReachable;
        std::function<void(const std::string& text)> warn;
        // Closes every exchange of the offer; fails with the first failure
        // once all have ended.
        std::function<SharedResult<void>(const std::shared_ptr<GatheringOffer>& offer)> closeExchanges;
    };

    explicit GatheringOffers(Ports ports);
    ~GatheringOffers();

    // StateError "Groups unavailable"; GroupAdmissionCancelled.
    QCoro::Task<std::shared_ptr<GatheringOffer>> openGathering(std::string groupId, bool approve,
                                                              std::function<bool()> current);
    // The same result on every call; the offer never reopens.
    SharedResult<void> close(const std::shared_ptr<GatheringOffer>& offer);
    // Closes the open offer, if any.
    SharedResult<void> closeOpen();
    const std::shared_ptr<GatheringOffer>& openOffer() const { return m_offer; }

    // StateError "Groups unavailable"; GroupAdmissionCancelled unless an open
    // gathering has no chosen members and a closed one has some, and for an
    // open one while contact access is restricted.
    QCoro::Task<std::shared_ptr<const PrivateGroup>> createGathering(std::string name, std::vector<PeerProfile> members,
                                                                     std::function<bool()> current, bool open);
    // Whether a member of the group must scan the code again to reach it.
    bool gatheringNeedsCode(const std::string& groupId) const;

private:
    void closeInBackground(const std::shared_ptr<GatheringOffer>& offer);

    Ports m_ports;
    std::shared_ptr<GatheringOffer> m_offer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
