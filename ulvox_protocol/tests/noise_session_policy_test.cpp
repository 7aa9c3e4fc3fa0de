/*
 * Drives two claim-limiting policies with a clock that the tests move by hand, and checks what
 * they grant, how long they ask a peer to wait and which sessions they call expired. The fixture
 * owns one shared time value, and clock() hands a policy a closure over it, so at() changes what
 * the policy sees on its next call. Claims add up within a test, so the order of at() and claim()
 * calls is part of what is expected. Offsets passed to at() count from kStart, not from the
 * previous call.
 */
#include "ulvox_protocol/noise_session_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The policies read a clock the test moves by hand.
class NoisePolicyTest : public ::testing::Test {
protected:
    // The closure copies the shared_ptr and not the time, so a policy built earlier still sees
    // later at() calls.
    ProtocolClockFunction clock() {
        return [time = m_time] { return *time; };
    }
    void at(std::chrono::microseconds offset) { *m_time = kStart + offset; }
    static std::string peer(int n) { return "peer-" + std::to_string(n); }

    static constexpr ProtocolTime kStart{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
    std::shared_ptr<ProtocolTime> m_time = std::make_shared<ProtocolTime>(kStart);
};

class NoiseSessionPolicyTest : public NoisePolicyTest {
protected:
    // m_time sits in the base class and is constructed first, which this initialiser needs because
    // it calls clock().
    NoiseSessionPolicy policy{clock()};
};

TEST_F(NoiseSessionPolicyTest, GrantsThirtyPeersAMinuteAndTheThirtyFirstAfterTheFirstLeaves) {
    for (int n = 0; n < 30; ++n) {
        at(n * 1s);
        EXPECT_TRUE(policy.claim(peer(n))) << n;
    }
    at(59s);
    // The claims made at 0 s to 29 s are all younger than a minute here, so thirty count. The
    // oldest leaves at 60 s, hence the 1 s wait.
    EXPECT_FALSE(policy.claim(peer(30)));
    EXPECT_EQ(policy.retryAfter(peer(30)), 1s);
    at(61s);
    EXPECT_TRUE(policy.claim(peer(30)));
    // granted() is a running total: it reaches 31 although the earliest claims have left the
    // window.
    EXPECT_EQ(policy.granted(), 31);
}

TEST_F(NoiseSessionPolicyTest, TheEleventhClaimOfOnePeerIsRefusedWhileOthersAreGranted) {
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(policy.claim("busy")) << n;
    EXPECT_FALSE(policy.claim("busy"));
    EXPECT_TRUE(policy.claim("quiet"));
    EXPECT_EQ(policy.granted(), 11);
}

TEST_F(NoiseSessionPolicyTest, AClaimExactlySixtySecondsOldNoLongerCounts) {
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(policy.claim("busy"));
    at(60s - 1us);
    EXPECT_FALSE(policy.claim("busy"));
    EXPECT_EQ(policy.retryAfter("busy"), 1us);
    at(60s);
    EXPECT_EQ(policy.retryAfter("busy"), 0us);
    EXPECT_TRUE(policy.claim("busy"));
}

TEST_F(NoiseSessionPolicyTest, RetryAfterWaitsForTheOldestClaimOfThePeer) {
    EXPECT_EQ(policy.retryAfter("busy"), 0us);
    for (int n = 0; n < 10; ++n) {
        at(n * 1s);
        ASSERT_TRUE(policy.claim("busy"));
    }
    // The clock stands at 9 s and the oldest claim, from 0 s, leaves at 60 s: 60 - 9 = 51.
    EXPECT_EQ(policy.retryAfter("busy"), 51s);
    EXPECT_EQ(policy.retryAfter("other"), 0us);
}

TEST_F(NoiseSessionPolicyTest, RetryAfterTakesTheLongerOfTheTotalAndThePeerWait) {
    // 20 claims of others early, then 10 of one peer later: the full window
    // frees up before the peer's own share does.
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(policy.claim(peer(n)));
    at(30s);
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(policy.claim("busy"));
    // The twenty claims from 0 s leave in 30 s, which is enough for a new peer. Those of "busy"
    // date from 30 s and leave at 90 s, so it waits 60 s.
    EXPECT_EQ(policy.retryAfter("other"), 30s);
    EXPECT_EQ(policy.retryAfter("busy"), 60s);
    EXPECT_FALSE(policy.claim("other"));
    at(60s);
    EXPECT_TRUE(policy.claim("other"));
    EXPECT_FALSE(policy.claim("busy"));
    EXPECT_EQ(policy.retryAfter("busy"), 30s);
}

TEST_F(NoiseSessionPolicyTest, RefusedClaimsAreNotCounted) {
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(policy.claim("busy"));
    for (int n = 0; n < 5; ++n) EXPECT_FALSE(policy.claim("busy"));
    EXPECT_EQ(policy.granted(), 10);
    // 10 + 20 fills the total of thirty exactly; had the five refusals counted, the last five
    // claims here would fail.
    for (int n = 0; n < 20; ++n) EXPECT_TRUE(policy.claim(peer(n))) << n;
}

TEST_F(NoiseSessionPolicyTest, SessionsExpireAfterADayOrWhenTheyBeginInTheFuture) {
    at(48h);
    const ProtocolTime now = kStart + 48h;
    struct Case {
        const char* name;
        ProtocolTime startedAt;
        bool expired;
    };
    const Case cases[] = {
        {"one second ago", now - 1s, false},
        {"just now", now, false},
        {"a microsecond short of a day", now - 24h + 1us, false},
        {"a day ago", now - 24h, true},
        {"a second in the future", now + 1s, true},
    };
    // An age of exactly 24 hours is already expired.
    for (const auto& c : cases) EXPECT_EQ(policy.expired(c.startedAt), c.expired) << c.name;
}

class NoiseRecoveryPolicyTest : public NoisePolicyTest {
protected:
    NoiseRecoveryPolicy recovery{clock()};
};

TEST_F(NoiseRecoveryPolicyTest, OneRecoveryPerPeerAndSessionAMinute) {
    EXPECT_TRUE(recovery.claim("peer", "session-1"));
    at(59s);
    EXPECT_FALSE(recovery.claim("peer", "session-1"));
    EXPECT_TRUE(recovery.claim("peer", "session-2"));
    EXPECT_TRUE(recovery.claim("other", "session-1"));
    at(60s);
    EXPECT_TRUE(recovery.claim("peer", "session-1"));
}

TEST_F(NoiseRecoveryPolicyTest, RecoveriesShareTheThirtyAndTenBudget) {
    // A new session each time keeps the limit per pair out of play, so the refusal that follows
    // comes from the peer's share of ten.
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(recovery.claim("peer", "session-" + std::to_string(n))) << n;
    EXPECT_FALSE(recovery.claim("peer", "session-10"));
    for (int n = 0; n < 20; ++n) EXPECT_TRUE(recovery.claim(peer(n), "session")) << n;
    EXPECT_FALSE(recovery.claim("another", "session"));
    at(60s);
    EXPECT_TRUE(recovery.claim("another", "session"));
}

TEST_F(NoiseRecoveryPolicyTest, ARecoveryRefusedByTheBudgetIsNotRemembered) {
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(recovery.claim("peer", "session-" + std::to_string(n)));
    at(30s);
    // Had this refusal been recorded for the pair at 30 s, the pair would stay blocked until 90 s
    // and the claim at 60 s would fail.
    EXPECT_FALSE(recovery.claim("peer", "late"));
    at(60s);
    // The budget freed up; the refused pair was never recorded.
    EXPECT_TRUE(recovery.claim("peer", "late"));
}

// Each owner gets its own limiter: the recovery budget does not spend the
// one the transport service keeps for handshakes.
TEST_F(NoisePolicyTest, PoliciesOnOneClockKeepSeparateBudgets) {
    NoiseSessionPolicy handshakes{clock()};
    NoiseRecoveryPolicy recovery{clock()};
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(handshakes.claim("peer"));
    EXPECT_TRUE(recovery.claim("peer", "session"));
}

}  // namespace
}  // namespace ulvox
