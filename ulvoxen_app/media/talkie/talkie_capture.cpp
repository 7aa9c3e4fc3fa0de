/*
 * Runs one microphone recording at a time as a small state machine over the room's coroutines:
 * start stops playback and opens the input, finish waits out the tail and sends the clip, and
 * cancel and close unwind what is in flight. Start, finish and cancel do their bookkeeping at once
 * and leave the waiting to a task, which clears its slot, notifies the room and then completes the
 * shared result. m_generation tells a resumed task whether its recording is still live, and
 * m_inputActive whether the input still has to be cancelled.
 */
#include "ulvoxen_app/media/talkie/talkie_capture.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcTalkieCapture, "ulvox.talkie.capture")

std::chrono::milliseconds wholeMilliseconds(std::chrono::microseconds duration) {
    // Rounds up so that a timer does not fire early: 1,200 µs becomes 2 ms, where truncation would
    // give 1 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}
}  // namespace

TalkieCapture::TalkieCapture(TalkieCaptureRoom& room, TimerFactory& timers)
    : m_room(room),
      m_timers(timers),
      m_limitTimer(timers.createSingleShot(wholeMilliseconds(kMaxRecording))),
      m_tailTimer(timers.createSingleShot(std::chrono::milliseconds(0))) {
    // At the limit the clip already has its full length, so no tail is asked for.
    QObject::connect(m_limitTimer.get(), &Timer::fired, [this] { (void)finish(false); });
    QObject::connect(m_tailTimer.get(), &Timer::fired, [this] { endTail(); });
}

TalkieCapture::~TalkieCapture() = default;

bool TalkieCapture::current(std::uint64_t generation) const {
    return !m_closed && m_allowed && m_generation == generation;
}

void TalkieCapture::context(bool visible, bool permitted, bool active) {
    if (m_closed) return;
    const bool allowance = visible && active && permitted;
    if (allowance == m_allowed) return;
    m_allowed = allowance;
    if (!allowance) (void)cancel();
    notify();
}

bool TalkieCapture::canStart() {
    if (m_state != TalkieCaptureState::idle && m_state != TalkieCaptureState::failed) return false;
    // An input still marked active refuses too: that is the state after a failed cancelInput(),
    // and a later cancel() that succeeds clears it.
    if (!m_allowed || m_closed || m_inputActive || m_start || m_finish || m_cancel) return false;
    // The answer is optional, so it is compared with false: an empty one differs from false and
    // lets the start through.
    return m_room.mayStart() != false;
}

SharedResult<bool> TalkieCapture::start(bool locked) {
    if (!canStart()) return SharedResult<bool>::completed(false);
    m_lastError = nullptr;
    m_locked = locked;
    m_startedAt.reset();
    m_state = TalkieCaptureState::starting;
    const auto generation = ++m_generation;
    SharedResult<bool> result;
    m_start = result;
    m_tasks.start(
        [this, generation, result]() -> QCoro::Task<void> {
            const bool started = co_await startNow(generation);
            // The slot is emptied before the result completes, so a waiter resumed by it can start
            // again at once; sameAs keeps a task from clearing another start's slot.
            if (m_start && m_start->sameAs(result)) m_start.reset();
            notify();
            result.complete(started);
        },
        "talkie capture start");
    notify();
    return result;
}

QCoro::Task<bool> TalkieCapture::startNow(std::uint64_t generation) {
    std::exception_ptr failure;
    try {
        co_await m_room.stopPlayback();
        // A stale start leaves the state to the cancel that made it stale.
        if (!current(generation)) co_return false;
        // Asked again because the floor may have been taken while playback was stopping.
        if (m_room.mayStart() == false) {
            m_state = TalkieCaptureState::idle;
            co_return false;
        }
        // Set before the wait, so a start that fails or goes stale midway leaves the flag up and
        // cancelNative() still discards the input.
        m_inputActive = true;
        const bool started = co_await m_room.startInput();
        if (!current(generation)) co_return false;
        if (started) {
            m_startedAt = m_room.clock();
            m_state = TalkieCaptureState::recording;
            m_limitTimer->start();
            notify();
            co_return true;
        }
        co_await cancelNative();
        m_state = TalkieCaptureState::idle;
        co_return false;
    } catch (...) {
        // A catch handler cannot co_await, so the failure is carried out and the input is
        // cancelled below.
        failure = std::current_exception();
    }
    m_lastError = failure;
    try {
        co_await cancelNative();
    } catch (...) {
        // A failed cleanup replaces the first failure and leaves m_inputActive true, which
        // closeNow() relies on.
        m_lastError = std::current_exception();
    }
    if (!m_closed) m_state = TalkieCaptureState::failed;
    notify();
    co_return false;
}

void TalkieCapture::lock() {
    if (m_state != TalkieCaptureState::recording) return;
    m_locked = true;
    notify();
}

SharedResult<void> TalkieCapture::release() {
    if (m_locked) return SharedResult<void>::completed();
    if (m_state == TalkieCaptureState::starting) return cancel();
    return finish(true);
}

SharedResult<void> TalkieCapture::finish(bool releaseTail) {
    // A second finish joins the first, whose choice of tail stands.
    if (m_finish) return *m_finish;
    if (m_state != TalkieCaptureState::recording) return SharedResult<void>::completed();
    m_limitTimer->stop();
    m_state = TalkieCaptureState::finishing;
    const auto generation = m_generation;
    SharedResult<void> result;
    m_finish = result;
    m_tasks.start(
        [this, generation, releaseTail, result]() -> QCoro::Task<void> {
            co_await finishNow(generation, releaseTail);
            if (m_finish && m_finish->sameAs(result)) m_finish.reset();
            notify();
            result.complete();
        },
        "talkie capture finish");
    notify();
    return result;
}

