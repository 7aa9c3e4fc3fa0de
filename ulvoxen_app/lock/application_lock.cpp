/*
 * Guards the app's content behind a local authentication prompt and lets the user switch that
 * guard on or off. The three request methods check their own preconditions and meet in begin,
 * which admits one attempt at a time; run then prompts and applies the answer, and finish
 * publishes the result. Lifecycle changes arrive through setLifecycle, which locks and retires the
 * attempt once the app leaves the screen. State can change during a co_await, so run checks it
 * again before acting on an answer. The setting writer keeps stored setting and window protection
 * in step, and installApplicationLock wires everything to the services.
 */
#include "ulvoxen_app/lock/application_lock.h"

#include <exception>

#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/lock/application_lock_window.h"
#include "ulvoxen_app/lock/system_local_authentication.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

// Shared between the running coroutine and the lifecycle code. Started without finished means a
// prompt may still be up and needs cancelling; once retired is set it stays set, and a prompt that
// succeeds afterwards counts as refused.
struct ApplicationLock::Attempt {
    SharedResult<bool> result;
    std::optional<SharedResult<bool>> foregroundWait;
    std::optional<SharedResult<void>> pendingCancel;
    bool started = false;
    bool finished = false;
    bool retired = false;
};

// An enabled lock starts out locked, so content stays hidden until the first successful unlock.
// The number held by m_exposure has no meaning; the pointer's identity is what guards compare.
ApplicationLock::ApplicationLock(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)),
      m_enabled(m_collaborators.enabled),
      m_locked(m_collaborators.enabled),
      m_exposure(std::make_shared<const int>(0)) {}

ApplicationLock::~ApplicationLock() = default;

// With the lock off this is true in every lifecycle state until close. With it on, being unlocked
// is not enough: the app must also be resumed, so an inactive window already hides its content.
bool ApplicationLock::mayReveal() const {
    if (isClosed()) return false;
    return !(m_enabled && (m_locked || m_lifecycle != AppLifecycleState::resumed));
}

bool ApplicationLock::canUnlock() const {
    return m_enabled && m_locked && m_lifecycle == AppLifecycleState::resumed && !m_attempt;
}

// Replacing the pointer drops the old object, which makes every guard captured before this moment
// answer false for good.
void ApplicationLock::renewExposure() { m_exposure = std::make_shared<const int>(0); }

void ApplicationLock::setLifecycle(AppLifecycleState state) {
    if (isClosed() || state == m_lifecycle) return;
    // Has to run before m_lifecycle changes, as mayReveal still sees the old state here. Going
    // from resumed to inactive to hidden therefore renews once, at the first step.
    if (mayReveal() && m_enabled && state != AppLifecycleState::resumed) renewExposure();
    m_lifecycle = state;
    switch (state) {
        case AppLifecycleState::resumed:
            // m_lifecycle is already resumed at this point, so the waiting run passes its
            // admission check when it continues.
            if (m_attempt && m_attempt->foregroundWait) m_attempt->foregroundWait->complete(true);
            break;
        case AppLifecycleState::inactive:
            // A system prompt or an overlay covers the window: no lock.
            break;
        case AppLifecycleState::detached:
        case AppLifecycleState::hidden:
        case AppLifecycleState::paused:
            if (m_enabled) m_locked = true;
            retireAttempt();
            break;
    }
    update();
}

// Marks the attempt as lost but leaves m_attempt set; finish clears it later. Until then begin
// refuses new attempts.
void ApplicationLock::retireAttempt() {
    if (!m_attempt || m_attempt->retired) return;
    const auto attempt = m_attempt;
    attempt->retired = true;
    if (attempt->foregroundWait) attempt->foregroundWait->complete(false);
    // A prompt is cancelled only while it can be up. The task is kept in pendingCancel so that
    // finish can wait for it.
    if (attempt->started && !attempt->finished) {
        auto authentication = m_collaborators.authentication;
        attempt->pendingCancel = m_tasks.run([authentication]() -> QCoro::Task<void> {
            try {
                co_await authentication->cancel();
            } catch (const std::exception& error) {
                qCDebug(lcAppShell) << "Cancelling the lock prompt failed:" << error.what();
            }
        });
    }
}

bool ApplicationLock::admitted(const std::shared_ptr<Attempt>& attempt, const Admission& admission) const {
    return !isClosed() && m_attempt == attempt && !attempt->retired && m_lifecycle == AppLifecycleState::resumed &&
           admission();
}

