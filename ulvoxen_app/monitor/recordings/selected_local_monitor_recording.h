// SelectedLocalMonitorRecording: the native recorder of one monitor
// recording on the listening device. It asks the native shell over
// "fr.korvaldi.ulvoxen/monitor_recordings" to record the received live
// audio track (and for a recording with video the received video track)
// into the output file the recording store reserved for the attempt, and
// it takes every step only on a reply that echoes its binding (its version,
// recorder id, a fresh token, the file id and the recording mark's fields).
// The output's native claim is its own from the open until the shell
// proves it let go of the file; one instance serves one attempt and is
// never reused.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/local_recording_indication.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/native_call_race.h"

namespace ulvox {

class LocalAudioRecordingTarget;
class MonitorRecordingOutput;

// The channel's methods and the switches of this platform's recorder.
struct SelectedRecordingMethods {
    std::string capabilities = "recordingCapabilities";
    std::string start = "recordingStart";
    std::string state = "recordingState";
    std::string stop = "recordingStop";
    std::int64_t version = 3;
    // None: no video recording.
    std::optional<std::string> videoCapabilities = std::string("recordingVideoCapabilities");
    std::int64_t videoVersion = 4;
    bool nativeLoan = false;
    bool indication = false;
    bool fileBudget = true;
    bool typed = false;
    bool strictClosing = false;
};

// What the recording session puts around the recorder.
class LocalMonitorRecordingHost {
public:
    using Check = std::function<bool()>;
    virtual ~LocalMonitorRecordingHost() = default;
    // The session's attempt is still current.
    virtual bool current() = 0;
    // Shows and hides this device's recording mark.
    virtual QCoro::Task<void> show(Check permitted) = 0;
    virtual QCoro::Task<void> hide() = 0;
    // The received-media target in use now, or none.
    virtual std::shared_ptr<LocalAudioRecordingTarget> target() { return nullptr; }
    // Whether the host gives recording indications at all, and the current one.
    virtual bool providesIndication() const { return false; }
    virtual std::shared_ptr<LocalRecordingIndication> indication() { return nullptr; }
};

class SelectedLocalMonitorRecording : public std::enable_shared_from_this<SelectedLocalMonitorRecording> {
public:
    using Check = std::function<bool()>;
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/monitor_recordings";
    static constexpr std::int64_t kRecorderIdBound = 2147483647;

    // The host must outlive the recorder; `output` may be none (the probe
    // of the feature's installer).
    SelectedLocalMonitorRecording(PlatformChannels& channels, LocalMonitorRecordingHost& host,
                                  std::shared_ptr<MonitorRecordingOutput> output,
                                  SelectedRecordingMethods methods = {});
    ~SelectedLocalMonitorRecording();
    SelectedLocalMonitorRecording(const SelectedLocalMonitorRecording&) = delete;
    SelectedLocalMonitorRecording& operator=(const SelectedLocalMonitorRecording&) = delete;

    SharedResult<bool> initialize();
    bool supportsVideoRecording();
    bool available();
    // StateError "Recording purpose unavailable", "Recording target
    // unavailable", "Recording target retired", "Native recording
    // indication unavailable".
    QCoro::Task<void> showRecordingIndicator(Check permitted);
    // Also "Recording file unavailable", "Native recording file budget
    // unavailable", "Recording start proof unavailable", "Recording retired".
    SharedResult<void> openRecording(Check permitted);
    // One poll while recording: "Recording target retired", "Local received
    // audio recording failed", "Contradictory received recording closure".
    QCoro::Task<void> refresh();
    // "Recording closure proof unavailable"; concurrent calls share one.
    SharedResult<void> closeRecording();
    // "Recording output still owned" before the release was proven.
    QCoro::Task<void> hideRecordingIndicator();
    std::optional<std::string> closedFile();

    std::optional<LocalMonitorRecordingCompletion> completion() const { return m_completion; }
    std::exception_ptr lastError() const { return m_lastError; }
    bool supported() const { return m_supported; }
    bool owned() const { return m_owned; }
    bool failed() const { return m_failed; }
    bool startSent() const { return m_startSent; }
    bool shown() const { return m_shown; }
    bool closing() const { return m_closing; }
    std::int64_t recorderId() const { return m_recorderId; }
    const std::string& bindingToken() const { return m_token; }
    // The binding every call carries, as it stands now.
    ValueMap binding() const;

private:
    bool isCurrent();
    bool sameOutput() const;
    bool sameTarget(const std::shared_ptr<LocalAudioRecordingTarget>& target);
    bool acceptsTarget(const std::shared_ptr<LocalAudioRecordingTarget>& target, MonitorRecordingKind kind);
    Check permittedCheck(Check permitted, std::shared_ptr<LocalAudioRecordingTarget> target);
    void confirmClosed();
    QCoro::Task<bool> runInitialize();
    QCoro::Task<void> runOpen(Check permitted);
    QCoro::Task<void> runClose();
    [[noreturn]] void failRefresh(std::exception_ptr error);

    MethodChannel m_channel;
    LocalMonitorRecordingHost& m_host;
    std::shared_ptr<MonitorRecordingOutput> m_output;
    SelectedRecordingMethods m_methods;
    std::shared_ptr<LocalRecordingIndication> m_indication;
    std::optional<MonitorRecordingKind> m_kind;
    std::optional<std::string> m_fileId;
    std::int64_t m_recorderId;
    std::string m_token;
    detail::OneShotSignal m_nativeClosed;
    std::shared_ptr<LocalAudioRecordingTarget> m_target;
    bool m_supported = false;
    bool m_videoSupported = false;
    bool m_closing = false;
    bool m_owned = false;
    bool m_failed = false;
    bool m_startSent = false;
    bool m_shown = false;
    SingleFlight<bool> m_initialization;
    SingleFlight<void> m_open;
    SingleFlight<void> m_close;
    std::optional<std::string> m_path;
    std::optional<std::string> m_closedFile;
    std::exception_ptr m_lastError;
    std::optional<LocalMonitorRecordingCompletion> m_completion;
    TaskOwner m_tasks;
};

}  // namespace ulvox
