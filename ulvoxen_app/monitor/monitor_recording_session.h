// MonitorRecordingSession: the listener's recording of what arrives from the
// monitored device, its sound or its sound and video. One attempt at a time
// ties together the recording store's lease on a reserved file, the native
// recorder of the received tracks, and the capture that the monitored
// device authorises through the recording handshake. The session decides
// when a recording may start, stop, be kept or be discarded; every change
// ends with a change notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/recordings/local_recording_indication.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"

namespace ulvox {

class LocalAudioRecordingTarget;
class MessageHistoryGuards;
class MonitorRecordingStore;
class PlatformChannels;
class TimerFactory;

// What the baby-monitor feature puts around the session.
class MonitorRecordingSessionHost {
public:
    using Check = std::function<bool()>;
    virtual ~MonitorRecordingSessionHost() = default;

    // The screen that owns the session is current and in the foreground.
    virtual bool foreground() = 0;
    // The live monitoring session allows a local recording now.
    virtual bool permitted() = 0;
    // A recording with video is possible now.
    virtual bool videoPermitted() = 0;
    // The indication handed to the native recorder, or none.
    virtual std::shared_ptr<LocalRecordingIndication> indication() = 0;
    // Whether recording targets are given at all, and the one of a kind now.
    virtual bool providesRecordingTarget() const { return true; }
    virtual std::shared_ptr<LocalAudioRecordingTarget> recordingTarget(MonitorRecordingKind kind) = 0;
    // The recording handshake: the monitored device agrees to the token.
    virtual SharedResult<bool> requestRecording(const std::string& token, MonitorRecordingKind kind,
                                                Check mayContinue) = 0;
    virtual void releaseRecording(const std::string& token) = 0;
    // This device's recording mark for the token.
    virtual QCoro::Task<void> showIndicator(const std::string& token, MonitorRecordingKind kind,
                                            Check mayContinue) = 0;
    virtual QCoro::Task<void> hideIndicator(const std::string& token) = 0;
};

class MonitorRecordingSession final : public AppLifecycle {
    Q_OBJECT
public:
    MonitorRecordingSession(MonitorRecordingStore& store, MessageHistoryGuards& guards, std::string peer,
                            MonitorRecordingSessionHost& host, PlatformChannels& channels, TimerFactory& timers,
                            SelectedRecordingMethods methods = {});
    ~MonitorRecordingSession() override;

    bool canStartKind(MonitorRecordingKind kind);
    bool canStart() { return canStartKind(MonitorRecordingKind::audio); }
    // StateError "Recording intent not ready" for a lease without a recording.
    bool canKeepInterrupted();
    bool ownsResources() const;
    std::chrono::microseconds elapsed() const;
    std::optional<BabyMonitorCaptureState> state() const;

    // True when the recording runs; never fails.
    SharedResult<bool> startLocally(MonitorRecordingKind kind);
    // The completed recording, or none; repeated calls while it runs share one.
    SharedResult<std::optional<MonitorRecording>> stopLocally();
    SharedResult<void> closeCapture();
    SharedResult<void> discardLocally();
    // A failed result "Closed partial unavailable" while it may not.
    SharedResult<void> keepInterruptedLocally();
    // A failed result "Recording selection unavailable" without a finished one.
    SharedResult<void> keepCompleted();
    QCoro::Task<void> refresh();
    QCoro::Task<void> onClose() override;

    std::function<SharedResult<void>()> keepCompletedHook();
    std::function<SharedResult<void>()> keepInterruptedHook();

    std::exception_ptr lastError() const { return m_lastError; }
    const std::optional<MonitorRecording>& finished() const { return m_finished; }
    std::optional<LocalMonitorRecordingCompletion> completion() const { return m_completion; }
    bool hasAttempt() const { return m_attempt != nullptr; }
    bool closing() const { return m_closingFlag; }
    // A start, stop or keep of an interrupted recording runs (the screen
    // shows "Checking the recording…" while it ends a closed capture).
    bool operationInFlight() const { return m_starting || m_stopping || m_keepingInterrupted; }

private:
    struct Attempt;

    bool kindPermitted(MonitorRecordingKind kind);
    bool validTarget(MonitorRecordingKind kind, const std::shared_ptr<LocalAudioRecordingTarget>& target);
    bool attemptCurrent(const Attempt& attempt);
    bool busy() const;
    QCoro::Task<bool> startSteps(std::shared_ptr<Attempt> attempt);
    QCoro::Task<std::optional<MonitorRecording>> finish();
    QCoro::Task<void> runCloseCapture();
    QCoro::Task<void> runDiscard();
    QCoro::Task<void> runClose();
    void onHistoryChanged();
    void stopStopwatch();

    MonitorRecordingStore& m_store;
    MessageHistoryGuards& m_guards;
    std::string m_peer;
    MonitorRecordingSessionHost& m_host;
    PlatformChannels& m_channels;
    TimerFactory& m_timers;
    SelectedRecordingMethods m_methods;
    std::shared_ptr<Attempt> m_attempt;
    std::optional<SharedResult<bool>> m_starting;
    std::optional<SharedResult<std::optional<MonitorRecording>>> m_stopping;
    std::optional<SharedResult<void>> m_discarding;
    std::optional<SharedResult<void>> m_keepingInterrupted;
    std::optional<SharedResult<void>> m_closeTask;
    bool m_closingFlag = false;
    std::exception_ptr m_lastError;
    std::optional<MonitorRecording> m_finished;
    std::optional<LocalMonitorRecordingCompletion> m_completion;
    QElapsedTimer m_stopwatch;
    std::chrono::microseconds m_elapsedBefore{0};
    QMetaObject::Connection m_historyChanges;
    TaskOwner m_tasks;
};

}  // namespace ulvox
