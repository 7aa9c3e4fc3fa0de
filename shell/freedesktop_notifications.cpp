/*
 * Shows the application's notifications through the desktop's notification service on D-Bus and
 * turns the service's signals back into Qt signals. Ordinary notifications are kept in m_shown
 * under the application's own id, next to the id the service gave them. Resident ones live apart
 * in m_resident under the service's id alone, so cancelling the ordinary ones leaves them up.
 * Reminders wait in m_scheduled on a timer and then take the same path as an immediate
 * notification. Signal handlers run between the awaits of these coroutines, so both records can
 * change while a call waits for its reply.
 */
#include "shell/freedesktop_notifications.h"

#include <utility>

#include <QCoroDBusPendingCall>
#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

const QString kDesktopNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
// The service answers at once when it runs; a stuck bus must not hold the
// notification path.
constexpr int kDesktopNotificationsTimeoutMs = 5000;
// Urgency hint values of the service: critical notifications stay until
// the user dismisses them.
constexpr unsigned char kDesktopUrgencyNormal = 1;
// Both levels are unsigned char because the service expects the urgency hint as a D-Bus byte;
// QVariant would send a plain int as a 32-bit integer instead.
constexpr unsigned char kDesktopUrgencyCritical = 2;

// Exact match on the channel id: "baby_monitor_alerts_v1" gives critical urgency, while an id with
// another suffix falls back to normal.
bool desktopCriticalChannel(const std::string& channel) {
    return channel == "sos_received_channel_id" || channel == "baby_monitor_alerts_v1";
}

// The message carries no arguments yet; callers append them with << in the order of the method's
// D-Bus signature, where the C++ type of each one decides the type sent.
QDBusMessage desktopCall(const QString& method) {
    return QDBusMessage::createMethodCall(QString::fromUtf8(FreedesktopNotifications::kService),
                                          QString::fromUtf8(FreedesktopNotifications::kPath),
                                          kDesktopNotificationsInterface, method);
}

}  // namespace

// Only the connection's name is kept; each call looks the shared connection up again by that name.
FreedesktopNotifications::FreedesktopNotifications(const QDBusConnection& bus, TimerFactory& timers,
                                                   QString applicationName)
    : m_busName(bus.name()), m_timers(timers), m_applicationName(std::move(applicationName)) {}

FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::connectSignals() {
    // Reached from initialize, notify and showResident, whichever comes first. The flag is set
    // before connecting, so an unsuccessful attempt is logged once and not repeated.
    if (m_connected) return;
    m_connected = true;
    auto bus = QDBusConnection(m_busName);
    const auto service = QString::fromUtf8(kService);
    const auto path = QString::fromUtf8(kPath);
    // SLOT matches by text at run time: changing a handler's name or parameter types still
    // compiles, but the connection then fails. The uint parameters correspond to the service's
    // unsigned 32-bit ids.
    const bool actions = bus.connect(service, path, kDesktopNotificationsInterface, QStringLiteral("ActionInvoked"),
                                     this, SLOT(serviceActionInvoked(uint, QString)));
    const bool closed = bus.connect(service, path, kDesktopNotificationsInterface,
                                    QStringLiteral("NotificationClosed"), this,
                                    SLOT(serviceNotificationClosed(uint, uint)));
    // Only services with typed replies send this one; its absence is no fault.
    bus.connect(service, path, kDesktopNotificationsInterface, QStringLiteral("NotificationReplied"), this,
                SLOT(serviceNotificationReplied(uint, QString)));
    if (!actions || !closed) {
        qCWarning(lcPlatform) << "Notification clicks cannot be followed:" << bus.lastError().message();
    }
}

// Uses GetServerInformation as a probe, since any normal reply proves that a service is there. Bus
// errors and timeouts arrive as a reply of another type, not as an exception.
QCoro::Task<bool> FreedesktopNotifications::initialize() {
    connectSignals();
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(desktopCall(QStringLiteral("GetServerInformation")),
                                             kDesktopNotificationsTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCInfo(lcPlatform) << "No desktop notification service:" << reply.errorMessage();
        m_inlineReply = false;
        co_return false;
    }
    QDBusPendingCall asking = bus.asyncCall(desktopCall(QStringLiteral("GetCapabilities")),
                                            kDesktopNotificationsTimeoutMs);
    const QDBusMessage capabilities = co_await asking;
    // A failed or empty capabilities reply only means no typed replies; the service still counts
    // as running. For example, a list of "actions" and "body" leaves m_inlineReply false, and
    // adding "inline-reply" makes it true.
    m_inlineReply = capabilities.type() == QDBusMessage::ReplyMessage && !capabilities.arguments().isEmpty() &&
                    capabilities.arguments().constFirst().toStringList().contains(QStringLiteral("inline-reply"));
    co_return true;
}

