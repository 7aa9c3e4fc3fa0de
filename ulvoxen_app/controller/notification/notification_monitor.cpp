// The alarms of the baby monitor: shown directly, recorded per monitor, and
// withdrawn again when they stop applying while being shown.
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/controller/notification/notification_controller.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/platform/app_log.h"
#include "ulvoxen_app/platform/local_notifications.h"

namespace ulvox {

namespace {

// Every alarm kind listed here has its own text; a value outside the enumerators gives an empty
// string.
QString monitorAlarmText(const AppLocalizations& texts, NotificationController::BabyMonitorAlarm alarm) {
    switch (alarm) {
        case NotificationController::BabyMonitorAlarm::noise:
            return texts.babyMonitorDetected();
        case NotificationController::BabyMonitorAlarm::linkLost:
            return texts.babyMonitorLinkLost();
        case NotificationController::BabyMonitorAlarm::lowBattery:
            return texts.babyMonitorBatteryLow();
        case NotificationController::BabyMonitorAlarm::criticalBattery:
            return texts.babyMonitorBatteryCritical();
    }
    return {};
}

// Each alarm kind has one fixed notification id: the enumerator with value 2 gets
// kBabyMonitorFirst + 2. clearBabyMonitorAlarms() computes the same id to find a shown alarm, so
// both sides must keep using this function.
std::int32_t monitorAlarmId(NotificationController::BabyMonitorAlarm alarm) {
    return notification_id::kBabyMonitorFirst + static_cast<std::int32_t>(alarm);
}

}  // namespace

// Goes further than prepareBabyMonitorAlerts(), which only checks the channel: this one requests
// the permission. A platform without a permission dialog counts as granted, and a request without
// an answer counts as refused. Exceptions are not caught here and reach the caller.
QCoro::Task<bool> NotificationController::prepareBabyMonitorNotifications() {
    if (m_closed) co_return false;
    auto starting = ready();
    co_await starting;
    // The controller can be closed while a coroutine is suspended, so m_closed is read again after
    // each wait.
    if (m_closed || !m_available) co_return false;
    if (!m_platform.hasPermissionDialog()) co_return true;
    auto asking = m_platform.permission(true);
    const auto granted = co_await asking;
    co_return !m_closed && granted.value_or(false);
}

// Reports a failure as false after logging it, so babyMonitorAlarm() can treat an unusable channel
// and a failed check alike.
QCoro::Task<bool> NotificationController::prepareBabyMonitorAlerts() {
    if (m_closed) co_return false;
    try {
        auto starting = ready();
        co_await starting;
        if (m_closed || !m_available) co_return false;
        auto checking = m_platform.channelAvailable(notification_channel::kBabyMonitor);
        const bool available = co_await checking;
        co_return !m_closed && available;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Monitor notification unavailable (" << error.what() << ")";
    }
    co_return false;
}

QCoro::Task<void> NotificationController::showArrivalReminder(std::optional<ValueMap> reminder) {
    auto starting = ready();
    co_await starting;
    if (!m_available || m_closed || !m_env.canCommunicate()) co_return;
    const auto texts = m_env.texts();
    NotificationShow notification;
    notification.id = notification_id::kArrivalReminder;
    notification.title = texts.arrivalNotificationTitle().toStdString();
    notification.body = texts.arrivalNotificationBody().toStdString();
    notification.channel = notification_channel::kArrival;
    // Without a reminder the notification still goes out, only with tag and context left at their
    // defaults.
    if (reminder) {
        if (const auto* tag = reminder->get("tag").text()) notification.tag = *tag;
        notification.context = NotificationActionContext::parse(reminder->get("context"));
    }
    const auto owner = ownId();
    // The owner key is always in the payload; when ownId() has no value it holds JSON null.
    notification.payload = toJsonText(Value(ValueMap{{Value("action"), Value(notification_action::kEmergency)},
                                                     {Value("owner"), owner ? Value(*owner) : Value()}}));
    auto showing = display(std::move(notification));
    co_await showing;
}

// Unlike prepareBabyMonitorNotifications(), a platform without a permission dialog gives false
// here, and the caller's condition must hold from start to end.
QCoro::Task<bool> NotificationController::prepareFindingNotifications(std::function<bool()> allowed) {
    bool failed = false;
    // The refusal sticks: once allowed() has returned false or thrown, it is not called again and
    // every later check fails, even if the condition would hold again.
    const auto passes = [&failed, &allowed, this] {
        if (failed || m_closed) return false;
        try {
            failed = !allowed();
        } catch (const std::exception&) {
            failed = true;
        }
        return !failed;
    };
    if (!passes()) co_return false;
    auto starting = ready();
    co_await starting;
    if (!passes() || !m_available || !m_platform.hasPermissionDialog()) co_return false;
    try {
        auto asking = m_platform.permission(true);
        const auto granted = co_await asking;
        // The condition is checked once more after the answer, since it may have changed while the
        // request was open.
        co_return passes() && granted.value_or(false);
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Finding notification permission unavailable (" << error.what() << ")";
    }
    co_return false;
}

SharedResult<bool> NotificationController::showBabyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                                std::string monitorId) {
    // The closure owns the condition and the monitor id because the work may run after this call
    // has returned; babyMonitorAlarm() then takes its own copies, which live as long as its
    // coroutine.
    return m_monitorChain.run([this, alarm, current = std::move(current), monitorId = std::move(monitorId)]() {
        return babyMonitorAlarm(alarm, current, monitorId);
    });
}

