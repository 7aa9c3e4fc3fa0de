// SecureSession: the authenticated, encrypted point-to-point session between
// two devices over any FrameLink (a LAN WebSocket, a pairing exchange relayed
// through the mesh, a nearby connection, a fast lane, a gathering exchange).
//
// A session commits to and reveals a signed hello, runs Noise XX bound to
// both reveals, exchanges code policies, waits for both users' consent (and,
// where required, their comparison of the six-digit code), exchanges the
// private identities bound to the handshake transcript, optionally records
// the peer as a contact in person, and then carries encrypted content
// records: application data, relayed mesh frames, gathering data and
// keep-alive pings. A connected session can switch to datagram mode, in
// which each datagram is sealed and opened on its own behind a replay window.
//
// Two sociable sessions first exchange waves: a conversation request with
// the age band it may be seen by. While such a wave is pending, the users
// may see each other's wave photo through a separate wave-photo link; the
// wave is retired, silently and for good, as soon as it stops being current
// for the local user, and then its consent and traffic stop.
//
// Everything runs on the one event loop. Incoming frames are handled one at
// a time in arrival order; every encrypted write passes the session's
// transmission scheduler (by priority) and then one write chain (in nonce
// order). Collaborators the session asks (admission, contact checks, the
// gathering purpose, contact recording) are options; absent ones admit.
//
// SecureSession itself is a coordinator: it walks the session through its
// Phase and owns one companion per concern, each with its own state: the
// record channel (scheduler, write chain, sealing, keep-alive), the
// datagrams, the consent exchange, the identity exchange with contact
// recording, the waves and the wave photos. All of that lives behind the
// one private implementation, so this header carries only the public API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaType>
#include <QObject>
#include <QPointer>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class FrameLink;
class GatheringSessionPurpose;
class MeshIdentity;
class ProfilePhotoControl;
class SecureSession;
class TimerFactory;
class WavePhotoReadPermit;
template <typename T>
class SharedResult;

// Bytes received on a session with the mesh frame that carried them, if any.
// The session is held weakly: a packet never keeps its session alive.
struct ReceivedSessionPacket {
    QPointer<SecureSession> session;
    Bytes bytes;
    std::optional<SecureSessionFrame> frame;
};

// Handed to the contact recorder: called with the user's gesture predicate,
// it sends this side's confirmation and waits for the peer's. Works once.
using ContactConfirmation = std::function<QCoro::Task<void>(std::function<bool()> gesture)>;

// The named options of a session; every absent hook admits.
struct SecureSessionOptions {
    // Asked with the peer's hello profile when the session becomes ready for
    // consent; false closes with "Pairing capacity reached".
    std::function<QCoro::Task<bool>(PeerProfile)> admitPeer;
    // Asked as soon as the peer's reveal is verified; false closes likewise.
    std::function<bool(const PeerProfile&)> admitPublicPeer;
    // Mesh frames may pass before the session connects while an in-person
    // contact recording is under way.
    bool allowMeshRelayWhileRecording = false;
    // Allows automatic consent and code approval for a trusted contact.
    std::function<bool(const PeerProfile&)> authorizeAutomatic;
    // Its value, given the commitment, travels as "lanAdmission" in the commit.
    std::function<std::optional<Value>(const Bytes& commitment)> commitAdmission;
    // Whether the in-person contact recording is still wanted.
    std::function<bool()> contactRecordingCurrent;
    // The discovery identity proven in the identity exchange; without it the
    // announced identity and profile are proven with generation 0.
    std::function<std::optional<CurrentDiscovery>()> currentDiscovery;
    // The wave band the local user may currently see; a wave is current
    // only while it returns the wave's band (an error counts as none).
    std::function<std::optional<WaveAgeBand>()> currentWaveBand;
    // Ends wave-photo traffic before the identity exchange.
    std::function<QCoro::Task<void>()> finishWavePhotos;
    // Makes this a gathering session.
    std::shared_ptr<GatheringSessionPurpose> gathering;
    // From the link being ready to the session being ready for consent.
    std::chrono::milliseconds handshakeTimeout{8000};
    bool keepAlive = true;
    std::chrono::milliseconds keepAliveInterval{15000};
    // Silence after which a connected session closes.
    std::chrono::milliseconds keepAliveTimeout{60000};
    // Whether the local user's consent gesture is still valid.
    std::function<bool()> localConsentCurrent;
    // The band of the wave this side sends; needs requestedByUser,
    // supportsSociable and currentWaveBand.
    std::optional<WaveAgeBand> localWaveBand;
    // Time allowed for consent once the session is ready for it.
    std::chrono::milliseconds pairingTimeout{120000};
    // Records the peer as a contact in person before the session connects.
    std::function<QCoro::Task<void>(SecureSession&, ContactConfirmation)> recordPrivateContact;
    // The local user asked for this conversation ("requestedConversation").
    bool requestedByUser = false;
    // When the user asked; kept for the transport service only.
    std::optional<ProtocolTime> requestedConversationAt;
    bool requireCodeApproval = false;
    // Decides per peer hello profile whether the code must be approved.
    std::function<bool(const PeerProfile&)> requireCodeApprovalFor;
    bool supportsBleTalkieLive = false;
    bool supportsContactCards = false;
    bool supportsDeferredPrekeys = false;
    bool supportsPrivateInternet = false;
    bool supportsPrivateReactions = false;
    // A sociable (conversation-request) session.
    bool supportsSociable = false;
    // The session only verifies a contact; both sides must agree.
    bool verificationOnly = false;
    // Accepts or refuses the peer's private identity: (hello profile, private
    // profile, local automatic flag).
    std::function<QCoro::Task<bool>(PeerProfile, PeerProfile, bool)> verifyPrivatePeer;
    // The wave-photo link: whether it may still carry photos out; whether a
    // frame came in through it (given the frame's direct ingress, none for a
    // frame of the session's own link); and its writer of sealed frames,
    // which is given the send's current predicate.
    std::function<bool()> wavePhotoEgressCurrent;
    std::function<bool(const std::shared_ptr<const MeshDirectIngress>&)> wavePhotoIngressCurrent;
    std::function<QCoro::Task<void>(Bytes, std::function<bool()>)> writeWavePhoto;
    // Carries the sealed contact-recording confirmation on another path:
    // (frame, priority, current predicate).
    std::function<QCoro::Task<void>(Bytes, TransmissionPriority, std::function<bool()>)> writeContactConfirmation;

