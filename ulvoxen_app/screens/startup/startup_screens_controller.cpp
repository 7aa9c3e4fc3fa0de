/*
 * Turns the start-up inputs and a failure into fixed texts and flags, and runs the failure's
 * recovery actions. Texts are read once in the constructors, so the localizations are not kept. A
 * public action checks its guards, sets its running flag, emits, and hands a coroutine to the task
 * owner; the coroutine waits for the action's result and then clears the flag. Cancellation leaves
 * a coroutine before it touches the controller again.
 */
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

StartupThemeInputs::StartupThemeInputs(ThemeMode themeMode, bool highContrast, QObject* parent)
    : QObject(parent), m_themeMode(themeMode), m_highContrast(highContrast) {}

QString StartupThemeInputs::themeMode() const { return QString::fromLatin1(themeModeName(m_themeMode)); }

bool StartupThemeInputs::dark(bool systemDark) const {
    switch (m_themeMode) {
        case ThemeMode::light: return false;
        case ThemeMode::dark: return true;
        case ThemeMode::system: return systemDark;
    }
    // Reached only by a value outside the enumeration; it then behaves like the system mode.
    return systemDark;
}

StartupScreenController::StartupScreenController(const AppLocalizations& texts, ThemeMode themeMode, bool highContrast,
                                                 QObject* parent)
    : StartupThemeInputs(themeMode, highContrast, parent), m_openingText(texts.startupOpening()) {}

namespace {

// The order is the rule, because a failure can carry several marks. A missing history key may
// offer both a retry and a restart, so the restart is tested before the retry; tabs in use win
// over both.
QString failureBody(const AppLocalizations& texts, const StartupFailure& failure) {
    if (failure.storageTabsInUse) return texts.storageTabsInUseBody();
    if (failure.restartWithoutHistory) return texts.historyKeyMissingBody();
    if (failure.retry) return texts.storageUnavailableBody();
    return texts.startupErrorBody();
}

}  // namespace

// The base reads the theme from the parameter before it is moved into m_failure. From there on the
// initializers use m_failure, which is declared first and therefore already filled.
InitializationErrorController::InitializationErrorController(const AppLocalizations& texts, StartupFailure failure,
                                                             QObject* parent)
    : StartupThemeInputs(failure.themeMode, failure.highContrast, parent),
      m_failure(std::move(failure)),
      m_title(texts.startupErrorTitle()),
      m_body(failureBody(texts, m_failure)),
      m_informationalLook(m_failure.informational || m_failure.retry || m_failure.storageTabsInUse),
      m_retryLabel(texts.retryAction()),
      m_restartLabel(texts.birthDateResetAction()),
      m_restartExplanation(texts.eraseLocalDataExplanation()),
      m_restartConfirmLabel(texts.clear()),
      m_cancelLabel(texts.cancel()),
      m_storageUnavailable(texts.storageUnavailableBody()),
      m_tasks(std::make_unique<TaskOwner>()) {
    if (!m_informationalLook) {
        m_detail = texts.error() + QStringLiteral(": ") + QString::fromStdString(m_failure.errorText);
    }
}

InitializationErrorController::~InitializationErrorController() = default;

void InitializationErrorController::retry() {
    if (m_busy || !m_failure.retry) return;
    m_busy = true;
    Q_EMIT busyChanged();
    // The action is copied into the task and on into the coroutine's own parameter, so the
    // callable stays alive while the coroutine is suspended.
    m_tasks->start([this, action = m_failure.retry] { return runRetry(action); }, "startup retry");
}

QCoro::Task<void> InitializationErrorController::runRetry(StartupFailure::Action action) {
    const CancellationToken token = m_tasks->token();
    try {
        const auto result = action();
        auto waiting = result.wait(token);
        co_await waiting;
    } catch (const OperationCancelled&) {
        // Rethrown past the lines below, so a cancelled retry neither clears m_busy nor emits.
        throw;
    } catch (const std::exception& error) {
        // A failed wake mounts a failure screen of its own.
        qCDebug(lcAppShell) << "Start-up retry failed:" << error.what();
    }
    // Reached after success and after a logged failure alike, so the button works again in both
    // cases.
    m_busy = false;
    Q_EMIT busyChanged();
}

void InitializationErrorController::restartWithoutHistory() {
    if (m_busy || m_restartRunning || !m_failure.restartWithoutHistory) return;
    m_restartRunning = true;
    // Removes the message of an earlier attempt before the signal, so the dialog does not show it
    // during the new one.
    m_restartError.clear();
    Q_EMIT restartChanged();
    m_tasks->start([this, action = m_failure.restartWithoutHistory] { return runRestart(action); },
                   "restart without history");
}

QCoro::Task<void> InitializationErrorController::runRestart(StartupFailure::Action action) {
    const CancellationToken token = m_tasks->token();
    bool completed = false;
    try {
        const auto result = action();
        auto waiting = result.wait(token);
        co_await waiting;
        completed = true;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Restart without history failed:" << error.what();
        // The dialog gets the general storage text; the exception's own message goes only to the
        // log.
        m_restartError = m_storageUnavailable;
    }
    m_restartRunning = false;
    Q_EMIT restartChanged();
    // Emitted last, when the running flag is already cleared, and only if the wait ended without
    // an exception.
    if (completed) Q_EMIT restartCompleted();
}

}  // namespace ulvox
