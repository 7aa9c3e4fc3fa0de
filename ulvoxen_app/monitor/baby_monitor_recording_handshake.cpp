// Both sides of the recording handshake and the monitor's reconciliation.
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"

#include <utility>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {
using RecordMethod = BabyMonitorMethod;
}  // namespace

// Keeps a recording agreement in step over the control's signals. The listener holds one pending
// pair whose shared result is completed by the monitor's answer, and after release() a stopping
// pair that is repeated until confirmed. The monitor records what is asked for in m_wanted, and a
// single reconciliation task brings m_indicated to it, acknowledging only after the indicator has
// changed. tick() must be called regularly, since resends, timeouts and retries happen there.
// Losing the current session closes either side.
BabyMonitorRecordingHandshake::BabyMonitorRecordingHandshake(BabyMonitorControl& control,
                                                             BabyMonitorRecordingIndicator* indicator,
                                                             std::function<void()> changed)
    : m_control(control), m_indicator(indicator), m_changed(std::move(changed)) {
    if ((control.role() == BabyMonitorRole::monitor) != (indicator != nullptr)) {
        throw ArgumentError("Recording indicator belongs to the monitor");
    }
    m_incoming = QObject::connect(&m_control, &BabyMonitorControl::signalAccepted,
                                  [this](const BabyMonitorSignal& signal) { receive(signal); });
    m_changes = QObject::connect(&m_control, &BabyMonitorControl::changed, [this] {
        if (!m_closed && !m_control.current()) closeNow();
    });
}

BabyMonitorRecordingHandshake::~BabyMonitorRecordingHandshake() {
    // The connected lambdas capture this without a context object, so Qt would not drop them by
    // itself. An indicator still shown is not hidden here; that takes close().
    QObject::disconnect(m_incoming);
    QObject::disconnect(m_changes);
}

bool BabyMonitorRecordingHandshake::live() const { return !m_closed && m_control.liveAudio(); }

void BabyMonitorRecordingHandshake::notify() {
    if (m_changed) m_changed();
}

void BabyMonitorRecordingHandshake::completeAuthorization(bool accepted) {
    // The first answer stands: a stop arriving after an accepted request does not turn that result
    // into a refusal.
    if (m_authorization && !m_authorization->isFinished()) m_authorization->complete(accepted);
}

// --- listener ---------------------------------------------------------------------

SharedResult<bool> BabyMonitorRecordingHandshake::request(const std::string& token, std::function<bool()> current,
                                                          bool video) {
    if (!live() || monitorSide() || !current || !current() || (video && !m_control.canRecordVideo())) {
        return SharedResult<bool>::completed(false);
    }
    const Pair pair{token, video};
    // One pair is held until release(). Asking again for the same pair while it is unanswered
    // joins the same result; a different pair, or one already answered, gets false.
    if (!m_pendingPair) {
        m_pendingPair = pair;
        m_monitorStopped = false;
        m_requestCurrent = std::move(current);
        m_requestStartedAt = m_control.now();
        m_authorization = SharedResult<bool>();
        // The caller's copy is taken before sending, because m_authorization can be reset while
        // the caller still waits.
        const SharedResult<bool> authorization = *m_authorization;
        sendRequest();
        return authorization;
    }
    if (*m_pendingPair == pair && m_authorization && !m_authorization->isFinished()) return *m_authorization;
    return SharedResult<bool>::completed(false);
}

void BabyMonitorRecordingHandshake::sendRequest() {
    m_lastRequestSentAt = m_control.now();
    // A request the control does not take is refused at once instead of waiting for the timeout.
    if (!m_control.recording(RecordMethod::recordRequest, m_pendingPair->token, m_pendingPair->video)) {
        completeAuthorization(false);
    }
}

void BabyMonitorRecordingHandshake::sendStop() {
    m_lastStopSentAt = m_control.now();
    m_control.recording(RecordMethod::recordStop, m_stopping->token, m_stopping->video);
}

