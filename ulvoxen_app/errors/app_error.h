// AppError: one error that the user or a later diagnosis should know about,
// with its category, severity, optional stack trace and context, and the
// local time it was made. Services build these and hand them to the
// ErrorHandlerService.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

enum class ErrorCategory : std::uint8_t {
    network,
    bluetooth,
    permission,
    database,
    encryption,
    ui,
    system,
    messaging,
    unknown,
};

inline constexpr std::array kErrorCategories{
    ErrorCategory::network,  ErrorCategory::bluetooth,  ErrorCategory::permission,
    ErrorCategory::database, ErrorCategory::encryption, ErrorCategory::ui,
    ErrorCategory::system,   ErrorCategory::messaging,  ErrorCategory::unknown};

enum class ErrorSeverity : std::uint8_t { low, medium, high, critical };

const char* errorCategoryName(ErrorCategory category);
const char* errorSeverityName(ErrorSeverity severity);

// A context map in its text form: "{key: value, ...}", texts written bare.
std::string contextText(const ValueMap& context);

struct AppErrorDetails {
    std::optional<ValueMap> context{};
    std::optional<std::string> stackTrace{};
    // When the error was made; now (the operating system's wall clock) when not given.
    std::optional<ProtocolTime> timestamp{};
};

class AppError {
public:
    AppError(ErrorCategory category, std::string message, ErrorSeverity severity, AppErrorDetails details = {});

    const std::string& message() const { return m_message; }
    ErrorSeverity severity() const { return m_severity; }
    ErrorCategory category() const { return m_category; }
    const std::optional<std::string>& stackTrace() const { return m_stackTrace; }
    const std::optional<ValueMap>& context() const { return m_context; }
    ProtocolTime timestamp() const { return m_timestamp; }
    // The timestamp as local ISO-8601 date and time (formatLocalIsoDateTime).
    std::string timestampText() const;

    // "AppError{message: ..., severity: ..., category: ..., timestamp: ...}"
    std::string toString() const;

private:
    std::string m_message;
    ErrorSeverity m_severity;
    ErrorCategory m_category;
    std::optional<std::string> m_stackTrace;
    std::optional<ValueMap> m_context;
    ProtocolTime m_timestamp;
};

}  // namespace ulvox
