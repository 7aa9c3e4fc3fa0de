// ErrorHandlerService: the application's central sink for errors. A reported
// AppError is logged at the level of its severity, kept among the 100 most
// recent, broadcast to listeners and, when high or critical, shown to the
// user as a short localized message after the current frame. It is a
// component of the service graph: from onInit to onClose it also catches
// the toolkit's errors (the errors the QML engine reports for a document)
// and the failures nobody awaited (UncaughtErrors), and it gives both hooks
// back at onClose unless somebody replaced them meanwhile. It reads the
// LoggingService and the AppUi from the registry when it uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QtGlobal>

#include "ulvox_async/uncaught_errors.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/errors/app_error.h"

namespace ulvox {

class AppUi;

class ErrorHandlerService : public AppComponent {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxErrors = 100;
    static constexpr std::size_t kRecentErrors = 3;

    explicit ErrorHandlerService(AppServices& services);
    ~ErrorHandlerService() override;

    // Installs the global hooks (toolkit errors, uncaught errors).
    void onInit() override;
    // Puts back the saved hooks where its own are still installed, ends the
    // stream and closes the component. Later calls do nothing.
    QCoro::Task<void> onClose() override;

    // Logs (when a LoggingService is registered), stores, broadcasts and
    // (high, critical, with a registered AppUi) shows the error; does nothing
    // once closed.
    void handleError(const AppError& error);
    // A failed database operation: category database, severity high, message
    // "Database Error: " + message, context {"operation": operation, ...context}.
    void handleDatabaseError(const std::string& message, const std::string& operation, const ValueMap& context = {});
    // A failed encryption step: category encryption, severity critical.
    void handleEncryptionError(const std::string& message, const ValueMap& context);

    // The stored errors, oldest first, at most 100.
    const std::deque<AppError>& errors() const { return m_errors; }
    // The 3 newest stored errors, newest first.
    std::vector<AppError> getRecentErrors() const;
    // Every category in declaration order with its number of stored errors.
    std::vector<std::pair<ErrorCategory, std::size_t>> getErrorStatistics() const;

Q_SIGNALS:
    // The broadcast stream of handled errors.
    void errorReported(const ulvox::AppError& error);
    // The stored list changed.
    void errorsChanged();

private:
    static void toolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text);

    void removeHooks();
    // handleError on this service's thread: hooks may be called from another.
    void handleOnOwnThread(const AppError& error);

    void logError(const AppError& error);
    void storeError(const AppError& error);
    void notifyError(const AppError& error);
    void showProductionFeedback(const AppError& error);
    std::uint32_t getErrorColor(const AppUi& ui, ErrorSeverity severity) const;
    std::shared_ptr<AppUi> registeredUi() const;

    std::deque<AppError> m_errors;
    bool m_installed = false;
    QtMessageHandler m_savedToolkitHandler = nullptr;
    UncaughtErrors::Handler m_savedUncaughtHandler;
    std::uint64_t m_uncaughtInstallation = 0;
};

}  // namespace ulvox
