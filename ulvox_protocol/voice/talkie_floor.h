// TalkieFloor: a talkie room's local view of who is speaking, built from the
// floor signals observed from other people. It decides which claims count
// and for how long: a claim holds the floor for at most 10.5 s unless
// released, an (author, intent) pair is remembered for 30.5 s so that late,
// repeated or out-of-order signals change nothing, and an author whose turn
// ended is refused for 6 s. Pure: the protocol clock is injected.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/voice/talkie_floor_signal.h"

namespace ulvox {

class TalkieFloor {
public:
    using Clock = std::function<std::chrono::microseconds()>;

    static constexpr std::size_t kMaxObservationBound = 512;
    static constexpr std::size_t kReplayLimit = 512;
    static constexpr std::size_t kMaxAuthorLength = 256;
    static constexpr std::chrono::microseconds kObservationLifetime{10'500'000};
    static constexpr std::chrono::microseconds kReplayLifetime = kObservationLifetime + std::chrono::seconds(20);
    static constexpr std::chrono::microseconds kCooldown{6'000'000};
    static constexpr const char* kInvalidBounds = "Invalid speaking observation bounds";

    // ArgumentError "Invalid speaking observation bounds" unless
    // 1 <= observationBound <= 512.
    TalkieFloor(std::size_t observationBound, Clock clock);

    // Applies one observed signal; true when the tables changed in a way the
    // caller must re-evaluate.
    bool receive(const std::string& author, const TalkieFloorSignal& signal);
    // Ascending by code units, after pruning.
    std::vector<std::string> speakers();
    bool busy() { return !speakers().empty(); }
    // The earliest expiry among the speakers, after pruning.
    std::optional<std::chrono::microseconds> nextExpiry();
    // Drops every speaker the test refuses; no pruning, no cooldown, the
    // replay memory unchanged.
    void retainWhere(const std::function<bool(const std::string& author)>& keep);
    void close();

    bool closed() const { return m_closed; }
    std::size_t observationBound() const { return m_bound; }

private:
    struct Speaker {
        std::string token;
        std::chrono::microseconds until{0};
    };
    struct Replay {
        bool ended = false;
        std::chrono::microseconds until{0};
    };

    std::chrono::microseconds prune();

    std::size_t m_bound;
    Clock m_clock;
    std::map<std::string, Speaker> m_speakers;
    std::map<std::pair<std::string, std::string>, Replay> m_replays;
    std::map<std::string, std::chrono::microseconds> m_cooldowns;
    bool m_closed = false;
};

}  // namespace ulvox
