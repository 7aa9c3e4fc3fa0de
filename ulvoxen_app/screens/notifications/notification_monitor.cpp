// The safety side of the notifications: alerts of the public area, the
// overdue-arrival reminder, the permission finding relies on, and the alarms
// of the baby monitor (shown directly, recorded per monitor, and withdrawn
// again when they stop applying while being shown).
#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"

namespace ulvox {

namespace {

// Shows and withdraws safety notices: public alerts, the arrival reminder and the alarms of the
// baby monitor, and answers whether permission or channel allow them. Area alerts pass through
// runArea and are compared with the posts the area holds at that moment; m_areaShown names the one
// on screen, so that its end can remove it. Monitor alarms bypass display and go straight to the
// notifications port, with m_monitorAlarms noting which monitor owns which id. As conditions may
// change during a wait, they are tested again afterwards.
constexpr std::size_t kMonitorMaxNotifiedAreaPosts = 128;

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

// Each alarm has an id of its own, so noise and low battery can stand side by side. The id is the
// base plus the enumerator's value, for example base + 2 for the value 2, so the ids after the
// base must stay free and reordering the enumerators changes them.
std::int32_t monitorAlarmId(NotificationController::BabyMonitorAlarm alarm) {
    return notification_id::kBabyMonitorFirst + static_cast<std::int32_t>(alarm);
}

}  // namespace

// Lists the ids of the SOS posts still running. Without an area the list is empty.
std::vector<std::string> NotificationController::publicSos() const {
    std::vector<std::string> ids;
    if (m_env.area == nullptr) return ids;
    for (const auto& post : m_env.area->areaPosts()) {
        if (post.sos && !post.ended()) ids.push_back(post.id);
    }
    return ids;
}

SharedResult<void> NotificationController::showAreaAlertNotification(AreaPost post) {
    return runArea([this, post = std::move(post)]() { return syncAreaAlert(post); });
}

// Serves both directions: a running alert is announced once, and an ended one is taken down. Posts
// that are not alerts are ignored.
QCoro::Task<void> NotificationController::syncAreaAlert(AreaPost post) {
    if (m_closed || !post.alert || m_env.area == nullptr) co_return;
    try {
        auto starting = ready();
        co_await starting;
        // The post as the area holds it now carries the updates that ended it.
        auto posts = m_env.area->areaPosts();
        const auto live = std::find_if(posts.begin(), posts.end(),
                                       [&post](const AreaPost& held) { return held.id == post.id; });
        // Falls back to the post passed in when the area no longer holds it. The copy stays valid
        // through the waits below, whatever happens to the area's posts.
        const AreaPost current = live != posts.end() ? *live : post;
        if (m_closed || !m_available) co_return;
        if (current.ended()) {
            // Purged even if this post is not the one noted in m_areaShown; only the cancellation
            // by id depends on that.
            auto purging = m_env.bridge->purge(NotificationPurge::publicArea, std::nullopt, current.id);
            co_await purging;
            if (m_areaShown == current.id) {
                // Another alert that replaced notification 3 meanwhile is
                // not this one's to withdraw.
                if (!m_areaShownNative) {
                    auto cancelling = m_env.notifications->cancel(notification_id::kAreaAlert);
                    co_await cancelling;
                }
                // Compared once more after the wait for the cancellation, so that the note of an
                // alert shown in the meantime is not erased.
                if (m_areaShown == current.id) m_areaShown.reset();
            }
            co_return;
        }
        const auto visible = m_env.area->visibleAreaPosts();
        // The post must be among the visible ones, not hidden and not written by this user. This
        // comes after the ended branch, so a post hidden later can still be withdrawn.
        if (!m_available || m_closed || !m_env.canCommunicate() || m_env.area->areaPostHidden(current.id) ||
            std::none_of(visible.begin(), visible.end(),
                         [&current](const AreaPost& shown) { return shown.id == current.id; }) ||
            m_env.area->isOwnAreaPost(current))
            co_return;
        if (std::find(m_notifiedAreaPosts.begin(), m_notifiedAreaPosts.end(), current.id) !=
            m_notifiedAreaPosts.end())
            co_return;
        // Noted before display is awaited, so the same post is not announced twice. At 129 entries
        // the oldest is dropped.
        m_notifiedAreaPosts.push_back(current.id);
        if (m_notifiedAreaPosts.size() > kMonitorMaxNotifiedAreaPosts) {
            m_notifiedAreaPosts.erase(m_notifiedAreaPosts.begin());
        }
        const auto texts = m_env.texts();
        NotificationShow notification;
        notification.id = notification_id::kAreaAlert;
        if (current.sos) {
            notification.title =
                texts.sosIncoming(QString::fromStdString(isolatedNickname(current.author.name))).toStdString();
            notification.body = texts.sosNotification().toStdString();
            notification.channel = notification_channel::kSos;
        } else {
            notification.title = texts.areaAlert().toStdString();
            notification.body = texts.sosView().toStdString();
            notification.channel = notification_channel::kAreaAlert;
        }
        const auto owner = ownId();
        notification.payload = toJsonText(Value(ValueMap{{Value("owner"), owner ? Value(*owner) : Value()},
                                                         {Value("action"), Value(notification_action::kArea)},
                                                         {Value("postId"), Value(current.id)}}));
        notification.tag = "ulvox:area:" + current.id;
        auto showing = display(std::move(notification));
        const auto shown = co_await showing;
        if (shown.shown) {
            // Remembered for the ended branch above: the id tells whose alert is on screen, and
            // the flag whether it has to be cancelled by id.
            m_areaShown = current.id;
            m_areaShownNative = shown.native;
        }
    } catch (const std::exception& error) {
        warn("SOS notification unavailable (", error);
    }
}

// Asks the user for permission where the platform has a dialog; without one there is nothing to
// ask and the answer is yes.
QCoro::Task<bool> NotificationController::prepareBabyMonitorNotifications() {
    if (m_closed) co_return false;
    auto starting = ready();
    co_await starting;
    if (m_closed || !m_available) co_return false;
    if (!m_platform.hasPermissionDialog()) co_return true;
    auto asking = m_platform.permission(true);
    const auto granted = co_await asking;
    // No answer counts as a refusal. The dialog may stay open for long, so closing is tested
    // again.
    co_return !m_closed && granted.value_or(false);
}

// Unlike prepareBabyMonitorNotifications this asks nothing of the user; it only looks whether the
// monitor channel is available. An error is logged and counts as not available.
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
        warn("Monitor notification unavailable (", error);
    }
    co_return false;
}

