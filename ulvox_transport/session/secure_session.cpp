// Building, starting and closing a secure session: the options check, the
// commit and reveal with the hello, the peer hello's checks, routing of
// incoming frames until the Noise handshake completes, the deadline and
// keep-alive timers, and closing.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include <QLoggingCategory>
#include <QMetaMethod>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_wire.h"

Q_LOGGING_CATEGORY(lcSecureSession, "ulvox.session")

namespace ulvox {

using namespace session_wire;

SecureSessionOptions SecureSessionOptions::lan(std::chrono::milliseconds handshakeTimeout) {
    SecureSessionOptions options;
    options.handshakeTimeout = handshakeTimeout;
    options.allowMeshRelayWhileRecording = true;
    return options;
}

SecureSession::SecureSession(TimerFactory& timers, ProtocolClockFunction clock, FrameLink& link,
                             std::shared_ptr<const MeshIdentity> deviceIdentity, bool initiator,
                             PeerProfile localProfile, std::shared_ptr<const MeshIdentity> publicIdentity,
                             PeerProfile publicProfile, SecureSessionOptions options, QObject* parent)
    : QObject(parent),
      m_link(&link),
      m_timers(timers),
      m_clock(std::move(clock)),
      m_handshake(std::make_unique<SessionHandshake>()),
      m_deviceIdentity(std::move(deviceIdentity)),
      m_publicIdentityOption(std::move(publicIdentity)),
      m_localProfile(std::move(localProfile)),
      m_publicProfileOption(std::move(publicProfile)),
      m_initiator(initiator),
      m_options(std::move(options)),
      m_scheduler(std::make_unique<TransmissionScheduler>(TransmissionScheduler::kSessionBudget,
                                                          TransmissionScheduler::kSessionReservation)) {
    if (!m_deviceIdentity || !m_publicIdentityOption) throw ArgumentError("Missing session identity");
    m_inbound = OperationChain(m_tasks.token());
    m_writeChain = OperationChain(m_tasks.token());
    m_datagramChain = OperationChain(m_tasks.token());
    // Frames that arrive before the session subscribes wait in order, as on
    // a stream that has no listener yet.
    m_linkConnections.push_back(QObject::connect(&link, &FrameLink::received, this, [this](const FrameLinkItem& item) {
        if (const auto* bytes = std::get_if<Bytes>(&item)) {
            onLinkItem(Incoming(*bytes));
        } else {
            onLinkItem(Incoming(std::get<std::string>(item)));
        }
    }));
    m_linkConnections.push_back(
        QObject::connect(&link, &FrameLink::ended, this, [this] { onLinkItem(Incoming(LinkEnded{})); }));
    m_linkConnections.push_back(
        QObject::connect(&link, &QObject::destroyed, this, [this] { onLinkItem(Incoming(LinkEnded{})); }));
    if (link.hasEnded()) onLinkItem(Incoming(LinkEnded{}));
}

SecureSession::~SecureSession() {
    m_disposing = true;
    for (const auto& connection : m_linkConnections) QObject::disconnect(connection);
    // Owned and token-bound waits end now, while every member still exists.
    m_tasks.cancel();
    m_scheduler->close();
    m_handshake->destroy();
    if (m_state != SessionState::closed && m_options.gathering) m_options.gathering->retire();
}

// --- start ---------------------------------------------------------------

void SecureSession::validateStart() const {
    const auto& o = m_options;
    if (o.gathering) {
        const bool rolesMatch = o.gathering->initiator() == m_initiator &&
                                !(m_initiator && o.gathering->requiresUserRequest() && !o.requestedByUser);
        const bool plain = !o.verificationOnly && !o.requireCodeApproval && !o.requireCodeApprovalFor &&
                           !o.supportsSociable && !o.localWaveBand && !o.supportsBleTalkieLive &&
                           !o.supportsContactCards && !o.supportsDeferredPrekeys && !o.supportsPrivateInternet &&
                           !o.supportsPrivateReactions;
        if (!rolesMatch || !plain) throw ArgumentError("Invalid gathering session purpose");
    }
    validateWaveOptions();
    if (o.keepAliveInterval <= std::chrono::milliseconds::zero() || o.keepAliveInterval > o.keepAliveTimeout) {
        throw ArgumentError("Invalid session keep-alive timing");
    }
}

QCoro::Task<void> SecureSession::start() {
    validateStart();
    if (m_started || m_state == SessionState::closed) throw StateError("Session already started or closed");
    m_started = true;

    m_publicIdentity = m_publicIdentityOption;
    m_publicLocal = m_publicProfileOption;
    if (m_options.gathering) {
        if (!m_options.gathering->acceptsLocal(*m_deviceIdentity, m_publicLocal)) {
            throw StateError("Gathering keys are unavailable");
        }
        m_publicLocal = reducedGroupProfile(m_publicLocal);
    }
    m_handshake->prepareReveal(*m_publicIdentity, [this](const Bytes& key) { return buildHello(key); });

    if (!m_link) throw StateError(kFrameLinkClosed);
    co_await withCancellation(m_tasks.token(), m_link->ready());
    if (m_state == SessionState::closed) co_return;
    if (!gatheringCurrent()) throw StateError("Gathering pairing retired");

    armDeadline(m_options.handshakeTimeout, "Handshake timed out");
    ValueMap commit{{"type", "commit"}, {"version", kProtocolVersion}, {"hash", m_handshake->localCommitment()}};
    if (m_options.commitAdmission) {
        if (auto admission = m_options.commitAdmission(m_handshake->localCommitment())) {
            commit.append("lanAdmission", std::move(*admission));
        }
    }
    // The commit goes out before any frame is handled: an early peer commit
    // would otherwise be answered with a reveal that overtakes it.
    co_await writeControl(std::move(commit));
    if (m_state == SessionState::closed) co_return;
    subscribe();
}

ValueMap SecureSession::buildHello(const Bytes& ephemeralKey) const {
    ValueMap hello{{"version", kProtocolVersion},
                   {"initiator", m_initiator},
                   {"verificationOnly", m_options.verificationOnly}};
    if (m_options.gathering) hello.append("type", m_options.gathering->revealType());
    hello.append("supportsSessionPolicy", true);
    hello.append("supportsConsent", true);
    hello.append("supportsGroups", true);
    hello.append("supportsGroupMedia", true);
    if (m_options.supportsSociable) hello.append("supportsSociable", true);
    hello.append("supportsBinary", true);
    hello.append("supportsNoiseXX", true);
    hello.append("wireVersion", kProtocolVersion);
    hello.append("requestedConversation", m_options.requestedByUser);
    hello.append("profile", m_publicLocal.toJson());
    hello.append("key", base64Key(ephemeralKey));
    hello.append("nonce", randomNonceText());
    return hello;
}

// --- incoming frames -----------------------------------------------------

void SecureSession::onLinkItem(Incoming item) {
    if (!m_subscribed) {
        m_buffered.push_back(std::move(item));
        return;
    }
    m_inbound.run([this, item = std::move(item)]() mutable { return handleIncoming(std::move(item)); });
}

void SecureSession::deliverFrame(SecureSessionFrame frame) { onLinkItem(Incoming(std::move(frame))); }

void SecureSession::subscribe() {
    m_subscribed = true;
    for (auto& item : std::exchange(m_buffered, {})) onLinkItem(std::move(item));
}

QCoro::Task<void> SecureSession::handleIncoming(Incoming item) {
    if (m_state == SessionState::closed) co_return;
    std::exception_ptr failure;
    try {
        co_await handleFrame(std::move(item));
    } catch (...) {
        failure = std::current_exception();
    }
    // A session being destroyed only unwinds.
    if (failure && !m_tasks.isCancelled()) closeAfterReceiveFailure(failure);
}

void SecureSession::closeAfterReceiveFailure(std::exception_ptr failure) {
    std::string reason = kInvalidConnection;
    try {
        std::rethrow_exception(failure);
    } catch (const RetiredWaveWrite&) {
        // The wave was retired under a write: it stays quiet until the
        // deadline or its owner closes the session.
        qCDebug(lcSecureSession) << "retired wave write ignored";
        return;
    } catch (const FormatError& error) {
        if (isUpdateRequired(error.message())) reason = error.message();
        qCDebug(lcSecureSession) << "session frame refused:" << error.what();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "session frame failed:" << error.what();
    }
    // The peer is not told its exact fault.
    (void)close(std::move(reason));
}

QCoro::Task<void> SecureSession::handleFrame(Incoming item) {
    if (std::holds_alternative<LinkEnded>(item)) {
        (void)close(kConnectionClosed);
        co_return;
    }
    if (!gatheringCurrent()) throw FormatError("Gathering pairing retired");
    if (std::holds_alternative<std::string>(item)) {
        (void)close(kIncompatibleProtocol);
        co_return;
    }
    std::optional<SecureSessionFrame> meshFrame;
    Bytes bytes;
    if (auto* frame = std::get_if<SecureSessionFrame>(&item)) {
        bytes = frame->bytes();
        meshFrame = std::move(*frame);
    } else {
        bytes = std::move(std::get<Bytes>(item));
    }
    if (!BinaryCodec::isBinary(bytes)) {
        (void)close(kIncompatibleProtocol);
        co_return;
    }
    const auto parsed = BinaryCodec::parse(bytes);
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionControl)) {
        // The payload views `bytes`, which lives until this frame is handled.
        co_await handleBinary(parsed.type, parsed.payload, std::move(meshFrame));
        co_return;
    }
    co_await handleControl(BinaryCodec::decodeMap(parsed.payload));
}

