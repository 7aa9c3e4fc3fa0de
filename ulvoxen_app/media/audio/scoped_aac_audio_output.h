// ScopedAacAudioOutput: plays one short AAC clip (MP4/M4A in memory) at a
// time through the platform audio player. Every playback writes the clip to
// an owner-only file with a random name in the audio folder (itself owner-
// only), plays that file and removes it afterwards. A playback runs under a
// scope, a generation that any later start or stop makes stale plus the
// caller's purpose, asked again after every wait: a playback whose scope has
// ended stops the player, removes its file and completes without error. A
// playback also ends normally at its maximum playing time.
//
// Errors are delivered through the returned results, never thrown by the
// call. The owner closes the output and awaits the close before destroying
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/media/audio/audio_directory.h"

namespace ulvox {

class AudioPlayer;
class AudioPlayerFactory;
class LocalAacClip;
class TimerFactory;
namespace bitchat {
class BitchatVoiceClip;
}

class ScopedAacAudioOutput {
public:
    static constexpr std::chrono::microseconds kTalkieMaximum{10'564'000};
    static constexpr const char* kUnavailable = "Embedded voice playback unavailable";
    static constexpr const char* kOwned = "Audio output already owned";

    // `players` makes the platform player on first use; `directory` names
    // the folder of the playback files.
    ScopedAacAudioOutput(std::shared_ptr<AudioPlayerFactory> players, TimerFactory& timers,
                         AudioDirectory directory = audioRecordingDirectory);
    ~ScopedAacAudioOutput();
    ScopedAacAudioOutput(const ScopedAacAudioOutput&) = delete;
    ScopedAacAudioOutput& operator=(const ScopedAacAudioOutput&) = delete;

    // At most 10.564 s; the player is kept afterwards.
    SharedResult<void> playTalkie(const LocalAacClip& clip);
    // At most two minutes and 3136 samples of the clip's rate; the player is
    // disposed afterwards. `onPlaying` runs once, when the player reports
    // playing past position zero.
    SharedResult<void> playBitchat(const bitchat::BitchatVoiceClip& clip, std::function<bool()> isCurrent,
                                   std::function<void()> onPlaying = {});
    // Ends every playback in flight; callers share the pending stop.
    SharedResult<void> stop();
    // Ends everything and releases the player; every call shares one close.
    SharedResult<void> close();

    // Not closed, no failed removal pending, and no failed player held.
    bool available() const;
    bool closed() const { return m_closed; }
    bool cleanupFailed() const { return m_cleanupFailed; }
    bool holdsPlayer() const { return m_player != nullptr; }
    std::size_t pendingFiles() const { return m_temporaryFiles.size(); }

    // ceil(maximumRawSamples(rate) * 1e6 / rate) microseconds.
    static std::chrono::microseconds bitchatMaximum(std::int64_t sampleRate);

private:
    struct Purpose;
    struct Playback;

    SharedResult<void> start(Bytes bytes, std::chrono::microseconds maximum, std::function<bool()> isCurrent,
                             bool disposeAfter, std::function<void()> onPlaying);
    bool isCurrent(std::uint64_t generation, Purpose& purpose) const;
    QCoro::Task<void> play(std::shared_ptr<Playback> playback);
    QCoro::Task<void> steps(std::shared_ptr<Playback> playback);
    QCoro::Task<void> finalSteps(std::shared_ptr<Playback> playback);
    void startNotice(const std::shared_ptr<Playback>& playback);
    QCoro::Task<void> timeLimit(std::shared_ptr<Playback> playback);
    SharedResult<void> stopDecoder();
    QCoro::Task<void> stopDecoderNow(std::shared_ptr<AudioPlayer> player, std::optional<SharedResult<void>> request);
    QCoro::Task<void> stopNow();
    QCoro::Task<void> closeNow();
    QCoro::Task<void> awaitLoading();
    void cleanup();
    void disposePlayer(const std::shared_ptr<AudioPlayer>& player);

    std::shared_ptr<AudioPlayerFactory> m_players;
    TimerFactory& m_timers;
    AudioDirectory m_directory;
    std::shared_ptr<AudioPlayer> m_player;
    std::optional<SharedResult<void>> m_active;
    std::optional<SharedResult<void>> m_stopping;
    std::optional<SharedResult<void>> m_closing;
    std::optional<SharedResult<void>> m_stoppingPlayer;
    std::optional<SharedResult<void>> m_loading;
    std::optional<SharedResult<void>> m_stopRequest;
    bool m_closed = false;
    bool m_cleanupFailed = false;
    std::exception_ptr m_playerFailure;
    std::uint64_t m_generation = 0;
    std::set<std::string> m_temporaryFiles;
    TaskOwner m_tasks;
};

}  // namespace ulvox
