// The Linux shell's recorder of received monitor media, the recording
// methods of "fr.korvaldi.ulvoxen/monitor_recordings":
//   "recordingCapabilities" -> 3 (0 without the encoders)
//   "recordingVideoCapabilities" -> 4 (0 without the video encoder)
//   "recordingStart" {binding, "path", "fileBudget", "peerConnectionId",
//       "receiverId", "trackId"[, "videoReceiverId", "videoTrackId"]}
//       -> the binding, "started": true
//   "recordingState" {binding} -> the binding, "started", "active",
//       "failed", "released" false, "finalized"[, "completion"], "bytes",
//       "durationUs"
//   "recordingStop" {binding} -> the binding, "released": true,
//       "finalized"[, "completion"]
// The decoded tracks of the WebRTC adapter's connection are copied into a
// pipeline of its own: AAC (voaacenc) and, with video, H.264 (openh264enc)
// into mp4mux, written to the claimed file. The recording ends by itself
// at the file budget ("byteLimit": no sample is muxed that could take the
// closed file past it), at the duration limit ("durationLimit") or when the
// encoders fall behind by more than the queue limit ("queueLimit"), and
// while it finishes the file it still reads as active, so the application
// sees the completion only with the finished file. A received track that
// ends under the recording (its connection went) fails it: the file is
// finished, but as a partial. A stop ends the streams,
// waits (bounded) for the muxer to finish the file and answers released.
// Refusals made before any file was opened carry the binding with
// "released" true in their details.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"

namespace ulvox {

class TimerFactory;

struct WebRtcRecordingLimits {
    // Media time of one recording.
    std::chrono::milliseconds duration = std::chrono::hours(4);
    // Decoded media waiting at one track's encoder, in bytes.
    std::int64_t queueBytes = 64LL * 1024 * 1024;
    // Recordings at once: each holds a file and a pipeline.
    std::size_t recordings = 4;
    // How long a stop waits for the muxer to finish the file.
    std::chrono::milliseconds finishBound = std::chrono::seconds(15);
};

class WebRtcMonitorRecorder final : public NativeRecordingMethods {
public:
    explicit WebRtcMonitorRecorder(TimerFactory& timers, WebRtcRecordingLimits limits = {});
    ~WebRtcMonitorRecorder() override;
    WebRtcMonitorRecorder(const WebRtcMonitorRecorder&) = delete;
    WebRtcMonitorRecorder& operator=(const WebRtcMonitorRecorder&) = delete;

    bool answers(const std::string& method) const override;
    // PlatformException "invalid-arguments", "recording-busy",
    // "target-unavailable", "recording-refused", "recording-unknown".
    QCoro::Task<Value> handle(std::string method, Value arguments) override;

    std::size_t activeRecordings() const { return m_recordings.size(); }

    // Upper bound of the bytes the muxer adds around `samples` samples of
    // `media` bytes: the budget check's own arithmetic.
    static std::int64_t projectedFileBytes(std::int64_t media, std::int64_t samples);

    struct Recording;

private:
    QCoro::Task<Value> start(Value arguments);
    Value state(const Value& arguments);
    QCoro::Task<Value> stop(Value arguments);

    TimerFactory& m_timers;
    WebRtcRecordingLimits m_limits;
    std::unique_ptr<class QObject> m_context;
    std::map<std::string, std::shared_ptr<Recording>> m_recordings;
};

}  // namespace ulvox
