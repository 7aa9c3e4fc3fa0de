/*
 * Turns the state of a talkie room into one snapshot for the talk button and a set of texts for
 * the page, and turns the button's gestures into asynchronous work on either the clip capture or
 * the live talk. Room changes, life cycle changes, timer ticks and finished starts and retries
 * lead to rebuild(), which hands the controls a new snapshot and emits changed(). The text getters
 * hold no copies: they read the room anew after that signal, except that m_message, kept from a
 * failed action, wins over the room's own errors. Gestures do nothing until attach() has made the
 * room. After dispose() the room is still held, but wanted() stays false.
 */
#include "ulvoxen_app/screens/talkie/talkie_page_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcTalkiePage, "ulvox.talkie.page")

constexpr std::chrono::microseconds kClipLimit{10'000'000};
constexpr const char* kPublicRateLimit = "Public rate limit";

// Recognises the one failure that errorText() words as a request to wait. Only a StateError whose
// text equals the constant exactly counts; a longer message or another exception type gives false.
// The null test comes first because rethrowing a null exception_ptr is undefined.
bool isPublicRateLimit(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const StateError& state) {
        return std::string(state.what()) == kPublicRateLimit;
    } catch (...) {
    }
    return false;
}

}  // namespace

TalkiePageController::TalkiePageController(AppServices& services, TalkiePageInputs inputs, AppLocalizations texts,
                                           QObject* parent)
    : QObject(parent), m_services(services), m_inputs(std::move(inputs)), m_texts(std::move(texts)) {
    // Checked before the body goes on, since the timers are dereferenced a few lines below and
    // attach() and dispose() call the three functions without testing them again.
    if (!m_inputs.timers || !m_inputs.create || !m_inputs.registration.add || !m_inputs.registration.remove) {
        throw StateError("Talkie page incomplete");
    }
    // The actions base is private, so this conversion compiles only inside the class; the gesture
    // handlers cannot be called through the page's public interface.
    TalkieControlsActions& actions = *this;
    m_controls = std::make_unique<TalkieControlsController>(actions, *m_inputs.timers);
    // With no life cycle binding, or one that has no state yet, the page counts as resumed.
    // Starting from false would leave wanted() false with nothing to raise it when there is no
    // binding.
    m_resumed = !m_inputs.lifecycle || !m_inputs.lifecycle->state() || m_inputs.lifecycle->isResumed();
    if (m_inputs.lifecycle) {
        m_lifecycleChanges = connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this,
                                     [this](AppLifecycleState state) {
                                         // Set first: syncContext() and rebuild() both go through
                                         // wanted(), which reads this flag.
                                         m_resumed = state == AppLifecycleState::resumed;
                                         syncContext();
                                         rebuild();
                                     });
    }
    m_refresh = m_inputs.timers->createPeriodic(kRefresh);
    connect(m_refresh.get(), &Timer::fired, this, [this] {
        // A tick rebuilds only while a capture runs, a live talk is busy or someone has the floor.
        // An idle page has no moving countdown, so it skips the work.
        if (!m_room || m_disposed) return;
        TalkieLive* live = m_room->live();
        if (capturing() || (live && live->busy()) || m_room->floorSpeakerName()) rebuild();
    });
    m_refresh->start();
}

TalkiePageController::~TalkiePageController() {
    // Dropped by hand because the QObject base would cut these connections only after this class's
    // members are destroyed, and both handlers use those members.
    disconnect(m_roomChanges);
    disconnect(m_lifecycleChanges);
}

// All four conditions must hold. It is evaluated afresh at each call, so code that resumes after a
// co_await must ask again instead of keeping an earlier answer.
bool TalkiePageController::wanted() const {
    return !m_disposed && m_resumed && m_current && appHasForegroundFocus(m_inputs.focus, m_resumed);
}

void TalkiePageController::attach() {
    if (m_disposed) return;
    m_current = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    if (!m_room) {
        // The room gets the rule as a callback, not a value, so it can ask at any time. The lambda
        // holds a plain pointer to this page.
        m_room = m_inputs.create(m_services, [this] { return wanted(); });
        m_inputs.registration.add(m_services, m_room);
        // Connected after the registration, so a change the room signals while being added does
        // not reach the page; the syncContext() and rebuild() below pick up its state anyway.
        m_roomChanges = connect(m_room.get(), &AppLifecycle::changed, this, [this] {
            liveFeedback();
            rebuild();
        });
    }
    syncContext();
    rebuild();
}

void TalkiePageController::contextChanged() {
    if (m_disposed) return;
    m_current = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    syncContext();
    rebuild();
}

void TalkiePageController::syncContext() {
    if (!m_room) return;
    const bool now = wanted();
    // Leaving the foreground makes a start still in flight stale. Coming back does not lower the
    // number, so that start stays stale even if it ends after the return.
    if (!now) ++m_generation;
    m_room->context(now, m_current);
}

