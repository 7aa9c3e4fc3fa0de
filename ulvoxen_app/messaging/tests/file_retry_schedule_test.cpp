// When an outgoing file is tried next: the fast-lane backoff, the ordinary
// schedule, the throttled and availability deferrals, and the one retry
// timer, armed for the earliest time, whose firing starts a resume pass.
#include <gtest/gtest.h>

#include "portable_file_test_support.h"
#include "test_support/expect_error.h"

namespace ulvox::test {
namespace {

using std::chrono::seconds;

// The delay is 3 s doubled once per failure and capped at 300 s: six failures give 3 * 64 = 192,
// seven would give 384 and so get 300. The row with 1000 failures shows that the cap holds where
// plain doubling would overflow 64 bits.
TEST(FastLaneTimingTest, DoublesFromThreeSecondsUpToFiveMinutes) {
    const std::pair<std::int64_t, std::int64_t> rows[] = {{0, 3},   {1, 6},   {2, 12},  {3, 24},   {4, 48},    {5, 96},
                                                          {6, 192}, {7, 300}, {8, 300}, {60, 300}, {1000, 300}};
    for (const auto& [failures, delay] : rows) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(FastLaneTiming::retryDelay(failures), seconds(delay));
    }
    expectError<ArgumentError>([] { FastLaneTiming::retryDelay(-1); }, "Invalid value for failures: -1");
}

class FileRetryScheduleTest : public PortableFileTest {
protected:
    // Every test starts with one stored file of 100 bytes whose outbox record the schedule can
    // edit.
    void SetUp() override {
        PortableFileTest::SetUp();
        startFiles();
        file = storeFile("file-1", documentBytes(100));
    }
    FileRetrySchedule& schedule() { return service->fileSending().schedule(); }
    // Empty while no retry timer is armed.
    std::optional<ProtocolTime> armedAt() { return service->files().fileRetryAt(); }

    Message file;
};

// On the fast lane the doublings are the retry count minus the base: count 6 with base 4 gives
// two, so 12 s. A base that is negative or above the count is ignored, so count 3 then gives 24 s.
// The ordinary rows grow by 30 s per attempt: count 4 gives 150 s.
TEST_F(FileRetryScheduleTest, TheNextAttemptFollowsTheFastLaneOrOrdinarySchedule) {
    struct Row {
        const char* name;
        bool fastLane;
        std::optional<std::int64_t> base;
        std::int64_t retryCount;
        std::int64_t delay;
    };
    const Row rows[] = {
        {"fast, no base, 0", true, std::nullopt, 0, 3},
        {"fast, no base, 1", true, std::nullopt, 1, 6},
        {"fast, no base, 2", true, std::nullopt, 2, 12},
        {"fast, no base, 3", true, std::nullopt, 3, 24},
        {"fast, no base, 4", true, std::nullopt, 4, 48},
        {"fast, no base, 5", true, std::nullopt, 5, 96},
        {"fast, no base, 6", true, std::nullopt, 6, 192},
        {"fast, no base, 7", true, std::nullopt, 7, 300},
        {"fast, no base, 9", true, std::nullopt, 9, 300},
        {"fast, base 2, 3", true, 2, 3, 6},
        {"fast, base 4, 6", true, 4, 6, 12},
        {"fast, base above the count", true, 5, 3, 24},
        {"fast, negative base", true, -1, 3, 24},
        {"ordinary, 0", false, std::nullopt, 0, 30},
        {"ordinary, 4", false, std::nullopt, 4, 150},
        {"ordinary ignores a base", false, 2, 3, 120},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Forgets the time armed by the row before. Without it an ordinary row after a fast one
        // would still see an armed timer.
        schedule().stop();
        editRecord(file.uniqueId, [&](ValueMap& members) {
            members.set(Value(file_keys::kFastLaneAttempt), Value(row.fastLane));
            // All rows edit the same record, so the old base is erased first; otherwise a row
            // without a base would inherit it.
            members.erase(file_keys::kFileFastRetryBase);
            if (row.base) members.set(Value(file_keys::kFileFastRetryBase), Value(*row.base));
        });
        run(schedule().scheduleFileAttempt(file.uniqueId, row.retryCount));
        EXPECT_EQ(secondsToNextAttempt(file.uniqueId), row.delay);
        // Only fast-lane files wake the timer; others wait for the minute check.
        EXPECT_EQ(armedAt().has_value(), row.fastLane);
    }
}

TEST_F(FileRetryScheduleTest, SchedulingWithoutAnOutboxRecordFails) {
    // Scheduling insists on a record and fails without one, unlike the two deferrals below, which
    // pass over an unknown file.
    expectTaskError<StateError>(schedule().scheduleFileAttempt("no-such-file", 0),
                                "Missing attachment outbox admission");
}

TEST_F(FileRetryScheduleTest, AThrottledControlWaitsAtLeastThreeSeconds) {
    // The longer of 3 s and the requested wait applies: 2999 ms becomes 3 s, while 10000 ms stays
    // 10 s.
    const std::pair<std::int64_t, std::int64_t> rows[] = {{0, 3}, {1000, 3}, {2999, 3}, {3000, 3}, {10000, 10}};
    for (const auto& [retryAfter, delay] : rows) {
        SCOPED_TRACE(retryAfter);
        schedule().stop();
        run(schedule().deferFileControl(file.uniqueId, std::chrono::milliseconds(retryAfter)));
        EXPECT_EQ(secondsToNextAttempt(file.uniqueId), delay);
        // A control deferral also arms the timer, for the very time written to the record.
        EXPECT_EQ(armedAt(), nextAttempt(file.uniqueId));
    }
    // Nothing to defer without a record.
    run(schedule().deferFileControl("no-such-file", seconds(1)));
}

// The stored count sets the delay and is then raised, up to seven: a count of 0 gives 3 s and
// becomes 1, a count of 6 gives 192 s and becomes 7, and from then on each deferral gives 300 s.
TEST_F(FileRetryScheduleTest, AvailabilityDeferralsBackOffAndTheCountStopsAtSeven) {
    const std::int64_t delays[] = {3, 6, 12, 24, 48, 96, 192, 300, 300, 300};
    const std::int64_t counts[] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7};
    for (std::size_t index = 0; index < std::size(delays); ++index) {
        SCOPED_TRACE(index);
        schedule().stop();
        // The count builds up in the record from one pass to the next; stop() resets only the
        // timer.
        run(schedule().deferFileAvailability(file.uniqueId));
        EXPECT_EQ(secondsToNextAttempt(file.uniqueId), delays[index]);
        EXPECT_EQ(file_keys::integer(*outboxRecord(file.uniqueId), file_keys::kFileAvailabilityRetries), counts[index]);
    }
    // A damaged count starts again from none.
    editRecord(file.uniqueId,
               [](ValueMap& members) { members.set(Value(file_keys::kFileAvailabilityRetries), Value(-4)); });
    schedule().stop();
    run(schedule().deferFileAvailability(file.uniqueId));
    EXPECT_EQ(secondsToNextAttempt(file.uniqueId), 3);
    run(schedule().deferFileAvailability("no-such-file"));
}

