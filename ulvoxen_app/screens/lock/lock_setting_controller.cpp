/*
 * Turns an application lock's setting into switch state and passes requested changes on to that
 * lock. Two tokens guard the asynchronous work: one drops an availability read that a newer read
 * has replaced, the other a change whose page has moved on. Both are compared by address, so the 0
 * they hold means nothing. Accepted results end in changed(), which has the properties read again.
 */
#include "ulvoxen_app/screens/lock/lock_setting_controller.h"

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"

namespace ulvox {

LockSettingController::LockSettingController(std::shared_ptr<ApplicationLock> lock,
                                             std::shared_ptr<ApplicationLockWindow> window, Texts texts,
                                             AppLifecycleBinding* lifecycle, QObject* parent)
    : QObject(parent),
      m_lock(std::move(lock)),
      m_window(std::move(window)),
      m_texts(std::move(texts)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()),
      m_changeToken(std::make_shared<const int>(0)) {
    connect(m_lock.get(), &ApplicationLock::changed, this, &LockSettingController::changed);
    readAvailability();
}

LockSettingController::~LockSettingController() = default;

bool LockSettingController::lockEnabled() const { return m_lock->enabled(); }

bool LockSettingController::switchEnabled() const { return m_active && !m_lock->hasAttempt(); }

QString LockSettingController::hint() const {
    // The pair holds (available, available and blocked): (true, true) gives the hint, a line break
    // and the screenshots text, while (true, false) or no finished read yet gives the hint alone.
    if (m_availability && m_availability->second) return m_texts.hint + u'\n' + m_texts.screenshots;
    return m_texts.hint;
}

void LockSettingController::setActive(bool active) {
    // Without this return, setting the same value again would renew the token and abandon a change
    // still waiting for authentication.
    if (active == m_active) return;
    m_active = active;
    renewChangeToken();
    m_error = false;
    readAvailability();
    Q_EMIT changed();
}

void LockSettingController::setRouteCurrent(std::function<bool()> isCurrent) {
    m_routeCurrent = std::move(isCurrent);
    renewChangeToken();
}

void LockSettingController::routeChanged() { renewChangeToken(); }

void LockSettingController::renewChangeToken() { m_changeToken = std::make_shared<const int>(0); }

void LockSettingController::readAvailability() {
    const auto token = std::make_shared<const int>(0);
    m_availabilityToken = token;
    const auto lock = m_lock;
    const auto window = m_window;
    m_tasks.start([this, token, lock, window]() -> QCoro::Task<void> {
        auto checking = withCancellation(m_tasks.token(), lock->available());
        const bool available = co_await std::move(checking);
        bool blocked = false;
        if (available && window) {
            try {
                auto asking = withCancellation(m_tasks.token(), window->screenshotsBlocked());
                blocked = co_await std::move(asking);
            } catch (const OperationCancelled&) {
                // Cancellation must not pass for an unblocked window: rethrown, it skips the
                // writes to members below.
                throw;
            } catch (const std::exception&) {
                blocked = false;
            }
        }
        // Reads can overlap, such as the constructor's and one from setActive(true); the earlier
        // finds a newer token here and writes nothing, whichever finishes first.
        if (m_availabilityToken != token) co_return;
        m_availability = std::make_pair(available, available && blocked);
        Q_EMIT changed();
    });
}

void LockSettingController::change(bool wanted) {
    const auto lock = m_lock;
    const auto token = m_changeToken;
    const auto current = [this, lock, token] {
        return m_lock == lock && m_changeToken == token && m_active && (!m_routeCurrent || m_routeCurrent()) &&
               m_lifecycle->isResumed();
    };
    if (!current()) return;
    m_error = false;
    Q_EMIT changed();
    const auto result = lock->requestSetting(wanted, m_texts.title, current);
    Q_EMIT changed();
    m_tasks.start([this, result, current]() -> QCoro::Task<void> {
        auto waiting = result.wait(m_tasks.token());
        const bool applied = co_await std::move(waiting);
        // If the tab changes during authentication, setActive(false) renews the token; a false
        // result then finds current() false, and no error shows.
        if (!applied && current()) {
            m_error = true;
        }
        Q_EMIT changed();
    });
}

}  // namespace ulvox