// Runs once; a second call returns at the flag without waiting for the first. The flag is set
// before anything else so that wanted() is already false when the room hears of the lost context.
QCoro::Task<void> TalkiePageController::dispose() {
    if (m_disposed) co_return;
    m_disposed = true;
    ++m_generation;
    m_refresh->stop();
    disconnect(m_lifecycleChanges);
    disconnect(m_roomChanges);
    if (!m_room) co_return;
    // The copy lives in the coroutine's frame and keeps the room alive until the removal has
    // ended.
    const auto room = m_room;
    room->context(false, false);
    try {
        co_await m_inputs.registration.remove(m_services, room);
    } catch (...) {
        qCCritical(lcTalkiePage) << "the talkie room did not close:"
                                 << describeException(std::current_exception()).c_str();
    }
}

// --- what the page shows ---------------------------------------------------

bool TalkiePageController::capturing() const {
    if (!m_room) return false;
    const auto state = m_room->capture().state();
    return state == TalkieCaptureState::starting || state == TalkieCaptureState::recording ||
           state == TalkieCaptureState::finishing;
}

bool TalkiePageController::liveSending() const {
    TalkieLive* live = m_room ? m_room->live() : nullptr;
    return live && live->sending();
}

void TalkiePageController::rebuild() {
    if (m_room && !m_disposed) {
        TalkieLive* live = m_room->live();
        const bool sendingLive = live && live->sending();
        // Remembered for start(), so a press uses the mode whose labels the button was showing.
        m_useLive = live && live->canSpeak();
        TalkieControlsView view;
        auto& capture = m_room->capture();
        view.captureState = capture.state();
        view.captureLocked = capture.locked();
        view.captureCanStart = capture.canStart();
        if (sendingLive) {
            // Stopping is tested before connected: a live talk that is still connected while it
            // stops shows as finishing, not as recording.
            view.live = TalkieLiveControlState{live->locked(), live->stopping()    ? TalkieCaptureState::finishing
                                                               : live->connected() ? TalkieCaptureState::recording
                                                                                   : TalkieCaptureState::starting};
        }
        // Hold, release and tap texts turn to the live wording as soon as a live talk is possible,
        // but the locked text below does so only while one is being sent.
        const bool liveLabels = sendingLive || m_useLive;
        view.labels.hold = liveLabels ? m_texts.talkieLiveHold() : m_texts.talkieHold();
        view.labels.release = liveLabels ? m_texts.talkieLiveRelease() : m_texts.talkieRelease();
        view.labels.tapHint = liveLabels ? m_texts.talkieLiveTapHint() : m_texts.talkieTapHint();
        view.labels.locked = sendingLive ? m_texts.talkieLiveStop() : m_texts.sendMessageAction();
        view.labels.cancel = m_texts.cancel();
        view.labels.lock = m_texts.talkieLock();
        view.enabled = m_room->canRecord();
        view.reportsBlocked = m_room->waitingForSpeaker();
        m_controls->show(view);
    }
    // Emitted without a room and after dispose as well, so the bindings read the getters again in
    // every case.
    Q_EMIT changed();
}

QString TalkiePageController::title() const {
    return m_inputs.publicRoom ? m_texts.areaTitle() : m_texts.talkieTitle();
}

QString TalkiePageController::isolated(const QString& name) const {
    // U+2068 and U+2069 isolate the name for bidirectional text, so a right-to-left name cannot
    // reorder the sentence around it.
    return QChar(0x2068) + name + QChar(0x2069);
}

QString TalkiePageController::secondsText(std::chrono::microseconds remaining) const {
    // Rounds up, so 0 appears only when the time is used up: 6,600,000 µs gives 6.6, then 7, shown
    // as 0:07. A negative remainder is clamped to 0:00.
    const double seconds = std::ceil(static_cast<double>(remaining.count()) / 1'000'000.0);
    const int whole = std::clamp(static_cast<int>(seconds), 0, 60);
    return m_texts.arrivalTimeRemaining(QStringLiteral("0:%1").arg(whole, 2, 10, QLatin1Char('0')));
}

QString TalkiePageController::countdown() const {
    if (!m_room) return {};
    // While another speaker has the floor, floorCountdown() shows the time instead; a capture of
    // one's own brings this countdown back.
    if (m_room->waitingForSpeaker() && !capturing()) return {};
    TalkieLive* live = m_room->live();
    const auto elapsed = live && live->sending() ? live->elapsed() : m_room->capture().elapsed();
    return secondsText(kClipLimit - elapsed);
}

QString TalkiePageController::floorText() const {
    if (!m_room || capturing()) return {};
    const auto name = m_room->floorSpeakerName();
    if (!name) return {};
    return m_texts.talkiePreparing(isolated(QString::fromStdString(*name)));
}

