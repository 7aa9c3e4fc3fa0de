// The life every fenced native resource shares, as one table over the kinds
// (retired before any call, a joined close, an unconfirmed close retried
// with the next attempt, the fence sent once, a close that waits for calls
// joining meanwhile), the refresh fencing what lost its ground, the
// reservation bounds, and the search and ring lease calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

// Puts native leases through reserve, first native call, retire and close, and checks after each
// step which calls the double saw and whether the host still holds the slot. Each row of `kinds`
// supplies the native method names and the functions that reserve, use and look up one kind, so
// LeaseLifeTest can run the same tests on all rows. LeasesTest then covers what differs between
// kinds: parents, deadlines, limits, sequences and reply checks. Both classes claim the channel in
// SetUp, before anything is reserved. `host`, `native`, `now` and `reported` come from the shared
// fixture.
struct Kind {
    const char* name;
    const char* fence;
    const char* close;
    // The exact text a close fails with when the native side does not confirm it. It differs per
    // kind, so a new row needs its own.
    const char* closeMessage;
    std::function<std::shared_ptr<NativeFindingLease>(NativeHostTest&)> reserve;
    // Makes one native call. From then on the native side may hold something, so retiring has to
    // send a fence and closing needs a confirmation.
    std::function<void(NativeFindingLease&)> touch;
    // Tells whether the host still keeps the slot. Search and ring allow many leases, so their
    // rows compare a count with 1; the others have a single slot and compare a pointer with null.
    std::function<bool(NativeHostTest&)> held;
};

// The using-declarations make these members public here, because the lambdas in `kinds` are not
// members of the fixture and could not reach protected ones.
class Fixture : public NativeHostTest {
public:
    using NativeHostTest::feedbackWork;
    using NativeHostTest::host;
    using NativeHostTest::ringWork;
    using NativeHostTest::searchWork;
    using NativeHostTest::uwbWork;
};

std::vector<Kind> kinds() {
    return {
        {"search", "fenceSearch", "closeSearch", "Finding search release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             // The cast holds because the tests pass themselves as `t`, and LeaseLifeTest derives
             // from Fixture. Running the table from another class would break it.
             auto& f = static_cast<Fixture&>(t);
             return f.host->reserveSearch(f.searchWork(), {}, {}, {});
         },
         [](NativeFindingLease& lease) {
             // This downcast relies on a row's `touch` being given just the lease its own
             // `reserve` made.
             runTask(awaitResult(static_cast<NativeFindingSearch&>(lease).prepare()));
         },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->searchCount() == 1; }},
        {"ring", "fenceRing", "closeRing", "Finding native ring release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             auto& f = static_cast<Fixture&>(t);
             return f.host->reserveRing(f.ringWork(), {}, {}, {});
         },
         [](NativeFindingLease& lease) {
             // Ring preparation asks a caller's check whether the work still stands. Answering
             // false would retire the lease, so the row answers true.
             runTask(awaitResult(static_cast<NativeFindingRing&>(lease).prepare([] { return true; })));
         },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->ringCount() == 1; }},
        {"uwb", "fenceUwb", "closeUwb", "Finding UWB release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             auto& f = static_cast<Fixture&>(t);
             // A seeker takes neither offer nor body; passing an offer would throw, as
             // UwbReservationChecks shows.
             return f.host->reserveUwb(f.uwbWork(FindingUwbRole::seeker), [] { return 0us; }, std::nullopt,
                                       std::nullopt);
         },
         [](NativeFindingLease& lease) { runTask(awaitResult(static_cast<NativeFindingUwb&>(lease).prepare())); },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->uwb() != nullptr; }},
        {"feedback", "fenceFeedback", "closeFeedback", "Finding feedback release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             auto& f = static_cast<Fixture&>(t);
             return f.host->reserveFeedback(f.feedbackWork(), {});
         },
         [](NativeFindingLease& lease) { runTask(awaitResult(static_cast<NativeFindingFeedback&>(lease).update())); },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->feedback() != nullptr; }},
        {"lost", "fenceLost", "closeLost", "Lost indication release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             auto& f = static_cast<Fixture&>(t);
             return f.host->reserveLost(std::make_shared<SteeredLostSession>(), {"Lost", "Help", "Stop", false});
         },
         [](NativeFindingLease& lease) { runTask(awaitResult(static_cast<NativeFindingLost&>(lease).prepare())); },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->lost() != nullptr; }},
        {"uwbPermission", "fenceUwbPermission", "closeUwbPermission", "Finding UWB permission release unconfirmed",
         [](NativeHostTest& t) -> std::shared_ptr<NativeFindingLease> {
             auto& f = static_cast<Fixture&>(t);
             return f.host->reserveUwbPermission([] { return true; });
         },
         [](NativeFindingLease& lease) {
             runTask(awaitResult(static_cast<NativeFindingUwbPermission&>(lease).request()));
         },
         [](NativeHostTest& t) { return static_cast<Fixture&>(t).host->uwbPermission() != nullptr; }},
    };
}

