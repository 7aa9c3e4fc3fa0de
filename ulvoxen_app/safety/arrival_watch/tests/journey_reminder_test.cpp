// The traveller's journey reminder: scheduled at the trip's due moment,
// replaced under the same key by an extension (its notification withdrawn),
// gone once the trip is confirmed or no target can receive it, and due at
// once when the moment is already past.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/journey_reminder_service.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_sender_fakes.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"

namespace ulvox::arrival::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Writes down which keys were withdrawn, in order and with repeats, so a test can tell one
// withdrawal from two.
class Notices final : public JourneyNotices {
public:
    QCoro::Task<void> purge(std::string key) override {
        purged.push_back(std::move(key));
        co_return;
    }
    std::vector<std::string> purged;
};

// The message text the sender asks for; the same for each check-in, since no test here looks at
// it.
std::string text(const ArrivalCheckIn&) { return "trip"; }

// Plays the traveller's side, with a real sender and alarm under the reminders. stop followed by
// start acts as a restart: records and the feature store stay, the objects over them are built
// anew.
class JourneyReminderTest : public ArrivalWatchTest {
protected:
    void SetUp() override {
        ArrivalWatchTest::SetUp();
        // Set before start, so the sender knows its contacts from its first question on.
        reach->contacts = {PrivateTarget("bob", "Bob"), PrivateTarget("cid", "Cid")};
        start();
    }
    // The traveller's sender and reminders over the kept records, as a start
    // of the application builds them.
    void start() {
        // The method's name hides the inherited time member of the same name; now() belongs to the
        // base and still reads that member.
        ArrivalSenderService::Inputs inputs;
        inputs.reach = reach;
        inputs.carrier = std::make_shared<SenderCarrier>();
        // The kept records, while the carrier above is new: after a restart the sender knows its
        // trip but the earlier queued messages are gone.
        inputs.store = records;
        inputs.timers = &timers;
        inputs.warn = [this](const std::string& line) { warnings.push_back(line); };
        sender = std::make_shared<ArrivalSenderService>(std::move(inputs));
        run(ulvox::test::awaitResult(sender->ready()));
        // Made anew on each start over the same ledger, and before the inputs below copy the
        // pointer.
        makeAlarm();
        JourneyReminderService::Inputs journey;
        journey.alarm = alarm;
        journey.sender = sender;
        journey.now = [this] { return now(); };
        // Asked again on each call, so a test changes the answer by setting communicate and
        // refreshing.
        journey.mayCommunicate = [this] { return communicate; };
        journey.owner = [] { return std::optional<std::string>("owner-1"); };
        journey.notices = notices;
        journey.failure = [this](const std::exception& error) { failures.push_back(error.what()); };
        reminders = std::make_shared<JourneyReminderService>(std::move(journey));
        reminders->onInit();
        // Lets the first refresh end, so that a reminder kept from an earlier run is taken up
        // before the test goes on.
        settled();
    }
    void stop() {
        // The reminders close first, since they use both the alarm and the sender. The alarm is
        // let go without cancelling, so its reminder stays in the ledger for the next start.
        run(reminders->onClose());
        alarm.reset();
        run(sender->onClose());
    }
    void TearDown() override {
        // Ends the reminders and sender before the base closes the database under the alarm's
        // ledger.
        stop();
        ArrivalWatchTest::TearDown();
    }
    // Lets the refreshes the sender's changes started run to their end.
    void settled() {
        settle();
        // Loops because a change during one refresh can start another, and finish waits for a
        // single one.
        while (finish(reminders->refreshing())) {
        }
    }
    std::string journeyKey() const {
        // Needs a trip under way, since outgoing is read unchecked; a test that wants the key
        // after the trip has ended must take it before. The key holds the owner and the check-in's
        // id but no revision, so an extension keeps it.
        return JourneyReminderService::key("owner-1", sender->outgoing()->watch().update().id());
    }
    // Empty when the alarm holds nothing for this key at this revision, which tells a replaced
    // reminder from a current one.
    std::optional<microseconds> left(std::int64_t revision) { return run(alarm->remaining(journeyKey(), revision)); }

    std::shared_ptr<SenderReach> reach = std::make_shared<SenderReach>([this] { return now(); });
    std::shared_ptr<SenderRecords> records = std::make_shared<SenderRecords>();
    std::shared_ptr<ArrivalSenderService> sender;
    std::shared_ptr<Notices> notices = std::make_shared<Notices>();
    std::shared_ptr<JourneyReminderService> reminders;
    std::vector<std::string> failures;
    bool communicate = true;
};