// Answers true or nothing, never false: without a reachable service the state is unknown rather
// than switched off. Each call probes again and so also refreshes m_inlineReply.
QCoro::Task<std::optional<bool>> FreedesktopNotifications::enabled() {
    auto answered = initialize();
    const bool running = co_await answered;
    std::optional<bool> result;
    if (running) result = true;
    co_return result;
}

QCoro::Task<void> FreedesktopNotifications::notify(LocalNotification notification) {
    connectSignals();
    // Showing an id again updates the notification in place. If id 7 is on screen as the service's
    // 42, Notify is sent with 42; if it was never shown or is already closed, 0 asks for a new
    // one.
    const auto earlier = m_shown.find(notification.id);
    const uint replaces = earlier != m_shown.end() ? earlier->second.serverId : 0;
    QStringList actions;
    // Actions are pairs of key and label. Without a payload there is nothing to hand back on a
    // click, so no default action is offered.
    if (notification.payload) actions << QString::fromUtf8(kDefaultAction) << m_applicationName;
    const QVariantMap hints{
        {QStringLiteral("urgency"), QVariant::fromValue(desktopCriticalChannel(notification.channel)
                                                            ? kDesktopUrgencyCritical
                                                            : kDesktopUrgencyNormal)}};
    auto message = desktopCall(QStringLiteral("Notify"));
    // The order is fixed by Notify: name, replaced id, icon, title, body, actions, hints, timeout.
    // The closing -1 leaves the display time to the service.
    message << m_applicationName << replaces << QString() << QString::fromStdString(notification.title)
            << QString::fromStdString(notification.body) << actions << hints << -1;
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message, kDesktopNotificationsTimeoutMs);
    const QDBusMessage reply = co_await pending;
    // The type is checked too, as toUInt would turn an unexpected value into 0, which is no valid
    // id. On failure m_shown keeps whatever it held for this id.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        reply.arguments().constFirst().typeId() != QMetaType::UInt) {
        qCWarning(lcPlatform) << "Notification not shown:" << reply.errorMessage();
        throw PlatformException("unavailable", "Notification service unavailable");
    }
    const auto serverId = reply.arguments().constFirst().toUInt();
    const auto id = notification.id;
    // Looked up afresh instead of through `earlier`, because a closing signal during the await may
    // have erased that entry.
    m_shown[id] = Shown{serverId, std::move(notification)};
}

QCoro::Task<void> FreedesktopNotifications::close(std::int32_t id) {
    const auto shown = m_shown.find(id);
    if (shown == m_shown.end()) co_return;
    const auto serverId = shown->second.serverId;
    // Erased before the await: the service's closing signal then finds no entry, and no iterator
    // is held across the suspension. The id to send was copied out first.
    m_shown.erase(shown);
    auto message = desktopCall(QStringLiteral("CloseNotification"));
    message << serverId;
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message, kDesktopNotificationsTimeoutMs);
    const QDBusMessage reply = co_await pending;
    // A notification the user already dismissed is gone either way.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCDebug(lcPlatform) << "Notification not closed:" << reply.errorMessage();
    }
}

QCoro::Task<void> FreedesktopNotifications::closeAll() {
    // The ids are copied because close erases from m_shown, as can signals between the awaits. An
    // id that has gone by its turn is simply skipped by close.
    std::vector<std::int32_t> ids;
    for (const auto& [id, shown] : m_shown) ids.push_back(id);
    for (const auto id : ids) {
        auto closing = close(id);
        co_await closing;
    }
}

// Runs through m_calls, as do cancel, cancelAll and due reminders; the resident notifications call
// the bus directly.
QCoro::Task<void> FreedesktopNotifications::show(LocalNotification notification) {
    auto done = m_calls.run([this, notification = std::move(notification)]() { return notify(notification); });
    co_await done;
}

QCoro::Task<void> FreedesktopNotifications::cancel(std::int32_t id) {
    // A waiting reminder is dropped at once, before the call to the service, so its timer can no
    // longer fire while that call is pending.
    m_scheduled.erase(id);
    auto done = m_calls.run([this, id]() { return close(id); });
    co_await done;
}

QCoro::Task<void> FreedesktopNotifications::cancelAll() {
    m_scheduled.clear();
    auto done = m_calls.run([this]() { return closeAll(); });
    co_await done;
}

