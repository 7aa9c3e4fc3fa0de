// TransportLifeHooks: what the transport's life (hook-up, start,
// maintenance, pause and shutdown) asks of the service's other concerns:
// envelopes and mesh Noise sessions, direct sessions and LAN peers, fast
// lanes and deferred delivery, and the features that do not exist yet.
// Every hook has an inert answer (nothing to do, nothing open, nothing
// pending), so the life runs in a graph where the concern is absent; the
// service binds each hook to the member that answers it; a hook noted as
// waiting keeps its inert answer until its feature exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/lan/dns_sd_browser.h"
#include "ulvox_transport/lan/lan_content.h"

namespace ulvox {

class SecureSession;

namespace transport {

namespace life_hooks {
inline QCoro::Task<void> nothing() { co_return; }
}  // namespace life_hooks

// A hook that awaits nothing by default.
using AsyncHook = std::function<QCoro::Task<void>()>;

struct TransportLifeHooks {
    // --- hook-up reactions
    // The contact introductions' maintenance, withdrawal and pump.
    std::function<void()> maintainIntroductions = [] {};
    // Without a peer: every introduction.
    std::function<void(std::optional<std::string> peer)> withdrawIntroductions = [](auto) {};
    std::function<void()> pumpIntroductions = [] {};
    // The contact policy chain.
    std::function<void()> queueContactPolicyUpdate = [] {};
    // Private internet withdraws the agreements of restricted contacts.
    std::function<void()> withdrawRestrictedAgreements = [] {};
    // LAN peers and discovery: the host announcement and the peer list
    // refreshes, automatic connections.
    AsyncHook refreshHostAnnouncement = life_hooks::nothing;
    // Withdraws the DNS-SD announcement (the advertiser publishes nothing).
    AsyncHook withdrawHostAnnouncement = life_hooks::nothing;
    AsyncHook refreshPeers = life_hooks::nothing;
    std::function<void(bool retryConnections)> refreshLanPeers = [](bool) {};
    std::function<QCoro::Task<void>(std::string contactId, std::string primaryUrl, std::vector<std::string> furtherUrls,
                                    std::string alias)>
        connectAutomatically = [](auto, auto, auto, auto) { return life_hooks::nothing(); };
    // (contact id, address) of the contacts to dial again at the address
    // the user joined them at.
    std::function<std::vector<std::pair<std::string, std::string>>()> joinedContacts = [] {
        return std::vector<std::pair<std::string, std::string>>{};
    };
    // The direct sessions take every new LAN session.
    std::function<void(QPointer<SecureSession> session)> attach = [](auto) {};
    // The in-person peers, sociable requests and waves, contact moments'
    // connections, file access, and gatherings' routes and queued resumes
    // (their fixed-group LAN routes ride on the LAN peer refresh).
    std::function<void()> refreshInPersonPeers = [] {};
    std::function<void()> refreshGatheringRoutes = [] {};
    std::function<void()> refreshMomentConnections = [] {};
    std::function<void()> pruneGatheringResumes = [] {};
    std::function<void()> refreshSociableRequests = [] {};
    std::function<void(SecureSession& session)> retireWaveRequest = [](SecureSession&) {};
    std::function<bool(const SecureSession& session)> carriesWave = [](const SecureSession&) { return false; };
    std::function<QCoro::Task<void>(std::string peer)> revokeFileAccess = [](auto) { return life_hooks::nothing(); };

    // --- the foreground and the file lanes
    // A feature that follows the user interface hears each change of its
    // foreground, after the service's own life did.
    std::function<void(bool foreground)> uiForegroundChanged = [](bool) {};
    // A feature that holds the LAN for a network of its own withholds the
    // fast lanes' file lanes while it does.
    std::function<bool()> fileLanesWithheld = [] { return false; };

    // --- start
    // The registered features resume once the service starts again after a
    // pause.
    std::function<void()> resumeFeatures = [] {};
    // Private internet (it starts only when its own objects are given).
    std::function<void()> startPrivateInternet = [] {};
    std::function<void()> refreshPrivateInternet = [] {};
    // What the ordinary LAN host serves (the offline web client, bound by
    // the application), and whether the application carries that client.
    std::function<LanContentCallback()> hostedContent = [] { return LanContentCallback(); };
    std::function<bool()> offlineWebClientAvailable = [] { return false; };
    // A feature that reads the LAN's services observes each confirmed
    // service, and prunes its observations when services are lost.
    std::function<void(const std::string& key, const DnsSdDiscoveredService& service)> observeLanService =
        [](const std::string&, const DnsSdDiscoveredService&) {};
    std::function<void()> pruneLanObservations = [] {};

