// BabyMonitorRecordingHandshake: the agreement that a listener's recording
// of the live media is never silent. The listener asks with
// `recordRequest` for a recording (a token and whether it has video); the
// monitor shows its recording indicator for exactly that recording and
// only then answers `recordAck` true; the listener's recording starts on
// that answer. Every end of the recording (stop, refusal, failure, the
// session's end) withdraws the indicator and is announced.
//
// BabyMonitorRecordingIndicator is the monitor's indicator port (the
// platform's recording indicator of the local media channel).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QMetaObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox {

class BabyMonitorRecordingIndicator {
public:
    virtual ~BabyMonitorRecordingIndicator() = default;
    // Completes when the indicator for this recording shows.
    virtual QCoro::Task<void> showRecording(std::string token, bool video, std::function<bool()> current) = 0;
    virtual QCoro::Task<void> hideRecording(std::string token) = 0;
};

class BabyMonitorRecordingHandshake {
public:
    static constexpr std::chrono::seconds kResend{5};
    static constexpr std::chrono::seconds kGiveUp{20};

    struct Pair {
        std::string token;
        bool video = false;
        bool operator==(const Pair&) const = default;
    };

    // ArgumentError "Recording indicator belongs to the monitor" unless a
    // monitor's control comes with an indicator and a listener's without.
    BabyMonitorRecordingHandshake(BabyMonitorControl& control, BabyMonitorRecordingIndicator* indicator,
                                  std::function<void()> changed = {});
    BabyMonitorRecordingHandshake(const BabyMonitorRecordingHandshake&) = delete;
    BabyMonitorRecordingHandshake& operator=(const BabyMonitorRecordingHandshake&) = delete;
    ~BabyMonitorRecordingHandshake();

    // Listener: true once the monitor acknowledged the recording with its
    // indicator shown; false when refused, unanswered for 20 seconds or
    // released first.
    SharedResult<bool> request(const std::string& token, std::function<bool()> current, bool video);
    // Listener: ends the recording's agreement.
    void release(const std::string& token);
    void tick();
    // Ends the handshake; on a monitor the final reconciliation hides any
    // indicator still shown.
    QCoro::Task<void> close();

    bool closed() const { return m_closed; }
    // Listener: the monitor ended the recording it had agreed to; cleared
    // by the next request.
    bool monitorStopped() const { return m_monitorStopped; }
    const std::optional<Pair>& pendingPair() const { return m_pendingPair; }
    const std::optional<Pair>& stopping() const { return m_stopping; }
    const std::optional<Pair>& wanted() const { return m_wanted; }
    const std::optional<Pair>& indicated() const { return m_indicated; }
    const std::optional<Pair>& acknowledged() const { return m_acknowledged; }

private:
    bool live() const;
    bool monitorSide() const { return m_control.role() == BabyMonitorRole::monitor; }
    void receive(const BabyMonitorSignal& signal);
    void sendRequest();
    void sendStop();
    void acknowledge(const Pair& pair, bool accepted);
    void completeAuthorization(bool accepted);
    void closeNow();
    void schedule();
    QCoro::Task<void> reconcile();
    void notify();

    BabyMonitorControl& m_control;
    BabyMonitorRecordingIndicator* m_indicator;
    std::function<void()> m_changed;
    std::optional<Pair> m_pendingPair;
    std::function<bool()> m_requestCurrent;
    std::optional<SharedResult<bool>> m_authorization;
    std::chrono::microseconds m_requestStartedAt{0};
    std::chrono::microseconds m_lastRequestSentAt{0};
    std::optional<Pair> m_stopping;
    std::chrono::microseconds m_stopStartedAt{0};
    std::chrono::microseconds m_lastStopSentAt{0};
    std::optional<Pair> m_wanted;
    std::optional<Pair> m_indicated;
    std::optional<Pair> m_acknowledged;
    std::optional<SharedResult<void>> m_sync;
    bool m_resync = false;
    bool m_closed = false;
    bool m_monitorStopped = false;
    QMetaObject::Connection m_incoming;
    QMetaObject::Connection m_changes;
    TaskOwner m_tasks;
};

}  // namespace ulvox
