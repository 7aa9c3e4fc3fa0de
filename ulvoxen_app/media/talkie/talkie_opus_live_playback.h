// TalkieOpusLivePlayback: the listening side of live Bluetooth push-to-talk.
// Numbered Opus packets from the speaker go into a reception; playback
// starts 140 ms after the first one and then plays one 20 ms frame at a
// time through the PCM output, concealing a packet that has not arrived in
// time instead of stalling. It ends when the announced last packet has been
// written (the player is told to finish), when it is closed or no longer
// allowed, on a failure, or 10.564 s after it was made; then it releases the
// output and says so once (drained).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

namespace ulvox {

class TalkieOpusDecoder;
class TalkieOpusReception;
class Timer;
class TimerFactory;

class TalkieOpusLivePlayback {
public:
    static constexpr std::chrono::milliseconds kStartDelay{140};
    static constexpr std::chrono::milliseconds kFramePeriod{20};
    static constexpr std::chrono::microseconds kLifetime{10'564'000};

    struct Collaborators {
        // Protocol time as a duration.
        std::function<std::chrono::microseconds()> clock;
        std::function<void(std::exception_ptr)> failed;
        // The first sound reached the player.
        std::function<void()> audible;
        // The playback let go of the player.
        std::function<void()> drained;
        std::function<bool()> allowed;
        // Makes the device ready to play (other talkie audio stopped).
        std::function<QCoro::Task<void>()> prepare;
    };

    TalkieOpusLivePlayback(Collaborators collaborators, TimerFactory& timers, TalkiePcmOutput& output,
                           std::shared_ptr<TalkieOpusReception> reception, std::string opusLibrary);
    ~TalkieOpusLivePlayback();
    TalkieOpusLivePlayback(const TalkieOpusLivePlayback&) = delete;
    TalkieOpusLivePlayback& operator=(const TalkieOpusLivePlayback&) = delete;

    // Packets refused by the reception are ignored: their frames are
    // concealed.
    void acceptPackets(std::int64_t first, std::span<const Bytes> packets);
    // No longer allowed; completes when the output has been released.
    SharedResult<void> close();

    bool current();
    bool ended() const { return m_ended; }
    std::int64_t nextPacketIndex() const { return m_nextIndex; }

private:
    bool allowedNow();
    void schedule();
    void runStep();
    QCoro::Task<bool> advance();
    SharedResult<void> release();
    QCoro::Task<void> releaseNow();
    void reportFailure(std::exception_ptr failure);
    void releaseReportingFailures();

    Collaborators m_collaborators;
    TimerFactory& m_timers;
    TalkiePcmOutput& m_output;
    std::shared_ptr<TalkieOpusReception> m_reception;
    std::string m_opusLibrary;
    std::chrono::microseconds m_expiry;
    std::optional<std::chrono::microseconds> m_nextFrame;
    std::unique_ptr<Timer> m_timer;
    std::optional<SharedResult<bool>> m_step;
    std::optional<SharedResult<void>> m_prepare;
    bool m_playbackOpened = false;
    std::shared_ptr<TalkiePcmPlayback> m_pcm;
    std::unique_ptr<TalkieOpusDecoder> m_decoder;
    std::int64_t m_nextIndex = 0;
    std::optional<std::vector<std::int16_t>> m_remainder;
    std::optional<SharedResult<void>> m_release;
    bool m_notAllowed = false;
    bool m_ended = false;
    bool m_audibleReported = false;
    bool m_drainedReported = false;
    // The playback's claim on the output: it holds while the playback is
    // current.
    TalkiePcmPurpose m_outputPurpose;
    TaskOwner m_tasks;
};

}  // namespace ulvox
