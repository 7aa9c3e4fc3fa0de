// The ultra-wideband lease and its native clock: the numbering of lease
// calls and their confirmation, the preparation of both roles, one start
// per answer, the sequence a start may cross, readings that are ignored or
// retire the ranging, and the clock's anchor, bounds and retirement.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

// Drives a ranging lease against a fake native side, then checks its clock alone with hand-set
// times. The fixture claims the host, reserves a seeker lease and feeds readings in as native
// calls, so a test judges by the lease's state and by the calls the fake recorded. A target lease
// needs a search reserved first, whose token it carries as its parent. The clock tests share no
// state with the fixture: each holds its own time, and what a clock has already accepted limits
// what it takes next.
const Bytes kAnswer = FindingFiraAnswer(Bytes{7, 8}).encode();

class UwbTest : public NativeHostTest {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs on a host that
    // was not claimed.
    void SetUp() override { ASSERT_TRUE(claim()); }

    std::shared_ptr<NativeFindingUwb> seeker() {
        auto uwb = host->reserveUwb(uwbWork(FindingUwbRole::seeker), [this] { return readingClock; }, std::nullopt,
                                    std::nullopt);
        EXPECT_TRUE(uwb);
        return uwb;
    }
    // No prepare() is called first: on a fresh lease, start() with an answer is enough to reach
    // the started state.
    std::shared_ptr<NativeFindingUwb> started() {
        auto uwb = seeker();
        runTask(awaitResult(uwb->start(kAnswer)));
        EXPECT_TRUE(uwb->started());
        return uwb;
    }
    // Starts from the lease's own binding, so the call is matched to that lease. The fields are
    // taken as Value so that a case can pass a wrong type, such as text for a distance. No result
    // comes back; callers look at changes(), reading() or retired().
    void reading(const NativeFindingUwb& uwb, Value sequence, Value sample, Value distance) {
        ValueMap call = uwb.binding();
        call.set("version", 1);
        call.set("sequence", std::move(sequence));
        call.set("sampleNanos", std::move(sample));
        call.set("distanceMeters", std::move(distance));
        callApplication("uwbReading", call);
    }
    void closeAll() {
        // The host may hold no lease any more, and then there is nothing to close.
        if (auto uwb = host->uwb()) runTask(awaitResult(uwb->close()));
    }

    // Stays at 100 s in these tests, so an age of 501 us puts a reading at 99,999,499 us.
    std::chrono::microseconds readingClock = 100s;
};

TEST_F(UwbTest, TheSeekerPreparesAnOfferWithSequenceZero) {
    auto uwb = seeker();
    const auto parameters = runTask(awaitResult(uwb->prepare()));
    const auto sent = native.last("prepareUwb");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->arguments.get("sequence"), Value(0));
    EXPECT_EQ(sent->arguments.get("role"), Value("seeker"));
    EXPECT_FALSE(sent->arguments.contains("sessionKey"));
    const auto offer = FindingFiraOffer::decode(parameters->view());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->channel(), 9);
    EXPECT_EQ(offer->peerAddress(), (Bytes{0x0a, 0x0b}));
    // Retirement overwrites the local parameters.
    uwb->retire();
    // The test still holds the buffer the lease handed out, so the zeros show that it was wiped in
    // place.
    for (std::size_t i = 0; i < parameters->size(); ++i) EXPECT_EQ(parameters->data()[i], 0);
    closeAll();
}

TEST_F(UwbTest, APreparedReplyWithAnotherSequenceRetires) {
    // The first lease call has sequence 0, so a reply that says 1 confirms some other call.
    native.edit("prepareUwb", [](ValueMap& reply, const ValueMap&) { reply.set("sequence", 1); });
    auto uwb = seeker();
    EXPECT_EQ(messageOf(uwb->prepare()), kFindingUwbResponseUnconfirmed);
    EXPECT_TRUE(uwb->retired());
    // A failed preparation stays failed.
    EXPECT_EQ(messageOf(uwb->prepare()), kFindingUwbResponseUnconfirmed);
    EXPECT_EQ(native.count("prepareUwb"), 1u);
    closeAll();
}

TEST_F(UwbTest, OneMillisecondLeftIsRefusedUnsent) {
    uwbLeft = 1ms;
    auto uwb = seeker();
    EXPECT_EQ(messageOf(uwb->prepare()), kFindingUwbLeaseUnavailable);
    EXPECT_EQ(native.count("prepareUwb"), 0u);
    EXPECT_TRUE(uwb->retired());
    // Nothing was sent to the native side, so closing has nothing to undo there.
    runTask(awaitResult(uwb->close()));
    EXPECT_EQ(native.count("closeUwb"), 0u);
}