class LeaseLifeTest : public Fixture, public ::testing::WithParamInterface<Kind> {
protected:
    // A fatal failure in SetUp skips the test body, so no test goes on with an unclaimed host.
    void SetUp() override { ASSERT_TRUE(claim()); }
};

TEST_P(LeaseLifeTest, RetiredBeforeAnyCallClosesWithoutOne) {
    auto lease = GetParam().reserve(*this);
    ASSERT_TRUE(lease);
    // The claim in SetUp made calls of its own. Without clearing them the empty list below would
    // prove nothing about the lease.
    native.clearCalls();
    lease->retire();
    // As nothing native was started, closing finishes locally, without fence or close call, and
    // still frees the slot.
    runTask(awaitResult(lease->close()));
    EXPECT_TRUE(native.calls().empty());
    EXPECT_TRUE(lease->closed());
    EXPECT_FALSE(GetParam().held(*this));
}

TEST_P(LeaseLifeTest, ASecondCloseJoinsTheFirst) {
    auto lease = GetParam().reserve(*this);
    GetParam().touch(*lease);
    // Holding the reply keeps the first close open while the second one arrives.
    native.hold(GetParam().close);
    const SharedResult<void> first = lease->close();
    const SharedResult<void> second = lease->close();
    // Both callers share one result, so they see the same outcome and a single close call goes
    // out.
    EXPECT_TRUE(first.sameAs(second));
    native.release(GetParam().close);
    runTask(awaitResult(second));
    EXPECT_EQ(native.count(GetParam().close), 1u);
    EXPECT_EQ(native.count(GetParam().fence), 1u);
    // Closed: a later close completes at once and sends nothing.
    runTask(awaitResult(lease->close()));
    EXPECT_EQ(native.count(GetParam().close), 1u);
}

TEST_P(LeaseLifeTest, AnUnconfirmedCloseKeepsTheSlotAndRetriesWithTheNextAttempt) {
    auto lease = GetParam().reserve(*this);
    GetParam().touch(*lease);
    // Two failures give three attempts: the first two closes end with the kind's message, and the
    // third, sent with attempt 2, succeeds. Numbering starts at 0, so the second close carries
    // attempt 1.
    native.failCloses(2);
    EXPECT_EQ(messageOf(lease->close()), GetParam().closeMessage);
    // Until the close is confirmed the native resource may still be in use, so the slot stays
    // taken and the lease is retired but not closed.
    EXPECT_TRUE(GetParam().held(*this));
    EXPECT_TRUE(lease->retired());
    EXPECT_FALSE(lease->closed());
    EXPECT_EQ(messageOf(lease->close()), GetParam().closeMessage);
    EXPECT_EQ(native.last(GetParam().close)->arguments.get("attempt"), Value(1));
    // messageOf returns an empty string when the result finished without an error.
    EXPECT_EQ(messageOf(lease->close()), "");
    EXPECT_EQ(native.last(GetParam().close)->arguments.get("attempt"), Value(2));
    EXPECT_FALSE(GetParam().held(*this));
    // Three close attempts share one fence: retrying repeats the close call alone.
    EXPECT_EQ(native.count(GetParam().fence), 1u);
}