void BabyMonitorRecordingHandshake::release(const std::string& token) {
    if (!m_pendingPair || m_pendingPair->token != token) return;
    const Pair pair = *m_pendingPair;
    // Anyone still waiting gets false before the result is dropped.
    completeAuthorization(false);
    m_pendingPair.reset();
    m_authorization.reset();
    m_requestCurrent = nullptr;
    // The stop is kept in m_stopping so that tick() can repeat it; without a live session there is
    // nobody to tell and nothing is kept.
    if (live()) {
        m_stopping = pair;
        m_stopStartedAt = m_control.now();
        sendStop();
    }
}

// --- both sides ------------------------------------------------------------------

void BabyMonitorRecordingHandshake::receive(const BabyMonitorSignal& signal) {
    if (!live()) return;
    const auto& f = signal.fields();
    if (!f.recording) return;
    const Pair pair{*f.recording, f.mediaVideo};
    const bool* state = f.state ? std::get_if<bool>(&*f.state) : nullptr;
    if (!monitorSide()) {
        if (signal.method() == RecordMethod::recordAck && state != nullptr) {
            // Token and video flag must both match, and the requester must still want the
            // recording; otherwise a late acknowledgement starts nothing.
            if (m_pendingPair == pair && m_authorization && !m_authorization->isFinished() && m_requestCurrent &&
                m_requestCurrent()) {
                m_authorization->complete(*state);
            }
            // A false acknowledgement also confirms a stop, which ends its resending.
            if (!*state && m_stopping == pair) m_stopping.reset();
        } else if (signal.method() == RecordMethod::recordStop && m_pendingPair == pair) {
            m_monitorStopped = true;
            completeAuthorization(false);
            notify();
        }
        return;
    }
    // A token stays bound to its video flag: if T is held without video, a request for T with
    // video is ignored and gets no answer.
    const auto sameTokenOtherVideo = [&](const std::optional<Pair>& held) {
        return held && held->token == pair.token && held->video != pair.video;
    };
    if (signal.method() == RecordMethod::recordRequest) {
        if (sameTokenOtherVideo(m_indicated) || sameTokenOtherVideo(m_wanted) || sameTokenOtherVideo(m_acknowledged)) {
            return;
        }
        m_wanted = pair;
        // The listener repeats unanswered requests, so a pair already shown and acknowledged is
        // answered directly. While a reconciliation runs, the answer is left to it.
        if (m_acknowledged == pair && !m_sync) {
            acknowledge(pair, true);
        } else {
            schedule();
        }
    } else if (signal.method() == RecordMethod::recordStop) {
        if (m_wanted == pair) m_wanted.reset();
        // Nothing shows for this pair, so the stop can be confirmed now. Otherwise the
        // confirmation waits until the indicator is hidden.
        if (m_indicated != pair && !m_sync) {
            acknowledge(pair, false);
        } else {
            schedule();
        }
    }
}

void BabyMonitorRecordingHandshake::acknowledge(const Pair& pair, bool accepted) {
    m_control.recording(RecordMethod::recordAck, pair.token, pair.video, accepted);
}

void BabyMonitorRecordingHandshake::tick() {
    if (!live()) {
        if (!m_closed && !m_control.current()) closeNow();
        return;
    }
    const auto now = m_control.now();
    if (!monitorSide()) {
        if (m_authorization && !m_authorization->isFinished()) {
            // With frequent ticks, a request sent at 0 s goes out again at about 5, 10 and 15 s
            // and is refused at 20 s. Resending does not move the start time.
            if (m_requestCurrent && m_requestCurrent() && now - m_requestStartedAt < kGiveUp) {
                if (now - m_lastRequestSentAt >= kResend) sendRequest();
            } else {
                completeAuthorization(false);
            }
        }
        if (m_stopping) {
            if (now - m_stopStartedAt < kGiveUp) {
                if (now - m_lastStopSentAt >= kResend) sendStop();
            } else {
                m_stopping.reset();
            }
        }
        return;
    }
    // Picks up a difference left by a failed pass, such as an indicator that could not be hidden.
    if (m_indicated != m_wanted) schedule();
}

