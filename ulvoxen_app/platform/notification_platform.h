// NotificationPlatform: what the notification controller asks of the
// operating system around local notifications besides showing them: whether
// a permission dialog exists, the permission itself, whether a notification
// channel is available, and the system's notification settings.
//
// Only Android, iOS and macOS have a permission dialog. Elsewhere (the Linux
// desktop among them) there is none and the permission has no answer: the
// controller counts notifications as allowed once the service answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QtGlobal>

namespace ulvox {

class LocalNotifications;

class NotificationPlatform {
public:
    enum class System : std::uint8_t { android, ios, macos, linuxDesktop, windows };

    static constexpr System kHere =
#if defined(Q_OS_ANDROID)
        System::android;
#elif defined(Q_OS_IOS)
        System::ios;
#elif defined(Q_OS_MACOS)
        System::macos;
#elif defined(Q_OS_WIN)
        System::windows;
#else
        System::linuxDesktop;
#endif

    // The facility must outlive the platform.
    explicit NotificationPlatform(LocalNotifications& notifications, System system = kHere)
        : m_notifications(notifications), m_system(system) {}

    System system() const { return m_system; }
    LocalNotifications& notifications() const { return m_notifications; }

    bool hasPermissionDialog() const;
    // None without a permission dialog, and wherever the facility has no
    // way to ask (it has none on the systems this build runs on).
    QCoro::Task<std::optional<bool>> permission(bool request = false);
    // Every channel exists on the systems this build runs on.
    QCoro::Task<bool> channelAvailable(std::string channel);
    // Only macOS has notification settings of the application to open.
    QCoro::Task<void> openSettings();

private:
    LocalNotifications& m_notifications;
    System m_system;
};

}  // namespace ulvox
