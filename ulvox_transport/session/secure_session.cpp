// The coordinator of a secure session: the options check, the commit and
// reveal with the hello, the peer hello's checks, routing of incoming frames
// and records to the companions, the phase and its deadline, connecting,
// and closing.
#include "ulvox_transport/session/secure_session.h"

#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include <QCoroTask>
#include <QLoggingCategory>
#include <QMetaMethod>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_consent_exchange.h"
#include "ulvox_transport/session/session_datagrams.h"
#include "ulvox_transport/session/session_identity_exchange.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_wave_photos.h"
#include "ulvox_transport/session/session_waves.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

using namespace session_wire;

// Both settings are applied to a default-built options object, so everything else keeps its
// default. Nothing is checked here: validateStart() judges the options when the session starts.
SecureSessionOptions SecureSessionOptions::lan(std::chrono::milliseconds handshakeTimeout) {
    SecureSessionOptions options;
    options.handshakeTimeout = handshakeTimeout;
    options.allowMeshRelayWhileRecording = true;
    return options;
}

// The private side of a session: the coordinator's state, its phase and
// deadline, and the companions, each of which sees only its own Host.
class SecureSession::Impl final : public SessionRecordChannel::Host,
                                  public SessionDatagrams::Host,
                                  public SessionConsentExchange::Host,
                                  public SessionIdentityExchange::Host,
                                  public SessionWaves::Host,
                                  public SessionWavePhotos::Host {
public:
    // Carries no bytes. It travels through the same queue as the frames, so whatever arrived
    // before the link ended is handled before the session closes.
    struct LinkEnded {};
    using Incoming = std::variant<Bytes, std::string, SecureSessionFrame, LinkEnded>;

    // The one lifecycle of a session; it only moves forward.
    enum class Phase {
        // Built; nothing sent.
        created,
        // start() waits for the link and sends the commit; frames wait.
        opening,
        // Commit, reveal and Noise handshake.
        handshake,
        // The handshake is complete: waves, policies, consent, identities and
        // contact recording lead to a connected session.
        establishing,
        // Set by markConnected() alone. Being connected is not quite being live: isLive() also
        // asks that consent has not been declined.
        connected,
        // Final. close() enters this phase before it tears anything down, so a callback that runs
        // during the teardown already finds closed() true.
        closed,
    };
    // What the running deadline ends.
    enum class Deadline { none, handshake, pairing };

    Impl(SecureSession& session, TimerFactory& timers, ProtocolClockFunction clock, FrameLink& link,
         std::shared_ptr<const MeshIdentity> deviceIdentity, bool initiator, PeerProfile localProfile,
         std::shared_ptr<const MeshIdentity> publicIdentity, PeerProfile publicProfile, SecureSessionOptions options);
    // What the public destructor does before the members go.
    void dispose();

    // establishment
    void validateStart() const;
    QCoro::Task<void> start();
    // Called back by the handshake with the key it made for this session. It reads m_publicLocal,
    // so start() must have filled and, for a gathering, reduced that profile first.
    ValueMap buildHello(const Bytes& ephemeralKey) const;
    void onLinkItem(Incoming item);
    // Handles the queued incoming items in turn, each at once when it can.
    void pumpInbound();
    // Takes over an item's handling that is already running; the next item
    // waits until it ends.
    void runInbound(QCoro::Task<void> handling);
    // Waits for a handling that did not finish at once, then lets the next queued item go. Until
    // then m_inboundBusy stays set, which keeps the frames in their order of arrival.
    QCoro::Task<void> finishInbound(QCoro::Task<void> handling);
    // A session record taken straight from the link: a connected session's
    // application data is opened into reused buffers and delivered at once,
    // anything else goes on from its opened content. False, with nothing
    // consumed, when the frame must take the usual way.
    bool receiveRecordNow(const Bytes& frame);
    QCoro::Task<void> handleOpened(ValueMap content);
    void subscribe();
    QCoro::Task<void> handleIncoming(Incoming item);
    // The outcome separates a normal end from SealOutcome::waveRetired, where a write was dropped
    // because its wave was retired. The latter is logged and is not a reason to close.
    QCoro::Task<SealOutcome> handleFrame(Incoming item);
    QCoro::Task<void> handleControl(ValueMap control);
    QCoro::Task<void> acceptPeerHello(Value hello);
    QCoro::Task<SealOutcome> handleBinary(int type, ByteView payload, std::optional<SecureSessionFrame> frame);
    QCoro::Task<SealOutcome> handshakeCompleted(std::string code);
    void closeAfterReceiveFailure(std::exception_ptr failure);
    QCoro::Task<void> writeControl(ValueMap control);
    void armDeadline(Deadline deadline);
    void stopDeadline();
    QCoro::Task<void> finishClose(SharedResult<void> done, bool neverLiveWave);
    bool closed() const { return m_phase == Phase::closed; }
    bool isLive() const;
    SessionState state() const;
    SharedResult<void> close(std::string reason);

    // content: the dispatcher of received records and its checks
    QCoro::Task<SealOutcome> receiveContent(ValueMap content, std::optional<SecureSessionFrame> frame);
    // Drops (false) or refuses a message by its kind before its body is read.
    bool admitsBeforeReading(SessionContentKind kind) const;
    QCoro::Task<void> receiveData(Bytes data);
    void receiveGatheringData(const Bytes& data, const Value& gatheringId,
                              const std::optional<SecureSessionFrame>& frame);

    // --- what the companions ask (their Hosts)
    bool sessionClosed() const override { return closed(); }
    bool sessionLive() const override { return isLive(); }
    SessionState sessionState() const override { return state(); }
    bool usesNoise() const override;
    bool meshRelayReady() const override { return m_identityExchange->meshRelayReady(); }
    bool datagramsActive() const override { return m_datagrams->active(); }
    // Dereferences without a check, so a companion may call this only while the handshake holds a
    // Noise state. usesNoise() is the question to ask first.
    NoiseXX& noise() const override { return *m_handshake->noise(); }
    bool pendingWaveSession() const override { return m_waves->pendingWaveSession(); }
    bool waveWritesRetired() const override { return m_waves->writesRetired(); }
    void retireWaveWrites() override { m_waves->retireWrites(); }
    // Drops the shared result on purpose: the rest of the closing runs as owned work in m_tasks
    // and does not depend on anyone waiting for it.
    void closeSession(std::string reason) override { (void)close(std::move(reason)); }
    QCoro::Task<void> writeFrame(Bytes frame) override;
    // A link that is already gone answers false here, so the caller falls back to writeFrame(),
    // which reports the closed link as an error.
    bool canWriteFrameNow() const override { return m_link && m_link->canWriteNow(); }
    void writeFrameNow(Bytes frame) override;
    bool sociableSession() const override;
    bool gatheringCurrent() const override;
    std::string connectionId() const override;
    const SessionHello* peerHello() const override { return m_peerHello.get(); }
    const std::optional<PeerProfile>& peerHelloProfile() const override { return m_peerHelloProfile; }
    const std::optional<PeerProfile>& peerProfile() const override { return m_peerProfile; }
    const std::optional<std::string>& verificationCode() const override { return m_verificationCode; }
    // The pairing deadline runs once: from the handshake on for a sociable
    // session, from readiness for consent otherwise.
    void armPairingDeadline() override;
    void readyForConsent() override;
    void markConnected() override;
    SecureSession& publicSession() override { return q; }
    const PeerProfile& localProfile() const override { return m_localProfile; }
    const std::shared_ptr<const MeshIdentity>& publicIdentity() const override { return m_publicIdentity; }
    const PeerProfile& publicLocalProfile() const override { return m_publicLocal; }
    const std::shared_ptr<const MeshIdentity>& deviceIdentity() const override { return m_deviceIdentity; }
    // Replaces the profile taken from the peer's hello. m_peerHelloProfile is left as it was, so
    // what the peer first announced can still be compared.
    void acceptPeerProfile(PeerProfile profile) override { m_peerProfile = std::move(profile); }
    void emitWavePhotoReceived(const ReceivedWavePhoto& photo) override { Q_EMIT q.wavePhotoReceived(photo); }
    SessionRecordChannel& channel() const override { return *m_channel; }
    SessionConsentExchange& consentExchange() const override { return *m_consentExchange; }
    SessionIdentityExchange& identityExchange() const override { return *m_identityExchange; }
    SessionWaves& waves() const override { return *m_waves; }
    SessionWavePhotos& wavePhotos() const override { return *m_wavePhotos; }

    SecureSession& q;

    // The transport contract and the handshake.
    QPointer<FrameLink> m_link;
    // Held by reference, so the factory has to outlive the session.
    TimerFactory& m_timers;
    ProtocolClockFunction m_clock;
    // The pointer itself stays set for the life of the session. close() and dispose() destroy what
    // the handshake holds, not the object, so later questions such as usesNoise() still have
    // something to ask.
    std::unique_ptr<SessionHandshake> m_handshake;
    std::shared_ptr<const MeshIdentity> m_deviceIdentity;
    std::shared_ptr<const MeshIdentity> m_publicIdentityOption;
    PeerProfile m_localProfile;
    PeerProfile m_publicProfileOption;
    bool m_initiator;
    SecureSessionOptions m_options;

    // Announced at start: the public identity and (reduced for a gathering) profile.
    std::shared_ptr<const MeshIdentity> m_publicIdentity;
    // Default-built until start() copies the option into it. This is the profile that goes into
    // the hello and that the peer's id is compared with to detect a connection to oneself.
    PeerProfile m_publicLocal;

    // Changed in five places: start(), subscribe(), handshakeCompleted(), markConnected() and
    // close(). Each of the first four moves it on by one step; close() may jump to the end from
    // any phase.
    Phase m_phase = Phase::created;
    // Set by dispose(). From then on a close() that was not already under way returns a completed
    // result and emits nothing, because the public object is being destroyed.
    bool m_disposing = false;
    // Written once, by the first close(). A later close() with another reason leaves it alone.
    std::optional<std::string> m_closeReason;
    // Holds a value from the first close() on. Every later caller gets this same result and so
    // waits for the same end.
    std::optional<SharedResult<void>> m_closing;

    // Incoming frames: buffered while opening, then handled in turn. While
    // one is being handled, the next ones wait in the queue.
    std::vector<Incoming> m_buffered;
    // Filled from the handshake phase on. Together with m_buffered it counts against one limit on
    // frames and one on bytes.
    std::deque<Incoming> m_inbound;
    // The bytes of the frames in m_buffered and m_inbound.
    std::size_t m_heldBytes = 0;
    // An item must measure the same when it is queued and when it is taken out, otherwise
    // m_heldBytes drifts and the byte limit closes sessions too early or too late.
    static std::size_t heldBytes(const Incoming& item);
    bool m_inboundBusy = false;
    std::vector<QMetaObject::Connection> m_linkConnections;
    // Reused from one received record to the next.
    Bytes m_openedRecord;
    // Separate from m_openedRecord because the data found in that buffer is a view into it, while
    // the signal hands out a whole Bytes object.
    Bytes m_receivedPacket;

    // What the peer's hello said.
    std::unique_ptr<SessionHello> m_peerHello;
    // Both profiles start out equal when the hello is read. This one stays, while m_peerProfile
    // may be replaced later through acceptPeerProfile().
    std::optional<PeerProfile> m_peerHelloProfile;
    std::optional<PeerProfile> m_peerProfile;
    // Moved in from the last handshake step, and left empty when the handshake never completes.
    SecretBytes m_recognitionSecret;
    // Set when the Noise handshake completes. Its presence also opens the way for session records:
    // handleBinary() and receiveRecordNow() refuse or pass over records while it is missing.
    std::optional<std::string> m_verificationCode;

    // One timer serves both deadlines in turn, so at most one of them is running. It is created
    // when the first is armed.
    std::unique_ptr<Timer> m_deadline;
    // Keeps its value when the timer is stopped. armPairingDeadline() relies on this to arm the
    // pairing deadline no more than once.
    Deadline m_deadlineKind = Deadline::none;
    // A wave session that never became live closes its link at once.
    std::optional<SharedResult<void>> m_linkClosing;

    // The companions.
    std::unique_ptr<SessionRecordChannel> m_channel;
    std::unique_ptr<SessionDatagrams> m_datagrams;
    std::unique_ptr<SessionConsentExchange> m_consentExchange;
    std::unique_ptr<SessionIdentityExchange> m_identityExchange;
    std::unique_ptr<SessionWaves> m_waves;
    std::unique_ptr<SessionWavePhotos> m_wavePhotos;

    // Last: destroyed first, so owned coroutines unwind while the rest lives.
    TaskOwner m_tasks;
};