// Confirms that the window is still the one the attempt began with. Admission is checked on both
// sides of the read because the app may be hidden or closed while it is pending; an empty identity
// counts as a different window.
QCoro::Task<bool> ApplicationLock::stillTheSame(std::shared_ptr<Attempt> attempt, Admission admission,
                                                QString window) {
    if (!admitted(attempt, admission)) co_return false;
    auto read = m_collaborators.windowIdentity();
    const std::optional<QString> again = co_await std::move(read);
    if (again != window) co_return false;
    co_return admitted(attempt, admission);
}

SharedResult<bool> ApplicationLock::unlock(QString reason, Admission admission) {
    if (!(m_enabled && m_locked)) return SharedResult<bool>::completed(false);
    return begin(std::move(reason), std::move(admission), std::nullopt);
}

// Also works with the lock switched off, where mayReveal is true and the user is still prompted. A
// locked app has to go through unlock first.
SharedResult<bool> ApplicationLock::confirmAction(QString reason, Admission admission) {
    if (m_locked || !mayReveal()) return SharedResult<bool>::completed(false);
    return begin(std::move(reason), std::move(admission), std::nullopt);
}

// Asking for the value already in force yields false, not success. Switching off needs an
// unlocked, resumed app, since mayReveal is false otherwise.
SharedResult<bool> ApplicationLock::requestSetting(bool setting, QString reason, Admission admission) {
    if (setting == m_enabled || !mayReveal()) return SharedResult<bool>::completed(false);
    return begin(std::move(reason), std::move(admission), setting);
}

SharedResult<bool> ApplicationLock::begin(QString reason, Admission admission, std::optional<bool> setting) {
    // A request made during another attempt is refused at once, not queued.
    if (isClosed() || m_lifecycle != AppLifecycleState::resumed || m_attempt || !admission()) {
        return SharedResult<bool>::completed(false);
    }
    const auto attempt = std::make_shared<Attempt>();
    // Set before the task starts, so that a second request made from then on finds the attempt and
    // is refused.
    m_attempt = attempt;
    update();
    m_tasks.start([this, attempt, reason = std::move(reason), admission = std::move(admission),
                   setting]() -> QCoro::Task<void> {
        bool succeeded = false;
        try {
            auto running = run(attempt, reason, admission, setting);
            succeeded = co_await std::move(running);
        } catch (const std::exception& error) {
            // An exception counts as a refusal, and finish still runs, so callers waiting on the
            // result are released.
            qCWarning(lcAppShell) << "Application lock attempt failed:" << error.what();
        }
        auto ending = finish(attempt, succeeded);
        co_await std::move(ending);
    });
    return attempt->result;
}

