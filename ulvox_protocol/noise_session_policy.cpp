/*
 * Grants or refuses claims against a log of earlier grants, and turns the same log into a waiting
 * time. Calls that consult a log first read the clock and drop aged entries, so no timer is
 * needed. NoiseRecoveryPolicy puts its own record of pairs in front of a private
 * NoiseSessionPolicy, and a recovery has to pass both.
 */
#include "ulvox_protocol/noise_session_policy.h"

#include <algorithm>

namespace ulvox {

NoiseSessionPolicy::NoiseSessionPolicy(ProtocolClockFunction clock) : m_clock(std::move(clock)) {}

void NoiseSessionPolicy::forgetOldClaims(ProtocolTime now) {
    std::erase_if(m_claims, [now](const Claim& claim) { return now - claim.at >= kWindow; });
}

bool NoiseSessionPolicy::claim(std::string_view peer) {
    const ProtocolTime now = m_clock();
    forgetOldClaims(now);
    const auto ofPeer =
        static_cast<std::size_t>(std::ranges::count_if(m_claims, [peer](const Claim& c) { return c.peer == peer; }));
    // A refusal leaves no entry, so asking again while blocked does not lengthen the wait.
    if (m_claims.size() >= kMaxClaims || ofPeer >= kMaxClaimsPerPeer) return false;
    m_claims.push_back({now, std::string(peer)});
    ++m_granted;
    return true;
}

NoiseSessionPolicy::Duration NoiseSessionPolicy::retryAfter(std::string_view peer) {
    const ProtocolTime now = m_clock();
    forgetOldClaims(now);
    Duration wait = Duration::zero();
    if (m_claims.size() >= kMaxClaims) wait = std::max(wait, m_claims.front().at + kWindow - now);
    std::size_t ofPeer = 0;
    const Claim* oldestOfPeer = nullptr;
    for (const auto& claim : m_claims) {
        if (claim.peer != peer) continue;
        if (oldestOfPeer == nullptr) oldestOfPeer = &claim;
        ++ofPeer;
    }
    // With ten claims by the peer at seconds 0 to 9 and now at 15, the oldest ages out at 60, so
    // the wait is 45 seconds.
    if (ofPeer >= kMaxClaimsPerPeer) wait = std::max(wait, oldestOfPeer->at + kWindow - now);
    return std::min(wait, kLongestWait);
}

bool NoiseSessionPolicy::expired(ProtocolTime startedAt) const {
    const Duration elapsed = m_clock() - startedAt;
    return elapsed < Duration::zero() || elapsed >= kSessionLife;
}

NoiseRecoveryPolicy::NoiseRecoveryPolicy(ProtocolClockFunction clock) : m_clock(clock), m_sessions(clock) {}

bool NoiseRecoveryPolicy::claim(std::string_view peer, std::string_view session) {
    const ProtocolTime now = m_clock();
    std::erase_if(m_recoveries,
                  [now](const auto& entry) { return now - entry.second >= NoiseSessionPolicy::kWindow; });
    auto key = std::make_pair(std::string(peer), std::string(session));
    // Checked before the limiter, so a repeated pair spends none of the peer's budget. The pair is
    // recorded only once the limiter agrees, so a refusal there does not block it for a minute.
    if (m_recoveries.contains(key)) return false;
    if (!m_sessions.claim(peer)) return false;
    m_recoveries.emplace(std::move(key), now);
    return true;
}

}  // namespace ulvox
