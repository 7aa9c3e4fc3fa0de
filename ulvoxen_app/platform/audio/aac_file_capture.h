// AacFileCapture: one recording from the default sound source into an
// MPEG-4 file with AAC, on a GStreamer pipeline of its own
// (pulsesrc ! audioconvert ! audioresample ! voaacenc ! mp4mux ! filesink).
//
// Qt Multimedia's capture session (Qt 6.4) was used before: from the second
// capture of a process on, its pipeline now and then reached "recording"
// with a source that never negotiated, so no sound ever came; on a busy
// machine one start in three failed that way, a fresh session as often.
// A pipeline built for each recording and torn down with it starts its
// source every time.
//
// Events come from GStreamer's threads and reach the object's own thread as
// queued calls, so its signals are emitted there and never after it is
// gone: `sounded` once the first encoded frame reaches the muxer, `ended`
// once the file is final (end of stream at the sink) or the pipeline failed.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

typedef struct _GstElement GstElement;

namespace ulvox {

struct AudioRecordSettings;

class AacFileCapture final : public QObject {
    Q_OBJECT

public:
    // Builds the pipeline for `path`; PlatformException "Microphone could not
    // start: ..." when GStreamer or one of the elements is missing.
    AacFileCapture(const AudioRecordSettings& settings, std::string path);
    ~AacFileCapture() override;

    AacFileCapture(const AacFileCapture&) = delete;
    AacFileCapture& operator=(const AacFileCapture&) = delete;

    // Starts capturing; PlatformException when the source cannot open.
    void start();
    // Asks for the end of the file: the muxer writes the index; `ended`
    // follows. It never waits on the source, which may have stopped
    // delivering; the caller bounds its wait for `ended`.
    void finish();

    const std::string& path() const { return m_path; }
    bool hasSound() const { return m_sounded; }
    bool hasEnded() const { return m_ended; }
    // The pipeline's error, once one ended it.
    const std::optional<std::string>& failure() const { return m_failure; }

Q_SIGNALS:
    void sounded();
    void ended();
    // After either of the two.
    void changed();

private:
    void onSound();
    void onEnd(std::optional<std::string> failure);

    std::string m_path;
    GstElement* m_pipeline = nullptr;
    std::atomic<bool> m_soundSeen{false};
    // The first error, also for a start that fails before its queued call.
    std::mutex m_errorLock;
    std::string m_firstError;
    bool m_sounded = false;
    bool m_finishing = false;
    bool m_ended = false;
    std::optional<std::string> m_failure;
};

}  // namespace ulvox
