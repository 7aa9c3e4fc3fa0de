/*
 * Turns presses, slides and keys on the talk button into start, lock, release, send and cancel
 * actions, and derives what the button shows. The capture state is not tracked here: it comes in
 * through show(), and the getters compute from that view plus the gesture flags. A press starts a
 * timer; if it fires first the press is a hold, otherwise the release counts as a tap. Keys take
 * the same path as the pointer.
 */
#include "ulvoxen_app/screens/talkie/talkie_controls_controller.h"

#include "ulvox_async/timer_factory.h"

namespace ulvox {

TalkieControlsController::TalkieControlsController(TalkieControlsActions& actions, TimerFactory& timers,
                                                   QObject* parent)
    : QObject(parent),
      m_actions(actions),
      m_readyTimer(timers.createSingleShot(kReadyDelay)),
      m_longPressTimer(timers.createSingleShot(kLongPress)) {
    // Until this fires, neither a tap nor a hold starts anything; once set, m_ready stays set.
    connect(m_readyTimer.get(), &Timer::fired, this, [this] {
        m_ready = true;
        Q_EMIT changed();
    });
    connect(m_longPressTimer.get(), &Timer::fired, this, [this] { longPressed(); });
    m_readyTimer->start();
}

TalkieControlsController::~TalkieControlsController() = default;

void TalkieControlsController::show(const TalkieControlsView& view) {
    if (view == m_view) return;
    m_view = view;
    Q_EMIT changed();
}

// A live session takes precedence over the capture fields, here and in locked().
TalkieCaptureState TalkieControlsController::state() const {
    return m_view.live ? m_view.live->state : m_view.captureState;
}

bool TalkieControlsController::locked() const { return m_view.live ? m_view.live->locked : m_view.captureLocked; }

bool TalkieControlsController::canStart() const { return !m_view.live && m_view.captureCanStart; }

// Finishing counts as capturing only without a live session.
bool TalkieControlsController::capturing() const {
    const auto now = state();
    if (m_view.live) return now == TalkieCaptureState::starting || now == TalkieCaptureState::recording;
    return now == TalkieCaptureState::starting || now == TalkieCaptureState::recording ||
           now == TalkieCaptureState::finishing;
}

bool TalkieControlsController::sideRowVisible() const {
    return state() == TalkieCaptureState::starting || state() == TalkieCaptureState::recording;
}

bool TalkieControlsController::lockEnabled() const { return state() == TalkieCaptureState::recording && !locked(); }

bool TalkieControlsController::busy() const {
    return state() == TalkieCaptureState::starting || state() == TalkieCaptureState::finishing;
}

QString TalkieControlsController::icon() const {
    if (state() == TalkieCaptureState::recording && locked()) {
        return m_view.live ? QStringLiteral("stop") : QStringLiteral("send");
    }
    return QStringLiteral("mic");
}

// While recording, the slide decides before the lock does, so the label tells what letting go
// would do now. In other states a slide has no effect on the text.
QString TalkieControlsController::label() const {
    const auto& labels = m_view.labels;
    if (state() != TalkieCaptureState::recording) return labels.hold;
    if (m_slide == Slide::cancel) return labels.cancel;
    if (m_slide == Slide::lock) return labels.lock;
    return locked() ? labels.locked : labels.release;
}

bool TalkieControlsController::pressable() const {
    const auto now = state();
    if (!m_ready || !m_view.enabled) return false;
    if (now == TalkieCaptureState::starting || now == TalkieCaptureState::finishing) return false;
    return now == TalkieCaptureState::recording || canStart();
}

QString TalkieControlsController::hint() const {
    if (state() == TalkieCaptureState::recording) return locked() ? QString() : m_view.labels.release;
    return m_view.labels.tapHint;
}

// The five texts label() can return; hintLabels() does the same for hint(), apart from its empty
// text.
QStringList TalkieControlsController::buttonLabels() const {
    const auto& labels = m_view.labels;
    return {labels.hold, labels.release, labels.locked, labels.cancel, labels.lock};
}

QStringList TalkieControlsController::hintLabels() const { return {m_view.labels.release, m_view.labels.tapHint}; }

// --- gestures --------------------------------------------------------------

void TalkieControlsController::pointerPressed() {
    if (!m_view.enabled && m_view.reportsBlocked) m_actions.blocked();
    m_pointerDown = true;
    // Remembered because the ready timer may fire during the press; a press begun too early must
    // not start a capture, even if it ends late enough.
    m_readyAtDown = m_ready;
    m_longPress = false;
    m_longPressTimer->start();
}

void TalkieControlsController::longPressed() {
    if (!m_pointerDown) return;
    // Set before the checks, so a long press that may not start anything is not taken for a tap on
    // release.
    m_longPress = true;
    if (!m_ready || !m_readyAtDown || !m_view.enabled || !canStart()) return;
    m_holding = true;
    m_slide = Slide::none;
    Q_EMIT changed();
    // Started with false for a hold; a tap in activate() passes true.
    m_actions.start(false);
}

void TalkieControlsController::move(int region) {
    switch (region) {
    case CancelButton:
        m_slide = Slide::cancel;
        break;
    case LockButton:
        m_slide = Slide::lock;
        break;
    case TalkButton:
        m_slide = Slide::none;
        break;
    default:
        // Sliding off the button means cancel.
        if (m_slide == Slide::none) m_slide = Slide::cancel;
        break;
    }
}

void TalkieControlsController::pointerMoved(int region) {
    if (!m_holding) return;
    const Slide before = m_slide;
    move(region);
    if (m_slide != before) Q_EMIT changed();
}

// Ends a press in one of three ways: a tap activates, a hold acts on its last slide, and a long
// press that started nothing does nothing.
void TalkieControlsController::pointerReleased(int region) {
    m_longPressTimer->stop();
    if (!m_longPress) {
        activate();
    } else if (m_holding) {
        move(region);
        // Copied before the reset, since the action is chosen after the slide has been cleared and
        // the change announced.
        const Slide ending = m_slide;
        m_holding = false;
        m_slide = Slide::none;
        Q_EMIT changed();
        if (ending == Slide::cancel) {
            m_actions.cancel();
        } else if (ending == Slide::lock && state() == TalkieCaptureState::recording) {
            m_actions.lock();
        } else {
            m_actions.release();
        }
    }
    m_pointerDown = false;
    m_longPress = false;
}

// The system took the pointer away, so no tap and no release follows. An unlocked capture is
// discarded, a locked one goes on.
void TalkieControlsController::pointerCanceled() {
    m_longPressTimer->stop();
    if (m_holding) {
        m_holding = false;
        // Decided before changed() is emitted, so a view set in response cannot alter the answer.
        const bool discard = !locked() && capturing();
        m_slide = Slide::none;
        Q_EMIT changed();
        if (discard) m_actions.cancel();
    }
    m_pointerDown = false;
    m_longPress = false;
}

void TalkieControlsController::activate() {
    if (!m_ready || !m_view.enabled) return;
    // Applies only during a press; an activation without one needs just m_ready.
    if (m_pointerDown && !m_readyAtDown) return;
    if (state() == TalkieCaptureState::recording) {
        m_actions.send();
    } else if (canStart()) {
        m_actions.start(true);
    }
}

void TalkieControlsController::cancelPressed() { m_actions.cancel(); }

void TalkieControlsController::lockPressed() {
    if (lockEnabled()) m_actions.lock();
}

bool TalkieControlsController::holdKey(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool TalkieControlsController::keyPressed(int key, bool autoRepeat) {
    if (!holdKey(key)) return false;
    // Repeats are reported as handled but change nothing, so a key held down is one press.
    if (autoRepeat || m_keyDown) return true;
    m_keyDown = true;
    pointerPressed();
    return true;
}

bool TalkieControlsController::keyReleased(int key, bool autoRepeat) {
    if (!holdKey(key)) return false;
    if (autoRepeat || !m_keyDown) return true;
    m_keyDown = false;
    // A key has no position, so its release counts as being over the talk button: a hold by key
    // ends in release(), not in cancel or lock.
    pointerReleased(TalkButton);
    return true;
}

}  // namespace ulvox
