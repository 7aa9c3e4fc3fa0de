/*
 * Runs the baby monitor page: it turns button presses into steps on a shared runtime and turns the
 * state of that runtime into a map of texts and flags for the page. Longer actions run as
 * coroutines through m_tasks, and after a wait they check again that the screen, the runtime and
 * the foreground are still what they were. Changes in the runtime arrive through listen() and
 * runtimeChanged(), are announced by refresh(), and are read back through view(), which feeds
 * plain facts to the rule tables. The order of a session is prepare or join, then start or listen,
 * then stop, with closeOwned() as the one release used by both leaving and disposal. Flags such as
 * m_busy, m_recordActionBusy and m_choosingSound keep two actions of one kind from overlapping,
 * while m_generation makes results of an abandoned preparation or picture scan count as stale.
 */
#include "ulvoxen_app/screens/monitor/baby_monitor_screen.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/baby_monitor_video.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/screens/recordings/recording_summary.h"

namespace ulvox {
namespace {

// Waits for the end of a result and drops its failure, for callers that need the moment and not
// the outcome. The result is taken by value, so the coroutine holds its own handle while it is
// suspended.
QCoro::Task<void> quietly(SharedResult<void> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

}  // namespace

BabyMonitorScreen::BabyMonitorScreen(AppServices& services, BabyMonitorFeaturePort& feature,
                                     BabyMonitorScreenHost& host, TimerFactory& timers, QString peerId,
                                     QString peerName, AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_feature(feature),
      m_host(host),
      m_timers(timers),
      m_peerId(std::move(peerId)),
      m_peerName(std::move(peerName)),
      m_texts(std::move(texts)),
      m_videoOutput(std::make_unique<LocalMonitorVideoOutput>(feature.makeVideoRenderer())) {
    // A change of the output announces the whole view as well, because view() reads hasImage()
    // from it. The renderer's own signal below announces just the frame, so a new picture does not
    // make the page rebuild its map.
    connect(m_videoOutput.get(), &LocalMonitorVideoOutput::changed, this, [this] {
        if (m_closed || m_disposed) return;
        Q_EMIT frameChanged();
        Q_EMIT changed();
    });
    connect(&m_videoOutput->renderer(), &LocalVideoRenderer::changed, this, [this] {
        if (!m_closed && !m_disposed) Q_EMIT frameChanged();
    });
}

// The runtime is shared and can outlive the screen. QObject would cut these connections too, but
// only after the members here are gone, so they are cut first and no late signal reaches a
// half-destroyed screen.
BabyMonitorScreen::~BabyMonitorScreen() {
    for (const auto& connection : m_runtimeConnections) QObject::disconnect(connection);
}

// The keys are a contract with the page, which looks the texts up by name: a renamed key has to
// change there too. The last entry comes from Qt's own translations instead of the app's, and
// stays the English word when no loaded translation holds it.
QVariantMap BabyMonitorScreen::texts() const {
    const AppLocalizations& t = m_texts;
    return {
        {QStringLiteral("title"), t.babyMonitorTitle()},
        {QStringLiteral("here"), t.babyMonitorHere()},
        {QStringLiteral("listen"), t.babyMonitorListen()},
        {QStringLiteral("scanCode"), t.babyMonitorScanCode()},
        {QStringLiteral("invitation"), t.babyMonitorInvitation()},
        {QStringLiteral("camera"), t.cameraAction()},
        {QStringLiteral("gallery"), t.galleryAction()},
        {QStringLiteral("warning"), t.babyMonitorWarning()},
        {QStringLiteral("notifications"), t.babyMonitorNotifications()},
        {QStringLiteral("settings"), t.settings()},
        {QStringLiteral("showCode"), t.babyMonitorShowCode()},
        {QStringLiteral("video"), t.babyMonitorVideo()},
        {QStringLiteral("videoLocal"), t.babyMonitorVideoLocal()},
        {QStringLiteral("start"), t.babyMonitorStart()},
        {QStringLiteral("waiting"), t.pairingWaiting()},
        {QStringLiteral("microphone"), t.babyMonitorMicrophone()},
        {QStringLiteral("quiet"), t.babyMonitorQuiet()},
        {QStringLiteral("confirm"), t.confirm()},
        {QStringLiteral("calibrate"), t.babyMonitorCalibrate()},
        {QStringLiteral("detected"), t.babyMonitorDetected()},
        {QStringLiteral("audio"), t.babyMonitorAudio()},
        {QStringLiteral("dim"), t.babyMonitorDimScreen()},
        {QStringLiteral("adaptive"), t.babyMonitorAdaptiveSensitivity()},
        {QStringLiteral("threshold"), t.babyMonitorThreshold()},
        {QStringLiteral("activity"), t.babyMonitorActivity()},
        {QStringLiteral("brighten"), t.babyMonitorBrightenVideo()},
        {QStringLiteral("hold"), t.talkieHold()},
        {QStringLiteral("sounds"), t.babyMonitorSoundTitle()},
        {QStringLiteral("record"), t.babyMonitorRecord()},
        {QStringLiteral("recordVideo"), t.babyMonitorRecordVideo()},
        {QStringLiteral("stopRecording"), t.stopRecordingAction()},
        {QStringLiteral("keep"), t.babyMonitorKeep()},
        {QStringLiteral("retry"), t.retryAction()},
        {QStringLiteral("delete"), t.deleteAction()},
        {QStringLiteral("play"), t.playMediaAction()},
        {QStringLiteral("recordings"), t.babyMonitorRecordings()},
        {QStringLiteral("soundWhite"), t.babyMonitorSoundWhite()},
        {QStringLiteral("soundPink"), t.babyMonitorSoundPink()},
        {QStringLiteral("soundBrown"), t.babyMonitorSoundBrown()},
        {QStringLiteral("soundHeartbeat"), t.babyMonitorSoundHeartbeat()},
        {QStringLiteral("duration"), t.noticeDuration()},
        {QStringLiteral("minutes15"), t.arrivalMinutes(15)},
        {QStringLiteral("minutes30"), t.arrivalMinutes(30)},
        {QStringLiteral("minutes60"), t.arrivalMinutes(60)},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
}

// The new text is compared before it is cut, so a text over the limit emits the signal each time
// it is set, even when the cut result equals the stored one. The limit counts UTF-16 units, as
// QString does, and cuts from the end.
void BabyMonitorScreen::setInvitationText(const QString& text) {
    if (text == m_invitationText) return;
    m_invitationText = text.left(static_cast<qsizetype>(BabyMonitorQr::kMaxLinkLength));
    Q_EMIT invitationTextChanged();
}

QImage BabyMonitorScreen::videoFrame() const { return m_feature.frameOf(m_videoOutput->renderer()); }

// The gate that most actions ask both before they begin and after each wait. The screen's own
// flags come first, so the host is not asked once the screen is disposed, paused or closed. A
// dialog over the page can make this false for as long as it is open, which is why callers ask
// again after it and not during it.
bool BabyMonitorScreen::foreground() const {
    return !m_disposed && m_resumed && !m_closed && m_host.routeCurrent() && m_host.contentVisible() &&
           m_host.hasForegroundFocus();
}

// Runs the work from the event loop, after the signal handler that asked for it has returned. The
// work is dropped if the screen has been destroyed or disposed by then, so callers may capture
// this directly, but they must check anything else again when the work runs.
void BabyMonitorScreen::later(std::function<void()> work) {
    const QPointer<BabyMonitorScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work = std::move(work)] {
            if (self && !self->m_disposed) work();
        },
        Qt::QueuedConnection);
}

// A snapshot in UTF-8 of the texts and the layout direction, taken when prepareSteps() installs
// the runtime. A later change of direction does not alter a copy already handed over.
BabyMonitorIndicatorCopy BabyMonitorScreen::indicatorCopy() const {
    BabyMonitorIndicatorCopy copy;
    copy.title = m_texts.babyMonitorTitle().toStdString();
    copy.microphone = m_texts.babyMonitorMicrophone().toStdString();
    copy.listening = m_texts.babyMonitorListening().toStdString();
    copy.stop = m_texts.talkieLiveStop().toStdString();
    copy.stopping = m_texts.babyMonitorStopping().toStdString();
    copy.recording = m_texts.babyMonitorRecording().toStdString();
    copy.camera = m_texts.babyMonitorCameraActive().toStdString();
    copy.rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    return copy;
}

// The one way to announce new state: the page answers it by reading view() again. It is silent
// after disposal, so late ends of coroutines may call it freely as long as the screen object still
// exists.
void BabyMonitorScreen::refresh() {
    if (!m_disposed) Q_EMIT changed();
}

void BabyMonitorScreen::cancelStart() {
    if (!m_startGate) return;
    // The gate leaves the member before it is cancelled. Whatever runs inside cancel() then finds
    // no pending start: startCheck in startSteps() already answers false, and a nested call of
    // this method returns at its first line.
    const std::shared_ptr<CancellationSource> gate = std::move(m_startGate);
    m_startGate.reset();
    gate->cancel();
}

// Preparation.

void BabyMonitorScreen::monitorHere() {
    m_tasks.start([this] { return prepareSteps(BabyMonitorRole::monitor, std::nullopt); }, "baby monitor prepare");
}

// Only records the role, which leads the page towards entering a code. No runtime exists until
// joinSteps() has a parsed invitation and passes it to prepareSteps().
void BabyMonitorScreen::listenHere() {
    if (m_busy || m_runtime) return;
    m_role = BabyMonitorRole::listener;
    refresh();
}

// Installs the runtime for one role and, for a listener, goes straight on to ask for listening.
// The monitor role stops after the installation and waits for start(). The caller must have
// cleared m_busy, or the method returns without doing anything.
QCoro::Task<void> BabyMonitorScreen::prepareSteps(BabyMonitorRole role, std::optional<BabyMonitorQr> invitation) {
    if (m_busy || m_closed || !foreground()) co_return;
    const std::uint64_t g = ++m_generation;
    m_busy = true;
    m_error.reset();
    m_role = role;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    // Ties this run to its generation. closeOwned() raises the generation and sets m_closed, so
    // from then on the check is false, both for the installation it is passed to and for the steps
    // after it.
    const auto check = [self, g] { return self && self->m_generation == g && self->foreground(); };
    SharedResult<void> task;
    // Published so that closeOwned() can wait for an installation still under way. Without it a
    // close at this moment would find no runtime and would leave behind the one that arrives
    // later.
    m_prepareTask = task;
    try {
        LocalMonitorVideoOutput* output = m_videoOutput.get();
        std::shared_ptr<BabyMonitorRuntime> runtime = co_await m_feature.install(
            m_services, indicatorCopy(),
            [output]() -> QCoro::Task<void> { co_await output->close(); }, check, std::move(invitation),
            [self](const LocalAudioTrack& track, std::function<bool()> current) {
                if (self) self->receivedTrack(track, std::move(current));
            },
            m_peerId.toStdString(), role);
        if (!self) co_return;
        // Stored before the check, also when the screen has left the foreground meanwhile:
        // closeOwned() releases what it finds in m_runtime. The check then decides whether the
        // runtime is used or stopped.
        m_runtime = runtime;
        if (check()) {
            listen(runtime);
            if (role == BabyMonitorRole::listener) {
                const bool prepared = co_await runtime->prepareListening();
                // The check is made again because prepareListening() can take time. If it returns
                // false, no request goes out and no error is set here.
                if (self && prepared && check()) co_await runtime->controller().requestListeningLocally();
            }
        } else if (runtime) {
            co_await runtime->stop();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self && !m_closed) {
            // For a listener without a runtime, an ArgumentError means that the invitation was
            // refused, so the line speaks of the code. Once m_runtime is set, the same exception
            // no longer concerns the code and goes through babyMonitorListenError() like any other
            // failure, as it does for the monitor role.
            m_error = role == BabyMonitorRole::listener && !m_runtime
                          ? [&failure] {
                                try {
                                    std::rethrow_exception(failure);
                                } catch (const ArgumentError&) {
                                    return BabyMonitorPageError::invalidCode;
                                } catch (...) {
                                    return babyMonitorListenError(failure);
                                }
                            }()
                          : babyMonitorListenError(failure);
        }
    }
    // Completed after a failure too, because waiters only need to know that the preparation is
    // over. The member is cleared afterwards, and only if it still holds this very task.
    task.complete();
    if (!self) co_return;
    if (m_prepareTask && m_prepareTask->sameAs(task)) m_prepareTask.reset();
    m_busy = false;
    refresh();
}

// Replaces the old set of connections, so a second call does not make runtimeChanged() run twice
// for one signal. A null runtime only cuts the old ones. The call at the end takes over the state
// that was reached before the connections existed.
void BabyMonitorScreen::listen(std::shared_ptr<BabyMonitorRuntime> runtime) {
    for (const auto& connection : m_runtimeConnections) QObject::disconnect(connection);
    m_runtimeConnections.clear();
    if (!runtime) return;
    m_runtimeConnections.push_back(
        connect(runtime.get(), &AppLifecycle::changed, this, [this] { runtimeChanged(); }));
    m_runtimeConnections.push_back(
        connect(&runtime->controller(), &AppLifecycle::changed, this, [this] { runtimeChanged(); }));
    if (MonitorRecordingSession* session = runtime->recordingSession()) {
        m_runtimeConnections.push_back(connect(session, &AppLifecycle::changed, this, [this] { runtimeChanged(); }));
    }
    if (BabyMonitorOutputs* outputs = runtime->outputs()) {
        m_runtimeConnections.push_back(connect(outputs, &BabyMonitorOutputs::changed, this, [this] { runtimeChanged(); }));
    }
    runtimeChanged();
}

// Brings the screen's own state in line after any signal from the runtime or its parts. The
// signals carry no detail, so changes are found by comparing with the values remembered from the
// last call; calling it once too often does no harm.
void BabyMonitorScreen::runtimeChanged() {
    if (m_disposed) return;
    if (!m_runtime || !m_runtime->controller().current()) cancelStart();
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    // While a recording is active, a refresh each second keeps the elapsed time in recordingView()
    // moving. An existing timer is kept, since starting a new one at each signal would push the
    // next tick back again and again. In any other state it is dropped.
    if (session && session->state() == BabyMonitorCaptureState::active) {
        if (!m_recordingTimer) {
            m_recordingTimer = m_timers.createPeriodic(std::chrono::seconds(1));
            connect(m_recordingTimer.get(), &Timer::fired, this, [this] { refresh(); });
            m_recordingTimer->start();
        }
    } else {
        m_recordingTimer.reset();
    }
    const std::exception_ptr alarmError = m_runtime ? m_runtime->alarmError() : nullptr;
    // Compares the exception object, not its text. The same stored failure seen again at the next
    // signal is not new, while a second failure with an equal message is, and scrolls the page
    // again.
    const bool newAlarmFailure = alarmError && alarmError != m_seenAlarmError;
    const std::optional<BabyMonitorStage> stage =
        m_runtime ? std::optional(m_runtime->controller().control().stage()) : std::nullopt;
    // True only on the step into the active stage: from ready to active, or from no runtime to
    // active, but not from active to active. Both remembered values are updated below before any
    // work is queued, so one event asks for one scroll.
    const bool becameActive = stage == BabyMonitorStage::active && stage != m_seenStage;
    m_seenStage = stage;
    m_seenAlarmError = alarmError;
    // The brightened picture does not survive the end of a video request, so the next request
    // starts with the plain picture.
    if (!m_runtime || !m_runtime->video() || !m_runtime->video()->requested()) m_brightenVideo = false;
    // Kept as a bare address that is compared and never followed, so it may point to outputs that
    // no longer exist.
    const void* outputs = m_runtime ? m_runtime->outputs() : nullptr;
    if (outputs != m_holdOutputs) {
        // A new session's outputs get a fresh button state.
        if (m_hold) {
            // deleteLater() leaves the object alive until the event loop runs again, so it is told
            // at once that it has been removed. The member is empty or renewed before holdChanged
            // goes out, so the page does not pick up the old one.
            m_hold->removed();
            m_hold->deleteLater();
            m_hold = nullptr;
        }
        m_holdOutputs = outputs;
        if (outputs) m_hold = new ReturnVoiceHold(*this, this);
        Q_EMIT holdChanged();
    }
    if (m_hold && m_runtime && m_runtime->outputs()) m_hold->setEnabled(m_runtime->outputs()->canTalk());
    refresh();
    if (newAlarmFailure || becameActive) {
        // Queued so that the page has taken in the new state before it scrolls. A counter is used
        // instead of a flag: two requests in a row give two different values, for example 3 and
        // then 4, and the page can notice both. Nothing happens if the foreground is gone by then.
        later([this] {
            if (!foreground()) return;
            ++m_scrollRequests;
            Q_EMIT scrollRequestsChanged();
            refresh();
        });
    }
}

// Joining.

void BabyMonitorScreen::join() {
    m_tasks.start([this] { return joinSteps(); }, "baby monitor join");
}

// Reads the code first and shows the warning second, so a code that cannot be parsed gives its
// error line without a dialog. Blanks and line breaks around the text are cut off for parsing,
// while the field keeps the text as typed.
QCoro::Task<void> BabyMonitorScreen::joinSteps() {
    if (m_busy || !foreground()) co_return;
    std::optional<BabyMonitorQr> parsed;
    try {
        parsed = BabyMonitorQr::parse(m_invitationText.trimmed().toStdString());
    } catch (...) {
        m_busy = false;
        m_error = BabyMonitorPageError::invalidCode;
        refresh();
        co_return;
    }
    m_busy = true;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    bool accepted = false;
    try {
        // The screen stays busy during the dialog, but view() shows progress only while it is busy
        // without an open warning, so no progress runs behind the question. Both ways out of the
        // wait must clear this flag.
        m_warningOpen = true;
        refresh();
        accepted = co_await m_host.confirm(m_texts.continueAction(), m_texts.babyMonitorWarning(),
                                           m_texts.babyMonitorTitle());
        if (!self) co_return;
        m_warningOpen = false;
    } catch (...) {
        if (!self) co_return;
        m_warningOpen = false;
        m_busy = false;
        m_error = BabyMonitorPageError::invalidCode;
        refresh();
        co_return;
    }
    // Has to be cleared before prepareSteps(), which returns at once when the screen is busy and
    // sets the flag again itself.
    m_busy = false;
    refresh();
    if (accepted && foreground()) co_await prepareSteps(BabyMonitorRole::listener, std::move(parsed));
}

void BabyMonitorScreen::readImage(bool camera) {
    m_tasks.start([this, camera] { return readImageSteps(camera); }, "baby monitor picture");
}

// Fills the invitation field from a picture. It does not join: the user still presses the button,
// and joinSteps() then parses the field again.
QCoro::Task<void> BabyMonitorScreen::readImageSteps(bool camera) {
    if (m_busy || m_closed) co_return;
    const std::uint64_t g = ++m_generation;
    m_busy = true;
    m_error.reset();
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    // Weaker than foreground() on purpose of this step: the picture chooser or camera may cover
    // the app, so only a closed screen or a newer generation makes the result stale.
    const auto stale = [self, g] { return !self || self->m_closed || self->m_generation != g; };
    try {
        const std::optional<QString> picture = co_await m_host.pickPicture(camera);
        // An empty result means that no picture was chosen. That is no error, and the text already
        // in the field stays.
        if (picture && !stale()) {
            m_scanning = true;
            const std::optional<QString> text = co_await m_host.scanQr(*picture);
            if (self) m_scanning = false;
            if (!stale()) {
                // Thrown to reach the catch below, so a picture without a code and a code that is
                // refused end in the same error line. The parsed value on the next line is
                // dropped: it is called for its exception, and the field is set only after it has
                // passed.
                if (!text) throw FormatError("No QR");
                BabyMonitorQr::parse(text->trimmed().toStdString());
                setInvitationText(text->trimmed());
            }
        }
    } catch (...) {
        if (!stale()) m_error = BabyMonitorPageError::invalidCode;
    }
    if (!self) co_return;
    m_scanning = false;
    // If a close has raised the generation, the busy flag is not touched here. leaveSteps() clears
    // it when the release fails, and otherwise the page goes away.
    if (m_generation == g) {
        m_busy = false;
        refresh();
    }
}

// Starting.

void BabyMonitorScreen::start() {
    m_tasks.start([this] { return startSteps(); }, "baby monitor start");
}

// Asks for consent, prepares the monitor and starts it. The conditions are checked before the
// preparation, while it waits for the foreground, and once more right before the start, since each
// wait leaves time for the user to leave or for the session to change.
QCoro::Task<void> BabyMonitorScreen::startSteps() {
    if (m_busy || !m_runtime || !foreground()) co_return;
    m_busy = true;
    m_error.reset();
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    // One gate for each attempt. Comparing m_startGate with it later shows whether this attempt is
    // still the pending one.
    const auto gate = std::make_shared<CancellationSource>();
    try {
        m_warningOpen = true;
        refresh();
        const bool accepted = co_await m_host.confirm(m_texts.continueAction(), m_texts.babyMonitorWarning(),
                                                      m_texts.babyMonitorTitle());
        if (!self) co_return;
        m_warningOpen = false;
        refresh();
        if (accepted && foreground()) {
            // The gate becomes the pending one only after the warning has been accepted. The
            // warning is itself a route over the page, and routeChanged() cancels a pending start
            // when the page's route is not current; set earlier, the gate could be cancelled by
            // its own dialog.
            m_startGate = gate;
            // Leaves out focus and the resumed state, so a short loss of either during the
            // preparation does not end the attempt. The wait for foreground() below covers them. A
            // replaced gate, another runtime, a covered or hidden page, or a stage other than
            // ready does end it.
            const auto startCheck = [self, runtime, gate] {
                return self && !self->m_closed && self->sameRuntime(runtime) && self->m_startGate == gate &&
                       self->m_host.routeCurrent() && self->m_host.contentVisible() &&
                       runtime->controller().current() &&
                       runtime->controller().control().stage() == BabyMonitorStage::ready;
            };
            TimerFactory& timers = m_timers;
            const bool prepared =
                co_await runtime->prepareMonitoring([self, startCheck, gate, &timers]() -> QCoro::Task<bool> {
                    const QPointer<BabyMonitorScreen> screen = self;
                    co_return co_await waitForAppForeground(gate->token(), startCheck, kStartForegroundWait, timers,
                                                            [screen]() -> std::optional<bool> {
                                                                return screen && screen->foreground();
                                                            });
                });
            if (self && prepared && startCheck() && foreground()) {
                co_await runtime->controller().startMonitoringLocally();
                // When the controller waits for a calibration, the detector has to be set
                // measuring here; confirmCalibration() later ends it with the samples gathered
                // since this moment.
                if (self && runtime->controller().awaitingNoiseCalibration() && runtime->input()) {
                    if (BabyMonitorNoise* noise = runtime->input()->noiseDetector()) noise->beginCalibration();
                }
            }
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // After cancelStart() the failure is only the echo of the user leaving or stopping, so no
        // error line is set for it.
        if (self && !m_closed && !gate->isCancelled()) m_error = babyMonitorStartError(failure);
        if (self) m_warningOpen = false;
    }
    if (!self) co_return;
    // Clears the gate only if it still belongs to this attempt. This also runs after a success, so
    // anything that still listens to the token is released.
    if (m_startGate == gate) cancelStart();
    m_busy = false;
    refresh();
}

void BabyMonitorScreen::retryListening() {
    m_tasks.start([this] { return retrySteps(); }, "baby monitor listen");
}

// The second try of the listener's part of prepareSteps(), on the runtime that is already there.
// It installs nothing and needs no new code. A preparation that returns false ends quietly, and a
// thrown failure picks its line through babyMonitorListenError().
QCoro::Task<void> BabyMonitorScreen::retrySteps() {
    if (m_busy || !m_runtime || !foreground()) co_return;
    m_busy = true;
    m_error.reset();
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    try {
        const bool prepared = co_await runtime->prepareListening();
        if (self && prepared && foreground()) co_await runtime->controller().requestListeningLocally();
    } catch (...) {
        if (self) m_error = babyMonitorListenError(std::current_exception());
    }
    if (!self) co_return;
    m_busy = false;
    refresh();
}

// Stopping and leaving.

void BabyMonitorScreen::stop() { (void)stopSteps(); }

// Ends the session but keeps the runtime, so the closed stage can still be shown. A pending start
// is cancelled first, even without a runtime. Calls made while a stop is running get the same
// result, so the runtime is stopped once. The result completes after a failed stop too; the
// failure appears as the error line.
SharedResult<void> BabyMonitorScreen::stopSteps() {
    cancelStart();
    if (!m_runtime) return SharedResult<void>::completed();
    if (m_stopTask) return *m_stopTask;
    m_busy = true;
    SharedResult<void> task;
    m_stopTask = task;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    m_tasks.start(
        [self, task, runtime = m_runtime]() -> QCoro::Task<void> {
            try {
                co_await runtime->stop();
            } catch (...) {
                if (self && !self->m_closed) self->m_error = BabyMonitorPageError::generic;
            }
            if (self) {
                // The task is cleared and the busy flag lowered before the result completes, so a
                // waiter that goes on at once finds the screen idle.
                if (self->m_stopTask && self->m_stopTask->sameAs(task)) self->m_stopTask.reset();
                self->m_busy = false;
                self->refresh();
            }
            task.complete();
        },
        "baby monitor stop");
    return task;
}

// Releases everything the screen owns, for leaving and for disposal. The first lines run on each
// call, even when a release is already under way: they cancel a start, make foreground() false and
// turn the preparation stale. Unlike stopSteps(), the result carries the failure, so the caller
// can keep the page open.
SharedResult<void> BabyMonitorScreen::closeOwned() {
    cancelStart();
    m_closed = true;
    ++m_generation;
    if (m_closeTask) return *m_closeTask;
    SharedResult<void> task;
    m_closeTask = task;
    const QPointer<BabyMonitorScreen> self(this);
    m_tasks.start(
        [self, task]() -> QCoro::Task<void> {
            try {
                if (!self) throw StateError("Baby monitor screen retired");
                // A preparation may still be installing its runtime. Since the generation was
                // raised above, it will stop that runtime instead of using it, but it stores it
                // first, so the line that reads m_runtime afterwards finds it.
                if (!self->m_runtime && self->m_prepareTask) co_await quietly(*self->m_prepareTask);
                if (!self) throw StateError("Baby monitor screen retired");
                const std::shared_ptr<BabyMonitorRuntime> runtime = self->m_runtime;
                if (runtime) {
                    // Cut before the release, so the signals it causes no longer reach
                    // runtimeChanged(), which would otherwise handle a session that is being taken
                    // apart.
                    for (const auto& connection : self->m_runtimeConnections) QObject::disconnect(connection);
                    self->m_runtimeConnections.clear();
                    self->m_recordingTimer.reset();
                    AppServices& services = self->m_services;
                    // Remembers an older failure so that it does not count against this release.
                    // With E1 before and E1 after, a released controller passes; with E1 before
                    // and E2 after, the release has failed.
                    const std::exception_ptr before = runtime->controller().failure();
                    // Goes through the services only if they hold this very runtime. If another
                    // one has been registered meanwhile it stays there, and the screen closes its
                    // own directly.
                    if (services.contains<BabyMonitorRuntime>() && services.read<BabyMonitorRuntime>() == runtime) {
                        co_await services.remove<BabyMonitorRuntime>();
                    } else {
                        co_await runtime->onClose();
                    }
                    // The close keeps a failed stop as the controller's
                    // failure instead of throwing it.
                    const std::exception_ptr after = runtime->controller().failure();
                    // Two tests, because neither covers the other: a controller that is not
                    // released fails even without an exception, and a new failure counts even if
                    // the controller reports itself released.
                    if (!runtime->controller().released() || (after && after != before)) {
                        throw StateError("Baby monitor release failed");
                    }
                }
                if (self) co_await self->m_videoOutput->close();
                task.complete();
            } catch (...) {
                task.fail(std::current_exception());
            }
            // Cleared after a failure as well, so the next call starts a new release instead of
            // getting the failed result again. A call after a success also runs anew and finds the
            // runtime already released.
            if (self && self->m_closeTask && self->m_closeTask->sameAs(task)) self->m_closeTask.reset();
        },
        "baby monitor release");
    return task;
}

void BabyMonitorScreen::leave() {
    m_tasks.start([this] { return leaveSteps(); }, "baby monitor leave");
}

// The page may go only when the release has succeeded. After a failure the screen stays closed for
// other actions, because m_closed is not taken back, but it remains on display with its error.
QCoro::Task<void> BabyMonitorScreen::leaveSteps() {
    const QPointer<BabyMonitorScreen> self(this);
    try {
        co_await closeOwned();
    } catch (...) {
        if (!self) co_return;
        m_busy = false;
        m_error = BabyMonitorPageError::generic;
        // The user may try again: the next back starts a new release.
        refresh();
        co_return;
    }
    if (!self) co_return;
    // Raised and announced before the route is popped, so the page already allows leaving when the
    // pop comes.
    m_canPop = true;
    refresh();
    m_host.popRoute();
}

// The flag lasts until the host is done and turns the button off through settingsEnabled, so a
// second press does not ask the host twice.
void BabyMonitorScreen::openNotificationSettings() {
    if (m_openingSettings || m_closed) return;
    m_openingSettings = true;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    m_tasks.start(
        [self]() -> QCoro::Task<void> {
            try {
                co_await self->m_host.openNotificationSettings();
            } catch (...) {
                if (self) self->m_error = BabyMonitorPageError::generic;
            }
            if (!self) co_return;
            self->m_openingSettings = false;
            self->refresh();
        },
        "baby monitor settings");
}

// Lifecycle.

void BabyMonitorScreen::lifecycleChanged(AppLifecycleState state) {
    m_resumed = state == AppLifecycleState::resumed;
    // The inactive state does not cancel a start: the app is still partly in front there, as it
    // can be under a system prompt. Any state further back does cancel it.
    if (state != AppLifecycleState::resumed && state != AppLifecycleState::inactive) cancelStart();
    // Comes after m_resumed has been set, since foreground() reads it. The runtime gets the
    // combined answer, so a resumed app with a covered page still counts as not in front.
    if (m_runtime) m_runtime->foregroundChanged(foreground());
    if (!m_resumed) {
        m_brightenVideo = false;
        const QPointer<BabyMonitorScreen> self(this);
        // hide() is called while the capture is built, so the picture is hidden without waiting
        // for the task to run. The task only waits for the end and notes a failure.
        m_tasks.start(
            [self, hiding = m_videoOutput->hide()]() -> QCoro::Task<void> {
                try {
                    co_await hiding;
                } catch (...) {
                    if (self) self->m_videoFailed = true;
                }
            },
            "baby monitor hide video");
    }
    refresh();
}

// A route over the page (the screen's own dialogs among them) or hidden
// content refreshes the outputs only: the session's video goes on, as it
// does while the recording notice is open. Only the application's life
// cycle tells the runtime that the foreground changed.
void BabyMonitorScreen::routeChanged() {
    if (!m_host.routeCurrent()) cancelStart();
    if (m_runtime && !foreground()) {
        const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
        // Checked again when it runs: the page may be back in front by then, or another runtime
        // may have taken the place of this one, and then nothing needs refreshing.
        later([this, runtime] {
            if (sameRuntime(runtime) && !foreground() && runtime->outputs()) runtime->outputs()->refresh();
        });
    }
    refresh();
}

// Refreshes the outputs both when the content is hidden and when it comes back, directly and not
// through the event loop. Only hidden content cancels a pending start.
void BabyMonitorScreen::exposureChanged() {
    if (!m_host.contentVisible()) cancelStart();
    if (m_runtime && m_runtime->outputs()) m_runtime->outputs()->refresh();
    refresh();
}

// The last step in the life of the screen. A failed release is dropped, as no page is left to show
// it. The tasks are closed last, because the release itself runs as one of them.
QCoro::Task<void> BabyMonitorScreen::dispose() {
    const QPointer<BabyMonitorScreen> self(this);
    try {
        co_await closeOwned();
    } catch (...) {
    }
    if (!self) co_return;
    // Answers an open sound sheet as if nothing had been chosen, so chooseSoundSteps() is not left
    // waiting for a page that will not reply. It comes before m_disposed, after which refresh() is
    // silent.
    soundSheetClosed(-1);
    m_disposed = true;
    m_recordingTimer.reset();
    co_await m_tasks.close();
}

// Session panel.

void BabyMonitorScreen::chooseVideo(bool on) {
    // The choice needs both a stage in which it may still change and a device that can send video.
    // view() turns the switch off under the same conditions; this line covers a press that arrives
    // after they have changed.
    if (!m_runtime || m_busy || !m_runtime->canChooseVideo() || !m_runtime->canSendVideo()) return;
    m_runtime->chooseVideo(on);
    refresh();
}

void BabyMonitorScreen::acknowledgeNoise() {
    if (m_runtime) m_runtime->acknowledgeNoise();
    refresh();
}

void BabyMonitorScreen::toggleNoisePause() {
    if (!m_runtime || !foreground()) return;
    if (m_runtime->noisePausedUntil()) {
        m_runtime->resumeNoiseAlerts();
    } else {
        m_runtime->pauseNoiseAlerts();
    }
    refresh();
}

// The controller hears of the calibration only when the detector accepts it. If
// finishCalibration() returns false, the controller is not told, so it keeps waiting and the user
// can go on measuring.
void BabyMonitorScreen::confirmCalibration() {
    if (!m_runtime || !m_runtime->input()) return;
    BabyMonitorNoise* noise = m_runtime->input()->noiseDetector();
    if (noise && noise->finishCalibration()) m_runtime->controller().confirmNoiseCalibration();
    refresh();
}

// Sets the detector measuring again within the running session. Unlike the first calibration,
// nothing is asked of the controller here.
void BabyMonitorScreen::recalibrate() {
    if (!m_runtime || !m_runtime->input()) return;
    if (BabyMonitorNoise* noise = m_runtime->input()->noiseDetector()) noise->beginCalibration();
    refresh();
}

void BabyMonitorScreen::setAdaptive(bool on) {
    if (!m_runtime || !m_runtime->input() || !foreground()) return;
    BabyMonitorNoise* noise = m_runtime->input()->noiseDetector();
    if (noise && noise->setAdaptive(on)) refresh();
}

// A value that the detector refuses with ArgumentError is dropped without an error line, and no
// refresh follows.
void BabyMonitorScreen::setThreshold(double threshold) {
    if (!m_runtime || !m_runtime->input()) return;
    BabyMonitorNoise* noise = m_runtime->input()->noiseDetector();
    if (!noise) return;
    try {
        noise->setThreshold(threshold);
    } catch (const ArgumentError&) {
        return;
    }
    refresh();
}

void BabyMonitorScreen::setDimScreen(bool on) {
    if (m_dimScreen == on) return;
    m_dimScreen = on;
    refresh();
}

// Video panel.

bool BabyMonitorScreen::imagesWanted() const {
    if (!m_runtime || !m_runtime->video() || !foreground()) return false;
    const BabyMonitorVideo& video = *m_runtime->video();
    // The answer has three values, and the comparison treats only an explicit false as a refusal.
    // Empty, meaning no answer yet, differs from false and still counts as wanted, as does true;
    // so images are wanted as soon as they are requested.
    return video.requested() && video.confirmed() != false && !m_runtime->controller().videoEnded();
}

void BabyMonitorScreen::receivedTrack(const LocalAudioTrack& track, std::function<bool()> current) {
    if (track.track.kind != "video" || !m_runtime || !current || !current()) return;
    // The monitor sends its sound in the stream of its picture, so the
    // received video's stream holds the sound too when that arrived first
    // (which of the two comes first is the network's affair); the display
    // shows a video track alone in its stream and refuses any other. The
    // screen shows the picture: the video track in its stream without the
    // sound, which plays on its own.
    LocalAudioTrack picture = track;
    for (NativeStreamInfo& stream : picture.streams) stream.audioTracks.clear();
    const QPointer<BabyMonitorScreen> self(this);
    // attach() is called right here with the present value of imagesWanted(), and the task only
    // waits for it. A track that arrives while the page is covered is therefore attached as not
    // wanted.
    m_tasks.start(
        [self, attaching = m_videoOutput->attach(picture, current, imagesWanted()), current]() -> QCoro::Task<void> {
            try {
                co_await attaching;
            } catch (...) {
                qCWarning(lcMonitor) << "received video not shown:" << describeException(std::current_exception()).c_str();
                // A failure of a track that has been replaced meanwhile is logged but not shown,
                // since it says nothing about the picture now on display.
                if (self && current()) {
                    self->m_videoFailed = true;
                    self->refresh();
                }
            }
        },
        "baby monitor video");
}

void BabyMonitorScreen::toggleVideo() {
    m_tasks.start([this] { return toggleVideoSteps(); }, "baby monitor toggle video");
}

QCoro::Task<void> BabyMonitorScreen::toggleVideoSteps() {
    if (m_togglingVideo || !m_runtime || !foreground()) co_return;
    BabyMonitorVideo* video = m_runtime->video();
    // An earlier request to turn the video off that is still unconfirmed is repeated: the result
    // is false whatever requested() says. Otherwise the value flips: requested gives false, and
    // not requested or no video state yet gives true.
    const bool wanted = video && video->suspensionUnconfirmed() ? false : !(video && video->requested());
    // The session is asked first. If it refuses, the method leaves without touching the display or
    // the flags, so the picture and the request do not drift apart.
    if (!m_runtime->showVideo(wanted)) co_return;
    m_togglingVideo = true;
    // Clears the failure of an earlier attempt, so the panel shows the outcome of this one. The
    // catch below sets it again if the display fails.
    m_videoFailed = false;
    if (!wanted) m_brightenVideo = false;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    try {
        if (wanted) {
            co_await m_videoOutput->reveal();
        } else {
            co_await m_videoOutput->hide();
        }
    } catch (...) {
        qCWarning(lcMonitor) << "received video not toggled:" << describeException(std::current_exception()).c_str();
        if (self) m_videoFailed = true;
    }
    if (!self) co_return;
    m_togglingVideo = false;
    refresh();
}

void BabyMonitorScreen::setBrighten(bool on) {
    if (!imagesWanted()) return;
    m_brightenVideo = on;
    refresh();
}

// Output controls.

bool BabyMonitorScreen::canStartTalking() const { return foreground() && m_runtime && m_runtime->outputs(); }

// An empty function tells the caller that no talking has begun, so it has to be tested before it
// is called. The check passed on turns false as soon as the button is no longer held, the content
// is hidden, the screen is gone or the runtime has been replaced; an empty holdCheck counts as not
// held.
std::function<void()> BabyMonitorScreen::startTalking(std::function<bool()> holdCheck) {
    if (!canStartTalking()) return {};
    const QPointer<BabyMonitorScreen> self(this);
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    return runtime->outputs()->startTalking([self, runtime, holdCheck] {
        return self && self->sameRuntime(runtime) && holdCheck && holdCheck() && self->m_host.contentVisible();
    });
}

void BabyMonitorScreen::holdHint() { m_host.notice(m_texts.talkieHold()); }

void BabyMonitorScreen::chooseSound() {
    m_tasks.start([this] { return chooseSoundSteps(); }, "baby monitor sound");
}

// Asks the page for a sound and waits for soundSheetClosed() to deliver the answer. While it
// waits, m_choosingSound blocks a second sheet, and sessionView() reports the sound button as
// unavailable.
QCoro::Task<void> BabyMonitorScreen::chooseSoundSteps() {
    if (m_choosingSound || !foreground() || !m_runtime || !m_runtime->outputs() ||
        !m_runtime->outputs()->canChooseSound()) {
        co_return;
    }
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    const QPointer<BabyMonitorScreen> self(this);
    m_choosingSound = true;
    refresh();
    std::optional<BabyMonitorSoundSelection> selection;
    try {
        SharedResult<std::optional<BabyMonitorSoundSelection>> sheet;
        // Stored before the signal goes out, so a page that answers from inside the signal handler
        // already finds the result to complete.
        m_soundSheet = sheet;
        Q_EMIT soundSheetRequested();
        selection = co_await sheet;
    } catch (...) {
        if (self) m_choosingSound = false;
        throw;
    }
    if (!self) co_return;
    m_choosingSound = false;
    m_soundSheet.reset();
    // The sheet can stay open for long, so the foreground, the visible content and the runtime are
    // checked again; a sound chosen for an ended session must not start in the next one. The
    // function passed along lets the outputs ask later whether the content is still visible.
    if (selection && foreground() && sameRuntime(runtime) && m_host.contentVisible()) {
        runtime->outputs()->startSound(*selection, [self] { return self && self->m_host.contentVisible(); });
    }
    refresh();
}

// A negative code stands for closing without a choice, and a code that parse() turns into no
// selection ends the same way. The member is emptied before the result completes, so a second
// close, or the one from dispose(), finds nothing and returns.
void BabyMonitorScreen::soundSheetClosed(int code) {
    if (!m_soundSheet) return;
    const auto sheet = *m_soundSheet;
    m_soundSheet.reset();
    sheet.complete(code < 0 ? std::nullopt : BabyMonitorSoundSelection::parse(code));
}

void BabyMonitorScreen::stopOutput() {
    if (!m_runtime || !m_runtime->outputs()) return;
    // stop() is called at once, and only its end is awaited. A failure is dropped here because the
    // panel reads failure() from the outputs themselves.
    m_tasks.start([stopping = m_runtime->outputs()->stop()]() { return quietly(stopping); }, "baby monitor stop output");
}

// Recording controls.

void BabyMonitorScreen::beginRecording(bool video) {
    m_tasks.start(
        [this, video] { return beginRecordingSteps(video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio); },
        "baby monitor record");
}

// Asks for consent and starts a recording of one kind. Whether that kind may start is asked twice,
// before and after the dialog, because the session can change while it is open.
QCoro::Task<void> BabyMonitorScreen::beginRecordingSteps(MonitorRecordingKind kind) {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session || !session->canStartKind(kind) || !foreground() || m_recordDialogOpen || m_recordActionBusy) co_return;
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    const QPointer<BabyMonitorScreen> self(this);
    m_recordDialogOpen = true;
    refresh();
    const bool video = kind == MonitorRecordingKind::audioVideo;
    bool accepted = false;
    try {
        accepted = co_await m_host.confirm(video ? m_texts.babyMonitorRecordVideo() : m_texts.babyMonitorRecord(),
                                           video ? m_texts.babyMonitorRecordVideoNotice()
                                                 : m_texts.babyMonitorRecordNotice(),
                                           std::nullopt);
    } catch (...) {
        if (self) {
            m_recordDialogOpen = false;
            refresh();
        }
        throw;
    }
    if (!self) co_return;
    m_recordDialogOpen = false;
    refresh();
    // The order matters: the session is a bare pointer taken before the dialog, and it is touched
    // again only after sameRuntime() has shown that its runtime is still the one in use.
    if (!accepted || !foreground() || !sameRuntime(runtime) || !session->canStartKind(kind)) co_return;
    m_recordingFailed = false;
    SharedResult<void> task;
    m_beginTask = task;
    refresh();
    try {
        const bool started = co_await session->startLocally(kind);
        // A start that returns false is a failure only if the session holds an error and no stop
        // is running. A user who presses stop while the recording is still starting has ended it
        // on purpose, and sees no error line.
        if (self && !started && !m_finishTask && session->lastError()) m_recordingFailed = true;
    } catch (...) {
        if (self) m_recordingFailed = true;
    }
    task.complete();
    if (!self) co_return;
    if (m_beginTask && m_beginTask->sameAs(task)) m_beginTask.reset();
    refresh();
}

void BabyMonitorScreen::finishRecording() { (void)finishRecordingSteps(); }

// Stops the recording once for any number of calls: those that come while it runs share its
// result, which completes after a failure too. Without a session it is complete at once.
SharedResult<void> BabyMonitorScreen::finishRecordingSteps() {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session) return SharedResult<void>::completed();
    if (m_finishTask) return *m_finishTask;
    m_recordingFailed = false;
    SharedResult<void> task;
    // Set before stopLocally() is called below, so that a start still under way in
    // beginRecordingSteps() sees the stop and does not report its own end as a failure.
    m_finishTask = task;
    refresh();
    const QPointer<BabyMonitorScreen> self(this);
    m_tasks.start(
        [self, task, stopping = session->stopLocally()]() -> QCoro::Task<void> {
            try {
                co_await stopping;
            } catch (...) {
                if (self) self->m_recordingFailed = true;
            }
            if (self) {
                if (self->m_finishTask && self->m_finishTask->sameAs(task)) self->m_finishTask.reset();
                self->refresh();
            }
            task.complete();
        },
        "baby monitor finish recording");
    return task;
}

// The common frame for keeping, discarding, previewing and opening recordings: one at a time, with
// the old failure cleared first and any exception turned into the failure flag. The action is
// taken by value because a coroutine lambda reads its captures from the function object, which
// must live until the coroutine has ended.
QCoro::Task<void> BabyMonitorScreen::recordActionWork(std::function<QCoro::Task<void>()> action) {
    if (m_recordActionBusy || !foreground()) co_return;
    const QPointer<BabyMonitorScreen> self(this);
    m_recordActionBusy = true;
    m_recordingFailed = false;
    refresh();
    try {
        co_await action();
    } catch (...) {
        if (self) m_recordingFailed = true;
    }
    if (!self) co_return;
    m_recordActionBusy = false;
    refresh();
}

void BabyMonitorScreen::keepRecording() {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session) return;
    m_tasks.start(
        [this, session] {
            return recordActionWork([session]() -> QCoro::Task<void> { co_await session->keepCompleted(); });
        },
        "baby monitor keep");
}

