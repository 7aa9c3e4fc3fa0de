// The traveller's operations on the service: a trip is created, extended and
// finished as revisions sent to every target; a notification command
// changes the trip once; the limits refuse before anything is stored; and a
// single delivery is retried or abandoned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/tests/arrival_sender_fixture.h"

namespace ulvox::arrival::test {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ulvox::test::expectTaskError;

// The helpers read the state the service publishes, not the store, so a test that cares about
// persistence has to look at the store as well.
class ArrivalOperationsTest : public ArrivalSenderTest {
protected:
    // Needs a plan: the arrow on an empty optional is undefined, so the tests that expect no trip
    // ask currentPlan() for has_value() instead.
    ArrivalCheckIn current() const { return service->currentPlan().value()->watch().update(); }
    // The deliveries carrying a revision, by target key.
    std::vector<std::string> revisionTargets(std::int64_t revision) const {
        // The keys keep the order of the service's delivery list, so the expected vectors below
        // also pin that order.
        std::vector<std::string> keys;
        for (const auto& delivery : service->deliveries().value()) {
            // Compares the revision number alone, not the check-in id. Deliveries of two trips at
            // the same revision would be listed together.
            if (delivery.update().revision() == revision) keys.push_back(delivery.target().key());
        }
        return keys;
    }
};

TEST_F(ArrivalOperationsTest, CreateStagesThePlanAndTheFollowingPassSendsIt) {
    makeService();
    const auto bo = contact("c1");
    const auto hikers = groupTarget("g1");
    // The odd microsecond and the padded note are deliberate: 1800.000001 s has to round up to
    // 1801, and the note has to lose its outer spaces and line break.
    run(service->create(minutes(30) + microseconds(1), "  late train \n", {bo, hikers}, fallback()));
    const auto checkIn = current();
    EXPECT_EQ(checkIn.revision(), 0);
    EXPECT_EQ(checkIn.state(), ArrivalState::active);
    EXPECT_EQ(checkIn.remainingSeconds(), 1801);
    EXPECT_EQ(checkIn.note(), "late train");
    ASSERT_NE(store->find(kPlanRecord), nullptr);
    EXPECT_EQ(revisionTargets(0), (std::vector<std::string>{"contact:c1", "group:g1"}));
    // The contact is recorded as active while the trip is being created, before any message goes
    // out; the group leaves no entry here.
    EXPECT_EQ(carrier->recorded, (std::vector<std::string>{"c1"}));
    // Text and author name are fixed in the delivery when it is staged, so a later pass can send
    // it without asking the fallback again.
    for (const auto& delivery : service->deliveries().value()) {
        EXPECT_EQ(delivery.text(), "Arrival check-in, revision 0");
        EXPECT_EQ(delivery.authorName(), "Ann");
    }
    // The gesture's resume sends.
    settle();
    for (const auto& delivery : service->deliveries().value())
        EXPECT_EQ(delivery.state(), ArrivalDeliveryState::queued);
    // The two targets take different ways out: the group goes through postGroup and the contact
    // through queueControl, once each.
    EXPECT_EQ(carrier->posts.size(), 1U);
    EXPECT_EQ(carrier->queued.size(), 1U);
    EXPECT_FALSE(service->busy().value());
}

TEST_F(ArrivalOperationsTest, OnlyOneActiveTripAtATime) {
    makeService();
    const auto bo = contact("c1");
    run(service->create(minutes(30), "", {bo}, fallback()));
    const auto first = current().id();
    // An active trip blocks a second one even for the same contact, and the first must be finished
    // before create succeeds.
    expectTaskError<StateError>(service->create(minutes(30), "", {bo}, fallback()), kAttentionRequired);
    // Finishing does not remove the plan. It stays current as revision 1 in its final state, and
    // that state is what lets the next create through.
    run(service->finish(ArrivalState::confirmed, fallback()));
    EXPECT_EQ(current().state(), ArrivalState::confirmed);
    EXPECT_EQ(current().revision(), 1);
    run(service->create(minutes(10), "", {bo}, fallback()));
    // The new trip gets its own id and counts from revision 0 again, which is why revision 1 below
    // can only belong to the earlier trip.
    EXPECT_NE(current().id(), first);
    EXPECT_EQ(current().revision(), 0);
    // The earlier check-in's last revision is still on its way.
    EXPECT_EQ(revisionTargets(1), (std::vector<std::string>{"contact:c1"}));
}

TEST_F(ArrivalOperationsTest, AnUnreadablePlanRefusesANewTrip) {
    // Valid JSON of the right owner, but with an empty watch and no targets. It has to be in the
    // store before makeService(), because the service reads its records when it loads.
    store->set(kPlanRecord, R"({"owner":"member-me","watch":{},"targets":[]})");
    makeService();
    EXPECT_TRUE(service->planUnreadable());
    EXPECT_EQ(service->unreadableRecords().value(), 1);
    // A new trip would be written under the same record id, so it is refused with the same error
    // as a second active trip and the stored data is kept.
    expectTaskError<StateError>(service->create(minutes(30), "", {contact("c1")}, fallback()), kAttentionRequired);
    // The unreadable record stays as it was.
    ASSERT_NE(store->find(kPlanRecord), nullptr);
    EXPECT_EQ(store->find(kPlanRecord)->data, R"({"owner":"member-me","watch":{},"targets":[]})");
}

TEST_F(ArrivalOperationsTest, RefusedSelectionsStoreNothing) {
    makeService();
    // The target is taken while the contact still consents. The next line changes contacts.back(),
    // so it must run before another contact is added.
    const auto withdrawn = contact("c2");
    reach->contacts.back().second.consent = false;
    // The contact is reachable and the fallback is the usual one, so the 59 seconds are what is
    // refused.
    expectTaskError<ArgumentError>(service->create(seconds(59), "", {contact("c1")}, fallback()), kInvalidSelection);
    // One unreachable target refuses the whole selection; the trip is not created for the
    // remaining contact.
    expectTaskError<ArgumentError>(service->create(minutes(5), "", {contact("c1"), withdrawn}, fallback()),
                                   kInvalidSelection);
    // A fallback text of a single space counts as no text, and has an error of its own.
    expectTaskError<ArgumentError>(
        service->create(minutes(5), "", {contact("c1")}, [](const ArrivalCheckIn&) { return std::string(" "); }),
        kInvalidFallbackText);
    EXPECT_TRUE(store->records.empty());
    EXPECT_FALSE(service->currentPlan().value().has_value());
}

TEST_F(ArrivalOperationsTest, ExtendingADayLongTripIsRefused) {
    makeService();
    // 24 hours is accepted as a duration, so a further 15 minutes would bring the trip to 24 h 15
    // min.
    run(service->create(hours(24), "", {contact("c1")}, fallback()));
    const auto records = store->records;
    expectTaskError<ArgumentError>(service->extend(minutes(15), fallback()), "Invalid arrival check-in");
    EXPECT_EQ(store->records, records);
    EXPECT_EQ(current().revision(), 0);
    // The trip is still active, so it is the step of 20 minutes that is refused here. The error
    // differs from the one above although 24 h 20 min would be too long as well: the step is
    // judged before the new total.
    expectTaskError<StateError>(service->extend(minutes(20), fallback()), kNoArrivalToExtend);
}

TEST_F(ArrivalOperationsTest, ANotificationCommandChangesTheTripOnce) {
    makeService();
    const auto bo = contact("c1");
    const auto hikers = groupTarget("g1");
    run(service->create(minutes(30), "", {bo, hikers}, fallback()));
    settle();
    const auto id = current().id();
    const std::string command = "Cmd_def-0123456789ABCDEF";
    // The context holds the moment of the gesture, the check-in id, the revision that was shown
    // and the command's token. The moment is taken before the clock advances, so the ten seconds
    // until the command runs count against the trip.
    const NotificationContext context{reach->now(), id, 0, command};
    advance(seconds(10));
    run(service->extend(minutes(15), fallback(), context));
    EXPECT_EQ(current().revision(), 1);
    // The plan remembers the action with its seconds, 15 * 60 = 900. Together with the token this
    // is how a repeated command is recognised.
    EXPECT_EQ(service->currentPlan().value()->notificationAction(), "extend:900");
    // 30 minutes at the gesture, 15 added, 10 seconds since.
    EXPECT_EQ(current().remainingSeconds(), 45 * 60 - 10);
    settle();
    // Each target got revision 1 once; revision 0 was superseded.
    EXPECT_EQ(revisionTargets(1), (std::vector<std::string>{"contact:c1", "group:g1"}));
    EXPECT_TRUE(revisionTargets(0).empty());
    // Taken after the pass has settled, so that the comparison below sees changes made by the
    // repeated command and not by sending.
    const auto deliveries = service->deliveries().value();
    // Delivered twice: the second changes nothing.
    run(service->extend(minutes(15), fallback(), context));
    // The repeat still carries revision 0 while the trip is at 1, yet it is not refused as
    // outdated: the known token is looked at before the revision.
    EXPECT_EQ(current().revision(), 1);
    EXPECT_EQ(service->deliveries().value(), deliveries);
    // The same token with another action is neither a repeat nor a new command, so it is an error
    // and the trip stays active.
    expectTaskError<StateError>(service->finish(ArrivalState::confirmed, fallback(), context),
                                kNotificationContentChanged);
    // A command that showed revision 0 with another token: the trip changed.
    expectTaskError<StateError>(
        service->finish(ArrivalState::confirmed, fallback(), {reach->now(), id, 0, "Oth_def-0123456789ABCDEF"}),
        kTripChanged);
    // Revision 1 is the current one, so the refusal is about the state: a notification may confirm
    // a trip but not cancel it. The refused command does not use up its token, as the next call
    // succeeds with it.
    expectTaskError<ArgumentError>(
        service->finish(ArrivalState::cancelled, fallback(), {reach->now(), id, 1, "Oth_def-0123456789ABCDEF"}),
        kInvalidNotificationFinish);
    run(service->finish(ArrivalState::confirmed, fallback(), {reach->now(), id, 1, "Oth_def-0123456789ABCDEF"}));
    EXPECT_EQ(current().revision(), 2);
    EXPECT_EQ(current().state(), ArrivalState::confirmed);
    settle();
    EXPECT_EQ(revisionTargets(2), (std::vector<std::string>{"contact:c1", "group:g1"}));
}

TEST_F(ArrivalOperationsTest, QueueLimitsRefuseBeforeAnythingIsStored) {
    const auto bo = contact("c1");
    const auto cy = contact("c2");
    // Failed deliveries still take up room in a recipient's queue. With 100 held for c1, the one
    // that create would add is the 101st.
    for (int index = 0; index < 100; ++index)
        storeDelivery(delivery(tokenNumber(500 + index), bo, ArrivalDeliveryState::failed));
    makeService();
    const auto records = store->records;
    expectTaskError<StateError>(service->create(minutes(30), "", {bo}, fallback()), kRecipientQueueFull);
    EXPECT_EQ(store->records, records);
    EXPECT_TRUE(service->deliveries().value().size() == 100U);

    // The service reads the store when it is made, so the old one is closed before the records are
    // replaced and a new one is built on them.
    close();
    store->records.clear();
    // Every delivery has a contact of its own, which keeps the limit per recipient out of play.
    // With 999 held, two targets would make 1001 and are refused, while one makes 1000 and still
    // fits.
    for (int index = 0; index < 999; ++index)
        storeDelivery(delivery(tokenNumber(2000 + index), PrivateTarget("x" + std::to_string(index), "n"),
                               ArrivalDeliveryState::failed));
    makeService();
    expectTaskError<StateError>(service->create(minutes(30), "", {bo, cy}, fallback()), kWorkQueueFull);
    run(service->create(minutes(30), "", {bo}, fallback()));
}

TEST_F(ArrivalOperationsTest, AFailedCommitChangesNothingAndMarksTheFailure) {
    makeService();
    // Creating a trip goes through commit, which takes the plan and its deliveries together, so a
    // failure leaves neither of them behind.
    store->failCommit = true;
    expectTaskError<StateError>(service->create(minutes(30), "", {contact("c1")}, fallback()), "Storage unavailable");
    EXPECT_TRUE(service->workFailed().value());
    EXPECT_FALSE(service->currentPlan().value().has_value());
    EXPECT_TRUE(service->deliveries().value().empty());
    store->failCommit = false;
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    // The mark is not permanent: the next create that succeeds clears it.
    EXPECT_FALSE(service->workFailed().value());
}

TEST_F(ArrivalOperationsTest, AFailedMessageFailsItsDeliveryAndRetryQueuesItAgain) {
    // An initialised service runs a pass at its start; settling lets that pass end before the trip
    // is staged.
    makeService(true);
    settle();
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    settle();
    const auto token = service->deliveries().value().front().token();
    ASSERT_EQ(deliveryOf(token)->state(), ArrivalDeliveryState::queued);
    // A private message is stored under its delivery's token, so the token finds it. The changed
    // copy goes back into the carrier before it is published, so that a read and the stream tell
    // the same.
    auto message = carrier->messages.at(token);
    message.status = MessageStatus::failed;
    carrier->messages[token] = message;
    updates.publish(message);
    settle();
    EXPECT_EQ(deliveryOf(token)->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(deliveryOf(token)->issue(), ArrivalDeliveryIssue::expired);
    run(service->retry(token));
    // The existing message is retried under its token. The issue is cleared together with the
    // return to queued.
    EXPECT_EQ(carrier->retried, (std::vector<std::string>{token}));
    EXPECT_EQ(deliveryOf(token)->state(), ArrivalDeliveryState::queued);
    EXPECT_FALSE(deliveryOf(token)->issue().has_value());
    // Delivered, as the stream tells.
    carrier->messages[token].status = MessageStatus::delivered;
    updates.publish(carrier->messages[token]);
    settle();
    EXPECT_EQ(deliveryOf(token)->state(), ArrivalDeliveryState::delivered);
    // A delivered one is neither retried nor abandoned.
    run(service->retry(token));
    run(service->abandon(token));
    // Delivered is final: both calls above return without an error and change nothing.
    EXPECT_EQ(deliveryOf(token)->state(), ArrivalDeliveryState::delivered);
}

TEST_F(ArrivalOperationsTest, RetryAndAbandonOfOneDelivery) {
    const auto bo = contact("c1");
    const auto hikers = groupTarget("g1");
    // The stored message id names no post in the carrier. The retry is expected under the id made
    // from the token, not under post-x.
    storeDelivery(delivery(tokenNumber(1), hikers, ArrivalDeliveryState::failed, "post-x"));
    storeDelivery(delivery(tokenNumber(2), bo, ArrivalDeliveryState::failed));
    makeService();
    run(service->retry(tokenNumber(1)));
    EXPECT_EQ(carrier->groupRetries, (std::vector<std::string>{"post-" + tokenNumber(1)}));
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::queued);
    reach->contacts.front().second.blocked = true;
    // A retry checks the target again, and a blocked contact refuses it. Abandoning needs no
    // reachable target, so it works right after.
    expectTaskError<StateError>(service->retry(tokenNumber(2)), kRecipientUnavailable);
    run(service->abandon(tokenNumber(2)));
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::abandoned);
    // The contact is still blocked, yet nothing is thrown: an abandoned delivery is left alone
    // before its target is looked at.
    run(service->retry(tokenNumber(2)));
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::abandoned);
}

