// QtAudioRecorder: the recorder of the Linux application over Qt Multimedia.
// Files go through QMediaRecorder (MPEG-4 audio with AAC, written by the
// GStreamer backend's voaacenc and mp4mux): a start completes once sound
// reaches the file, a stop once the file is final and holds sound; PCM
// comes from a QAudioSource in 16-bit samples. Desktop Linux asks no
// permission for the microphone, so "permission" here means that a capture
// device is there to be used.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/media/audio/audio_recorder.h"

class QAudioSource;
class QMediaCaptureSession;
class QAudioInput;
class QMediaRecorder;

namespace ulvox {

class TimerFactory;

inline constexpr const char* kNoSoundArrived = "Microphone could not start: no sound arrived";
inline constexpr const char* kRecordingUnfinished = "Recording did not finish: the recorder gave no answer";

class QtAudioRecorder final : public AudioRecorder {
public:
    // How long the backend may take to start or to finish a file.
    static constexpr std::chrono::milliseconds kStateChangeLimit{5000};
    // How long the first sound may take to reach the file once the backend
    // says it records: Qt 6.4's GStreamer pipeline holds its encoder back
    // for about two seconds at the start (up to six on a busy machine)
    // while the source drops what it captured.
    static constexpr std::chrono::milliseconds kFirstSoundLimit{10000};
    // Capture sessions tried before a start fails for want of sound.
    static constexpr int kCaptureAttempts = 2;

    explicit QtAudioRecorder(TimerFactory& timers);
    ~QtAudioRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<void> start(AudioRecordSettings settings, std::string path) override;
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings settings) override;
    QCoro::Task<std::optional<std::string>> stop() override;
    QCoro::Task<void> dispose() override;

private:
    struct FileCapture;
    struct StreamCapture;

    void ensureIdle() const;
    // One capture session into `path`: true once sound reached the file,
    // false (the session gone, its file removed) when none came in time.
    QCoro::Task<bool> startCapture(AudioRecordSettings settings, std::string path);
    // Stops the file capture that failed and removes what it wrote.
    void abandonFile(const std::string& path);
    QCoro::Task<std::optional<std::string>> stopFile();
    void stopStream();

    TimerFactory& m_timers;
    std::unique_ptr<FileCapture> m_file;
    std::unique_ptr<StreamCapture> m_stream;
    bool m_disposed = false;
};

}  // namespace ulvox
