// The state of a LanTransport, shared by the transport and the attachment
// of its connections: the collaborators it was made with, the sessions and
// their links, the pending first frames, the counts behind the shared
// limits, the host and the pause. Internal to lan/.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/lan/lan_prefix.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/sociable_session_setup.h"

namespace ulvox {

// One session with what it runs over. Destroyed in reverse order: the
// session before its setup, its prefix and its socket.
struct LanSessionEntry {
    // The invitation host the session came through, and its channel.
    std::weak_ptr<LanInvitationHost> invitationHost;
    std::shared_ptr<LanInvitationChannel> invitationChannel;
    std::unique_ptr<WebSocketFrameLink> socket;
    std::unique_ptr<LanPrefix> prefix;
    std::unique_ptr<SociableSessionSetup> setup;
    std::unique_ptr<SecureSession> session;
};

class LanTransport::Impl {
public:
    Impl(LanTransport& transport, TimerFactory& transportTimers) : q(transport), timers(transportTimers) {}

    bool paused() const { return pauseOwner != nullptr; }
    // The host gate for connections without a temporary owner.
    bool canHost() const { return !disposed && !paused(); }
    // The host gate for an owner: not disposed, and the pause in force is
    // that owner's (none for none).
    bool canHostInvitation(const std::shared_ptr<const int>& owner) const { return !disposed && pauseOwner == owner; }
    QCoro::Task<std::shared_ptr<LanInvitationHost>> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                  LanInvitationHostOptions hostOptions,
                                                                  std::shared_ptr<const int> owner);
    int sessionReservations() const {
        return static_cast<int>(sessions.size() + pendingPrefixes.size() + fixedGroupPeers.size() +
                                liveVideoPeers.size());
    }
    int pendingInbound() const {
        return static_cast<int>(inboundSessions.size() + pendingPrefixes.size()) + pendingFixedGroupPeers({}) +
               pendingVideoPeers({});
    }
    // Live-video peers accepted by a host and not yet ready (from `address` when given).
    int pendingVideoPeers(const std::optional<std::string>& address) const;
    // Not disposed or paused, not the device's own identity, and the very
    // identity currentAlias yields.
    bool videoAliasCurrent(const std::shared_ptr<const MeshIdentity>& alias) const {
        return canHostInvitation(nullptr) && alias && alias->id() != identity->id() && currentAlias() == alias;
    }
    std::shared_ptr<LanLiveVideoPeer> reserveVideoPeer(std::unique_ptr<WebSocketFrameLink> socket,
                                                       std::string liveVideoId, bool group,
                                                       LiveVideoAdmission admission, std::function<bool()> ownerCurrent,
                                                       std::shared_ptr<const MeshIdentity> alias,
                                                       std::optional<std::string> source);
    int pendingFrom(const std::string& address) const;
    // Incoming fixed-group peers not yet connected (from `address` when given).
    int pendingFixedGroupPeers(const std::optional<std::string>& address) const;
    // The reservation of a fixed-group peer; StateError "Local group
    // connection unavailable" when its slot is taken.
    std::shared_ptr<LanFixedGroupPeer> reserveFixedGroup(std::unique_ptr<WebSocketFrameLink> socket,
                                                         std::shared_ptr<FixedGroupLanPurpose> pairing,
                                                         std::int64_t generation,
                                                         std::chrono::milliseconds handshakeTimeout,
                                                         std::unique_ptr<LanPrefix> prefix,
                                                         std::optional<std::string> source);
    bool fixedGroupSlotInUse(const FixedGroupLanPurpose& pairing) const;
    // The responding pairing of an incoming rendezvous: FormatError "Invalid
    // local group admission" for a wrong shape, a stale generation or alias;
    // StateError "Local group connection unavailable" when the owner refuses.
    std::shared_ptr<FixedGroupLanPurpose> fixedGroupPurpose(const Value& rendezvous, const Bytes& hash,
                                                                  std::int64_t generation);
    // Keeps the counts and sets in step with a session's state.
    void onSessionState(SecureSession* session, SessionState state);
    // The main host's connection callback and content callback.
    QCoro::Task<void> attachIncoming(std::unique_ptr<WebSocketFrameLink> link, std::string source,
                                     std::int64_t generation);
    QCoro::Task<std::optional<LanContent>> contentFor(QUrl uri, LanContentCallback content);
    QCoro::Task<void> startHost(LanContentCallback content, std::uint16_t port);
    QCoro::Task<QPointer<SecureSession>> open(QUrl uri, LanConnectOptions options,
                                              std::optional<LanInvitationLink> invitation,
                                              std::function<bool()> invitationCurrent);
    QCoro::Task<void> stopHosting();

