// The waves of a sociable secure session.
#include "ulvox_transport/session/session_waves.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_consent_exchange.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_wave_photos.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

using namespace session_wire;

// Waves leave through startExchange and arrive through receive. Both end in prepare, which goes on
// only once the two waves are known. Host, options and task owner are kept as references, so they
// must outlive this object.
SessionWaves::SessionWaves(Host& host, const SecureSessionOptions& options, TaskOwner& tasks)
    : m_host(host), m_options(options), m_tasks(tasks) {}

// --- options and predicates ------------------------------------------------

void SessionWaves::validateOptions(const SecureSessionOptions& o) {
    // A local band needs a user request, sociable support and a currentWaveBand source, and
    // excludes verification-only sessions and code approval. Without a local band nothing is
    // checked here.
    if (o.localWaveBand && (!o.requestedByUser || !o.supportsSociable || !o.currentWaveBand || o.verificationOnly ||
                            o.requireCodeApproval)) {
        throw ArgumentError(kUnavailableConversationRequest);
    }
}

bool SessionWaves::waveSession() const { return m_options.localWaveBand || m_peerBand; }

bool SessionWaves::pendingWaveSession() const { return waveSession() && !m_host.sessionLive(); }

// Any doubt hides the wave: a missing source, an empty answer and a std::exception from the source
// all count as not visible.
bool SessionWaves::bandVisible(WaveAgeBand band) const {
    const auto& currentBand = m_options.currentWaveBand;
    if (!currentBand) return false;
    try {
        return currentBand() == band;
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "current wave band unavailable:" << error.what();
        return false;
    }
}

bool SessionWaves::current() const {
    const auto& localBand = m_options.localWaveBand;
    // The local band wins when both sides waved. With local band A and peer band B, current()
    // tests only A, which is why incomingVisible() also tests B.
    const auto band = localBand ? localBand : m_peerBand;
    if (retired() || m_host.consentExchange().declined() || m_host.sessionClosed() ||
        m_host.consentExchange().codeApprovalRequired() || !band) {
        return false;
    }
    return bandVisible(*band);
}

bool SessionWaves::pending() const {
    return m_exchangeStarted && waveSession() && !m_host.sessionLive() && !m_host.sessionClosed();
}

bool SessionWaves::ready() const {
    // m_ready is never cleared. Retirement, closing or a changed band still turns this false,
    // because pending() and current() are asked again on each call.
    return pending() && m_ready && m_host.consentExchange().readyCode() && current();
}

bool SessionWaves::incomingVisible() const { return m_peerBand && ready() && bandVisible(*m_peerBand); }

std::optional<PendingWaveWork::Registration> SessionWaves::ownOperation() {
    if (!pendingWaveSession()) return std::nullopt;
    // The work counts as running for as long as the caller holds the registration, and awaitWork
    // waits for it.
    return m_operations.add();
}

QCoro::Task<void> SessionWaves::operationsDrained() const { co_await m_operations.drained(m_tasks.token()); }

// --- the wave exchange -----------------------------------------------------

QCoro::Task<SealOutcome> SessionWaves::startExchange() {
    const auto band = m_options.localWaveBand;
    // Without a local band an empty wave is still sent, since prepare needs a wave from both
    // sides. With one, the wave goes out only if the code policy was computed and the wave is
    // current.
    bool send = !band;
    if (band) {
        try {
            m_host.consentExchange().computeLocalCodePolicy();
            send = current();
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "wave code policy failed:" << error.what();
        }
    }
    if (!send) {
        retireQuietly();
        co_return SealOutcome::written;
    }
    RecordSealOptions options;
    // The band may stop being visible before the record is written, so the check travels with the
    // write. An empty wave has nothing to go stale.
    if (band) options.isCurrent = [this] { return current(); };
    ValueMap content = SessionWave{band}.write();
    const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(options));
    if (outcome != SealOutcome::written) co_return outcome;
    // Set only after a successful write. If the peer's wave came first, its prepare returned early
    // and the call below carries the exchange on.
    m_waveSent = true;
    const SealOutcome prepared = co_await prepare();
    co_return prepared;
}

QCoro::Task<SealOutcome> SessionWaves::prepare() {
    // Whichever wave completes second gets past this check. The first caller returns written with
    // nothing done, and so does a call after the exchange has started.
    if (!m_waveSent || !m_peerWaveReceived || m_exchangeStarted || m_host.sessionClosed()) {
        co_return SealOutcome::written;
    }
    // Set before the first co_await, so another prepare that runs during the suspension returns at
    // the check above.
    m_exchangeStarted = true;
    if (!waveSession()) {
        // Nobody waved: an ordinary sociable session.
        const SealOutcome outcome = co_await m_host.consentExchange().openPhase();
        co_return outcome;
    }
    bool isCurrent = false;
    try {
        // Computed again because the peer's band is known by now and the local user's view may
        // have changed during the exchange. A failure leaves isCurrent false and retires the wave.
        m_host.consentExchange().computeLocalCodePolicy();
        isCurrent = current();
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "wave code policy failed:" << error.what();
    }
    if (!isCurrent) {
        retireQuietly();
        co_return SealOutcome::written;
    }
    // Must come before the consent exchange is told, because ready() stays false without it.
    m_ready = true;
    co_await m_host.consentExchange().becomeReadyThroughWave();
    co_return SealOutcome::written;
}

QCoro::Task<SealOutcome> SessionWaves::receive(SessionWave wave) {
    // Stored before prepare, which reads it through waveSession() and current().
    m_peerBand = wave.band;
    m_peerWaveReceived = true;
    const SealOutcome outcome = co_await prepare();
    co_return outcome;
}

// --- retiring --------------------------------------------------------------

void SessionWaves::markRetired(Retirement retirement) {
    // writesRetired is final: a later retire() must not weaken it back to retired.
    if (m_retirement != Retirement::writesRetired) m_retirement = retirement;
    m_host.wavePhotos().closeReadPermit();
}

SharedResult<void> SessionWaves::retire() {
    // Marked before the early returns, so current() is false from here on even when there is
    // nothing to wait for.
    markRetired(Retirement::retired);
    // Repeated calls share one result and start only one wait.
    if (m_retiring) return *m_retiring;
    if (!pendingWaveSession() || m_host.sessionClosed()) return SharedResult<void>::completed();
    SharedResult<void> done;
    // Stored before consent is withdrawn, so a nested retire() would get this same result instead
    // of starting over.
    m_retiring = done;
    m_host.consentExchange().withdrawLocalConsent();
    // If the task cannot start, nobody else would settle the result, so it completes here.
    if (!m_tasks.start([this, done] { return awaitWork(done); }, "wave retirement")) done.complete();
    return done;
}

void SessionWaves::retireQuietly() {
    qCDebug(lcSecureSession) << "wave retired";
    (void)retire();
}

// Waits for channel writes, then registered operations, then photo sends. A failure in one skips
// the rest and reaches the callers of retire() through done.
QCoro::Task<void> SessionWaves::awaitWork(SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        const auto token = m_tasks.token();
        co_await m_host.channel().drained().wait(token);
        co_await m_operations.drained(token);
        co_await m_host.wavePhotos().sendsDrained();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// Starts no awaitWork: waiting for the channel to drain from inside one of its own writes would
// never end. A later retire() can still start that wait.
void SessionWaves::retireWrites() {
    m_retirement = Retirement::writesRetired;
    m_host.consentExchange().withdrawLocalConsent();
    m_host.wavePhotos().closeReadPermit();
}

}  // namespace ulvox
