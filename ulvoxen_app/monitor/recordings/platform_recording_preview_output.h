// PlatformRecordingPreviewOutput: an audio recording (or the calming sound)
// played through the platform audio player. The player reports its state
// only when something changes, so the output keeps the position itself
// with a stopwatch on injected time and publishes it every 200 ms while
// playing and ready, never beyond the duration. Every wait on the player
// also ends when the output is disposed; the retirement check after it
// turns a late answer into "Recording preview retired". One output owns at
// most one player in its life.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"

namespace ulvox {

class AudioPlayer;
class Timer;

class PlatformRecordingPreviewOutput final : public RecordingPreviewOutput {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPositionInterval{200};

    struct Options {
        // Loop the loaded file.
        bool repeat = false;
        // From 0 to 1; none leaves the volume unchanged.
        std::optional<double> localVolume;
        // Fresh 24-character tokens; empty: the protocol's tokens.
        std::function<std::string()> newToken;
    };

    PlatformRecordingPreviewOutput(AudioPlayerFactory& players, TimerFactory& timers, Options options);
    PlatformRecordingPreviewOutput(AudioPlayerFactory& players, TimerFactory& timers);
    ~PlatformRecordingPreviewOutput() override;

    // "ulvox-preview-" and a fresh token; the player's source is this id
    // followed by "-source".
    const std::string& previewId() const { return m_previewId; }

    QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string path) override;
    QCoro::Task<void> play() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> seek(std::chrono::microseconds position) override;
    QCoro::Task<void> dispose() override;

    // The playing position: the last known one plus the stopwatch.
    std::chrono::microseconds currentPosition() const;

private:
    void checkRetired() const;
    // Waits for the player's call; false when the output retired first.
    QCoro::Task<bool> untilRetired(QCoro::Task<void> call);
    void onPlaybackEvent();
    void restartStopwatch(bool running);
    QCoro::Task<void> release();

    AudioPlayerFactory& m_players;
    TimerFactory& m_timers;
    Options m_options;
    std::string m_previewId;
    std::unique_ptr<AudioPlayer> m_player;
    std::unique_ptr<Timer> m_positionTimer;
    std::vector<SharedResult<bool>> m_waits;
    SingleFlight<void> m_dispose;
    bool m_retired = false;
    bool m_ownsPlayer = false;
    bool m_disposeFinished = false;
    bool m_playing = false;
    PlayerProcessing m_processing = PlayerProcessing::idle;
    std::chrono::microseconds m_lastPosition{0};
    std::optional<std::chrono::microseconds> m_duration;
    std::optional<std::chrono::milliseconds> m_stopwatchStart;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