QCoro::Task<bool> ApplicationLock::run(std::shared_ptr<Attempt> attempt, QString reason, Admission admission,
                                       std::optional<bool> setting) {
    if (!admitted(attempt, admission)) co_return false;
    auto readWindow = m_collaborators.windowIdentity();
    const std::optional<QString> window = co_await std::move(readWindow);
    if (!window || !admitted(attempt, admission)) co_return false;

    // With the lock on, the window is protected before the prompt appears. Protecting takes time,
    // hence the new identity check.
    if (m_enabled) {
        auto protecting = m_collaborators.protectWindow(*window);
        const bool protectedWindow = co_await std::move(protecting);
        if (!protectedWindow) co_return false;
        auto same = stillTheSame(attempt, admission, *window);
        const bool sameOk = co_await std::move(same);
        if (!sameOk) co_return false;
    }

    attempt->started = true;
    auto authenticating = m_collaborators.authentication->authenticate(reason);
    const bool authenticated = co_await std::move(authenticating);
    // From here on a retirement no longer sends a cancel, which would have no prompt to end.
    attempt->finished = true;
    if (!authenticated || attempt->retired) co_return false;

    // Only inactive is waited out. Hidden, paused or detached would have retired the attempt,
    // which the line above catches.
    if (m_lifecycle == AppLifecycleState::inactive) {
        // The prompt still covers the window: wait for the return.
        SharedResult<bool> foreground;
        attempt->foregroundWait = foreground;
        const bool returned = co_await foreground;
        if (!returned) co_return false;
    }
    {
        auto same = stillTheSame(attempt, admission, *window);
        const bool sameOk = co_await std::move(same);
        if (!sameOk) co_return false;
    }

    if (!setting) {
        // Nothing is awaited between the last admission check and this line, so a lock set by
        // hiding the app cannot be overwritten here.
        m_locked = false;
        co_return true;
    }
    if (*setting) {
        m_enabling = true;
        update();
        // Previews must be gone before the setting is stored; if retiring them fails, the lock
        // stays off.
        auto retiring = m_collaborators.retirePreviews();
        const bool retired = co_await std::move(retiring);
        if (!retired) co_return false;
        auto same = stillTheSame(attempt, admission, *window);
        const bool sameOk = co_await std::move(same);
        if (!sameOk) co_return false;
    }

    auto writing = m_collaborators.writeSetting(*setting, window, admission);
    const std::optional<bool> written = co_await std::move(writing);
    // An empty answer does not equal false, so it passes this test. Admission is deliberately not
    // part of it: the store may have changed already, and the state in memory has to follow even
    // if the attempt was retired meanwhile.
    if (isClosed() || written == false) co_return false;
    if (!written && !*setting) co_return false;

    m_enabled = *setting;
    // Switching on locks first and unlocks below only if the attempt is still admitted. If the app
    // was hidden during the write, the setting is on, the app stays locked and the result is still
    // true.
    m_locked = *setting;
    if (!*setting) co_return true;

    renewExposure();
    // Unconfirmed: the lock stays on and locked.
    if (!written) co_return false;
    if (admitted(attempt, admission)) update();
    if (admitted(attempt, admission)) {
        auto same = stillTheSame(attempt, admission, *window);
        const bool sameOk = co_await std::move(same);
        if (sameOk) m_locked = false;
    }
    co_return true;
}

QCoro::Task<void> ApplicationLock::finish(std::shared_ptr<Attempt> attempt, bool succeeded) {
    m_enabling = false;
    // The cancel has to end while m_attempt is still set; otherwise a new attempt could open a
    // prompt that the late cancel would hit.
    if (attempt->pendingCancel) {
        try {
            co_await *attempt->pendingCancel;
        } catch (const std::exception& error) {
            qCDebug(lcAppShell) << "Lock prompt cancellation failed:" << error.what();
        }
    }
    if (m_attempt == attempt) m_attempt.reset();
    attempt->result.complete(succeeded);
    update();
}

