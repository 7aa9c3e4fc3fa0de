// A LoggingService whose records are kept in memory, for tests that assert
// what a service logged and at which level. It leaves Qt's records alone
// unless asked, so that a category line of the code under test does not
// mix into the records a test compares.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox::test {

struct LogRecord {
    LogLevel level;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

inline void PrintTo(const LogRecord& record, std::ostream* out) {
    *out << logLevelName(record.level) << ": " << record.text;
}

class LogCapture {
public:
    explicit LogCapture(bool developmentBuild = true, bool qtMessages = false)
        : m_records(std::make_shared<std::vector<LogRecord>>()),
          m_service(std::make_shared<LoggingService>(
              LoggingOptions{.developmentBuild = developmentBuild,
                             .output =
                                 [records = m_records](LogLevel level, std::string_view text) {
                                     records->push_back({level, std::string(text)});
                                 },
                             .qtMessages = qtMessages})) {}

    const std::shared_ptr<LoggingService>& service() const { return m_service; }
    Logger& logger() const { return m_service->logger(); }
    const std::vector<LogRecord>& records() const { return *m_records; }
    void clear() { m_records->clear(); }
    bool contains(const LogRecord& record) const {
        for (const auto& kept : *m_records) {
            if (kept == record) return true;
        }
        return false;
    }

private:
    std::shared_ptr<std::vector<LogRecord>> m_records;
    std::shared_ptr<LoggingService> m_service;
};

}  // namespace ulvox::test
