// BabyMonitorCapture: the start and stop of one local capture (the
// monitor's microphone and camera, the browser monitor's capture, or the
// listener's recording of received media) behind a backend, with the
// platform's indicator shown before and hidden after, every step tested
// again against the caller's conditions so that a capture never outlives
// the reason it was started. A capture is used once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox {

enum class BabyMonitorCaptureState : std::uint8_t { idle, starting, active, stopping, closed };

class BabyMonitorCaptureBackend {
public:
    using Check = std::function<bool()>;
    virtual ~BabyMonitorCaptureBackend() = default;
    virtual bool available() = 0;
    // Completes when shown; fails when refused.
    virtual QCoro::Task<void> showIndicator(BabyMonitorDelivery delivery, Check current) = 0;
    virtual QCoro::Task<void> startCapture(BabyMonitorDelivery delivery, Check current) = 0;
    virtual QCoro::Task<void> stopCapture() = 0;
    virtual QCoro::Task<void> hideIndicator() = 0;
};

class BabyMonitorCapture {
public:
    using Check = std::function<bool()>;

    BabyMonitorCapture(BabyMonitorCaptureBackend& backend, Check wanted, Check foreground, Check liveRoute,
                       std::function<void()> onChanged = {});
    BabyMonitorCapture(const BabyMonitorCapture&) = delete;
    BabyMonitorCapture& operator=(const BabyMonitorCapture&) = delete;
    ~BabyMonitorCapture();

    bool canStart();
    // True when the capture became active; whatever was acquired on the way
    // is released again before a false result.
    SharedResult<bool> start();
    // Completes when everything is released; repeated calls while it runs
    // share one result; a failed release keeps the capture stopping, and a
    // later stop tries again.
    SharedResult<void> stop();
    // Stops the capture when a condition no longer holds.
    void refresh();

    BabyMonitorCaptureState state() const { return m_state; }
    std::optional<BabyMonitorDelivery> delivery() const { return m_delivery; }
    std::exception_ptr lastError() const { return m_lastError; }
    bool indicatorShown() const { return m_indicatorShown; }
    bool captureStarted() const { return m_captureStarted; }

private:
    bool currentFor(std::uint64_t generation);
    QCoro::Task<bool> begin(std::uint64_t generation);
    QCoro::Task<void> release();
    void changed();

    BabyMonitorCaptureBackend& m_backend;
    Check m_wanted;
    Check m_foreground;
    Check m_liveRoute;
    std::function<void()> m_onChanged;
    BabyMonitorCaptureState m_state = BabyMonitorCaptureState::idle;
    std::optional<BabyMonitorDelivery> m_delivery;
    std::exception_ptr m_lastError;
    std::uint64_t m_generation = 0;
    bool m_stopRequested = false;
    bool m_indicatorShown = false;
    bool m_captureStarted = false;
    std::optional<SharedResult<bool>> m_startFuture;
    std::optional<SharedResult<void>> m_stopFuture;
    TaskOwner m_tasks;
};

}  // namespace ulvox