// Only takes in its parts and starts listening to the link. Nothing is sent and the options are
// not checked until start(); frames that arrive meanwhile are buffered.
SecureSession::Impl::Impl(SecureSession& session, TimerFactory& timers, ProtocolClockFunction clock, FrameLink& link,
                          std::shared_ptr<const MeshIdentity> deviceIdentity, bool initiator, PeerProfile localProfile,
                          std::shared_ptr<const MeshIdentity> publicIdentity, PeerProfile publicProfile,
                          SecureSessionOptions options)
    : q(session),
      m_link(&link),
      m_timers(timers),
      m_clock(std::move(clock)),
      m_handshake(std::make_unique<SessionHandshake>()),
      m_deviceIdentity(std::move(deviceIdentity)),
      m_publicIdentityOption(std::move(publicIdentity)),
      m_localProfile(std::move(localProfile)),
      m_publicProfileOption(std::move(publicProfile)),
      m_initiator(initiator),
      m_options(std::move(options)) {
    // Both identities are dereferenced later without a test, the device identity for a gathering
    // and the public one in start(), so a null pointer is refused here.
    if (!m_deviceIdentity || !m_publicIdentityOption) throw ArgumentError("Missing session identity");
    // The companions are built in the body, when all other members exist: they are given m_tasks,
    // which is declared last and would not be constructed yet in the initializer list at their
    // place.
    m_channel = std::make_unique<SessionRecordChannel>(*this, m_options, m_tasks, m_timers, m_clock, q);
    m_datagrams = std::make_unique<SessionDatagrams>(*this, m_options, m_tasks);
    m_consentExchange = std::make_unique<SessionConsentExchange>(*this, m_options, m_tasks);
    m_identityExchange = std::make_unique<SessionIdentityExchange>(*this, m_options, m_tasks);
    m_waves = std::make_unique<SessionWaves>(*this, m_options, m_tasks);
    m_wavePhotos = std::make_unique<SessionWavePhotos>(*this, m_options, m_tasks);
    // Frames that arrive before the session subscribes wait in order, as on
    // a stream that has no listener yet.
    m_linkConnections.push_back(QObject::connect(&link, &FrameLink::received, &q, [this](const FrameLinkItem& item) {
        if (const auto* bytes = std::get_if<Bytes>(&item)) {
            // Handling at once is allowed only with an empty queue. With older frames still
            // waiting, this record would overtake them and be opened out of order. When the
            // shortcut declines, the frame is queued unchanged.
            if (m_inbound.empty() && receiveRecordNow(*bytes)) return;
            onLinkItem(Incoming(*bytes));
        } else {
            // A text frame has no place in this protocol. It is queued all the same, so the
            // session closes as incompatible when its turn comes, after the frames before it.
            onLinkItem(Incoming(std::get<std::string>(item)));
        }
    }));
    // The end may be reported twice, by ended() and by the link's destruction. The first one
    // handled closes the session, and onLinkItem() ignores whatever follows.
    m_linkConnections.push_back(
        QObject::connect(&link, &FrameLink::ended, &q, [this] { onLinkItem(Incoming(LinkEnded{})); }));
    m_linkConnections.push_back(
        QObject::connect(&link, &QObject::destroyed, &q, [this] { onLinkItem(Incoming(LinkEnded{})); }));
    // A link that ended before the connections above were made gives no signal for it any more.
    // The end is recorded here and buffered, so the session closes once start() subscribes.
    if (link.hasEnded()) onLinkItem(Incoming(LinkEnded{}));
}