TEST_P(LeaseLifeTest, TheFenceIsSentOnceAndItsFailureOnlyReported) {
    auto lease = GetParam().reserve(*this);
    GetParam().touch(*lease);
    // The fence gets no confirmation. Retiring has no result to carry that failure, so it has to
    // come out through `reported`.
    native.withhold(GetParam().fence);
    lease->retire();
    lease->retire();
    // The report arrives asynchronously, so pending work must run before the counts are read.
    settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(native.count(GetParam().fence), 1u);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("retirement unconfirmed"), std::string::npos);
    // An unconfirmed fence does not stand in the way of a later close, which succeeds and does not
    // send the fence again.
    EXPECT_EQ(messageOf(lease->close()), "");
    EXPECT_EQ(native.count(GetParam().fence), 1u);
}

TEST_P(LeaseLifeTest, ACloseWaitsForCallsThatJoinedMeanwhile) {
    auto lease = GetParam().reserve(*this);
    GetParam().touch(*lease);
    // Closing retires the lease first and thereby sends the fence. Held open, that fence counts as
    // the one pending call, and the close call may not leave before it is answered.
    native.hold(GetParam().fence);
    const SharedResult<void> closing = lease->close();
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(lease->pendingCalls(), 1u);
    EXPECT_EQ(native.count(GetParam().close), 0u);
    native.release(GetParam().fence);
    runTask(awaitResult(closing));
    ASSERT_GE(native.calls().size(), 2u);
    // The close must be the last call, or native work could still arrive for a resource that was
    // already released.
    EXPECT_EQ(native.calls().back().method, GetParam().close);
}

// The kind's name becomes the end of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, LeaseLifeTest, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

class LeasesTest : public Fixture {
protected:
    void SetUp() override { ASSERT_TRUE(claim()); }
    // Takes the counter as a pointer, which is copied into the coroutine, so nothing depends on
    // the calling lambda staying alive. The counter itself must outlive the task.
    static QCoro::Task<void> counting(int* counter) {
        ++*counter;
        co_return;
    }
};

TEST_F(LeasesTest, ASearchLeaseTakesItsUwbLeaseWithIt) {
    auto work = searchWork();
    auto search = host->reserveSearch(work, {}, {}, {});
    runTask(awaitResult(search->prepare()));
    const Bytes offer = FindingFiraOffer(5, Bytes{1, 2}, 7, Bytes(16, 3)).encode();
    // Passing the search's token as parent is what ties the UWB lease to that search.
    auto uwb = host->reserveUwb(uwbWork(FindingUwbRole::target, work->token()), [] { return 0us; }, offer,
                                std::string("Alice is near"));
    ASSERT_TRUE(uwb);
    runTask(awaitResult(uwb->prepare()));
    // Retiring the parent reaches the child at once, before any close is asked for.
    search->retire();
    EXPECT_TRUE(uwb->retired());
    runTask(awaitResult(search->close()));
    EXPECT_TRUE(uwb->closed());
    std::vector<std::string> closes;
    for (const auto& call : native.calls()) {
        // Position 0 with a result of 0 means the name starts with "close", which leaves out
        // fences and preparations.
        if (call.method.rfind("close", 0) == 0) closes.push_back(call.method);
    }
    // The child is closed before its parent, so the native search is not released under a UWB
    // session that still runs on it.
    EXPECT_EQ(closes, (std::vector<std::string>{"closeUwb", "closeSearch"}));
    EXPECT_EQ(host->uwb(), nullptr);
}

TEST_F(LeasesTest, TheNativeSideEndsLeasedWorkAtItsDeadline) {
    auto work = searchWork();
    auto search = host->reserveSearch(work, {}, {}, {});
    runTask(awaitResult(search->prepare()));
    const auto deadline = native.deadlineOf(work->token());
    ASSERT_TRUE(deadline);
    // 20 s of the search's lifetime, on the native clock: its last millisecond.
    EXPECT_EQ(*deadline, native.clockMs + 20000 - 1);
    // With the clock at T the deadline is T + 19999. Advancing by 19999 lands exactly on it and
    // the work still runs; one more millisecond passes it and the double ends the work by itself.
    native.advance(20000 - 1);
    EXPECT_FALSE(native.ended(work->token()));
    native.advance(1);
    EXPECT_TRUE(native.ended(work->token()));
    runTask(awaitResult(search->close()));
}