QString TalkiePageController::floorCountdown() const {
    // A non-empty floor text already proves that m_room is set, which is why it is used here
    // without its own test.
    if (floorText().isEmpty() || !m_room->waitingForSpeaker()) return {};
    return secondsText(m_room->floorRemaining());
}

QString TalkiePageController::speakerText() const {
    if (!m_room) return {};
    QString name;
    TalkieLive* live = m_room->live();
    // An incoming live talk comes first, with the page's heading standing in for a missing name.
    // One that is not connected yet falls through to the room's own speaker name.
    if (live && live->receiving() && live->connected()) {
        const auto speaker = live->speakerName();
        name = speaker ? QString::fromStdString(*speaker) : m_inputs.heading;
    } else if (const auto speaker = m_room->speakerName()) {
        name = QString::fromStdString(*speaker);
    }
    if (name.isEmpty()) return {};
    return m_texts.talkieSpeaker(isolated(name));
}

QString TalkiePageController::errorText() const {
    // The order is the priority: the page's own message, then the live talk's error, then the
    // room's. A room error therefore stays hidden while either of the others is set.
    if (!m_message.isEmpty()) return m_message;
    if (!m_room) return {};
    TalkieLive* live = m_room->live();
    if (live && live->lastError()) {
        // Comparing the pointers tells whether the selected live talk is the Bluetooth one, which
        // gets the general wording.
        return live == m_room->bluetoothLive() ? m_texts.error_generic() : m_texts.talkieLiveInterrupted();
    }
    const auto error = m_room->lastError();
    if (isPublicRateLimit(error)) return m_texts.areaWait();
    if (error) return m_texts.error_generic();
    return {};
}

QString TalkiePageController::confirmation() const {
    if (!m_room || !errorText().isEmpty()) return {};
    if (m_room->capture().sentCount() == 0) return {};
    return m_inputs.publicRoom ? m_texts.talkiePublicQueued() : m_texts.talkieQueued();
}

QString TalkiePageController::availability() const {
    if (!m_room) return {};
    if (!m_room->hasInput()) return m_texts.talkieBusy();
    TalkieLive* live = m_room->live();
    // The reason is given only when nothing else explains the disabled button: a page out of the
    // foreground, another speaker or an incoming live talk each suppress it.
    if (!m_room->canRecord() && wanted() && !m_room->waitingForSpeaker() && !(live && live->receiving())) {
        if (m_inputs.unavailable) return m_inputs.unavailable();
        return m_inputs.unavailableText.isEmpty() ? m_texts.talkieUnavailable() : m_inputs.unavailableText;
    }
    return {};
}

bool TalkiePageController::listeningShown() const { return m_room && m_room->output().available(); }

bool TalkiePageController::listening() const { return m_room && m_room->listening(); }

QString TalkiePageController::listeningHint() const {
    if (listeningShown()) return m_texts.talkieListeningHint();
    return m_inputs.publicRoom ? m_texts.saveFile() : m_texts.talkieManualPlayback();
}

bool TalkiePageController::liveListenShown() const {
    TalkieLive* live = m_room ? m_room->live() : nullptr;
    return live && live->available();
}

bool TalkiePageController::liveListening() const {
    TalkieLive* live = m_room ? m_room->live() : nullptr;
    return live && live->listening();
}

bool TalkiePageController::liveListenEnabled() const {
    TalkieLive* live = m_room ? m_room->live() : nullptr;
    return live && live->canListen();
}