// Empty means unknown, after a failure or once closed. An empty answer from the collaborator, by
// contrast, is taken as available.
QCoro::Task<std::optional<bool>> ApplicationLock::actionAuthenticationAvailable() {
    if (isClosed()) co_return std::nullopt;
    try {
        auto checking = m_collaborators.availability();
        const std::optional<bool> answer = co_await std::move(checking);
        if (isClosed()) co_return std::nullopt;
        co_return answer.value_or(true);
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Local authentication availability unknown:" << error.what();
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ApplicationLock::available() {
    auto checking = actionAuthenticationAvailable();
    const std::optional<bool> answer = co_await std::move(checking);
    co_return answer == true;
}

// The guard holds for one unbroken stretch of visibility. If the app goes inactive and returns
// with the lock on, mayReveal is true again but the guard stays false, as its pointer has expired.
ApplicationLock::ExposureGuard ApplicationLock::captureExposure() const {
    if (!mayReveal()) return [] { return false; };
    std::weak_ptr<const int> seen = m_exposure;
    return [seen, self = QPointer<const ApplicationLock>(this)] {
        if (self.isNull() || !self->mayReveal()) return false;
        const auto current = seen.lock();
        return current != nullptr && current == self->m_exposure;
    };
}

QCoro::Task<void> ApplicationLock::onClose() {
    // Repeated calls share one closing run and all wait for its end.
    if (!m_closing) m_closing = m_tasks.run([this]() -> QCoro::Task<void> {
        auto closing = close();
        co_await std::move(closing);
    });
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> ApplicationLock::close() {
    // Held locally because finish clears m_attempt. Waiting for the result keeps close from ending
    // while the attempt is still running.
    const auto attempt = m_attempt;
    retireAttempt();
    closeLifecycle();
    if (attempt) {
        const SharedResult<bool> result = attempt->result;
        co_await result;
    }
}

namespace {

QCoro::Task<void> lockUnprotect(std::shared_ptr<ApplicationLockWindow> window, QString identity) {
    try {
        auto lifting = window->protect(identity, false);
        co_await std::move(lifting);
    } catch (const std::exception& error) {
        qCDebug(lcAppShell) << "Lifting the window protection failed:" << error.what();
    }
}

QCoro::Task<std::optional<bool>> lockWriteSetting(PreferencesStore& preferences,
                                                  std::shared_ptr<ApplicationLockWindow> window, bool setting,
                                                  std::optional<QString> identity, ApplicationLock::Admission admission) {
    if (!identity || !admission()) co_return false;
    // Protection goes up before the setting is stored, so a stored lock does not meet an
    // unprotected window.
    if (setting) {
        auto protecting = window->protect(*identity, true);
        const bool protectedWindow = co_await std::move(protecting);
        if (!protectedWindow) co_return false;
    }
    bool same = false;
    std::exception_ptr failure;
    try {
        if (admission()) {
            auto reading = window->identity();
            const std::optional<QString> again = co_await std::move(reading);
            same = again == identity && admission();
        }
    } catch (...) {
        // The exception is kept for later because co_await is not allowed inside a catch handler,
        // and lifting the protection has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        if (setting) {
            auto lifting = lockUnprotect(window, *identity);
            co_await std::move(lifting);
        }
        std::rethrow_exception(failure);
    }
    if (!same) {
        if (setting) {
            auto lifting = lockUnprotect(window, *identity);
            co_await std::move(lifting);
        }
        co_return false;
    }

    bool written = false;
    try {
        auto writing = preferences.setBool(kApplicationLockEnabledKey, setting);
        written = co_await std::move(writing);
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Storing the lock setting failed:" << error.what();
    }
    // A reported failure is not final: the store is read again and what it holds decides. A
    // missing key reads as false, so it confirms switching off but not switching on.
    if (!written) {
        bool readable = true;
        try {
            auto reloading = preferences.reload();
            co_await std::move(reloading);
            written = preferences.getBool(kApplicationLockEnabledKey).value_or(false) == setting;
        } catch (const std::exception& error) {
            qCWarning(lcAppShell) << "Reading the lock setting back failed:" << error.what();
            readable = false;
        }
        // Unknown: switching on keeps the protection; switching off stays on.
        if (!readable) co_return setting ? std::nullopt : std::optional<bool>(false);
    }
    // Here written means stored as asked. On and stored keeps the protection, on and not stored
    // lifts it; off and stored lifts it, off and not stored keeps it.
    if (written != setting) {
        auto lifting = lockUnprotect(window, *identity);
        co_await std::move(lifting);
    }
    co_return written;
}

}  // namespace

ApplicationLock::SettingWriter applicationLockSettingWriter(PreferencesStore& preferences,
                                                            std::shared_ptr<ApplicationLockWindow> window) {
    // The store is captured by reference and must outlive the writer and any write it has begun;
    // the window is shared.
    return [&preferences, window](bool setting, std::optional<QString> identity,
                                  ApplicationLock::Admission admission) -> QCoro::Task<std::optional<bool>> {
        return lockWriteSetting(preferences, window, setting, std::move(identity), std::move(admission));
    };
}

std::shared_ptr<ApplicationLock> installApplicationLock(AppServices& services,
                                                        std::shared_ptr<SystemLocalAuthentication> authentication,
                                                        std::shared_ptr<ApplicationLockWindow> window,
                                                        std::function<QCoro::Task<bool>()> retirePreviews) {
    const auto preferences = services.read<PreferencesStore>();
    // A setting that was never stored counts as off.
    const bool enabled = preferences->getBool(kApplicationLockEnabledKey).value_or(false);
    services.registerService<ApplicationLockWindow>(window);
    ApplicationLock::Collaborators collaborators;
    collaborators.authentication = authentication;
    collaborators.availability = [authentication]() -> QCoro::Task<std::optional<bool>> {
        auto checking = authentication->isAvailable();
        const bool available = co_await std::move(checking);
        co_return available;
    };
    collaborators.enabled = enabled;
    collaborators.windowIdentity = [window] { return window->identity(); };
    collaborators.retirePreviews = std::move(retirePreviews);
    collaborators.protectWindow = [window](QString identity) { return window->protect(std::move(identity), true); };
    collaborators.writeSetting = applicationLockSettingWriter(*preferences, window);
    return services.registerService<ApplicationLock>(std::make_shared<ApplicationLock>(std::move(collaborators)));
}

}  // namespace ulvox