// Differs from close() in that nothing is announced, flushed or waited for. It must run while the
// public object and all members exist, since cancelled work unwinds through them.
void SecureSession::Impl::dispose() {
    // Comes first, because work that unwinds below may still ask for a close, which must then do
    // nothing.
    m_disposing = true;
    for (const auto& connection : m_linkConnections) QObject::disconnect(connection);
    // Owned and token-bound waits end now, while every member still exists.
    m_tasks.cancel();
    m_channel->close();
    m_handshake->destroy();
    // A session that was closed has retired its purpose already. One destroyed without closing
    // does it here, so the purpose does not go on counting as current.
    if (!closed() && m_options.gathering) m_options.gathering->retire();
}

SecureSession::SecureSession(TimerFactory& timers, ProtocolClockFunction clock, FrameLink& link,
                             std::shared_ptr<const MeshIdentity> deviceIdentity, bool initiator,
                             PeerProfile localProfile, std::shared_ptr<const MeshIdentity> publicIdentity,
                             PeerProfile publicProfile, SecureSessionOptions options, QObject* parent)
    : QObject(parent),
      d(std::make_unique<Impl>(*this, timers, std::move(clock), link, std::move(deviceIdentity), initiator,
                               std::move(localProfile), std::move(publicIdentity), std::move(publicProfile),
                               std::move(options))) {}

// Called from the destructor's body, when this object is still a complete SecureSession and d is
// still set. Leaving it to the destructor of Impl would be too late for work that reaches back
// through q.
SecureSession::~SecureSession() { d->dispose(); }

// --- start ---------------------------------------------------------------

void SecureSession::Impl::validateStart() const {
    // Looks at the options alone and changes nothing, so start() can call it before it leaves the
    // created phase.
    const auto& o = m_options;
    if (o.gathering) {
        // The purpose fixes the role. For example, a purpose that wants an initiator and a user's
        // request is refused when requestedByUser is false; for a responder the missing request
        // does not matter.
        const bool rolesMatch = o.gathering->initiator() == m_initiator &&
                                !(m_initiator && o.gathering->requiresUserRequest() && !o.requestedByUser);
        // A gathering session carries none of the features of a one-to-one session, so a single
        // one of these switched on is enough to refuse it.
        const bool plain = !o.verificationOnly && !o.requireCodeApproval && !o.requireCodeApprovalFor &&
                           !o.supportsSociable && !o.localWaveBand && !o.supportsBleTalkieLive &&
                           !o.supportsContactCards && !o.supportsDeferredPrekeys && !o.supportsPrivateInternet &&
                           !o.supportsPrivateReactions;
        if (!rolesMatch || !plain) throw ArgumentError("Invalid gathering session purpose");
    }
    SessionWaves::validateOptions(o);
    // The interval must be above zero and no longer than the time-out. An interval of 20 seconds
    // with a time-out of 20 passes; 30 seconds with a time-out of 20 is refused, as the time-out
    // would pass before the next keep-alive was due.
    if (o.keepAliveInterval <= std::chrono::milliseconds::zero() || o.keepAliveInterval > o.keepAliveTimeout) {
        throw ArgumentError("Invalid session keep-alive timing");
    }
}

// Failures are thrown to whoever awaits start(); they do not go through
// closeAfterReceiveFailure(). The phase is tested again after each wait, since the session can be
// closed while this coroutine is suspended.
QCoro::Task<void> SecureSession::Impl::start() {
    // Checked before the phase moves, so refused options leave the session in its created phase.
    validateStart();
    if (m_phase != Phase::created) throw StateError("Session already started or closed");
    // From here a second start() throws. Frames from the link are still only buffered, as in the
    // created phase.
    m_phase = Phase::opening;

    m_publicIdentity = m_publicIdentityOption;
    m_publicLocal = m_publicProfileOption;
    if (m_options.gathering) {
        // The purpose sees the full public profile. It is reduced afterwards, and only the reduced
        // form goes into the hello.
        if (!m_options.gathering->acceptsLocal(*m_deviceIdentity, m_publicLocal)) {
            throw StateError("Gathering keys are unavailable");
        }
        m_publicLocal = reducedGroupProfile(m_publicLocal);
    }
    // Needs m_publicIdentity and m_publicLocal, which are set above, and must precede the reading
    // of localCommitment() below: the commitment covers the reveal prepared here.
    m_handshake->prepareReveal(*m_publicIdentity, [this](const Bytes& key) { return buildHello(key); });

    if (!m_link) throw StateError(kFrameLinkClosed);
    // Bound to the token of m_tasks, so a session that is destroyed while the link is still
    // opening unwinds instead of waiting on.
    co_await withCancellation(m_tasks.token(), m_link->ready());
    if (closed()) co_return;
    // The purpose may have been retired during the wait for the link. Without this test a commit
    // could go out for a gathering that no longer wants the session.
    if (!gatheringCurrent()) throw StateError(kGatheringRetired);

    // Armed only after the link is ready, so the time a slow link needs to open is not taken from
    // the handshake's time.
    armDeadline(Deadline::handshake);
    SessionCommit commit{m_handshake->localCommitment(), std::nullopt};
    // The admission is made from the commitment's hash, so it belongs to this one commit and
    // cannot be prepared before the hash is known.
    if (m_options.commitAdmission) commit.lanAdmission = m_options.commitAdmission(commit.hash);
    // The commit goes out before any frame is handled: an early peer commit
    // would otherwise be answered with a reveal that overtakes it.
    ValueMap control = commit.write();
    co_await writeControl(std::move(control));
    if (closed()) co_return;
    // Ends the buffering: the frames collected so far are now replayed through the normal way in.
    subscribe();
}

// Only some of the options are announced here. acceptPeerHello() on the other side expects the
// opposite initiator value and the same verificationOnly value.
ValueMap SecureSession::Impl::buildHello(const Bytes& ephemeralKey) const {
    SessionHello hello;
    hello.initiator = m_initiator;
    hello.verificationOnly = m_options.verificationOnly;
    // Left unset for an ordinary session. The receiving side uses the type to keep gathering
    // sessions and ordinary ones apart.
    if (m_options.gathering) hello.type = m_options.gathering->revealType();
    hello.supportsSociable = m_options.supportsSociable;
    hello.requestedConversation = m_options.requestedByUser;
    hello.profile = m_publicLocal;
    hello.key = base64Encode(ephemeralKey);
    // Drawn afresh for each hello, so two hellos with the same profile and flags still differ.
    hello.nonce = randomNonceText();
    return hello.write();
}

// --- incoming frames -----------------------------------------------------

std::size_t SecureSession::Impl::heldBytes(const Incoming& item) {
    if (const auto* bytes = std::get_if<Bytes>(&item)) return bytes->size();
    if (const auto* text = std::get_if<std::string>(&item)) return text->size();
    if (const auto* frame = std::get_if<SecureSessionFrame>(&item)) return frame->bytes().size();
    // Reached only for the end of the link, which adds nothing to the byte count.
    return 0;
}

// The one way in for everything the link or deliverFrame() brings, apart from records that the
// shortcut takes. It applies the limits, then buffers or queues according to the phase.
void SecureSession::Impl::onLinkItem(Incoming item) {
    if (closed()) return;
    // The end of the link is always taken: it is what closes the session.
    if (!std::holds_alternative<LinkEnded>(item)) {
        const std::size_t bytes = heldBytes(item);
        // The two tests differ at the edge. The count refuses an item when the limit is already
        // held, while the bytes may fill their limit exactly: with 10 bytes of room left, a frame
        // of 10 is taken and one of 11 closes the session.
        if (m_buffered.size() + m_inbound.size() >= session_wire::kSessionFramesHeld ||
            m_heldBytes + bytes > session_wire::kSessionFrameBytesHeld) {
            qCWarning(lcSecureSession) << session_wire::kSessionFramesHeldFull;
            (void)close(session_wire::kSessionFramesHeldFull);
            // The refused item was not added to m_heldBytes, and close() has set the counter back
            // to zero.
            return;
        }
        m_heldBytes += bytes;
    }
    // Before the handshake phase our own commit may not be out yet, so nothing is handled. start()
    // replays these items through subscribe().
    if (m_phase == Phase::created || m_phase == Phase::opening) {
        m_buffered.push_back(std::move(item));
        return;
    }
    m_inbound.push_back(std::move(item));
    pumpInbound();
}

