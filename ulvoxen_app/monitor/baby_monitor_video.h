// BabyMonitorVideo: the listener switches the monitor's video on and off
// during a session whose offer carried video. The listener repeats each
// request, with a fresh challenge, every 5 seconds until the monitor
// answers that challenge; the monitor applies one change at a time to its
// video sender and answers with the state actually applied, so a request
// that arrives during a change is applied after it and answered once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QMetaObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox {

// The monitor's local video sending (the peer's video track).
class BabyMonitorVideoSender {
public:
    virtual ~BabyMonitorVideoSender() = default;
    // Completes when applied.
    virtual QCoro::Task<void> setSending(bool on) = 0;
};

class BabyMonitorVideo {
public:
    static constexpr std::chrono::seconds kResend{5};

    // ArgumentError "Only the original monitor owns a video sender" unless
    // a monitor comes with a sender and a listener without.
    BabyMonitorVideo(BabyMonitorControl& control, BabyMonitorVideoSender* sender, std::function<bool()> foreground,
                     std::function<void()> changed = {}, std::function<std::string()> newToken = {});
    BabyMonitorVideo(const BabyMonitorVideo&) = delete;
    BabyMonitorVideo& operator=(const BabyMonitorVideo&) = delete;
    ~BabyMonitorVideo();

    bool available() const;
    bool pending() const;
    bool suspensionUnconfirmed() const;
    // Listener: true when the request was started.
    bool request(bool on);
    void tick();
    QCoro::Task<void> close();

    bool requested() const { return m_requested; }
    std::optional<bool> confirmed() const { return m_confirmed; }
    bool applied() const { return m_applied; }
    std::exception_ptr lastError() const { return m_lastError; }
    bool awaitingReply() const { return m_awaitingReply; }

private:
    bool monitorSide() const { return m_control.role() == BabyMonitorRole::monitor; }
    void receive(const BabyMonitorSignal& signal);
    void schedule();
    QCoro::Task<void> change();
    void reply();
    void notify();

    BabyMonitorControl& m_control;
    BabyMonitorVideoSender* m_sender;
    std::function<bool()> m_foreground;
    std::function<void()> m_changed;
    std::function<std::string()> m_newToken;
    std::string m_requestToken;
    bool m_awaitingReply = true;
    bool m_requested = true;
    std::optional<bool> m_confirmed;
    std::optional<std::chrono::microseconds> m_lastRequestSentAt;
    std::optional<std::string> m_replyToken;
    bool m_applied = true;
    std::optional<SharedResult<void>> m_changeFuture;
    std::exception_ptr m_lastError;
    std::optional<SharedResult<void>> m_closeFuture;
    bool m_closed = false;
    QMetaObject::Connection m_incoming;
    TaskOwner m_tasks;
};

}  // namespace ulvox