    LanTransport& q;
    TimerFactory& timers;
    std::function<bool()> canConnect;
    std::shared_ptr<const MeshIdentity> identity;
    std::function<bool()> inPersonAdditionActive;
    std::function<PeerProfile()> localProfile;
    std::function<std::shared_ptr<const MeshIdentity>()> currentAlias;
    std::function<PeerProfile()> publicProfile;
    LanTransportOptions options;

    std::map<LanPrefix*, std::string> pendingPrefixes;
    std::set<SecureSession*> inboundSessions;
    std::set<SecureSession*> pairingSessions;
    std::map<SecureSession*, std::string> sessionSources;
    std::map<SecureSession*, std::shared_ptr<LanSessionEntry>> sessions;
    // A closed session's close, and the session kept until it completes.
    std::map<SecureSession*, std::pair<SharedResult<void>, std::shared_ptr<LanSessionEntry>>> closing;

    // The commitments admitted lately, with when, oldest first.
    std::deque<std::pair<Bytes, std::chrono::milliseconds>> admittedCommitments;
    // Records an admitted commitment; false when it was admitted before
    // within the memory.
    bool firstAdmission(const Bytes& commitment);

    std::unique_ptr<LanHost> host;
    // The one invitation host, until it has finished closing.
    std::shared_ptr<LanInvitationHost> invitationHost;
    // The owner's content of the running (or last) main host.
    LanContentCallback hostContent;
    SingleFlight<void> hostStart;
    std::int64_t fixedGroupGeneration = 0;
    std::map<LanFixedGroupPeer*, std::shared_ptr<LanFixedGroupPeer>> fixedGroupPeers;
    std::shared_ptr<LanLiveVideoHost> liveVideoHost;
    std::map<LanLiveVideoPeer*, std::shared_ptr<LanLiveVideoPeer>> liveVideoPeers;
    // Compared by identity: a stale pause handle holds another token.
    std::shared_ptr<const int> pauseOwner;
    int outboundConnects = 0;
    bool disposed = false;

    // Last: destroyed first, so attachments and watchers unwind while the rest exists.
    TaskOwner tasks;
};

inline int LanTransport::Impl::pendingFrom(const std::string& address) const {
    int count = 0;
    for (const auto* session : inboundSessions) {
        const auto source = sessionSources.find(const_cast<SecureSession*>(session));
        if (source != sessionSources.end() && source->second == address) ++count;
    }
    for (const auto& [prefix, source] : pendingPrefixes) {
        if (source == address) ++count;
    }
    return count + pendingFixedGroupPeers(address) + pendingVideoPeers(address);
}

inline int LanTransport::Impl::pendingVideoPeers(const std::optional<std::string>& address) const {
    int count = 0;
    for (const auto& [key, peer] : liveVideoPeers) {
        if (peer->source() && !peer->ready() && (!address || *peer->source() == *address)) ++count;
    }
    return count;
}

inline int LanTransport::Impl::pendingFixedGroupPeers(const std::optional<std::string>& address) const {
    int count = 0;
    for (const auto& [key, peer] : fixedGroupPeers) {
        if (peer->source() && !peer->connected() && (!address || *peer->source() == *address)) ++count;
    }
    return count;
}

}  // namespace ulvox
