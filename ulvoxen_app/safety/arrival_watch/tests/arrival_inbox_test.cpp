// The watcher's inbox: receiving check-ins and their revisions, its limits,
// the alarm kept in step (and tried again after a failure), the platform's
// countdown at load, a sender who is revoked, and removal.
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

// Works the inbox and the alarm together, so the tests can compare what the inbox lists with what
// the alarm really holds.
class ArrivalInboxTest : public ArrivalWatchTest {
protected:
    std::string keyOf(const ArrivalOrigin& origin, int number) {
        return ArrivalInboxService::recordKey(origin, checkInId(number));
    }
    // Asks the alarm, not the inbox. It answers only for the revision it holds, so a value also
    // proves which revision is armed.
    std::optional<microseconds> alarmLeft(const std::string& key, std::int64_t revision) {
        return run(alarm->remaining(key, revision));
    }
};

TEST_F(ArrivalInboxTest, ACheckInIsKeptWithItsAlarmAndFollowsNewerRevisionsOnly) {
    makeInbox();
    const auto origin = privateOrigin("ann");
    const auto key = keyOf(origin, 1);
    run(inbox->receive(origin, checkIn(1, 1, 600)));
    ASSERT_EQ(inbox->arrivals().value().size(), 1u);
    EXPECT_EQ(inbox->arrivals().value()[0].id, key);
    EXPECT_EQ(inboxRows(), std::vector<std::string>{key});
    EXPECT_EQ(alarmLeft(key, 1), microseconds(600s + 900s)) << "the alert comes 900 s after the deadline";

    // Five of the ten minutes to the deadline pass, so 300 s + 900 s must be left. Had the lower
    // revision been taken, its 3600 s would show here.
    advance(5min);
    run(inbox->receive(origin, checkIn(1, 0, 3600)));
    EXPECT_EQ(inbox->arrivals().value()[0].watch.update().revision(), 1) << "a lower revision changes nothing";
    EXPECT_EQ(alarmLeft(key, 1), microseconds(300s + 900s));

    // 1800 s + 900 s counted from this moment; the five minutes already gone are not taken off.
    run(inbox->receive(origin, checkIn(1, 2, 1800)));
    EXPECT_EQ(alarmLeft(key, 2), microseconds(1800s + 900s)) << "a newer revision restarts from now";
    run(inbox->receive(origin, checkIn(1, 3, 0, ArrivalState::confirmed)));
    // Asked with revision 2, the last one that was armed, to show that the confirmation took that
    // alarm away.
    EXPECT_EQ(alarmLeft(key, 2), std::nullopt);
    EXPECT_EQ(alarm->heldAlarms(), 0u) << "a confirmed trip keeps no alarm";
    EXPECT_EQ(inbox->arrivals().value()[0].watch.update().state(), ArrivalState::confirmed);
}

// The third receive brings the group copy again under another message id and adds nothing, so the
// message id does not tell entries apart.
TEST_F(ArrivalInboxTest, PrivateAndGroupCopiesOfOneCheckInAreTwoEntries) {
    facts->addGroup("g1", "ann");
    makeInbox();
    run(inbox->receive(privateOrigin("ann"), checkIn(1)));
    run(inbox->receive(groupOrigin("ann", "g1"), checkIn(1)));
    run(inbox->receive(groupOrigin("ann", "g1", "p-2"), checkIn(1)));
    EXPECT_EQ(inbox->arrivals().value().size(), 2u);
    EXPECT_EQ(alarm->heldAlarms(), 2u);
}

