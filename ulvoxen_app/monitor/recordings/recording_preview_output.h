// RecordingPreviewOutput: what the recording preview screen plays a stored
// monitor recording through. A recording with video plays in the native
// shell's preview player (SelectedRecordingPreviewOutput, shown through a
// texture); any other in the platform audio player
// (PlatformRecordingPreviewOutput). Three event streams follow it: the
// player state, the position, and errors; closed() ends all three, once,
// after dispose.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QCoroFwd>

#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class AudioPlayerFactory;
class MonitorRecordingRead;
class PlatformChannels;
class TimerFactory;

class RecordingPreviewOutput : public QObject {
    Q_OBJECT
public:
    ~RecordingPreviewOutput() override = default;

    // Loads the file; the duration when known.
    virtual QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string path) = 0;
    virtual QCoro::Task<void> play() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> seek(std::chrono::microseconds position) = 0;
    // Idempotent; a failed dispose is tried again by the next call.
    virtual QCoro::Task<void> dispose() = 0;

Q_SIGNALS:
    void playerStateChanged(bool playing, ulvox::PlayerProcessing processing);
    void positionChanged(qint64 positionUs);
    // Errors of the playback-event stream.
    void playbackFailed(const QString& message);
    // The three streams ended (player state, position, errors, in this order).
    void closed();
};

// The collaborators the outputs are built over.
struct RecordingPreviewPlatform {
    AudioPlayerFactory* players = nullptr;
    PlatformChannels* channels = nullptr;
    TimerFactory* timers = nullptr;
};

// The output for a recording of this kind: with video, the native preview
// player; otherwise the platform audio player without loop or volume.
std::unique_ptr<RecordingPreviewOutput> createRecordingPreviewOutput(MonitorRecordingKind kind,
                                                                     const RecordingPreviewPlatform& platform);

}  // namespace ulvox
