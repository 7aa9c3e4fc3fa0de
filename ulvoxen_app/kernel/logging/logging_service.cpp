#include "ulvoxen_app/kernel/logging/logging_service.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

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
    return spdlog::level::critical;
}

LogLevel fromSpdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return LogLevel::debug;
        case spdlog::level::info: return LogLevel::info;
        case spdlog::level::warn: return LogLevel::warning;
        case spdlog::level::err: return LogLevel::error;
        default: return LogLevel::fatal;
    }
}

// Hands each record that passed the filter to an injected output.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OutputSink(LogOutput output) : m_output(std::move(output)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        m_output(fromSpdlog(message.level), std::string_view(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

private:
    LogOutput m_output;
};

LogLevel fromQt(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return LogLevel::debug;
        case QtInfoMsg: return LogLevel::info;
        case QtWarningMsg: return LogLevel::warning;
        case QtCriticalMsg: return LogLevel::error;
        case QtFatalMsg: return LogLevel::fatal;
    }
    return LogLevel::fatal;
}

// The loggers that take Qt's records, newest last. Records may come from any
// thread (the storage worker logs too), so the list has a lock; it is held
// while a record is written so that no logger goes away under it.
struct QtMessageRoute {
    std::recursive_mutex lock;
    std::vector<Logger*> loggers;
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

QtMessageRoute& qtMessageRoute() {
    static QtMessageRoute route;
    return route;
}

void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    auto& route = qtMessageRoute();
    const std::lock_guard guard(route.lock);
    if (route.loggers.empty()) {
        if (route.previous != nullptr) {
            route.previous(type, context, text);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
        }
        return;
    }
    const auto level = fromQt(type);
    auto& logger = *route.loggers.back();
    if (!logger.passes(level)) return;
    // The category names the layer; plain qDebug() has the "default" one.
    const std::string_view category = context.category != nullptr ? context.category : "default";
    const QByteArray body = text.toUtf8();
    std::string record;
    record.reserve(category.size() + 2 + static_cast<std::size_t>(body.size()));
    record.append(category).append(": ").append(body.constData(), static_cast<std::size_t>(body.size()));
    logger.log(level, record);
}

void addQtMessageLogger(Logger* logger) {
    auto& route = qtMessageRoute();
    const std::lock_guard guard(route.lock);
    if (!route.installed) {
        route.previous = qInstallMessageHandler(&routeQtMessage);
        route.installed = true;
    }
    route.loggers.push_back(logger);
}

void removeQtMessageLogger(Logger* logger) {
    auto& route = qtMessageRoute();
    const std::lock_guard guard(route.lock);
    std::erase(route.loggers, logger);
    if (!route.loggers.empty()) return;
    // Put the earlier handler back unless another was installed over ours
    // meanwhile: ours then stays in its chain and hands records on.
    const auto current = qInstallMessageHandler(route.previous);
    if (current != &routeQtMessage) {
        qInstallMessageHandler(current);
        return;
    }
    route.previous = nullptr;
    route.installed = false;
}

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
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-8l%$ %v");
    logger->set_level(options.developmentBuild ? spdlog::level::trace : spdlog::level::off);
    logger->flush_on(spdlog::level::warn);
    m_logger = std::make_unique<Logger>(std::move(logger));
    if (options.qtMessages) {
        addQtMessageLogger(m_logger.get());
        m_handlesQtMessages = true;
    }
}

LoggingService::~LoggingService() {
    if (m_handlesQtMessages) removeQtMessageLogger(m_logger.get());
}

}  // namespace ulvox
