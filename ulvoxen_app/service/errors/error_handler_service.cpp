/*
 * Collects errors from direct calls, from the toolkit's message handler and from the process-wide
 * uncaught handler, and sends them all through handleError. That step logs, stores and broadcasts
 * the error, then may queue a message for the user. onInit installs the two global hooks and
 * onClose takes them out again, leaving in place a handler that someone else has installed since.
 * The uncaught handler and the toolkit target are process-wide state, so the service must be
 * closed before it goes away, which its destructor sees to.
 */
#include "ulvoxen_app/service/errors/error_handler_service.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <QMetaObject>
#include <QString>

#include "ulvoxen_app/service/errors/app_ui.h"
#include "ulvoxen_app/service/logging/logging_service.h"

namespace ulvox {

namespace {

// The number rises with each change of handler, so the holder of an older number can tell that its
// handler has been replaced.
struct UncaughtState {
    UncaughtErrors::Handler handler;
    std::uint64_t installation = 0;
};

UncaughtState& uncaughtState() {
    static UncaughtState state;
    return state;
}

// The service whose toolkit handler is installed; one at a time.
ErrorHandlerService* g_toolkitTarget = nullptr;

// Rethrowing is the way to reach the text of an exception held by pointer. The pointer must hold
// an exception.
std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

// Toolkit errors are what the QML engine and its JavaScript report.
bool isToolkitCategory(const char* category) {
    if (category == nullptr) return false;
    const std::string_view name(category);
    // The dot is part of the prefix, so "qml.engine" matches but "qmlengine" does not.
    return name == "qml" || name == "js" || name.starts_with("qml.") || name.starts_with("js.");
}

// The pointer leads into the given texts, which must outlive it. Categories without a text of
// their own give nullopt, and the user is then shown nothing.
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

std::uint64_t UncaughtErrors::install(Handler handler, Handler* previous) {
    auto& state = uncaughtState();
    // The old handler is moved out before its place is overwritten. The first installation gets
    // number 1.
    if (previous != nullptr) *previous = std::move(state.handler);
    state.handler = std::move(handler);
    return ++state.installation;
}

bool UncaughtErrors::isCurrent(std::uint64_t installation) { return uncaughtState().installation == installation; }

void UncaughtErrors::restore(Handler handler) {
    auto& state = uncaughtState();
    state.handler = std::move(handler);
    // Counting a restore as a new installation keeps an earlier owner from believing that its
    // handler is still in place.
    ++state.installation;
}

bool UncaughtErrors::report(const std::exception_ptr& error, const std::string& stackTrace) {
    // A copy: the handler may replace itself while it runs.
    const auto handler = uncaughtState().handler;
    return handler ? handler(error, stackTrace) : false;
}

ErrorHandlerService::ErrorHandlerService(std::shared_ptr<LoggingService> logging, std::shared_ptr<AppUi> ui,
                                         QObject* parent)
    : QObject(parent), m_logging(std::move(logging)), m_ui(std::move(ui)) {}

// Both global hooks lead back to this object, so they must be gone before its members are
// destroyed.
ErrorHandlerService::~ErrorHandlerService() { onClose(); }

void ErrorHandlerService::onInit() {
    // A second call would save the service's own toolkit handler as the previous one, and messages
    // passed on would then call it without end. A closed service can't be started again.
    if (m_installed || m_closed) return;
    m_installed = true;
    // Set before the handler is installed, so that the first message already finds its target.
    g_toolkitTarget = this;
    m_savedToolkitHandler = qInstallMessageHandler(&ErrorHandlerService::toolkitMessage);
    m_uncaughtInstallation = UncaughtErrors::install(
        [this](const std::exception_ptr& error, const std::string& stackTrace) {
            handleError(AppError(ErrorCategory::system, exceptionText(error), ErrorSeverity::critical,
                                 {.stackTrace = stackTrace}));
            // Answers that the failure was handled, so report() returns true to its caller.
            return true;
        },
        &m_savedUncaughtHandler);
}

void ErrorHandlerService::onClose() {
    if (m_installed) {
        m_installed = false;
        // Qt hands out the current handler only in exchange for another, so the saved one is put
        // in first. If the one that comes out belongs to someone else, it was installed later and
        // goes straight back.
        const auto current = qInstallMessageHandler(m_savedToolkitHandler);
        if (current != &ErrorHandlerService::toolkitMessage) qInstallMessageHandler(current);
        if (g_toolkitTarget == this) g_toolkitTarget = nullptr;
        // A handler installed after this one stays in force; the saved one is then dropped.
        if (UncaughtErrors::isCurrent(m_uncaughtInstallation))
            UncaughtErrors::restore(std::move(m_savedUncaughtHandler));
        m_savedUncaughtHandler = nullptr;
    }
    // Set even if onInit never ran, so a later onInit does nothing.
    m_closed = true;
}

// Static because Qt takes a plain function pointer; the service is found through g_toolkitTarget.
void ErrorHandlerService::toolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    auto* target = g_toolkitTarget;
    // Only warnings and critical messages from QML or JavaScript become errors here. Fatal, debug
    // and info messages, and those of other categories, go on to the handler that was there
    // before.
    if (target != nullptr && type != QtFatalMsg && type != QtDebugMsg && type != QtInfoMsg &&
        isToolkitCategory(context.category)) {
        ValueMap details{{Value("library"), Value(std::string(context.category))}};
        if (context.file != nullptr) {
            details.set(Value("context"), Value(std::string(context.file) + ":" + std::to_string(context.line)));
        } else {
            details.set(Value("context"), Value());
        }
        target->handleError(AppError(ErrorCategory::ui, text.toStdString(), ErrorSeverity::high,
                                     {.context = std::move(details), .stackTrace = std::string()}));
        return;
    }
    // With no saved handler the message is formatted and written to stderr, so it isn't lost.
    const QtMessageHandler saved = target != nullptr ? target->m_savedToolkitHandler : nullptr;
    if (saved != nullptr) {
        saved(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }
}

// The error is stored before it is broadcast, so a directly connected listener to errorReported
// already finds it in errors().
void ErrorHandlerService::handleError(const AppError& error) {
    if (m_closed) return;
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
    // The cut comes after sorting by timestamp, so an error that was stored late but happened
    // earlier doesn't push out a newer one.
    if (sorted.size() > kRecentErrors) sorted.erase(sorted.begin() + kRecentErrors, sorted.end());
    return sorted;
}

std::vector<std::pair<ErrorCategory, std::size_t>> ErrorHandlerService::getErrorStatistics() const {
    std::vector<std::pair<ErrorCategory, std::size_t>> statistics;
    // Categories without errors are listed with 0. The counts cover only the errors still stored,
    // so they can fall as old ones drop out.
    for (const auto category : kErrorCategories) {
        const auto count = std::count_if(m_errors.begin(), m_errors.end(),
                                         [category](const AppError& error) { return error.category() == category; });
        statistics.emplace_back(category, static_cast<std::size_t>(count));
    }
    return statistics;
}

void ErrorHandlerService::logError(const AppError& error) {
    if (!m_logging) return;
    std::string text = error.message();
    if (error.context() && !error.context()->empty()) text += " | Context: " + contextText(*error.context());
    auto& logger = m_logging->logger();
    switch (error.severity()) {
        case ErrorSeverity::low: logger.debug(text); break;
        case ErrorSeverity::medium: logger.warning(text); break;
        case ErrorSeverity::high: logger.error(text); break;
        case ErrorSeverity::critical: logger.fatal(text); break;
    }
}

void ErrorHandlerService::storeError(const AppError& error) {
    m_errors.push_back(error);
    // The 101st error pushes out the oldest. The signal follows the trimming, so listeners don't
    // see more than 100.
    if (m_errors.size() > kMaxErrors) m_errors.pop_front();
    Q_EMIT errorsChanged();
}

void ErrorHandlerService::notifyError(const AppError& error) { Q_EMIT errorReported(error); }

void ErrorHandlerService::showProductionFeedback(const AppError& error) {
    if (error.severity() != ErrorSeverity::high && error.severity() != ErrorSeverity::critical) return;
    if (!m_ui || !m_ui->hasContext()) return;
    // Only whether the category has a text matters here, so the English set will do; the localized
    // texts are fetched when the message is shown.
    if (!feedbackText(error.category(), ErrorTexts::english())) return;
    // Copied because the error is only a reference and may be gone when the queued call runs.
    const auto category = error.category();
    const auto severity = error.severity();
    // After the current frame: a queued call, dropped with this service.
    QMetaObject::invokeMethod(
        this,
        [this, category, severity] {
            // Checked again because the service may have closed or the UI lost its context while
            // the call was waiting.
            if (m_closed || !m_ui || !m_ui->hasContext()) return;
            const auto texts = m_ui->errorTexts();
            const auto body = feedbackText(category, texts);
            if (!body) return;
            // body points into the local texts, hence the double dereference: first the optional,
            // then the pointer.
            m_ui->message(texts.error, **body, getErrorColor(severity), m_ui->theme().onError);
        },
        Qt::QueuedConnection);
}

// Uses m_ui without a check, so the caller must first make sure that there is one.
std::uint32_t ErrorHandlerService::getErrorColor(ErrorSeverity) const {
    // Both severities that reach the user use the theme's error colour.
    return m_ui->theme().error;
}

}  // namespace ulvox
