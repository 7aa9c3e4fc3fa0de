// The platform arrival alarm: desktop timers by key and revision with their
// capacity, the retry of a reminder that could not be shown, the native
// channel's calls, and the alarms kept with the profile so that neither a
// restart, a suspend nor a clock set back delays an alert.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"

namespace ulvox::arrival::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using ulvox::test::expectTaskError;

// The alarm, the store, the channel, the clocks and the list of shown alerts all come from the
// fixture; this class only adds a short way to ask for the time left.
class PlatformArrivalAlarmTest : public ArrivalWatchTest {
protected:
    // On the desktop an empty result means that no alarm is held under this key with exactly this
    // revision, while zero means that one is held and its moment has come.
    std::optional<microseconds> left(const std::string& key, std::int64_t revision) {
        return run(alarm->remaining(key, revision));
    }
};

TEST_F(PlatformArrivalAlarmTest, DesktopKeepsOneAlarmPerKeyAndRevision) {
    makeAlarm();
    run(alarm->schedule("k1", 0, 10min));
    advance(1min);
    // The same revision keeps the first moment, whatever time it names.
    run(alarm->schedule("k1", 0, 30min));
    EXPECT_EQ(alarm->heldAlarms(), 1u);
    EXPECT_EQ(alarm->runningTimers(), 1u);
    // Ten minutes less the one that passed: the second call did not move the moment to 30 minutes.
    EXPECT_EQ(left("k1", 0), microseconds(9min));
    EXPECT_EQ(left("k1", 1), std::nullopt) << "another revision";
    // A new revision replaces it.
    run(alarm->schedule("k1", 1, 30min));
    EXPECT_EQ(alarm->heldAlarms(), 1u);
    EXPECT_EQ(left("k1", 0), std::nullopt);
    EXPECT_EQ(left("k1", 1), microseconds(30min));
    // The old moment of revision 0 lies nine minutes into this step, so a timer left over from it
    // would show a second alert.
    advance(30min);
    ASSERT_EQ(shown.size(), 1u) << "shown once, at the new moment";
    EXPECT_FALSE(shown[0].has_value()) << "a received check-in's alarm has no presentation";
    EXPECT_EQ(left("k1", 1), microseconds(0));
    // A fired alarm stays; the same revision does not arm it again.
    run(alarm->schedule("k1", 1, 5min));
    // Twice the five minutes just asked for, enough for a timer armed again by mistake to go off.
    advance(10min);
    EXPECT_EQ(shown.size(), 1u);
    run(alarm->cancel("k1"));
    EXPECT_EQ(alarm->heldAlarms(), 0u);
}

TEST_F(PlatformArrivalAlarmTest, TheThousandAndFirstKeyIsRefusedAndLeavesItsOldAlarmCancelled) {
    makeAlarm();
    for (int key = 0; key < 1000; ++key) run(alarm->schedule("k" + std::to_string(key), 0, 1h));
    EXPECT_EQ(alarm->heldAlarms(), 1000u);
    // Capacity counts distinct held keys: a thousand fit, and the next new one gets an error
    // instead of pushing out an older alarm.
    expectTaskError<StateError>(alarm->schedule("k-new", 0, 1h), "Arrival notification capacity reached");
    // A new revision of a held key frees its place first.
    run(alarm->schedule("k7", 1, 1h));
    EXPECT_EQ(left("k7", 1), microseconds(1h));
    EXPECT_EQ(alarm->heldAlarms(), 1000u);
    // An entry left behind by the refused k-new would make this 1001.
    EXPECT_EQ(run(store->list(kWatchAlarmNamespace)).size(), 1000u) << "the ledger keeps what the timers keep";
}

