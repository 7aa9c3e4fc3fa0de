/*
 * Carries one attempt from a leased file to a completed, kept or discarded recording. A start
 * builds the lease, the native recorder and the capture in that order, and the Attempt joins them:
 * the capture's steps go to the recorder, the recorder's indicator calls to the host.
 * attemptCurrent is the test they share, repeated after waits because the attempt may have ended
 * meanwhile. Stop and discard first stop the capture, then wait for a running start, and only then
 * read m_attempt, which the start may have dropped. Start, stop, discard and keeping a partial
 * hold their result in a member while they run, which makes busy() true.
 */
#include "ulvoxen_app/monitor/monitor_recording_session.h"

#include <utility>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/monitor/baby_monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"

namespace ulvox {

// One start of a recording: its lease, native recorder and capture. It is
// the native recorder's host (the session's checks and indicator) and the
// capture's target (the native recorder's steps).
struct MonitorRecordingSession::Attempt final : LocalMonitorRecordingHost, BabyMonitorRecordingTarget {
    using LocalMonitorRecordingHost::Check;

    Attempt(MonitorRecordingSession& owner, MonitorRecordingKind recordingKind,
            std::shared_ptr<LocalAudioRecordingTarget> recordingTarget)
        : session(owner), kind(recordingKind), borrowed(std::move(recordingTarget)) {}

    // The native recorder's host.
    bool current() override { return session.attemptCurrent(*this); }
    // The mark is tied to two conditions for as long as the host asks: the attempt is still the
    // current one and the recorder's own check holds. An empty mayContinue counts as false. The
    // token must be there already, which holds because the capture's request stores it first.
    QCoro::Task<void> show(Check mayContinue) override {
        if (!token || !current()) throw StateError("Recording indicator purpose unavailable");
        co_await session.m_host.showIndicator(*token, kind, [this, mayContinue] {
            return current() && mayContinue && mayContinue();
        });
    }
    // Unlike show, this does not ask current(): the mark must also go when the attempt has been
    // stopped. Without a token no mark was asked for and there is nothing to hide.
    QCoro::Task<void> hide() override {
        if (token) co_await session.m_host.hideIndicator(*token);
    }
    std::shared_ptr<LocalAudioRecordingTarget> target() override { return borrowed; }
    bool providesIndication() const override { return true; }
    std::shared_ptr<LocalRecordingIndication> indication() override { return session.m_host.indication(); }

    // The capture's target.
    bool available() override { return native && native->available(); }
    // The local copy keeps the recorder alive during the wait. This step and the three below use
    // native without a null test, so they rely on startSteps setting native before it makes the
    // capture.
    QCoro::Task<void> showRecordingIndicator() override {
        auto recorder = native;
        co_await recorder->showRecordingIndicator([this] { return current(); });
    }
    QCoro::Task<void> hideRecordingIndicator() override {
        auto recorder = native;
        co_await recorder->hideRecordingIndicator();
    }
    QCoro::Task<void> openRecording(BabyMonitorRecordingTarget::Check check) override {
        auto recorder = native;
        co_await recorder->openRecording(std::move(check));
    }
    QCoro::Task<void> closeRecording() override {
        auto recorder = native;
        co_await recorder->closeRecording();
    }

