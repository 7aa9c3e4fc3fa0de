// TalkiePlaybackQueue: the received clips of one talkie room waiting to be
// played, in arrival order, at most 20. It plays one clip at a time and only
// while the room may be heard (visible, audible, active, and listening where
// hearing is the user's choice) and is not suspended by a recording or a
// live mode. Every stop of the room's output runs through one chain, in the
// order asked; a failed stop halts playback and refuses offers until a stop
// succeeds. A change of listening, suspension, a discard or close raises a
// generation so that a clip in flight is abandoned at its next step.
//
// The owner closes the queue and awaits the close before destroying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

namespace ulvox {

// What the room controller gives its playback queue.
class TalkiePlaybackRoom {
public:
    virtual ~TalkiePlaybackRoom() = default;
    // The room changed; a failure is logged and otherwise ignored.
    virtual void changed() = 0;
    // Claims the clip for playback: true only when it may still be heard
    // and was not played before.
    virtual QCoro::Task<bool> claim(std::string clipId) = 0;
    // Reads the recorded clip; none when it is gone.
    virtual QCoro::Task<std::optional<LocalAacClip>> load(std::string clipId) = 0;
    // Plays the clip through the room's output; completes when it ended.
    virtual QCoro::Task<void> play(LocalAacClip clip) = 0;
    // Stops the room's output.
    virtual QCoro::Task<void> stop() = 0;
};

class TalkiePlaybackQueue {
public:
    static constexpr std::size_t kCapacity = 20;

    // `listenByChoice`: hearing follows the user's listening switch (the
    // public area); otherwise the room listens whenever it may.
    TalkiePlaybackQueue(TalkiePlaybackRoom& room, bool listenByChoice);
    ~TalkiePlaybackQueue();
    TalkiePlaybackQueue(const TalkiePlaybackQueue&) = delete;
    TalkiePlaybackQueue& operator=(const TalkiePlaybackQueue&) = delete;

    // `suspended`: the room records or a live mode is busy. Playback runs
    // only while `visible`, `audible` and `active` all hold.
    void context(bool suspended, bool visible, bool audible, bool listening, bool active);
    bool offer(const std::string& clipId);
    // Drops the clip, stopping it when it plays.
    void discard(const std::string& clipId);
    // The clip is current or waiting.
    bool tracks(const std::string& clipId) const;
    std::size_t pending() const { return m_waiting.size(); }
    const std::optional<std::string>& current() const { return m_current; }
    std::exception_ptr lastError() const { return m_lastError; }
    void clearLastError() { m_lastError = nullptr; }
    bool listening() const { return m_listening; }
    bool suspended() const { return m_suspended; }
    bool stopFailed() const { return m_stopFailed; }
    bool closed() const { return m_closed; }

    // Repeats a failed stop: whether it succeeded (true at once when no
    // stop had failed, false once closed).
    QCoro::Task<bool> retryStop();
    // Waits until stopping and playing are over; raises the stored failure
    // when the last stop failed.
    QCoro::Task<void> drain();
    // Single-flight shutdown: every call returns the same result.
    SharedResult<void> close();

private:
    bool mayRun() const;
    void kick();
    QCoro::Task<void> runPump(SharedResult<void> done);
    QCoro::Task<void> pump();
    void requestStop();
    QCoro::Task<void> stopStep();
    QCoro::Task<void> closeNow();
    void notify();

    TalkiePlaybackRoom& m_room;
    bool m_listenByChoice;
    std::vector<std::string> m_waiting;
    std::optional<std::string> m_current;
    std::optional<std::string> m_discarded;
    bool m_listening = false;
    bool m_suspended = false;
    bool m_closed = false;
    bool m_stopFailed = false;
    std::uint64_t m_generation = 0;
    std::exception_ptr m_lastError;
    OperationChain m_stops;
    std::optional<SharedResult<void>> m_pump;
    std::optional<SharedResult<void>> m_close;
    TaskOwner m_tasks;
};

}  // namespace ulvox