TEST_F(ArrivalInboxTest, TheInboxHoldsAHundredPerSenderAndAThousandInAll) {
    makeInbox();
    for (int number = 0; number < 100; ++number) run(inbox->receive(privateOrigin("ann"), checkIn(number)));
    // Numbers 0 to 99 fill the sender's hundred, so number 100 is the first one refused.
    expectTaskError<StateError>(inbox->receive(privateOrigin("ann"), checkIn(100)),
                                "Arrival inbox full for this sender");
    // A known check-in of a full sender still takes its revisions.
    run(inbox->receive(privateOrigin("ann"), checkIn(5, 1)));
    // Nine more senders with a hundred each, which makes a thousand together with the first.
    for (int author = 1; author < 10; ++author) {
        for (int number = 0; number < 100; ++number) {
            run(inbox->receive(privateOrigin("author-" + std::to_string(author)), checkIn(number)));
        }
    }
    EXPECT_EQ(inbox->entries().size(), 1000u);
    // This sender has no entry yet, so it is the total that refuses it, with the same message as
    // the limit per sender.
    expectTaskError<StateError>(inbox->receive(privateOrigin("zoe"), checkIn(1)),
                                "Arrival inbox full for this sender");
    // Neither of the refused check-ins left a row in the store.
    EXPECT_EQ(inboxRows().size(), 1000u);
}

TEST_F(ArrivalInboxTest, ASenderNotYetPermittedIsRefusedForNowAndARevokedOneDropped) {
    facts->addGroup("g1", "ann");
    facts->ready = false;
    makeInbox();
    // Groups that are not ready give an error, so the sender's check-in is not silently lost.
    expectTaskError<StateError>(inbox->receive(groupOrigin("ann", "g1"), checkIn(1)),
                                "Arrival permission temporarily unavailable");
    facts->blocked.insert("bob");
    // A revoked sender's check-in ends without an error and without an entry; there is nothing to
    // try again later.
    run(inbox->receive(privateOrigin("bob"), checkIn(2)));
    EXPECT_TRUE(inbox->entries().empty());
    ArrivalOrigin unnamed = privateOrigin("ann");
    // A name of 257 characters makes the origin itself invalid, which is an argument error and not
    // a question of permission.
    unnamed.authorName = std::string(257, 'n');
    expectTaskError<ArgumentError>(inbox->receive(unnamed, checkIn(3)), "Invalid authenticated arrival origin");
}

TEST_F(ArrivalInboxTest, AFailedAlarmIsTriedAgainOnAnUnchangedRepeat) {
    makeAlarm(AlarmPlatform::native);
    makeInbox();
    // An answer of false makes the alarm's schedule() throw, which the inbox counts as a failure
    // while it keeps the check-in.
    channel->answers["arrivalSchedule"] = Value(false);
    run(inbox->receive(privateOrigin("ann"), checkIn(1)));
    EXPECT_EQ(inbox->alarmFailures().value(), 1);
    EXPECT_EQ(inbox->arrivals().value().size(), 1u) << "kept without its alarm";
    channel->answers["arrivalSchedule"] = Value(true);
    // Counting from here shows that the first repeat makes exactly one more call and the second
    // repeat none.
    const auto calls = channel->calls.size();
    run(inbox->receive(privateOrigin("ann"), checkIn(1)));
    EXPECT_EQ(channel->calls.size(), calls + 1);
    EXPECT_EQ(inbox->alarmFailures().value(), 0);
    run(inbox->receive(privateOrigin("ann"), checkIn(1)));
    EXPECT_EQ(channel->calls.size(), calls + 1) << "nothing to try again";
}

