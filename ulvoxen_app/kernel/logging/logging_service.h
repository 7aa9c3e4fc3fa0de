// LoggingService: the leveled console logger that services obtain (levels
// debug, info, warning, error and fatal). Records pass only in development
// builds; a release build prints nothing. Behind it sits spdlog; callers see
// only Logger, so the logging library stays out of every other header.
//
// It is the one logging path: the layers below the application log through
// Qt logging categories (ulvox_async/async_log.h, ulvox_transport/
// transport_log.h, ulvoxen_app/platform/app_log.h), and a service
// made with qtMessages installs the Qt message handler, so each of their
// records reaches its logger and passes its filter like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace ulvox {

enum class LogLevel : std::uint8_t { debug, info, warning, error, fatal };

const char* logLevelName(LogLevel level);

// Where records go instead of the console (tests, embedding hosts). It is
// called with the record's level and its text, after the filter.
using LogOutput = std::function<void(LogLevel, std::string_view)>;

#ifdef NDEBUG
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif

struct LoggingOptions {
    // The default filter: everything passes in a development build, nothing
    // in a release build.
    bool developmentBuild = kDevelopmentBuild;
    // Empty: the coloured console on standard output.
    LogOutput output{};
    // Whether Qt's logging (every category, qDebug and qWarning alike) goes
    // through this service while it lives. Where several services take it,
    // the newest one alive receives the records.
    bool qtMessages = true;
};

class Logger {
public:
    explicit Logger(std::shared_ptr<spdlog::logger> logger);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    void log(LogLevel level, std::string_view message);
    void debug(std::string_view message) { log(LogLevel::debug, message); }
    void info(std::string_view message) { log(LogLevel::info, message); }
    void warning(std::string_view message) { log(LogLevel::warning, message); }
    void error(std::string_view message) { log(LogLevel::error, message); }
    void fatal(std::string_view message) { log(LogLevel::fatal, message); }

    // Whether the filter lets a record of this level through.
    bool passes(LogLevel level) const;

private:
    std::shared_ptr<spdlog::logger> m_logger;
};

class LoggingService {
public:
    LoggingService();
    explicit LoggingService(LoggingOptions options);
    LoggingService(const LoggingService&) = delete;
    LoggingService& operator=(const LoggingService&) = delete;
    ~LoggingService();

    Logger& logger() { return *m_logger; }

private:
    std::unique_ptr<Logger> m_logger;
    bool m_handlesQtMessages = false;
};

}  // namespace ulvox