void BabyMonitorScreen::keepInterrupted() {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session) return;
    m_tasks.start(
        [this, session] {
            return recordActionWork([session]() -> QCoro::Task<void> { co_await session->keepInterruptedLocally(); });
        },
        "baby monitor keep interrupted");
}

void BabyMonitorScreen::discardRecording() {
    m_tasks.start([this] { return discardSteps(); }, "baby monitor discard");
}

// The question comes before recordActionWork(), so the busy flag is not yet set while the dialog
// is open. The frame checks the flag again itself and drops the deletion if another action has
// begun meanwhile.
QCoro::Task<void> BabyMonitorScreen::discardSteps() {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session || m_recordActionBusy || !foreground()) co_return;
    const QPointer<BabyMonitorScreen> self(this);
    const bool confirmed = co_await m_host.confirmDeletion();
    if (!self || !confirmed || !foreground()) co_return;
    co_await recordActionWork([session]() -> QCoro::Task<void> { co_await session->discardLocally(); });
}

// Decides whether recordings may be opened, ending the session if need be. No runtime or a
// released one gives true at once; a stage other than active gives false without a question. An
// active one is stopped after consent, and the answer is true only if the controller is really
// released afterwards and the page is still in front.
QCoro::Task<bool> BabyMonitorScreen::beforeArchive() {
    if (!m_runtime || m_runtime->controller().released()) co_return true;
    if (m_runtime->controller().control().stage() != BabyMonitorStage::active) co_return false;
    const QPointer<BabyMonitorScreen> self(this);
    const std::shared_ptr<BabyMonitorRuntime> runtime = m_runtime;
    const bool accepted =
        co_await m_host.confirm(m_texts.continueAction(), m_texts.babyMonitorPreviewStops(), std::nullopt);
    if (!self || !accepted || !foreground()) co_return false;
    co_await runtime->stop();
    co_return self && foreground() && runtime->controller().released();
}

