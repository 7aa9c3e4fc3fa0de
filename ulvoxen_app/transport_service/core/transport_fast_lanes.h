// TransportFastLanes: the transport service's companion for high-bandwidth
// links: the fast-lane coordinator over this platform's backends (built on
// first use), who may have a lane and how a lane is authenticated, the
// registry of open lanes per peer with its revision, the file fast lanes the
// message service asks for, the route predicates, the hotspot approvals and
// LAN reservation, route failure marking and the Nearby radio arbiter.
//
// On Linux the backend table is the hotspot backend alone, over a native
// hotspot service that offers nothing (this platform cannot host a network
// for an application), so no fast lane is prepared; tests put a loopback
// backend in the hotspot backend's place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/session/session_types.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class AuthenticatedFastLane;
class FastLaneBackend;
class FastLaneCoordinator;
class FastLaneLease;
class HotspotApproval;
class HotspotLanReservation;
class LanTransport;
class MeshIdentity;
class NearbyRadioArbiter;
class PlatformChannels;
class SecureSession;
class SharingNetworkScreens;
class TimerFactory;
struct FastLaneCoordinatorHooks;
struct FastLaneLinkBinding;
struct FastLanePreparation;
struct FastLanePeerAccess;
struct HotspotFastLaneHooks;
enum class FastLaneRole : std::uint8_t;

namespace transport {

class PrivateTransferControl;
class TransportFileSide;

inline constexpr const char* kLocalHostingRestorationPending = "Local hosting restoration pending";
inline constexpr const char* kInvalidFastApplicationPacket = "Invalid fast application packet";
inline constexpr const char* kHeartbeatTimeout = "Heartbeat timeout";

// The named arguments of a file fast lane.
struct FileFastLaneOptions {
    bool userInitiated = false;
    std::optional<std::string> networkPromptId{};
    std::function<bool()> stillWanted{};
    std::function<void()> onPreparationStarted{};
};

class TransportFastLanes {
public:
    using Current = std::function<bool()>;

    struct Hooks {
        TimerFactory* timers = nullptr;
        ProtocolClockFunction clock;
        std::function<bool()> closed;
        std::function<bool()> mayCommunicate;
        // The contact key and the pin of a peer (its known and its verified
        // identity fingerprints).
        std::function<std::optional<std::string>(const std::string& peerId)> contactKey;
        std::function<std::optional<std::string>(const std::string& peerId)> peerPin;
        // Conversation consent and not blocked.
        std::function<bool(const std::string& peerId)> consented;
        std::function<bool(const std::string& peerId)> verified;
        std::function<bool(const std::string& peerId)> authorized;
        std::function<bool()> contactsRestricted;
        // The router's hops to the peer's current public profile; none
        // without a profile or a route.
        std::function<std::optional<std::int64_t>(const std::string& peerId)> routeHops;
        std::function<bool(const std::string& routerPeerId)> highBandwidthRoute;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<PeerProfile()> localProfile;
        // The LAN peers' discovery proof; absent, no lane is authenticated.
        std::function<std::optional<CurrentDiscovery>()> discoveryProof;
        std::function<PrivateTransferControl&()> transferControl;
        std::function<std::shared_ptr<TransportFileSide>()> files;
        std::function<std::string()> accountId;
        // The connection service's endpoint id of a peer, and the direct
        // session registered under an endpoint id.
        std::function<std::optional<std::string>(const std::string& peerId)> endpointOf;
        std::function<SecureSession*(const std::string& endpointId)> sessionAt;
        // The name of the known contact with this id, if it is one.
        std::function<std::optional<std::string>(const std::string& peerId)> knownContactName;
        // The first direct session whose remote profile is the peer.
        std::function<SecureSession*(const std::string& peerId)> sessionOfPeer;
        std::function<LanTransport*()> lan;
        // The hotspot reservation's pause: host addresses cleared, hosting
        // not shared, the announcement withdrawn.
        std::function<void()> hostingPaused;
        // The hosting switch.
        std::function<QCoro::Task<void>()> startHosting;
        std::function<bool()> lanHosting;
        // Announces this device on the mesh.
        std::function<void()> announce;
        // The app invitations' sharing network holds the radio; absent, no
        // sharing network is active or owns it.
        std::function<bool()> sharingNetworkActive;
        std::function<bool()> sharingNetworkOwned;
        // The deferred receive of a packet that came over a lane.
        std::function<QCoro::Task<void>(PeerProfile sender, Bytes frame, Current current, bool direct)> receiveDeferred;
        // The application dispatch; the lane is given for a group media link.
        std::function<QCoro::Task<void>(std::string peerId, ValueMap map,
                                        std::shared_ptr<AuthenticatedFastLane> groupMediaLane)>
            dispatchApplication;
        // The LAN peers' refresh.
        std::function<QCoro::Task<void>()> refreshPeers;
        // Private internet's publication retirement: a relay publication no
        // longer current closes; absent, none.
        std::function<void()> retireInternetPublication;
        // The user interface is attached and in the foreground.
        std::function<bool()> hasUi;
        std::function<bool()> uiForeground;
        // The devices controller's hotspot preparation; absent answers false.
        std::function<QCoro::Task<bool>(bool mayPrompt, FastLaneRole role, std::function<bool()> stillWanted)>
            prepareHotspotTransfer;
        // The hotspot network dialog and the navigator's current element.
        std::function<std::shared_ptr<SharingNetworkScreens>()> screens;
        std::function<bool()> hasNavigator;
        std::function<std::string(std::int64_t bytes)> sizeLabel;
        // Nearby: wanted by preference or by sessions, and manual use.
        std::function<bool()> nearbyWanted;
        std::function<void(const std::string& text)> warn;
        // The backend serving the hotspot medium. Default: the platform's
        // hotspot backend over `channels`.
        std::function<std::shared_ptr<FastLaneBackend>(HotspotFastLaneHooks hooks)> hotspotBackend;
        // Default: channels of the companion's own, which nothing answers.
        PlatformChannels* channels = nullptr;
    };