QCoro::Task<void> TalkieCapture::finishNow(std::uint64_t generation, bool releaseTail) {
    if (releaseTail) {
        // The limit timer is stopped by now, so the tail itself must respect the limit: released
        // at 3 s it lasts 500 ms, at 9.8 s 200 ms, and at 10 s there is no wait.
        const auto tail = std::min(kMaxRecording - elapsed(), kMaxTail);
        if (tail > std::chrono::microseconds(0)) {
            SharedResult<void> signal;
            m_tail = signal;
            m_tailTimer->start(wholeMilliseconds(tail));
            co_await signal;
        }
    }
    // cancel() also ends the tail wait, but raises the generation first, so a cancelled recording
    // gets here and is not sent.
    if (current(generation)) co_await sendNow(generation);
    m_tailTimer->stop();
    m_tail.reset();
    m_locked = false;
    m_startedAt.reset();
}

QCoro::Task<void> TalkieCapture::sendNow(std::uint64_t generation) {
    std::exception_ptr failure;
    try {
        auto clip = co_await m_room.finishInput();
        // The input has stopped, so a failure from here on makes cancelNative() do nothing; had
        // finishInput() thrown, the flag would still be up and the input would be cancelled.
        m_inputActive = false;
        if (!current(generation)) co_return;
        if (!clip) throw FormatError(kEmptyClip);
        std::function<bool()> stillCurrent = [this, generation] { return current(generation); };
        const bool accepted = co_await m_room.send(std::move(*clip), std::move(stillCurrent));
        // An accepted clip counts even if a cancel arrived during the send; the state is then left
        // to that cancel.
        if (accepted) ++m_sentCount;
        if (current(generation)) m_state = TalkieCaptureState::idle;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    m_lastError = failure;
    try {
        co_await cancelNative();
    } catch (...) {
        m_lastError = std::current_exception();
    }
    if (!m_closed) m_state = TalkieCaptureState::failed;
}

SharedResult<void> TalkieCapture::cancel() {
    // Raised before endTail() wakes the finish, and before joining a cancel in flight, so work
    // waiting now finds itself stale when it resumes.
    ++m_generation;
    m_limitTimer->stop();
    m_tailTimer->stop();
    endTail();
    if (m_cancel) return *m_cancel;
    SharedResult<void> result;
    m_cancel = result;
    m_tasks.start(
        [this, result]() -> QCoro::Task<void> {
            co_await cancelNow();
            if (m_cancel && m_cancel->sameAs(result)) m_cancel.reset();
            notify();
            result.complete();
        },
        "talkie capture cancel");
    return result;
}

QCoro::Task<void> TalkieCapture::cancelNow() {
    // Neither wait fails: start and finish keep their failures in lastError.
    if (m_start) {
        // Copied because the start's task empties m_start before it completes the result.
        const auto pending = *m_start;
        co_await pending;
    }
    if (m_finish) {
        const auto pending = *m_finish;
        co_await pending;
    }
    try {
        co_await cancelNative();
        if (!m_closed) m_state = TalkieCaptureState::idle;
    } catch (...) {
        m_lastError = std::current_exception();
        if (!m_closed) m_state = TalkieCaptureState::failed;
    }
    m_locked = false;
    m_startedAt.reset();
}

QCoro::Task<void> TalkieCapture::cancelNative() {
    if (!m_inputActive) co_return;
    co_await m_room.cancelInput();
    m_inputActive = false;
}

std::chrono::microseconds TalkieCapture::elapsed() {
    if (!m_startedAt) return std::chrono::microseconds(0);
    const auto ran = m_room.clock() - *m_startedAt;
    // Keeps a clock that was set back or jumped ahead within range: started at 5 s, a reading of
    // 4.9 s gives 0 and one of 20 s gives 10 s.
    return std::clamp(ran, std::chrono::microseconds(0), kMaxRecording);
}

SharedResult<void> TalkieCapture::close() {
    if (m_close) return *m_close;
    m_closed = true;
    m_allowed = false;
    m_close = m_tasks.run([this] { return closeNow(); }, "talkie capture close");
    return *m_close;
}

QCoro::Task<void> TalkieCapture::closeNow() {
    const auto cancelling = cancel();
    co_await cancelling;
    // cancelNow() leaves the state alone once m_closed is set, so it is settled here, ahead of the
    // throw, and a failed close still ends as closed.
    m_state = TalkieCaptureState::closed;
    notify();
    // An active flag after the cancel means that cancelInput() failed; without it, an older
    // failure stays in m_lastError and is not raised.
    if (m_inputActive && m_lastError) std::rethrow_exception(m_lastError);
}

void TalkieCapture::endTail() {
    if (m_tail) m_tail->complete();
}

void TalkieCapture::notify() {
    try {
        // Callers notify just before completing their results, so an exception let out here would
        // leave waiters hanging.
        m_room.changed();
    } catch (...) {
        qCWarning(lcTalkieCapture) << "talkie room change callback failed:"
                                   << describeException(std::current_exception()).c_str();
    }
}

}  // namespace ulvox
