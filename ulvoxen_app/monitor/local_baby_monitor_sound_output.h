// LocalBabyMonitorSoundOutput: one calming sound played on the monitor.
// start() writes the synthesized file into a fresh "monitor-sound-" folder
// of the audio folder, loads it into a looping player at 0.35 of the volume
// and starts it; close() disposes the player and removes the folder. Each
// step re-checks that the output is still open and wanted, so a close or a
// session that moved on during the start leaves nothing behind. One start
// per object: the outputs make a new one for every sound.
//
// Here the platform player's play call returns once playback has begun, so
// the end of the sound is read from the player's state (a looping player
// that completes stopped by itself) rather than from the play call.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/media/audio/audio_directory.h"

namespace ulvox {

class AudioPlayerFactory;
class RecordingPreviewOutput;
class TimerFactory;

class LocalBabyMonitorSoundOutput final : public QObject {
    Q_OBJECT
public:
    using PlayerFactory = std::function<std::unique_ptr<RecordingPreviewOutput>()>;
    using Failure = std::function<void(std::exception_ptr)>;

    // Qt Multimedia plays the file on this platform.
    static constexpr bool platformSupported = true;
    static constexpr double kVolume = 0.35;
    static constexpr const char* kFolderPrefix = "monitor-sound-";
    static constexpr const char* kFileName = "sound.wav";

    // The platform audio player, looping, at kVolume.
    static PlayerFactory platformPlayers(AudioPlayerFactory& players, TimerFactory& timers);

    // An empty directory: the application's audio recording folder.
    LocalBabyMonitorSoundOutput(PlayerFactory createPlayer, AudioDirectory directory = {});
    ~LocalBabyMonitorSoundOutput() override;

    // Plays the selection's sound. `wanted` is asked after every step;
    // `failed` hears the failures after the start; `started` is called once,
    // just before playback. StateError "Local monitor sound remains owned"
    // for a second start or a start after close.
    QCoro::Task<void> start(BabyMonitorSoundSelection selection, std::function<bool()> wanted, Failure failed,
                            std::function<void()> started);
    // Stops and removes everything; single-flight, safe at any time.
    QCoro::Task<void> close();

    bool isClosed() const { return m_closed; }
    // The folder of "sound.wav" while it exists.
    const std::optional<std::string>& temporaryDirectory() const { return m_tempDirectory; }

private:
    QCoro::Task<void> openOrRetire(BabyMonitorSoundSelection selection, std::function<bool()> wanted, Failure failed,
                                   std::function<void()> started);
    QCoro::Task<void> open(BabyMonitorSoundSelection selection, std::function<bool()> wanted, Failure failed,
                           std::function<void()> started);
    void checkWanted(const std::function<bool()>& wanted) const;
    QCoro::Task<void> release();
    void disposePlayer();

    PlayerFactory m_createPlayer;
    AudioDirectory m_directory;
    std::unique_ptr<RecordingPreviewOutput> m_player;
    std::optional<std::string> m_tempDirectory;
    std::optional<SharedResult<void>> m_openTask;
    SingleFlight<void> m_close;
    bool m_closed = false;
    bool m_closeFinished = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