TEST_F(ArrivalInboxTest, APlatformCountdownShorterThanTheStoredOneWinsAtLoad) {
    makeAlarm(AlarmPlatform::native);
    channel->answers["arrivalSchedule"] = Value(true);
    makeInbox();
    // The deadline is 600 s away and the alert 1500 s, far more than the 120 s the platform
    // reports after the restart.
    run(inbox->receive(privateOrigin("ann"), checkIn(1, 0, 600)));
    closeAll();
    advance(1min);
    channel->answers["arrivalRemaining"] = Value(120'000);
    makeAlarm(AlarmPlatform::native);
    makeInbox();
    const auto watch = inbox->arrivals().value().at(0).watch;
    EXPECT_EQ(watch.alertRemaining(now()), microseconds(120s));
    // With the alert 120 s ahead the deadline lies 780 s in the past, and the time left to it
    // stops at 0.
    EXPECT_EQ(watch.remaining(now()), microseconds(0)) << "the deadline is 900 s before the alert, not before now";

    // A longer platform countdown does not move it.
    closeAll();
    // 1000 s is more than 120 s but less than the first 1500 s, so keeping 120 s also shows that
    // the shortened countdown was stored.
    channel->answers["arrivalRemaining"] = Value(1'000'000);
    makeAlarm(AlarmPlatform::native);
    makeInbox();
    EXPECT_EQ(inbox->arrivals().value().at(0).watch.alertRemaining(now()), microseconds(120s));
}

// The application killed 10 minutes before an alert and started again 20
// minutes later: the stored watch paused while it was gone, the alarm kept
// with the profile did not, and the alert goes off at once.
TEST_F(ArrivalInboxTest, AnAlertDueWhileTheApplicationWasGoneGoesOffAtOnce) {
    makeInbox();
    // The deadline is now, so the alert is 900 s away; after the five minutes below 600 s are
    // left.
    run(inbox->receive(privateOrigin("ann"), checkIn(1, 0, 0)));
    advance(5min);
    closeAll();
    // Twice the time that was left, so the alarm in the ledger is ten minutes overdue at the next
    // start.
    advance(20min);
    makeInbox();
    EXPECT_EQ(inbox->arrivals().value().at(0).watch.alertRemaining(now()), microseconds(0));
    // The overdue alarm still needs its timer to run, even with a wait of 0; the second gives it
    // the chance.
    advance(1s);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ArrivalInboxTest, ABlockedSenderIsSuppressedForGoodAtTheNextRefresh) {
    makeInbox();
    const auto key = keyOf(privateOrigin("ann"), 1);
    run(inbox->receive(privateOrigin("ann"), checkIn(1)));
    facts->blocked.insert("ann");
    // The block takes effect here: the refresh hides the entry and gives up its alarm but leaves
    // the stored row.
    run(ulvox::test::awaitResult(inbox->refresh()));
    EXPECT_TRUE(inbox->arrivals().value().empty());
    EXPECT_EQ(alarm->heldAlarms(), 0u);
    EXPECT_EQ(inboxRows(), std::vector<std::string>{key}) << "the record stays until removed";
    // Lifting the block and loading the inbox anew shows that the suppression is kept with the
    // record and not worked out again from the facts.
    facts->blocked.clear();
    run(ulvox::test::awaitResult(inbox->refresh()));
    closeAll();
    makeInbox();
    EXPECT_TRUE(inbox->arrivals().value().empty()) << "suppression is never lifted";
    EXPECT_TRUE(inbox->entries().at(0).suppressed);
    run(inbox->remove(key));
    // Removing a key that was never there ends without an error.
    run(inbox->remove("unknown"));
    EXPECT_TRUE(inboxRows().empty());
    EXPECT_TRUE(inbox->entries().empty());
}

TEST_F(ArrivalInboxTest, TheRefreshRecordsAReachedAlertAndRecordsThatDoNotReadAreCounted) {
    // Written before the inbox exists, so that its load meets a record it cannot read and has to
    // count it without failing.
    run(store->put(ArrivalInboxService::kNamespace, "not-a-key", "{}"));
    makeInbox(true);
    EXPECT_EQ(inbox->unreadableRecords().value(), 1);
    run(inbox->receive(privateOrigin("ann"), checkIn(1, 0, 60)));
    // The alert comes at 16 minutes; the 300-second timer's refreshes at 5,
    // 10 and 15 minutes find none, the one at 20 records it.
    // A pass the timer starts may end within the advance's settling or run
    // on past it: its count says it ran either way.
    const auto tickOnce = [this] {
        // Compares the count of passes before and after, because a pass may already be over when
        // refreshing() is asked.
        const auto before = inbox->refreshPasses();
        advance(5min);
        finish(inbox->refreshing());
        return inbox->refreshPasses() > before;
    };
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_TRUE(tickOnce()) << "the 300-second timer";
        EXPECT_FALSE(inbox->arrivals().value().at(0).watch.alertRecorded());
    }
    // The fourth tick, at 20 minutes, is the first one after the alert at 60 s + 900 s.
    EXPECT_TRUE(tickOnce());
    EXPECT_TRUE(inbox->arrivals().value().at(0).watch.alertRecorded());
    // The reminder is shown once, although both the alarm and the refresh come upon the reached
    // alert.
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace ulvox::arrival::test
