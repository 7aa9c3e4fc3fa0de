// FileRetrySchedule: when an outgoing file is tried next. The time sits in
// the file's outbox record ("fileNextAttempt"), so it survives a restart;
// files that need a fast lane, and files deferred because their peer could
// not take them, also wake the one retry timer, which is always armed for
// the earliest such time and starts a resume pass when it fires. Ordinary
// files wait for the minute outbox check. Times are protocol-clock times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class PortableFileSending;

// The fast-lane backoff: 3 seconds doubled per failure, at most 300.
struct FastLaneTiming {
    static constexpr std::chrono::seconds kFirst{3};
    static constexpr std::chrono::seconds kLongest{300};
    // ArgumentError naming "failures" for a negative count.
    static std::chrono::seconds retryDelay(std::int64_t failures);
};

class FileRetrySchedule {
public:
    static constexpr const char* kMissingAdmission = "Missing attachment outbox admission";
    static constexpr std::chrono::seconds kOrdinaryStep{30};

    explicit FileRetrySchedule(PortableFileSending& sending) : m_sending(sending) {}

    // Writes the next attempt time of a file that stays pending; StateError
    // "Missing attachment outbox admission" without its record.
    QCoro::Task<void> scheduleFileAttempt(std::string uniqueId, std::int64_t retryCount);
    // Keeps an armed time that is still ahead unless `at` is earlier.
    void armFileRetry(ProtocolTime at, ProtocolTime now);
    // The next attempt after a throttled transfer control: at least 3 s.
    QCoro::Task<void> deferFileControl(std::string uniqueId, std::chrono::milliseconds retryAfter);
    // The next attempt on the growing availability backoff.
    QCoro::Task<void> deferFileAvailability(std::string uniqueId);
    // Cancels and forgets the armed timer.
    void stop();

private:
    PortableFileSending& m_sending;
};

}  // namespace ulvox
