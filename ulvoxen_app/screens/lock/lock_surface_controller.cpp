/*
 * Hands a typed password to the coroutine waiting for it, and brings covered content back once a
 * painted frame is confirmed. A change of the lock runs lockChanged(), which hides the content if
 * revealing is not allowed and then asks for a paint; the paint coroutine takes a ticket, waits
 * for a frame, has the ticket confirmed and calls restorePainted(). m_paintRequest marks the one
 * exchange that counts, and replacing or clearing it makes a running one stop at its next check.
 */
#include "ulvoxen_app/screens/lock/lock_surface_controller.h"

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"

namespace ulvox {

LockPasswordPrompt::~LockPasswordPrompt() { dismiss(); }

QCoro::Task<std::optional<SecretBytes>> LockPasswordPrompt::requestPassword(QString reason) {
    // At most one request is pending: a second one ends the first, whose caller gets nullopt.
    dismiss();
    SharedResult<std::shared_ptr<SecretBytes>> pending;
    m_pending = pending;
    m_reason = reason;
    Q_EMIT changed();
    const std::shared_ptr<SecretBytes> typed = co_await pending;
    // Null means dismissed. An empty text that was submitted still arrives as a SecretBytes of
    // length zero, not as nullopt. From here on only locals are used, so the prompt itself may
    // already be gone.
    if (!typed) co_return std::nullopt;
    std::optional<SecretBytes> password(std::move(*typed));
    co_return password;
}

void LockPasswordPrompt::dismiss() {
    if (!m_pending) return;
    const auto pending = *m_pending;
    // Cleared before completing, so that a waiter resumed by complete() can start a new request
    // without this call wiping it.
    m_pending.reset();
    m_reason.clear();
    pending.complete(nullptr);
    Q_EMIT changed();
}

void LockPasswordPrompt::submit(QString password) {
    if (!m_pending) return;
    QByteArray utf8 = password.toUtf8();
    auto secret = std::make_shared<SecretBytes>(
        ByteView(reinterpret_cast<const std::uint8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
    // Overwrite the copies this function made (the conversion's buffer is
    // its own; the parameter shares QML's until it is written).
    wipeMemory(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(utf8.data()),
                                       static_cast<std::size_t>(utf8.size())));
    password.fill(QChar(u'\0'));
    const auto pending = *m_pending;
    m_pending.reset();
    m_reason.clear();
    pending.complete(secret);
    Q_EMIT changed();
}

LockSurfaceController::LockSurfaceController(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies)) {
    if (m_dependencies.lifecycle == nullptr) m_dependencies.lifecycle = &AppLifecycleBinding::instance();
    if (!m_dependencies.prompt) m_dependencies.prompt = std::make_shared<LockPasswordPrompt>();
    connect(m_dependencies.lifecycle, &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { m_dependencies.lock->setLifecycle(state); });
    attach();
}

LockSurfaceController::~LockSurfaceController() {
    m_paintRequest.reset();
    // Cut before the lock is told of the detachment: a change signal raised by that call would
    // otherwise run lockChanged() and start a new paint request during destruction.
    disconnect(m_lockConnection);
    m_dependencies.lock->setLifecycle(AppLifecycleState::detached);
}

void LockSurfaceController::attach() {
    m_lockConnection = connect(m_dependencies.lock.get(), &ApplicationLock::changed, this,
                               &LockSurfaceController::lockChanged);
    // Comes after the connection, so a change this causes already reaches lockChanged(). With no
    // state known yet, the lock is told nothing.
    if (const auto state = m_dependencies.lifecycle->state()) m_dependencies.lock->setLifecycle(*state);
    requestPaint();
}

bool LockSurfaceController::hidden() const { return !m_dependencies.lock->mayReveal(); }
bool LockSurfaceController::attemptRunning() const { return m_dependencies.lock->hasAttempt(); }
bool LockSurfaceController::canUnlock() const { return m_dependencies.lock->canUnlock(); }

void LockSurfaceController::lockChanged() {
    if (!m_dependencies.lock->mayReveal()) {
        // contentShown() needs this flag as well as the lock's permission, so the next unlock
        // alone does not show the content; restorePainted() has to run again.
        m_contentRestored = false;
        if (m_dependencies.ui != nullptr) m_dependencies.ui->setContentVisibility(false);
        Q_EMIT focusWithdrawn();
    }
    Q_EMIT changed();
    requestPaint();
}

void LockSurfaceController::restorePainted() {
    m_contentRestored = true;
    // The root's restore decides whether the content shows (not under the
    // beacon surface) and tells the notifications the interface is ready
    // again, which it does only for content it finds hidden: showing it
    // first here left the notifications waiting after every unlock.
    if (m_dependencies.painted) {
        m_dependencies.painted();
    } else if (m_dependencies.ui != nullptr) {
        m_dependencies.ui->setContentVisibility(true);
    }
    Q_EMIT changed();
}

void LockSurfaceController::unlock() {
    const auto lock = m_dependencies.lock;
    m_failed = false;
    Q_EMIT changed();
    const SharedResult<bool> result = lock->unlock(m_dependencies.unlockLabel, [this, lock] {
        return m_dependencies.lock == lock;
    });
    Q_EMIT changed();
    m_tasks.start([this, lock, result]() -> QCoro::Task<void> {
        auto waiting = result.wait(m_tasks.token());
        const bool opened = co_await std::move(waiting);
        // A failure counts only if the lock can still be unlocked now; otherwise the retry text
        // stays away.
        if (!opened && m_dependencies.lock == lock && lock->canUnlock()) {
            m_failed = true;
            Q_EMIT changed();
        }
    });
}

void LockSurfaceController::requestPaint() {
    if (!m_dependencies.lifecycle->isResumed()) {
        m_paintRequest.reset();
        return;
    }
    // A lock change during a running exchange is not lost by returning here: the coroutine's last
    // line asks again when its exposure guard no longer holds.
    if (m_paintRequest) return;
    const auto token = std::make_shared<const int>(0);
    m_paintRequest = token;
    const auto window = m_dependencies.window;
    const auto lock = m_dependencies.lock;
    // Captured before the first wait, so the whole exchange is measured against the lock state at
    // the time of the request.
    const auto exposure = lock->captureExposure();
    const auto current = [this, token, lock, window] {
        return m_paintRequest == token && m_dependencies.lock == lock && m_dependencies.window == window &&
               m_dependencies.lifecycle->isResumed();
    };
    m_tasks.start([this, token, window, lock, exposure, current]() -> QCoro::Task<void> {
        try {
            // A busy window may swap the ticket's frame only after it gave up
            // waiting for it; while the request is still current and the
            // lock state unchanged, a fresh ticket on a later frame is asked.
            for (int attempt = 0; attempt < kPaintAttempts; ++attempt) {
                std::optional<QString> ticket;
                // Without a window, or when it gives no ticket, confirmed stays true and one drawn
                // frame is enough.
                if (window) {
                    auto asking = withCancellation(m_tasks.token(), window->ticket());
                    ticket = co_await std::move(asking);
                }
                if (!current()) break;
                auto frame = withCancellation(m_tasks.token(), m_dependencies.nextFrame());
                co_await std::move(frame);
                if (!current()) break;
                bool confirmed = true;
                if (ticket) {
                    auto reporting = withCancellation(m_tasks.token(), window->painted(*ticket));
                    confirmed = co_await std::move(reporting);
                }
                // Asked again after the last wait, since the lock may have changed while the
                // window was reporting. With three attempts, two refusals and then a confirmation
                // restore the content on the third; three refusals leave it hidden.
                if (!current() || !exposure()) break;
                if (confirmed) {
                    restorePainted();
                    break;
                }
            }
        } catch (const OperationCancelled&) {
            // The surface is going away.
            co_return;
        } catch (const std::exception& error) {
            qCDebug(lcAppShell) << "Paint ticket exchange failed:" << error.what();
        }
        // A pause and resume may have put a newer token here, which must stay. Clearing its own
        // also after a failure lets later requests past the early return.
        if (m_paintRequest == token) m_paintRequest.reset();
        // Restarts only if the lock state changed meanwhile; restarting after mere refusals would
        // repeat the exchange endlessly.
        if (lock->mayReveal() && !exposure()) requestPaint();
    });
}

}  // namespace ulvox