QCoro::Task<void> SecureSession::handleControl(ValueMap control) {
    const auto* type = control.get("type").text();
    if (type && *type == "commit") {
        if (!isInteger(control.get("version"), kProtocolVersion)) {
            (void)close(kIncompatibleProtocol);
            co_return;
        }
        m_handshake->acceptCommitment(control.get("hash"));
        const auto reveal = m_handshake->localReveal();
        ValueMap content{{"type", "reveal"}, {"hello", Bytes(reveal.begin(), reveal.end())}};
        co_await writeControl(std::move(content));
        co_return;
    }
    if (type && *type == "reveal") {
        Value hello = control.get("hello");
        co_await acceptPeerHello(std::move(hello));
        co_return;
    }
    throw FormatError("Unexpected session control");
}

QCoro::Task<void> SecureSession::acceptPeerHello(Value helloValue) {
    const SessionReveal reveal = m_handshake->acceptReveal(helloValue);
    const ValueMap& hello = reveal.hello();
    if (!isInteger(hello.get("version"), kProtocolVersion) || !isTrue(hello.get("supportsNoiseXX")) ||
        !isTrue(hello.get("supportsBinary"))) {
        (void)close(kIncompatibleProtocol);
        co_return;
    }

    const auto* helloType = hello.get("type").text();
    const bool purposeMatches = m_options.gathering
                                    ? helloType && *helloType == m_options.gathering->revealType()
                                    : !(helloType && isGatheringRevealType(*helloType));
    if (!purposeMatches || isTrue(hello.get("initiator")) == m_initiator ||
        isTrue(hello.get("verificationOnly")) != m_options.verificationOnly) {
        throw FormatError("Incompatible session roles");
    }

    const auto* profileMap = hello.get("profile").map();
    if (!profileMap) throw FormatError("Invalid peer profile");
    PeerProfile profile = PeerProfile::fromJson(*profileMap);
    if (m_options.gathering) profile = reducedGroupProfile(profile);
    m_peerHelloProfile = profile;
    m_peerProfile = profile;

    const auto* proof = reveal.proof() ? reveal.proof()->text() : nullptr;
    if (!profile.identity || !proof || !MeshIdentity::verifyBytes(reveal.body(), *proof, *profile.identity) ||
        publicIdOrEmpty(*profile.identity) != profile.id) {
        throw FormatError("Invalid session identity proof");
    }
    if (profile.id == m_publicLocal.id) throw FormatError("Cannot connect to self");
    if (m_options.gathering && !m_options.gathering->acceptsPublicPeer(profile)) {
        throw FormatError("Gathering discovery keys changed");
    }
    if (m_options.admitPublicPeer && !m_options.admitPublicPeer(profile)) {
        (void)close(kPairingCapacityReached);
        co_return;
    }
    if (m_state == SessionState::closed) co_return;

    m_revealAccepted = true;
    m_peerSupportsSessionPolicy = isTrue(hello.get("supportsSessionPolicy"));
    m_peerSupportsGroups = isTrue(hello.get("supportsGroups"));
    m_peerSupportsGroupMedia = isTrue(hello.get("supportsGroupMedia"));
    m_peerSupportsSociable = isTrue(hello.get("supportsSociable"));
    m_peerRequestedConversation = isTrue(hello.get("requestedConversation"));
    if (auto first = m_handshake->connect(m_initiator, *m_publicIdentity, reveal)) co_await writeFrame(std::move(*first));
}

