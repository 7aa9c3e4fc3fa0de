// Rate limits that protect the device against handshake floods.
// NoiseSessionPolicy grants at most 30 claims in any rolling 60 seconds and
// at most 10 of them to one peer key, advises a refused claimant how long to
// wait, and says whether a session is past its 24-hour life. The transport
// service keeps one per guarded kind of work. NoiseRecoveryPolicy allows one
// repair of a lost session per (peer, session) pair a minute, inside the same
// 30-and-10 budget. Both read the time only through their owner's clock and
// drop history older than a minute lazily, at the next call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class NoiseSessionPolicy {
public:
    using Duration = std::chrono::microseconds;

    static constexpr Duration kWindow = std::chrono::seconds(60);
    static constexpr std::size_t kMaxClaims = 30;
    static constexpr std::size_t kMaxClaimsPerPeer = 10;
    static constexpr Duration kLongestWait = std::chrono::seconds(60);
    static constexpr Duration kSessionLife = std::chrono::hours(24);

    explicit NoiseSessionPolicy(ProtocolClockFunction clock);

    // True when the claim is granted; a granted claim counts for 60 seconds.
    bool claim(std::string_view peer);
    // How long until a claim by this peer could be granted: zero when it
    // could be now, never more than 60 seconds.
    Duration retryAfter(std::string_view peer);
    // True when a session begun at startedAt may no longer be used: it is 24
    // hours old or more, or it claims to begin in the future.
    bool expired(ProtocolTime startedAt) const;

    // Claims granted since the policy was made.
    std::int64_t granted() const { return m_granted; }

private:
    struct Claim {
        ProtocolTime at;
        std::string peer;
    };

    void forgetOldClaims(ProtocolTime now);

    ProtocolClockFunction m_clock;
    std::deque<Claim> m_claims;  // oldest first
    std::int64_t m_granted = 0;
};

class NoiseRecoveryPolicy {
public:
    explicit NoiseRecoveryPolicy(ProtocolClockFunction clock);

    // True when this recovery is granted: none for the same peer and session
    // in the last 60 seconds, and the policy's own limiter grants the peer.
    bool claim(std::string_view peer, std::string_view session);

private:
    ProtocolClockFunction m_clock;
    NoiseSessionPolicy m_sessions;
    std::map<std::pair<std::string, std::string>, ProtocolTime, std::less<>> m_recoveries;
};

}  // namespace ulvox
