// BabyMonitorRuntime: the one object that holds a running baby-monitor
// session of this device together, as the monitor beside the child or as
// the parent's listener. It drives the session controller, the outputs, the
// video switch, the recording handshake and session and the media
// indicator every 5 seconds; it raises and withdraws the listener's alarms
// as notifications (each alarm delivered once per raising, the latest
// raising always delivered), pauses noise alarms for 5 minutes, keeps the
// last 24 activity entries, samples the battery and the indicator, and
// releases everything in one fixed order whatever stopped the session.
//
// Everything runs on the event loop; after every wait the runtime asks
// again whether it was stopped and whether the controller is still current.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QDateTime>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"

namespace ulvox {

class BabyMonitorController;
class BabyMonitorHealth;
class BabyMonitorOutputs;
class BabyMonitorRecordingHandshake;
class BabyMonitorSessionPort;
class BabyMonitorVideo;
class LeasedLocalMonitorInput;
class LocalMediaIndicator;
class MonitorRecordingSession;
class Timer;
class TimerFactory;

// What the runtime asks of the application around it: permissions and the
// alarm notifications of this session.
class BabyMonitorRuntimeHooks {
public:
    using Check = std::function<bool()>;
    using AsyncCheck = std::function<QCoro::Task<bool>()>;
    virtual ~BabyMonitorRuntimeHooks() = default;
    // The monitor screen is current and the application in the foreground:
    // the same check the session's control asks.
    virtual bool foreground() = 0;
    // Makes sure the role's permissions are granted while `valid` holds;
    // throws the marker of what is missing, or StateError "Monitor purpose
    // retired".
    virtual QCoro::Task<void> preparePermissions(AsyncCheck valid) = 0;
    // Shows the alarm's notification; true when shown.
    virtual QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, Check current) = 0;
    // Clears one alarm's notification, or every alarm of this session.
    virtual QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm> alarm) = 0;
    // The local date and time an activity entry is stamped with.
    virtual QDateTime localNow();
};

struct BabyMonitorActivityEntry {
    // None: the listener's session became active.
    std::optional<BabyMonitorAlarm> alarm;
    QDateTime at;
};

class BabyMonitorRuntime final : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kTick{5};
    static constexpr std::chrono::seconds kNoisePause{300};
    static constexpr std::size_t kMaxActivity = 24;

    // The session's components; the runtime closes them, `keep` holds their
    // storage until the runtime is gone.
    struct Parts {
        BatterySource* battery = nullptr;
        BabyMonitorController* controller = nullptr;
        BabyMonitorSessionPort* port = nullptr;
        std::shared_ptr<LocalMediaIndicator> indicator;
        LeasedLocalMonitorInput* input = nullptr;
        BabyMonitorOutputs* outputs = nullptr;
        MonitorRecordingSession* recordingSession = nullptr;
        BabyMonitorRecordingHandshake* handshake = nullptr;
        BabyMonitorVideo* video = nullptr;
        bool videoSupported = false;
        std::shared_ptr<void> keep;
    };

    // ArgumentError "Baby monitor runtime requires its session" without a
    // battery source, controller, port or indicator.
    BabyMonitorRuntime(Parts parts, BabyMonitorRuntimeHooks& hooks, TimerFactory& timers);
    ~BabyMonitorRuntime() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The heartbeat's work, also run by the timer every 5 seconds.
    void tick();
    void sample();
    // The port's allowance or direct route changed.
    void portChanged();
    void foregroundChanged(bool foreground);

    // Preparations of the role; false at once for the other role.
    SharedResult<bool> prepareListening();
    SharedResult<bool> prepareMonitoring(BabyMonitorRuntimeHooks::AsyncCheck check);

    SharedResult<void> stop(bool silenceAlarms = true);
    SharedResult<void> finishRecording();

    // Video.
    bool canSendVideo() const;
    bool canChooseVideo() const;
    bool chooseVideo(bool on);
    bool showVideo(bool on);

    // Noise.
    void pauseNoiseAlerts();
    void resumeNoiseAlerts();
    void acknowledgeNoise();
    void receivedNoise();
    void noiseChanged(const BabyMonitorNoise::Result& sample);
    void recordingChanged();

    // Published state.
    BabyMonitorController& controller() const { return *m_parts.controller; }
    LocalMediaIndicator& indicator() const { return *m_parts.indicator; }
    BabyMonitorOutputs* outputs() const { return m_parts.outputs; }
    BabyMonitorVideo* video() const { return m_parts.video; }
    MonitorRecordingSession* recordingSession() const { return m_parts.recordingSession; }
    BabyMonitorRecordingHandshake* recordingHandshake() const { return m_parts.handshake; }
    LeasedLocalMonitorInput* input() const { return m_parts.input; }
    bool videoSupported() const { return m_parts.videoSupported; }
    bool videoChosen() const { return m_videoChosen; }
    const BatteryReading& battery() const { return m_battery; }
    bool noiseUnacknowledged() const { return m_noiseUnacknowledged; }
    std::optional<std::chrono::microseconds> noisePausedUntil() const { return m_noisePausedUntil; }
    const BabyMonitorNoise::Result& lastNoise() const { return m_lastNoise; }
    bool stopped() const { return m_stopped; }
    bool listenerWasActive() const { return m_listenerWasActive; }
    bool alarmsEnabled() const { return m_alarmsEnabled; }
    std::exception_ptr alarmError() const { return m_alarmError; }
    // A failure of finishing the recording.
    std::exception_ptr recordingError() const { return m_recordingError; }
    std::vector<BabyMonitorActivityEntry> activity() const { return m_activity; }
    bool alarmRaised(BabyMonitorAlarm alarm) const { return m_pendingAlarms.contains(alarm); }
    bool preparing() const { return m_prepareTask.has_value(); }

