// The work records: construction refusals and foreign releases of every
// record, the ultra-wideband side told once, ranging that retires only after
// a first yes, the 20-second window at its edges, binding a retired work,
// feedback snapshots and ring works that end with their completion.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_work_records.h"

namespace ulvox::finding::work_cases {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectError;

// Well-formed sample values. ConstructionRefusals spoils one field at a time, so a refusal there
// can be pinned on that field.
const std::string kAccount(64, 'a');
const std::string kKey(64, 'b');
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";
const std::string kSearch = "SearchSearchSearchSearch";
const std::string kPeerToken = "PeerPeerPeerPeerPeerPeer";

// The gate reads the caller's flag through the pointer each time it is asked, so a test can revoke
// a permission that a work already holds. The flag must outlive the lease.
std::shared_ptr<FindingPermissionLease> permissionLease(bool state, std::int64_t revision, bool* holds) {
    auto permission = std::make_shared<const LocalFindingPermission>(state, kKey, kAccount, "alice", revision, kGrant);
    return std::make_shared<FindingPermissionLease>(permission, LatchedGate([holds] { return *holds; }));
}

// Every search control carries revision 3, the revision the fixture's search state is built with.
// The caller supplies the sequence number because the controls of one state must differ.
FindingControl searchControl(const std::string& id, std::int64_t sequence) {
    FindingControlFields fields;
    fields.grant = kGrant;
    fields.sequence = sequence;
    return FindingControl(id, FindingMethod::search, 3, fields);
}

// The works built here ask lambdas that read the fixture's fields. A test therefore steers a work
// that already exists by assigning to a field such as ranging or left, without building a new one.
class FindingWorkRecordsTest : public ::testing::Test {
protected:
    // The sequence starts at -1 and is raised before use, so the first control of a test carries 0
    // and every later one a higher number. Each call also gives the shared state a new search,
    // which matters where a test holds an earlier lease.
    std::shared_ptr<FindingSearchLease> searchLease(const std::string& id = kSearch) {
        return state.receive(searchControl(id, ++sequence));
    }
    // The hook only counts its calls, so hookCalls shows how often the work told its owner about
    // retiring.
    FindingUwbWork uwb(FindingUwbWork::Owner owner) {
        return FindingUwbWork(std::move(owner), [this] { return uwbCurrent; }, [this] { return ranging; },
                              [this] { return left; }, [this] { ++hookCalls; }, {});
    }
    // A valid seeker: no peer token, revision 3 and option revision 0. Tests turn it into a target
    // or break one field of a copy.
    FindingUwbWork::Owner seeker() const {
        return FindingUwbWork::Owner{kAccount, "alice", kKey, kSearch, kGrant, std::nullopt, 3, 0, FindingUwbRole::seeker};
    }

