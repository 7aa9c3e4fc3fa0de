// The platform side of audio capture: the settings a capture runs with, the
// byte stream of a PCM capture, and the AudioRecorder interface that the
// recording service drives. One recorder serves one capture at a time; the
// service makes sure of that.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QCoroFwd>

namespace ulvox {

struct AudioRecordSettings {
    enum class Encoder { aacLc, pcm16 };

    Encoder encoder = Encoder::aacLc;
    int sampleRate = 16000;
    int channels = 1;
    // Only for encoded files.
    std::optional<int> bitRate{};
    // Voice is kept as the microphone gives it: no processing is asked for.
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;

    bool operator==(const AudioRecordSettings&) const = default;
};

// Raw samples of a running PCM capture, in the order the microphone gave
// them. finished() comes once, when the capture ends for any reason.
class AudioByteStream : public QObject {
    Q_OBJECT
public:
    AudioByteStream();
    ~AudioByteStream() override;

    bool isFinished() const { return m_finished; }
    // For the recorder that feeds the stream.
    void push(const QByteArray& bytes);
    void finish();

Q_SIGNALS:
    void bytes(const QByteArray& bytes);
    void finished();

private:
    bool m_finished = false;
};

class AudioRecorder {
public:
    virtual ~AudioRecorder();

    // Whether the microphone may be used.
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts writing a file at `path`; fails when the capture cannot start.
    virtual QCoro::Task<void> start(AudioRecordSettings settings, std::string path) = 0;
    // Starts a PCM capture and hands back its samples.
    virtual QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings settings) = 0;
    // Stops the running capture: the path of the file written, only once
    // the file is final, or nothing when no file came out (a stream). Fails,
    // leaving no file behind, when the backend never confirms the stop or
    // the file is not whole or holds no sound.
    virtual QCoro::Task<std::optional<std::string>> stop() = 0;
    // Releases the microphone for good.
    virtual QCoro::Task<void> dispose() = 0;
};

}  // namespace ulvox