// The optional reminder supplies the tag and the actions. Without it, the same title and text
// appear with neither.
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
    if (reminder) {
        if (const auto* tag = reminder->get("tag").text()) notification.tag = *tag;
        notification.context = NotificationActionContext::parse(reminder->get("context"));
    }
    const auto owner = ownId();
    notification.payload = toJsonText(Value(ValueMap{{Value("action"), Value(notification_action::kEmergency)},
                                                     {Value("owner"), owner ? Value(*owner) : Value()}}));
    auto showing = display(std::move(notification));
    co_await showing;
}

// Returns true only if permission was granted and allowed() held at every check. A platform
// without a permission dialog gives false here, unlike in prepareBabyMonitorNotifications.
QCoro::Task<bool> NotificationController::prepareFindingNotifications(std::function<bool()> allowed) {
    bool failed = false;
    // A refusal sticks: once allowed() has returned false or thrown, failed stays set and it is
    // not asked again, even if it would agree later. An empty function throws when called and so
    // also counts as a refusal.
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
        // passes() is asked again after the dialog, so a grant that comes after the wish has
        // lapsed does not count.
        co_return passes() && granted.value_or(false);
    } catch (const std::exception& error) {
        warn("Finding notification permission unavailable (", error);
    }
    co_return false;
}

SharedResult<bool> NotificationController::showBabyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                                std::string monitorId) {
    return m_monitorChain.run([this, alarm, current = std::move(current), monitorId = std::move(monitorId)]() {
        return babyMonitorAlarm(alarm, current, monitorId);
    });
}

// Returns true only if the alarm still applies after it has been shown. The conditions are checked
// before and after showing, because showing takes time and the cause may vanish meanwhile.
QCoro::Task<bool> NotificationController::babyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                           std::string monitorId) {
    const auto holds = [this, &current] {
        return !m_closed && m_available && current() && m_env.canCommunicate();
    };
    // A shorter test than holds(): m_available only counts once ready() has been awaited.
    if (m_closed || !current()) co_return false;
    const auto id = monitorAlarmId(alarm);
    try {
        auto starting = ready();
        co_await starting;
        if (!holds()) co_return false;
        auto preparing = prepareBabyMonitorAlerts();
        const bool prepared = co_await preparing;
        if (!prepared || !holds()) co_return false;
        const auto texts = m_env.texts();
        auto showing = m_env.notifications->show(LocalNotification{id, texts.babyMonitorTitle().toStdString(),
                                                                   monitorAlarmText(texts, alarm).toStdString(),
                                                                   notification_channel::kBabyMonitor, std::nullopt});
        co_await showing;
        // Keyed by alarm, not by monitor. If monitor B raises the alarm monitor A had shown, B
        // becomes the owner, and clearing A then leaves it alone.
        m_monitorAlarms[id] = monitorId;
        bool still = holds();
        if (still) {
            auto again = prepareBabyMonitorAlerts();
            const bool preparedAgain = co_await again;
            // The channel check was a wait of its own, so the conditions are asked once more after
            // it.
            still = preparedAgain && holds();
        }
        if (still) co_return true;
        // It stopped applying while it was being shown: it goes again.
        m_monitorAlarms.erase(id);
        auto cancelling = m_env.notifications->cancel(id);
        co_await cancelling;
    } catch (const std::exception& error) {
        warn("Monitor notification unavailable (", error);
    }
    co_return false;
}

// Without an alarm, all recorded alarms of this monitor are cleared; with one, only that kind.
// Those of other monitors stay.
SharedResult<void> NotificationController::clearBabyMonitorAlarms(std::optional<BabyMonitorAlarm> alarm,
                                                                  std::string monitorId) {
    // This lambda is itself a coroutine, so its captures live in the closure and not in the
    // coroutine frame. The closure has to stay alive until the task has finished.
    return runMonitor([this, alarm, monitorId = std::move(monitorId)]() -> QCoro::Task<void> {
        // Loops over a copy, because entries are erased inside the loop and other calls may change
        // the map during the waits.
        const auto recorded = m_monitorAlarms;
        for (const auto& [id, monitor] : recorded) {
            if (monitor != monitorId || (alarm && id != monitorAlarmId(*alarm))) continue;
            auto cancelling = m_env.notifications->cancel(id);
            co_await cancelling;
            m_monitorAlarms.erase(id);
        }
    });
}

}  // namespace ulvox