// Called whenever an item is queued or a handling ends. The busy flag makes a nested call return
// at once, so one item is in progress at a time.
void SecureSession::Impl::pumpInbound() {
    while (!m_inboundBusy && !m_inbound.empty()) {
        // Handling one item can close the session. The items left over are then dropped together
        // with their byte count.
        if (closed()) {
            m_inbound.clear();
            m_heldBytes = 0;
            return;
        }
        Incoming item = std::move(m_inbound.front());
        m_inbound.pop_front();
        // Measured after the move into item, since the moved-from element in the queue no longer
        // shows its size. An item being handled is no longer counted as held.
        m_heldBytes -= heldBytes(item);
        if (const auto* bytes = std::get_if<Bytes>(&item); bytes && receiveRecordNow(*bytes)) continue;
        // Set before handleIncoming() is called, because a QCoro task starts running at the call.
        // A frame that arrives during that first stretch must already find the flag set and wait.
        m_inboundBusy = true;
        runInbound(handleIncoming(std::move(item)));
    }
}

// Expects m_inboundBusy to be set by the caller and sees to it that the flag is cleared again,
// whichever way the handling ends.
void SecureSession::Impl::runInbound(QCoro::Task<void> handling) {
    // The common case: the handling never had to wait. No owned task is needed, and the caller
    // goes on with the queue itself.
    if (handling.isReady()) {
        m_inboundBusy = false;
        return;
    }
    // The running task is moved into the closure, so m_tasks owns it from here on. When the start
    // is refused, finishInbound() does not run, and the flag has to be cleared on the spot.
    if (!m_tasks.start([this, handling = std::move(handling)]() mutable { return finishInbound(std::move(handling)); },
                       "incoming frame")) {
        m_inboundBusy = false;
    }
}

QCoro::Task<void> SecureSession::Impl::finishInbound(QCoro::Task<void> handling) {
    // The handling catches its own failures.
    co_await handling;
    // A session being destroyed only unwinds.
    if (m_tasks.isCancelled()) co_return;
    // Cleared before the call below, whose loop would otherwise stop at its first test and leave
    // the queue standing until another frame arrived.
    m_inboundBusy = false;
    pumpInbound();
}

// Does its checks before touching the cipher, so a false answer costs nothing and the frame can
// take the long way. After decryption the answer is true even on failure, since the same record
// cannot be opened a second time.
bool SecureSession::Impl::receiveRecordNow(const Bytes& frame) {
    // Each of these conditions has its own treatment on the long way: a retired gathering,
    // datagram mode or a frame that is not binary ends in an error or a close there, not here.
    if (m_inboundBusy || m_phase != Phase::connected || m_tasks.isCancelled() || !gatheringCurrent() ||
        m_datagrams->active() || !usesNoise() || !m_verificationCode || !BinaryCodec::isBinary(frame)) {
        return false;
    }
    ParsedFrame parsed{};
    try {
        parsed = BinaryCodec::parse(frame);
    } catch (const FormatError&) {
        // The malformed frame is parsed again by handleFrame(), where the same error closes the
        // session in the usual way.
        return false;
    }
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionRecord)) return false;

    // From here on the record is this path's: it has used the cipher.
    QPointer<SecureSession> self(&q);
    // Set while listeners run. A frame that comes in during the signal is queued, so it cannot
    // overwrite m_openedRecord or m_receivedPacket while they are in use.
    m_inboundBusy = true;
    try {
        m_handshake->noise()->receiveCipher()->decryptInto(m_openedRecord, parsed.payload);
        const auto data = SessionData::viewPacked(m_openedRecord);
        // Data on a declined or a gathering session does not take the shortcut. It is decoded like
        // any other content, and receiveData() applies its own checks to it.
        if (data && isLive() && !m_options.gathering) {
            // receiveContent() does this for the other messages. The shortcut passes it by and has
            // to note the record itself.
            m_channel->noteReceived();
            if (admitsBeforeReading(SessionContentKind::data)) {
                // Assigning into the kept buffer reuses its capacity, so a steady stream of
                // records of similar size needs no new allocation for each.
                m_receivedPacket.assign(data->begin(), data->end());
                Q_EMIT q.packetReceived(m_receivedPacket);
            }
            // A listener of the signal may have destroyed the session. With the pointer cleared,
            // no member may be touched, not even the busy flag.
            if (!self) return true;
            m_inboundBusy = false;
        } else {
            ValueMap content = BinaryCodec::decodeMap(m_openedRecord);
            // The flag is left set here: runInbound() clears it, at once or when the handling
            // ends.
            runInbound(handleOpened(std::move(content)));
        }
    } catch (...) {
        m_inboundBusy = false;
        // Covers both a record that fails to open and content that is refused. During destruction
        // there is nothing left to close.
        if (!m_tasks.isCancelled()) closeAfterReceiveFailure(std::current_exception());
    }
    // Takes up the frames that were queued while this record was being handled.
    if (self) pumpInbound();
    return true;
}

// The second half of the long way, for a record that receiveRecordNow() has already opened. It
// passes no frame along because the record came straight from the link. Failures stay in here, as
// finishInbound() expects.
QCoro::Task<void> SecureSession::Impl::handleOpened(ValueMap content) {
    std::exception_ptr failure;
    SealOutcome outcome = SealOutcome::written;
    try {
        outcome = co_await receiveContent(std::move(content), std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !m_tasks.isCancelled()) closeAfterReceiveFailure(failure);
    if (outcome == SealOutcome::waveRetired) qCDebug(lcSecureSession) << "retired wave write ignored";
}


void SecureSession::Impl::subscribe() {
    // Must come before the replay below; in the opening phase onLinkItem() would put every item
    // back into the buffer.
    m_phase = Phase::handshake;
    // Taken out of the count here: onLinkItem counts each again.
    m_heldBytes = 0;
    // The buffer is emptied before the first item is replayed. If the items were still in it, each
    // would count twice against the limit, once as buffered and once as queued.
    for (auto& item : std::exchange(m_buffered, {})) onLinkItem(std::move(item));
}

// Turns every failure of an item into a close, so nothing is thrown at the queue that drives it.
// An item that starts after the session closed is dropped.
QCoro::Task<void> SecureSession::Impl::handleIncoming(Incoming item) {
    if (closed()) co_return;
    std::exception_ptr failure;
    SealOutcome outcome = SealOutcome::written;
    try {
        outcome = co_await handleFrame(std::move(item));
    } catch (...) {
        failure = std::current_exception();
    }
    // A session being destroyed only unwinds.
    if (failure && !m_tasks.isCancelled()) closeAfterReceiveFailure(failure);
    // The wave was retired under a write: it stays quiet until the deadline
    // or its owner closes the session.
    if (outcome == SealOutcome::waveRetired) qCDebug(lcSecureSession) << "retired wave write ignored";
}

// Sorts a failure into the reason the local owner sees. A format error that asks for an update
// keeps its message; the rest end up as kInvalidConnection, with the detail in the debug log.
void SecureSession::Impl::closeAfterReceiveFailure(std::exception_ptr failure) {
    std::string reason = kInvalidConnection;
    try {
        // Thrown again only to tell the types apart. FormatError has to be caught before
        // std::exception, or its message would be lost.
        std::rethrow_exception(failure);
    } catch (const FormatError& error) {
        if (isUpdateRequired(error.message())) reason = error.message();
        qCDebug(lcSecureSession) << "session frame refused:" << error.what();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "session frame failed:" << error.what();
    }
    // The peer is not told its exact fault.
    (void)close(std::move(reason));
}

QCoro::Task<SealOutcome> SecureSession::Impl::handleFrame(Incoming item) {
    // Tested before the gathering, so a link that ended is reported as such even when the purpose
    // has been retired meanwhile.
    if (std::holds_alternative<LinkEnded>(item)) {
        (void)close(kConnectionClosed);
        co_return SealOutcome::written;
    }
    if (!gatheringCurrent()) throw FormatError(kGatheringRetired);
    // Closed directly instead of throwing, which keeps the specific reason; a thrown error would
    // be reported as an invalid connection.
    if (std::holds_alternative<std::string>(item)) {
        (void)close(kIncompatibleProtocol);
        co_return SealOutcome::written;
    }
    std::optional<SecureSessionFrame> meshFrame;
    Bytes bytes;
    if (auto* frame = std::get_if<SecureSessionFrame>(&item)) {
        // The bytes are taken before the frame is moved away. The frame itself goes along with its
        // content, because gathering packets and wave photos are passed on together with it.
        bytes = frame->bytes();
        meshFrame = std::move(*frame);
    } else {
        bytes = std::move(std::get<Bytes>(item));
    }
    if (!BinaryCodec::isBinary(bytes)) {
        (void)close(kIncompatibleProtocol);
        co_return SealOutcome::written;
    }
    const auto parsed = BinaryCodec::parse(bytes);
    // Control messages are the commit and the reveal. Everything else, Noise messages and sealed
    // records, goes to handleBinary().
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionControl)) {
        // The payload views `bytes`, which lives until this frame is handled.
        const SealOutcome outcome = co_await handleBinary(parsed.type, parsed.payload, std::move(meshFrame));
        co_return outcome;
    }
    co_await handleControl(BinaryCodec::decodeMap(parsed.payload));
    co_return SealOutcome::written;
}

