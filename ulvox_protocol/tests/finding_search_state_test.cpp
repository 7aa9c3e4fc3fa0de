// The target's search state of one contact and permission: admission by
// sequence, replacement and the 40-second refusal of retired identifiers,
// stops before and after their search, the bound of retained searchers, the
// 20-second lapse, changed access and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_search_state.h"

namespace ulvox::finding_search_state_cases {
namespace {

using namespace std::chrono_literals;

const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";

// Writes the number over the trailing zeros, so the length stays the same: 7 ends in 000007 and
// 501 in 000501. Numbers of up to six digits leave the letters untouched.
std::string searchId(int n) {
    std::string id = "SearchSearchSearch000000";
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// The default grant and revision are those the fixture's state was built with. A test overrides
// one of them to make a search that belongs to another permission.
FindingControl search(const std::string& id, std::int64_t sequence, const std::string& grant = kGrant,
                      std::int64_t revision = 3) {
    FindingControlFields fields;
    fields.grant = grant;
    fields.sequence = sequence;
    return FindingControl(id, FindingMethod::search, revision, fields);
}

FindingControl stop(const std::string& id, std::int64_t sequence) {
    FindingControlFields fields;
    fields.grant = kGrant;
    fields.sequence = sequence;
    return FindingControl(id, FindingMethod::stop, 3, fields);
}

// Each test gets a fresh fixture. The state reads access, permission and clock through callbacks,
// so assigning to a member changes what it sees at its next call, without telling it.
class FindingSearchStateTest : public ::testing::Test {
protected:
    ProtocolTime now{std::chrono::seconds(1767225600)};
    std::string access = "access-1";
    bool allowed = true;
    // Declared last because members are built in order of declaration, and the callbacks read the
    // three members above.
    FindingSearchState state{[this] { return access; }, [this] { return allowed; }, kGrant, [this] { return now; }, 3};
};

TEST_F(FindingSearchStateTest, SequenceZeroThenOneRenewsTheSameLease) {
    const auto lease = state.receive(search(searchId(1), 0));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->deadline(), now + 20s);
    // A sequence must be higher than the last one admitted, so a repeated control is refused and
    // cannot extend the lease.
    EXPECT_FALSE(state.receive(search(searchId(1), 0)));
    now += 5s;
    const auto renewed = state.receive(search(searchId(1), 1));
    // Renewal hands back the lease already held and moves its deadline, here from 20 to 25 seconds
    // after the start. Holders of the first lease therefore see the extension.
    EXPECT_EQ(renewed, lease);
    EXPECT_EQ(lease->sequence(), 1U);
    EXPECT_EQ(lease->deadline(), now + 20s);
    EXPECT_FALSE(state.receive(search(searchId(1), 1)));
    EXPECT_TRUE(lease->current());
}

TEST_F(FindingSearchStateTest, AReplacedIdentifierIsRefusedForFortySeconds) {
    const auto first = state.receive(search(searchId(1), 0));
    first->setAccepted(true);
    const auto second = state.receive(search(searchId(2), 0));
    ASSERT_TRUE(second);
    // Admitting a second identifier ends the first lease at once: it also loses its accepted mark
    // and its remaining time, although its 20 seconds have not passed.
    EXPECT_FALSE(first->current());
    EXPECT_FALSE(first->accepted());
    EXPECT_EQ(first->remaining(), 0us);
    // One microsecond before the end the identifier is still refused. Sequence 9 is well above the
    // 0 seen before, so the refusal comes from the retirement and not from the sequence.
    now += 40s - 1us;
    EXPECT_FALSE(state.receive(search(searchId(1), 9)));
    now += 1us;
    // Refused no longer; it replaces the second in its turn.
    EXPECT_TRUE(state.receive(search(searchId(1), 9)));
    EXPECT_FALSE(second->current());
}

TEST_F(FindingSearchStateTest, Stops) {
    const auto lease = state.receive(search(searchId(1), 2));
    // A stop obeys the same order as a renewal: sequence 2 equals that of the search and changes
    // nothing, 3 is higher and ends it.
    EXPECT_FALSE(state.stop(stop(searchId(1), 2)));
    EXPECT_TRUE(lease->current());
    EXPECT_TRUE(state.stop(stop(searchId(1), 3)));
    EXPECT_FALSE(lease->current());
    EXPECT_FALSE(state.current());
    // Its identifier is now refused, for searches and stops.
    EXPECT_FALSE(state.stop(stop(searchId(1), 4)));
    EXPECT_FALSE(state.receive(search(searchId(1), 4)));
}

TEST_F(FindingSearchStateTest, AStopThatOvertookItsSearchKeepsTheSearchFromStarting) {
    // A stop for an identifier not yet seen is admitted and retires it, so the late search is
    // refused until 40 seconds after the stop.
    EXPECT_TRUE(state.stop(stop(searchId(7), 0)));
    now += 39s;
    EXPECT_FALSE(state.receive(search(searchId(7), 0)));
    now += 1s;
    EXPECT_TRUE(state.receive(search(searchId(7), 0)));
}

TEST_F(FindingSearchStateTest, NinetyNineRetiredAndACurrentLeaseRefuseANewIdentifier) {
    // Each stop of an unknown identifier uses up one retained place. With the running lease that
    // makes 99 + 1 = 100, the bound at which further new identifiers are refused, for searches and
    // stops alike.
    for (int n = 0; n < 99; ++n) ASSERT_TRUE(state.stop(stop(searchId(n), 0)));
    const auto lease = state.receive(search(searchId(500), 0));
    ASSERT_TRUE(lease);
    EXPECT_EQ(state.retainedCount(), 100U);
    EXPECT_FALSE(state.receive(search(searchId(501), 0)));
    EXPECT_FALSE(state.stop(stop(searchId(502), 0)));
    // The running search is still renewed and stopped.
    EXPECT_EQ(state.receive(search(searchId(500), 1)), lease);
    EXPECT_TRUE(state.stop(stop(searchId(500), 2)));
    // The stopped search moves from current to retired, so it still takes one place and the count
    // does not drop.
    EXPECT_EQ(state.retainedCount(), 100U);
    // The clock has not moved since the first stop, so all 100 entries run out together.
    now += 40s;
    EXPECT_EQ(state.retainedCount(), 0U);
}

TEST_F(FindingSearchStateTest, TheLeaseLapsesTwentySecondsAfterItsLastRenewal) {
    const auto lease = state.receive(search(searchId(1), 0));
    // The deadline itself is already too late: one microsecond before it the lease is current, and
    // at exactly 20 seconds it has lapsed.
    now += 20s - 1us;
    EXPECT_EQ(lease->remaining(), 1us);
    now += 1us;
    EXPECT_EQ(lease->remaining(), 0us);
    EXPECT_FALSE(lease->current());
    EXPECT_FALSE(state.current());
    // The lapsed identifier is refused as a retired one.
    EXPECT_FALSE(state.receive(search(searchId(1), 5)));
}

TEST_F(FindingSearchStateTest, ChangedAccessOrPermissionRetiresTheLeaseAtMaintenance) {
    const auto lease = state.receive(search(searchId(1), 0));
    access = "access-2";
    // The access text is compared with the stamp kept earlier. Any difference retires the lease,
    // even though the permission is still allowed.
    state.maintain();
    EXPECT_FALSE(lease->current());
    // The new stamp is the one kept now.
    const auto next = state.receive(search(searchId(2), 0));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->current());
    allowed = false;
    // No maintain() runs between these steps. Asking the lease is enough to notice the withdrawn
    // permission, and the loss outlasts the permission's return.
    EXPECT_FALSE(next->current());
    allowed = true;
    EXPECT_FALSE(next->current()) << "a lost lease stays lost";
}

TEST_F(FindingSearchStateTest, ControlsOfAnotherPermissionOrMethodAreRefused) {
    EXPECT_FALSE(state.receive(search(searchId(1), 0, "T3RoZXJHcmFudE90aGVyR3Jh")));
    EXPECT_FALSE(state.receive(search(searchId(1), 0, kGrant, 4)));
    // A control for another grant or revision is quietly refused, as it may well arrive from a
    // peer. Passing the wrong method is a caller's mistake and throws.
    test::expectError<ArgumentError>([&] { state.receive(stop(searchId(1), 0)); }, kNotAFindingSearch);
    test::expectError<ArgumentError>([&] { state.stop(search(searchId(1), 0)); }, kNotAFindingStop);
    test::expectError<FormatError>(
        [&] { FindingSearchState([] { return std::string(); }, [] { return true; }, "short", [this] { return now; }, 0); },
        "Invalid inventory ID");
}

TEST_F(FindingSearchStateTest, AfterCloseNothingIsAdmittedAndNoLeaseIsCurrent) {
    const auto lease = state.receive(search(searchId(1), 0));
    // Leaves a retired identifier beside the running lease, so the final count of 0 shows that
    // close() drops both kinds.
    EXPECT_TRUE(state.stop(stop(searchId(3), 0)));
    state.close();
    EXPECT_FALSE(lease->current());
    EXPECT_FALSE(state.receive(search(searchId(2), 0)));
    EXPECT_FALSE(state.stop(stop(searchId(4), 0)));
    EXPECT_EQ(state.retainedCount(), 0U);
}

}  // namespace
}  // namespace ulvox::finding_search_state_cases
