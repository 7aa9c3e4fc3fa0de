/*
 * Funnels every user action through runGuarded, which uses m_acting to let one run at a time. The
 * busy and failed flags are what a screen sees of it. Errors from an action end there as a log
 * line and `failed`, so awaiting callers get no exception from it.
 */
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"

namespace ulvox {

PeerConnectionRequest::PeerConnectionRequest(Fields fields, Actions actions)
    : m_fields(std::move(fields)), m_actions(std::move(actions)) {
    // Only these two are required because block and reset fall back to reject, and a missing
    // verify is ignored by runGuarded.
    if (!m_actions.accept || !m_actions.reject) throw ArgumentError("Request actions are required");
}

PeerConnectionRequest::~PeerConnectionRequest() = default;

QCoro::Task<void> PeerConnectionRequest::accept() { return runGuarded(m_actions.accept); }

QCoro::Task<void> PeerConnectionRequest::reject() { return runGuarded(m_actions.reject); }

QCoro::Task<void> PeerConnectionRequest::block() {
    return runGuarded(m_actions.block ? m_actions.block : m_actions.reject);
}

QCoro::Task<void> PeerConnectionRequest::reset() {
    return runGuarded(m_actions.reset ? m_actions.reset : m_actions.reject);
}

QCoro::Task<void> PeerConnectionRequest::verify() { return runGuarded(m_actions.verify); }

QCoro::Task<void> PeerConnectionRequest::confirmVerification() {
    if (m_fields.verificationOnly && m_actions.verify) return runGuarded(m_actions.verify);
    // Throwing inside an action rather than here lets runGuarded turn the error into `failed`. The
    // co_return is never reached, but it makes the lambda a coroutine, so the exception travels in
    // its task.
    return runGuarded([]() -> QCoro::Task<void> {
        throw StateError(kVerificationBeforeConsent);
        co_return;
    });
}

QCoro::Task<void> PeerConnectionRequest::runGuarded(Action action) {
    if (!action || m_acting) co_return;
    // The flow an action completes may drop the last owner of the request.
    const auto keep = weak_from_this().lock();
    // Set before the first suspension, so a second tap during the await returns at the check
    // above.
    m_acting = true;
    setBusy(true);
    setFailed(false);
    auto running = m_chain.run(std::move(action));
    try {
        co_await running;
    } catch (...) {
        qCWarning(lcAsync, "Request action failed: %s", describeException(std::current_exception()).c_str());
        setBusy(false);
        setFailed(true);
    }
    // Reached after success and failure alike, since the catch swallows the error.
    m_acting = false;
}

// Reading `revision` makes a property binding depend on it, so raiseRevision() has the binding
// evaluated again; the channel and session calls below are plain ones that it cannot observe.
bool PeerConnectionRequest::wavePhotoAvailable() const {
    (void)revision.value();
    const auto& channel = m_fields.wavePhoto;
    if (!channel || !channel->current()) return false;
    const SecureSession* session = channel->session();
    return session != nullptr && session->peerWavePhotoAvailable();
}

void PeerConnectionRequest::setBusy(bool busy) {
    if (m_busy == busy) return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void PeerConnectionRequest::setFailed(bool failed) {
    // Unchanged values emit nothing, so a first attempt's setFailed(false) is silent, while a
    // retry after a failure signals the reset.
    if (m_failed == failed) return;
    m_failed = failed;
    Q_EMIT failedChanged();
}

}  // namespace ulvox