void BabyMonitorScreen::previewCompleted() {
    m_tasks.start([this] { return previewSteps(); }, "baby monitor preview");
}

QCoro::Task<void> BabyMonitorScreen::previewSteps() {
    MonitorRecordingSession* session = m_runtime ? m_runtime->recordingSession() : nullptr;
    if (!session || !session->finished()) co_return;
    const QPointer<BabyMonitorScreen> self(this);
    co_await recordActionWork([self, session]() -> QCoro::Task<void> {
        const bool mayOpen = co_await self->beforeArchive();
        if (!self || !mayOpen || !self->foreground()) co_return;
        const std::shared_ptr<MonitorRecordingStore> store = self->recordStore();
        // Asked again although it was tested at the start: beforeArchive() may have shown a dialog
        // and stopped the session in between, and the finished recording may be gone.
        if (!store || !session->finished()) co_return;
        co_await self->m_host.openPreview(store, *session->finished());
        // The session rereads its recording (kept or deleted in the preview).
        if (self && self->m_runtime) co_await session->refresh();
    });
}

std::shared_ptr<MonitorRecordingStore> BabyMonitorScreen::recordStore() const { return m_feature.recordStore(m_services); }

void BabyMonitorScreen::openRecordings() {
    m_tasks.start([this] { return openRecordingsSteps(); }, "baby monitor recordings");
}

