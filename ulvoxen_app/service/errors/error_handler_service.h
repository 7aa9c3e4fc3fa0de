// ErrorHandlerService: the application's central sink for errors. A reported
// AppError is logged at the level of its severity, kept among the 100 most
// recent, broadcast to listeners and, when high or critical, shown to the
// user as a short localized message after the current frame. Once
// initialized it also catches the toolkit's errors (QML and JavaScript
// warnings) and errors nobody awaited (UncaughtErrors).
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

#include <QObject>
#include <QtGlobal>

#include "ulvoxen_app/service/errors/app_error.h"

namespace ulvox {

class AppUi;
class LoggingService;

// The process-wide handler of failures that nobody awaited. Reporters call
// report(); the installed handler answers whether it handled the failure.
class UncaughtErrors {
public:
    using Handler = std::function<bool(const std::exception_ptr& error, const std::string& stackTrace)>;

    // Installs a handler and answers the installation's number; the handler
    // it replaced is stored in *previous.
    static std::uint64_t install(Handler handler, Handler* previous);
    // Whether that installation is still the current one.
    static bool isCurrent(std::uint64_t installation);
    // Puts a handler back (a new installation).
    static void restore(Handler handler);
    // False when no handler is installed or it did not handle the failure.
    static bool report(const std::exception_ptr& error, const std::string& stackTrace = {});
};

class ErrorHandlerService : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxErrors = 100;
    static constexpr std::size_t kRecentErrors = 3;

    // ui may be null: nothing is then shown to the user.
    ErrorHandlerService(std::shared_ptr<LoggingService> logging, std::shared_ptr<AppUi> ui, QObject* parent = nullptr);
    ~ErrorHandlerService() override;

    // Installs the global handlers (toolkit messages, uncaught errors).
    void onInit();
    // Puts back the saved handlers where its own are still installed, ends
    // the stream and marks the service closed. Later calls do nothing.
    void onClose();
    bool isClosed() const { return m_closed; }

    // Logs, stores, broadcasts and (high, critical) shows the error; does
    // nothing once closed.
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

    void logError(const AppError& error);
    void storeError(const AppError& error);
    void notifyError(const AppError& error);
    void showProductionFeedback(const AppError& error);
    std::uint32_t getErrorColor(ErrorSeverity severity) const;

    std::shared_ptr<LoggingService> m_logging;
    std::shared_ptr<AppUi> m_ui;
    std::deque<AppError> m_errors;
    bool m_closed = false;
    bool m_installed = false;
    QtMessageHandler m_savedToolkitHandler = nullptr;
    UncaughtErrors::Handler m_savedUncaughtHandler;
    std::uint64_t m_uncaughtInstallation = 0;
};

}  // namespace ulvox
