/*
 * Keeps two message settings and two permission flags in memory, and puts the preferences store
 * and the platform's permission calls behind them. The settings are read once through ready(), and
 * both save methods wait for that load before writing, so a load that finishes late cannot
 * overwrite a newly saved value. A save changes the member only after the store confirms the
 * write. The start-up prompt runs through a single-flight holder and uses a stored marker to
 * remember that the question was put. A failing permission call is caught here and does not reach
 * the caller.
 */
#include "ulvoxen_app/screens/settings/settings_controller.h"

#include <charconv>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

SettingsController::SettingsController(SettingsControllerPorts ports) : m_ports(std::move(ports)) {}

// The returned result is dropped: this only starts the load, and later callers get the same one
// from ready().
void SettingsController::onInit() { ready(); }

SharedResult<void> SettingsController::ready() {
    // Created on the first call and never reset, so the preferences are read once per controller
    // and a failed load is not tried again.
    if (!m_ready) m_ready = SharedResult<void>::fromTask(load());
    return *m_ready;
}

QCoro::Task<void> SettingsController::load() {
    const auto& preferences = *m_ports.preferences;
    // A missing key falls back to the same defaults the members start with, so getters called
    // before the load already give usable values.
    m_retention = preferences.getString(kRetentionKey).value_or(kUnlimited);
    m_cooldown = preferences.getInt(kCooldownKey).value_or(kDefaultCooldownMinutes);
    co_return;
}

std::optional<std::int64_t> SettingsController::retainedMessages() const {
    std::int64_t count = 0;
    const auto* end = m_retention.data() + m_retention.size();
    const auto [stop, error] = std::from_chars(m_retention.data(), end, count);
    // The whole text must be one positive number that fits 64 bits. "200" gives 200; "unlimited"
    // stops at its first letter, "20x" leaves a rest, and "0" or "-5" is no count, so these give
    // none.
    if (error != std::errc() || stop != end || m_retention.empty() || count <= 0) return std::nullopt;
    return count;
}

void SettingsController::reportUnsaved(const std::string& key) {
    qCWarning(lcAppShell) << "Setting not saved:" << QString::fromStdString(key);
    if (m_ports.reportError) {
        m_ports.reportError(AppError(ErrorCategory::system, "Setting not saved: " + key, ErrorSeverity::medium,
                                     AppErrorDetails{ValueMap{{Value("key"), Value(key)}}}));
    }
}

QCoro::Task<bool> SettingsController::saveMessageRetentionPolicy(std::string policy) {
    auto loading = ready();
    // Without this wait, a load still under way could put the old stored value back over the one
    // saved below.
    co_await loading;
    auto writing = m_ports.preferences->setString(kRetentionKey, policy);
    const bool saved = co_await writing;
    if (saved) {
        // The policy is moved out only here, after the write has finished with it.
        m_retention = std::move(policy);
    } else {
        reportUnsaved(kRetentionKey);
    }
    co_return saved;
}

QCoro::Task<bool> SettingsController::saveNotificationCooldown(std::int64_t minutes) {
    auto loading = ready();
    co_await loading;
    auto writing = m_ports.preferences->setInt(kCooldownKey, minutes);
    const bool saved = co_await writing;
    if (saved) {
        m_cooldown = minutes;
    } else {
        reportUnsaved(kCooldownKey);
    }
    co_return saved;
}

QCoro::Task<void> SettingsController::refreshNotificationPermission() {
    try {
        auto asking = m_ports.permissionGranted();
        const auto granted = co_await asking;
        // No answer counts as not granted, while an exception leaves the flag at its last known
        // value.
        m_notificationPermission = granted.value_or(false);
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Notification permission unknown:" << error.what();
    }
}

QCoro::Task<void> SettingsController::updateNotificationPermissionNeeded() {
    bool refresh = false;
    try {
        auto asking = m_ports.requestPermission();
        const auto granted = co_await asking;
        m_notificationPermission = granted.value_or(false);
        // Reached on a refusal or on no answer; the system settings are then the remaining way to
        // grant it.
        if (!m_notificationPermission && m_ports.openPermissionSettings) {
            auto opening = m_ports.openPermissionSettings();
            co_await opening;
        }
    } catch (const std::exception&) {
        // co_await is not allowed inside a catch handler, so the handler only sets a flag and the
        // refresh runs after it.
        refresh = true;
    }
    if (refresh) {
        auto refreshing = refreshNotificationPermission();
        co_await refreshing;
    }
}

void SettingsController::updateLocationPermissionNeeded() {
    m_requiredPermissions = m_ports.hasRequiredPermissions && m_ports.hasRequiredPermissions();
}

SharedResult<void> SettingsController::requestStartupNotifications(std::function<bool()> current) {
    // The coroutine takes its own copy of `current`, so the check outlives this lambda; the
    // controller itself must live until the run ends.
    return m_prompt.run([this, current = std::move(current)]() { return startupPrompt(current); });
}

QCoro::Task<void> SettingsController::dropPromptMarker() {
    auto removing = m_ports.preferences->remove(kPromptedKey);
    co_await removing;
}

QCoro::Task<void> SettingsController::startupPrompt(std::function<bool()> current) {
    // `current` is asked again after awaits, since the user may have left in the meantime.
    if (!m_ports.canRequestPermission || !m_ports.canRequestPermission() || !current()) co_return;
    auto refreshing = refreshNotificationPermission();
    co_await refreshing;
    if (!current()) co_return;
    if (m_ports.preferences->getBool(kPromptedKey).value_or(false)) co_return;
    // Marked before the question, so the marker is in place while the dialog is open. It stays if
    // permission was already granted, and is removed again when no answer was obtained.
    auto marking = m_ports.preferences->setBool(kPromptedKey, true);
    co_await marking;
    if (m_notificationPermission) co_return;
    // Left before the question: a later start asks again.
    if (!current()) {
        auto dropping = dropPromptMarker();
        co_await dropping;
        co_return;
    }
    bool asked = false;
    try {
        auto asking = m_ports.requestPermission();
        const auto granted = co_await asking;
        // Tests whether there is an answer, not what it is: a refusal also counts as asked and
        // keeps the marker, so the user is not asked at every start.
        if (granted) {
            m_notificationPermission = *granted;
            asked = true;
        }
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Notification prompt unavailable:" << error.what();
    }
    if (!asked) {
        auto dropping = dropPromptMarker();
        co_await dropping;
    }
}

}  // namespace ulvox