QCoro::Task<void> SecureSession::handleBinary(int type, ByteView payload, std::optional<SecureSessionFrame> frame) {
    if (m_datagramMode) throw FormatError("Ordered frame on a datagram session");
    NoiseXX* noise = m_handshake->noise();
    if (!noise) throw FormatError("Unnegotiated binary session");

    if (type == static_cast<int>(BinaryFrameType::noiseHandshake) && !noise->isComplete()) {
        auto step = m_handshake->receive(payload, [this]() -> std::optional<std::string> {
            if (!m_peerHelloProfile || !m_peerHelloProfile->identity) return std::nullopt;
            const auto* recipient = m_peerHelloProfile->identity->get("recipient").text();
            return recipient ? std::optional<std::string>(*recipient) : std::nullopt;
        });
        if (step.reply) co_await writeFrame(std::move(*step.reply));
        if (step.complete && m_state != SessionState::closed) {
            m_recognitionSecret = std::move(step.recognitionSecret);
            co_await handshakeCompleted(std::move(step.verificationCode));
        }
        co_return;
    }
    if (type == static_cast<int>(BinaryFrameType::sessionRecord) && usesNoise() && m_verificationCode) {
        ValueMap content = BinaryCodec::decodeMap(noise->receiveCipher()->decrypt(payload));
        co_await receiveContent(std::move(content), std::move(frame));
        co_return;
    }
    throw FormatError("Unexpected binary session frame");
}

