// BabyMonitorRecording: the listener's local recording of the live media,
// driven as a BabyMonitorCapture whose indicator step first waits for the
// monitor's acknowledgement (the recording handshake's request), so that
// nothing is recorded before the monitor shows its recording indicator.
//
// BabyMonitorRecordingTarget is the platform recording the listener writes
// into (its own recording indicator and the recording itself).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"

namespace ulvox {

class BabyMonitorRecordingTarget {
public:
    using Check = std::function<bool()>;
    virtual ~BabyMonitorRecordingTarget() = default;
    virtual bool available() = 0;
    virtual QCoro::Task<void> showRecordingIndicator() = 0;
    virtual QCoro::Task<void> hideRecordingIndicator() = 0;
    virtual QCoro::Task<void> openRecording(Check current) = 0;
    virtual QCoro::Task<void> closeRecording() = 0;
};

class BabyMonitorRecording {
public:
    using Check = std::function<bool()>;
    // In this system: the handshake's request with the recording's video
    // flag, and its release.
    using Authorize = std::function<SharedResult<bool>(const std::string& token, Check current)>;
    using Release = std::function<void(const std::string& token)>;

    BabyMonitorRecording(BabyMonitorRecordingTarget& target, TimerFactory& timers, Authorize authorize,
                         Release release, Check wanted, Check foreground, std::function<void()> changed = {},
                         std::function<std::string()> newToken = {});
    ~BabyMonitorRecording();

    const std::string& token() const;
    SharedResult<bool> start();
    SharedResult<void> stop();
    void refresh();

    BabyMonitorCaptureState state() const;
    std::exception_ptr lastError() const;
    bool ownsResources() const;

private:
    class Backend;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<BabyMonitorCapture> m_owner;
};

}  // namespace ulvox
