// SettingsController: the user's two message settings (how many messages a
// conversation keeps, and the cool-down between notifications about the
// same person) in the preferences, the permission flags the settings
// screens show, and the one-time notification prompt at start-up.
//
// A setting the store did not confirm keeps its old value and is reported
// as an error, rather than showing a value that the next start would lose.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class AppError;
class PreferencesStore;

// What the settings ask of the notification controller and the platform.
struct SettingsControllerPorts {
    PreferencesStore* preferences = nullptr;
    std::function<bool()> canRequestPermission;
    std::function<QCoro::Task<std::optional<bool>>()> permissionGranted;
    std::function<QCoro::Task<std::optional<bool>>()> requestPermission;
    // The system's settings of the application.
    std::function<QCoro::Task<void>()> openPermissionSettings;
    std::function<bool()> hasRequiredPermissions;
    // The application's error handler.
    std::function<void(const AppError&)> reportError;
};

class SettingsController {
public:
    static constexpr const char* kRetentionKey = "messageRetentionPolicy";
    static constexpr const char* kCooldownKey = "notificationCooldown";
    static constexpr const char* kPromptedKey = "notification_permission_prompted_v1";
    static constexpr const char* kUnlimited = "unlimited";
    static constexpr std::int64_t kDefaultCooldownMinutes = 5;

    explicit SettingsController(SettingsControllerPorts ports);

    void onInit();
    // Both settings loaded; later calls share the first load.
    SharedResult<void> ready();

    const std::string& messageRetentionPolicy() const { return m_retention; }
    std::chrono::minutes notificationCooldown() const { return std::chrono::minutes(m_cooldown); }
    // The number of newest messages a conversation keeps; none when
    // unlimited (or not a count).
    std::optional<std::int64_t> retainedMessages() const;
    bool notificationPermissionGranted() const { return m_notificationPermission; }
    bool requiredPermissionsGranted() const { return m_requiredPermissions; }
    // The platform has a notification permission dialog to ask through.
    bool offersPermissionDialog() const { return m_ports.canRequestPermission && m_ports.canRequestPermission(); }

    // True when the store confirmed the write; otherwise the old value
    // stays and the failure goes to the error handler.
    QCoro::Task<bool> saveMessageRetentionPolicy(std::string policy);
    QCoro::Task<bool> saveNotificationCooldown(std::int64_t minutes);

    QCoro::Task<void> refreshNotificationPermission();
    QCoro::Task<void> updateNotificationPermissionNeeded();
    void updateLocationPermissionNeeded();

    // The start-up prompt, asked while `current` answers true; one at a
    // time.
    SharedResult<void> requestStartupNotifications(std::function<bool()> current);

private:
    QCoro::Task<void> load();
    QCoro::Task<void> startupPrompt(std::function<bool()> current);
    QCoro::Task<void> dropPromptMarker();
    void reportUnsaved(const std::string& key);

    SettingsControllerPorts m_ports;
    std::string m_retention = kUnlimited;
    std::int64_t m_cooldown = kDefaultCooldownMinutes;
    bool m_notificationPermission = false;
    bool m_requiredPermissions = false;
    std::optional<SharedResult<void>> m_ready;
    SingleFlight<void> m_prompt;
};

}  // namespace ulvox
