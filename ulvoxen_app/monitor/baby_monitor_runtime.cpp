/*
 * Runs one baby-monitor session from start to release, reacting to a periodic tick, to change
 * signals of the controller, outputs and recording session, and to calls from outside. Each path
 * reads the state in the controller's control, passes requests to the parts and calls update. Slow
 * work runs as tasks in m_tasks, with optional slots such as m_batteryTask keeping a second run
 * from starting beside the first. stop sets m_stopped at once and shares one release among its
 * callers. onClose waits for that stop before it closes the parts and cancels the tasks, because
 * the release itself runs in m_tasks.
 */
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_health.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/baby_monitor_video.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"

namespace ulvox {

std::string babyMonitorAlarmText(BabyMonitorAlarm alarm) {
    switch (alarm) {
        case BabyMonitorAlarm::noise:
            return "BabyMonitorAlarm.noise";
        case BabyMonitorAlarm::linkLost:
            return "BabyMonitorAlarm.linkLost";
        case BabyMonitorAlarm::lowBattery:
            return "BabyMonitorAlarm.lowBattery";
        case BabyMonitorAlarm::criticalBattery:
            return "BabyMonitorAlarm.criticalBattery";
    }
    // Reached when the value matches none of the enumerators above, for example after a cast from
    // a number.
    return "BabyMonitorAlarm.noise";
}

bool babyMonitorPlatformSupported() { return true; }

// Session-wide conditions are asked first and the two that depend on the peer last; the first one
// that fails ends the evaluation.
bool babyMonitorEntryAvailable(BabyMonitorEntryPort& port, const std::string& peer) {
    return babyMonitorPlatformSupported() && !port.loginClosed() && port.canCommunicate() &&
           !port.contactsRestricted() && !port.transportClosed() && !port.transportContactsRestricted() &&
           port.hasConversationConsent(peer) && port.hasVerifiedIdentity(peer);
}

bool prepareMonitorCameraPermission() { return true; }

QDateTime BabyMonitorRuntimeHooks::localNow() { return QDateTime::currentDateTime(); }

BabyMonitorRuntime::BabyMonitorRuntime(Parts parts, BabyMonitorRuntimeHooks& hooks, TimerFactory& timers)
    : m_parts(std::move(parts)), m_hooks(hooks), m_timers(timers) {
    // The check reads m_parts because the parameter has already been moved from. Later code
    // dereferences these four without asking, while outputs, video, handshake and recordingSession
    // may be null and are tested at each use.
    if (!m_parts.battery || !m_parts.controller || !m_parts.port || !m_parts.indicator) {
        throw ArgumentError("Baby monitor runtime requires its session");
    }
}

BabyMonitorRuntime::~BabyMonitorRuntime() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

// Asked at the start of work and again after a wait, since the session can be stopped or replaced
// while a coroutine is suspended.
bool BabyMonitorRuntime::sessionCurrent() const { return !m_stopped && m_parts.controller->current(); }

bool BabyMonitorRuntime::isListener() const {
    return m_parts.controller->control().role() == BabyMonitorRole::listener;
}

bool BabyMonitorRuntime::foreground() const { return m_hooks.foreground(); }

void BabyMonitorRuntime::onInit() {
    if (m_parts.recordingSession) {
        m_connections.push_back(connect(m_parts.recordingSession, &AppLifecycle::changed, this, [this] { update(); }));
    }
    if (m_parts.outputs) {
        m_connections.push_back(connect(m_parts.outputs, &BabyMonitorOutputs::changed, this, [this] { update(); }));
    }
    // Connected before the controller's onInit, so a change it emits while starting already
    // reaches controllerChanged.
    m_connections.push_back(
        connect(m_parts.controller, &AppLifecycle::changed, this, [this] { controllerChanged(); }));
    m_parts.controller->onInit();
    if (m_parts.outputs) {
        // Runs again whenever the port's allowance or direct route changes
        // (portChanged), until the stop disposes it.
        m_outputsEffect = true;
        refreshOutputs();
    }
    m_tickTimer = m_timers.createPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
    connect(m_tickTimer.get(), &Timer::fired, this, [this] { tick(); });
    m_tickTimer->start();
    // Takes the first readings now; the timer would bring them only after 5 seconds.
    sample();
}

void BabyMonitorRuntime::refreshOutputs() {
    if (m_parts.outputs) m_parts.outputs->refresh();
}

void BabyMonitorRuntime::portChanged() {
    m_parts.controller->portChanged();
    // The flag is set in onInit and cleared by stop, so a port change outside that span still
    // reaches the controller but leaves the outputs alone.
    if (m_outputsEffect) refreshOutputs();
}

void BabyMonitorRuntime::tick() {
    if (m_stopped) return;
    // Ends an expired noise pause before the controller ticks, so what follows in this tick sees
    // the current pause state.
    refreshNoisePause();
    m_parts.controller->tick();
    // The tick may have closed the session, and the close stopped us.
    if (m_stopped) return;
    refreshOutputs();
    if (m_parts.handshake) m_parts.handshake->tick();
    if (m_parts.video) m_parts.video->tick();
    if (m_parts.recordingSession && !m_recordingRefreshTask) {
        auto refreshing = m_tasks.run([this] { return refreshRecording(); }, "monitor recording refresh");
        // A task may finish before run returns, and then refreshRecording has already reset the
        // slot. Storing that finished result would fill the slot for good and no later tick would
        // refresh again, so only an unfinished task is kept. The other slots that empty themselves
        // follow the same rule.
        if (!refreshing.isFinished()) m_recordingRefreshTask = refreshing;
    }
    sample();
}

QCoro::Task<void> BabyMonitorRuntime::refreshRecording() {
    try {
        co_await SharedResult<void>::fromTask(m_parts.recordingSession->refresh()).wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failed refresh is recorded and the slot is freed below, so the next tick tries again.
        m_parts.controller->recordFailure(std::current_exception());
        update();
    }
    m_recordingRefreshTask.reset();
}

void BabyMonitorRuntime::sample() {
    // Battery and indicator have separate slots, so a slow battery read does not hold back the
    // indicator check.
    if (!sessionCurrent()) return;
    if (!m_batteryTask) {
        auto sampling = m_tasks.run([this] { return sampleBattery(); }, "monitor battery sample");
        if (!sampling.isFinished()) m_batteryTask = sampling;
    }
    if (!m_indicatorTask && m_parts.indicator->presented()) {
        auto sampling = m_tasks.run([this] { return sampleIndicator(); }, "monitor indicator sample");
        if (!sampling.isFinished()) m_indicatorTask = sampling;
    }
}

QCoro::Task<void> BabyMonitorRuntime::sampleBattery() {
    try {
        const BatteryReading reading =
            co_await SharedResult<BatteryReading>::fromTask(m_parts.battery->read()).wait(m_tasks.token());
        // The read may return after a stop, and a late value must not be published for an ended
        // session.
        if (sessionCurrent()) {
            m_battery = reading;
            update();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failed read drops the previous reading, so an old level is not taken for a current
        // one.
        if (!m_stopped) m_battery = {};
    }
    m_batteryTask.reset();
}

QCoro::Task<void> BabyMonitorRuntime::sampleIndicator() {
    bool shown = true;
    bool failed = false;
    try {
        shown = co_await SharedResult<bool>::fromTask(m_parts.indicator->refresh()).wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    // Freed before the wait on stop, so the slot covers just the refresh and not the whole
    // release.
    m_indicatorTask.reset();
    // The session does not go on without its indicator: a failed refresh counts like one that
    // reports it as not shown. stop is called with its default here, so the alarms are silenced
    // too.
    if (failed || (!shown && !m_stopped)) {
        try {
            co_await stop().wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            m_parts.controller->recordFailure(std::current_exception());
            update();
        }
    }
}

void BabyMonitorRuntime::foregroundChanged(bool inForeground) {
    if (m_stopped) return;
    if (inForeground) refreshNoisePause();
    // A listener that leaves the foreground has its video switched off. Coming back does not
    // request it again here; that takes a new showVideo call.
    if (!inForeground && isListener() && m_parts.video) m_parts.video->request(false);
    m_parts.controller->refresh();
    refreshOutputs();
}

// --- preparation -------------------------------------------------------------------

SharedResult<bool> BabyMonitorRuntime::prepareListening() {
    if (!isListener()) return SharedResult<bool>::completed(false);
    return prepareLocally({});
}

SharedResult<bool> BabyMonitorRuntime::prepareMonitoring(BabyMonitorRuntimeHooks::AsyncCheck check) {
    if (isListener()) return SharedResult<bool>::completed(false);
    return prepareLocally(std::move(check));
}

SharedResult<bool> BabyMonitorRuntime::prepareLocally(BabyMonitorRuntimeHooks::AsyncCheck check) {
    if (!sessionCurrent() || !foreground()) return SharedResult<bool>::completed(false);
    // A second caller joins the running preparation and gets its result; the check passed with the
    // second call is not asked.
    if (m_prepareTask) return *m_prepareTask;
    auto preparing =
        m_tasks.run([this, check = std::move(check)] { return runPreparation(check); }, "monitor preparation");
    if (!preparing.isFinished()) m_prepareTask = preparing;
    return preparing;
}

void BabyMonitorRuntime::checkVideo() const {
    // Video that was not chosen needs no route or remote capability, so an audio-only preparation
    // passes here.
    if (m_videoChosen && !canSendVideo()) throw BabyMonitorVideoUnavailable();
}

QCoro::Task<bool> BabyMonitorRuntime::validity(BabyMonitorRuntimeHooks::AsyncCheck check) {
    if (!sessionCurrent()) co_return false;
    // An empty check, as prepareListening passes, is skipped. A check that throws counts as not
    // passed; only a cancellation goes on to the caller.
    if (check) {
        bool passed = false;
        try {
            passed = co_await SharedResult<bool>::fromTask(check()).wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            passed = false;
        }
        if (!passed) co_return false;
    }
    // Asked again because the check may have suspended, and the session or the foreground can be
    // lost in that time.
    co_return sessionCurrent() && foreground();
}

QCoro::Task<bool> BabyMonitorRuntime::runPreparation(BabyMonitorRuntimeHooks::AsyncCheck check) {
    bool prepared = false;
    try {
        checkVideo();
        BabyMonitorRuntimeHooks::AsyncCheck valid = [this, check] { return validity(check); };
        co_await SharedResult<void>::fromTask(m_hooks.preparePermissions(valid)).wait(m_tasks.token());
        if (co_await SharedResult<bool>::fromTask(validity(check)).wait(m_tasks.token())) {
            // Repeated after the permissions, since the direct route or the remote capabilities
            // may have changed during the wait. The first call spares the user a permission
            // request for video that cannot be sent.
            checkVideo();
            prepared = true;
        }
    } catch (...) {
        // The slot is emptied on failure as well, otherwise later calls would keep getting this
        // failed preparation and canChooseVideo would stay false.
        m_prepareTask.reset();
        throw;
    }
    m_prepareTask.reset();
    co_return prepared;
}

// --- video -------------------------------------------------------------------------

bool BabyMonitorRuntime::canSendVideo() const {
    return m_parts.videoSupported && m_parts.port->directOutputAvailable() &&
           babyMonitorSupports(m_parts.controller->control().remoteCapabilities(), babyMonitorCapability::video);
}

bool BabyMonitorRuntime::canChooseVideo() const {
    const auto& control = m_parts.controller->control();
    const auto stage = control.stage();
    // The choice is fixed while a preparation runs, because checkVideo reads it at both ends of
    // that run and the two must judge the same choice.
    return !m_stopped && m_parts.videoSupported && !m_prepareTask && control.role() == BabyMonitorRole::monitor &&
           (stage == BabyMonitorStage::waiting || stage == BabyMonitorStage::ready);
}

bool BabyMonitorRuntime::chooseVideo(bool on) {
    if (!canChooseVideo()) return false;
    // Only switching on needs a usable route; switching off is accepted without one.
    if (on && !canSendVideo()) return false;
    m_videoChosen = on;
    update();
    return true;
}

bool BabyMonitorRuntime::showVideo(bool on) {
    if (m_stopped || !m_parts.video) return false;
    if (on && m_parts.controller->videoEnded()) return false;
    // Progress is restarted before the request, so the new video is not measured against the time
    // of an earlier one. Switching off skips this and passes even after the video ended.
    if (on) m_parts.controller->restartVideoProgress();
    return m_parts.video->request(on);
}

// --- noise -------------------------------------------------------------------------

void BabyMonitorRuntime::refreshNoisePause() {
    // The end moment itself counts as over: a pause begun at 40 s on the control's clock ends at
    // 340 s, so a tick at 339 s keeps it and one at 340 s resumes the alerts.
    if (m_noisePausedUntil && m_parts.controller->control().now() >= *m_noisePausedUntil) resumeNoiseAlerts();
}

void BabyMonitorRuntime::resumeNoiseAlerts() {
    if (!m_noisePausedUntil) return;
    m_noisePausedUntil.reset();
    update();
}

void BabyMonitorRuntime::pauseNoiseAlerts() {
    // A call during a running pause changes nothing, so repeated calls do not push its end further
    // away.
    if (m_stopped || m_noisePausedUntil) return;
    const auto& control = m_parts.controller->control();
    if (!m_parts.controller->current() || !foreground() || !isListener() ||
        control.stage() != BabyMonitorStage::active || control.delivery() != BabyMonitorDelivery::noiseAlerts) {
        return;
    }
    m_noisePausedUntil = control.now() + std::chrono::duration_cast<std::chrono::microseconds>(kNoisePause);
    // Pausing also acknowledges the noise already reported, which withdraws its alarm and
    // publishes the new state.
    acknowledgeNoise();
}

void BabyMonitorRuntime::acknowledgeNoise() {
    m_noiseUnacknowledged = false;
    withdrawAlarm(BabyMonitorAlarm::noise);
    update();
}

void BabyMonitorRuntime::receivedNoise() {
    if (!sessionCurrent() || !isListener()) return;
    const auto& control = m_parts.controller->control();
    if (control.stage() != BabyMonitorStage::active || control.delivery() != BabyMonitorDelivery::noiseAlerts) return;
    // The pause may have run out since the last tick; without this, a noise in that gap would be
    // dropped.
    refreshNoisePause();
    if (m_noisePausedUntil) return;
    // Set even when emitAlarm raises nothing, for example because the noise alarm is still pending
    // from an earlier noise.
    m_noiseUnacknowledged = true;
    emitAlarm(BabyMonitorAlarm::noise);
    update();
}

void BabyMonitorRuntime::noiseChanged(const BabyMonitorNoise::Result& noise) {
    if (!sessionCurrent()) return;
    // The monitor's own calming sound or the parent's voice is no noise.
    if (m_parts.outputs && m_parts.outputs->suppressLocalNoise()) return;
    m_lastNoise = noise;
    m_parts.controller->localNoise(noise.alert);
    update();
}

void BabyMonitorRuntime::recordingChanged() {
    update();
    // Several changes may arrive while the recording is being finished; finishRecording hands them
    // the running task.
    if (m_parts.handshake && m_parts.handshake->monitorStopped()) finishRecording();
}

// --- alarms ------------------------------------------------------------------------

void BabyMonitorRuntime::controllerChanged() {
    auto& controller = *m_parts.controller;
    const auto& control = controller.control();
    // This can run during the release too, since the controller still emits changes then. The
    // m_stopped guards keep such a change from touching outputs, video or alarms again, while
    // update still publishes it.
    if (!m_stopped) refreshOutputs();
    if (!m_stopped && controller.videoEnded() && m_parts.video && m_parts.video->requested()) {
        m_parts.video->request(false);
    }
    if (!m_stopped && isListener()) {
        if (control.stage() == BabyMonitorStage::active) {
            // Only the first change that finds the listener active leaves an entry without an
            // alarm; later changes in the active stage just pass on the battery level.
            if (!m_listenerWasActive) rememberActivity(std::nullopt);
            m_listenerWasActive = true;
            receiveBattery(control.remoteBattery());
        } else if (control.stage() == BabyMonitorStage::closed && m_listenerWasActive) {
            const auto end = control.end();
            // Only a listener that was active before gets the connection-lost alarm, and only for
            // these three ends. A session closed while still waiting raises none.
            if (end == BabyMonitorEnd::expired || end == BabyMonitorEnd::routeLost ||
                end == BabyMonitorEnd::unavailable) {
                emitAlarm(BabyMonitorAlarm::linkLost);
            }
        }
    }
    update();
    // Comes after the alarm above, and passes false so that the stop keeps it. stop sets m_stopped
    // at once, so further changes in the closed stage do not start another.
    if (control.stage() == BabyMonitorStage::closed && !m_stopped) stopInBackground(false);
}

void BabyMonitorRuntime::stopInBackground(bool silenceAlarms) {
    // The stop itself begins here, inside the caller; only the wait for its outcome goes to the
    // background, where a failure is recorded on the controller.
    auto stopping = stop(silenceAlarms);
    m_tasks.start(
        [this, stopping]() -> QCoro::Task<void> {
            try {
                co_await stopping.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                m_parts.controller->recordFailure(std::current_exception());
                update();
            }
        },
        "monitor runtime stop");
}

void BabyMonitorRuntime::receiveBattery(std::optional<int> percent) {
    if (!m_batteryAlerts) {
        m_batteryAlerts =
            std::make_unique<BabyMonitorHealth>([controller = m_parts.controller] { return controller->control().now(); });
    }
    const auto band = m_batteryAlerts->receiveBattery(percent);
    if (band == BatteryBand::critical) {
        // The critical alarm replaces the low one, so the two are not pending together.
        withdrawAlarm(BabyMonitorAlarm::lowBattery);
        emitAlarm(BabyMonitorAlarm::criticalBattery);
    } else if (band == BatteryBand::low) {
        emitAlarm(BabyMonitorAlarm::lowBattery);
    } else if (percent && *percent > 20 && *percent <= 100) {
        withdrawAlarm(BabyMonitorAlarm::lowBattery);
        withdrawAlarm(BabyMonitorAlarm::criticalBattery);
    }
}

void BabyMonitorRuntime::rememberActivity(std::optional<BabyMonitorAlarm> alarm) {
    // Newest entries come first. At 24 entries the list is cut to 23, dropping the oldest, and the
    // insertion brings it back to 24.
    if (m_activity.size() >= kMaxActivity) m_activity.resize(kMaxActivity - 1);
    m_activity.insert(m_activity.begin(), BabyMonitorActivityEntry{alarm, m_hooks.localNow()});
}

void BabyMonitorRuntime::emitAlarm(BabyMonitorAlarm alarm) {
    // An alarm stays pending after its notification was shown, until it is withdrawn or silenced.
    // A repeat in that time adds neither a notification nor an activity entry.
    if (!m_alarmsEnabled || !m_parts.port->allowed() || m_pendingAlarms.contains(alarm)) return;
    rememberActivity(alarm);
    // The token has no content; its address tells this raising from an earlier or later one of the
    // same alarm.
    m_pendingAlarms[alarm] = std::make_shared<AlarmToken>();
    // At most one delivery loop runs per alarm. If one is still waiting, it finds the new token by
    // itself; if the task cannot start, the mark is removed so a later raising can try again.
    if (m_deliveringAlarms.insert(alarm).second) {
        if (!m_tasks.start([this, alarm] { return deliverAlarm(alarm); }, "monitor alarm delivery")) {
            m_deliveringAlarms.erase(alarm);
        }
    }
}

QCoro::Task<void> BabyMonitorRuntime::deliverAlarm(BabyMonitorAlarm alarm) {
    struct Leave {
        std::set<BabyMonitorAlarm>& delivering;
        BabyMonitorAlarm alarm;
        // Clears the mark on each way out, cancellation included; a mark left behind would block
        // later deliveries of this alarm. The set must outlive the coroutine, which is why m_tasks
        // is declared last in the class.
        ~Leave() { delivering.erase(alarm); }
    } leave{m_deliveringAlarms, alarm};
    while (m_alarmsEnabled) {
        const auto raised = m_pendingAlarms.find(alarm);
        if (raised == m_pendingAlarms.end()) break;
        const auto token = raised->second;
        // Handed to the hook and asked again after the wait, so the outcome of a withdrawn or
        // replaced raising does not overwrite m_alarmError.
        const auto current = [this, alarm, token] {
            const auto entry = m_pendingAlarms.find(alarm);
            return m_alarmsEnabled && entry != m_pendingAlarms.end() && entry->second == token &&
                   m_parts.port->allowed();
        };
        try {
            const bool shown =
                co_await SharedResult<bool>::fromTask(m_hooks.showAlarm(alarm, current)).wait(m_tasks.token());
            if (current()) {
                m_alarmError = shown ? nullptr : std::make_exception_ptr(StateError("Monitor alarm unavailable"));
                update();
            }
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (current()) {
                m_alarmError = std::current_exception();
                update();
            }
        }
        const auto after = m_pendingAlarms.find(alarm);
        // Same token: this raising is done. If noise was raised as A, acknowledged and raised as B
        // while A was being shown, the tokens differ and the loop goes round to show B. If it was
        // only withdrawn, the next round finds nothing and ends.
        if (after != m_pendingAlarms.end() && after->second == token) break;
    }
}

void BabyMonitorRuntime::withdrawAlarm(BabyMonitorAlarm alarm) {
    // Erasing comes first, so a delivery under way sees its raising as no longer current. With
    // nothing pending, no clearing is requested.
    if (m_pendingAlarms.erase(alarm) == 0) return;
    clearAlarms(alarm);
}

void BabyMonitorRuntime::clearAlarms(std::optional<BabyMonitorAlarm> alarm) {
    m_tasks.start(
        [this, alarm]() -> QCoro::Task<void> {
            try {
                co_await SharedResult<void>::fromTask(m_hooks.clearAlarms(alarm)).wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // A notification that could not be cleared changes nothing here.
            }
        },
        "monitor alarm clearing");
}

// --- stop and close ----------------------------------------------------------------

SharedResult<void> BabyMonitorRuntime::stop(bool silenceAlarms) {
    const auto end = m_parts.controller->control().end();
    // These three ends silence the alarms even when the caller passed false. A later call with
    // true can still silence them after a stop that kept them, because this part runs on each call
    // while the release is shared.
    if (silenceAlarms || end == BabyMonitorEnd::revoked || end == BabyMonitorEnd::local ||
        end == BabyMonitorEnd::remote) {
        // A stop caused by a lost link keeps the connection-lost notice.
        const bool wereEnabled = m_alarmsEnabled;
        m_alarmsEnabled = false;
        m_pendingAlarms.clear();
        if (wereEnabled) clearAlarms(std::nullopt);
    }
    // Set before the release starts, so ticks, samples and signals that arrive during it already
    // return early.
    m_stopped = true;
    m_noisePausedUntil.reset();
    if (m_tickTimer) m_tickTimer->stop();
    m_outputsEffect = false;
    // One release for every caller, also after it finished.
    if (!m_stopTask) m_stopTask = m_tasks.run([this] { return release(); }, "monitor runtime release");
    return *m_stopTask;
}

QCoro::Task<void> BabyMonitorRuntime::release() {
    // Never inside the controller's change emission that ended the session.
    co_await yieldToEventLoop();
    const auto token = m_tasks.token();
    // The video starts closing first but is waited for after the controller, so both can wind down
    // while the outputs close.
    auto videoClosing = m_parts.video ? SharedResult<void>::fromTask(m_parts.video->close())
                                      : SharedResult<void>::completed();
    if (m_parts.outputs) {
        std::exception_ptr failure;
        try {
            co_await m_parts.outputs->close().wait(token);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // The failure is kept in a variable because co_await is not allowed inside a catch block.
        // The controller and the video are still waited for, with their own failures dropped, and
        // then the first failure ends the release before the handshake, indicator and recording
        // steps.
        if (failure) {
            for (auto waiting : {m_parts.controller->stop(), videoClosing}) {
                try {
                    co_await waiting.wait(token);
                } catch (const OperationCancelled&) {
                    throw;
                } catch (...) {
                }
            }
            std::rethrow_exception(failure);
        }
    }
    co_await m_parts.controller->stop().wait(token);
    co_await videoClosing.wait(token);
    if (m_parts.handshake) co_await SharedResult<void>::fromTask(m_parts.handshake->close()).wait(token);
    // The indicator goes only after the waits for outputs, controller and video, so it stays up
    // while media may still be running.
    co_await m_parts.indicator->releaseAfterMediaStopped().wait(token);
    update();
    // Joins a finish that recordingChanged may already have started.
    co_await finishRecording().wait(token);
}

SharedResult<void> BabyMonitorRuntime::finishRecording() {
    if (!m_parts.recordingSession) return SharedResult<void>::completed();
    if (m_finishTask) return *m_finishTask;
    auto finishing = m_tasks.run([this] { return runFinish(); }, "monitor recording finish");
    if (!finishing.isFinished()) m_finishTask = finishing;
    return finishing;
}

QCoro::Task<void> BabyMonitorRuntime::runFinish() {
    try {
        co_await m_parts.recordingSession->stopLocally().wait(m_tasks.token());
        update();
    } catch (const OperationCancelled&) {
        m_finishTask.reset();
        throw;
    } catch (...) {
        // Kept in m_recordingError and not thrown, so a recording that fails to finish does not
        // make the release fail.
        m_recordingError = std::current_exception();
        update();
    }
    m_finishTask.reset();
}

QCoro::Task<void> BabyMonitorRuntime::onClose() {
    if (isClosed()) co_return;
    // Callers share one close. It is not started through m_tasks, because it cancels and closes
    // that owner itself.
    if (!m_closeTask) m_closeTask = SharedResult<void>::fromTask(runClose());
    co_await *m_closeTask;
}

QCoro::Task<void> BabyMonitorRuntime::runClose() {
    try {
        co_await stop();
    } catch (...) {
        // The close goes on: the registry must be able to replace us.
        m_parts.controller->recordFailure(std::current_exception());
    }
    if (m_parts.recordingSession) co_await m_parts.recordingSession->onClose();
    co_await m_parts.controller->onClose();
    // The connections last until the controller has closed, so its final changes are still
    // handled. The exchange leaves the member empty, and the destructor then has nothing left to
    // disconnect.
    for (const auto& connection : std::exchange(m_connections, {})) QObject::disconnect(connection);
    m_activity.clear();
    // Alarm loops and clearings still waiting on the shell end here.
    m_tasks.cancel();
    co_await m_tasks.close();
    closeLifecycle();
}

}  // namespace ulvox
