// The Linux desktop's local notifications: the freedesktop Notifications
// service (org.freedesktop.Notifications) over D-Bus.
//   - Each notification's own identifier maps to the identifier the service
//     gave it, passed back as `replaces_id` so a newer notification of the
//     same identifier replaces the shown one; cancelling closes it
//     (CloseNotification).
//   - A notification with a payload offers the "default" action, the
//     desktop's click on it; the click is reported through `activated`
//     (the notification-action handler hands it to the application).
//   - Reminders are kept in this process on the injected timers and shown
//     when due. The desktop service cannot schedule: a reminder due while
//     the application is not running is lost.
//   - Only signals from the service's owner about notifications this object
//     showed are taken.
//   - Resident notifications (the capture indicator) stay until closed by
//     their owner or the user, carry actions of their own, and report those
//     actions, typed replies (NotificationReplied, where the service has the
//     "inline-reply" capability) and their closing by the service's
//     identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/platform/local_notifications.h"

class QDBusConnection;

namespace ulvox {

class Timer;
class TimerFactory;

class FreedesktopNotifications : public QObject, public LocalNotifications {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kDefaultAction = "default";

    // `bus` is where the service is looked for (the session bus in the
    // shell); the timers must outlive this object.
    FreedesktopNotifications(const QDBusConnection& bus, TimerFactory& timers,
                             QString applicationName = QStringLiteral("Ulvoxen"));
    ~FreedesktopNotifications() override;

    QCoro::Task<bool> initialize() override;
    // True when the service answers; none when it does not.
    QCoro::Task<std::optional<bool>> enabled() override;
    // PlatformException "unavailable" "Notification service unavailable"
    // when the service refuses or does not answer.
    QCoro::Task<void> show(LocalNotification notification) override;
    QCoro::Task<void> cancel(std::int32_t id) override;
    QCoro::Task<void> cancelAll() override;
    QCoro::Task<void> schedule(LocalNotification notification, std::chrono::milliseconds delay) override;
    std::vector<LocalNotification> pendingRequests() const override;

    // The notifications shown now, in identifier order.
    std::vector<LocalNotification> shown() const;

    // A resident notification, replacing the one of `replaces` (0: none).
    // `actions` are pairs of key and label. Answers the service's
    // identifier; none when the service refuses or does not answer.
    QCoro::Task<std::optional<std::uint32_t>> showResident(std::uint32_t replaces, QString title, QString body,
                                                           QStringList actions);
    QCoro::Task<void> closeResident(std::uint32_t serverId);
    // Whether the service takes typed answers on a notification (its
    // "inline-reply" capability), as it said at the last initialize.
    bool inlineReply() const { return m_inlineReply; }

Q_SIGNALS:
    // The user clicked a shown notification that carries a payload.
    void activated(std::int32_t id, QString payload);
    // An action of a resident notification was chosen.
    void residentAction(std::uint32_t serverId, QString action);
    // A resident notification went away without closeResident.
    void residentClosed(std::uint32_t serverId);
    // Text typed into a resident notification's reply field.
    void residentReplied(std::uint32_t serverId, QString text);

private Q_SLOTS:
    void serviceActionInvoked(uint serverId, const QString& action);
    void serviceNotificationClosed(uint serverId, uint reason);
    void serviceNotificationReplied(uint serverId, const QString& text);

private:
    struct Shown {
        std::uint32_t serverId = 0;
        LocalNotification notification;
    };
    struct Scheduled {
        LocalNotification notification;
        std::unique_ptr<Timer> timer;
    };

    void connectSignals();
    QCoro::Task<void> notify(LocalNotification notification);
    QCoro::Task<void> close(std::int32_t id);
    QCoro::Task<void> closeAll();

    QString m_busName;
    TimerFactory& m_timers;
    QString m_applicationName;
    bool m_connected = false;
    bool m_inlineReply = false;
    std::map<std::int32_t, Shown> m_shown;
    std::map<std::int32_t, Scheduled> m_scheduled;
    std::set<std::uint32_t> m_resident;
    // Calls to the service run one at a time, so a replacement always
    // names the identifier the service gave the one before it.
    OperationChain m_calls;
    TaskOwner m_tasks;
};

}  // namespace ulvox
