// The watchdogs of a live baby-monitor session.
//
// BabyMonitorHealth: the link is lost after 30 seconds without counted
// activity, for good; battery reports become alarm bands raised once.
// BabyMonitorChallenges: heartbeat challenges with fresh tokens, at most
// one per 5 seconds and 16 outstanding; an answer counts only within 30
// seconds of its challenge and only after no newer one was counted.
// BabyMonitorRtpHealth: on a listener with live audio, the received audio
// byte count must keep growing; return voice may pause that watch for at
// most 10 seconds at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/power_schedule.h"

namespace ulvox {

class BabyMonitorSignal;

class BabyMonitorHealth {
public:
    static constexpr std::chrono::seconds kSilence{30};

    explicit BabyMonitorHealth(BabyMonitorClock now);

    bool linkLost();
    // True when the ordinal is newer than every one counted before.
    bool receiveActivity(std::int64_t ordinal);
    // The band newly raised by this report, or none.
    std::optional<BatteryBand> receiveBattery(std::optional<int> percent);

private:
    BabyMonitorClock m_now;
    std::chrono::microseconds m_lastActivityAt;
    std::int64_t m_lastOrdinal = -1;
    bool m_lost = false;
    std::set<BatteryBand> m_raisedBands;
};

class BabyMonitorChallenges {
public:
    static constexpr std::size_t kMaxOutstanding = 16;
    static constexpr std::chrono::seconds kInterval{5};
    static constexpr std::chrono::seconds kAnswerWithin{30};

    // ArgumentError "Invalid monitor peer" for a peer outside 1 to 256
    // characters; the session id's own FormatError.
    BabyMonitorChallenges(BabyMonitorCheck isCurrent, BabyMonitorClock now, std::string peer, std::string session,
                          std::function<std::string()> newToken = {});

    // A heartbeat challenge numbered `sequence`, or none when it is not
    // time yet, too many are outstanding or the link is lost.
    std::optional<BabyMonitorSignal> issue(std::int64_t sequence);
    bool receiveReply(std::string_view peer, const BabyMonitorSignal& signal);
    bool linkLost();
    void close();
    std::size_t outstanding() const { return m_outstanding.size(); }

private:
    struct Issued {
        std::chrono::microseconds at;
        std::int64_t ordinal;
    };

    BabyMonitorCheck m_isCurrent;
    BabyMonitorClock m_now;
    std::string m_peer;
    std::string m_session;
    std::function<std::string()> m_newToken;
    BabyMonitorHealth m_health;
    std::map<std::string, Issued> m_outstanding;
    std::int64_t m_ordinal = 0;
    std::optional<std::chrono::microseconds> m_lastIssuedAt;
    bool m_closed = false;
};

class BabyMonitorRtpHealth {
public:
    static constexpr std::chrono::seconds kMaxPause{10};
    static constexpr std::int64_t kMaxBytes = 9007199254740991;

    explicit BabyMonitorRtpHealth(BabyMonitorClock now);

    // True when the count grew on the one stream seen.
    bool observe(std::int64_t bytes, std::string_view streamId);
    // The output is compared by identity: the caller keeps the pointer's
    // owner alive for as long as the pause may last.
    bool pauseForReturnVoice(const std::shared_ptr<const void>& output);
    bool resumeAfterReturnVoice(const std::shared_ptr<const void>& output);
    bool linkLost();
    void close();

    bool closed() const { return m_closed; }
    bool paused() const { return m_pausingOutput != nullptr; }
    bool awaitingMedia() const { return m_awaitingMedia; }

private:
    std::chrono::microseconds pausedTime() const;

    BabyMonitorClock m_now;
    std::chrono::microseconds m_pausedTotal{0};
    std::optional<std::chrono::microseconds> m_pausedAt;
    std::shared_ptr<const void> m_pausingOutput;
    BabyMonitorHealth m_health;
    std::optional<std::string> m_streamId;
    std::int64_t m_lastBytes = 0;
    std::int64_t m_ordinal = 0;
    bool m_closed = false;
    bool m_awaitingMedia = true;
};

}  // namespace ulvox