TEST_F(ArrivalOperationsTest, GesturesWaitForCommunicationAndErasures) {
    makeService();
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    reach->communicate = false;
    expectTaskError<StateError>(service->extend(minutes(15), fallback()), kCommunicationUnavailable);
    reach->communicate = true;
    // While the pause lasts a gesture is refused at once, not held back until the end. The same
    // finish succeeds after the pause.
    run(service->pauseWhile([&]() -> QCoro::Task<void> {
        expectTaskError<StateError>(service->finish(ArrivalState::cancelled, fallback()), kHistoryBeingCleared);
        co_return;
    }));
    run(service->finish(ArrivalState::cancelled, fallback()));
    EXPECT_EQ(current().state(), ArrivalState::cancelled);
    close();
    makeService();
    // Once closed, the sender refuses even abandon, which needs neither communication nor a
    // reachable target.
    run(service->onClose());
    expectTaskError<StateError>(service->abandon(tokenNumber(1)), kSenderClosed);
}

TEST_F(ArrivalOperationsTest, AvailableTargetsAreReachableContactsThenGroups) {
    makeService();
    contact("c1");
    contact("c2");
    reach->contacts.back().second.blocked = true;
    groupTarget("g1");
    // A group with no other member who can be reached is left out, like the blocked contact c2,
    // which leaves c1 and g1.
    reach->addGroup("g2", 1).reachableMember = false;
    const auto targets = service->availableTargets();
    ASSERT_EQ(targets.size(), 2U);
    EXPECT_EQ(targets[0].key(), "contact:c1");
    EXPECT_EQ(targets[1], PrivateTarget("g1", "Group g1", 1));
    // While the groups are loading none is offered, and the contact c1 remains.
    reach->ready = false;
    EXPECT_EQ(service->availableTargets().size(), 1U);
}

}  // namespace
}  // namespace ulvox::arrival::test