    MonitorRecordingSession& session;
    MonitorRecordingKind kind;
    // Fixed at the start and compared by pointer in attemptCurrent; null when the host gives no
    // targets.
    std::shared_ptr<LocalAudioRecordingTarget> borrowed;
    std::shared_ptr<MonitorRecordingLease> lease;
    std::shared_ptr<SelectedLocalMonitorRecording> native;
    // Set when the capture requests the recording and not cleared afterwards, so that hide still
    // finds it late in the attempt.
    std::optional<std::string> token;
    // Goes from false to true once and never back; from then on attemptCurrent answers false for
    // this attempt.
    bool stopped = false;
    // Last: it goes first, while the recorder it drives still exists.
    std::unique_ptr<BabyMonitorRecording> capture;
};

MonitorRecordingSession::MonitorRecordingSession(MonitorRecordingStore& store, MessageHistoryGuards& guards,
                                                 std::string peer, MonitorRecordingSessionHost& host,
                                                 PlatformChannels& channels, TimerFactory& timers,
                                                 SelectedRecordingMethods methods)
    : m_store(store),
      m_guards(guards),
      m_peer(std::move(peer)),
      m_host(host),
      m_channels(channels),
      m_timers(timers),
      m_methods(std::move(methods)) {
    m_historyChanges =
        connect(&m_guards, &MessageHistoryGuards::changed, this, &MonitorRecordingSession::onHistoryChanged);
}

// Disconnecting again after a completed close does no harm, as Qt ignores a connection that is
// already gone.
MonitorRecordingSession::~MonitorRecordingSession() { disconnect(m_historyChanges); }

bool MonitorRecordingSession::kindPermitted(MonitorRecordingKind kind) {
    return kind == MonitorRecordingKind::audio || m_host.videoPermitted();
}

bool MonitorRecordingSession::validTarget(MonitorRecordingKind kind,
                                          const std::shared_ptr<LocalAudioRecordingTarget>& target) {
    // Video needs a target of the borrowed audio and video type, even with a host that gives no
    // targets. The cast of a null pointer is null, so with no target audioVideo is refused here,
    // while audio passes if the host provides none.
    if (kind == MonitorRecordingKind::audioVideo &&
        dynamic_cast<const BorrowedAudioVideoTarget*>(target.get()) == nullptr) {
        return false;
    }
    if (m_host.providesRecordingTarget()) return target && target->current();
    return true;
}

bool MonitorRecordingSession::attemptCurrent(const Attempt& attempt) {
    if (m_closingFlag || isClosed() || m_attempt.get() != &attempt || attempt.stopped) return false;
    if (!kindPermitted(attempt.kind)) return false;
    if (m_host.providesRecordingTarget()) {
        // The host is asked anew on each check and must answer with the very object taken at the
        // start. Another target of the same kind ends the attempt, because the recorder was given
        // the old one.
        const auto now = m_host.recordingTarget(attempt.kind);
        if (!now || now.get() != attempt.borrowed.get() || !now->current()) return false;
    }
    return m_host.permitted();
}

// closeCapture keeps no result in a member, so a capture that is merely being closed is not
// counted here; its attempt blocks a new start instead.
bool MonitorRecordingSession::busy() const {
    return m_starting || m_stopping || m_discarding || m_keepingInterrupted;
}

bool MonitorRecordingSession::canStartKind(MonitorRecordingKind kind) {
    // An attempt left behind by a failed stop or discard still blocks a start. A finished
    // recording does not: startLocally forgets it without asking the store to remove it.
    if (m_closingFlag || isClosed() || m_attempt || busy()) return false;
    if (!kindPermitted(kind)) return false;
    const auto target = m_host.providesRecordingTarget() ? m_host.recordingTarget(kind) : nullptr;
    if (!validTarget(kind, target)) return false;
    if (!m_host.permitted()) return false;
    return m_host.foreground();
}

bool MonitorRecordingSession::ownsResources() const {
    return m_attempt && m_attempt->capture && m_attempt->capture->ownsResources();
}

bool MonitorRecordingSession::canKeepInterrupted() {
    if (m_closingFlag || isClosed() || busy() || ownsResources() || !m_host.foreground()) return false;
    if (!m_attempt || !m_attempt->lease) return false;
    const auto& recording = m_attempt->lease->recording();
    if (!recording) throw StateError("Recording intent not ready");
    // Only the presence of closedBytes counts, not its value: a partial closed with 0 bytes
    // passes, one whose closed size is unknown does not.
    return recording->closedBytes().has_value() && !m_attempt->lease->isRetired();
}

// Adds the running stretch to the time already banked. With nothing banked and 2,500,000,000 ns on
// the stopwatch this gives 2,500,000 µs, or 2.5 s; after stopStopwatch the same 2.5 s come from
// m_elapsedBefore and no longer grow.
std::chrono::microseconds MonitorRecordingSession::elapsed() const {
    auto total = m_elapsedBefore;
    if (m_stopwatch.isValid()) total += std::chrono::microseconds(m_stopwatch.nsecsElapsed() / 1000);
    return total;
}

void MonitorRecordingSession::stopStopwatch() {
    // Invalidating the stopwatch makes a second call do nothing, so closing the capture repeatedly
    // cannot bank the same time twice.
    if (!m_stopwatch.isValid()) return;
    m_elapsedBefore += std::chrono::microseconds(m_stopwatch.nsecsElapsed() / 1000);
    m_stopwatch.invalidate();
}

std::optional<BabyMonitorCaptureState> MonitorRecordingSession::state() const {
    if (!m_attempt || !m_attempt->capture) return std::nullopt;
    return m_attempt->capture->state();
}

SharedResult<bool> MonitorRecordingSession::startLocally(MonitorRecordingKind kind) {
    if (!canStartKind(kind)) return SharedResult<bool>::completed(false);
    auto target = m_host.providesRecordingTarget() ? m_host.recordingTarget(kind) : nullptr;
    // The target was fetched again after canStartKind looked at it, and the host may have given
    // another one, so it is tested once more before the attempt takes it.
    if (!validTarget(kind, target)) return SharedResult<bool>::completed(false);
    auto attempt = std::make_shared<Attempt>(*this, kind, std::move(target));
    m_attempt = attempt;
    m_finished.reset();
    m_completion.reset();
    m_lastError = nullptr;
    m_stopwatch.invalidate();
    m_elapsedBefore = std::chrono::microseconds{0};
    SharedResult<bool> started = m_tasks.run(
        [this, attempt]() -> QCoro::Task<bool> {
            const bool result = co_await startSteps(attempt);
            // Cleared before the notification, so that listeners who ask canStart during update()
            // do not find the session busy with a start that has ended.
            m_starting.reset();
            update();
            co_return result;
        },
        "recording start");
    // The task can end before run returns, and its own reset has then already happened. Storing
    // the finished result here would leave busy() true with nothing to clear it. The stop, the
    // discard and the keeping of a partial follow the same pattern.
    if (!started.isFinished()) m_starting = started;
    return started;
}

QCoro::Task<bool> MonitorRecordingSession::startSteps(std::shared_ptr<Attempt> attempt) {
    std::exception_ptr failure;
    try {
        // The capture and the lease belong to the attempt and hold these callbacks. A strong
        // pointer in them would form a cycle, and the attempt would never be freed.
        std::weak_ptr<Attempt> weak = attempt;
        const auto current = [this, weak] {
            const auto held = weak.lock();
            return held && attemptCurrent(*held);
        };
        attempt->lease = co_await m_store.prepare(attempt->kind, m_peer, current);
        // attemptCurrent does not include the foreground, so it is asked separately: starting
        // needs the screen in front, while that check alone does not end a running recording when
        // the screen leaves.
        if (!current() || !m_host.foreground()) throw StateError("Recording gesture retired");
        auto output = attempt->lease->output();
        if (!output) throw StateError("Recording output not ready");
        attempt->native = std::make_shared<SelectedLocalMonitorRecording>(m_channels, *attempt, output, m_methods);
        const auto kind = attempt->kind;
        attempt->capture = std::make_unique<BabyMonitorRecording>(
            *attempt, m_timers,
            [this, weak, kind, current](const std::string& token, BabyMonitorRecording::Check mayContinue) {
                // The token is stored before the request goes out, because show and hide read it
                // from the attempt.
                if (const auto held = weak.lock()) held->token = token;
                return m_host.requestRecording(token, kind, [current, mayContinue] {
                    return current() && mayContinue && mayContinue();
                });
            },
            [this](const std::string& token) { m_host.releaseRecording(token); }, current,
            [this] { return m_host.foreground(); }, [this] { update(); });
        // Gives the lease a way to stop the capture. The attempt is marked stopped first, so its
        // checks already fail while the capture is still stopping.
        attempt->lease->bindNativeStop([weak]() -> QCoro::Task<void> {
            const auto held = weak.lock();
            if (!held) co_return;
            held->stopped = true;
            if (held->capture) co_await held->capture->stop();
        });
        auto recorder = attempt->native;
        const bool initialized = co_await recorder->initialize();
        if (initialized && current() && m_host.foreground()) {
            const bool started = co_await attempt->capture->start();
            if (started) {
                // Started only after the capture reports success, so the elapsed time leaves out
                // the preparation and the handshake.
                m_stopwatch.start();
                update();
                co_return true;
            }
        }
        // A start that merely answered false is turned into the most specific error known: the
        // capture's, then the recorder's, then a general one. All three land in the handler below,
        // so the caller gets false and lastError tells why.
        if (const auto error = attempt->capture->lastError()) std::rethrow_exception(error);
        if (const auto error = recorder->lastError()) std::rethrow_exception(error);
        throw StateError("Recording unavailable");
    } catch (const OperationCancelled&) {
        // Cancellation leaves at once, skipping the discard and the changes of state below. The
        // other operations treat it the same way.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    m_lastError = failure;
    // Set before the discard waits, so that callbacks of this attempt which run meanwhile see it
    // as ended.
    attempt->stopped = true;
    if (attempt->lease) {
        std::exception_ptr discardFailure;
        try {
            co_await m_store.discard(attempt->lease);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            discardFailure = std::current_exception();
        }
        if (discardFailure) {
            // The attempt stays: only a discard by the user frees it.
            m_lastError = discardFailure;
            update();
            co_return false;
        }
    }
    if (m_attempt == attempt) m_attempt.reset();
    update();
    co_return false;
}

SharedResult<std::optional<MonitorRecording>> MonitorRecordingSession::stopLocally() {
    // Done at once, outside the task and even when a stop already runs: from this call on the
    // attempt's checks fail, and a start still in progress cannot succeed.
    if (m_attempt) m_attempt->stopped = true;
    if (m_stopping) return *m_stopping;
    auto stopped = m_tasks.run(
        [this]() -> QCoro::Task<std::optional<MonitorRecording>> {
            std::exception_ptr failure;
            std::optional<MonitorRecording> result;
            try {
                result = co_await finish();
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            m_stopping.reset();
            update();
            if (failure) std::rethrow_exception(failure);
            co_return result;
        },
        "recording stop");
    if (!stopped.isFinished()) m_stopping = stopped;
    return stopped;
}

QCoro::Task<std::optional<MonitorRecording>> MonitorRecordingSession::finish() {
    co_await closeCapture();
    // With the capture closed and the attempt stopped, a pending start ends by itself. Its true or
    // false does not matter here, only what it leaves in m_attempt.
    if (m_starting) {
        const auto starting = *m_starting;
        (void)co_await starting;
    }
    // Read after both waits. If the start failed and cleaned up, this is null and m_finished is
    // returned, which is empty after a new start; a stop repeated after a successful one gets the
    // same recording again.
    const auto attempt = m_attempt;
    // A copy: the task's return takes its value by moving it.
    if (!attempt) co_return std::optional<MonitorRecording>(m_finished);
    if (!attempt->lease) co_return std::nullopt;
    // The lease was given up elsewhere, so there is no file to complete and the attempt is dropped
    // without an error.
    if (attempt->lease->isRetired()) {
        if (m_attempt == attempt) m_attempt.reset();
        m_finished.reset();
        m_completion.reset();
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    try {
        // Only a file the recorder reports as closed is completed; anything else takes the failure
        // path, where the attempt stays for a keep or a discard.
        if (!attempt->native || !attempt->native->closedFile()) {
            throw StateError("Recording output was not successfully closed");
        }
        MonitorRecording completed = co_await m_store.complete(attempt->lease);
        m_finished = completed;
        // Copied out before the attempt is dropped, since the recorder that holds it goes with the
        // attempt.
        m_completion = attempt->native->completion();
        if (m_attempt == attempt) m_attempt.reset();
        m_lastError = nullptr;
        co_return completed;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    m_lastError = failure;
    if (attempt->lease && !attempt->lease->isRetired()) {
        try {
            co_await m_store.releaseClosedPartial(attempt->lease);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // The finish fails with its own error; the partial stays for a discard.
        }
    }
    std::rethrow_exception(failure);
}

// Calls are not shared: each runs its own task and asks the capture to stop again.
SharedResult<void> MonitorRecordingSession::closeCapture() {
    return m_tasks.run([this]() { return runCloseCapture(); }, "recording capture close");
}

QCoro::Task<void> MonitorRecordingSession::runCloseCapture() {
    const auto attempt = m_attempt;
    if (!attempt) co_return;
    attempt->stopped = true;
    std::exception_ptr failure;
    try {
        if (attempt->capture) co_await attempt->capture->stop();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs whether or not the stop failed, so the shown time freezes in both cases. The time the
    // capture took to stop is included.
    stopStopwatch();
    if (failure) m_lastError = failure;
    update();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> MonitorRecordingSession::discardLocally() {
    if (m_discarding) return *m_discarding;
    auto discarded = m_tasks.run(
        [this]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await runDiscard();
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            m_discarding.reset();
            update();
            if (failure) std::rethrow_exception(failure);
        },
        "recording discard");
    if (!discarded.isFinished()) m_discarding = discarded;
    return discarded;
}

QCoro::Task<void> MonitorRecordingSession::runDiscard() {
    // If the capture cannot be stopped, the error leaves here and the store is not asked to
    // discard a file that may still be written.
    co_await closeCapture();
    if (m_starting) {
        const auto starting = *m_starting;
        (void)co_await starting;
    }
    // A running stop decides what there is to discard. If it succeeds, the attempt is gone and
    // m_finished is removed from the store; if it fails, the attempt and its lease remain and the
    // lease is discarded.
    if (m_stopping) {
        const auto stopping = *m_stopping;
        try {
            (void)co_await stopping;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // The discard goes on with whatever the stop left.
        }
    }
    const auto attempt = m_attempt;
    if (attempt && attempt->lease) {
        // A retired lease is not discarded a second time, but the attempt is dropped all the same,
        // which allows a new start.
        if (!attempt->lease->isRetired()) co_await m_store.discard(attempt->lease);
        if (m_attempt == attempt) m_attempt.reset();
    } else if (m_finished) {
        co_await m_store.remove(*m_finished);
    }
    m_finished.reset();
    m_completion.reset();
    m_lastError = nullptr;
}

SharedResult<void> MonitorRecordingSession::keepInterruptedLocally() {
    if (m_keepingInterrupted) return *m_keepingInterrupted;
    bool may = false;
    // canKeepInterrupted can throw for a lease without a recording. Turning that into a failed
    // result gives callers one way to receive errors.
    try {
        may = canKeepInterrupted();
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    if (!may) return SharedResult<void>::failed(StateError("Closed partial unavailable"));
    const auto attempt = m_attempt;
    auto kept = m_tasks.run(
        [this, attempt]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await m_store.keepClosedPartial(attempt->lease);
                // The store has taken over the partial, so the attempt must go; until it does,
                // canStartKind refuses a new recording.
                if (m_attempt == attempt) {
                    m_attempt.reset();
                    m_finished.reset();
                    m_lastError = nullptr;
                }
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            m_keepingInterrupted.reset();
            update();
            if (failure) std::rethrow_exception(failure);
        },
        "recording keep partial");
    if (!kept.isFinished()) m_keepingInterrupted = kept;
    return kept;
}

SharedResult<void> MonitorRecordingSession::keepCompleted() {
    if (m_closingFlag || isClosed() || !m_finished || !m_host.foreground()) {
        return SharedResult<void>::failed(StateError("Recording selection unavailable"));
    }
    const MonitorRecording finished = *m_finished;
    return m_tasks.run(
        [this, finished]() -> QCoro::Task<void> {
            const MonitorRecording kept = co_await m_store.keep(finished);
            // During the wait the recording may have been discarded, erased or replaced by a new
            // start. The id check prevents a late answer from bringing it back.
            if (!m_closingFlag && m_finished && m_finished->id() == kept.id()) {
                m_finished = kept;
                update();
            }
        },
        "recording keep");
}

// The hook holds a plain pointer to the session and must not be called after the session is
// destroyed; the same goes for the one below.
std::function<SharedResult<void>()> MonitorRecordingSession::keepCompletedHook() {
    return [this] { return keepCompleted(); };
}

std::function<SharedResult<void>()> MonitorRecordingSession::keepInterruptedHook() {
    return [this] { return keepInterruptedLocally(); };
}

QCoro::Task<void> MonitorRecordingSession::refresh() {
    const auto attempt = m_attempt;
    if (!attempt) co_return;
    std::exception_ptr failure;
    try {
        // The conditions of an attempt can lapse without any event reaching the session, so each
        // refresh tests them and closes the capture when they no longer hold.
        if (!attemptCurrent(*attempt)) {
            co_await closeCapture();
            update();
            co_return;
        }
        if (attempt->capture) attempt->capture->refresh();
        if (auto recorder = attempt->native) co_await recorder->refresh();
        // A recorder that has a completion after its refresh is finished through the ordinary
        // stop. Since a stop marks the attempt at once, the check keeps this from asking again for
        // one already being stopped.
        if (attemptCurrent(*attempt) && attempt->native && attempt->native->completion()) {
            (void)co_await stopLocally();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The failure belongs to an attempt that has since been dropped or replaced, so it must
        // not mark the session or close a newer capture.
        if (m_attempt != attempt) co_return;
        m_lastError = failure;
        try {
            co_await closeCapture();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // Kept as the last error by the close itself.
        }
    }
    update();
}

void MonitorRecordingSession::onHistoryChanged() {
    if (!m_finished) return;
    const std::string account = m_finished->account();
    const std::string peer = m_finished->peer();
    // Drops the session's own hold on the finished recording when the history of its account and
    // peer is being erased, so it can no longer be offered or kept. The store is not called from
    // here.
    if (m_guards.erasingWhere(
            [&](const MessageHistoryScope& scope) { return scope.affectsPrivate(account, peer); })) {
        m_finished.reset();
        m_completion.reset();
        update();
    }
}

QCoro::Task<void> MonitorRecordingSession::onClose() {
    // Set before the first wait and not cleared in this code: from here on no recording starts,
    // and the checks of a running attempt fail.
    m_closingFlag = true;
    if (!m_closeTask) m_closeTask = m_tasks.run([this] { return runClose(); }, "recording session close");
    const auto closing = *m_closeTask;
    co_await closing;
}

QCoro::Task<void> MonitorRecordingSession::runClose() {
    std::exception_ptr failure;
    try {
        co_await closeCapture();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A capture that did not stop keeps the session open for another close.
        m_closeTask.reset();
        std::rethrow_exception(failure);
    }
    // A discard or keep under way is let finish before the stop below touches the same lease. Its
    // failure has already gone to its own caller and does not hold up the close.
    for (auto* pending : {&m_discarding, &m_keepingInterrupted}) {
        if (*pending) {
            const auto waiting = **pending;
            try {
                co_await waiting;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
            }
        }
    }
    if (m_starting) {
        const auto starting = *m_starting;
        (void)co_await starting;
    }
    // finish does not look at the closing flag, so a recording whose file was closed properly is
    // still completed in the store during the close. A failure here is only remembered and the
    // session closes anyway.
    try {
        (void)co_await stopLocally();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        m_lastError = std::current_exception();
    }
    disconnect(m_historyChanges);
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox
