#include "ulvoxen_app/errors/error_handler_service.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string_view>

#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox {

namespace {

// The service whose toolkit hook is installed; one at a time. Qt may call
// the hook from any thread.
std::atomic<ErrorHandlerService*> g_toolkitTarget = nullptr;

std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

// An error of a QML document as the engine reports it: a warning from the
// document whose text begins with its location, "url:line: description" or
// "url:line:column: description" (an exception thrown by a binding or a
// handler, a binding loop, a failed assignment). What a document's console
// writes carries no location and stays a log line.
struct ToolkitError {
    std::string location;
    std::string description;
};

bool isQmlDocument(std::string_view source) {
    return source.starts_with("qrc:") || source.starts_with("file:") || source.ends_with(".qml") ||
           source.ends_with(".js") || source.ends_with(".mjs");
}

std::optional<ToolkitError> toolkitError(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtWarningMsg && type != QtCriticalMsg) return std::nullopt;
    if (context.file == nullptr || !isQmlDocument(context.file)) return std::nullopt;
    const auto message = text.toStdString();
    const auto location = std::string(context.file) + ":" + std::to_string(context.line);
    if (!message.starts_with(location + ":")) return std::nullopt;
    auto position = location.size() + 1;
    auto end = position;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end > position && end < message.size() && message[end] == ':') position = end + 1;
    if (position >= message.size() || message[position] != ' ') return std::nullopt;
    return ToolkitError{message.substr(0, position - 1), message.substr(position + 1)};
}

std::optional<const std::string*> feedbackText(ErrorCategory category, const ErrorTexts& texts) {
    switch (category) {
        case ErrorCategory::network: return &texts.errorConnection;
        case ErrorCategory::bluetooth: return &texts.errorBluetooth;
        case ErrorCategory::permission: return &texts.errorPermission;
        case ErrorCategory::database: return &texts.errorDatabase;
        case ErrorCategory::encryption: return &texts.errorEncryption;
        default: return std::nullopt;
    }
}

}  // namespace

ErrorHandlerService::ErrorHandlerService(AppServices& services) : AppComponent(services) {}

ErrorHandlerService::~ErrorHandlerService() { removeHooks(); }

void ErrorHandlerService::onInit() {
    if (m_installed || isClosed()) return;
    m_installed = true;
    m_savedToolkitHandler = qInstallMessageHandler(&ErrorHandlerService::toolkitMessage);
    // A hook that an earlier service left behind without a target is not
    // passed on to: it would pass every message back here for ever.
    if (m_savedToolkitHandler == &ErrorHandlerService::toolkitMessage) m_savedToolkitHandler = nullptr;
    g_toolkitTarget = this;
    m_uncaughtInstallation = UncaughtErrors::install(
        [this](const std::exception_ptr& error, const std::string& stackTrace) {
            handleOnOwnThread(AppError(ErrorCategory::system, exceptionText(error), ErrorSeverity::critical,
                                       {.stackTrace = stackTrace}));
            return true;
        },
        &m_savedUncaughtHandler);
}

QCoro::Task<void> ErrorHandlerService::onClose() {
    removeHooks();
    // The end of the error stream.
    QObject::disconnect(this, &ErrorHandlerService::errorReported, nullptr, nullptr);
    closeLifecycle();
    co_return;
}

void ErrorHandlerService::removeHooks() {
    if (!m_installed) return;
    m_installed = false;
    // The toolkit hook is one function for every service: it is this
    // service's only while this service is its target.
    ErrorHandlerService* self = this;
    const bool ownTarget = g_toolkitTarget.compare_exchange_strong(self, nullptr);
    const auto current = qInstallMessageHandler(m_savedToolkitHandler);
    if (current != &ErrorHandlerService::toolkitMessage || !ownTarget) qInstallMessageHandler(current);
    if (UncaughtErrors::isCurrent(m_uncaughtInstallation)) UncaughtErrors::restore(std::move(m_savedUncaughtHandler));
    m_savedUncaughtHandler = nullptr;
}

void ErrorHandlerService::toolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    auto* target = g_toolkitTarget.load();
    if (target != nullptr) {
        if (auto error = toolkitError(type, context, text)) {
            ValueMap details{{Value("library"), Value("qml")}};
            details.set(Value("context"),
                        context.function != nullptr ? Value(std::string(context.function)) : Value());
            target->handleOnOwnThread(AppError(ErrorCategory::ui, std::move(error->description), ErrorSeverity::high,
                                               {.context = std::move(details),
                                                .stackTrace = std::move(error->location)}));
            return;
        }
    }
    const QtMessageHandler saved = target != nullptr ? target->m_savedToolkitHandler : nullptr;
    if (saved != nullptr) {
        saved(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }
}

