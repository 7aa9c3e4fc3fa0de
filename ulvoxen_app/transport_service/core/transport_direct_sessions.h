// TransportDirectSessions: the transport service's companion that takes in
// the secure sessions it did not build itself (every LAN WebSocket session
// and every Nearby session) and follows each through pairing, connection and
// close. It keys each session by an endpoint id that is also its mesh link
// id ("lan:" and a counter, or "radio:" and the Nearby endpoint), builds its
// committed channel, decides while it pairs whether the peer is approved at
// once or shown as a connection request, admits it once connected (checks,
// binding, duplicate resolution, mesh link, registration) and undoes all of
// it when the session closes. Every packet of an attached session is routed
// here to its channel, the mesh router, the group feature path or the
// application features, only while the session and its peer stay admitted.
//
// State events of one session are handled strictly one at a time in
// arrival order, from a per-session queue. Packets are started one at a
// time in arrival order too, each once the one before has fixed its place
// in the session's order (ordered_turn.h: a received text once its row's
// write is queued on the history, every other packet when its handling
// ended), and run on beside the later ones: at most kDirectPacketsInFlight
// packets of a session, holding kDirectPacketBytesInFlight of their bytes
// (one always), so that the writes of a burst come together. A packet
// costs no event-loop hop beyond the awaits of its handling. The packets
// waiting for the window are bounded too (kDirectPacketsQueued).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_types.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class CommittedChannel;
class ConnectionHealthManager;
class ConnectionService;
class ContactBook;
class ContactState;
class DiscoveryIdentity;
class MeshRouter;
class SecureSession;
class TimerFactory;
class TurnOffer;
enum class MeshLinkMedium : std::uint8_t;

namespace transport {

inline constexpr const char* kTransportShutdown = "Transport shutdown";
inline constexpr const char* kDirectDeliveryFailed = "Direct delivery failed";
inline constexpr const char* kLocalSessionAdmissionFailed = "Local session admission failed";
inline constexpr const char* kMeshAdmissionRetired = "Mesh admission retired";
inline constexpr const char* kIdentityChangedOrBlocked = "Identity changed or blocked";
inline constexpr const char* kInPersonNeedsLanOrBle = "In-person addition requires BLE or LAN";
inline constexpr const char* kInPersonAdditionEnded = "In-person addition ended";
inline constexpr const char* kRecognizedIdentityChanged = "Recognized identity changed";
inline constexpr const char* kDuplicateSession = "Duplicate session";
inline constexpr const char* kInvalidDirectPacket = "Invalid direct application packet";
inline constexpr const char* kInvalidDirectFrame = "Invalid direct application frame";
inline constexpr const char* kUnapprovedDirectPeer = "Unapproved or unavailable direct peer";
inline constexpr const char* kUnapprovedMeshLink = "Unapproved or unavailable mesh link";
inline constexpr const char* kUnavailableFeaturePeer = "Unavailable feature peer";
inline constexpr const char* kLocalSessionError = "Local session error: ";
inline constexpr const char* kDirectPacketNotCommitted = "Direct packet not committed: ";

// What one session's peer can make this device handle at once.
inline constexpr std::size_t kDirectPacketsInFlight = 32;
inline constexpr std::size_t kDirectPacketBytesInFlight = 512 * 1024;

// What one session's peer can make this device hold in the queue before
// that window. No link here can stop reading its peer (a WebSocket reads
// what arrives, a radio link has no flow control), so the queue takes what
// the peer sends while the window is full; past these bounds the session
// closes with kDirectPacketQueueFull and the queue is dropped. An honest
// peer stays below them: its receipted sends wait for their receipts
// (24 at once, of at most 32 KiB each), and the most it sends ahead of a
// receipt is a disk transfer's eight blocks, each of at most 1 MiB in
// 16 KiB segments, with at most two such files received at a time: 1024
// segments of a little over 16 KiB, 17 MiB. The rest of the figures leaves
// room for what travels without receipts beside them (mesh frames, live
// media signals, receipts of this device's own sends) while a slow write
// holds the window for some seconds.
inline constexpr std::size_t kDirectPacketsQueued = 4096;
inline constexpr std::size_t kDirectPacketBytesQueued = 32 * 1024 * 1024;
inline constexpr const char* kDirectPacketQueueFull = "Direct packet queue full";

// The medium of a mesh link by the prefix of its endpoint id.
MeshLinkMedium directLinkMedium(const std::string& endpointId);

// What the direct sessions read and call of the service around them. The
// getters are asked at the moment of use; absent ones answer as a service
// without the collaborator.
struct DirectSessionEnvironment {
    TimerFactory* timers = nullptr;
    ProtocolClockFunction now;
    std::function<bool()> closed;
    std::function<bool()> mayCommunicate;
    std::function<bool()> contactsRestricted;
    // A user interface is attached and in the foreground.
    std::function<bool()> uiForeground;
    std::function<MeshRouter*()> router;
    std::function<ContactBook*()> contacts;
    ContactState* state = nullptr;
    std::function<DiscoveryIdentity*()> discovery;
    std::function<std::shared_ptr<ConnectionService>()> connections;
    std::function<std::shared_ptr<ConnectionHealthManager>()> health;
    std::function<QCoro::Task<void>(std::string peerId)> resumePendingMessages;
    std::function<void(const std::string&)> warn;
    // Shows the "Connection options" message that both apps need an update.
    std::function<void()> showUpdateRequired;
    std::function<void(const PeerProfile&, const std::string& endpointKey, bool connected)> showDevice;
    std::function<QCoro::Task<void>()> refreshPeers;
    std::function<QCoro::Task<void>(std::string discoveredId, std::string knownId)> promoteDiscovery;
    std::function<void(const std::string& endpointName)> removeNearbyEndpoint;
    std::function<void(const std::string& endpointName, const std::string& deviceId)> nearbyDeviceId;
    std::function<void(const std::string& peerId)> routeAvailable;
    // Forgets what the peer said about file inventories and large files.
    std::function<void(const std::string& peerId)> forgetFileSupport;
    // Told of each attached session under its endpoint id, so the send path
    // and the link failures find it.
    std::function<void(const std::string& endpointId, SecureSession& session)> sessionAttached;
};

class TransportDirectSessions : public QObject {
    Q_OBJECT
    Q_PROPERTY(int lanLinkCount READ lanLinkCount NOTIFY lanLinkCountChanged)
    Q_PROPERTY(qint64 contactRevision READ contactRevision NOTIFY contactRevisionChanged)

public:
    TransportDirectSessions(DirectSessionEnvironment environment, DirectPairingPort& pairing,
                            DirectFeatureHooks& features);
    ~TransportDirectSessions() override;