// Answers the peer's commit with our reveal, and the peer's reveal with the hello's checks and
// possibly the first Noise message.
QCoro::Task<void> SecureSession::Impl::handleControl(ValueMap control) {
    const SessionControl message = readSessionControl(control);
    if (const auto* commit = std::get_if<ReceivedSessionCommit>(&message)) {
        // Taken before our reveal leaves. The peer is bound to its hello by then and cannot choose
        // it in the light of ours.
        m_handshake->acceptCommitment(commit->hash);
        const auto reveal = m_handshake->localReveal();
        const SessionRevealControl revealControl{Bytes(reveal.begin(), reveal.end())};
        ValueMap revealMap = revealControl.write();
        co_await writeControl(std::move(revealMap));
        co_return;
    }
    // The message is a commit or a reveal, and the commit has returned above, so this get cannot
    // miss.
    Value hello = std::get<ReceivedSessionReveal>(message).hello;
    co_await acceptPeerHello(std::move(hello));
}

// Runs the checks from cheap to costly and sets m_peerHello only when all have passed. A failed
// check throws and closes the session; a peer that is merely not admitted closes it with a reason
// of its own.
QCoro::Task<void> SecureSession::Impl::acceptPeerHello(Value helloValue) {
    const SessionReveal reveal = m_handshake->acceptReveal(helloValue);
    auto hello = std::make_unique<SessionHello>(SessionHello::read(reveal.hello()));

    // For a gathering the types must be equal: "gathering" does not meet "gatheringResume". For an
    // ordinary session a missing type is fine, and only a gathering type is refused.
    const bool purposeMatches = m_options.gathering ? hello->type == m_options.gathering->revealType()
                                                    : !(hello->type && isGatheringRevealType(*hello->type));
    // The two sides must name opposite roles, so two initiators fail here, as do two responders.
    // Both must also agree on whether the session only verifies.
    if (!purposeMatches || hello->initiator == m_initiator || hello->verificationOnly != m_options.verificationOnly) {
        throw FormatError("Incompatible session roles");
    }

    PeerProfile profile = hello->profile;
    if (m_options.gathering) profile = reducedGroupProfile(profile);
    m_peerHelloProfile = profile;
    m_peerProfile = profile;

    const auto* proof = reveal.proof() ? reveal.proof()->text() : nullptr;
    // Two ties are checked. The reveal's body must be signed by the identity in the profile, and
    // the profile's id must be the one that identity gives. Without the second, a peer could sign
    // with its own keys and still claim another's id.
    if (!profile.identity || !proof || !MeshIdentity::verifyBytes(reveal.body(), *proof, *profile.identity) ||
        publicIdOrEmpty(*profile.identity) != profile.id) {
        throw FormatError("Invalid session identity proof");
    }
    if (profile.id == m_publicLocal.id) throw FormatError("Cannot connect to self");
    if (m_options.gathering && !m_options.gathering->acceptsPublicPeer(profile)) {
        throw FormatError("Gathering discovery keys changed");
    }
    // Asked after the identity proof, so the owner decides about a peer that holds the keys it
    // names. Closing here instead of throwing lets the owner see the capacity as the reason.
    if (m_options.admitPublicPeer && !m_options.admitPublicPeer(profile)) {
        (void)close(kPairingCapacityReached);
        co_return;
    }
    if (closed()) co_return;

    // From here sociableSession() and the peer's announced features can answer true. Until this
    // point they read as absent.
    m_peerHello = std::move(hello);
    // No frame comes back when this side has to wait: in Noise XX the initiator writes the first
    // message.
    if (auto first = m_handshake->connect(m_initiator, *m_publicIdentity, reveal))
        co_await writeFrame(std::move(*first));
}

// Accepts a handshake message while Noise is incomplete and a session record after that. Any other
// type, or the right one at the wrong time, falls through to the error at the end.
QCoro::Task<SealOutcome> SecureSession::Impl::handleBinary(int type, ByteView payload,
                                                           std::optional<SecureSessionFrame> frame) {
    // Once datagram mode is on, records no longer come in order over this way, so an ordered frame
    // is an error.
    if (m_datagrams->active()) throw FormatError("Ordered frame on a datagram session");
    NoiseXX* noise = m_handshake->noise();
    // The Noise state exists only after the peer's hello was accepted. A binary frame before that
    // has no keys to be read with.
    if (!noise) throw FormatError("Unnegotiated binary session");

    if (type == static_cast<int>(BinaryFrameType::noiseHandshake) && !noise->isComplete()) {
        // The callback supplies the recipient key text from the peer's hello identity when the
        // handshake asks for it, or nothing when the identity has no such text.
        auto step = m_handshake->receive(payload, [this]() -> std::optional<std::string> {
            if (!m_peerHelloProfile || !m_peerHelloProfile->identity) return std::nullopt;
            const auto* recipient = m_peerHelloProfile->identity->get("recipient").text();
            return recipient ? std::optional<std::string>(*recipient) : std::nullopt;
        });
        // Written before the completion below: the peer needs this last handshake message before
        // it can open anything handshakeCompleted() sends.
        if (step.reply) co_await writeFrame(std::move(*step.reply));
        SealOutcome outcome = SealOutcome::written;
        // The session may have been closed while the reply was being written, and must not be
        // moved on to establishing then.
        if (step.complete && !closed()) {
            m_recognitionSecret = std::move(step.recognitionSecret);
            outcome = co_await handshakeCompleted(std::move(step.verificationCode));
        }
        co_return outcome;
    }
    if (type == static_cast<int>(BinaryFrameType::sessionRecord) && usesNoise() && m_verificationCode) {
        const SealOutcome outcome = co_await receiveContent(m_channel->open(payload), std::move(frame));
        co_return outcome;
    }
    throw FormatError("Unexpected binary session frame");
}

// The turning point between handshake and establishing. A sociable pair goes on with the exchange
// of waves, any other session straight with the consent phase.
QCoro::Task<SealOutcome> SecureSession::Impl::handshakeCompleted(std::string code) {
    m_verificationCode = std::move(code);
    m_phase = Phase::establishing;
    if (sociableSession()) {
        // Replaces the handshake deadline at once. In the other branch that deadline runs on until
        // a companion asks for the pairing deadline.
        armPairingDeadline();
        m_handshake->discardSharedSecret();
        const SealOutcome outcome = co_await m_waves->startExchange();
        co_return outcome;
    }
    // Only a sociable peer can see a wave.
    if (m_options.localWaveBand) m_waves->retireQuietly();
    const SealOutcome outcome = co_await m_consentExchange->openPhase();
    co_return outcome;
}

