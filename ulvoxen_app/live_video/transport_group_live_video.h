// TransportGroupLiveVideo: a member's live video for a private group on the
// local network. The hosting device runs a LAN live-video listener and posts
// an invitation (video id, host alias, address) to the members through the
// group engine; members keep the invitations as pending offers and connect
// to the host as viewers. A viewer proves its membership with a signed proof
// in its watch signal, bound to the group's roster as its talkie binding
// fixed it, to both aliases and to the LAN session's transcript; the host
// admits only members whose proof verifies.
//
// At most one group video is hosted at a time. The host ends by its close,
// by a watcher once its LAN host stops being current, or when the interface
// leaves the foreground; its close posts the ending invitation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_talkie_binding.h"

namespace ulvox {

class LanLiveVideoHost;
class LanLiveVideoPeer;
class LanTransport;
class MeshIdentity;

namespace transport {

inline constexpr const char* kGroupLiveVideoUnavailable = "Group live video unavailable";

struct GroupLiveVideoOffer {
    std::string group;
    PeerProfile host;
    GroupLiveVideoInvitation invitation;
    GroupTalkieBinding binding;
};

struct GroupLiveVideoViewer {
    std::shared_ptr<LanLiveVideoPeer> peer;
    // The proof for the viewer's watch signal naming `peerId` as the
    // viewer. MessageAdmissionCancelled once the watch is no longer wanted.
    std::function<QCoro::Task<LiveVideoGroupProof>(std::string peerId)> prove;
};

class GroupLiveVideoHost;

class TransportGroupLiveVideo {
public:
    using Check = std::function<bool()>;
    using MemberFilter = std::function<bool(const std::string& memberId)>;
    static constexpr std::size_t kMaxOffers = 512;

    struct Ports {
        // Local live media here; initialized, not closed and not shutting
        // down; an interface in the foreground; the groups loaded; the user
        // may communicate; an age gate registered with a settled decision.
        std::function<bool()> usable;
        std::function<std::optional<GroupTalkieBinding>(const std::string& groupId)> captureBinding;
        // The profile the group's roster holds for the member, if any.
        std::function<std::optional<PeerProfile>(const std::string& groupId, const std::string& memberId)> rosterMember;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool()> restricted;
        std::function<bool(const std::string& id)> verified;
        std::function<bool(const std::string& id)> authorized;
        std::function<std::string()> localDeviceId;
        // The registered age gate as an opaque token and its decision.
        std::function<std::shared_ptr<const void>()> ageGate;
        std::function<std::string()> ageDecision;
        std::function<std::shared_ptr<const MeshIdentity>()> currentAlias;
        std::function<LanTransport*()> lan;
        // The peers a public live video lets in: not an own alias, not
        // departed, not blocked.
        std::function<bool(const std::string& alias)> videoPeerAllowed;
        // The group engine's post of an invitation to the members the
        // filter lets through.
        std::function<QCoro::Task<void>(std::string groupId, GroupLiveVideoInvitation invitation, Check current,
                                        MemberFilter include)>
            sendInvitation;
        // The local profile with the device identity's keys, and that
        // identity, which sign a viewer's proof.
        std::function<PeerProfile()> localProfile;
        std::function<std::shared_ptr<const MeshIdentity>()> deviceIdentity;
        // Runs work nothing awaits (owned by the transport).
        std::function<void(std::function<QCoro::Task<void>()> work)> start;
        std::function<void(const std::string& text)> warn;
    };

    explicit TransportGroupLiveVideo(Ports ports);
    ~TransportGroupLiveVideo();
    TransportGroupLiveVideo(const TransportGroupLiveVideo&) = delete;
    TransportGroupLiveVideo& operator=(const TransportGroupLiveVideo&) = delete;

