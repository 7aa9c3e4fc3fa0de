// SelectedRecordingPreviewOutput: a recording with video played in the
// native shell's preview player over "fr.korvaldi.ulvoxen/monitor_recordings"
// and shown through the texture the shell registers. It loads only from a
// catalogue read of the store (the file, its proof and the native read
// loan), checks every state the shell reports against the recording
// (binding, bytes, digest, timeline, image size), polls that state every
// 200 ms, runs the controls one at a time in call order (a poll whose answer
// arrives after a control started is dropped), and on dispose keeps the
// read loan until the shell proves the playback closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"

namespace ulvox {

class MonitorRecordingRead;
class MonitorRecordingReadLease;
class Timer;

namespace detail {
class OneShotSignal;
}

struct SelectedRecordingPreviewMethods {
    std::string channel = "fr.korvaldi.ulvoxen/monitor_recordings";
    std::string methodPrefix = "ulvoxApple";
    std::string videoFileName = "video.mp4";
    std::string audioFileName = "audio.m4a";
    bool fixedImageSize = false;
    bool seekLimit = false;
};

struct RecordingPreviewImage {
    std::int64_t textureId = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const RecordingPreviewImage&) const = default;
};

class SelectedRecordingPreviewOutput final : public RecordingPreviewOutput {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{200};

    SelectedRecordingPreviewOutput(PlatformChannels& channels, TimerFactory& timers,
                                   SelectedRecordingPreviewMethods methods = {},
                                   std::function<std::string()> newToken = {});
    ~SelectedRecordingPreviewOutput() override;

    // The only way to load this output; the duration when known.
    QCoro::Task<std::optional<std::chrono::microseconds>> setRecording(std::shared_ptr<MonitorRecordingRead> read);
    // UnsupportedError "Recording playback requires a catalogue read".
    QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string path) override;
    QCoro::Task<void> play() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> seek(std::chrono::microseconds position) override;
    QCoro::Task<void> dispose() override;

    std::optional<RecordingPreviewImage> image() const;
    const std::string& playerToken() const { return m_playerToken; }
    std::optional<std::chrono::microseconds> duration() const { return m_duration; }

    struct Waits;

private:
    ValueMap binding() const;
    void guard() const;
    // The call's answer, or none once disposed; proofs of release in an
    // answer or a refusal are taken whenever they come.
    QCoro::Task<std::optional<Value>> invoke(const char* suffix, ValueMap arguments);
    void observe(const Value& answer);
    void applyState(const Value& reply);
    void poll();
    QCoro::Task<void> pollOnce();
    QCoro::Task<void> control(const char* suffix, ValueMap arguments);
    QCoro::Task<void> release();

    PlatformChannels& m_channels;
    TimerFactory& m_timers;
    SelectedRecordingPreviewMethods m_methods;
    MethodChannel m_channel;
    std::string m_playerToken;
    std::optional<RecordingPreviewImage> m_image;
    std::optional<std::int64_t> m_textureId;
    std::shared_ptr<MonitorRecordingRead> m_read;
    std::optional<MonitorRecording> m_recording;
    std::shared_ptr<MonitorRecordingReadLease> m_readLease;
    std::shared_ptr<Waits> m_waits;
    SharedResult<void> m_controlChain = SharedResult<void>::completed();
    SingleFlight<void> m_dispose;
    std::unique_ptr<Timer> m_pollTimer;
    std::optional<std::chrono::microseconds> m_duration;
    bool m_disposed = false;
    bool m_nativeOpen = false;
    bool m_disposeFinished = false;
    bool m_loading = false;
    bool m_pollInFlight = false;
    bool m_failed = false;
    bool m_controlInFlight = false;
    std::int64_t m_controlGeneration = 0;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