    // The environment, for the services attached after the transport.
    DirectSessionEnvironment& environment() { return m_env; }

    // Takes the session in; everything after the first steps runs in
    // reaction to the session's events. The session must stay alive until
    // it has finished (its owner destroys it afterwards).
    void attach(SecureSession& session, std::optional<std::string> endpointId = std::nullopt,
                std::optional<std::string> expectedDeviceId = std::nullopt);
    // The contact recorder of an attached session: hands an in-person
    // recording to the session's binding. StateError "Original direct
    // connection ended" when the session has no binding any more.
    QCoro::Task<void> recordDirectContact(SecureSession& session, ContactConfirmation commit);
    // Registers a peer as connected over an endpoint when it is live.
    QCoro::Task<void> registerPeer(PeerProfile profile, std::string endpointId);

    // The session and committed channel that own an endpoint; null when none.
    SecureSession* session(const std::string& endpointId) const;
    CommittedChannel* channel(const std::string& endpointId) const;
    std::shared_ptr<CommittedChannel> committedChannel(const std::string& endpointId) const;
    std::vector<std::string> endpointIds() const;
    // The attachments still holding a binding job.
    std::size_t bindingJobs() const { return m_binding.size(); }
    // Whether a binding job still runs for the session.
    bool bindingJobRuns(const SecureSession& session) const;
    // Whether the session's attachment holds its relay admission check (from
    // the preparation of its mesh ingress until the contact is remembered,
    // the session closes or a handler fails) and that check holds now.
    bool relayAdmissionHeld(const SecureSession& session) const;
    // Connected, not declined and with a peer profile of that id.
    std::optional<std::string> connectedEndpointOf(const std::string& peerId) const;

    int lanLinkCount() const { return m_lanLinkCount; }
    qint64 contactRevision() const { return m_contactRevision; }
    std::uint64_t attachGeneration() const { return m_attachGeneration; }

    // The requests listed for the user, by endpoint id, oldest first.
    const std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>& connectionRequests() const {
        return m_requests;
    }
    void removeConnectionRequest(const std::string& endpointId);

    // Peers that declined or were disconnected by the user.
    std::set<std::string> declinedPeers;
    // A peer the user asked to connect to: when, and until when that holds.
    struct RequestedPeer {
        ProtocolTime at;
        ProtocolTime expires;
    };
    std::map<std::string, RequestedPeer> allowedRequestedPeers;
    // The in-person addition's generation, raised when one begins.
    std::uint64_t inPersonAdditionGeneration = 0;
    bool inPersonSession(const SecureSession& session) const;