    // The options of a LAN WebSocket session: the LAN transport gives the
    // handshake time-out, and mesh frames may pass while recording a contact.
    static SecureSessionOptions lan(std::chrono::milliseconds handshakeTimeout);
};

class SecureSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(ulvox::SessionState state READ state NOTIFY stateChanged)
public:
    using DeliverPacket = std::function<QCoro::Task<void>(Bytes)>;
    using DeliverReceivedPacket = std::function<QCoro::Task<void>(ReceivedSessionPacket)>;

    // Application and gathering payloads are capped at this many bytes each way.
    static constexpr std::size_t kMaxPacketSize = 32768;
    static constexpr const char* kDisconnected = "Disconnected";

    // A session over `link`, which must outlive it or end its stream first.
    // `deviceIdentity` signs the private identity proof; `publicIdentity` is
    // the identity whose keys `publicProfile` announces: it signs the reveal
    // and is the Noise static key. Nothing is sent until start().
    SecureSession(TimerFactory& timers, ProtocolClockFunction clock, FrameLink& link,
                  std::shared_ptr<const MeshIdentity> deviceIdentity, bool initiator, PeerProfile localProfile,
                  std::shared_ptr<const MeshIdentity> publicIdentity, PeerProfile publicProfile,
                  SecureSessionOptions options = {}, QObject* parent = nullptr);
    ~SecureSession() override;

    // --- establishment
    // Validates the options, prepares the reveal, waits for the link, sends
    // the commit and starts handling incoming frames.
    QCoro::Task<void> start();
    // Closes once; later calls return the same result, their reason ignored.
    SharedResult<void> close(std::string reason = kDisconnected);
    // A frame that arrived over the mesh, handled in order with the link's.
    void deliverFrame(SecureSessionFrame frame);

    SessionState state() const;
    bool isLive() const;
    bool initiator() const;
    // The device identity whose private identity this session proves.
    const std::shared_ptr<const MeshIdentity>& deviceIdentity() const;
    // The own private profile, the identity whose keys the session announces
    // and the profile it announces with them.
    const PeerProfile& localProfile() const;
    const std::shared_ptr<const MeshIdentity>& publicIdentity() const;
    const PeerProfile& publicProfile() const;
    bool verificationOnly() const;
    const std::shared_ptr<GatheringSessionPurpose>& gathering() const;
    bool supportsSociable() const;
    bool requestedByUser() const;
    std::optional<ProtocolTime> requestedConversationAt() const;
    const std::optional<PeerProfile>& peerHelloProfile() const;
    // The hello profile, replaced by the private profile after the identity exchange.
    const std::optional<PeerProfile>& peerProfile() const;
    const std::optional<PeerProfile>& peerDiscoveryProfile() const;
    std::int64_t peerDiscoveryGeneration() const;
    bool peerRequestedConversation() const;
    bool peerSupportsGroups() const;
    // The peer's hello offered sociable mode (supportsSociable is this
    // side's own offer).
    bool peerSupportsSociable() const;
    bool peerSupportsGroupMedia() const;
    // 32 bytes once the handshake completed, else empty.
    const SecretBytes& recognitionSecret() const;
    // The verification code, once the session is ready for consent.
    const std::optional<std::string>& readyCode() const;
    const std::optional<std::string>& closeReason() const;
    bool automatic() const;
    bool peerAutomatic() const;
    bool declined() const;
    const SessionConsent& consentState() const;
    // The handshake transcript, or "" before the handshake produced it.
    std::string connectionId() const;
    // True once the Noise handshake is complete and its state not destroyed.
    bool usesNoise() const;

    // --- content
    // Application data of at most kMaxPacketSize bytes on a connected session.
    // With `current`, the write is withdrawn (OrderedWriteWithdrawn) when the
    // predicate fails before encryption.
    QCoro::Task<void> send(Bytes data, TransmissionPriority priority = TransmissionPriority::message,
                           std::function<bool()> current = {});
    // A mesh frame over the session, allowed while meshRelayReady().
    QCoro::Task<void> sendMeshRelay(Bytes frame, std::function<bool()> current,
                                    TransmissionPriority priority = TransmissionPriority::message);
    // Gathering data over a connected gathering session with a current purpose.
    QCoro::Task<void> sendGathering(Bytes data, std::function<bool()> current,
                                    TransmissionPriority priority = TransmissionPriority::message);
    bool meshRelayReady() const;
    // Subscribes to the gathering packets; StateError "This is not a
    // gathering session" on any other session.
    QMetaObject::Connection connectGatheringPackets(QObject* context,
                                                    std::function<void(const ReceivedSessionPacket&)> receiver);

    bool deferredPrekeysNegotiated() const;
    bool privateInternetNegotiated() const;
    bool privateReactionsNegotiated() const;
    bool contactCardsNegotiated() const;
    bool bleTalkieLiveNegotiated() const;

    // --- datagrams
    // Switches a connected session to datagram mode (one way).
    void useDatagrams();
    bool datagramMode() const;
    // One datagram frame bound to the caller's datagram session identifier.
    QCoro::Task<Bytes> sealDatagram(Bytes data, std::string datagramSession);
    // Opens one datagram, awaits `deliver` with its plaintext and answers
    // whether it was accepted (false for a replay or one outside the window).
    QCoro::Task<bool> receiveDatagram(Bytes frame, std::string datagramSession, DeliverPacket deliver);
    QCoro::Task<bool> receiveDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                           DeliverReceivedPacket deliver);
    // receiveDatagramFrame, and StateError "Noise datagram was not admitted"
    // when the datagram was dropped.
    QCoro::Task<void> commitDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                          DeliverReceivedPacket deliver);

    // --- consent and identity exchange
    // Plain consent without code approval.
    QCoro::Task<void> consent(bool automatic = false);
    // Consent with the code approved, by the user or automatically for an
    // authorized contact.
    QCoro::Task<void> approve(bool automatic = false);
    QCoro::Task<void> consentGathering();
    QCoro::Task<void> decline();
    bool codeApprovalRequired() const;
    bool isVerified() const;
    bool hasMutualManualConversationConsent() const;
    bool supportsContactRecording() const;
    bool canRecordContact() const;
    bool waitingForLocalContactRecording() const;
    bool canActivateRecordedContact() const;
    // The in-person recording of the contact completed; it stays so once
    // the session has connected.
    bool contactRecorded() const;
    bool recordedContactCodeApproved() const;

    // --- waves
    const std::optional<WaveAgeBand>& localWaveBand() const;
    const std::optional<WaveAgeBand>& peerWaveBand() const;
    bool waveRetired() const;
    // Stops the wave for good without telling the peer: consent is withdrawn
    // and every guarded send fails; the session stays open until its
    // deadline or its owner closes it. Completes once the wave's writes,
    // operations and photo sends in flight have ended.
    SharedResult<void> retireWave();
    // The wave exchange started, a band is set on either side, and the
    // session is neither live nor closed.
    bool wavePending() const;
    // Pending, ready for consent with its code, and still current.
    bool waveReady() const;
    // The peer waved, the wave is ready, and the local user may see the
    // peer's band.
    bool incomingWaveVisible() const;
    bool peerWavePhotoAvailable() const;
    // Announces once whether this side has a wave photo.
    SharedResult<void> sendWavePhotoPresence(bool hasPhoto, std::function<bool()> current);
    // One reader at a time; WavePhotoUnavailable otherwise.
    std::shared_ptr<WavePhotoReadPermit> beginWavePhotoRead(std::function<bool()> current);
    // A query or request is the reader's and needs its current permit; an
    // offer, block or absent is the server's. Fails (as a result) with
    // WavePhotoUnavailable.
    SharedResult<void> sendWavePhoto(const ProfilePhotoControl& control, std::function<bool()> current,
                                     std::shared_ptr<WavePhotoReadPermit> read = {});

Q_SIGNALS:
    // pairing (again) when the session is ready for consent, then connected
    // or closed.
    void stateChanged(ulvox::SessionState state);
    void packetReceived(const ulvox::Bytes& packet);
    void gatheringPacketReceived(const ulvox::ReceivedSessionPacket& packet);
    // Accepted wave-photo presences and controls.
    void wavePhotoReceived(const ulvox::ReceivedWavePhoto& photo);
    // Last of all, once closing has finished: no stream emits after it.
    void finished();

private:
    class Impl;
    // The coordinator and its companions. The destructor disposes of it
    // first, so its owned coroutines unwind while all of it still exists.
    std::unique_ptr<Impl> d;
};

}  // namespace ulvox

Q_DECLARE_METATYPE(ulvox::SessionState)
Q_DECLARE_METATYPE(ulvox::ReceivedSessionPacket)
Q_DECLARE_METATYPE(ulvox::ReceivedWavePhoto)
