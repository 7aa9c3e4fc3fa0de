/*
 * Turns a capture controller's state into the texts, icons and button states of a page, and turns
 * taps into coroutines that carry a revocable token to that controller. showBitchatVoiceCapture
 * builds the screen, pushes its route, calls attach with the route's id and waits for the route to
 * close. sync works out whether the page is the current route of a resumed app, and each flip
 * raises a generation that outdates the tokens and queued closes made before it. Once the
 * controller reports sent on a page that is on the surface, a queued call pops the route with
 * true, which becomes the function's answer.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_screen.h"

#include <chrono>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_duration.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

using Phase = BitchatVoiceCapturePhase;

namespace {

enum class VoiceFailure { none, microphone, tooLarge, notSignable, other };

// Sorts by rethrowing, since an exception_ptr shows its type only to a catch clause. The null test
// has to come first, because rethrowing a null pointer is undefined.
VoiceFailure failureOf(const std::exception_ptr& error) {
    if (!error) return VoiceFailure::none;
    try {
        std::rethrow_exception(error);
    } catch (const BitchatVoiceMicrophoneUnavailable&) {
        return VoiceFailure::microphone;
    } catch (const BitchatVoiceTooLarge&) {
        return VoiceFailure::tooLarge;
    } catch (const bitchat::BitchatFileNotSignable&) {
        return VoiceFailure::notSignable;
    } catch (...) {
        return VoiceFailure::other;
    }
}

}  // namespace

BitchatVoiceCaptureScreen::BitchatVoiceCaptureScreen(AppServices& services, std::shared_ptr<AppUi> ui,
                                                     Navigator& navigator, QString title, bool isPublic,
                                                     QObject* runtime,
                                                     const BitchatVoiceCaptureFactory& createController,
                                                     TimerFactory* timers, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_ui(std::move(ui)),
      m_navigator(&navigator),
      m_title(std::move(title)),
      m_public(isPublic),
      m_texts(graphTexts(services)),
      m_ownTimers(timers == nullptr ? std::make_unique<SystemTimerFactory>() : nullptr) {
    // Exactly one of the two exists: m_ownTimers is filled only when no factory was handed in.
    TimerFactory& clock = timers != nullptr ? *timers : *m_ownTimers;
    // While recording the time left counts down once a second.
    m_ticker = clock.createTimer(std::chrono::seconds(1), Timer::Mode::periodic);
    connect(m_ticker.get(), &Timer::fired, this, &BitchatVoiceCaptureScreen::tick);
    // Runs from construction until detach, whatever the phase; tick drops the beats that fall
    // outside a recording.
    m_ticker->start();
    if (m_ui) connect(&m_ui->lifecycle(), &AppLifecycleBinding::stateChanged, this, &BitchatVoiceCaptureScreen::sync);
    if (auto* lifecycle = qobject_cast<AppLifecycle*>(runtime)) {
        connect(lifecycle, &AppLifecycle::changed, this, &BitchatVoiceCaptureScreen::sync);
    }
    // The signal carries the id of the route it concerns, so other routes are ignored, and so is
    // everything before attach has set m_route.
    connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) sync();
    });
    // The factory may give null. The page then still opens, with ready() false, and the getters
    // and gestures each test for it.
    m_controller = createController(services);
    if (m_controller) {
        services.registerService<BitchatVoiceCaptureController>(m_controller);
        connect(m_controller.get(), &AppLifecycle::changed, this, &BitchatVoiceCaptureScreen::controllerChanged);
    }
}

BitchatVoiceCaptureScreen::~BitchatVoiceCaptureScreen() { detach(); }

// The order matters: sync needs the route to find the page current, and the controller must hear
// that it is visible and held before it is asked to prepare. The result of prepare is not awaited;
// progress arrives through the controller's changed signal.
void BitchatVoiceCaptureScreen::attach(std::uint64_t route) {
    m_route = route;
    sync();
    if (m_controller) m_controller->prepare();
}

// Runs once, from showBitchatVoiceCapture after the route has closed or else from the destructor;
// a second call returns at once. The flag is set before anything else so that a late sync cannot
// put the page back on the surface.
void BitchatVoiceCaptureScreen::detach() {
    if (m_detached) return;
    m_detached = true;
    if (m_ticker) m_ticker->stop();
    if (m_ui) disconnect(&m_ui->lifecycle(), nullptr, this, nullptr);
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    // The member is emptied before retire runs, so code reached from retire finds no slot token
    // instead of one half retired.
    if (m_slot) std::exchange(m_slot, nullptr)->retire();
    for (const VoiceActionToken& token : std::exchange(m_tokens, {})) token->retire();
    m_surface = false;
    if (m_controller) {
        // Disconnected before the context call, so changes the cancel causes in the controller no
        // longer reach controllerChanged. The single emit at the end covers them.
        disconnect(m_controller.get(), nullptr, this, nullptr);
        // Leaving cancels whatever was recording.
        m_controller->context(false, false);
    }
    Q_EMIT changed();
}

QString BitchatVoiceCaptureScreen::backLabel() const {
    // Borrows the entry from Qt's own catalogue; without a loaded translation the call gives back
    // "Back".
    return QCoreApplication::translate("QPlatformTheme", "Back");
}

void BitchatVoiceCaptureScreen::sync() {
    if (m_detached) return;
    const bool current = m_navigator && m_route && m_navigator->isCurrent(*m_route);
    const std::optional<AppLifecycleState> state = m_ui ? m_ui->lifecycle().state() : std::nullopt;
    // A missing lifecycle state counts as resumed, so before the first report the route alone
    // decides. A current route in a paused app is off the surface.
    const bool surface = current && (!state || *state == AppLifecycleState::resumed);
    if (surface != m_surface) {
        // Counts both directions, so returning never revives an old gesture. With attach raising
        // it to 1, going to the background makes it 2 and coming back 3; a token made at 1 still
        // fails its comparison.
        ++m_surfaceGeneration;
        m_surface = surface;
        if (!surface) {
            if (m_slot) std::exchange(m_slot, nullptr)->retire();
            for (const VoiceActionToken& token : std::exchange(m_tokens, {})) token->retire();
        }
    }
    // Sent even when the surface did not flip, because a change of the runtime object ends up here
    // too.
    if (m_controller) m_controller->context(surface, surface);
    // Also catches a note that became sent while the page was off the surface: the close skipped
    // then is scheduled on the return.
    controllerChanged();
}

// Makes the bindings read timeText again while the time left is running down.
void BitchatVoiceCaptureScreen::tick() {
    if (m_controller && m_controller->phase() == Phase::recording) Q_EMIT changed();
}

void BitchatVoiceCaptureScreen::controllerChanged() {
    Q_EMIT changed();
    // m_closeScheduled keeps several changes during the sent phase from queuing more than one pop.
    if (!m_surface || !m_controller || m_controller->phase() != Phase::sent || m_closeScheduled) return;
    m_closeScheduled = true;
    const int generation = m_surfaceGeneration;
    const QPointer<BitchatVoiceCaptureScreen> self(this);
    // Queued, so the route is popped after the signal that led here has finished, not while the
    // controller is still emitting. Passing this as the context lets Qt drop the call if the
    // screen is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (!self) return;
            // Cleared before the conditions are tested again: if the page was covered in the
            // meantime, nothing is popped and a later change can schedule a new close.
            self->m_closeScheduled = false;
            if (self->m_surface && self->m_surfaceGeneration == generation && self->m_controller &&
                self->m_controller->phase() == Phase::sent && self->m_navigator && self->m_route) {
                self->m_navigator->popRoute(*self->m_route, true);
            }
        },
        Qt::QueuedConnection);
}

// The phases without a case of their own are told apart by the note: in failed, for example, a
// note that is still held reads as ready and no note reads as an invitation to record.
QString BitchatVoiceCaptureScreen::statusText() const {
    if (!m_controller) return {};
    switch (m_controller->phase()) {
    case Phase::sent:
        return m_public ? m_texts.talkiePublicQueued() : m_texts.talkieQueued();
    case Phase::sending:
        return m_texts.messageSendingLabel();
    case Phase::preparing:
        return m_texts.babyMonitorRecordPreparing();
    case Phase::recording:
        return m_texts.babyMonitorRecording();
    default:
        return m_controller->prepared() ? m_texts.recordingReady() : m_texts.recordVoiceAction();
    }
}

// Empty until a quote has set the longest duration, even if a note exists. With a note it shows
// that note's length, otherwise the time left.
QString BitchatVoiceCaptureScreen::timeText() const {
    if (!m_controller || !m_controller->maximumDuration()) return {};
    const std::optional<LocaleCode> locale = m_ui ? m_ui->locale() : std::nullopt;
    const std::string tag = locale ? locale->toString().toStdString() : std::string("en");
    if (const auto& voice = m_controller->prepared()) {
        return bitchat::formatBitchatVoiceDuration(voice->clip().duration(), tag);
    }
    // With a maximum of 120 s and 45 s elapsed, this gives 75 s.
    const std::chrono::microseconds left = *m_controller->maximumDuration() - m_controller->elapsed();
    return m_texts.fileRemainingLabel(bitchat::formatBitchatVoiceDuration(left, tag));
}

// The first obstacle wins: an inactive controller hides a missing microphone, and both hide the
// stored error, since a retry could not help while they last.
QString BitchatVoiceCaptureScreen::errorText() const {
    if (!m_controller) return {};
    if (!m_controller->active()) return m_texts.talkieUnavailable();
    if (!m_controller->hasInput()) return m_texts.talkieBusy();
    switch (failureOf(m_controller->error())) {
    case VoiceFailure::none:
        return {};
    case VoiceFailure::microphone:
        return m_texts.error_permission();
    case VoiceFailure::tooLarge:
        return m_texts.bitchatVoiceShorter();
    case VoiceFailure::notSignable:
        // The note's bytes are too uniform to be signed (silence, mostly):
        // the room cannot take it, however often it is tried.
        return m_texts.bitchatVoicePublicRefused();
    case VoiceFailure::other:
        break;
    }
    return m_texts.error_generic();
}

// Tests sent, then the note, then recording, then the rest. primaryIcon, primaryEnabled and
// primary() use the same order; changing it in one of them would make the button show one action
// and run another.
QString BitchatVoiceCaptureScreen::primaryText() const {
    if (!m_controller) return m_texts.recordVoiceAction();
    if (m_controller->phase() == Phase::sent) return m_texts.messageSentLabel();
    if (m_controller->prepared()) return m_texts.sendMessageAction();
    if (m_controller->phase() == Phase::recording) return m_texts.stopRecordingAction();
    return m_texts.recordVoiceAction();
}

QString BitchatVoiceCaptureScreen::primaryIcon() const {
    if (!m_controller) return QStringLiteral("mic");
    if (m_controller->phase() == Phase::sent) return QStringLiteral("check");
    if (m_controller->prepared()) return QStringLiteral("send");
    if (m_controller->phase() == Phase::recording) return QStringLiteral("stop");
    return QStringLiteral("mic");
}

bool BitchatVoiceCaptureScreen::primaryEnabled() const {
    if (!m_controller || m_controller->phase() == Phase::sent) return false;
    if (m_controller->prepared()) return m_controller->canSend();
    // A running job means the recording is already being finished or cancelled, so stop is not
    // offered a second time.
    if (m_controller->phase() == Phase::recording) return !m_controller->working() && m_controller->active();
    return m_controller->canRecord();
}

bool BitchatVoiceCaptureScreen::previewShown() const {
    return m_controller && m_controller->hasPreview() && m_controller->prepared();
}

bool BitchatVoiceCaptureScreen::previewEnabled() const { return m_controller && m_controller->canPreview(); }

// Hidden during sending even though a note is held and work is running. An error alone is enough
// to show it, as it then serves as the retry button.
bool BitchatVoiceCaptureScreen::cancelShown() const {
    if (!m_controller || m_controller->phase() == Phase::sending) return false;
    return m_controller->prepared() || m_controller->phase() == Phase::recording || m_controller->working() ||
           m_controller->error();
}

// Cancel wins over retry when both could apply: a failed send that left its note reads as cancel,
// while a failure with no note, work or recording reads as retry.
QString BitchatVoiceCaptureScreen::cancelText() const {
    const bool cancels = m_controller && (m_controller->working() || m_controller->prepared() ||
                                          m_controller->phase() == Phase::recording);
    return cancels ? m_texts.cancel() : m_texts.retryAction();
}

// Checks the same conditions as primaryEnabled again, because the state may have moved on since
// the button was last drawn.
void BitchatVoiceCaptureScreen::primary() {
    if (!m_controller || m_controller->phase() == Phase::sent) return;
    if (m_controller->prepared()) {
        if (m_controller->canSend()) gesture(Action::send, false);
    } else if (m_controller->phase() == Phase::recording) {
        if (!m_controller->working() && m_controller->active()) gesture(Action::finish, false);
    } else if (m_controller->canRecord()) {
        gesture(Action::record, true);
    }
}

void BitchatVoiceCaptureScreen::preview() {
    if (m_controller && m_controller->canPreview()) gesture(Action::preview, false);
}

// One cancel at a time; both readings of the button run the same action, a cancel followed by a
// new quote.
void BitchatVoiceCaptureScreen::cancelOrRetry() {
    if (!m_cancelRunning) gesture(Action::cancel, false);
}

// Off the surface nothing starts. A record token goes into the single slot and retires the one
// before it; the other actions keep theirs in the set until their run ends, so a preview and a
// cancel can be under way together.
void BitchatVoiceCaptureScreen::gesture(Action action, bool slot) {
    if (!m_surface || !m_controller) return;
    const QPointer<BitchatVoiceCaptureScreen> self(this);
    const int generation = m_surfaceGeneration;
    // The token is shared with the controller and may outlive the screen, so its test holds a
    // QPointer and turns false once the screen is gone.
    VoiceActionToken token = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->m_surface && self->m_surfaceGeneration == generation; });
    if (slot) {
        if (m_slot) m_slot->retire();
        m_slot = token;
    } else {
        m_tokens.insert(token);
    }
    m_tasks.start([this, action, token] { return runGesture(action, token); }, "bitchat voice gesture");
}

// Takes its arguments by value, because the lambda that starts it and the caller's copies may be
// gone after the first suspension.
QCoro::Task<void> BitchatVoiceCaptureScreen::runGesture(Action action, VoiceActionToken token) {
    // Its own reference keeps the controller alive across the waits, even if the graph lets go of
    // it.
    const std::shared_ptr<BitchatVoiceCaptureController> controller = m_controller;
    try {
        switch (action) {
        case Action::record:
            co_await controller->record(token).wait(m_tasks.token());
            break;
        case Action::finish:
            co_await controller->finish(token).wait(m_tasks.token());
            break;
        case Action::send:
            co_await controller->send(token).wait(m_tasks.token());
            break;
        case Action::preview:
            co_await controller->playPreview(token).wait(m_tasks.token());
            break;
        case Action::cancel: {
            // Only the cancel is claimed here, as cancel() takes no token; the other actions pass
            // theirs on to the controller. A refused claim still goes through the clean-up at the
            // end.
            if (!token->claim()) break;
            m_cancelRunning = true;
            Q_EMIT changed();
            std::exception_ptr failure;
            try {
                co_await controller->cancel().wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // Held back so that a failed cancel does not prevent the new quote; it is rethrown
                // afterwards and ends in the log.
                failure = std::current_exception();
            }
            // Retry: a new quote after the cancel.
            if (token->current()) co_await controller->prepare().wait(m_tasks.token());
            m_cancelRunning = false;
            Q_EMIT changed();
            if (failure) std::rethrow_exception(failure);
            break;
        }
        }
    } catch (const OperationCancelled&) {
        // Being cancelled is not a failure, so it goes up to the task owner without a log entry.
        throw;
    } catch (const std::exception& failure) {
        // Other exceptions stop here. The page's error text comes from the controller's stored
        // error, not from this exception.
        logInGraph(m_services, LogLevel::error, std::string("Voice capture action failed: ") + failure.what());
    }
    // A record token still in the slot stays there until the next record, a loss of the surface or
    // detach retires it. One that was already replaced is retired a second time here, and erasing
    // it from the set, where it never was, does nothing.
    if (m_slot != token) {
        token->retire();
        m_tokens.erase(token);
    }
}

// Pops with false, so the opener reports that nothing was sent. It does nothing while another
// route is on top, which keeps a late tap from closing this page from underneath.
void BitchatVoiceCaptureScreen::leave() {
    if (m_navigator && m_route && m_navigator->isCurrent(*m_route)) m_navigator->popRoute(*m_route, false);
}

// The screen registers its controller while being built, so the clean-up after the route also runs
// when the push fails. services, runtime and timers are used after suspensions and must outlive
// the returned task.
QCoro::Task<bool> showBitchatVoiceCapture(AppServices& services, QString title, QObject* runtime,
                                          BitchatVoiceCaptureFactory createController, std::function<bool()> check,
                                          bool isPublic, TimerFactory* timers) {
    if (!check || !check()) co_return false;
    if (services.contains<BitchatVoiceCaptureController>()) {
        auto removing = services.remove<BitchatVoiceCaptureController>();
        co_await removing;
    }
    // Asked again because removing the earlier controller may have suspended, and the conversation
    // or the interface may have changed meanwhile.
    if (!check() || !services.contains<AppUi>()) co_return false;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (ui->root() == nullptr || !ui->root()->isMounted()) co_return false;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto screen = std::make_unique<BitchatVoiceCaptureScreen>(services, ui, navigator, std::move(title), isPublic,
                                                              runtime, createController, timers);
    // Weak, so that this coroutine does not prolong the controller's life while the page is open,
    // yet can still recognise its own registration afterwards.
    const std::weak_ptr<BitchatVoiceCaptureController> registered = screen->controller();
    const QPointer<BitchatVoiceCaptureScreen> guarded(screen.get());
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatVoiceCapturePageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen.get())}});
    std::optional<QVariant> result;
    if (pushed) {
        // Only possible after the push, which is what yields the route's id.
        screen->attach(pushed->id);
        auto closing = navigator.routeClosed(*pushed, screen);
        result = co_await closing;
    }
    if (guarded) guarded->detach();
    // Compares identities because another capture may have registered its controller in the
    // meantime; that one must stay.
    if (const auto mine = registered.lock(); mine && services.contains<BitchatVoiceCaptureController>() &&
                                             services.read<BitchatVoiceCaptureController>() == mine) {
        // A failure while closing is logged and not passed on, so the opener still learns whether
        // the note was sent.
        try {
            auto removing = services.remove<BitchatVoiceCaptureController>();
            co_await removing;
        } catch (const std::exception& failure) {
            logInGraph(services, LogLevel::error, std::string("Closing the voice capture failed: ") + failure.what());
        }
    }
    // A failed push, a route closed without a value and a pop with false all give false.
    co_return result && result->isValid() && result->toBool();
}

}  // namespace ulvox