    // Closes the committed channel of every endpoint: its pending sends fail
    // with "Link closed before commit" at once instead of when the session's
    // own close completes. The sessions stay until dispose().
    void closeChannels();
    // Closes the sessions still attached, then waits for every binding job
    // still registered.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void lanLinkCountChanged();
    void contactRevisionChanged();
    void connectionRequestsChanged();

private:
    struct Attachment;
    class AttachmentRoute;
    struct BindingJob;
    enum class EventKind : std::uint8_t { state, packet };

    void raiseContactRevision();
    void updateLanLinks();
    void enqueueState(const std::shared_ptr<Attachment>& attachment, SessionState state);
    void enqueuePacket(const std::shared_ptr<Attachment>& attachment, const Bytes& packet);
    // The peer filled the queue: it is dropped and the session closed, once.
    void refusePackets(const std::shared_ptr<Attachment>& attachment);
    QCoro::Task<void> drainStates(std::shared_ptr<Attachment> attachment);
    QCoro::Task<void> drainPackets(std::shared_ptr<Attachment> attachment);
    QCoro::Task<void> handlePacket(std::shared_ptr<Attachment> attachment, Bytes packet, TurnOffer turn);
    QCoro::Task<void> awaitEarlierPackets(SharedResult<void> earlier);
    // Retires the wave request kept for the attachment's session, as owned work.
    void startWaveRequestRetirement(const std::shared_ptr<Attachment>& attachment);
    QCoro::Task<void> handleState(std::shared_ptr<Attachment> attachment, SessionState state);
    void handleStateError(const std::shared_ptr<Attachment>& attachment, const std::exception_ptr& error);
    void handleClosed(const std::shared_ptr<Attachment>& attachment);
    void finishBinding(const std::shared_ptr<Attachment>& attachment);
    void streamEnded(const std::shared_ptr<Attachment>& attachment);
    QCoro::Task<void> admitRecording(std::shared_ptr<Attachment> attachment,
                                     std::function<QCoro::Task<void>(std::function<bool()>)> commit);

    // Checks of an attachment.
    bool owns(const Attachment& attachment) const;
    bool additionStillAllowed(const Attachment& attachment) const;
    bool relayAdmissionCurrent(const Attachment& attachment) const;
    std::optional<SharedResult<void>> prepareMeshIngress(const std::shared_ptr<Attachment>& attachment);
    bool openAndCurrent(const Attachment& attachment) const;
    std::uint64_t contactRevisionOf(const std::string& peerId) const;
    std::uint64_t restrictedRevisionOf(const std::string& peerId) const;

    // Pairing and connected handling.
    QCoro::Task<void> handlePairing(std::shared_ptr<Attachment> attachment, PeerProfile profile);
    QCoro::Task<void> handleConnected(std::shared_ptr<Attachment> attachment, PeerProfile profile);
    QCoro::Task<void> admitConnected(std::shared_ptr<Attachment> attachment, PeerProfile profile);
    QCoro::Task<void> closeSession(std::shared_ptr<Attachment> attachment, std::string reason);
    void closeSessionLater(SecureSession& session, const std::string& reason);

    // Frame routing.
    QCoro::Task<void> routePacket(std::shared_ptr<Attachment> attachment, Bytes packet);
    QCoro::Task<void> routeMessage(std::shared_ptr<Attachment> attachment, Bytes packet);
    QCoro::Task<void> routeApplication(std::shared_ptr<Attachment> attachment, Bytes packet);
    QCoro::Task<void> routeMesh(std::shared_ptr<Attachment> attachment, Bytes packet);
    QCoro::Task<void> routeGroup(std::shared_ptr<Attachment> attachment, Bytes packet);

    bool liveForRegistration(const std::string& peerId, const std::string& endpointId) const;
    void warn(const std::string& text) const;

    DirectSessionEnvironment m_env;
    DirectPairingPort& m_pairing;
    DirectFeatureHooks& m_features;
    // The attachment of a session, found by the session's own identity: an
    // attachment whose session is gone matches no later session, even one
    // given the very same address. Null when none.
    std::shared_ptr<Attachment> attachmentOf(const SecureSession& session) const;

    std::map<std::string, std::shared_ptr<Attachment>> m_endpoints;
    // The attachments whose binding job is still registered, oldest first.
    std::vector<std::shared_ptr<Attachment>> m_binding;
    std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>> m_requests;
    std::uint64_t m_attachGeneration = 0;
    int m_lanLinkCount = 0;
    qint64 m_contactRevision = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Last: its work unwinds first.
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
