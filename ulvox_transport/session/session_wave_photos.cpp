// The wave photos of a pending wave.
#include "ulvox_transport/session/session_wave_photos.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_waves.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

namespace {

// Query and request come from the side that reads a photo; every other method is treated as coming
// from the side that serves one.
bool isWavePhotoReadersMethod(ProfilePhotoMethod method) {
    return method == ProfilePhotoMethod::query || method == ProfilePhotoMethod::request;
}

}  // namespace

SessionWavePhotos::SessionWavePhotos(Host& host, const SecureSessionOptions& options, TaskOwner& tasks)
    : m_host(host), m_options(options), m_tasks(tasks) {}

bool SessionWavePhotos::peerPhotoAvailable() const {
    // The presence has three states: unset until the peer has told it, then true or false. Only
    // true counts as available.
    return m_phase != Phase::finished && m_host.waves().incomingVisible() && m_peerPresence == true;
}

bool SessionWavePhotos::admitsReader(const WavePhotoReadPermit* permit) const {
    // Compares identity, so a permit replaced by a later beginRead is no longer admitted even if
    // its holder keeps it.
    return m_readPermit.get() == permit && m_host.waves().incomingVisible() && m_peerPresence == true;
}

bool SessionWavePhotos::canServe() const {
    const auto& waves = m_host.waves();
    // Serving requires that this side announced a photo: an unset presence and an announced
    // `false` both refuse. A peer without a band needs no visible wave, a peer with one does.
    return m_options.localWaveBand && m_localPresenceSent == true && waves.ready() &&
           (!waves.peerBand() || waves.incomingVisible());
}

void SessionWavePhotos::closeReadPermit() {
    if (m_readPermit) m_readPermit->close();
}

QCoro::Task<void> SessionWavePhotos::sendsDrained() const { co_await m_sends.drained(m_tasks.token()); }

// --- sending ---------------------------------------------------------------

SharedResult<void> SessionWavePhotos::sendPresence(bool hasPhoto, std::function<bool()> current) {
    const auto& waves = m_host.waves();
    const bool allowed = m_options.localWaveBand && waves.ready() &&
                         (!waves.peerBand() || waves.incomingVisible()) && !m_localPresenceSent &&
                         m_phase != Phase::finished;
    if (!allowed) return SharedResult<void>::failed(WavePhotoUnavailable());
    // Recorded before the send is started, so a second call is refused while the first is still on
    // its way, and also after it failed.
    m_localPresenceSent = hasPhoto;
    QPointer<SecureSession> self(&m_host.publicSession());
    // The waves and the options live as long as the session.
    std::function<bool()> predicate = [self, liveWaves = &waves, options = &m_options,
                                       current = std::move(current)] {
        // `self` must be tested first: the plain pointers used below are valid only while the
        // session exists.
        if (!self || (current && !current())) return false;
        return options->localWaveBand && liveWaves->ready() &&
               (!liveWaves->peerBand() || liveWaves->incomingVisible());
    };
    return sendPayload(SessionWavePhoto::presence(hasPhoto), std::move(predicate), {});
}

std::shared_ptr<WavePhotoReadPermit> SessionWavePhotos::beginRead(std::function<bool()> current) {
    if (m_phase != Phase::open || !peerPhotoAvailable()) throw WavePhotoUnavailable();
    // One reader at a time, including its sends still in flight.
    if (m_readPermit && (m_readPermit->current() || m_sends.ownedBy(m_readPermit.get()))) {
        throw WavePhotoUnavailable();
    }
    std::shared_ptr<WavePhotoReadPermit> permit(
        new WavePhotoReadPermit(&m_host.publicSession(), this, std::move(current)));
    // Stored before it is asked whether it is current, because admitsReader accepts only the
    // permit stored here.
    m_readPermit = permit;
    if (!permit->current()) throw WavePhotoUnavailable();
    return permit;
}

SharedResult<void> SessionWavePhotos::send(const ProfilePhotoControl& control, std::function<bool()> current,
                                           std::shared_ptr<WavePhotoReadPermit> read) {
    const auto method = control.method();
    const bool reader = isWavePhotoReadersMethod(method);
    bool allowed = false;
    if (reader) {
        // A request must name the photo last queried through this permit: after a query for A, a
        // request for A passes and one for B fails.
        allowed = read && read->m_photos == this && read->current() &&
                  (method != ProfilePhotoMethod::request || read->photoId() == control.id());
    } else {
        allowed = canServe();
    }
    if (!allowed || m_phase == Phase::finished || !m_host.waves().ready()) {
        return SharedResult<void>::failed(WavePhotoUnavailable());
    }
    // `read` cannot be null here, since a reader's method was allowed only with a permit. The id
    // also decides which of the peer's controls receive() accepts.
    if (method == ProfilePhotoMethod::query) read->m_photoId = control.id();

    QPointer<SecureSession> self(&m_host.publicSession());
    std::function<bool()> predicate;
    if (reader) {
        // Capturing the permit keeps it alive for as long as the queued send may ask about it.
        predicate = [current = std::move(current), read] { return (!current || current()) && read->current(); };
    } else {
        predicate = [self, photos = this, current = std::move(current)] {
            return (!current || current()) && self && photos->canServe();
        };
    }
    // A reader's sends are registered under its permit, which is how beginRead finds them; served
    // photos have no owner.
    return sendPayload(SessionWavePhoto::control(control), std::move(predicate), reader ? read : nullptr);
}