QCoro::Task<bool> NotificationController::babyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                           std::string monitorId) {
    // The order matters: a closed or unavailable controller answers false without calling the
    // caller's condition.
    const auto holds = [this, &current] {
        return !m_closed && m_available && current() && m_env.canCommunicate();
    };
    if (m_closed || !current()) co_return false;
    const auto id = monitorAlarmId(alarm);
    try {
        auto starting = ready();
        co_await starting;
        if (!holds()) co_return false;
        auto preparing = prepareBabyMonitorAlerts();
        const bool prepared = co_await preparing;
        // The channel check suspends, so the condition is asked again right before showing.
        if (!prepared || !holds()) co_return false;
        const auto texts = m_env.texts();
        auto showing = m_env.notifications->show(LocalNotification{id, texts.babyMonitorTitle().toStdString(),
                                                                   monitorAlarmText(texts, alarm).toStdString(),
                                                                   notification_channel::kBabyMonitor, std::nullopt});
        co_await showing;
        // One monitor is recorded per id. If monitor A's noise alarm is followed by one from
        // monitor B, the entry names B, and a clear for A leaves it alone.
        m_monitorAlarms[id] = monitorId;
        // Showing suspended as well, so both the condition and the channel are checked again; only
        // an alarm that passes counts as shown.
        bool still = holds();
        if (still) {
            auto again = prepareBabyMonitorAlerts();
            const bool preparedAgain = co_await again;
            still = preparedAgain && holds();
        }
        if (still) co_return true;
        // It stopped applying while it was being shown: it goes again.
        m_monitorAlarms.erase(id);
        auto cancelling = m_env.notifications->cancel(id);
        co_await cancelling;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Monitor notification unavailable (" << error.what() << ")";
    }
    co_return false;
}

// Cancels the recorded alarms of one monitor: a given alarm narrows this to its id, no alarm means
// all of them. Alarms recorded for another monitor stay.
SharedResult<void> NotificationController::clearBabyMonitorAlarms(std::optional<BabyMonitorAlarm> alarm,
                                                                  std::string monitorId) {
    return runMonitor([this, alarm, monitorId = std::move(monitorId)]() -> QCoro::Task<void> {
        // The loop runs over a copy because entries are erased inside it and the map can change
        // during each wait.
        const auto recorded = m_monitorAlarms;
        for (const auto& [id, monitor] : recorded) {
            if (monitor != monitorId || (alarm && id != monitorAlarmId(*alarm))) continue;
            auto cancelling = m_env.notifications->cancel(id);
            co_await cancelling;
            // Erased only after the cancel went through, so if it throws the entry remains for a
            // later clear.
            m_monitorAlarms.erase(id);
        }
    });
}

}  // namespace ulvox