// --- monitor reconciliation ---------------------------------------------------

void BabyMonitorRecordingHandshake::schedule() {
    // Set even while a task is running, so that its loop makes another pass for the new state
    // instead of a second task starting beside it.
    m_resync = true;
    if (m_sync || !monitorSide()) return;
    SharedResult<void> done;
    m_sync = done;
    m_tasks.start(
        [this, done]() -> QCoro::Task<void> {
            try {
                co_await reconcile();
            } catch (const OperationCancelled&) {
                // On cancellation waiters are released, but m_sync stays set, so no further pass
                // is started.
                done.complete();
                throw;
            } catch (...) {
                qCWarning(lcMonitor) << "recording indicator reconciliation failed:"
                                     << describeException(std::current_exception()).c_str();
                notify();
            }
            // Cleared before completing, so whoever resumes on the result can schedule anew.
            m_sync.reset();
            done.complete();
        },
        "recording reconciliation");
}

QCoro::Task<void> BabyMonitorRecordingHandshake::reconcile() {
    for (;;) {
        if (!m_resync && m_indicated == m_wanted) co_return;
        // Cleared before the awaits below, so a signal arriving during them sets it again and
        // forces another pass.
        m_resync = false;
        if (!live()) m_wanted.reset();
        // The second condition catches an indicator whose showing never completed: it is hidden
        // first, even if the same pair is wanted again.
        if (m_indicated && (m_indicated != m_wanted || m_acknowledged != m_indicated)) {
            const Pair pair = *m_indicated;
            co_await m_indicator->hideRecording(pair.token);
            m_indicated.reset();
            m_acknowledged.reset();
            // If the same pair has been asked for again meanwhile, no refusal goes out and this
            // pass shows it anew.
            if (live() && m_wanted != pair) acknowledge(pair, false);
            notify();
        }
        // The session may have ended during the hiding, so it is checked again before anything is
        // shown.
        if (!live()) m_wanted.reset();
        if (m_closed || !m_control.current() || !live() || !m_wanted) continue;
        const Pair pair = *m_wanted;
        if (m_indicated != pair) {
            // Marked before the await, so a failure leaves a trace to clean up. If showing pair P
            // throws, m_wanted is emptied and m_indicated stays P; the next tick() schedules a
            // pass that hides P and, while live, answers false.
            m_indicated = pair;
            auto still = [this, pair] { return live() && m_wanted == pair; };
            try {
                co_await m_indicator->showRecording(pair.token, pair.video, std::move(still));
                m_acknowledged = pair;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                if (m_wanted == pair) m_wanted.reset();
                throw;
            }
        }
        // A stop may have arrived while the indicator was coming up; then nothing is acknowledged
        // and the next pass hides it.
        if (live() && m_wanted == pair) {
            acknowledge(pair, true);
            notify();
        }
    }
}

void BabyMonitorRecordingHandshake::closeNow() {
    if (m_closed) return;
    // Set first, because it makes live() false: the final pass then drops what is wanted and hides
    // the indicator without sending.
    m_closed = true;
    completeAuthorization(false);
    m_wanted.reset();
    m_stopping.reset();
    m_pendingPair.reset();
    QObject::disconnect(m_incoming);
    QObject::disconnect(m_changes);
    if (monitorSide()) schedule();
}

QCoro::Task<void> BabyMonitorRecordingHandshake::close() {
    closeNow();
    if (m_sync) {
        // The copy keeps the result alive, since the task clears m_sync before completing it.
        const SharedResult<void> running = *m_sync;
        co_await running;
    }
}

}  // namespace ulvox