    explicit TransportFastLanes(Hooks hooks);
    ~TransportFastLanes();
    TransportFastLanes(const TransportFastLanes&) = delete;
    TransportFastLanes& operator=(const TransportFastLanes&) = delete;

    // The coordinator, built on first use.
    FastLaneCoordinator& fastLanes();
    bool coordinatorBuilt() const { return m_coordinator != nullptr; }
    FastLaneBackend* backend() const { return m_backend.get(); }

    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(std::string peerId, std::string uniqueId,
                                                                 std::int64_t fileSize, std::string fileHash,
                                                                 FileFastLaneOptions options);
    QCoro::Task<bool> canPrepareFileFastLane();
    QCoro::Task<void> abortFileFastLane(std::string peerId, std::string uniqueId);
    bool fileNetworkBusy() const;
    bool fastLaneBusy() const;
    bool hasDirectFastRoute(const std::string& peerId) const;
    bool hasFastRoute(const std::string& peerId) const;
    void markRouteUnavailable(const std::string& peerId);
    // A registration over a live route forgets the peer's failed route.
    void markRouteAvailable(const std::string& peerId);
    // The registered lanes that are connected, by peer id.
    std::vector<std::pair<std::string, std::shared_ptr<AuthenticatedFastLane>>> connectedLanes() const;
    const std::map<std::string, ProtocolTime>& unavailableRoutes() const { return m_unavailableRoutes; }

    // UnsupportedError "Local network unavailable" without a LAN transport.
    LanTransport& lan() const;
    std::shared_ptr<HotspotLanReservation> createHotspotLanReservation();
    bool hotspotForeground() const;
    HotspotApproval& hotspotApprovals();
    bool approvalsBuilt() const { return m_approvals != nullptr; }
    std::shared_ptr<NearbyRadioArbiter> nearbyRadioArbiter();

    std::optional<FastLanePeerAccess> accessOf(const std::string& peerId) const;
    std::shared_ptr<AuthenticatedFastLane> lane(const std::string& peerId) const;
    // The registered lane while it is connected.
    std::shared_ptr<AuthenticatedFastLane> connectedLane(const std::string& peerId) const;
    void laneOpened(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane);
    void laneClosed(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane);
    // An application packet received on the peer's lane.
    QCoro::Task<void> receivePacket(std::string peerId, std::weak_ptr<AuthenticatedFastLane> lane, Bytes bytes);

    qint64 revision() const { return fastLaneRevision.value(); }
    QProperty<qint64> fastLaneRevision{0};

    // Closes the arbiter, the coordinator and the approvals.
    QCoro::Task<void> close();

private:
    void build();
    FastLaneCoordinatorHooks coordinatorHooks();
    HotspotFastLaneHooks hotspotHooks();
    QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> authenticate(FastLaneLinkBinding binding);
    QCoro::Task<bool> incomingFileWanted(std::string peerId, std::string uniqueId, std::int64_t fileSize,
                                         std::string fileHash);
    QCoro::Task<bool> prompt(FastLanePreparation preparation, std::function<bool()> stillWanted,
                             SharedResult<void> cancelled);
    QCoro::Task<bool> prepareRadios(bool mayPrompt, FastLaneRole role, std::function<bool()> stillWanted,
                                    SharedResult<void> cancelled);
    bool stillPermitted(const std::string& peerId, const std::string& key) const;
    bool closed() const { return m_hooks.closed && m_hooks.closed(); }
    bool sharingActive() const { return m_hooks.sharingNetworkActive && m_hooks.sharingNetworkActive(); }
    void warn(const std::string& text) const;

    Hooks m_hooks;
    std::unique_ptr<PlatformChannels> m_ownChannels;
    std::shared_ptr<FastLaneBackend> m_backend;
    std::unique_ptr<FastLaneCoordinator> m_coordinator;
    std::unique_ptr<HotspotApproval> m_approvals;
    std::shared_ptr<NearbyRadioArbiter> m_arbiter;
    std::map<std::string, std::shared_ptr<AuthenticatedFastLane>> m_lanes;
    std::map<std::string, ProtocolTime> m_unavailableRoutes;
    // Lane callbacks answer only while the companion lives.
    std::shared_ptr<TransportFastLanes*> m_self;
    TaskOwner m_work;
};

}  // namespace transport
}  // namespace ulvox