private:
    struct AlarmToken {};

    bool sessionCurrent() const;
    bool isListener() const;
    bool foreground() const;
    SharedResult<bool> prepareLocally(BabyMonitorRuntimeHooks::AsyncCheck check);
    QCoro::Task<bool> runPreparation(BabyMonitorRuntimeHooks::AsyncCheck check);
    QCoro::Task<bool> validity(BabyMonitorRuntimeHooks::AsyncCheck check);
    void checkVideo() const;
    void refreshNoisePause();
    void refreshOutputs();
    void controllerChanged();
    void emitAlarm(BabyMonitorAlarm alarm);
    void withdrawAlarm(BabyMonitorAlarm alarm);
    QCoro::Task<void> deliverAlarm(BabyMonitorAlarm alarm);
    void rememberActivity(std::optional<BabyMonitorAlarm> alarm);
    void receiveBattery(std::optional<int> percent);
    QCoro::Task<void> sampleBattery();
    QCoro::Task<void> sampleIndicator();
    QCoro::Task<void> release();
    QCoro::Task<void> runFinish();
    QCoro::Task<void> runClose();
    QCoro::Task<void> refreshRecording();
    void clearAlarms(std::optional<BabyMonitorAlarm> alarm);
    void stopInBackground(bool silenceAlarms);

    // First: the components' storage outlives every member below.
    Parts m_parts;
    BabyMonitorRuntimeHooks& m_hooks;
    TimerFactory& m_timers;
    bool m_videoChosen = false;
    BatteryReading m_battery;
    bool m_noiseUnacknowledged = false;
    std::optional<std::chrono::microseconds> m_noisePausedUntil;
    BabyMonitorNoise::Result m_lastNoise;
    std::unique_ptr<Timer> m_tickTimer;
    bool m_outputsEffect = false;
    std::optional<SharedResult<void>> m_batteryTask;
    std::optional<SharedResult<void>> m_indicatorTask;
    std::optional<SharedResult<void>> m_stopTask;
    std::optional<SharedResult<void>> m_recordingRefreshTask;
    std::optional<SharedResult<void>> m_closeTask;
    std::optional<SharedResult<void>> m_finishTask;
    std::optional<SharedResult<bool>> m_prepareTask;
    bool m_stopped = false;
    bool m_listenerWasActive = false;
    bool m_alarmsEnabled = true;
    std::exception_ptr m_alarmError;
    std::exception_ptr m_recordingError;
    std::vector<BabyMonitorActivityEntry> m_activity;
    std::map<BabyMonitorAlarm, std::shared_ptr<AlarmToken>> m_pendingAlarms;
    std::set<BabyMonitorAlarm> m_deliveringAlarms;
    std::unique_ptr<BabyMonitorHealth> m_batteryAlerts;
    std::vector<QMetaObject::Connection> m_connections;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