// Returns without waiting for the delay. The reminder exists only in this object's memory, so it
// does not outlive the process. Scheduling an id again replaces the waiting reminder and its
// timer.
QCoro::Task<void> FreedesktopNotifications::schedule(LocalNotification notification,
                                                     std::chrono::milliseconds delay) {
    const auto id = notification.id;
    auto timer = m_timers.createSingleShot(delay);
    connect(timer.get(), &Timer::fired, this, [this, id] {
        const auto due = m_scheduled.find(id);
        if (due == m_scheduled.end()) return;
        // Taken out before the erase below destroys the entry.
        auto reminder = std::move(due->second.notification);
        // The timer is the sender: it goes once this slot has returned.
        due->second.timer.release()->deleteLater();
        m_scheduled.erase(due);
        m_tasks.start([this, reminder = std::move(reminder)]() -> QCoro::Task<void> {
            try {
                // With the owner's token: a reminder still waiting when this
                // object goes (its call queued, or its wake-up not yet
                // delivered) ends here instead of staying suspended.
                auto done = m_calls.run([this, reminder] { return notify(reminder); });
                co_await done.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                // Cancellation passes on to the task instead of being logged as a reminder that
                // failed.
                throw;
            } catch (const Error& error) {
                qCWarning(lcPlatform) << "Reminder not shown:" << error.what();
            }
        });
    });
    timer->start();
    m_scheduled[id] = Scheduled{std::move(notification), std::move(timer)};
    co_return;
}

// A reminder leaves this list when its timer fires, and joins shown() only once the service has
// accepted it; in between it is in neither.
std::vector<LocalNotification> FreedesktopNotifications::pendingRequests() const {
    std::vector<LocalNotification> pending;
    for (const auto& [id, scheduled] : m_scheduled) pending.push_back(scheduled.notification);
    return pending;
}

std::vector<LocalNotification> FreedesktopNotifications::shown() const {
    std::vector<LocalNotification> notifications;
    for (const auto& [id, shown] : m_shown) notifications.push_back(shown.notification);
    return notifications;
}

// A `replaces` of 0 asks for a new notification. Failure gives an empty result where notify
// throws, and leaves m_resident as it was.
QCoro::Task<std::optional<std::uint32_t>> FreedesktopNotifications::showResident(std::uint32_t replaces,
                                                                                  QString title, QString body,
                                                                                  QStringList actions) {
    connectSignals();
    // Critical and resident: the indicator of a microphone in use must not
    // time out or be swept away with the other notifications.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(kDesktopUrgencyCritical)},
                            {QStringLiteral("resident"), true}};
    auto message = desktopCall(QStringLiteral("Notify"));
    // The final 0 means the notification never expires, unlike the -1 in notify.
    message << m_applicationName << replaces << QString() << title << body << actions << hints << 0;
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message, kDesktopNotificationsTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        reply.arguments().constFirst().typeId() != QMetaType::UInt) {
        qCWarning(lcPlatform) << "Resident notification not shown:" << reply.errorMessage();
        co_return std::nullopt;
    }
    const std::uint32_t serverId = reply.arguments().constFirst().toUInt();
    // The service may answer with a new id: replacing 12 and getting 15 forgets 12, so late
    // signals for it are ignored; getting 12 back keeps it tracked.
    if (replaces != 0 && replaces != serverId) m_resident.erase(replaces);
    m_resident.insert(serverId);
    co_return serverId;
}

QCoro::Task<void> FreedesktopNotifications::closeResident(std::uint32_t serverId) {
    // Forgotten first: the service's closing signal is then not a dismissal.
    if (m_resident.erase(serverId) == 0) co_return;
    auto message = desktopCall(QStringLiteral("CloseNotification"));
    message << serverId;
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message, kDesktopNotificationsTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCDebug(lcPlatform) << "Resident notification not closed:" << reply.errorMessage();
    }
}

// Resident notifications pass on every action key, ordinary ones only the default action. The
// signal carries the service's id while m_shown is keyed by the application's, hence the search;
// an unknown id is ignored.
void FreedesktopNotifications::serviceActionInvoked(uint serverId, const QString& action) {
    if (m_resident.contains(serverId)) {
        Q_EMIT residentAction(serverId, action);
        return;
    }
    if (action != QString::fromUtf8(kDefaultAction)) return;
    for (const auto& [id, shown] : m_shown) {
        if (shown.serverId != serverId) continue;
        if (shown.notification.payload) {
            Q_EMIT activated(id, QString::fromStdString(*shown.notification.payload));
        }
        // Leaves right after the signal, since a directly connected slot may have changed m_shown
        // and the loop must not go on from there.
        return;
    }
}

// Typed text counts only for resident notifications; for any other id it is dropped.
void FreedesktopNotifications::serviceNotificationReplied(uint serverId, const QString& text) {
    if (m_resident.contains(serverId)) Q_EMIT residentReplied(serverId, text);
}

void FreedesktopNotifications::serviceNotificationClosed(uint serverId, uint reason) {
    static_cast<void>(reason);
    // Erased before the signal, so a slot that calls closeResident for this id returns without
    // another bus call. Expiry, dismissal and closing by request are all treated alike.
    if (m_resident.erase(serverId) != 0) {
        Q_EMIT residentClosed(serverId);
        return;
    }
    for (auto shown = m_shown.begin(); shown != m_shown.end(); ++shown) {
        if (shown->second.serverId == serverId) {
            m_shown.erase(shown);
            return;
        }
    }
}

}  // namespace ulvox