TEST_F(PlatformArrivalAlarmTest, AReminderThatCannotBeShownIsTriedEveryThirtySecondsUntilCancelled) {
    makeAlarm();
    // With two failures the tries fall at 60, 90 and 120 seconds, and only the third one shows the
    // reminder.
    showFailures = 2;
    run(alarm->schedule("k1", 0, 1min));
    advance(1min);
    EXPECT_TRUE(shown.empty());
    advance(29s);
    EXPECT_TRUE(shown.empty()) << "not before thirty seconds";
    advance(1s);
    EXPECT_TRUE(shown.empty()) << "the second failure";
    advance(30s);
    EXPECT_EQ(shown.size(), 1u);

    // The retry 30 seconds after this single failure would succeed, so a count that stays at one
    // proves that the cancel removed the pending retry.
    showFailures = 1;
    run(alarm->schedule("k2", 0, 1min));
    advance(1min);
    EXPECT_EQ(shown.size(), 1u);
    run(alarm->cancel("k2"));
    advance(5min);
    EXPECT_EQ(shown.size(), 1u) << "a cancel stops the retries";
}

TEST_F(PlatformArrivalAlarmTest, NativeModeCallsTheChannel) {
    makeAlarm(AlarmPlatform::native);
    // The shell has to answer with a boolean true; the refusals further down show that false, null
    // and the integer 1 do not count as acceptance.
    channel->answers["arrivalSchedule"] = Value(true);
    struct Row {
        microseconds remaining;
        std::int64_t milliseconds;
    };
    // Part milliseconds are rounded up, so 1500 us becomes 2 ms and the alert cannot go off before
    // its moment; a negative time becomes zero.
    for (const Row row : {Row{microseconds(1), 1}, Row{microseconds(0), 0}, Row{microseconds(1500), 2},
                          Row{microseconds(2000), 2}, Row{microseconds(-5), 0}}) {
        // Key and revision stay the same through the rows, yet a new time still reaches the
        // channel: the desktop's rule of keeping the first moment is not applied here.
        run(alarm->schedule("k1", 3, row.remaining));
        const auto& call = channel->calls.back();
        EXPECT_EQ(call.method, "arrivalSchedule");
        EXPECT_EQ(call.arguments.get("remainingMs"), Value(row.milliseconds)) << row.remaining.count() << " us";
    }
    const auto& call = channel->calls.back();
    EXPECT_EQ(call.arguments.get("key"), Value("k1"));
    EXPECT_EQ(call.arguments.get("revision"), Value(3));
    EXPECT_EQ(call.arguments.get("owner"), Value("owner-1"));
    EXPECT_EQ(call.arguments.get("title"), Value("Arrival not confirmed"));
    EXPECT_TRUE(call.arguments.get("presentation").isNull());
    EXPECT_EQ(alarm->heldAlarms(), 0u) << "the shell keeps them";

    for (const Value& refusal : {Value(false), Value(), Value(1)}) {
        channel->answers["arrivalSchedule"] = refusal;
        expectTaskError<StateError>(alarm->schedule("k1", 3, 1min), "Arrival notifications are unavailable");
    }
    channel->answers["arrivalRemaining"] = Value(1234);
    EXPECT_EQ(left("k1", 3), microseconds(1234ms));
    // Without an answer the time left is simply empty, whereas a schedule without acceptance is an
    // error.
    channel->answers.erase("arrivalRemaining");
    EXPECT_EQ(left("k1", 3), std::nullopt);
    run(alarm->cancel("k1"));
    EXPECT_EQ(channel->calls.back().method, "arrivalCancel");
    // When the call itself fails, the channel's own message comes through, not the text for a
    // refusal.
    channel->fail = true;
    expectTaskError<StateError>(alarm->schedule("k1", 3, 1min), "No native handler");
}

TEST_F(PlatformArrivalAlarmTest, AfterDisposalNothingIsScheduledAndNoSystemKeepsAnything) {
    makeAlarm(AlarmPlatform::none);
    // Without an alarm system the call still completes without an error, but nothing is held and
    // no channel is called.
    run(alarm->schedule("k1", 0, 1min));
    EXPECT_EQ(left("k1", 0), std::nullopt);
    EXPECT_TRUE(channel->calls.empty());
    makeAlarm();
    run(alarm->schedule("k1", 0, 1min));
    alarm->dispose();
    // Scheduling after disposal is ignored quietly and does not throw, so a late caller needs no
    // check of its own.
    run(alarm->schedule("k2", 0, 1min));
    EXPECT_EQ(left("k1", 0), std::nullopt);
    EXPECT_EQ(alarm->heldAlarms(), 0u);
    advance(2min);
    EXPECT_TRUE(shown.empty());
}

