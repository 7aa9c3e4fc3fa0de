/*
 * Turns application errors into text for people to read. Values and maps are written out by two
 * functions that call each other, so nested data comes out whole. An error keeps its context and
 * stack trace, but its one-line text uses just the message, severity, category and time.
 */
#include "ulvoxen_app/errors/app_error.h"

#include <utility>

#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

namespace {

// Text is written without quotes or escapes, so the result is for reading and cannot be parsed
// back reliably. A list of the texts a and b gives [a, b].
std::string valueText(const Value& value) {
    if (const auto* text = value.text()) return *text;
    if (const auto* map = value.map()) return contextText(*map);
    if (const auto* list = value.list()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : *list) {
            if (!first) out += ", ";
            first = false;
            out += valueText(item);
        }
        return out + "]";
    }
    return value.debugString();
}

}  // namespace

const char* errorCategoryName(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::network: return "network";
        case ErrorCategory::bluetooth: return "bluetooth";
        case ErrorCategory::permission: return "permission";
        case ErrorCategory::database: return "database";
        case ErrorCategory::encryption: return "encryption";
        case ErrorCategory::ui: return "ui";
        case ErrorCategory::system: return "system";
        case ErrorCategory::messaging: return "messaging";
        case ErrorCategory::unknown: return "unknown";
    }
    // Reached when the value matches no enumerator, for example after a cast from a number.
    return "unknown";
}

const char* errorSeverityName(ErrorSeverity severity) {
    switch (severity) {
        case ErrorSeverity::low: return "low";
        case ErrorSeverity::medium: return "medium";
        case ErrorSeverity::high: return "high";
        case ErrorSeverity::critical: return "critical";
    }
    // A severity outside the enumeration is reported as the highest one, so it is not played down.
    return "critical";
}

// An empty map gives {}, and the key peer with the text x gives {peer: x}.
std::string contextText(const ValueMap& context) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : context) {
        if (!first) out += ", ";
        first = false;
        out += valueText(key) + ": " + valueText(value);
    }
    return out + "}";
}

// Without a given timestamp the error is stamped with the wall clock at construction.
AppError::AppError(ErrorCategory category, std::string message, ErrorSeverity severity, AppErrorDetails details)
    : m_message(std::move(message)),
      m_severity(severity),
      m_category(category),
      m_stackTrace(std::move(details.stackTrace)),
      m_context(std::move(details.context)),
      m_timestamp(details.timestamp.value_or(ProtocolClock::systemWallClock())) {}

std::string AppError::timestampText() const { return formatLocalIsoDateTime(m_timestamp); }

std::string AppError::toString() const {
    return "AppError{message: " + m_message + ", severity: " + errorSeverityName(m_severity) +
           ", category: " + errorCategoryName(m_category) + ", timestamp: " + timestampText() + "}";
}

}  // namespace ulvox