TEST_F(LeasesTest, ClosingTheHostClosesEveryLeaseAndFreesTheChannel) {
    auto search = host->reserveSearch(searchWork(), {}, {}, {});
    auto ring = host->reserveRing(ringWork(), {}, {}, {});
    auto feedback = host->reserveFeedback(feedbackWork(), {});
    runTask(awaitResult(search->prepare()));
    runTask(awaitResult(ring->prepare([] { return true; })));
    // Search and ring were prepared and need a native close each. The feedback lease was reserved
    // but never updated, so it is closed without a call.
    runTask(host->close());
    EXPECT_TRUE(search->closed());
    EXPECT_TRUE(ring->closed());
    EXPECT_TRUE(feedback->closed());
    EXPECT_EQ(native.count("closeSearch"), 1u);
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_EQ(native.count("closeFeedback"), 0u);
    EXPECT_FALSE(host->registered());
    EXPECT_FALSE(host->available());
    // A refresh on a closed host answers false instead of failing.
    EXPECT_FALSE(runTask(awaitResult(host->refresh())));
    // The closed host object still exists here, so the new claim succeeds because close gave the
    // channel back, not because a destructor did.
    auto next = makeHost();
    EXPECT_TRUE(runTask(awaitResult(next->initialize())));
}

TEST_F(LeasesTest, ALeaseOutlivingItsHostIsNoLongerCurrent) {
    auto search = host->reserveSearch(searchWork(), {}, {}, {});
    runTask(awaitResult(search->prepare()));
    // The test's pointer keeps the lease alive but not the host. Renewing and closing must then
    // end in an error message instead of reaching for a host that is gone.
    host.reset();
    EXPECT_FALSE(search->current());
    EXPECT_EQ(messageOf(search->renew()), kFindingSearchRetired);
    EXPECT_EQ(messageOf(search->close()), kFindingNativeHostClosed);
}

TEST_F(LeasesTest, RefreshFencesWhatLostItsGround) {
    int ringStops = 0;
    int searchStops = 0;
    int feedbackRetired = 0;
    bool beaconRetired = false;
    // The callbacks count how often each owner is told to stop. A refresh that merely marked the
    // lease as retired would leave the owner's work running.
    auto ring = host->reserveRing(ringWork(), {}, [&ringStops] { return counting(&ringStops); }, {});
    auto search = host->reserveSearch(searchWork(), {}, [&searchStops] { return counting(&searchStops); }, {});
    auto feedback = host->reserveFeedback(feedbackWork(), [&feedbackRetired] { return counting(&feedbackRetired); });
    auto uwb = host->reserveUwb(uwbWork(FindingUwbRole::seeker), [] { return 0us; }, std::nullopt, std::nullopt);
    auto beacon = host->reserveBeacon("Beacon", "On", [&beaconRetired] { beaconRetired = true; });
    // The double now answers that it is not ready, which takes the ground from ring, search and
    // beacon in a single refresh.
    native.state.set("ready", false);
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(ring->retired());
    EXPECT_TRUE(search->retired());
    EXPECT_TRUE(beaconRetired);
    EXPECT_EQ(ringStops, 1);
    EXPECT_EQ(searchStops, 1);
    // Feedback and UWB do not need the host ready.
    EXPECT_FALSE(feedback->retired());
    EXPECT_FALSE(uwb->retired());
    // Feedback and UWB hang on their own capability flags, so they fall when these go.
    native.state.set("canFeedback", false);
    native.state.set("canUwb", false);
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(feedback->retired());
    EXPECT_EQ(feedbackRetired, 1);
    EXPECT_TRUE(uwb->retired());
    // A ring already retired is not stopped twice.
    EXPECT_FALSE(refresh());
    EXPECT_EQ(ringStops, 1);
    // Retired leases still hold their slots, so each is closed while the host and the double can
    // answer.
    for (const auto& lease : std::vector<std::shared_ptr<NativeFindingLease>>{ring, search, feedback, uwb}) {
        runTask(awaitResult(lease->close()));
    }
    runTask(awaitResult(beacon->close()));
}

