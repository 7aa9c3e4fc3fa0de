// TransportAppInvitations: the feature that hosts and joins application
// invitations over the local network and opens the temporary sharing
// network they may run on. It takes part in the transport through the
// feature registration (app_invitation_transport_binding.h builds it over a
// service and registers it), with no wire type of its own: it follows the
// service's in-person window, its foreground, and withholds the fast lanes'
// file lanes while its sharing network holds.
//
// At most one invitation run and one sharing network are current. Each is
// watched: once its own check answers false it is retired (closed, then
// forgotten when that close finished), and a retirement that fails raises
// the connection-problem flag instead of passing unnoticed. Every
// invitation runs inside an in-person addition window of its own, so the
// device that comes through it is admitted in person and ends with the
// window. An opened invitation's run stays while its parent holds (the
// invitation itself follows the discovery identity); a joined one follows
// the discovery identity and the window.
//
// The watch is asked again whenever the owner reports a change (the window,
// the foreground) and on a one-second tick of the injected timers while
// something is current, since the discovery identity has no cell of its own
// to observe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <QCoroFwd>
#include <QPointer>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/links/sharing/app_sharing_hotspot.h"
#include "ulvoxen_app/transport_service/channels/app_invitation_operation.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class AppInvitationQr;
class AppSharingContent;
class HotspotLanReservation;
class HotspotNative;
class MeshIdentity;
class SecureSession;
class Timer;
class TimerFactory;
class PeerConnectionRequest;

namespace transport {

inline constexpr const char* kInvitationOpening = "Invitation opening";
inline constexpr const char* kSharingNetworkAlreadyOwned = "Temporary sharing network already owned";
inline constexpr const char* kTemporaryNetworkAddressRequired = "Temporary network address required";
inline constexpr const char* kLocalInvitationUnavailable = "Local invitation unavailable";
inline constexpr const char* kLocalInvitationEnded = "Local invitation ended";
inline constexpr const char* kLocalNetworkInUse = "Local network is in use";
inline constexpr const char* kSharingNetworkPlatformUnavailable = "Temporary sharing network unavailable";

// What an invitation run yields: the host of an opened invitation, or the
// session with the inviting device of a joined one.
using AppInvitationResult = std::variant<std::shared_ptr<LanInvitationHost>, QPointer<SecureSession>>;
using AppInvitationRun = AppInvitationOperation<AppInvitationResult>;

// What the LAN transport needs of a read invitation link.
LanInvitationLink invitationLinkFor(const AppInvitationQr& qr);

// The age gate as the parent capture compares it: the service by identity
// and its decision by value.
struct AgeDecisionView {
    const void* gate = nullptr;
    std::string value;
    bool settled = false;
};

// One session of the transport, as the invitation's contact check reads it.
struct InvitationSessionView {
    SecureSession* session = nullptr;
    std::optional<PeerProfile> profile;
    bool bindingPending = false;
    bool connectedAndOpen = false;
    // Consent verified and given by both sides, not for verification only.
    bool consented = false;
    bool peerVerified = false;
    bool conversationConsent = false;
    std::optional<std::string> knownFingerprint;
    bool secureReady = false;
};

// The hotspot side of the fast lanes, where this platform has one.
struct AppSharingBackend {
    std::shared_ptr<HotspotNative> native;
    std::function<std::shared_ptr<HotspotLanReservation>()> reserveLan;
    // The platform's permission to host, asked with prompting allowed.
    std::function<QCoro::Task<bool>(std::function<bool()> stillWanted, SharedResult<void> cancelled)> permission;
};

class TransportAppInvitations final : public TransportFeature {
public:
    using Check = std::function<bool()>;
    using Created = std::function<void(const std::shared_ptr<AppInvitationRun>&)>;
    using NetworkCreated = std::function<void(const std::shared_ptr<AppSharingHotspot>&)>;

    // Everything is read when asked; every member has an inert answer.
    struct Ports {
        Check closed = [] { return true; };
        Check disposed = [] { return false; };
        // The transport listens to a LAN transport's sessions.
        Check lanSubscribed = [] { return false; };
        Check hasUi = [] { return false; };
        Check uiForeground = [] { return false; };
        std::function<std::optional<bool>()> appHasForegroundFocus = [] { return std::optional<bool>(); };
        Check canCommunicate = [] { return false; };
        std::function<std::optional<AgeDecisionView>()> ageDecision = [] { return std::optional<AgeDecisionView>(); };
        std::function<std::string()> account = [] { return std::string(); };
        std::function<std::shared_ptr<const MeshIdentity>()> transportIdentity = [] {
            return std::shared_ptr<const MeshIdentity>();
        };
        std::function<std::shared_ptr<const MeshIdentity>()> discoveryIdentity = [] {
            return std::shared_ptr<const MeshIdentity>();
        };
        std::function<LanTransport*()> lan = [] { return static_cast<LanTransport*>(nullptr); };
        Check fastLaneAttempt = [] { return false; };
        // None where the platform cannot host a network.
        std::function<std::optional<AppSharingBackend>()> sharingBackend = [] {
            return std::optional<AppSharingBackend>();
        };
        // The in-person addition window.
        std::function<std::uint64_t(std::shared_ptr<const void> sharingNetwork)> beginInPersonAddition;
        std::function<void(std::optional<std::uint64_t> generation)> endInPersonAddition =
            [](std::optional<std::uint64_t>) {};
        std::function<std::uint64_t()> inPersonGeneration = [] { return std::uint64_t{0}; };
        Check inPersonActive = [] { return false; };
        std::function<ProtocolTime()> now = [] { return ProtocolTime{}; };
        // The sessions and pending connection requests, in the transport's
        // order; the request of an endpoint names its session.
        std::function<std::vector<InvitationSessionView>()> sessions = [] {
            return std::vector<InvitationSessionView>();
        };
        std::function<std::vector<std::pair<SecureSession*, std::shared_ptr<PeerConnectionRequest>>>()> requests = [] {
            return std::vector<std::pair<SecureSession*, std::shared_ptr<PeerConnectionRequest>>>();
        };
        // Waits while the session's direct binding has begun (or the session
        // is verified) and has not finished.
        std::function<QCoro::Task<void>(SecureSession* session)> waitForDirectBinding;
        std::function<void(const std::string& text)> warn = [](const std::string&) {};
        TimerFactory* timers = nullptr;
    };

