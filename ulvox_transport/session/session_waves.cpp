// Waves of a sociable secure session: the wave exchange right after the
// handshake, whether a pending wave is still current for the local user,
// retiring it, and the wave photos that travel over the wave-photo link while
// it is ready.
//
// A wave is current only while the local user may see its band, no code
// approval is involved, and nobody declined or closed. Whenever a step finds
// it no longer current, the wave is retired: consent is withdrawn, guarded
// writes fail, and the peer is told nothing.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/profile_photo_wire.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/session/session_wire.h"

Q_DECLARE_LOGGING_CATEGORY(lcSecureSession)

namespace ulvox {

using namespace session_wire;

namespace {

bool isReadersMethod(ProfilePhotoMethod method) {
    return method == ProfilePhotoMethod::query || method == ProfilePhotoMethod::request;
}

}  // namespace

// --- options and predicates ------------------------------------------------

void SecureSession::validateWaveOptions() const {
    const auto& o = m_options;
    if (o.localWaveBand && (!o.requestedByUser || !o.supportsSociable || !o.currentWaveBand || o.verificationOnly ||
                            o.requireCodeApproval)) {
        throw ArgumentError(kUnavailableConversationRequest);
    }
}

bool SecureSession::waveSession() const { return m_options.localWaveBand || m_peerWaveBand; }

bool SecureSession::pendingWaveSession() const { return waveSession() && !isLive(); }

bool SecureSession::bandVisible(WaveAgeBand band) const {
    if (!m_options.currentWaveBand) return false;
    try {
        return m_options.currentWaveBand() == band;
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "current wave band unavailable:" << error.what();
        return false;
    }
}

bool SecureSession::waveCurrent() const {
    const auto band = m_options.localWaveBand ? m_options.localWaveBand : m_peerWaveBand;
    if (m_waveRetired || m_declined || m_state == SessionState::closed || codeApprovalRequired() || !band) {
        return false;
    }
    return bandVisible(*band);
}

bool SecureSession::wavePending() const {
    return m_waveExchangeStarted && waveSession() && !isLive() && m_state != SessionState::closed;
}

bool SecureSession::waveReady() const { return wavePending() && m_waveReady && m_readyCode && waveCurrent(); }

bool SecureSession::incomingWaveVisible() const {
    return m_peerWaveBand && waveReady() && bandVisible(*m_peerWaveBand);
}

bool SecureSession::peerWavePhotoAvailable() const {
    return !m_wavePhotosFinished && incomingWaveVisible() && m_peerPresence == true;
}

bool SecureSession::canServeWavePhoto() const {
    return m_options.localWaveBand && m_localPresenceSent == true && waveReady() &&
           (!m_peerWaveBand || incomingWaveVisible());
}

std::optional<PendingWaveWork::Registration> SecureSession::ownWaveOperation() {
    if (!pendingWaveSession()) return std::nullopt;
    return m_pendingWaveOperations.add();
}

// --- the wave exchange -----------------------------------------------------

QCoro::Task<void> SecureSession::startWaveExchange() {
    const auto band = m_options.localWaveBand;
    bool send = !band;
    if (band) {
        try {
            computeLocalCodePolicy();
            send = waveCurrent();
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave code policy failed:" << error.what();
        }
    }
    if (!send) {
        retireWaveQuietly();
        co_return;
    }
    SealOptions options;
    if (band) options.isCurrent = [this] { return waveCurrent(); };
    ValueMap content{{"kind", "wave"}, {"wave", WavePolicy::encode(band)}};
    co_await seal(std::move(content), std::move(options));
    m_waveSent = true;
    co_await prepareWave();
}

QCoro::Task<void> SecureSession::prepareWave() {
    if (!m_waveSent || !m_peerWaveReceived || m_sociablePrepared || m_state == SessionState::closed) co_return;
    m_waveExchangeStarted = true;
    m_sociablePrepared = true;
    if (!waveSession()) {
        // Nobody waved: an ordinary sociable session.
        co_await openConsentPhase();
        co_return;
    }
    bool current = false;
    try {
        computeLocalCodePolicy();
        current = waveCurrent();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "wave code policy failed:" << error.what();
    }
    if (!current) {
        retireWaveQuietly();
        co_return;
    }
    m_waveReady = true;
    m_consentPrepared = true;
    co_await becomeReadyForConsent();
}

QCoro::Task<void> SecureSession::receiveWave(const ValueMap& content) {
    if (!m_options.supportsSociable || !m_peerSupportsSociable || m_peerWaveReceived) {
        throw FormatError("Invalid conversation request policy");
    }
    m_peerWaveBand = WavePolicy::read(content.get("wave"));
    m_peerWaveReceived = true;
    co_await prepareWave();
}

// --- retiring --------------------------------------------------------------

SharedResult<void> SecureSession::retireWave() {
    m_waveRetired = true;
    if (m_readPermit) m_readPermit->close();
    if (m_waveRetirement) return *m_waveRetirement;
    if (!pendingWaveSession() || m_state == SessionState::closed) return SharedResult<void>::completed();
    SharedResult<void> done;
    m_waveRetirement = done;
    m_consent.localConsent = false;
    if (!m_tasks.start([this, done] { return awaitWaveWork(done); }, "wave retirement")) done.complete();
    return done;
}

void SecureSession::retireWaveQuietly() {
    qCDebug(lcSecureSession) << "wave retired";
    (void)retireWave();
}

QCoro::Task<void> SecureSession::awaitWaveWork(SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        const auto token = m_tasks.token();
        co_await m_writeChain.drained().wait(token);
        co_await m_pendingWaveOperations.drained(token);
        co_await m_pendingWavePhotoSends.drained(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

void SecureSession::retireWaveWrites() {
    m_waveRetired = true;
    m_waveWritesRetired = true;
    m_consent.localConsent = false;
    if (m_readPermit) m_readPermit->close();
    throw RetiredWaveWrite();
}

// --- sending wave photos ---------------------------------------------------

SharedResult<void> SecureSession::sendWavePhotoPresence(bool hasPhoto, std::function<bool()> current) {
    const bool allowed = m_options.localWaveBand && waveReady() && (!m_peerWaveBand || incomingWaveVisible()) &&
                         !m_localPresenceSent && !m_wavePhotosFinished;
    if (!allowed) return SharedResult<void>::failed(WavePhotoUnavailable());
    m_localPresenceSent = hasPhoto;
    QPointer<SecureSession> self(this);
    std::function<bool()> predicate = [self, current = std::move(current)] {
        return self && (!current || current()) && self->m_options.localWaveBand && self->waveReady() &&
               (!self->m_peerWaveBand || self->incomingWaveVisible());
    };
    return sendWavePhotoPayload(WavePhotoWire::presence(hasPhoto), std::move(predicate), {});
}

std::shared_ptr<WavePhotoReadPermit> SecureSession::beginWavePhotoRead(std::function<bool()> current) {
    if (m_wavePhotosFinished || m_wavePhotosFinishing || !peerWavePhotoAvailable()) throw WavePhotoUnavailable();
    // One reader at a time, including its sends still in flight.
    if (m_readPermit && (m_readPermit->current() || m_pendingWavePhotoSends.ownedBy(m_readPermit.get()))) {
        throw WavePhotoUnavailable();
    }
    std::shared_ptr<WavePhotoReadPermit> permit(new WavePhotoReadPermit(*this, std::move(current)));
    m_readPermit = permit;
    if (!permit->current()) throw WavePhotoUnavailable();
    return permit;
}

SharedResult<void> SecureSession::sendWavePhoto(const ProfilePhotoControl& control, std::function<bool()> current,
                                                std::shared_ptr<WavePhotoReadPermit> read) {
    const auto method = control.method();
    const bool reader = isReadersMethod(method);
    bool allowed = false;
    if (reader) {
        allowed = read && read->m_session == this && read->current() &&
                  (method != ProfilePhotoMethod::request || read->photoId() == control.id());
    } else {
        allowed = canServeWavePhoto();
    }
    if (!allowed || m_wavePhotosFinished || !waveReady()) return SharedResult<void>::failed(WavePhotoUnavailable());
    if (method == ProfilePhotoMethod::query) read->m_photoId = control.id();

    QPointer<SecureSession> self(this);
    std::function<bool()> predicate;
    if (reader) {
        predicate = [current = std::move(current), read] { return (!current || current()) && read->current(); };
    } else {
        predicate = [self, current = std::move(current)] {
            return (!current || current()) && self && self->canServeWavePhoto();
        };
    }
    return sendWavePhotoPayload(WavePhotoWire::control(control), std::move(predicate), reader ? read : nullptr);
}

SharedResult<void> SecureSession::sendWavePhotoPayload(Value payload, std::function<bool()> current,
                                                       std::shared_ptr<WavePhotoReadPermit> owner) {
    // The predicate travels to the photo link, which may ask it late.
    QPointer<SecureSession> self(this);
    std::function<bool()> predicate = [self, current = std::move(current)] {
        if (!self) return false;
        try {
            const auto& egressCurrent = self->m_options.wavePhotoEgressCurrent;
            return current() && self->waveReady() && egressCurrent && egressCurrent();
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave photo check failed:" << error.what();
            return false;
        }
    };
    if (m_wavePhotosFinished || !m_options.writeWavePhoto || !predicate()) {
        return SharedResult<void>::failed(WavePhotoUnavailable());
    }
    auto registration = std::make_shared<PendingWaveWork::Registration>(m_pendingWavePhotoSends.add(std::move(owner)));
    return m_tasks.run([this, registration = std::move(registration), payload = std::move(payload),
                        predicate = std::move(predicate)]() mutable {
        return runWavePhotoSend(std::move(registration), std::move(payload), std::move(predicate));
    });
}

QCoro::Task<void> SecureSession::runWavePhotoSend(std::shared_ptr<PendingWaveWork::Registration> registration,
                                                  Value payload, std::function<bool()> current) {
    std::exception_ptr failure;
    try {
        SealOptions options;
        options.priority = TransmissionPriority::media;
        options.isCurrent = current;
        options.cancelledBeforeEncryption = std::make_exception_ptr(WavePhotoUnavailable());
        options.retireWriteFailure = true;
        // Photos go out over the wave-photo link, not the session's own.
        options.writer = [writePhoto = m_options.writeWavePhoto, current](Bytes frame) {
            return writePhoto(std::move(frame), current);
        };
        ValueMap content{{"kind", "wavePhoto"}, {"payload", std::move(payload)}};
        co_await seal(std::move(content), std::move(options));
    } catch (const OperationCancelled&) {
        failure = std::current_exception();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "wave photo send failed:" << error.what();
        failure = std::make_exception_ptr(WavePhotoUnavailable());
    }
    // Retiring and closing wait for this registration, not for the frame.
    registration.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SecureSession::endWavePhotos() {
    m_wavePhotosFinishing = true;
    if (m_options.finishWavePhotos) co_await withCancellation(m_tasks.token(), m_options.finishWavePhotos());
    co_await m_pendingWavePhotoSends.drained(m_tasks.token());
    m_wavePhotosFinished = true;
    if (m_readPermit) m_readPermit->close();
}

// --- receiving wave photos -------------------------------------------------

void SecureSession::receiveWavePhoto(const ValueMap& content, const std::optional<SecureSessionFrame>& frame) {
    if (isLive() || m_wavePhotosFinished || m_wavePhotosFinishing) return;
    ReceivedWavePhoto photo = WavePhotoWire::read(content.get("payload"));
    if (!m_waveExchangeStarted || !waveSession()) throw FormatError("Photo before conversation request");

    // Photos are only taken from the wave-photo link, never from whatever
    // else may carry session records.
    bool throughPhotoLink = false;
    if (m_options.wavePhotoIngressCurrent) {
        try {
            throughPhotoLink = m_options.wavePhotoIngressCurrent(frame ? frame->directIngress() : nullptr);
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave photo ingress check failed:" << error.what();
        }
    }
    if (!throughPhotoLink) {
        qCDebug(lcSecureSession) << "wave photo dropped: not from the wave-photo link";
        return;
    }
    if (!waveReady()) return;

    bool accepted = false;
    if (photo.method == WavePhotoMethod::control) {
        if (isReadersMethod(photo.control->method)) {
            accepted = canServeWavePhoto();
        } else {
            accepted = m_readPermit && m_readPermit->current() && m_readPermit->photoId() == photo.control->id;
        }
    } else if (m_peerWaveBand && incomingWaveVisible() && !m_peerPresence) {
        m_peerPresence = photo.presence;
        accepted = true;
    }
    if (!accepted) {
        qCDebug(lcSecureSession) << "wave photo dropped: not wanted now";
        return;
    }
    Q_EMIT wavePhotoReceived(photo);
}

}  // namespace ulvox
