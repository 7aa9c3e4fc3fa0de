// QtAudioRecorder: the recorder of the Linux application over Qt Multimedia.
// Files go through QMediaRecorder (MPEG-4 audio with AAC, written by the
// GStreamer backend's voaacenc and mp4mux); PCM comes from a QAudioSource in
// 16-bit samples. Desktop Linux asks no permission for the microphone, so
// "permission" here means that a capture device is there to be used.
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

class QtAudioRecorder final : public AudioRecorder {
public:
    // How long the backend may take to start or to finish a file.
    static constexpr std::chrono::milliseconds kStateChangeLimit{5000};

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
    QCoro::Task<std::optional<std::string>> stopFile();
    void stopStream();

    TimerFactory& m_timers;
    std::unique_ptr<FileCapture> m_file;
    std::unique_ptr<StreamCapture> m_stream;
    bool m_disposed = false;
};

}  // namespace ulvox