// Needs a store but no runtime, so it also works before a session exists. It returns while m_busy
// is set, in line with recordingsEnabled in view(), so it does not cut into a preparation, start
// or stop.
QCoro::Task<void> BabyMonitorScreen::openRecordingsSteps() {
    const std::shared_ptr<MonitorRecordingStore> store = recordStore();
    if (!store || m_busy) co_return;
    const QPointer<BabyMonitorScreen> self(this);
    co_await recordActionWork([self, store]() -> QCoro::Task<void> {
        const bool mayOpen = co_await self->beforeArchive();
        if (!self || !mayOpen || !self->foreground()) co_return;
        co_await self->m_host.openRecordings(store);
    });
}

// The view.

QVariantMap BabyMonitorScreen::view() const {
    QVariantMap v;
    const BabyMonitorController* controller = m_runtime ? &m_runtime->controller() : nullptr;
    const BabyMonitorStage stage = controller ? controller->control().stage() : BabyMonitorStage::waiting;
    const BabyMonitorPanel panel = babyMonitorPanel(
        {m_runtime != nullptr, m_role, stage, controller && controller->awaitingNoiseCalibration()});
    v[QStringLiteral("panel")] = babyMonitorPanelName(panel);
    v[QStringLiteral("busy")] = m_busy;
    v[QStringLiteral("progress")] = m_busy && !m_warningOpen;
    v[QStringLiteral("error")] = m_error ? babyMonitorErrorText(*m_error, m_texts) : QString();
    const bool alarmFailed = m_runtime && m_runtime->alarmError();
    v[QStringLiteral("alarmError")] = alarmFailed;
    // An empty m_error does not equal the notification error, so no extra test is needed. A failed
    // alarm offers the settings as well, even when the screen has no error of its own.
    v[QStringLiteral("settingsShown")] = m_error == BabyMonitorPageError::notification || alarmFailed;
    v[QStringLiteral("settingsEnabled")] = !m_openingSettings;
    const BabyMonitorStopBar bar = babyMonitorStopBar(
        {m_runtime != nullptr, controller && controller->released(),
         (controller && controller->stopping()) || stopRunning(), stage},
        m_texts);
    v[QStringLiteral("stopShown")] = bar.shown;
    v[QStringLiteral("stopLabel")] = bar.label;
    v[QStringLiteral("stopFilled")] = bar.filled;
    v[QStringLiteral("stopEnabled")] = bar.enabled;
    v[QStringLiteral("recordingsShown")] =
        babyMonitorRecordingsShown(recordStore() != nullptr, m_runtime != nullptr, controller && controller->released(), stage);
    v[QStringLiteral("recordingsEnabled")] = !m_recordActionBusy && !m_busy;
    if (m_runtime) {
        v.insert(sessionView());
        v.insert(recordingView());
        v[QStringLiteral("activity")] = activityView();
    }
    return v;
}