TEST_F(UwbTest, TheTargetKeepsTheOffersChannel) {
    const Bytes offer = FindingFiraOffer(5, Bytes{1, 2}, 7, Bytes(16, 3)).encode();
    auto work = searchWork();
    // The search comes first because the target's work names its token as the parent.
    auto search = host->reserveSearch(work, {}, {}, {});
    auto uwb = host->reserveUwb(uwbWork(FindingUwbRole::target, work->token()), [] { return 0us; }, offer,
                                std::string("Alice is near"));
    // The fake answers with channel 9 where the offer says 5. The request itself carried 5, so it
    // is the reply that fails the preparation.
    native.edit("prepareUwb", [](ValueMap& reply, const ValueMap&) { reply.set("channel", 9); }, 1);
    EXPECT_EQ(messageOf(uwb->prepare()), kFindingUwbParametersChanged);
    const auto sent = native.last("prepareUwb");
    EXPECT_EQ(sent->arguments.get("channel"), Value(5));
    EXPECT_EQ(sent->arguments.get("preciseBody"), Value("Alice is near"));
    EXPECT_EQ(sent->arguments.get("parentToken"), Value(work->token()));
    runTask(awaitResult(search->close()));
}

// The roles mirror each other: a seeker must be given an answer, a target must be given none. A
// refused start leaves the lease usable, which is why the same seeker and the same target can
// start afterwards.
TEST_F(UwbTest, StartsNeedTheRightAnswerAndStartOncePerAnswer) {
    auto uwb = seeker();
    EXPECT_EQ(messageOf(uwb->start(std::nullopt)), kInvalidFindingUwbAnswer);
    const SharedResult<void> first = uwb->start(kAnswer);
    const SharedResult<void> second = uwb->start(kAnswer);
    // Both calls share one result, so awaiting the second also covers the first.
    EXPECT_TRUE(first.sameAs(second));
    runTask(awaitResult(second));
    EXPECT_EQ(native.count("startUwb"), 1u);
    EXPECT_EQ(native.last("startUwb")->arguments.get("peerAddress"), Value(Bytes{7, 8}));
    EXPECT_EQ(messageOf(uwb->start(FindingFiraAnswer(Bytes{7, 9}).encode())), kFindingUwbAnswerChanged);
    closeAll();

    const Bytes offer = FindingFiraOffer(5, Bytes{1, 2}, 7, Bytes(16, 3)).encode();
    auto work = searchWork();
    auto search = host->reserveSearch(work, {}, {}, {});
    auto target = host->reserveUwb(uwbWork(FindingUwbRole::target, work->token()), [] { return 0us; }, offer,
                                   std::string("near"));
    EXPECT_EQ(messageOf(target->start(kAnswer)), kInvalidFindingUwbAnswer);
    runTask(awaitResult(target->start(std::nullopt)));
    EXPECT_FALSE(native.last("startUwb")->arguments.contains("peerAddress"));
    runTask(awaitResult(search->close()));
}

TEST_F(UwbTest, AStartMayCrossARenewalButNotPassTheLatestSequence) {
    auto uwb = seeker();
    runTask(awaitResult(uwb->prepare()));
    native.hold("startUwb");
    const SharedResult<void> start = uwb->start(kAnswer);
    // A few turns of the event loop let the start reach the held native call before the renewal is
    // made.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    runTask(awaitResult(uwb->renew()));
    // The renewal took sequence 1 while the start sent before it was still unanswered; the late
    // reply is accepted all the same.
    EXPECT_EQ(uwb->sequence(), 1);
    native.release("startUwb");
    runTask(awaitResult(start));
    EXPECT_TRUE(uwb->started());
    closeAll();

    auto next = seeker();
    // This lease is still at 0, so a reply with 1 names a call that has not been made.
    native.edit("startUwb", [](ValueMap& reply, const ValueMap&) { reply.set("sequence", 1); }, 1);
    EXPECT_EQ(messageOf(next->start(kAnswer)), kFindingUwbResponseUnconfirmed);
    EXPECT_TRUE(next->retired());
    closeAll();
}

TEST_F(UwbTest, ReadingsAsATable) {
    auto uwb = started();
    const std::size_t before = uwb->changes();
    // The anchor: native 5000 ms when the stopwatch read 1 s; now 1 s too.
    reading(*uwb, 0, 5000500000LL, 2.5);
    EXPECT_EQ(uwb->changes(), before + 1);
    ASSERT_TRUE(uwb->reading());
    EXPECT_EQ(uwb->reading()->distanceMeters, 2.5);
    // Native 5000 ms is taken to the end of its millisecond, 5,001,000 us, plus one microsecond.
    // The sample lies at 5,000,500 us, so the reading is 501 us old.
    EXPECT_EQ(uwb->reading()->at, readingClock - 501us);
    // The same sample again, and one of an older lease sequence: ignored.
    reading(*uwb, 0, 5000500000LL, 3.0);
    reading(*uwb, 5, 5000600000LL, 3.0);
    EXPECT_EQ(uwb->changes(), before + 1);
    EXPECT_FALSE(uwb->retired());
    closeAll();

    struct Case {
        const char* name;
        Value sample;
        Value distance;
    };
    // The bound here is 5,001,001 us, so a sample of 5,001,002,000 ns lies 1 us past it. Each case
    // starts a fresh lease because the refused reading retires the one it was given to.
    const std::vector<Case> retiring{
        {"a negative distance", 5000500000LL, -0.5},
        {"an infinite distance", 5000500000LL, std::numeric_limits<double>::infinity()},
        {"a distance as text", 5000500000LL, "2"},
        {"a sample after the clock's bound", 5001002000LL, 1.0},
        {"a negative sample", -1, 1.0},
    };
    for (const auto& entry : retiring) {
        SCOPED_TRACE(entry.name);
        auto next = started();
        reading(*next, 0, entry.sample, entry.distance);
        EXPECT_TRUE(next->retired());
        closeAll();
    }
}