SharedResult<void> SessionWavePhotos::sendPayload(SessionWavePhoto message, std::function<bool()> current,
                                                  std::shared_ptr<WavePhotoReadPermit> owner) {
    // The predicate travels to the photo link, which may ask it late.
    QPointer<SecureSession> self(&m_host.publicSession());
    std::function<bool()> predicate = [self, waves = &m_host.waves(), options = &m_options,
                                       current = std::move(current)] {
        if (!self) return false;
        try {
            const auto& egressCurrent = options->wavePhotoEgressCurrent;
            // The link's own check is looked up at each call, and a missing one counts as a
            // refusal. An exception from any of these checks is turned into a plain no.
            return current() && waves->ready() && egressCurrent && egressCurrent();
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave photo check failed:" << error.what();
            return false;
        }
    };
    // Asked once up front so that a hopeless send fails at once; the same predicate then guards
    // the record before and after encryption.
    if (m_phase == Phase::finished || !m_options.writeWavePhoto || !predicate()) {
        return SharedResult<void>::failed(WavePhotoUnavailable());
    }
    // Registered before the task starts, so that end() cannot find the sends drained while this
    // one is still waiting to run.
    auto registration = std::make_shared<PendingWaveWork::Registration>(m_sends.add(std::move(owner)));
    return m_tasks.run([this, registration = std::move(registration), message = std::move(message),
                                  predicate = std::move(predicate)]() mutable {
        return runSend(std::move(registration), std::move(message), std::move(predicate));
    });
}

QCoro::Task<void> SessionWavePhotos::runSend(std::shared_ptr<PendingWaveWork::Registration> registration,
                                             SessionWavePhoto message, std::function<bool()> current) {
    std::exception_ptr failure;
    try {
        RecordSealOptions options;
        options.priority = TransmissionPriority::media;
        options.isCurrent = current;
        options.withdrawal = RecordWithdrawal::wavePhotoUnavailable;
        options.retireWriteFailure = true;
        // Photos go out over the wave-photo link, not the session's own.
        options.writer = [writePhoto = m_options.writeWavePhoto, current](Bytes frame) {
            return writePhoto(std::move(frame), current);
        };
        ValueMap content = message.write();
        const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(options));
        // A retired wave is thrown as an error here and reaches the caller as
        // WavePhotoUnavailable, like other failures.
        requireWritten(outcome);
    } catch (const OperationCancelled&) {
        // Cancellation keeps its own type, so the task's owner can tell it from a photo that could
        // not be sent.
        failure = std::current_exception();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "wave photo send failed:" << error.what();
        failure = std::make_exception_ptr(WavePhotoUnavailable());
    }
    // Retiring and closing wait for this registration, not for the frame.
    registration.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SessionWavePhotos::end() {
    // `finishing` refuses new reads, while sends are still allowed, so those made during the
    // finish callback can go out.
    m_phase = Phase::finishing;
    const auto& finish = m_options.finishWavePhotos;
    if (finish) co_await withCancellation(m_tasks.token(), finish());
    // Drained after the callback, so that sends it started are waited for too; only then does
    // `finished` refuse further ones.
    co_await m_sends.drained(m_tasks.token());
    m_phase = Phase::finished;
    closeReadPermit();
}

// --- receiving -------------------------------------------------------------

void SessionWavePhotos::receive(const SessionWavePhoto& message, const std::optional<SecureSessionFrame>& frame) {
    const auto& waves = m_host.waves();
    // A photo this early breaks the protocol and throws; the later refusals in this method only
    // drop the message.
    if (!waves.exchangeStarted() || !waves.waveSession()) throw FormatError("Photo before conversation request");

    // Photos are only taken from the wave-photo link, never from whatever
    // else may carry session records.
    bool throughPhotoLink = false;
    // Without an ingress check in the options the flag stays false and the photo is dropped.
    if (const auto& ingressCurrent = m_options.wavePhotoIngressCurrent) {
        try {
            throughPhotoLink = ingressCurrent(frame ? frame->directIngress() : nullptr);
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave photo ingress check failed:" << error.what();
        }
    }
    if (!throughPhotoLink) {
        qCDebug(lcSecureSession) << "wave photo dropped: not from the wave-photo link";
        return;
    }
    if (!waves.ready()) return;

    const ReceivedWavePhoto& photo = message.photo;
    bool accepted = false;
    if (photo.method == WavePhotoMethod::control) {
        if (isWavePhotoReadersMethod(photo.control->method)) {
            // A query or request from the peer asks for this side's photo, so it is judged by
            // whether this side can serve.
            accepted = canServe();
        } else {
            // Other controls answer a read of ours and must match the open permit's photo id, so a
            // late answer about an earlier photo is dropped.
            accepted = m_readPermit && m_readPermit->current() && m_readPermit->photoId() == photo.control->id;
        }
    } else if (waves.peerBand() && waves.incomingVisible() && !m_peerPresence) {
        // Taken once: with the presence set, a second announcement fails the condition above and
        // is dropped, even if it says something else.
        m_peerPresence = photo.presence;
        accepted = true;
    }
    if (!accepted) {
        qCDebug(lcSecureSession) << "wave photo dropped: not wanted now";
        return;
    }
    m_host.emitWavePhotoReceived(photo);
}

}  // namespace ulvox
