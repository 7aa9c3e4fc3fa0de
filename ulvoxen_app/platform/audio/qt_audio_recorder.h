// QtAudioRecorder: the recorder of the Linux application. Files go through
// a GStreamer pipeline of their own (MPEG-4 audio with AAC, written by
// voaacenc and mp4mux; see AacFileCapture): a start completes once sound
// reaches the file, a stop once the file is final and holds sound; PCM
// comes from a Qt Multimedia QAudioSource in 16-bit samples. Desktop Linux asks no
// permission for the microphone, so "permission" here means that a capture
// device is there to be used.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/media/audio/audio_recorder.h"

class QAudioSource;

namespace ulvox {

class AacFileCapture;
class TimerFactory;

inline constexpr const char* kNoSoundArrived = "Microphone could not start: no sound arrived";
inline constexpr const char* kRecordingUnfinished = "Recording did not finish: the recorder gave no answer";

class QtAudioRecorder final : public AudioRecorder {
public:
    // How long the pipeline may take to finish a file once asked. The end
    // of stream leaves the source with its next block of sound: a
    // microphone gives one every few milliseconds, a source of fixed
    // latency (PulseAudio's test tone: two seconds) only that often, and a
    // loaded machine adds its own delay. A file not finished by then is
    // dropped rather than handed on half written.
    static constexpr std::chrono::milliseconds kFinishLimit{20000};
    // How long the first encoded sound may take once the source opened: a
    // microphone that gives nothing in that time is reported, not recorded.
    static constexpr std::chrono::milliseconds kFirstSoundLimit{10000};

    explicit QtAudioRecorder(TimerFactory& timers);
    ~QtAudioRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<void> start(AudioRecordSettings settings, std::string path) override;
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings settings) override;
    QCoro::Task<std::optional<std::string>> stop() override;
    QCoro::Task<void> dispose() override;

private:
    struct StreamCapture;

    void ensureIdle() const;
    static void removeFile(const std::string& path);
    QCoro::Task<std::optional<std::string>> stopFile();
    void stopStream();

    TimerFactory& m_timers;
    std::unique_ptr<AacFileCapture> m_file;
    std::unique_ptr<StreamCapture> m_stream;
    bool m_disposed = false;
};

}  // namespace ulvox
