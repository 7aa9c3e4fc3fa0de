// TalkieOpusOutgoing: the speaking side of live Bluetooth push-to-talk, one
// per granted press. It records the microphone through the press's lease
// and sends the packets to the listener while the user talks, in "audio"
// signals of at most 16 packets and 600 bytes, paced 320 ms apart, each
// batch living 600 ms from its first packet: a slow link drops stale voice
// instead of delaying the rest. The press's end sends the last batch and a
// "finish" signal with the clip's digest, and hands the clip back.
//
// Retirement (the owner's check fails, or close) and muting (the floor
// check fails) are one-way; a muted stream keeps recording, so the clip
// stays whole, but sends nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_opus/binding/talkie_opus_recording.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"

namespace ulvox {

class AudioRecordingLease;
class TalkieOpusCapture;
class Timer;
class TimerFactory;

struct TalkieOpusPress {
    TalkieOpusClip clip;
    // The finish signal reached the listener.
    bool liveEnd = false;
};

class TalkieOpusOutgoing {
public:
    static constexpr std::size_t kBatchPackets = 16;
    static constexpr std::chrono::microseconds kBatchLifetime{600'000};
    static constexpr std::chrono::microseconds kPace{320'000};
    static constexpr std::size_t kMaxAudioSignalBytes = 600;
    static constexpr std::chrono::microseconds kFinishLifetime{600'000};

    struct Collaborators {
        // Protocol time as a duration.
        std::function<std::chrono::microseconds()> clock;
        std::function<void(std::exception_ptr)> failed;
        // The press is still wanted.
        std::function<bool()> current;
        // This device still holds the floor for this press.
        std::function<bool()> floor;
        // Sends an audio or finish signal of the turn with that lifetime:
        // whether the turn is still current afterwards.
        std::function<QCoro::Task<bool>(TalkieBleSignal signal, std::chrono::microseconds lifetime)> transmit;
    };

    // ArgumentError "Invalid live talkie reservation" unless both ids are
    // inventory ids.
    TalkieOpusOutgoing(std::string listener, std::shared_ptr<AudioRecordingLease> lease, Collaborators collaborators,
                       std::string burst, TimerFactory& timers, std::string opusLibrary);
    ~TalkieOpusOutgoing();
    TalkieOpusOutgoing(const TalkieOpusOutgoing&) = delete;
    TalkieOpusOutgoing& operator=(const TalkieOpusOutgoing&) = delete;

    SharedResult<bool> start();
    SharedResult<std::optional<TalkieOpusPress>> finish();
    SharedResult<void> close();

    bool muted() const { return m_muted; }
    bool retired() const { return m_retired; }
    // Batches dropped for their age, their size or a failed send.
    std::size_t droppedBatches() const { return m_droppedBatches; }

private:
    bool current();
    bool writingAllowed();
    bool captureCheck();
    QCoro::Task<bool> startNow();
    QCoro::Task<std::optional<TalkieOpusPress>> finishNow();
    QCoro::Task<void> closeNow();
    void queuePacket(std::int64_t index, const Bytes& packet);
    void flush();
    void dropPending();
    QCoro::Task<void> write(TalkieBleSignal signal, std::chrono::microseconds deadline);
    QCoro::Task<void> settleWrite();

    std::string m_listener;
    std::string m_burst;
    Collaborators m_collaborators;
    TimerFactory& m_timers;
    std::unique_ptr<TalkieOpusCapture> m_capture;
    std::vector<Bytes> m_pending;
    std::int64_t m_pendingFirst = 0;
    std::chrono::microseconds m_pendingDeadline{0};
    std::optional<std::chrono::microseconds> m_nextSignal;
    std::unique_ptr<Timer> m_flushTimer;
    std::optional<SharedResult<void>> m_write;
    std::optional<SharedResult<bool>> m_start;
    std::optional<SharedResult<std::optional<TalkieOpusPress>>> m_finish;
    std::optional<SharedResult<void>> m_close;
    std::size_t m_droppedBatches = 0;
    bool m_retired = false;
    bool m_muted = false;
    bool m_started = false;
    bool m_finished = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