QCoro::Task<void> SecureSession::handshakeCompleted(std::string code) {
    m_verificationCode = std::move(code);
    if (sociableSession()) {
        armSociableDeadline();
        m_handshake->discardSharedSecret();
        co_await startWaveExchange();
        co_return;
    }
    // Only a sociable peer can see a wave.
    if (m_options.localWaveBand) retireWaveQuietly();
    co_await openConsentPhase();
}

// --- writing -------------------------------------------------------------

QCoro::Task<void> SecureSession::writeFrame(Bytes frame) {
    if (!gatheringCurrent()) throw StateError("Gathering pairing retired");
    if (!m_link) throw StateError(kFrameLinkClosed);
    co_await withCancellation(m_tasks.token(), m_link->write(std::move(frame)));
}

QCoro::Task<void> SecureSession::writeControl(ValueMap control) {
    co_await writeFrame(BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control)));
}

// --- timers --------------------------------------------------------------

void SecureSession::armDeadline(std::chrono::milliseconds duration, std::string reason) {
    if (!m_deadline) {
        m_deadline = m_timers.createSingleShot(duration);
        QObject::connect(m_deadline.get(), &Timer::fired, this, [this] { (void)close(m_deadlineReason); });
    }
    m_deadline->stop();
    m_deadlineReason = std::move(reason);
    m_deadline->start(duration);
}

void SecureSession::armSociableDeadline() {
    if (m_sociableDeadlineArmed) return;
    m_sociableDeadlineArmed = true;
    armDeadline(m_options.pairingTimeout, kPairingTimedOut);
}