TEST_F(LeasesTest, FeedbackReservations) {
    auto work = feedbackWork();
    auto feedback = host->reserveFeedback(work, {});
    // Other work is refused as well, because a host has one feedback slot.
    expectError<StateError>([&] { host->reserveFeedback(feedbackWork(), {}); }, kFindingFeedbackUnavailable);
    // The same work on another host's channel: already owned.
    PlatformChannels otherChannels;
    testing::FindingNativeDouble otherNative(otherChannels);
    FindingNativeHost::Options options;
    options.platformSupported = true;
    // Both hosts get the same `ownership`. That shared record is how the second host, whose own
    // slot is free, learns that the work is already taken.
    auto other = FindingNativeHost::create(otherChannels, kAccount, {}, ownership, options);
    ASSERT_TRUE(runTask(awaitResult(other->initialize())));
    expectError<StateError>([&] { other->reserveFeedback(work, {}); }, kFindingFeedbackAlreadyOwned);
    runTask(awaitResult(feedback->close()));
}

TEST_F(LeasesTest, SearchReservationBounds) {
    std::vector<std::shared_ptr<NativeFindingSearch>> held;
    // One peer may hold 100 searches: alice fills numbers 0 to 99 and her next one is refused.
    for (int n = 0; n < 100; ++n) held.push_back(host->reserveSearch(searchWork("alice", n), {}, {}, {}));
    expectError<StateError>([&] { host->reserveSearch(searchWork("alice", 100), {}, {}, {}); },
                            kFindingSearchReservationUnavailable);
    for (int n = 100; n < 1000; ++n) {
        // Dividing by 100 spreads the numbers over nine more peers: 100 to 199 go to peer1 and 900
        // to 999 to peer9. Each gets 100, which with alice makes 1000 without any peer going over
        // its own limit.
        held.push_back(host->reserveSearch(searchWork("peer" + std::to_string(n / 100), n), {}, {}, {}));
    }
    EXPECT_EQ(host->searchCount(), 1000u);
    // zoe holds nothing yet, so this refusal comes from the total of 1000.
    expectError<StateError>([&] { host->reserveSearch(searchWork("zoe", 1000), {}, {}, {}); },
                            kFindingSearchReservationUnavailable);
    auto again = searchWork("zoe", 1001);
    // Closing a lease that was never prepared also frees its place: 1000 falls to 999, and `again`
    // fills it.
    runTask(awaitResult(held.back()->close()));
    EXPECT_TRUE(host->reserveSearch(again, {}, {}, {}));
    expectError<StateError>([&] { host->reserveSearch(again, {}, {}, {}); }, kFindingSearchReservationUnavailable);
}

TEST_F(LeasesTest, RingReservationBounds) {
    // The returned pointers are dropped at once. The host keeps the leases itself, otherwise the
    // next reservation would find room.
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(host->reserveRing(ringWork("alice", n), {}, {}, {}));
    expectError<StateError>([&] { host->reserveRing(ringWork("alice", 100), {}, {}, {}); },
                            kFindingNativeReservationUnavailable);
    // The same split as for searches: peer1 to peer9 with 100 rings each bring the total to 1000.
    for (int n = 100; n < 1000; ++n) {
        ASSERT_TRUE(host->reserveRing(ringWork("peer" + std::to_string(n / 100), n), {}, {}, {}));
    }
    expectError<StateError>([&] { host->reserveRing(ringWork("zoe", 1000), {}, {}, {}); },
                            kFindingNativeReservationUnavailable);
    expectError<StateError>([&] { host->reserveRing(ringWork("alice", 1, FindingMethod::ringStop), {}, {}, {}); },
                            kFindingNativeReservationUnavailable);
}