// The application killed 10 minutes before an alert and started again 20
// minutes later: the alert is overdue and goes off at once.
TEST_F(PlatformArrivalAlarmTest, AnAlertMissedWhileTheApplicationWasGoneGoesOffAtOnceAfterTheRestart) {
    makeAlarm();
    run(alarm->schedule("k1", 2, 10min));
    // Disposal stands in for the kill: the timers end, but the stored entry remains and the next
    // alarm is rebuilt from it.
    alarm->dispose();
    advance(20min);
    makeAlarm();
    EXPECT_EQ(left("k1", 2), microseconds(0));
    // A millisecond is enough, so an overdue alarm does not wait for the check that comes once a
    // minute.
    advance(1ms);
    EXPECT_EQ(shown.size(), 1u);
}

// A suspend: the boot clock runs on, the process's timers stand still.
TEST_F(PlatformArrivalAlarmTest, ASuspendPastTheMomentIsNoticedWithinAMinute) {
    makeAlarm();
    run(alarm->schedule("k1", 0, 30min));
    // The boot clock is now 30 minutes past the moment, while the process's own timer still has
    // its full 30 minutes to run; only a fresh look at the clock can notice that.
    bootClock->suspended = 1h;
    advance(59s);
    EXPECT_TRUE(shown.empty());
    advance(1s);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(PlatformArrivalAlarmTest, AClockSetBackAcrossARestartMovesNoAlertLater) {
    makeAlarm();
    run(alarm->schedule("k1", 0, 30min));
    alarm->dispose();
    advance(10min);
    offset = -2h;
    makeAlarm();
    // Within the same boot the boot clock decides: 30 minutes less 10. The protocol clock, set
    // back two hours, would give 140 minutes.
    EXPECT_EQ(left("k1", 0), microseconds(20min));
    advance(20min);
    EXPECT_EQ(shown.size(), 1u);

    // After a reboot only the protocol clock is left.
    run(alarm->schedule("k2", 0, 30min));
    alarm->dispose();
    // Under another boot id the saved boot moment means nothing, so the time left has to come from
    // the protocol clock.
    bootClock->boot = "boot-2";
    // Taking the offset away moves the protocol clock two hours on, which puts k2, due after 30
    // minutes, 90 minutes into the past.
    offset = 0min;
    makeAlarm();
    EXPECT_EQ(left("k2", 0), microseconds(0)) << "two hours later on the restored clock";
}

TEST(StoredArrivalAlarmTest, ReadsOnlyItsOwnForm) {
    StoredArrivalAlarm alarm{"k1", 4, 1'000'000, 5'000'000, "boot-1"};
    EXPECT_EQ(StoredArrivalAlarm::fromData("k1", alarm.toData())->bootDueUs, 5'000'000);
    // The boot moment may be absent and the entry is still valid, but the last row below shows
    // that a text in its place is refused.
    alarm.bootDueUs.reset();
    EXPECT_EQ(StoredArrivalAlarm::fromData("k1", alarm.toData())->bootDueUs, std::nullopt);
    // In order: no data, a list, a negative revision, a fractional due time, a missing boot id and
    // a boot moment that is text.
    for (const char* data : {"", "[]", "{\"revision\":-1,\"dueUs\":1,\"bootId\":\"b\"}",
                             "{\"revision\":1,\"dueUs\":1.5,\"bootId\":\"b\"}", "{\"revision\":1,\"dueUs\":1}",
                             "{\"revision\":1,\"dueUs\":1,\"bootId\":\"b\",\"bootDueUs\":\"x\"}"}) {
        EXPECT_FALSE(StoredArrivalAlarm::fromData("k1", data)) << data;
    }
    // The data is valid here, so it is the key that is refused: empty, or 257 characters long.
    EXPECT_FALSE(StoredArrivalAlarm::fromData("", alarm.toData()));
    EXPECT_FALSE(StoredArrivalAlarm::fromData(std::string(257, 'k'), alarm.toData()));
}

}  // namespace
}  // namespace ulvox::arrival::test