TEST_F(JourneyReminderTest, AnExtensionReplacesTheReminderAndAConfirmationRemovesIt) {
    run(sender->create(30min, "", {PrivateTarget("bob", "Bob")}, text));
    settled();
    // Taken while the trip is under way, for comparison after the extension.
    const auto key = journeyKey();
    EXPECT_EQ(reminders->scheduledKey(), key);
    EXPECT_EQ(left(0), microseconds(30min)) << "at the due moment, not the watchers' alert";

    advance(10min);
    // The extension adds to what is left: 30 minutes less the 10 gone by, plus 15, gives 35. It
    // also raises the revision from 0 to 1.
    run(sender->extend(15min, text));
    settled();
    EXPECT_EQ(reminders->scheduledKey(), key) << "the same key";
    EXPECT_EQ(reminders->scheduledRevision(), 1);
    // Revision 0 must be gone and not merely joined by revision 1; two alarms would remind twice.
    EXPECT_EQ(left(0), std::nullopt);
    EXPECT_EQ(left(1), microseconds(35min));
    EXPECT_EQ(alarm->heldAlarms(), 1u);
    // Exactly one entry, so scheduling the first reminder withdrew nothing. The confirmation adds
    // the second.
    EXPECT_EQ(notices->purged, std::vector<std::string>{key}) << "the old notification is withdrawn";

    run(sender->finish(ArrivalState::confirmed, text));
    settled();
    EXPECT_EQ(reminders->scheduledKey(), std::nullopt);
    EXPECT_EQ(alarm->heldAlarms(), 0u);
    EXPECT_EQ(notices->purged.size(), 2u);
    // Well past both due moments, so a leftover alarm would have shown itself by now.
    advance(1h);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(JourneyReminderTest, ATripNoTargetCanReceiveOrAUserWhoMayNotCommunicateGetsNoReminder) {
    run(sender->create(30min, "", {PrivateTarget("bob", "Bob")}, text));
    settled();
    ASSERT_TRUE(reminders->scheduledKey());
    // bob is the trip's sole target, so blocking him leaves nobody to receive it. The change
    // raises no event, hence the explicit refresh.
    reach->blocked.insert("bob");
    run(ulvox::test::awaitResult(reminders->refresh()));
    EXPECT_EQ(reminders->scheduledKey(), std::nullopt);
    EXPECT_EQ(alarm->heldAlarms(), 0u);

    // Cleared first, so that the missing alarm in the next check can be due to communicate alone.
    reach->blocked.clear();
    communicate = false;
    run(ulvox::test::awaitResult(reminders->refresh()));
    EXPECT_EQ(alarm->heldAlarms(), 0u);
    communicate = true;
    run(ulvox::test::awaitResult(reminders->refresh()));
    EXPECT_EQ(alarm->heldAlarms(), 1u);
    // The sender's erasure hook removes it.
    run(reminders->cancel());
    EXPECT_EQ(alarm->heldAlarms(), 0u);
}

TEST_F(JourneyReminderTest, ADueMomentAlreadyPastIsRemindedAtOnce) {
    run(sender->create(1min, "", {PrivateTarget("bob", "Bob")}, text));
    // The reminder has to be scheduled before time moves, or the advance would pass without it.
    settled();
    advance(1min);
    EXPECT_EQ(shown.size(), 1u);
    // Past its moment, a new revision is reminded with nothing left.
    reach->blocked.insert("bob");
    // With bob blocked the reminder is dropped, so the refresh after he is cleared has to schedule
    // it afresh.
    run(ulvox::test::awaitResult(reminders->refresh()));
    reach->blocked.clear();
    advance(5min);
    run(ulvox::test::awaitResult(reminders->refresh()));
    // The moment lies five minutes back, yet the time left is 0 and not negative.
    EXPECT_EQ(left(0), microseconds(0));
    // Even an alarm with nothing left needs the timers to move once before it fires.
    advance(1ms);
    EXPECT_EQ(shown.size(), 2u);
}

// The traveller's own countdown pauses while the application is closed; the
// reminder kept with the profile does not, and keeps its moment.
TEST_F(JourneyReminderTest, AfterARestartTheReminderKeepsItsMoment) {
    run(sender->create(30min, "", {PrivateTarget("bob", "Bob")}, text));
    settled();
    stop();
    // Ten minutes pass with neither sender nor reminders running.
    advance(10min);
    start();
    EXPECT_EQ(sender->outgoing()->watch().remaining(now()), microseconds(30min)) << "the trip's countdown paused";
    // The two clocks part here: the trip still has its 30 minutes, while the reminder lost the ten
    // spent closed, 30 - 10 = 20.
    EXPECT_EQ(left(0), microseconds(20min));
    advance(20min);
    // Shown at its first moment, although the trip's own countdown has ten minutes to go.
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace ulvox::arrival::test