// --- received content ----------------------------------------------------

bool SecureSession::Impl::admitsBeforeReading(SessionContentKind kind) const {
    // Three answers are possible: true reads the body, false drops the message and keeps the
    // session, and an exception closes it. Dropping is for messages that an honest peer may send
    // too early or too late.
    switch (kind) {
        case SessionContentKind::wavePhoto:
            // Photos stop mattering once the session is live or their traffic ended.
            return !isLive() && !m_wavePhotos->ended();
        case SessionContentKind::wave:
            // Both sides must have announced sociable support, and one wave per session is all a
            // peer may send; a second is an error.
            if (!m_options.supportsSociable || !peerHello() || !peerHello()->supportsSociable ||
                m_waves->peerWaveReceived()) {
                throw FormatError("Invalid conversation request policy");
            }
            return true;
        case SessionContentKind::sessionPolicy:
        // These two lead up to the ready code, so they cannot be made to wait for it like the
        // kinds below.
        case SessionContentKind::approved: return true;
        default: break;
    }
    // A pending wave goes on without a ready code once its wave is retired,
    // until its deadline.
    if (!m_consentExchange->readyCode() && !m_waves->pendingWaveSession()) {
        throw FormatError("Consent before session policy");
    }
    if (kind == SessionContentKind::identity) {
        const SessionConsent& consent = m_consentExchange->state();
        // A peer may run ahead of a pending wave whose user has not consented
        // (and may never): its identity is not taken before that consent.
        if (m_waves->pendingWaveSession() && !consent.localConsent()) return false;
        // Both users must have consented, and the identity is taken once. A repeat is refused
        // rather than ignored.
        if (!consent.localConsent() || !consent.remoteConsent() || consent.identityReceived()) {
            throw FormatError("Identity before mutual consent");
        }
    }
    return true;
}

QCoro::Task<SealOutcome> SecureSession::Impl::receiveContent(ValueMap content,
                                                             std::optional<SecureSessionFrame> frame) {
    // Noted before the admission check, so a message that is dropped still counts as a sign of the
    // peer.
    m_channel->noteReceived();
    SealOutcome outcome = SealOutcome::written;
    const SessionContentKind kind = sessionContentKind(content);
    if (!admitsBeforeReading(kind)) co_return outcome;
    // The body is parsed only after the kind was admitted; a malformed body of a dropped message
    // therefore does no harm to the session.
    SessionContent message = readSessionContent(kind, std::move(content));

    if (auto* data = std::get_if<SessionData>(&message)) {
        co_await receiveData(std::move(data->data));
    } else if (const auto* gatheringData = std::get_if<SessionGatheringData>(&message)) {
        receiveGatheringData(gatheringData->data, gatheringData->gatheringId, frame);
    } else if (const auto* wave = std::get_if<SessionWave>(&message)) {
        outcome = co_await m_waves->receive(*wave);
    } else if (const auto* photo = std::get_if<SessionWavePhoto>(&message)) {
        m_wavePhotos->receive(*photo, frame);
    } else if (auto* policy = std::get_if<SessionPolicyMessage>(&message)) {
        outcome = co_await m_consentExchange->receivePolicy(std::move(*policy));
    } else if (const auto* approval = std::get_if<SessionApproval>(&message)) {
        outcome = co_await m_consentExchange->receiveApproved(*approval);
    } else if (std::holds_alternative<SessionDeclined>(message)) {
        m_consentExchange->receiveDeclined();
    } else if (auto* identity = std::get_if<SessionIdentity>(&message)) {
        co_await m_identityExchange->receiveIdentity(std::move(*identity));
    } else if (std::holds_alternative<SessionContactRecorded>(message)) {
        m_identityExchange->receiveContactRecorded();
    } else if (std::holds_alternative<SessionPing>(message)) {
        // Started as work of its own, so the frames behind the ping do not wait for the answer to
        // be written. Outside a live session a ping is ignored.
        if (isLive()) m_tasks.start([this] { return m_channel->sendPong(); }, "pong");
    }
    co_return outcome;
}

void SecureSession::Impl::receiveGatheringData(const Bytes& data, const Value& gatheringId,
                                         const std::optional<SecureSessionFrame>& frame) {
    const auto& purpose = m_options.gathering;
    // Data for another gathering is refused even when the purpose is current. Asking current() is
    // more than a look: it retires a purpose whose check fails.
    if (!purpose || !purpose->current() || !isLive() || gatheringId != purpose->gatheringId()) {
        throw FormatError("Invalid gathering packet");
    }
    // With nobody listening, the packet and its copy of the data are not built at all.
    if (q.isSignalConnected(QMetaMethod::fromSignal(&SecureSession::gatheringPacketReceived))) {
        Q_EMIT q.gatheringPacketReceived(ReceivedSessionPacket{&q, data, frame});
    }
}

QCoro::Task<void> SecureSession::Impl::receiveData(Bytes data) {
    // A gathering session carries gathering data only, so application data is refused in every
    // phase.
    if (m_options.gathering) throw FormatError("Unapproved session");
    // A mesh frame may pass before the session is live, provided the relay is ready. Other data
    // waits below, and since this handling is still running, the frames behind it wait too and
    // stay in order.
    if (!isLive() && !(meshRelayReady() && isMeshFrame(data))) {
        // The peer may have connected a moment before the local user confirmed
        // the contact recording: its first data waits for that confirmation.
        co_await m_identityExchange->awaitLocalRecordingForData();
        // Asked again because the wait can end without a live session, for instance when the
        // session closed meanwhile.
        if (!isLive()) throw FormatError("Unapproved session");
    }
    Q_EMIT q.packetReceived(data);
}

// --- writing -------------------------------------------------------------

QCoro::Task<void> SecureSession::Impl::writeFrame(Bytes frame) {
    // Holds for every frame, control messages included: nothing is sent once the purpose has been
    // retired.
    if (!gatheringCurrent()) throw StateError(kGatheringRetired);
    if (!m_link) throw StateError(kFrameLinkClosed);
    // The token ends the wait when the session is destroyed, even if the link never finishes the
    // write.
    co_await withCancellation(m_tasks.token(), m_link->write(std::move(frame)));
}

// The write without a wait. It tests the purpose and the link's presence; whether the link can
// take a frame right now is for the caller to ask through canWriteFrameNow().
void SecureSession::Impl::writeFrameNow(Bytes frame) {
    if (!gatheringCurrent()) throw StateError(kGatheringRetired);
    if (!m_link) throw StateError(kFrameLinkClosed);
    m_link->writeNow(std::move(frame));
}

// Control messages are framed but not sealed, as they are exchanged before there are any Noise
// keys.
QCoro::Task<void> SecureSession::Impl::writeControl(ValueMap control) {
    co_await writeFrame(BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control)));
}

// --- deadline ------------------------------------------------------------

void SecureSession::Impl::armDeadline(Deadline deadline) {
    const auto duration = deadline == Deadline::handshake ? m_options.handshakeTimeout : m_options.pairingTimeout;
    if (!m_deadline) {
        m_deadline = m_timers.createSingleShot(duration);
        // The kind is read when the timer fires, not when it is connected, so this one connection
        // gives the right reason for either deadline.
        QObject::connect(m_deadline.get(), &Timer::fired, &q, [this] {
            (void)close(m_deadlineKind == Deadline::handshake ? "Handshake timed out" : kPairingTimedOut);
        });
    }
    // Stopped before the kind changes, and restarted with the full duration. With 20 seconds for
    // the handshake and 60 for pairing, a switch after 15 seconds gives pairing until second 75.
    m_deadline->stop();
    m_deadlineKind = deadline;
    m_deadline->start(duration);
}

