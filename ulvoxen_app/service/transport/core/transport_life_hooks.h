// TransportLifeHooks: what the transport's life (hook-up, start,
// maintenance, pause and shutdown) asks of the service's other concerns:
// envelopes and mesh Noise sessions, direct sessions and LAN peers, fast
// lanes and deferred delivery, and the features that are not built yet.
// Every hook has an inert answer (nothing to do, nothing open, nothing
// pending), so the life runs in a graph where the concern is absent; the
// service binds each hook to the member that answers it.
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
    // FIXME: the contact policy chain fills it once built.
    std::function<void()> queueContactPolicyUpdate = [] {};
    // FIXME: the public area takes the router's history once its port is built.
    std::function<void()> receivePublicHistory = [] {};
    // FIXME: private internet withdraws the agreements of restricted contacts
    // once built.
    std::function<void()> withdrawRestrictedAgreements = [] {};
    // FIXME: LAN peers and discovery fill these (the host announcement and
    // the peer list refreshes, automatic connections).
    AsyncHook refreshHostAnnouncement = life_hooks::nothing;
    // Withdraws the DNS-SD announcement (the advertiser publishes nothing).
    AsyncHook withdrawHostAnnouncement = life_hooks::nothing;
    AsyncHook refreshPeers = life_hooks::nothing;
    std::function<void(bool retryConnections)> refreshLanPeers = [](bool) {};
    std::function<QCoro::Task<void>(std::string contactId, std::string primaryUrl, std::vector<std::string> furtherUrls,
                                    std::string alias)>
        connectAutomatically = [](auto, auto, auto, auto) { return life_hooks::nothing(); };
    // FIXME: link attachment takes every new LAN session once built.
    std::function<void(QPointer<SecureSession> session)> attach = [](auto) {};
    // FIXME: the in-person peers, gatherings, moments, sociable requests and
    // waves fill these once built.
    std::function<void()> refreshInPersonPeers = [] {};
    std::function<void()> refreshGatheringRoutes = [] {};
    std::function<void()> refreshMomentConnections = [] {};
    std::function<void()> pruneGatheringResumes = [] {};
    std::function<void()> refreshSociableRequests = [] {};
    std::function<void(SecureSession& session)> retireWaveRequest = [](SecureSession&) {};
    std::function<bool(const SecureSession& session)> carriesWave = [](const SecureSession&) { return false; };
    std::function<QCoro::Task<void>(std::string peer)> revokeFileAccess = [](auto) { return life_hooks::nothing(); };

    // --- start
    // FIXME: private internet fills these once built.
    std::function<void()> startPrivateInternet = [] {};
    std::function<void()> refreshPrivateInternet = [] {};
    // FIXME: the offline web client is the hosted content once built.
    std::function<LanContentCallback()> hostedContent = [] { return LanContentCallback(); };
    std::function<bool()> offlineWebClientAvailable = [] { return false; };
    // FIXME: the public live-video observation takes each confirmed service.
    std::function<void(const std::string& key, const DnsSdDiscoveredService& service)> observeLiveVideo =
        [](const std::string&, const DnsSdDiscoveredService&) {};

    // --- maintenance
    // FIXME: contact pairing answers these once built.
    std::function<void()> expireConversationConsents = [] {};
    std::function<bool()> inPersonAdditionActive = [] { return false; };
    // The peer declined a conversation.
    std::function<bool(const std::string& peer)> declinedPeer = [](const std::string&) { return false; };
    // A pairing session or a pending pairing exists, or a direct session is
    // pairing and waits on a code or was opened as a requested conversation.
    std::function<bool()> pairingInProgress = [] { return false; };
    // FIXME: the mesh private send fills these: when each mesh Noise session
    // started (in the order they started), whether a sealed private send to
    // the peer can go now, a renewal of the peer's session, and the close of
    // the peer's private mesh session.
    std::function<std::vector<std::pair<std::string, ProtocolTime>>()> meshNoiseStarted = [] {
        return std::vector<std::pair<std::string, ProtocolTime>>();
    };
    std::function<bool(const std::string& peer)> isSecureReady = [](const std::string&) { return false; };
    std::function<void(const std::string& peer)> renewMeshNoise = [](const std::string&) {};
    std::function<QCoro::Task<void>(std::string peer, std::string reason)> closeMeshPrivate = [](auto, auto) {
        return life_hooks::nothing();
    };
    // FIXME: private rooms and group media flush once built.
    AsyncHook flushPrivateRooms;
    AsyncHook flushGroups;
    AsyncHook flushGroupMedia;
    // FIXME: the message service resumes a device's pending messages once
    // built.
    std::function<QCoro::Task<void>(std::string deviceId)> resumePendingMessages = [](auto) {
        return life_hooks::nothing();
    };
    // FIXME: deferred delivery maintains its prekeys once built.
    std::function<void()> maintainDeferredPrekeys = [] {};

    // --- pause
    // FIXME: contact pairing retires pending contact identity changes.
    std::function<void()> retireContactIdentityChanges = [] {};
    // FIXME: fast lanes re-check their access once built.
    AsyncHook refreshFastLaneAccess = life_hooks::nothing;
    // FIXME: gatherings close once built.
    AsyncHook closeGatherings = life_hooks::nothing;
    // FIXME: link attachment and pairing give the sessions they hold: the
    // direct sessions first, then the pairing sessions.
    std::function<std::vector<QPointer<SecureSession>>()> directSessions = [] {
        return std::vector<QPointer<SecureSession>>();
    };
    std::function<std::vector<QPointer<SecureSession>>()> pairingSessions = [] {
        return std::vector<QPointer<SecureSession>>();
    };
    std::function<void()> clearConnectionRequests = [] {};
    // FIXME: the mesh private send gives the peers of its mesh Noise
    // sessions.
    std::function<std::vector<std::string>()> meshNoisePeers = [] { return std::vector<std::string>(); };

    // --- beacon hand-over
    // The contact introductions: whether the service exists, and its
    // withdrawal of every introduction.
    std::function<bool()> hasIntroductions = [] { return false; };
    AsyncHook withdrawEveryIntroduction = life_hooks::nothing;
    // FIXME: LAN peers: the peer refresh in flight.
    AsyncHook runningPeerRefresh = life_hooks::nothing;

    // --- the shell's switches
    // FIXME: finding presence, the Bitchat relay allowance and the steps of
    // going to the background (identity changes, gatherings, live video,
    // in-person addition, the app-sharing hotspot) once built.
    std::function<void()> refreshFindingPresence = [] {};
    std::function<bool()> bitchatRelayAllowed = [] { return false; };
    std::function<void()> enterBackground = [] {};

    // --- disposal, in its order; each absent concern has nothing to close
    // FIXME: private rooms, introductions and gatherings.
    AsyncHook closePrivateRoomService = life_hooks::nothing;
    std::function<void()> cancelIntroductionChanges = [] {};
    AsyncHook closeIntroductions = life_hooks::nothing;
    AsyncHook settleGatherings = life_hooks::nothing;
    // FIXME: private internet: reminders, gateway, event store, settings and
    // agreements (each swallowed failure logged by its owner).
    AsyncHook closePrivateInternet = life_hooks::nothing;
    // FIXME: deferred delivery: offers, withdrawals, inboxes and outbox.
    AsyncHook closeDeferredDelivery = life_hooks::nothing;
    // FIXME: the feature endpoints (sociable, moments, social profile,
    // finding, area voice, event streams, group media, hotspots,
    // invitations, in-person finishes, the contact policy chain).
    AsyncHook closeFeatureEndpoints = life_hooks::nothing;
    // FIXME: the private transfer control, fast lanes and the Nearby radio
    // arbiter.
    std::function<void()> beginCloseTransferControl = [] {};
    AsyncHook closeFastLanes = life_hooks::nothing;
    AsyncHook closeTransferControl = life_hooks::nothing;
    // FIXME: pairing: its slot, timers and offers, then its input streams.
    AsyncHook closePairing = life_hooks::nothing;
    AsyncHook closePairingInputs = life_hooks::nothing;
    AsyncHook settleWaves = life_hooks::nothing;
    // FIXME: Nearby sessions remove every endpoint.
    AsyncHook removeNearbyEndpoints = life_hooks::nothing;
    // FIXME: LAN peers and discovery: the advertisement and the running
    // profile announcement.
    AsyncHook closeLanAdvertisement = life_hooks::nothing;
    AsyncHook profileAnnouncement = life_hooks::nothing;
    // FIXME: the committed channels, the group live-video host, the direct
    // binding jobs, the group engine, the device-store writes.
    std::function<void()> closeChannels = [] {};
    AsyncHook closeGroupLiveVideo = life_hooks::nothing;
    AsyncHook settleDirectBindings = life_hooks::nothing;
    AsyncHook closeGroupEngine = life_hooks::nothing;
    AsyncHook settleShownDevices = life_hooks::nothing;
    std::function<void()> clearLiveVideo = [] {};
};

}  // namespace transport
}  // namespace ulvox