void SecureSession::cancelTimers() {
    if (m_deadline) m_deadline->stop();
    if (m_keepAlive) m_keepAlive->stop();
}

void SecureSession::startKeepAlive() {
    if (!m_options.keepAlive || m_options.gathering || m_keepAlive) return;
    m_keepAlive = m_timers.createPeriodic(m_options.keepAliveInterval);
    QObject::connect(m_keepAlive.get(), &Timer::fired, this, [this] { keepAliveTick(); });
    m_keepAlive->start();
}

void SecureSession::keepAliveTick() {
    if (m_state == SessionState::closed) return;
    if (m_clock() - m_lastReceived < m_options.keepAliveTimeout) {
        m_tasks.start([this] { return sendKeepAlivePing(); }, "keep-alive ping");
    } else {
        (void)close("Peer stopped responding");
    }
}

QCoro::Task<void> SecureSession::sendKeepAlivePing() {
    std::exception_ptr failure;
    try {
        SealOptions options;
        options.priority = TransmissionPriority::control;
        ValueMap content{{"kind", "ping"}};
        co_await seal(std::move(content), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !m_tasks.isCancelled()) {
        (void)close("Send failed");
        std::rethrow_exception(failure);
    }
}

// --- closing -------------------------------------------------------------

SharedResult<void> SecureSession::close(std::string reason) {
    if (m_closing) return *m_closing;
    if (m_disposing) return SharedResult<void>::completed();
    const bool neverLiveWave = waveSession() && !isLive();
    SharedResult<void> done;
    m_closing = done;
    m_state = SessionState::closed;
    m_peerConfirmation.complete(false);
    if (m_options.gathering) m_options.gathering->retire();
    m_scheduler->close();
    m_closeReason = std::move(reason);
    cancelTimers();
    m_handshake->destroy();
    m_window.clear();
    if (m_readPermit) m_readPermit->close();
    for (const auto& connection : std::exchange(m_linkConnections, {})) QObject::disconnect(connection);
    m_inbound.close(kSessionClosed);
    m_buffered.clear();

    QPointer<SecureSession> self(this);
    Q_EMIT stateChanged(SessionState::closed);
    if (!self) return done;
    // A wave that never became live leaves nothing worth flushing to the peer.
    if (neverLiveWave && m_link) m_linkClosing = SharedResult<void>::fromTask(m_link->close());
    m_tasks.start([this, done, neverLiveWave] { return finishClose(done, neverLiveWave); }, "session close");
    return done;
}

QCoro::Task<void> SecureSession::finishClose(SharedResult<void> done, bool neverLiveWave) {
    const auto token = m_tasks.token();
    std::exception_ptr failure;
    try {
        if (m_linkClosing) {
            co_await m_linkClosing->wait(token);
        } else if (m_link) {
            co_await withCancellation(token, m_link->close());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    token.throwIfCancelled();
    if (m_options.gathering || neverLiveWave) co_await m_writeChain.drained().wait(token);
    if (m_localRecording) {
        try {
            co_await m_localRecording->wait(token);
        } catch (...) {
            token.throwIfCancelled();
        }
    }
    co_await m_pendingWaveOperations.drained(token);
    co_await m_pendingWavePhotoSends.drained(token);
    Q_EMIT finished();
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// --- small predicates ----------------------------------------------------

bool SecureSession::gatheringCurrent() const { return !m_options.gathering || m_options.gathering->current(); }

bool SecureSession::sociableSession() const { return m_options.supportsSociable && m_peerSupportsSociable; }

std::string SecureSession::connectionId() const { return m_handshake->transcript().value_or(std::string()); }

bool SecureSession::usesNoise() const {
    const NoiseXX* noise = m_handshake->noise();
    return noise && noise->isComplete() && !noise->destroyed();
}

QMetaObject::Connection SecureSession::connectGatheringPackets(
    QObject* context, std::function<void(const ReceivedSessionPacket&)> receiver) {
    if (!m_options.gathering) throw StateError("This is not a gathering session");
    return QObject::connect(this, &SecureSession::gatheringPacketReceived, context, std::move(receiver));
}

}  // namespace ulvox