// May be called only with a runtime, as view() does, because it is dereferenced without a test.
// The keys of all panels are filled whatever the stage, and the page picks those of the panel it
// shows; where a part is missing, the value falls back to false, zero or an empty text.
QVariantMap BabyMonitorScreen::sessionView() const {
    QVariantMap v;
    const BabyMonitorRuntime& runtime = *m_runtime;
    const BabyMonitorController& controller = runtime.controller();
    const BabyMonitorControl& control = controller.control();
    const bool monitor = control.role() == BabyMonitorRole::monitor;
    v[QStringLiteral("monitor")] = monitor;
    // Closed.
    const BabyMonitorClosedView closed = babyMonitorClosedView(
        {controller.released(), control.end(), controller.stopping(), stopRunning(), controller.failure()}, m_texts);
    v[QStringLiteral("closedFailure")] = closed.failure;
    v[QStringLiteral("closedIcon")] = closed.status.icon;
    v[QStringLiteral("closedStatus")] = closed.status.text;
    // Calibration and sensitivity.
    BabyMonitorNoise* noise = runtime.input() ? runtime.input()->noiseDetector() : nullptr;
    // Confirming needs enough samples and a loudest one below 1.0, the top of the scale. With a
    // maximum of exactly 1.0 this stays false however many samples there are, until a new
    // calibration or a lower maximum.
    v[QStringLiteral("calibrationReady")] = noise && !noise->closed() && noise->calibrating() &&
                                            noise->calibrationSamples() >= BabyMonitorNoise::kMinCalibrationSamples &&
                                            noise->calibrationMax() < 1.0;
    const bool calibrated = noise && !noise->closed() && noise->floor().has_value();
    v[QStringLiteral("sensitivityShown")] = monitor && calibrated;
    v[QStringLiteral("adaptive")] = noise && noise->adaptiveThreshold().has_value();
    // The measured floor is the lower end of the sensitivity slider. Without a detector or a
    // calibration the range starts at 0.0 and the threshold stands at 1.0.
    v[QStringLiteral("thresholdFrom")] = noise && noise->floor() ? *noise->floor() : 0.0;
    v[QStringLiteral("threshold")] = noise && noise->threshold() ? *noise->threshold() : 1.0;
    // Shown as a whole percentage in the page's language: a threshold of 0.25 becomes 25.0, is
    // written without decimals as 25 and gets the locale's percent sign behind it. Without a
    // threshold it reads 100.
    v[QStringLiteral("thresholdText")] =
        QLocale(m_texts.localeName()).toString((noise && noise->threshold() ? *noise->threshold() : 1.0) * 100, 'f', 0) +
        QLocale(m_texts.localeName()).percent();
    v[QStringLiteral("level")] = runtime.lastNoise().level.value_or(0.0);
    // Active.
    LocalAudioPeer* sending = monitor && runtime.input() ? runtime.input()->audioPeer() : nullptr;
    const bool sendingVideo = sending && !sending->isReleased() && sending->hasVideo();
    const BabyMonitorStatusCard status =
        babyMonitorActiveStatus({control.role(), runtime.noisePausedUntil().has_value(), control.delivery(), sendingVideo},
                                m_texts);
    v[QStringLiteral("activeIcon")] = status.icon;
    v[QStringLiteral("activeStatus")] = status.text;
    v[QStringLiteral("noiseAlarm")] = runtime.noiseUnacknowledged();
    v[QStringLiteral("battery")] = control.remoteBattery()
                                       ? m_texts.fieldTestBattery(QLocale(m_texts.localeName()).toString(*control.remoteBattery()))
                                       : QString();
    const bool noiseAlerts = control.delivery() == BabyMonitorDelivery::noiseAlerts;
    v[QStringLiteral("pauseShown")] = !monitor && noiseAlerts;
    // The 5 only fills the label. pauseNoiseAlerts() is called without a length, so if the pause
    // itself changes, this number has to follow by hand.
    v[QStringLiteral("pauseLabel")] = runtime.noisePausedUntil()
                                          ? m_texts.babyMonitorResumeNoise()
                                          : m_texts.babyMonitorPauseNoise(QLocale(m_texts.localeName()).toString(5));
    // Sound alone gets its own notice. As soon as video is negotiated this is off, and for the
    // listener the video panel takes over.
    v[QStringLiteral("liveAudio")] = control.delivery() == BabyMonitorDelivery::liveAudio && !control.videoNegotiated();
    v[QStringLiteral("dimShown")] = monitor && sendingVideo;
    v[QStringLiteral("dim")] = m_dimScreen;
    // Waiting.
    const std::optional<BabyMonitorQr> link = monitor ? controller.invitationLink() : std::nullopt;
    v[QStringLiteral("showsCode")] = link.has_value();
    v[QStringLiteral("code")] = link ? QString::fromStdString(link->encode()) : QString();
    v[QStringLiteral("videoChoiceShown")] = monitor && runtime.videoSupported();
    v[QStringLiteral("videoChosen")] = runtime.videoChosen();
    v[QStringLiteral("videoLocalShown")] = !runtime.canSendVideo();
    v[QStringLiteral("videoChoiceEnabled")] = !m_busy && runtime.canChooseVideo() && runtime.canSendVideo();
    switch (babyMonitorWaitingAction(control.role(), controller.canRequestListening(), control.canStart())) {
    case BabyMonitorWaitingAction::listen: v[QStringLiteral("waitingAction")] = QStringLiteral("listen"); break;
    case BabyMonitorWaitingAction::start: v[QStringLiteral("waitingAction")] = QStringLiteral("start"); break;
    case BabyMonitorWaitingAction::waiting: v[QStringLiteral("waitingAction")] = QStringLiteral("waiting"); break;
    }
    // Video panel.
    const BabyMonitorVideo* video = runtime.video();
    v[QStringLiteral("videoPanel")] = !monitor && control.videoNegotiated();
    BabyMonitorVideoFacts facts;
    facts.imagesWanted = imagesWanted();
    facts.hasState = video != nullptr;
    facts.wanted = video && video->requested();
    facts.pending = video && video->pending();
    facts.suspensionUnconfirmed = video && video->suspensionUnconfirmed();
    // Passed on with its three values, because no answer yet and a refusal lead to different
    // texts. Turning it into a plain bool would merge the two.
    facts.confirmed = video ? video->confirmed() : std::nullopt;
    facts.changeFailed = video && video->lastError();
    facts.ended = controller.videoEnded();
    facts.stale = controller.videoStale();
    facts.fresh = controller.videoFresh();
    facts.outputFailed = m_videoFailed;
    facts.hasImage = m_videoOutput->hasImage();
    const BabyMonitorVideoView videoView = babyMonitorVideoView(facts, m_texts);
    v[QStringLiteral("videoShowing")] = videoView.showing;
    v[QStringLiteral("videoText")] = videoView.text;
    v[QStringLiteral("videoToggleShown")] = videoView.toggleShown;
    v[QStringLiteral("videoToggleLabel")] = videoView.toggleLabel;
    v[QStringLiteral("videoToggleIcon")] = videoView.toggleIcon;
    v[QStringLiteral("videoToggleEnabled")] = !m_togglingVideo;
    v[QStringLiteral("videoPending")] = videoView.pendingText;
    v[QStringLiteral("brightenShown")] = videoView.brightenShown;
    v[QStringLiteral("brighten")] = m_brightenVideo;
    // Outputs.
    BabyMonitorOutputs* outputs = runtime.outputs();
    v[QStringLiteral("outputs")] = outputs != nullptr;
    if (outputs) {
        BabyMonitorOutputFacts out;
        out.role = control.role();
        out.hasOutput = outputs->hasOutput();
        out.stopped = outputs->outputStopped();
        out.voice = outputs->outputIsVoice();
        out.sound = outputs->outputSound();
        out.soundPlaying = outputs->soundPlaying();
        out.voiceConnected = outputs->voiceConnected();
        out.voiceAvailable = outputs->voiceAvailable();
        out.soundAvailable = outputs->soundAvailable();
        // The session may allow a sound while the sheet is already open; the screen's own flag
        // then turns the button off.
        out.canChooseSound = outputs->canChooseSound() && !m_choosingSound;
        out.canTalk = outputs->canTalk();
        out.failed = outputs->failure() != nullptr;
        const BabyMonitorOutputView o = babyMonitorOutputView(out, m_texts);
        v[QStringLiteral("outputStatus")] = o.status;
        v[QStringLiteral("outputIcon")] = o.statusIcon;
        v[QStringLiteral("holdShown")] = o.holdButton;
        v[QStringLiteral("holdEnabled")] = o.holdEnabled;
        v[QStringLiteral("soundShown")] = o.soundButton;
        v[QStringLiteral("soundEnabled")] = o.soundEnabled;
        v[QStringLiteral("outputStop")] = o.stopLabel;
        v[QStringLiteral("outputFailure")] = o.failure;
    }
    return v;
}