void SecureSession::Impl::readyForConsent() {
    m_handshake->discardSharedSecret();
    // state() has answered pairing since the session was built, so the signal marks that consent
    // can begin rather than a new value.
    Q_EMIT q.stateChanged(SessionState::pairing);
}

void SecureSession::Impl::armPairingDeadline() {
    // Later calls, including those after the timer was stopped, find the kind already set and do
    // not extend the time.
    if (m_deadlineKind == Deadline::pairing) return;
    armDeadline(Deadline::pairing);
}

void SecureSession::Impl::stopDeadline() {
    if (m_deadline) m_deadline->stop();
}

// --- connected -----------------------------------------------------------

void SecureSession::Impl::markConnected() {
    // Companions may call this whenever a step is done. It does nothing until both identities are
    // exchanged, and nothing again once the session has left the establishing phase.
    if (!m_consentExchange->identitiesExchanged() || m_phase != Phase::establishing) return;
    if (m_waves->waveSession() && !m_waves->current()) {
        // A wave that is no longer wanted is retired without closing, so the session stays short
        // of connected until its deadline or its owner ends it.
        m_waves->retireQuietly();
        return;
    }
    if (!gatheringCurrent()) {
        (void)close(kGatheringRetired);
        return;
    }
    // Asked at the last moment, since the local user's consent may have lapsed while the
    // identities were under way.
    if (m_options.localConsentCurrent && !m_options.localConsentCurrent()) {
        (void)close(kConsentRetired);
        return;
    }
    if (m_identityExchange->contactRecordingRequired() && !m_identityExchange->contactRecorded()) {
        // The session does not connect in this call. It can do so when markConnected() is called
        // again with the contact recorded.
        m_identityExchange->startLocalContactRecording();
        return;
    }
    // Changed before the signal, so a listener that asks isLive() or sends data at once finds the
    // session ready.
    m_phase = Phase::connected;
    stopDeadline();
    // Started before the signal, because a listener may close the session, and the keep-alive must
    // not be started on a closed one.
    m_channel->startKeepAlive();
    Q_EMIT q.stateChanged(SessionState::connected);
}

// --- closing -------------------------------------------------------------

SharedResult<void> SecureSession::Impl::close(std::string reason) {
    // Makes closing repeatable: the first call decides the reason, later ones share its result.
    if (m_closing) return *m_closing;
    if (m_disposing) return SharedResult<void>::completed();
    // Has to be read before the phase changes below, after which isLive() is false for every
    // session.
    const bool neverLiveWave = m_waves->waveSession() && !isLive();
    SharedResult<void> done;
    // Stored before anything is told, so a close() that comes back from a companion, the purpose
    // or a listener returns here instead of starting over.
    m_closing = done;
    m_phase = Phase::closed;
    m_identityExchange->onClosed();
    if (m_options.gathering) m_options.gathering->retire();
    m_channel->close();
    // Set before the signal, so listeners of stateChanged can read closeReason().
    m_closeReason = std::move(reason);
    stopDeadline();
    m_handshake->destroy();
    m_datagrams->onClosed();
    m_wavePhotos->closeReadPermit();
    // From here the link's own end has no effect on the session, including the one that closing it
    // brings about.
    for (const auto& connection : std::exchange(m_linkConnections, {})) QObject::disconnect(connection);
    m_inbound.clear();
    m_buffered.clear();
    m_heldBytes = 0;

    // A listener may destroy the session in answer to the signal. The result is a local copy and
    // can still be returned, while the members are gone.
    QPointer<SecureSession> self(&q);
    Q_EMIT q.stateChanged(SessionState::closed);
    if (!self) return done;
    // A wave that never became live leaves nothing worth flushing to the peer.
    if (neverLiveWave && m_link) m_linkClosing = SharedResult<void>::fromTask(m_link->close());
    // Everything that has to wait runs as owned work, so close() itself returns at once and can be
    // called from any handler.
    m_tasks.start([this, done, neverLiveWave] { return finishClose(done, neverLiveWave); }, "session close");
    return done;
}

// Waits for the link and then for each companion's unfinished work, and only then announces
// finished() and settles the shared result.
QCoro::Task<void> SecureSession::Impl::finishClose(SharedResult<void> done, bool neverLiveWave) {
    const auto token = m_tasks.token();
    std::exception_ptr failure;
    try {
        if (m_linkClosing) {
            co_await m_linkClosing->wait(token);
        } else if (m_link) {
            co_await withCancellation(token, m_link->close());
        }
    } catch (...) {
        // Kept for later, so a link that fails to close does not keep the drains below from
        // running or finished() from being emitted.
        failure = std::current_exception();
    }
    // The catch above also swallows a cancellation. Thrown again here, it keeps a session under
    // destruction from emitting finished().
    token.throwIfCancelled();
    // Gatherings and waves that never became live also wait until the record channel has drained;
    // other sessions go straight on.
    if (m_options.gathering || neverLiveWave) co_await m_channel->drained().wait(token);
    co_await m_identityExchange->awaitLocalRecordingQuietly();
    co_await m_waves->operationsDrained();
    co_await m_wavePhotos->sendsDrained();
    Q_EMIT q.finished();
    // The failure to close the link reaches those who wait for close(), while finished() was
    // emitted in either case.
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// --- small predicates ----------------------------------------------------

SessionState SecureSession::Impl::state() const {
    // Folds six phases into three public states: everything from created to establishing reads as
    // pairing.
    switch (m_phase) {
        case Phase::connected: return SessionState::connected;
        case Phase::closed: return SessionState::closed;
        default: return SessionState::pairing;
    }
}

bool SecureSession::Impl::isLive() const {
    // A peer or user who declines ends this at once, even though the phase may still be connected.
    return m_phase == Phase::connected && !m_consentExchange->declined();
}

bool SecureSession::Impl::gatheringCurrent() const {
    // True without a purpose. With one, the question can have an effect, as a purpose that fails
    // its own check retires itself.
    return !m_options.gathering || m_options.gathering->current();
}

bool SecureSession::Impl::sociableSession() const {
    // False until the peer's hello has been accepted, whatever the local option says.
    return m_options.supportsSociable && peerHello() && peerHello()->supportsSociable;
}

std::string SecureSession::Impl::connectionId() const {
    // Empty while the handshake has no transcript yet, so callers should not use it as a key
    // before then.
    return m_handshake->transcript().value_or(std::string());
}

bool SecureSession::Impl::usesNoise() const {
    const NoiseXX* noise = m_handshake->noise();
    // All three parts are needed: the state exists before the handshake is complete, and it can be
    // destroyed after that when the session closes.
    return noise && noise->isComplete() && !noise->destroyed();
}

// --- the public API ------------------------------------------------------

// Establishment.
QCoro::Task<void> SecureSession::start() { return d->start(); }
SharedResult<void> SecureSession::close(std::string reason) { return d->close(std::move(reason)); }
// Frames from outside the link join the same queue under the same limits, and are dropped when the
// session is closed.
void SecureSession::deliverFrame(SecureSessionFrame frame) { d->onLinkItem(Impl::Incoming(std::move(frame))); }
SessionState SecureSession::state() const { return d->state(); }
bool SecureSession::isLive() const { return d->isLive(); }
bool SecureSession::initiator() const { return d->m_initiator; }
const std::shared_ptr<const MeshIdentity>& SecureSession::deviceIdentity() const { return d->m_deviceIdentity; }
const PeerProfile& SecureSession::localProfile() const { return d->m_localProfile; }
const std::shared_ptr<const MeshIdentity>& SecureSession::publicIdentity() const {
    // Before start() the announced identity is not set yet, so the one given at construction is
    // returned.
    return d->m_publicIdentity ? d->m_publicIdentity : d->m_publicIdentityOption;
}
const PeerProfile& SecureSession::publicProfile() const { return d->m_publicLocal; }
bool SecureSession::verificationOnly() const { return d->m_options.verificationOnly; }
const std::shared_ptr<GatheringSessionPurpose>& SecureSession::gathering() const { return d->m_options.gathering; }
bool SecureSession::supportsSociable() const { return d->m_options.supportsSociable; }
bool SecureSession::requestedByUser() const { return d->m_options.requestedByUser; }
std::optional<ProtocolTime> SecureSession::requestedConversationAt() const {
    return d->m_options.requestedConversationAt;
}
const std::optional<PeerProfile>& SecureSession::peerHelloProfile() const { return d->m_peerHelloProfile; }
const std::optional<PeerProfile>& SecureSession::peerProfile() const { return d->m_peerProfile; }
const SecretBytes& SecureSession::recognitionSecret() const { return d->m_recognitionSecret; }
const std::optional<std::string>& SecureSession::closeReason() const { return d->m_closeReason; }
std::string SecureSession::connectionId() const { return d->connectionId(); }
bool SecureSession::usesNoise() const { return d->usesNoise(); }
bool SecureSession::peerRequestedConversation() const {
    return d->peerHello() && d->peerHello()->requestedConversation;
}
bool SecureSession::peerSupportsGroups() const { return d->peerHello() && d->peerHello()->supportsGroups; }
bool SecureSession::peerSupportsSociable() const { return d->peerHello() && d->peerHello()->supportsSociable; }
bool SecureSession::peerSupportsGroupMedia() const { return d->peerHello() && d->peerHello()->supportsGroupMedia; }

// Content.
QCoro::Task<void> SecureSession::send(Bytes data, TransmissionPriority priority, std::function<bool()> current) {
    return d->m_channel->send(std::move(data), priority, std::move(current));
}
QCoro::Task<void> SecureSession::sendMeshRelay(Bytes frame, std::function<bool()> current,
                                               TransmissionPriority priority) {
    return d->m_channel->sendMeshRelay(std::move(frame), std::move(current), priority);
}
QCoro::Task<void> SecureSession::sendGathering(Bytes data, std::function<bool()> current,
                                               TransmissionPriority priority) {
    return d->m_channel->sendGathering(std::move(data), std::move(current), priority);
}
bool SecureSession::meshRelayReady() const { return d->meshRelayReady(); }
QMetaObject::Connection SecureSession::connectGatheringPackets(
    QObject* context, std::function<void(const ReceivedSessionPacket&)> receiver) {
    // Refused early: an ordinary session does not emit this signal, and the receiver would wait in
    // vain.
    if (!d->m_options.gathering) throw StateError("This is not a gathering session");
    // The connection ends with the context object, so the receiver is not called after its owner
    // is gone.
    return QObject::connect(this, &SecureSession::gatheringPacketReceived, context, std::move(receiver));
}

// Datagrams.
void SecureSession::useDatagrams() { d->m_datagrams->use(); }
bool SecureSession::datagramMode() const { return d->m_datagrams->active(); }
QCoro::Task<Bytes> SecureSession::sealDatagram(Bytes data, std::string datagramSession) {
    return d->m_datagrams->seal(std::move(data), std::move(datagramSession));
}
QCoro::Task<bool> SecureSession::receiveDatagram(Bytes frame, std::string datagramSession, DeliverPacket deliver) {
    return d->m_datagrams->receive(std::move(frame), std::move(datagramSession), std::move(deliver));
}
QCoro::Task<bool> SecureSession::receiveDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                                      DeliverReceivedPacket deliver) {
    return d->m_datagrams->receiveFrame(std::move(frame), std::move(datagramSession), std::move(deliver));
}
QCoro::Task<void> SecureSession::commitDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                                     DeliverReceivedPacket deliver) {
    return d->m_datagrams->commitFrame(std::move(frame), std::move(datagramSession), std::move(deliver));
}