TEST_F(LeasesTest, UwbReservationChecks) {
    const Bytes offer = FindingFiraOffer(5, Bytes{1, 2}, 7, Bytes(16, 3)).encode();
    auto work = searchWork();
    auto search = host->reserveSearch(work, {}, {}, {});
    struct Case {
        const char* name;
        FindingUwbRole role;
        std::optional<Bytes> offer;
        std::optional<std::string> body;
    };
    const std::vector<Case> refused{
        {"a target without an offer", FindingUwbRole::target, std::nullopt, std::string("near")},
        {"a target without a body", FindingUwbRole::target, offer, std::nullopt},
        {"a body of 257 characters", FindingUwbRole::target, offer, std::string(257, 'x')},
        {"a body of blanks", FindingUwbRole::target, offer, std::string("  \t ")},
        {"a seeker with an offer", FindingUwbRole::seeker, offer, std::nullopt},
    };
    // Wrong arguments throw, while a reservation that finds no ground or no free slot returns
    // null, as checked further down. Callers have to handle both.
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        expectError<ArgumentError>(
            [&] {
                // Targets get the token of a live search, so the offer or the body is the sole
                // reason for the refusal.
                const auto parent = entry.role == FindingUwbRole::target ? std::optional(work->token()) : std::nullopt;
                host->reserveUwb(uwbWork(entry.role, parent), [] { return 0us; }, entry.offer, entry.body);
            },
            kInvalidFindingUwbPreparation);
    }
    // Offer and body are in order here, and 256 characters is the longest body taken. The parent
    // token belongs to no reserved search, so there is no ground for the lease.
    EXPECT_EQ(host->reserveUwb(uwbWork(FindingUwbRole::target, std::string("GoneGoneGoneGoneGoneGone")),
                               [] { return 0us; }, offer, std::string(256, 'x')),
              nullptr);
    EXPECT_EQ(host->reserveUwb(uwbWork(FindingUwbRole::seeker, std::nullopt, 8), [] { return 0us; }, std::nullopt,
                               std::nullopt),
              nullptr);
    auto target = host->reserveUwb(uwbWork(FindingUwbRole::target, work->token()), [] { return 0us; }, offer,
                                   std::string(256, 'x'));
    ASSERT_TRUE(target);
    // The target above occupies the single UWB slot, so a seeker that would otherwise be accepted
    // gets null.
    EXPECT_EQ(host->reserveUwb(uwbWork(FindingUwbRole::seeker), [] { return 0us; }, std::nullopt, std::nullopt),
              nullptr);
    runTask(awaitResult(search->close()));
    EXPECT_TRUE(target->closed());
}

TEST_F(LeasesTest, PointCaptureReplies) {
    auto capture = host->reservePointCapture(pointWork(), {});
    expectError<StateError>([&] { host->reservePointCapture(pointWork(), {}); }, kLocalPointCaptureUnavailable);
    const SharedLocation fix = runTask(awaitResult(capture->capture()));
    EXPECT_EQ(fix.latitudeE7(), 488584000);
    // A complete reply ends the capture by itself: the lease closes, the slot is free and no
    // closePoint is sent.
    EXPECT_TRUE(capture->closed());
    EXPECT_EQ(host->pointCapture(), nullptr);
    EXPECT_EQ(native.count("closePoint"), 0u);

    // The last argument limits the edit to one reply. The sequence in it does not match the
    // request, so the host cannot tell what became of its capture. It sends the fence and needs a
    // confirmed close.
    native.edit("capturePoint", [](ValueMap& reply, const ValueMap&) { reply.set("requestSequence", 1); }, 1);
    auto second = host->reservePointCapture(pointWork(), {});
    EXPECT_EQ(messageOf(second->capture()), kLocalPointTransferUnconfirmed);
    settle();
    EXPECT_EQ(native.count("fencePoint"), 1u);
    runTask(awaitResult(second->close()));
    EXPECT_EQ(native.count("closePoint"), 1u);

    // This reply belongs to the request but its fix lacks the other fields. The native side has
    // answered, so the lease can close at once although the caller gets an error.
    native.edit("capturePoint", [](ValueMap& reply, const ValueMap&) { reply.set("fix", ValueMap{{"latitudeE7", 1}}); },
                1);
    auto third = host->reservePointCapture(pointWork(), {});
    EXPECT_EQ(messageOf(third->capture()), kLocalPointTransferRetired);
    EXPECT_TRUE(third->closed());
    EXPECT_EQ(host->pointCapture(), nullptr);
}

