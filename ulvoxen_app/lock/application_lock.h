// ApplicationLock: hides the application's content whenever the application
// leaves the foreground while the lock is on, and reveals it again only
// after the device owner authenticated. It also re-authenticates before
// protected actions and before the setting changes, keeps the window
// protected while on, and hands out exposure guards that die whenever what
// the user may see is withdrawn. One authentication attempt at a time; every
// step of an attempt re-checks that it is still admitted (current, not
// retired, open, resumed, the caller's own check) and that the window is the
// same one, so a backgrounded application, a replaced window or a closed
// screen ends it with false.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class ApplicationLockWindow;
class PreferencesStore;
class SystemLocalAuthentication;

inline constexpr const char* kApplicationLockEnabledKey = "application_lock_enabled";

class ApplicationLock : public AppLifecycle {
    Q_OBJECT
public:
    using Admission = std::function<bool()>;
    using ExposureGuard = std::function<bool()>;
    // (wanted setting, window identity, admission): true when stored, false
    // when not, nothing when the stored state is unknown.
    using SettingWriter =
        std::function<QCoro::Task<std::optional<bool>>(bool, std::optional<QString>, Admission)>;

    struct Collaborators {
        std::shared_ptr<SystemLocalAuthentication> authentication;
        std::function<QCoro::Task<std::optional<bool>>()> availability;
        bool enabled = false;
        std::function<QCoro::Task<std::optional<QString>>()> windowIdentity;
        // The notification controller's retirement of enriched previews.
        std::function<QCoro::Task<bool>()> retirePreviews;
        // Protects the window (enabled true).
        std::function<QCoro::Task<bool>(QString)> protectWindow;
        SettingWriter writeSetting;
    };

    explicit ApplicationLock(Collaborators collaborators);
    ~ApplicationLock() override;

    bool enabled() const { return m_enabled; }
    bool locked() const { return m_locked; }
    bool enabling() const { return m_enabling; }
    AppLifecycleState lifecycle() const { return m_lifecycle; }
    bool hasAttempt() const { return m_attempt != nullptr; }

    void setLifecycle(AppLifecycleState state);
    bool mayReveal() const;
    bool canUnlock() const;

    SharedResult<bool> unlock(QString reason, Admission admission);
    SharedResult<bool> confirmAction(QString reason, Admission admission);
    SharedResult<bool> requestSetting(bool setting, QString reason, Admission admission);

    QCoro::Task<std::optional<bool>> actionAuthenticationAvailable();
    QCoro::Task<bool> available();
    ExposureGuard captureExposure() const;

    QCoro::Task<void> onClose() override;

private:
    struct Attempt;

    SharedResult<bool> begin(QString reason, Admission admission, std::optional<bool> setting);
    QCoro::Task<bool> run(std::shared_ptr<Attempt> attempt, QString reason, Admission admission,
                          std::optional<bool> setting);
    QCoro::Task<void> finish(std::shared_ptr<Attempt> attempt, bool succeeded);
    bool admitted(const std::shared_ptr<Attempt>& attempt, const Admission& admission) const;
    // Admitted, the same window, and admitted again.
    QCoro::Task<bool> stillTheSame(std::shared_ptr<Attempt> attempt, Admission admission, QString window);
    void retireAttempt();
    void renewExposure();
    QCoro::Task<void> close();

    Collaborators m_collaborators;
    bool m_enabled;
    bool m_locked;
    bool m_enabling = false;
    AppLifecycleState m_lifecycle = AppLifecycleState::detached;
    std::shared_ptr<Attempt> m_attempt;
    std::shared_ptr<const int> m_exposure;
    std::optional<SharedResult<void>> m_closing;
    TaskOwner m_tasks;
};

// The setting writer of the installed lock: protects the window before
// switching on, writes "application_lock_enabled", reads it back after an
// unconfirmed write, and lifts the protection when the lock ends off.
ApplicationLock::SettingWriter applicationLockSettingWriter(PreferencesStore& preferences,
                                                            std::shared_ptr<ApplicationLockWindow> window);

// Registers the window bridge and the lock built over it, reading the
// stored setting from the registry's preferences.
std::shared_ptr<ApplicationLock> installApplicationLock(AppServices& services,
                                                        std::shared_ptr<SystemLocalAuthentication> authentication,
                                                        std::shared_ptr<ApplicationLockWindow> window,
                                                        std::function<QCoro::Task<bool>()> retirePreviews);

}  // namespace ulvox