QVariantMap TalkiePageController::texts() const {
    return {{QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("listening"), m_texts.talkieListening()},
            {QStringLiteral("liveListen"), m_texts.talkieLiveListen()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// --- actions ---------------------------------------------------------------

void TalkiePageController::setListening(bool on) {
    if (m_room) m_room->setListening(on);
}

void TalkiePageController::setLiveListening(bool on) {
    TalkieLive* live = m_room ? m_room->live() : nullptr;
    if (live && live->canListen()) live->setListening(on);
}

void TalkiePageController::tapFeedback() {
    // Feedback is optional and its failure is swallowed, so it cannot break the action it
    // accompanies.
    if (!wanted() || !m_inputs.tapFeedback) return;
    try {
        m_inputs.tapFeedback();
    } catch (...) {
    }
}

void TalkiePageController::liveFeedback() {
    TalkieLive* bluetooth = m_room ? m_room->bluetoothLive() : nullptr;
    const bool heard = wanted() && bluetooth && bluetooth->receiving() && bluetooth->connected();
    // Only a change of the flag gives feedback, so repeated room signals during one live talk stay
    // silent. Both the beginning and the end count, but an end caused by losing the foreground is
    // silent because tapFeedback() asks wanted() itself.
    if (heard == m_liveHeard) return;
    m_liveHeard = heard;
    tapFeedback();
}

void TalkiePageController::start(bool locked) {
    // Mode and generation are fixed at the gesture and passed by value, so a later rebuild cannot
    // switch this start to the other mode.
    const bool useLive = m_useLive;
    const auto generation = ++m_generation;
    m_tasks.start([this, locked, useLive, generation] { return startNow(locked, useLive, generation); },
                  "talkie start");
}

QCoro::Task<void> TalkiePageController::startNow(bool locked, bool useLive, std::uint64_t generation) {
    if (!m_room || !wanted() || !m_room->canRecord() || !m_room->capture().canStart()) co_return;
    TalkieLive* live = useLive ? m_room->live() : nullptr;
    // A live talk that has gone since the press ends the start here; it does not fall back to
    // recording a clip.
    if (useLive && !live) co_return;
    // Clears the old error and shows that at once, before the wait below.
    m_message.clear();
    rebuild();
    bool started = false;
    try {
        started = live ? co_await live->start(locked) : co_await m_room->capture().start(locked);
    } catch (...) {
        started = false;
    }
    // If this start carries 5 and a cancel raises the counter to 6 meanwhile, its result is
    // dropped: no feedback, no message, no rebuild.
    if (m_disposed || !wanted() || generation != m_generation) co_return;
    if (started) {
        tapFeedback();
    } else if (!live) {
        // A clip start that failed without leaving an error in the room is worded as a missing
        // permission.
        m_message = m_room->lastError() ? m_texts.error_generic() : m_texts.error_permission();
    } else {
        m_message = live == m_room->bluetoothLive() ? m_texts.error_generic() : m_texts.talkieLiveInterrupted();
    }
    rebuild();
}

// Shared by send, release and cancel. The action is taken by value so that it lives in the
// coroutine's frame across the wait. Raising the generation first keeps a pending start from
// reporting over this action.
QCoro::Task<void> TalkiePageController::captureAction(std::function<SharedResult<void>()> action) {
    ++m_generation;
    try {
        co_await action();
    } catch (...) {
        if (!m_disposed && wanted()) {
            m_message = m_texts.error_generic();
            rebuild();
        }
    }
    if (!m_disposed && wanted()) tapFeedback();
}

void TalkiePageController::lock() {
    if (!m_room) return;
    // Runs directly, without a task and without raising the generation, so a start still pending
    // when the user locks can report its result.
    if (liveSending()) {
        m_room->live()->lock();
    } else {
        m_room->capture().lock();
    }
}

void TalkiePageController::send() {
    if (!m_room) return;
    // The target is chosen at the gesture, before the task begins, so the action goes to the talk
    // that was running when the user let go.
    TalkieLive* live = liveSending() ? m_room->live() : nullptr;
    TalkieCapture& capture = m_room->capture();
    // The task uses plain pointers obtained from m_room. The page never resets m_room, and m_tasks
    // is destroyed before it.
    m_tasks.start(
        [this, live, &capture] {
            return captureAction([live, &capture] { return live ? live->finish() : capture.finish(); });
        },
        "talkie send");
}

void TalkiePageController::release() {
    if (!m_room) return;
    TalkieLive* live = liveSending() ? m_room->live() : nullptr;
    TalkieCapture& capture = m_room->capture();
    m_tasks.start(
        [this, live, &capture] {
            return captureAction([live, &capture] { return live ? live->release() : capture.release(); });
        },
        "talkie release");
}

void TalkiePageController::cancel() {
    if (!m_room) return;
    TalkieLive* live = liveSending() ? m_room->live() : nullptr;
    TalkieCapture& capture = m_room->capture();
    m_tasks.start(
        [this, live, &capture] {
            return captureAction([live, &capture] { return live ? live->cancel() : capture.cancel(); });
        },
        "talkie cancel");
}

void TalkiePageController::blocked() { tapFeedback(); }

void TalkiePageController::retry() { m_tasks.start([this] { return retryNow(); }, "talkie retry"); }

QCoro::Task<void> TalkiePageController::retryNow() {
    if (!m_room) co_return;
    // Makes a pending start stale, so its late result cannot overwrite the message set below.
    ++m_generation;
    bool done = false;
    try {
        TalkieLive* live = m_room->live();
        if (live && live->lastError()) {
            // The live retry counts as done once it completes without throwing, whereas the room's
            // retry reports its own success.
            co_await live->retry();
            done = true;
        } else {
            done = co_await m_room->retry();
        }
    } catch (...) {
        done = false;
    }
    // Only dispose stops the result here. Unlike a start, a retry that ends in the background
    // still updates the message, ready for the user's return.
    if (m_disposed) co_return;
    m_message = done ? QString() : m_texts.error_generic();
    rebuild();
}

}  // namespace ulvox