TEST_F(LeasesTest, SearchLeaseCallsAtTheEdgeOfTheRemainingTime) {
    auto work = searchWork();
    auto search = host->reserveSearch(work, {"Searching", "Alice", "Stop", "Revoke", false}, {}, {});
    // Of the 20 s one millisecond is left, which is still sent. The deadline names the last valid
    // millisecond: clock + 1 - 1, the clock itself.
    now += 20s - 1ms;
    runTask(awaitResult(search->prepare()));
    const auto prepared = native.last("prepareSearch");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->arguments.get("remainingMs"), Value(1));
    EXPECT_EQ(prepared->arguments.get("title"), Value("Searching"));
    EXPECT_EQ(prepared->arguments.get("deadlineMs"), Value(native.clockMs));

    auto late = searchWork("bob", 1);
    auto lateSearch = host->reserveSearch(late, {}, {}, {});
    // Now the time is used up completely. The lease must notice this before sending, so no
    // prepareSearch may appear after the calls are cleared.
    now += 20s;
    native.clearCalls();
    EXPECT_EQ(messageOf(lateSearch->prepare()), kFindingSearchRetired);
    EXPECT_EQ(native.count("prepareSearch"), 0u);
}

TEST_F(LeasesTest, SearchRenewalsCatchUpAndCheckTheSequence) {
    auto work = searchWork();
    auto search = host->reserveSearch(work, {}, {}, {});
    runTask(awaitResult(search->prepare()));
    // Moves the work to sequence 2, which the renewal below sends first.
    renewSearch(work, 2);
    native.hold("renewSearch");
    const SharedResult<void> renewal = search->renew();
    // Lets the call with sequence 2 leave before the work moves on; otherwise a single call could
    // carry the newest sequence.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    renewSearch(work, 3);
    renewSearch(work, 4);
    native.release("renewSearch");
    runTask(awaitResult(renewal));
    // When the reply to 2 arrives, the work stands at 4. One more call with 4 catches up and 3 is
    // skipped, so two calls are enough and both are covered by the one result.
    EXPECT_EQ(native.count("renewSearch"), 2u);
    EXPECT_EQ(native.last("renewSearch")->arguments.get("sequence"), Value(4));
    EXPECT_EQ(search->confirmedSequence(), 4);

    renewSearch(work, 5);
    // The work is at 5 but the reply echoes 4. An answer for an older sequence must not count as
    // confirmation.
    native.edit("renewSearch", [](ValueMap& reply, const ValueMap&) { reply.set("sequence", 4); }, 1);
    EXPECT_EQ(messageOf(search->renew()), "Finding search renewSearch unconfirmed");
    runTask(awaitResult(search->close()));
}

TEST_F(LeasesTest, RingCallsNeedTheirPreparationAndTheirSlot) {
    auto ring = host->reserveRing(ringWork(), {"Ring", "Alice rings", "Stop", "Revoke", true}, {}, {});
    // Sounding needs a confirmed preparation first; without one it fails.
    EXPECT_EQ(messageOf(ring->sound([] { return true; })), kFindingNativeSoundUnavailable);
    runTask(awaitResult(ring->prepare([] { return true; })));
    EXPECT_EQ(native.last("prepareRing")->arguments.get("rtl"), Value(true));
    runTask(awaitResult(ring->sound([] { return true; })));
    const auto sound = native.last("soundRing");
    EXPECT_EQ(sound->arguments.get("maximumMs"), Value(120000));
    EXPECT_EQ(sound->arguments.get("rampMs"), Value(1000));
    // A ring that already sounds completes the second request without another native call.
    runTask(awaitResult(ring->sound([] { return true; })));
    EXPECT_EQ(native.count("soundRing"), 1u);

    auto refused = host->reserveRing(ringWork("bob", 1), {}, {}, {});
    // The check answers false, so the work is given up and the lease retires along with the error.
    EXPECT_EQ(messageOf(refused->prepare([] { return false; })), kFindingNativeWorkRetired);
    EXPECT_TRUE(refused->retired());
    native.withhold("prepareRing", 1);
    auto unconfirmed = host->reserveRing(ringWork("bob", 2), {}, {}, {});
    EXPECT_EQ(messageOf(unconfirmed->prepare([] { return true; })), "Finding native prepareRing unconfirmed");
}