    explicit TransportAppInvitations(Ports ports);
    ~TransportAppInvitations() override;
    TransportAppInvitations(const TransportAppInvitations&) = delete;
    TransportAppInvitations& operator=(const TransportAppInvitations&) = delete;

    // No wire type: the invitations carry nothing over the service's paths.
    FeatureRegistration registration() override;

    // Hosts an invitation on the current network, or with a reservation on
    // the sharing network that holds it; the run yields the host.
    QCoro::Task<std::shared_ptr<AppInvitationRun>> openAppInvitation(std::shared_ptr<AppSharingContent> content,
                                                                     std::optional<std::set<std::string>> addresses,
                                                                     std::shared_ptr<HotspotLanReservation> reservation,
                                                                     Created created, Check current);
    // Joins the invitation of the link; the run yields the session.
    QCoro::Task<std::shared_ptr<AppInvitationRun>> joinAppInvitation(AppInvitationQr qr, Created created,
                                                                     Check current);
    QCoro::Task<std::shared_ptr<AppSharingHotspot>> openAppSharingNetwork(AppSharingHotspotCollaborators::Ask approve,
                                                                         std::function<QCoro::Task<void>()> stop,
                                                                         NetworkCreated created, Check current);

    // The contact that came through the current run: bound, connected,
    // consented both ways, verified and secure-ready; else none.
    std::optional<PeerProfile> appInvitationContact(const std::shared_ptr<AppInvitationRun>& operation);
    std::vector<std::shared_ptr<PeerConnectionRequest>> appInvitationRequests(
        const std::shared_ptr<AppInvitationRun>& operation);

    // A sharing network exists and is not closed; the fast lanes answer
    // no file lane while it holds.
    bool sharingNetworkOwned() const;
    const std::shared_ptr<AppInvitationRun>& currentInvitation() const { return m_operation; }
    const std::shared_ptr<AppSharingHotspot>& currentSharingNetwork() const { return m_network; }
    bool invitationOpening() const { return m_invitationOpening; }
    bool sharingNetworkOpening() const { return m_sharingOpening; }

    // The in-person window's calls: a new window retires a sharing network
    // held for another reservation; an ended one retires the current run
    // when it ends with the window or no generation was given.
    void retireSharingNetworkUnless(const std::shared_ptr<const void>& keep);
    void inPersonWindowEnded(bool generationGiven);
    // The user interface left the foreground: the sharing network goes
    // unless its own permission prompt took the foreground.
    void uiForegroundChanged(bool foreground);
    // Asks the watches again.
    void review();

    // Shown by the connection panel; set when a retirement fails.
    QProperty<bool> connectionProblem{false};

private:
    struct ParentCapture {
        std::string account;
        Check current;
        std::shared_ptr<const MeshIdentity> discovery;
        std::shared_ptr<const MeshIdentity> identity;
    };
    struct PreparedInvitation {
        std::string account;
        Check current;
        std::shared_ptr<const MeshIdentity> discovery;
        std::shared_ptr<const MeshIdentity> identity;
        Check parentCurrent;
        std::uint64_t revision = 0;
    };

    ParentCapture captureParent(Check current, Check ownsPermission = {});
    QCoro::Task<PreparedInvitation> prepareInvitation(Check current, std::shared_ptr<const void> network);
    QCoro::Task<void> closeCurrentInvitation();
    void observeInvitation(const std::shared_ptr<AppInvitationRun>& operation, bool endsWithAddition);
    void retireInvitation(std::shared_ptr<AppInvitationRun> operation);
    QCoro::Task<void> closeFailedRun(std::shared_ptr<AppInvitationRun> operation, std::string what);
    void retireSharingNetwork(std::shared_ptr<AppSharingHotspot> network);
    QCoro::Task<void> runRetireInvitation(std::shared_ptr<AppInvitationRun> operation);
    QCoro::Task<void> runRetireNetwork(std::shared_ptr<AppSharingHotspot> network);
    bool ownsSession(const AppInvitationRun& operation, const SecureSession& session) const;
    bool runCurrent(const std::shared_ptr<AppInvitationRun>& operation);
    QCoro::Task<void> waitForDirectBinding(SecureSession* session);
    QCoro::Task<bool> askPermission(std::weak_ptr<AppSharingHotspot> network, AppSharingBackend backend,
                                    std::function<bool()> stillWanted, SharedResult<void> cancelled);
    void armWatch();

    Ports m_ports;
    bool m_invitationOpening = false;
    bool m_sharingOpening = false;
    std::shared_ptr<AppInvitationRun> m_operation;
    // The result of the current run, once it started, for the session scan.
    std::optional<AppInvitationResult> m_result;
    bool m_endsWithAddition = true;
    // The run whose retirement was started last.
    std::weak_ptr<AppInvitationRun> m_retiring;
    std::shared_ptr<AppSharingHotspot> m_network;
    std::weak_ptr<AppSharingHotspot> m_permissionOwner;
    bool m_reviewing = false;
    std::unique_ptr<Timer> m_watch;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Last: destroyed first, so retirements unwind while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
