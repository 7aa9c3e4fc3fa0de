// LocalNotifications: the operating system's facility that shows local
// notifications and schedules reminders, as the notification controller
// uses it. Each notification has a caller-chosen identifier; showing one
// with the identifier of a notification still shown replaces it.
//
// A tap on a notification does not come back through this interface: the
// native shell records it and hands its payload over on the notification
// action channel as the notification that opened the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

struct LocalNotification {
    std::int32_t id = 0;
    std::string title;
    std::string body;
    // The channel identifier the notification is filed under.
    std::string channel;
    // What a tap hands back (a JSON object); none for notifications that
    // open nothing.
    std::optional<std::string> payload;

    bool operator==(const LocalNotification&) const = default;
};

class LocalNotifications {
public:
    virtual ~LocalNotifications() = default;

    // Connects to the notification service; true when it answers.
    virtual QCoro::Task<bool> initialize() = 0;
    // Whether notifications are shown now; none when the service cannot
    // tell.
    virtual QCoro::Task<std::optional<bool>> enabled() = 0;
    // Shows the notification, replacing the one of the same identifier.
    virtual QCoro::Task<void> show(LocalNotification notification) = 0;
    // Withdraws the notification of that identifier, shown or scheduled.
    virtual QCoro::Task<void> cancel(std::int32_t id) = 0;
    // Withdraws every notification of the application, shown or scheduled.
    virtual QCoro::Task<void> cancelAll() = 0;
    // Shows the notification once `delay` has passed, replacing an earlier
    // reminder of the same identifier.
    virtual QCoro::Task<void> schedule(LocalNotification notification, std::chrono::milliseconds delay) = 0;
    // The scheduled notifications not shown yet.
    virtual std::vector<LocalNotification> pendingRequests() const = 0;
};

}  // namespace ulvox