TEST_F(LeasesTest, TheBeaconNotice) {
    bool retired = false;
    auto beacon = host->reserveBeacon("Beacon", "On air", [&retired] { retired = true; });
    expectError<StateError>([&] { host->reserveBeacon("Beacon", "Again", {}); }, kBeaconNoticeOwnerUnavailable);
    // Reserving is not enough: the notice becomes current once its preparation is confirmed.
    EXPECT_FALSE(beacon->current());
    runTask(awaitResult(beacon->prepare([] { return true; })));
    EXPECT_TRUE(beacon->current());
    EXPECT_TRUE(beacon->radioCurrent());
    // "beaconEnded" needs the echo rule: without "version" 1 it is ignored.
    ValueMap ended = beacon->binding();
    ended.set("retired", true);
    callApplication("beaconEnded", ended);
    EXPECT_FALSE(retired);
    ended.set("version", 1);
    callApplication("beaconEnded", ended);
    EXPECT_TRUE(retired);
    EXPECT_FALSE(beacon->current());
    // Just one close goes unconfirmed. The host keeps the same beacon object in its slot, and
    // closing it again releases it.
    native.withhold("closeBeacon", 1);
    EXPECT_EQ(messageOf(beacon->close()), kBeaconNoticeClosureUnconfirmed);
    EXPECT_EQ(host->beacon(), beacon);
    runTask(awaitResult(beacon->close()));
    EXPECT_EQ(host->beacon(), nullptr);

    auto unprepared = host->reserveBeacon("Beacon", "Later", {});
    native.clearCalls();
    // Nothing was shown natively, so this close sends no call and simply frees the slot.
    runTask(awaitResult(unprepared->close()));
    EXPECT_TRUE(native.calls().empty());
    EXPECT_EQ(host->beacon(), nullptr);
}

TEST_F(LeasesTest, FeedbackUpdatesCarryTheBandOnlyWithEnoughTimeLeft) {
    // The feedback work takes its reading and its time left from the fixture, so changing
    // `reading` or `feedbackLeft` steers the next update.
    reading = FindingSignalReading{FindingSignalBand::warm, FindingSignalTrend::steady, 0us};
    auto feedback = host->reserveFeedback(feedbackWork(), {});
    // The first update goes out as prepareFeedback with sequence 0; later ones use updateFeedback.
    runTask(awaitResult(feedback->update()));
    auto prepared = native.last("prepareFeedback");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->arguments.get("sequence"), Value(0));
    EXPECT_EQ(prepared->arguments.get("band"), Value(1));
    // A reading 19 s old with 5 s left: 1 s on the native side.
    reading->age = 19s;
    // The smaller of two limits counts: the reading has 20 s - 19 s = 1 s left, the work 5 s. So
    // 1000 ms are sent, and the deadline is the clock plus 999.
    feedbackLeft = 5s;
    runTask(awaitResult(feedback->update()));
    EXPECT_EQ(native.last("updateFeedback")->arguments.get("remainingMs"), Value(1000));
    EXPECT_EQ(native.last("updateFeedback")->arguments.get("deadlineMs"), Value(native.clockMs + 999));
    // One millisecond is too short to show a band. The update still goes out with 0 and without
    // band or deadline, so the native side does not keep the earlier band.
    feedbackLeft = 1ms;
    runTask(awaitResult(feedback->update()));
    auto updated = native.last("updateFeedback");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->arguments.get("remainingMs"), Value(0));
    EXPECT_FALSE(updated->arguments.contains("band"));
    EXPECT_FALSE(updated->arguments.contains("deadlineMs"));
    runTask(awaitResult(feedback->close()));
}

}  // namespace
}  // namespace ulvox::finding::native_test
