// FixedGroupLanTransport: the fixed-group routes of the transport over the
// local network. Two members of a fixed group on one network find each
// other through the LAN discovery (the alias and the route tags each
// announces), one connects to the other's host with a membership pairing
// for the peer's alias, the session proves route membership, and once the
// peer is authenticated as a current member the route records a gathering
// edge whose fixed owner is the route. A direct mesh path on the fixed
// route (Bluetooth) comes first: while one is current for a peer, no LAN
// route is opened, admitted or recorded for it. When both devices connect
// at once, the route whose session transcript sorts first survives. A
// member is asked again for a route at most once in a back-off period, as
// an automatic contact connection is: the discovery refreshes many times a
// minute, and a network that does not carry the connection fails each one.
#pragma once

#include <chrono>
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

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_route.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"

namespace ulvox {

class FixedGroupLanPurpose;
class GatheringEpoch;
class LanFixedGroupPeer;
class LanTransport;
class MeshIdentity;
class PrivateGroupEngine;
class TimerFactory;

namespace transport {

class FixedGroupLanTransport final : private FixedGroupLanRoute::Host {
public:
    static constexpr std::chrono::seconds kAttemptBackOff{10};
    // The members whose next attempt waits, at most; the oldest goes first.
    static constexpr std::size_t kAttemptLimit = 256;

    struct Ports {
        // The foreground rule of gatherings.
        std::function<bool()> foreground;
        // This device hosts on the local network.
        std::function<bool()> hosting;
        // The LAN transport, none without one.
        std::function<LanTransport*()> lan;
        std::function<bool(const std::string& id)> blocked;
        // A peer the user disconnected or whose conversation was declined.
        std::function<bool(const std::string& id)> disconnected;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        // The rotating discovery identity and the public profile presented
        // with it.
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<PeerProfile()> publicProfile;
        // The discovered LAN services, the most recently found last.
        std::function<std::vector<LanServiceRecord>()> services;
        std::function<TimerFactory*()> timers;
        std::function<ProtocolTime()> now;
        std::function<std::int64_t()> policyGeneration;
        std::function<std::int64_t(const std::string& id)> authorization;
        std::function<void()> bumpRevision;
        std::function<void()> retireObsoleteParcels;
        std::function<void(const std::string& text)> warn;
    };

    FixedGroupLanTransport(Ports ports, GatheringEdges& edges);
    ~FixedGroupLanTransport() override;

    // Gatherings in the foreground, hosting, a LAN transport not paused.
    bool available() const;
    // Starts a connection to the service's device for every fixed route it
    // is recognised on that has no LAN route and no current mesh edge.
    // UnsupportedError "Local network unavailable" without a LAN transport.
    void refresh(const LanServiceRecord& service, const PeerProfile& profile);
    // The responding purpose of an incoming fixed-group rendezvous, or none.
    std::shared_ptr<FixedGroupLanPurpose> admit(const std::string& from, const std::string& to,
                                                const std::string& selector, const std::string& nonce,
                                                std::function<bool()> current);
    // The LAN transport's peer, before its session starts: becomes a route.
    void attach(std::shared_ptr<LanFixedGroupPeer> peer);
    // Closes every peer that may no longer run, in the background.
    void retireObsolete();
    // Closes every peer; the result fails with the first failure once all
    // have ended.
    SharedResult<void> closeAll();
    SharedResult<void> closePeer(std::shared_ptr<LanFixedGroupPeer> peer);
    // A current fixed-route edge over a direct mesh path to the alias.
    bool meshEdgeCurrent(const std::string& group, const std::string& alias) const;
    // The presence tags of fixed routes leave the LAN announcement while
    // LAN routes may not run; `all` and `gatheringOnly` are the local tags
    // with and without fixed routes.
    static void adjustRecognition(std::vector<std::string>& recognition, bool available,
                                  const std::vector<std::string>& all, const std::vector<std::string>& gatheringOnly);

    // The initiating peers by (group, alias), and every route by its peer.
    std::size_t peerCount() const { return m_peers.size(); }
    std::size_t routeCount() const { return m_routes.size(); }
    std::vector<std::shared_ptr<FixedGroupLanRoute>> routes() const;
    std::shared_ptr<LanFixedGroupPeer> connecting(const std::string& group, const std::string& alias) const;

    // The LAN alias profile: the peer as known before its session.
    static PeerProfile aliasProfile(const std::string& alias);

private:
    using PeerKey = std::pair<std::string, std::string>;

    // Host
    bool routeAllowed(const std::shared_ptr<PrivateGroupEngine>& engine) const override;
    QCoro::Task<void> rememberRoute(std::shared_ptr<FixedGroupLanRoute> route) override;
    void retireRoute(std::shared_ptr<FixedGroupLanRoute> route) override;
    void forgetRouteEdge(const std::optional<GatheringEdge>& edge) override;

    std::shared_ptr<FixedGroupLanPurpose> purpose(const GatheringEpoch& epoch, const LanServiceRecord& service,
                                                  const std::string& alias, std::function<bool()> current,
                                                  bool resumeInitiator);
    bool originalAdvertisement(const LanServiceRecord& service, const std::string& alias) const;
    bool routeWithPeer(const std::string& group, const std::string& alias, bool recordedOnly) const;
    void closePeerInBackground(std::shared_ptr<LanFixedGroupPeer> peer);
    // The next attempt for the key waits a back-off period from `now`.
    void noteAttempt(const PeerKey& key, ProtocolTime now);
    QCoro::Task<void> watchOpening(std::shared_ptr<LanFixedGroupPeer> peer);
    QCoro::Task<void> closeNow(std::shared_ptr<LanFixedGroupPeer> peer, std::shared_ptr<FixedGroupLanRoute> route,
                               SharedResult<void> closed);

    Ports m_ports;
    GatheringEdges& m_edges;
    std::map<PeerKey, std::shared_ptr<LanFixedGroupPeer>> m_peers;
    std::map<const LanFixedGroupPeer*, std::shared_ptr<FixedGroupLanRoute>> m_routes;
    std::map<const LanFixedGroupPeer*, SharedResult<void>> m_closing;
    // When the next connection for a group and alias may start.
    std::map<PeerKey, ProtocolTime> m_nextAttempt;
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