TEST_F(UwbTest, ASampleGoingBackRetiresTheRanging) {
    auto uwb = started();
    reading(*uwb, 0, 5000500000LL, 2.0);
    // This sample is 100 us before the accepted one. The clock retires itself, and the lease goes
    // with it.
    reading(*uwb, 0, 5000400000LL, 2.0);
    EXPECT_TRUE(uwb->clock().retired());
    EXPECT_TRUE(uwb->retired());
    closeAll();
}

TEST(UwbClockTest, TheTighterAnchorStays) {
    std::int64_t now = 2000;
    FindingUwbNativeClock clock([&now] { return now; });
    ASSERT_TRUE(clock.observe(5000, 1000));
    EXPECT_EQ(clock.anchor(), std::optional<std::int64_t>(5001000));
    now = 2500;
    // Taken earlier on the stopwatch for the same native time: a looser bound.
    ASSERT_TRUE(clock.observe(5000, 500));
    // At 2500 the first anchor bounds native time by 5,001,000 + 1,500 and the new one by
    // 5,001,000 + 2,000, so the smaller bound stays. The next, taken at 1500, gives 5,001,000 +
    // 1,000 and replaces it.
    EXPECT_EQ(clock.anchorLocal(), std::optional<std::int64_t>(1000));
    ASSERT_TRUE(clock.observe(5000, 1500));
    EXPECT_EQ(clock.anchorLocal(), std::optional<std::int64_t>(1500));
    // A native value below the last accepted one retires the clock.
    EXPECT_FALSE(clock.observe(4999, 2000));
    EXPECT_TRUE(clock.retired());
    EXPECT_FALSE(clock.observe(6000, 2000));
    EXPECT_EQ(clock.ageOf(5000000000LL), std::nullopt);
}

TEST(UwbClockTest, TheLargestNativeMillisecondsAndAStopwatchGoingBack) {
    std::int64_t now = 10;
    FindingUwbNativeClock clock([&now] { return now; });
    EXPECT_TRUE(clock.observe(FindingUwbNativeClock::kMaximum / 1000 - 2, 0));
    FindingUwbNativeClock other([&now] { return now; });
    // The anchor adds a millisecond, and (kMaximum / 1000 + 1) * 1000 exceeds kMaximum. Two
    // milliseconds less, as above, leaves room.
    EXPECT_FALSE(other.observe(FindingUwbNativeClock::kMaximum / 1000, 0));
    EXPECT_TRUE(other.retired());
    FindingUwbNativeClock third([&now] { return now; });
    EXPECT_TRUE(third.observe(10, 5));
    now = 9;
    // 9 is still after the anchor's 5 but before the 10 at which the clock observed, and the
    // stopwatch must not run back.
    EXPECT_EQ(third.ageOf(10000000), std::nullopt);
    EXPECT_TRUE(third.retired());
}

TEST(UwbClockTest, SampleAgesAsATable) {
    std::int64_t now = 1000;
    FindingUwbNativeClock clock([&now] { return now; });
    // Native 5000 ms at stopwatch 1000 us: native time now is at most 5001001 us.
    ASSERT_TRUE(clock.observe(5000, 1000));
    EXPECT_EQ(clock.ageOf(5000000000LL), std::optional(std::chrono::microseconds(1001)));
    // A sample that was already used gives no age a second time, but it does not retire the clock.
    EXPECT_EQ(clock.ageOf(5000000000LL), std::nullopt);
    EXPECT_FALSE(clock.retired());
    now = 1000 + 19'000'000;
    // 5,000,001,500 ns counts as 5,000,001 us, so the age is 5,001,001 + 19,000,000 - 5,000,001 =
    // 19,001,000 us.
    EXPECT_EQ(clock.ageOf(5000001500LL), std::optional(std::chrono::microseconds(19'000'000 + 1001 - 1)));
    now += 2;
    // The same microsecond as the sample before, yet 100 ns newer: the order of samples is judged
    // in nanoseconds.
    EXPECT_EQ(clock.ageOf(5000001600LL), std::optional(std::chrono::microseconds(19'000'000 + 1003 - 1)));
    now = 1000 + 20'000'000;
    // At 20,000,000 us since the anchor the clock gives up; at 19,000,002 us it still answered.
    EXPECT_EQ(clock.ageOf(5000001700LL), std::nullopt);
    EXPECT_TRUE(clock.retired());
}

}  // namespace
}  // namespace ulvox::finding::native_test