// Needs a runtime, like sessionView(). It gathers the facts from three places: the handshake with
// the other side, the recording session, which may be missing, and the screen's own running tasks
// and dialog.
QVariantMap BabyMonitorScreen::recordingView() const {
    QVariantMap v;
    const BabyMonitorRuntime& runtime = *m_runtime;
    MonitorRecordingSession* session = runtime.recordingSession();
    const BabyMonitorRecordingHandshake* handshake = runtime.recordingHandshake();
    BabyMonitorRecordingFacts facts;
    // The notice that the other side records belongs to the monitor role. A listener with the same
    // handshake does not get it, as its own recording appears through the session's state.
    facts.peerRecording = handshake && runtime.controller().control().role() == BabyMonitorRole::monitor &&
                           handshake->indicated().has_value();
    facts.session = session != nullptr;
    if (session) {
        facts.state = session->state();
        facts.operationInFlight = session->operationInFlight();
        facts.attempt = session->hasAttempt();
        // The screen's flag counts alone, while the session's error counts only together with an
        // attempt. An error left over after the attempt has gone therefore shows no failure, and
        // clearing m_recordingFailed does not hide an error whose attempt still exists.
        facts.failed = m_recordingFailed || (session->lastError() && session->hasAttempt());
        try {
            // This question can throw. The fact then keeps its default of false, so the keep
            // action is not offered and the rest of the view is still built.
            facts.canKeepInterrupted = session->canKeepInterrupted();
        } catch (...) {
        }
        if (session->finished()) facts.completed = session->finished()->state();
        facts.limitReached = session->completion().has_value();
        facts.canStartAudio = session->canStart();
        facts.canStartVideo = session->canStartKind(MonitorRecordingKind::audioVideo);
    }
    facts.beginTask = m_beginTask.has_value();
    facts.finishTask = m_finishTask.has_value();
    facts.dialogOpen = m_recordDialogOpen;
    facts.actionBusy = m_recordActionBusy;
    const BabyMonitorRecordingView r = babyMonitorRecordingView(facts, m_texts);
    v[QStringLiteral("recordIndicator")] = r.indicator;
    v[QStringLiteral("recordProgress")] = r.progress;
    // The time needs both the rule and the session. It is read at each call, and the timer in
    // runtimeChanged() brings the calls about once a second.
    v[QStringLiteral("recordTime")] =
        r.showsTime && session ? recordingTimeLabel(session->elapsed(), m_texts.localeName().toStdString()) : QString();
    v[QStringLiteral("recordBar")] = r.progressBar;
    v[QStringLiteral("recordStopShown")] = r.stopShown;
    v[QStringLiteral("recordStopEnabled")] = r.stopEnabled;
    v[QStringLiteral("recordFailure")] = r.failure;
    v[QStringLiteral("recordFailureActions")] = r.failureActions;
    v[QStringLiteral("recordKeepInterrupted")] = r.keepInterrupted;
    v[QStringLiteral("recordCard")] = r.card;
    v[QStringLiteral("recordLimit")] = r.limit;
    v[QStringLiteral("recordCardKeep")] = r.cardKeep;
    v[QStringLiteral("recordAudio")] = r.recordAudio;
    v[QStringLiteral("recordVideo")] = r.recordVideo;
    v[QStringLiteral("recordActionsEnabled")] = r.actionsEnabled;
    v[QStringLiteral("recordEnabled")] = r.recordEnabled;
    // The key exists only with a finished recording on the card. The finished recording is tested
    // again here, because the rule sees only its state and the summary needs the recording itself.
    if (r.card && session && session->finished()) {
        v[QStringLiteral("recordSummary")] = recordingSummary(*session->finished(), std::nullopt, m_texts);
    }
    return v;
}

// Lists the entries in the order in which the runtime holds them, without sorting or cutting. The
// alarm of an entry may be empty, which babyMonitorActivityText() accepts. Only the time of day is
// shown, so entries from different days look alike. Called only with a runtime.
QVariantList BabyMonitorScreen::activityView() const {
    QVariantList list;
    const QLocale locale(m_texts.localeName());
    for (const BabyMonitorActivityEntry& entry : m_runtime->activity()) {
        list.append(QVariantMap{{QStringLiteral("text"), babyMonitorActivityText(entry.alarm, m_texts)},
                                {QStringLiteral("time"), locale.toString(entry.at.time(), QLocale::ShortFormat)}});
    }
    return list;
}

}  // namespace ulvox