TEST_F(FileRetryScheduleTest, OneTimerIsArmedForTheEarliestTime) {
    const auto now = protocolClock->now();
    schedule().armFileRetry(now + seconds(10), now);
    // A later time does not displace the earlier one that is still ahead.
    schedule().armFileRetry(now + seconds(20), now);
    EXPECT_EQ(armedAt(), now + seconds(10));
    schedule().armFileRetry(now + seconds(5), now);
    EXPECT_EQ(armedAt(), now + seconds(5));
    // An armed time that already passed is replaced by a later one.
    schedule().armFileRetry(now + seconds(30), now + seconds(6));
    EXPECT_EQ(armedAt(), now + seconds(30));
    // The replaced timers (due at 5 and 10 s) never fire; the last one,
    // armed for 30 s when 6 s had passed, fires 24 s after it was armed.
    advance(seconds(23));
    // After 23 s both replaced times have passed, so a leftover timer would already have cleared
    // the armed time.
    EXPECT_EQ(armedAt(), now + seconds(30));
    advance(seconds(1));
    EXPECT_FALSE(armedAt().has_value());
    // The firing started a resume pass; its attempts are awaited so that none still runs when the
    // fixture is torn down.
    run(service->work().waitForAttempts());
}

TEST_F(FileRetryScheduleTest, TheFiringTimerForgetsItsTimeAndResumesPendingFiles) {
    const auto now = protocolClock->now();
    schedule().armFileRetry(now + seconds(10), now);
    advance(seconds(9));
    EXPECT_TRUE(streamed.empty());
    advance(seconds(1));
    EXPECT_FALSE(armedAt().has_value());
    // The clock step only starts the pass. The test first waits until a file reaches the stream,
    // then until the attempts end, before it reads the list.
    run(awaitResult(streamReached));
    run(service->work().waitForAttempts());
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed.front().message.uniqueId, file.uniqueId);
}

TEST_F(FileRetryScheduleTest, AClosedServiceArmsNothing) {
    run(service->onClose());
    const auto now = protocolClock->now();
    schedule().armFileRetry(now + seconds(10), now);
    EXPECT_FALSE(armedAt().has_value());
}

}  // namespace
}  // namespace ulvox::test
