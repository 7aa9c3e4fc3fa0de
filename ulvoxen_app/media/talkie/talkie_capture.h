// TalkieCapture: the push-to-talk recorder of a talkie room. It turns the
// user's press, lock, release and cancel into one recorded clip at a time,
// limits a clip to 10 s, keeps recording a short tail (at most 500 ms, never
// past 10 s) after the button is released, hands the finished clip to the
// room for sending, and survives failures of the microphone input without
// wedging. Start, finish, cancel and close are single-flight; a generation
// raised by every start and cancel marks stale work after each wait, and a
// cancel waits for the start and finish in flight before it cancels the
// input, so the input is never cancelled while it is being started or
// finished.
//
// The owner closes the capture and awaits the close before destroying it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

namespace ulvox {

class Timer;
class TimerFactory;

enum class TalkieCaptureState : std::uint8_t { idle, starting, recording, finishing, failed, closed };

// What the room controller gives its capture.
class TalkieCaptureRoom {
public:
    virtual ~TalkieCaptureRoom() = default;
    // Starts the microphone input: true when it records.
    virtual QCoro::Task<bool> startInput() = 0;
    // Stops the input and yields the recorded clip.
    virtual QCoro::Task<std::optional<LocalAacClip>> finishInput() = 0;
    // Stops the input and discards what it recorded.
    virtual QCoro::Task<void> cancelInput() = 0;
    // Stops the room's clip output, so that playback and recording never
    // overlap.
    virtual QCoro::Task<void> stopPlayback() = 0;
    // Hands the clip over for sending; `current` answers whether this
    // recording is still the live one. True when the room accepted it.
    virtual QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> current) = 0;
    // Protocol time, the floor's clock.
    virtual std::chrono::microseconds clock() = 0;
    // The room changed; a failure is logged and otherwise ignored.
    virtual void changed() = 0;
    // False forbids starting (someone else holds a group's or a private
    // room's floor); none counts as allowed.
    virtual std::optional<bool> mayStart() = 0;
};

class TalkieCapture {
public:
    static constexpr std::chrono::microseconds kMaxRecording{10'000'000};
    static constexpr std::chrono::microseconds kMaxTail{500'000};
    static constexpr const char* kEmptyClip = "Empty talkie clip";

    TalkieCapture(TalkieCaptureRoom& room, TimerFactory& timers);
    ~TalkieCapture();
    TalkieCapture(const TalkieCapture&) = delete;
    TalkieCapture& operator=(const TalkieCapture&) = delete;

    // Allowed only while `visible` and `active` hold, then as `permitted`
    // says; losing the allowance cancels.
    void context(bool visible, bool permitted, bool active);
    bool canStart();
    // Whether recording began.
    SharedResult<bool> start(bool locked);
    // Makes the recording hands-free; only while recording.
    void lock();
    // The button was released: nothing when locked, a cancel while
    // starting, otherwise a finish with the tail.
    SharedResult<void> release();
    // Ends the recording and sends it; nothing outside recording.
    SharedResult<void> finish(bool releaseTail = false);
    SharedResult<void> cancel();
    // How long the current recording has run, 0..10 s.
    std::chrono::microseconds elapsed();
    // Raises the stored failure when cancelling the input failed. Every call
    // returns the same result.
    SharedResult<void> close();

    TalkieCaptureState state() const { return m_state; }
    bool locked() const { return m_locked; }
    bool allowed() const { return m_allowed; }
    bool inputActive() const { return m_inputActive; }
    std::exception_ptr lastError() const { return m_lastError; }
    void clearLastError() { m_lastError = nullptr; }
    std::size_t sentCount() const { return m_sentCount; }

private:
    bool current(std::uint64_t generation) const;
    QCoro::Task<bool> startNow(std::uint64_t generation);
    QCoro::Task<void> finishNow(std::uint64_t generation, bool releaseTail);
    QCoro::Task<void> sendNow(std::uint64_t generation);
    QCoro::Task<void> cancelNow();
    QCoro::Task<void> cancelNative();
    QCoro::Task<void> closeNow();
    void endTail();
    void notify();

    TalkieCaptureRoom& m_room;
    TimerFactory& m_timers;
    TalkieCaptureState m_state = TalkieCaptureState::idle;
    bool m_allowed = false;
    bool m_closed = false;
    bool m_inputActive = false;
    bool m_locked = false;
    std::uint64_t m_generation = 0;
    std::optional<std::chrono::microseconds> m_startedAt;
    std::unique_ptr<Timer> m_limitTimer;
    std::unique_ptr<Timer> m_tailTimer;
    std::optional<SharedResult<void>> m_tail;
    std::optional<SharedResult<bool>> m_start;
    std::optional<SharedResult<void>> m_finish;
    std::optional<SharedResult<void>> m_cancel;
    std::optional<SharedResult<void>> m_close;
    std::exception_ptr m_lastError;
    std::size_t m_sentCount = 0;
    TaskOwner m_tasks;
};

}  // namespace ulvox
