// AppearanceService: the user's appearance choices (theme mode and high
// contrast) kept in the preferences, with saves queued one after another,
// and the operating system's contrast request. Listeners learn of every
// change through changed(); the application root rebuilds its theme then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/theme_mode.h"

namespace ulvox {

class PreferencesStore;

inline constexpr const char* kAppearanceThemeModeKey = "appearance_theme_mode";
inline constexpr const char* kAppearanceHighContrastKey = "appearance_high_contrast";

class AppearanceService : public QObject {
    Q_OBJECT
public:
    using ContrastReader = std::function<QCoro::Task<std::optional<bool>>()>;

    // The reader defaults to the platform's, which has no answer here.
    explicit AppearanceService(PreferencesStore& preferences, ContrastReader contrastReader = {});
    ~AppearanceService() override;

    static ThemeMode readMode(const PreferencesStore& preferences);
    static bool readContrast(const PreferencesStore& preferences);

    ThemeMode mode() const { return m_mode; }
    // The user's choice or the system's request.
    bool highContrast() const { return m_userHighContrast || m_systemHighContrast; }
    bool userHighContrast() const { return m_userHighContrast; }

    // Both complete with whether the store confirmed the save; the choice
    // itself changes at once (false at once once closed).
    SharedResult<bool> setMode(ThemeMode mode);
    SharedResult<bool> setContrast(bool highContrast);

    QCoro::Task<void> initializeSystemContrast();
    QCoro::Task<void> refreshSystemContrast();
    // Stops taking changes and waits for the queued saves.
    QCoro::Task<void> close();
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void changed();

private:
    SharedResult<bool> queueSave(const char* key, bool isMode, ThemeMode mode, bool contrast);
    void acceptSystemContrast(bool value);

    PreferencesStore& m_preferences;
    ContrastReader m_readContrast;
    ThemeMode m_mode;
    bool m_userHighContrast;
    bool m_systemHighContrast = false;
    std::uint64_t m_readGeneration = 0;
    bool m_subscribed = false;
    bool m_closed = false;
    OperationChain m_saves;
};

}  // namespace ulvox