void ErrorHandlerService::handleOnOwnThread(const AppError& error) {
    if (QThread::currentThread() == thread()) {
        handleError(error);
        return;
    }
    QMetaObject::invokeMethod(this, [this, error] { handleError(error); }, Qt::QueuedConnection);
}

void ErrorHandlerService::handleError(const AppError& error) {
    if (isClosed()) return;
    logError(error);
    storeError(error);
    notifyError(error);
    showProductionFeedback(error);
}

void ErrorHandlerService::handleDatabaseError(const std::string& message, const std::string& operation,
                                              const ValueMap& context) {
    ValueMap merged{{Value("operation"), Value(operation)}};
    for (const auto& [key, value] : context) merged.set(key, value);
    handleError(AppError(ErrorCategory::database, "Database Error: " + message, ErrorSeverity::high,
                         {.context = std::move(merged)}));
}

void ErrorHandlerService::handleEncryptionError(const std::string& message, const ValueMap& context) {
    handleError(AppError(ErrorCategory::encryption, "Encryption Error: " + message, ErrorSeverity::critical,
                         {.context = context}));
}

std::vector<AppError> ErrorHandlerService::getRecentErrors() const {
    // Newest stored first, so that errors made at the same instant keep the
    // order in which they arrived, newest first.
    std::vector<AppError> sorted(m_errors.rbegin(), m_errors.rend());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AppError& a, const AppError& b) { return a.timestamp() > b.timestamp(); });
    if (sorted.size() > kRecentErrors) sorted.erase(sorted.begin() + kRecentErrors, sorted.end());
    return sorted;
}

std::vector<std::pair<ErrorCategory, std::size_t>> ErrorHandlerService::getErrorStatistics() const {
    std::vector<std::pair<ErrorCategory, std::size_t>> statistics;
    for (const auto category : kErrorCategories) {
        const auto count = std::count_if(m_errors.begin(), m_errors.end(),
                                         [category](const AppError& error) { return error.category() == category; });
        statistics.emplace_back(category, static_cast<std::size_t>(count));
    }
    return statistics;
}

void ErrorHandlerService::logError(const AppError& error) {
    if (!services().contains<LoggingService>()) return;
    std::string text = error.message();
    if (error.context() && !error.context()->empty()) text += " | Context: " + contextText(*error.context());
    // A screen's error names its document and line, one line of text; without
    // it the log cannot tell which of the many bindings failed.
    if (error.category() == ErrorCategory::ui && error.stackTrace()) text += " | At: " + *error.stackTrace();
    auto& logger = services().read<LoggingService>()->logger();
    switch (error.severity()) {
        case ErrorSeverity::low: logger.debug(text); break;
        case ErrorSeverity::medium: logger.warning(text); break;
        case ErrorSeverity::high: logger.error(text); break;
        case ErrorSeverity::critical: logger.fatal(text); break;
    }
}

void ErrorHandlerService::storeError(const AppError& error) {
    m_errors.push_back(error);
    if (m_errors.size() > kMaxErrors) m_errors.pop_front();
    Q_EMIT errorsChanged();
}

void ErrorHandlerService::notifyError(const AppError& error) { Q_EMIT errorReported(error); }

std::shared_ptr<AppUi> ErrorHandlerService::registeredUi() const {
    return services().contains<AppUi>() ? services().read<AppUi>() : nullptr;
}

void ErrorHandlerService::showProductionFeedback(const AppError& error) {
    if (error.severity() != ErrorSeverity::high && error.severity() != ErrorSeverity::critical) return;
    const auto ui = registeredUi();
    if (!ui || !ui->hasContext()) return;
    if (!feedbackText(error.category(), ui->errorTexts())) return;
    const auto category = error.category();
    const auto severity = error.severity();
    // After the current frame: a queued call, dropped with this service.
    QMetaObject::invokeMethod(
        this,
        [this, category, severity] {
            if (isClosed()) return;
            const auto shownOn = registeredUi();
            if (!shownOn || !shownOn->hasContext()) return;
            const auto texts = shownOn->errorTexts();
            const auto body = feedbackText(category, texts);
            if (!body) return;
            shownOn->message(texts.error, **body, getErrorColor(*shownOn, severity), shownOn->theme().onError);
        },
        Qt::QueuedConnection);
}

std::uint32_t ErrorHandlerService::getErrorColor(const AppUi& ui, ErrorSeverity) const {
    // Both severities that reach the user use the theme's error colour.
    return ui.theme().error;
}

}  // namespace ulvox