    ProtocolTime now{std::chrono::seconds(1767225600)};
    bool permitted = true;
    FindingSearchState state{[] { return std::string("access"); }, [this] { return permitted; }, kGrant,
                             [this] { return now; }, 3};
    std::int64_t sequence = -1;
    bool uwbCurrent = true;
    bool ranging = false;
    std::chrono::microseconds left = 10s;
    int hookCalls = 0;
};

TEST_F(FindingWorkRecordsTest, ConstructionRefusals) {
    bool holds = true;
    // Two ways to miss the same binding: a permission that is switched off, then one at revision 4
    // for a search at revision 3. Both must give the same error.
    expectError<StateError>([&] { FindingSearchWork([] { return true; }, searchLease(), permissionLease(false, 3, &holds), {}); },
                            kUnboundFindingSearch);
    expectError<StateError>([&] { FindingSearchWork([] { return true; }, searchLease(), permissionLease(true, 4, &holds), {}); },
                            kUnboundFindingSearch);

    struct UwbCase {
        const char* name;
        std::function<void(FindingUwbWork::Owner&)> change;
    };
    // The first three cases tie the peer token to the role: a seeker must not have one, a target
    // must have one and it must be well formed. The rest break a single value each.
    const std::vector<UwbCase> uwbCases = {
        {"a seeker with a peer token", [](auto& o) { o.peerToken = kPeerToken; }},
        {"a target without one", [](auto& o) { o.role = FindingUwbRole::target; }},
        {"a target with a malformed one", [](auto& o) { o.role = FindingUwbRole::target; o.peerToken = "short"; }},
        {"option revision -1", [](auto& o) { o.optionRevision = -1; }},
        {"an upper-case account", [](auto& o) { o.account = std::string(64, 'A'); }},
        {"a peer with a tab", [](auto& o) { o.peer = "a\tb"; }},
    };
    for (const auto& c : uwbCases) {
        SCOPED_TRACE(c.name);
        // A fresh valid owner for each case keeps one change from leaking into the next.
        auto owner = seeker();
        c.change(owner);
        expectError<ArgumentError>([&] { uwb(owner); }, kInvalidFindingUwbOwner);
    }
    // The accepted counterpart of the target cases above: the same role passes once a well-formed
    // token is present.
    auto target = seeker();
    target.role = FindingUwbRole::target;
    target.peerToken = kPeerToken;
    EXPECT_NO_THROW(uwb(target));
    // A malformed search ID is refused by the ID check with its own error type, not by the owner
    // check used for the other fields.
    auto badId = seeker();
    badId.id = "short";
    expectError<FormatError>([&] { uwb(badId); }, "Invalid inventory ID");

    const auto feedback = [&](bool sound, bool haptic, std::string peer) {
        FindingFeedbackWork(kAccount, std::move(peer), kKey, kSearch, kGrant, 3, sound, haptic, [] { return true; },
                            [] { return 5s; }, [] { return std::nullopt; }, {});
    };
    // Feedback needs at least one of sound and haptic. The peer name may have 128 characters but
    // not 129, so the next two checks sit on either side of that limit.
    expectError<ArgumentError>([&] { feedback(false, false, "alice"); }, kInvalidFindingFeedbackOwner);
    expectError<ArgumentError>([&] { feedback(true, false, std::string(129, 'p')); }, kInvalidFindingFeedbackOwner);
    EXPECT_NO_THROW(feedback(false, true, std::string(128, 'p')));
    // The account is the only thing wrong here; the same construction with kAccount succeeds in
    // the next test.
    expectError<ArgumentError>(
        [&] { FindingPointCaptureWork("owner", [] { return true; }, [] { return 5s; }, {}, {}); },
        kInvalidLocalPointOwner);
}

// Binds one handle to all four kinds of work, then tries to release each with a handle it does not
// hold. A refusal must leave the work running, and the right handle must end it.
TEST_F(FindingWorkRecordsTest, ForeignReleasesAreRefusedAndChangeNothing) {
    bool holds = true;
    FindingSearchWork search([] { return true; }, searchLease(), permissionLease(true, 3, &holds), {});
    auto ranged = uwb(seeker());
    FindingFeedbackWork feedback(kAccount, "alice", kKey, kSearch, kGrant, 3, true, false, [] { return true; },
                                 [] { return 5s; }, [] { return std::nullopt; }, {});
    FindingPointCaptureWork point(kAccount, [] { return true; }, [] { return 5s; }, {}, {});
    const NativeHandle bound = std::make_shared<int>(1);
    const NativeHandle other = std::make_shared<int>(2);
    // Asserted rather than expected: without a bound handle the refusals below would say nothing
    // about foreign ones.
    ASSERT_TRUE(search.bindNative(bound));
    ASSERT_TRUE(ranged.bindNative(bound, [] {}));
    ASSERT_TRUE(feedback.bindNative(bound, [] {}));
    ASSERT_TRUE(point.bindNative(bound, [] {}));
    struct Case {
        const char* name;
        std::function<void(const NativeHandle&)> release;
        std::function<bool()> current;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"search", [&](const NativeHandle& n) { search.release(n); }, [&] { return search.current(); },
         kForeignFindingSearchOwner},
        {"ultra-wideband", [&](const NativeHandle& n) { ranged.release(n); }, [&] { return ranged.current(); },
         kForeignFindingUwbOwner},
        {"feedback", [&](const NativeHandle& n) { feedback.release(n); }, [&] { return feedback.current(); },
         kForeignFindingFeedbackOwner},
        {"point capture", [&](const NativeHandle& n) { point.release(n); }, [&] { return point.current(); },
         kForeignLocalPointOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A different handle and a null one are both foreign. The work must still be current after
        // the two refusals.
        expectError<StateError>([&] { c.release(other); }, c.message);
        expectError<StateError>([&] { c.release(nullptr); }, c.message);
        EXPECT_TRUE(c.current());
        c.release(bound);
        EXPECT_FALSE(c.current());
        // Retired and unbound: nothing binds again.
        expectError<StateError>([&] { c.release(bound); }, c.message);
    }
    // All four works were retired in the loop, so they turn down even a handle they have never
    // seen.
    EXPECT_FALSE(search.bindNative(other));
    EXPECT_FALSE(ranged.bindNative(other, [] {}));
    EXPECT_FALSE(feedback.bindNative(other, [] {}));
    EXPECT_FALSE(point.bindNative(other, [] {}));
}

// A search work may end by a replaced lease, an explicit retire or a revoked permission, but its
// ultra-wideband callback must run a single time.
TEST_F(FindingWorkRecordsTest, TheUltraWidebandSideIsToldOnce) {
    bool holds = true;
    FindingSearchWork work([] { return true; }, searchLease(kSearch), permissionLease(true, 3, &holds), {});
    int released = 0;
    ASSERT_TRUE(work.claimUwbAttempt([&] { ++released; }));
    // The second claim is refused. Its callback would add 100, so the count of 1 below also proves
    // that it was never kept.
    EXPECT_FALSE(work.claimUwbAttempt([&] { released += 100; }));
    EXPECT_GT(work.remaining(), 0us);
    // Another search of the contact replaces this one's lease.
    searchLease("OtherOtherOtherOtherOthe");
    // Asking twice and then retiring gives three chances to run the callback, and it may take just
    // one.
    EXPECT_FALSE(work.current());
    EXPECT_FALSE(work.current());
    work.retire();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(work.remaining(), 0us);
    EXPECT_FALSE(work.bindNative(std::make_shared<int>(1)));

    FindingSearchWork revoked([] { return true; }, searchLease("ThirdThirdThirdThirdThir"),
                              permissionLease(true, 3, &holds), {});
    ASSERT_TRUE(revoked.claimUwbAttempt([&] { ++released; }));
    // The permission is withdrawn and then given back. The work must stay ended, since a retired
    // work does not revive, and the count goes from 1 to 2 for this second work.
    holds = false;
    EXPECT_FALSE(revoked.current());
    holds = true;
    EXPECT_FALSE(revoked.current());
    EXPECT_EQ(released, 2);
}

// A "no" from the ranging test means "not yet" until the first "yes"; after that, a "no" ends the
// work.
TEST_F(FindingWorkRecordsTest, RangingRetiresOnlyAfterAFirstYes) {
    auto work = uwb(seeker());
    int nativeRetired = 0;
    ASSERT_TRUE(work.bindNative(std::make_shared<int>(1), [&] { ++nativeRetired; }));
    EXPECT_FALSE(work.canRange());
    EXPECT_TRUE(work.current()) << "no before any yes keeps the work";
    ranging = true;
    EXPECT_TRUE(work.canRange());
    // The yes has been seen by now, so this no retires the work, running the hook and the native
    // retirement once each.
    ranging = false;
    EXPECT_FALSE(work.canRange());
    EXPECT_FALSE(work.current());
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(nativeRetired, 1);
    work.retire();
    EXPECT_EQ(hookCalls, 1) << "retired once";
}

// A hook that throws must not keep the native resource alive: the error still reaches the caller
// of retire, but the resource's own callback has run and the work is over.
TEST_F(FindingWorkRecordsTest, AFailingHookStillRetiresTheResource) {
    int nativeRetired = 0;
    FindingUwbWork work(seeker(), [] { return true; }, [] { return true; }, [] { return 5s; },
                        [] { throw StateError("hook failed"); }, {});
    ASSERT_TRUE(work.bindNative(std::make_shared<int>(1), [&] { ++nativeRetired; }));
    expectError<StateError>([&] { work.retire(); }, "hook failed");
    EXPECT_EQ(nativeRetired, 1);
    EXPECT_FALSE(work.current());
}

TEST_F(FindingWorkRecordsTest, TheTwentySecondWindowAtItsEdges) {
    struct Case {
        std::chrono::microseconds left;
        bool current;
    };
    // The window is open at the bottom and closed at the top: 1us and exactly 20s count as
    // current, while 0us and 20s + 1us do not.
    const Case cases[] = {{20s, true}, {20s + 1us, false}, {0us, false}, {1us, true}, {-1s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        left = c.left;
        auto ranged = uwb(seeker());
        EXPECT_EQ(ranged.current(), c.current);
        // Outside the window the remaining time reads as zero, not as the raw value: 20s + 1us and
        // -1s both give 0us.
        EXPECT_EQ(ranged.remaining(), c.current ? c.left : 0us);
        FindingFeedbackWork feedback(kAccount, "alice", kKey, kSearch, kGrant, 3, true, true, [] { return true; },
                                     [this] { return left; }, [] { return std::nullopt; }, {});
        EXPECT_EQ(feedback.current(), c.current);
        FindingPointCaptureWork point(kAccount, [] { return true; }, [this] { return left; }, {}, {});
        EXPECT_EQ(point.current(), c.current);
        EXPECT_EQ(point.remaining(), c.current ? c.left : 0us);
    }
}

TEST_F(FindingWorkRecordsTest, FeedbackSnapshots) {
    std::optional<FindingSignalReading> reading = FindingSignalReading{FindingSignalBand::warm, {}, 19s};
    left = 5s;
    FindingFeedbackWork work(kAccount, "alice", kKey, kSearch, kGrant, 3, true, false, [] { return true; },
                             [this] { return left; }, [&] { return reading; }, {});
    // The reading is 19s old and a reading counts for 20s, so 1s is left. That is shorter than the
    // 5s the work itself still has, and the shorter time is reported.
    EXPECT_EQ(work.snapshot(), (FindingFeedbackWork::State{FindingSignalBand::warm, 1s}));
    // At exactly 20s the reading has no time left, so there is no snapshot, yet the work goes on.
    reading->age = 20s;
    EXPECT_FALSE(work.snapshot());
    EXPECT_TRUE(work.current()) << "a stale reading is no failure";
    // A source that throws is treated differently from a stale reading: the caller gets an empty
    // snapshot instead of the exception, and the work ends.
    FindingFeedbackWork failing(kAccount, "alice", kKey, kSearch, kGrant, 3, true, false, [] { return true; },
                                [] { return 5s; },
                                []() -> std::optional<FindingSignalReading> { throw StateError("gone"); }, {});
    EXPECT_FALSE(failing.snapshot());
    EXPECT_FALSE(failing.current());
}

// Permission and control both use revision 0 here. The first ring ends by finish, the second by a
// lost permission.
TEST_F(FindingWorkRecordsTest, ARingWorkEndsWithItsCompletion) {
    auto permission =
        std::make_shared<const LocalFindingPermission>(true, kKey, kAccount, "alice", 0, kGrant);
    FindingControlFields fields;
    fields.grant = kGrant;
    bool allowed = true;
    FindingRingWork ring(permission, FindingControl(kSearch, FindingMethod::ring, 0, fields), kPeerToken,
                         [&] { return allowed; });
    EXPECT_TRUE(ring.current());
    ring.finish();
    EXPECT_FALSE(ring.current());
    FindingRingWork other(permission, FindingControl(kSearch, FindingMethod::ring, 0, fields), kPeerToken,
                          [&] { return allowed; });
    allowed = false;
    EXPECT_FALSE(other.current());
    // Allowing again must not bring the ring back, because the earlier no already ended it.
    allowed = true;
    EXPECT_FALSE(other.current());
}

}  // namespace
}  // namespace ulvox::finding::work_cases