    bool canOpenGroupLiveVideo(const std::string& groupId) const;
    std::vector<GroupLiveVideoOffer> groupLiveVideoOffers(const std::string& groupId) const;
    // StateError "Group live video unavailable" while one is hosted, when
    // group live video is not usable or the engine binds no roster;
    // UnsupportedError "Local network unavailable" without a LAN transport.
    QCoro::Task<std::shared_ptr<GroupLiveVideoHost>> openGroupLiveVideo(std::string groupId, std::string videoId,
                                                                        MemberFilter memberFilter, Check current);
    // MessageAdmissionCancelled unless usable and the offer still pending;
    // UnsupportedError "Local network unavailable".
    GroupLiveVideoViewer watchGroupLiveVideo(const GroupLiveVideoOffer& offer, Check current);
    std::shared_ptr<GroupLiveVideoHost> hostedGroupLiveVideo() const { return m_hosted; }
    // Closes the hosted video, if any, when the interface leaves the
    // foreground and at shutdown; a failure is only reported.
    QCoro::Task<void> closeHostedGroupLiveVideo();

    // The group engine's hook for a received invitation, keyed by (group,
    // sender). An ending one withdraws the offer it ends; a refused one is
    // dropped without notice.
    void receiveGroupLiveVideoInvitation(std::string groupId, PeerProfile sender, GroupLiveVideoInvitation invitation,
                                         Check current);
    std::int64_t offerRevision() const { return m_revision.value(); }
    // Screens that list the offers watch it through its bindable.
    QBindable<std::int64_t> bindableOfferRevision() { return QBindable<std::int64_t>(&m_revision); }
    std::size_t pendingOffers() const { return m_offers.size(); }

    // The binding still holds the member, who is not blocked and, with
    // contacts restricted, verified and authorized.
    bool memberAllowed(const GroupTalkieBinding& binding, const PeerProfile& member) const;

private:
    friend class GroupLiveVideoHost;
    struct PeerWatch;
    using OfferKey = std::pair<std::string, std::string>;

    // The latching check of a group video's purpose.
    Check purpose(const GroupTalkieBinding& binding, Check current) const;
    void hostEnded(const GroupLiveVideoHost* host);
    void dropStaleOffers();

    Ports m_ports;
    std::map<OfferKey, GroupLiveVideoOffer> m_offers;
    QProperty<std::int64_t> m_revision{0};
    std::shared_ptr<GroupLiveVideoHost> m_hosted;
    std::vector<std::unique_ptr<PeerWatch>> m_watches;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The hosted group live video: its LAN host, the viewer admission, the
// invitation and the close. Shared by the borrower and the transport.
class GroupLiveVideoHost : public std::enable_shared_from_this<GroupLiveVideoHost> {
public:
    using Check = std::function<bool()>;

    ~GroupLiveVideoHost();

    const std::shared_ptr<LanLiveVideoHost>& host() const { return m_host; }
    // The watcher's current check when the signal is this video's watch
    // with a proof that verifies for a member let through; none otherwise.
    QCoro::Task<std::optional<Check>> admit(std::shared_ptr<LanLiveVideoPeer> peer, LiveVideoSignal signal);
    // Posts the invitation once; every later call waits for that post.
    // MessageAdmissionCancelled when closed or no longer current.
    QCoro::Task<void> invite();
    // Once; a failed close may be run again.
    QCoro::Task<void> close();
    bool current() const;
    bool closed() const { return m_closed; }

private:
    friend class TransportGroupLiveVideo;
    struct Token {};

public:
    GroupLiveVideoHost(Token, TransportGroupLiveVideo& owner, std::shared_ptr<LanLiveVideoHost> host,
                       GroupTalkieBinding binding, std::string videoId, std::string alias,
                       std::function<bool(const PeerProfile&)> letThrough,
                       TransportGroupLiveVideo::MemberFilter target);

private:
    QCoro::Task<void> announce();
    QCoro::Task<void> finish();
    QCoro::Task<void> closeSteps();
    bool owned() const;

    TransportGroupLiveVideo* m_owner;
    std::weak_ptr<bool> m_ownerAlive;
    std::shared_ptr<LanLiveVideoHost> m_host;
    GroupTalkieBinding m_binding;
    std::string m_videoId;
    std::string m_alias;
    std::function<bool(const PeerProfile&)> m_letThrough;
    TransportGroupLiveVideo::MemberFilter m_target;
    std::optional<SharedResult<void>> m_invitation;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    QProperty<bool> m_live;
    QPropertyNotifier m_watcher;
};

}  // namespace transport
}  // namespace ulvox
