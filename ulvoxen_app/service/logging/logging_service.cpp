/*
 * Wraps an spdlog logger behind the application's own levels. The service builds one logger with a
 * single sink, either the console or an output given in the options, and sets its threshold once.
 * Messages go through Logger, which maps the level and drops what the threshold excludes; an
 * injected output gets the level mapped back.
 */
#include "ulvoxen_app/service/logging/logging_service.h"

#include <mutex>
#include <string>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace ulvox {

namespace {

spdlog::level::level_enum toSpdlog(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warning: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
        case LogLevel::fatal: return spdlog::level::critical;
    }
    // Reached only by a value outside the enumeration, which is treated as the most severe.
    return spdlog::level::critical;
}

LogLevel fromSpdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return LogLevel::debug;
        case spdlog::level::info: return LogLevel::info;
        case spdlog::level::warn: return LogLevel::warning;
        case spdlog::level::err: return LogLevel::error;
        // Covers critical and whatever else has no counterpart. Trace has none either and is
        // folded into debug above.
        default: return LogLevel::fatal;
    }
}

// Hands each record that passed the filter to an injected output.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OutputSink(LogOutput output) : m_output(std::move(output)) {}

protected:
    // base_sink holds its mutex during this call, so the output receives one record at a time and
    // must not log through the same logger, which would deadlock. It gets the bare message without
    // the pattern, as a view that is valid only during the call.
    void sink_it_(const spdlog::details::log_msg& message) override {
        m_output(fromSpdlog(message.level), std::string_view(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

private:
    LogOutput m_output;
};

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::fatal: return "fatal";
    }
    return "fatal";
}

Logger::Logger(std::shared_ptr<spdlog::logger> logger) : m_logger(std::move(logger)) {}

Logger::~Logger() = default;

void Logger::log(LogLevel level, std::string_view message) {
    const auto spdlogLevel = toSpdlog(level);
    if (!m_logger->should_log(spdlogLevel)) return;
    // Passed as a view rather than a format string, so braces in a message are printed as they
    // are.
    m_logger->log(spdlogLevel, spdlog::string_view_t(message.data(), message.size()));
}

bool Logger::passes(LogLevel level) const { return m_logger->should_log(toSpdlog(level)); }

LoggingService::LoggingService() : LoggingService(LoggingOptions{}) {}

LoggingService::LoggingService(LoggingOptions options) {
    spdlog::sink_ptr sink;
    if (options.output) {
        sink = std::make_shared<OutputSink>(std::move(options.output));
    } else {
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    }
    // Not registered with spdlog's global registry: every service owns its
    // logger, and two services never clash over a name.
    auto logger = std::make_shared<spdlog::logger>("ulvoxen", std::move(sink));
    // Shapes the console lines only, since OutputSink passes on the raw payload. The level is
    // coloured and padded to 8 characters, so "info" is followed by 4 spaces of padding.
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-8l%$ %v");
    // Outside a development build the logger is off, so even fatal messages are dropped, and an
    // injected output receives nothing.
    logger->set_level(options.developmentBuild ? spdlog::level::trace : spdlog::level::off);
    // Warnings and worse are flushed at once, so they aren't left in a buffer if the process dies.
    logger->flush_on(spdlog::level::warn);
    m_logger = std::make_unique<Logger>(std::move(logger));
}

LoggingService::~LoggingService() = default;

}  // namespace ulvox