    // --- maintenance
    // Contact pairing.
    std::function<void()> expireConversationConsents = [] {};
    std::function<bool()> inPersonAdditionActive = [] { return false; };
    // The peer declined a conversation.
    std::function<bool(const std::string& peer)> declinedPeer = [](const std::string&) { return false; };
    // A pairing session or a pending pairing exists, or a direct session is
    // pairing and waits on a code or was opened as a requested conversation.
    std::function<bool()> pairingInProgress = [] { return false; };
    // The mesh private send: when each mesh Noise session started (in the
    // order they started), whether a sealed private send to the peer can go
    // now, a renewal of the peer's session, and the close of the peer's
    // private mesh session.
    std::function<std::vector<std::pair<std::string, ProtocolTime>>()> meshNoiseStarted = [] {
        return std::vector<std::pair<std::string, ProtocolTime>>();
    };
    std::function<bool(const std::string& peer)> isSecureReady = [](const std::string&) { return false; };
    std::function<void(const std::string& peer)> renewMeshNoise = [](const std::string&) {};
    std::function<QCoro::Task<void>(std::string peer, std::string reason)> closeMeshPrivate = [](auto, auto) {
        return life_hooks::nothing();
    };
    // Private rooms, the group engine's queue and the attached group media
    // transfer.
    AsyncHook flushPrivateRooms;
    AsyncHook flushGroups;
    AsyncHook flushGroupMedia;
    // The message service resumes a device's pending messages.
    std::function<QCoro::Task<void>(std::string deviceId)> resumePendingMessages = [](auto) {
        return life_hooks::nothing();
    };
    // Deferred delivery maintains its prekeys.
    std::function<void()> maintainDeferredPrekeys = [] {};

    // --- pause
    // The registered features suspend before the paths they use close.
    std::function<void()> suspendFeatures = [] {};
    // Contact pairing retires pending contact identity changes.
    std::function<void()> retireContactIdentityChanges = [] {};
    // FIXME: the fast-lane coordinator has no access re-check (ending an
    // attempt no longer allowed) yet; the pause runs it here once it does.
    AsyncHook refreshFastLaneAccess = life_hooks::nothing;
    // Gatherings: the offer and the fixed-group edges.
    AsyncHook closeGatherings = life_hooks::nothing;
    // The direct sessions, then the pairing sessions; and the shown
    // connection requests.
    std::function<std::vector<QPointer<SecureSession>>()> directSessions = [] {
        return std::vector<QPointer<SecureSession>>();
    };
    std::function<std::vector<QPointer<SecureSession>>()> pairingSessions = [] {
        return std::vector<QPointer<SecureSession>>();
    };
    std::function<void()> clearConnectionRequests = [] {};
    // The peers of the mesh private send's Noise sessions.
    std::function<std::vector<std::string>()> meshNoisePeers = [] { return std::vector<std::string>(); };

    // --- beacon hand-over
    // The contact introductions: whether the service exists, and its
    // withdrawal of every introduction.
    std::function<bool()> hasIntroductions = [] { return false; };
    AsyncHook withdrawEveryIntroduction = life_hooks::nothing;
    // LAN peers: the peer refresh in flight.
    AsyncHook runningPeerRefresh = life_hooks::nothing;

    // --- the shell's switches
    // Finding presence's announcement interval, the Bitchat relay allowance,
    // and going to the background (identity changes and the in-person
    // addition), to which gatherings and live video add theirs. FIXME: the
    // app-sharing hotspot's background step joins once it exists.
    std::function<void()> refreshFindingPresence = [] {};
    std::function<bool()> bitchatRelayAllowed = [] { return false; };
    std::function<void()> enterBackground = [] {};

    // --- disposal, in its order; each absent concern has nothing to close
    // Private rooms, introductions and gatherings.
    AsyncHook closePrivateRoomService = life_hooks::nothing;
    std::function<void()> cancelIntroductionChanges = [] {};
    AsyncHook closeIntroductions = life_hooks::nothing;
    AsyncHook settleGatherings = life_hooks::nothing;
    // Private internet: reminders, gateway, event store, settings and
    // agreements (each swallowed failure logged by its owner).
    AsyncHook closePrivateInternet = life_hooks::nothing;
    // Deferred delivery: offers, withdrawals, inboxes and outbox.
    AsyncHook closeDeferredDelivery = life_hooks::nothing;
    // The registered features' close steps, while the paths and endpoints
    // they use still stand.
    AsyncHook closeFeatures = life_hooks::nothing;
    // The feature endpoints: the sociable companion's, moments, the social
    // profile, finding and group media. FIXME: area voice, event streams,
    // hotspots and invitations join once they exist.
    AsyncHook closeFeatureEndpoints = life_hooks::nothing;
    // The private transfer control, and fast lanes with the Nearby radio
    // arbiter.
    std::function<void()> beginCloseTransferControl = [] {};
    AsyncHook closeFastLanes = life_hooks::nothing;
    AsyncHook closeTransferControl = life_hooks::nothing;
    // Pairing: its slot, timers and offers; the sociable waves. FIXME: the
    // pairing inputs step stays empty, as pairing keeps no input stream of
    // its own yet.
    AsyncHook closePairing = life_hooks::nothing;
    AsyncHook closePairingInputs = life_hooks::nothing;
    AsyncHook settleWaves = life_hooks::nothing;
    // Nearby sessions remove every endpoint.
    AsyncHook removeNearbyEndpoints = life_hooks::nothing;
    // LAN peers and discovery: the advertisement and the running profile
    // announcement.
    AsyncHook closeLanAdvertisement = life_hooks::nothing;
    AsyncHook profileAnnouncement = life_hooks::nothing;
    // The direct sessions' committed channels, closed before the transports
    // and engines go, the direct binding jobs and the group engine, closed
    // behind the changes queued before it, with the hosted group live video.
    // FIXME: the device-store writes close here once they exist.
    std::function<void()> closeChannels = [] {};
    AsyncHook closeGroupLiveVideo = life_hooks::nothing;
    AsyncHook settleDirectBindings = life_hooks::nothing;
    AsyncHook closeGroupEngine = life_hooks::nothing;
    AsyncHook settleShownDevices = life_hooks::nothing;
    std::function<void()> clearLiveVideo = [] {};
};

}  // namespace transport
}  // namespace ulvox
