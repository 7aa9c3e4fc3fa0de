/*
 * Keeps the user's theme mode and contrast in memory and writes them to the preferences behind the
 * caller. A setter changes the value and emits changed() first, then queues the save on m_saves,
 * so the screen does not wait for the store. The system's contrast arrives separately through the
 * reader, where a generation counter drops outdated answers. close() refuses further changes and
 * then waits for the queued saves.
 */
#include "ulvoxen_app/device_state/appearance/appearance_service.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/device_state/appearance/system_contrast.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

AppearanceService::AppearanceService(PreferencesStore& preferences, ContrastReader contrastReader)
    : m_preferences(preferences),
      m_readContrast(contrastReader ? std::move(contrastReader) : ContrastReader(&readAndroidSystemContrast)),
      m_mode(readMode(preferences)),
      m_userHighContrast(readContrast(preferences)) {}

AppearanceService::~AppearanceService() = default;

// Only "light" and "dark" are recognised; a missing or other value, or a failing read, falls back
// to the system's mode.
ThemeMode AppearanceService::readMode(const PreferencesStore& preferences) {
    try {
        const auto stored = preferences.getString(kAppearanceThemeModeKey);
        if (stored == "light") return ThemeMode::light;
        if (stored == "dark") return ThemeMode::dark;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Appearance mode unreadable:" << error.what();
    }
    return ThemeMode::system;
}

bool AppearanceService::readContrast(const PreferencesStore& preferences) {
    try {
        // Only a value equal to true counts; anything else, like a failing read, means no high
        // contrast.
        return preferences.getBool(kAppearanceHighContrastKey) == true;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Appearance contrast unreadable:" << error.what();
        return false;
    }
}

SharedResult<bool> AppearanceService::setMode(ThemeMode mode) {
    if (m_closed) return SharedResult<bool>::completed(false);
    if (mode != m_mode) {
        m_mode = mode;
        Q_EMIT changed();
    }
    // The save is queued even when the mode is unchanged, so choosing it again can store a choice
    // whose earlier save failed.
    return queueSave(kAppearanceThemeModeKey, true, mode, false);
}

SharedResult<bool> AppearanceService::setContrast(bool highContrast) {
    if (m_closed) return SharedResult<bool>::completed(false);
    if (highContrast != m_userHighContrast) {
        m_userHighContrast = highContrast;
        Q_EMIT changed();
    }
    return queueSave(kAppearanceHighContrastKey, false, ThemeMode::system, highContrast);
}

// isMode decides which of mode and contrast is written; the other is ignored. The job copies the
// key and points to the store, not to this service. An exception becomes false.
SharedResult<bool> AppearanceService::queueSave(const char* key, bool isMode, ThemeMode mode, bool contrast) {
    PreferencesStore* preferences = &m_preferences;
    return m_saves.run([preferences, key = std::string(key), isMode, mode, contrast]() -> QCoro::Task<bool> {
        try {
            auto save = isMode ? preferences->setString(key, themeModeName(mode)) : preferences->setBool(key, contrast);
            const bool saved = co_await std::move(save);
            co_return saved;
        } catch (const std::exception& error) {
            qCWarning(lcAppShell) << "Appearance save failed:" << error.what();
            co_return false;
        }
    });
}

QCoro::Task<void> AppearanceService::initializeSystemContrast() {
    // No change stream exists on this platform; only the one read below.
    if (!m_subscribed) m_subscribed = true;
    co_await refreshSystemContrast();
}

QCoro::Task<void> AppearanceService::refreshSystemContrast() {
    if (m_closed) co_return;
    // With two overlapping refreshes, the first holds 1 and the second 2; when the first returns,
    // 1 no longer matches and its answer is dropped.
    const std::uint64_t generation = ++m_readGeneration;
    std::optional<bool> value;
    try {
        auto read = m_readContrast();
        value = co_await std::move(read);
    } catch (const std::exception& error) {
        qCDebug(lcAppShell) << "System contrast unreadable:" << error.what();
        // A failed read, like one without a value, leaves the last known contrast in place.
        co_return;
    }
    if (m_closed || generation != m_readGeneration || !value) co_return;
    acceptSystemContrast(*value);
}

void AppearanceService::acceptSystemContrast(bool value) {
    if (m_closed || value == m_systemHighContrast) return;
    m_systemHighContrast = value;
    Q_EMIT changed();
}

QCoro::Task<void> AppearanceService::close() {
    // Set before draining, so no setter can add a save behind the ones being waited for.
    m_closed = true;
    const SharedResult<void> drained = m_saves.drained();
    co_await drained;
}

}  // namespace ulvox