// Consent and identity exchange.
QCoro::Task<void> SecureSession::consent(bool automatic) { return d->m_consentExchange->consent(automatic); }
QCoro::Task<void> SecureSession::approve(bool automatic) { return d->m_consentExchange->approve(automatic); }
QCoro::Task<void> SecureSession::consentGathering() { return d->m_consentExchange->consentGathering(); }
QCoro::Task<void> SecureSession::decline() { return d->m_consentExchange->decline(); }
bool SecureSession::codeApprovalRequired() const { return d->m_consentExchange->codeApprovalRequired(); }
bool SecureSession::isVerified() const { return d->m_consentExchange->isVerified(); }
bool SecureSession::hasMutualManualConversationConsent() const {
    return d->m_consentExchange->hasMutualManualConversationConsent();
}
const std::optional<std::string>& SecureSession::readyCode() const { return d->m_consentExchange->readyCode(); }
bool SecureSession::automatic() const { return d->m_consentExchange->automatic(); }
bool SecureSession::peerAutomatic() const { return d->m_consentExchange->peerAutomatic(); }
bool SecureSession::declined() const { return d->m_consentExchange->declined(); }
const SessionConsent& SecureSession::consentState() const { return d->m_consentExchange->state(); }
const std::optional<PeerProfile>& SecureSession::peerDiscoveryProfile() const {
    return d->m_identityExchange->peerDiscoveryProfile();
}
std::int64_t SecureSession::peerDiscoveryGeneration() const {
    return d->m_identityExchange->peerDiscoveryGeneration();
}
bool SecureSession::supportsContactRecording() const { return d->m_identityExchange->supportsContactRecording(); }
bool SecureSession::canRecordContact() const { return d->m_identityExchange->canRecordContact(); }
bool SecureSession::waitingForLocalContactRecording() const {
    return d->m_identityExchange->waitingForLocalContactRecording();
}
bool SecureSession::canActivateRecordedContact() const {
    return d->m_identityExchange->canActivateRecordedContact();
}

bool SecureSession::contactRecorded() const {
    return d->m_identityExchange->contactRecorded();
}
bool SecureSession::recordedContactCodeApproved() const {
    return d->m_identityExchange->recordedContactCodeApproved();
}
bool SecureSession::deferredPrekeysNegotiated() const { return d->m_identityExchange->deferredPrekeysNegotiated(); }
bool SecureSession::privateInternetNegotiated() const { return d->m_identityExchange->privateInternetNegotiated(); }
bool SecureSession::privateReactionsNegotiated() const {
    return d->m_identityExchange->privateReactionsNegotiated();
}
bool SecureSession::contactCardsNegotiated() const { return d->m_identityExchange->contactCardsNegotiated(); }
bool SecureSession::bleTalkieLiveNegotiated() const { return d->m_identityExchange->bleTalkieLiveNegotiated(); }

// Waves.
const std::optional<WaveAgeBand>& SecureSession::localWaveBand() const { return d->m_options.localWaveBand; }
const std::optional<WaveAgeBand>& SecureSession::peerWaveBand() const { return d->m_waves->peerBand(); }
bool SecureSession::waveRetired() const { return d->m_waves->retired(); }
SharedResult<void> SecureSession::retireWave() { return d->m_waves->retire(); }
bool SecureSession::wavePending() const { return d->m_waves->pending(); }
bool SecureSession::waveReady() const { return d->m_waves->ready(); }
bool SecureSession::incomingWaveVisible() const { return d->m_waves->incomingVisible(); }
bool SecureSession::peerWavePhotoAvailable() const { return d->m_wavePhotos->peerPhotoAvailable(); }
SharedResult<void> SecureSession::sendWavePhotoPresence(bool hasPhoto, std::function<bool()> current) {
    return d->m_wavePhotos->sendPresence(hasPhoto, std::move(current));
}
std::shared_ptr<WavePhotoReadPermit> SecureSession::beginWavePhotoRead(std::function<bool()> current) {
    return d->m_wavePhotos->beginRead(std::move(current));
}
SharedResult<void> SecureSession::sendWavePhoto(const ProfilePhotoControl& control, std::function<bool()> current,
                                                std::shared_ptr<WavePhotoReadPermit> read) {
    // The permit comes from beginWavePhotoRead(). close() calls closeReadPermit() on the same
    // companion, and finishClose() waits for its sends to drain before finished() is emitted.
    return d->m_wavePhotos->send(control, std::move(current), std::move(read));
}

}  // namespace ulvox
