// The resume pass: which pending deliveries are admitted and which expire,
// why a target cannot be reached, how queued deliveries follow their message
// or post, that a failing write marks its delivery and the pass goes on,
// that concurrent resumes share one pass, and when the plan is checkpointed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/tests/arrival_sender_fixture.h"

namespace ulvox::arrival::test {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class ArrivalResumeTest : public ArrivalSenderTest {
protected:
    // resume() gives back a shared result, not a task, so it is wrapped into one that run() can
    // drive to its end.
    void resume() { run(ulvox::test::awaitResult(service->resume())); }
};

TEST_F(ArrivalResumeTest, PendingDeliveriesExpireAfterADayOrWhenCreatedInTheFuture) {
    const auto bo = contact("c1");
    struct Case {
        const char* name;
        // Subtracted from now to get the creation time, so a negative age lies in the future.
        microseconds age;
        ArrivalDeliveryState state;
    };
    // A pending delivery is sent from age zero up to, but not including, 24 hours. A creation time
    // ahead of the clock is refused as well, since such a delivery would otherwise outlive its
    // day.
    const std::vector<Case> cases{
        {"created exactly 24 hours ago", hours(24), ArrivalDeliveryState::failed},
        {"one microsecond less", hours(24) - microseconds(1), ArrivalDeliveryState::queued},
        {"created in the future", -microseconds(1), ArrivalDeliveryState::failed},
    };
    int number = 1;
    // Tokens follow the order of the cases, so the second loop finds each record by counting
    // again. Time is virtual and does not move between storing and the pass, which makes the
    // single microsecond exact.
    for (const auto& testCase : cases)
        storeDelivery(delivery(tokenNumber(number++), bo, ArrivalDeliveryState::pending, std::nullopt,
                               reach->now() - testCase.age));
    makeService();
    resume();
    number = 1;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto stored = deliveryOf(tokenNumber(number++));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->state(), testCase.state);
        if (testCase.state == ArrivalDeliveryState::failed) EXPECT_EQ(stored->issue(), ArrivalDeliveryIssue::expired);
    }
    // The admitted one went out as a private control message under its token.
    ASSERT_EQ(carrier->queued, (std::vector<std::string>{tokenNumber(2)}));
    const auto& message = carrier->messages.at(tokenNumber(2));
    EXPECT_TRUE(message.sent);
    EXPECT_EQ(message.toDeviceId, "c1");
    EXPECT_EQ(message.fromDeviceId, kMe);
    EXPECT_EQ(message.arrival, deliveryOf(tokenNumber(2))->update());
    // For a private message the delivery's token is also the message id, and later passes look the
    // message up by it.
    EXPECT_EQ(deliveryOf(tokenNumber(2))->messageId(), tokenNumber(2));
    // Expiry is a regular outcome for the delivery, not a failure of the pass.
    EXPECT_FALSE(service->workFailed().value());
}

TEST_F(ArrivalResumeTest, TargetIssues) {
    // Made before any target exists: targetIssue() asks the reach at the moment of the call, so
    // the service sees what each case arranges.
    makeService();
    struct Case {
        const char* name;
        // A function and not a value, because the arrangement must happen at the case's own turn,
        // after the flags are reset.
        std::function<PrivateTarget()> target;
        // The kind matters to a pass: unavailable keeps a pending delivery waiting, while consent
        // and changed fail it.
        std::optional<ArrivalDeliveryIssue> issue;
    };
    const std::vector<Case> cases{
        {"a consenting contact", [&] { return contact("ok"); }, std::nullopt},
        {"no communication",
         [&] {
             reach->communicate = false;
             return contact("ok");
         },
         ArrivalDeliveryIssue::unavailable},
        {"a blocked contact",
         [&] {
             // The target is taken first and the contact just added is then changed through
             // back().
             auto target = contact("blocked");
             reach->contacts.back().second.blocked = true;
             return target;
         },
         ArrivalDeliveryIssue::consent},
        {"a contact without consent",
         [&] {
             auto target = contact("withdrawn");
             reach->contacts.back().second.consent = false;
             return target;
         },
         ArrivalDeliveryIssue::consent},
        {"a reachable group", [&] { return groupTarget("g-ok"); }, std::nullopt},
        {"groups still loading",
         [&] {
             reach->ready = false;
             return groupTarget("g-ok");
         },
         ArrivalDeliveryIssue::unavailable},
        {"a quarantined group",
         [&] {
             // Quarantine gives unavailable, not changed, so a pending delivery to the group is
             // kept waiting.
             reach->quarantined.insert("g-q");
             return groupTarget("g-q");
         },
         ArrivalDeliveryIssue::unavailable},
        {"a group the contact rules refuse",
         [&] {
             reach->refused.insert("g-r");
             return groupTarget("g-r");
         },
         ArrivalDeliveryIssue::consent},
        {"a missing group", [&] { return PrivateTarget("g-none", "G", 1); }, ArrivalDeliveryIssue::changed},
        {"a group not accepted",
         [&] {
             // In this case and the ones after it, addGroup() gives a group that would pass and
             // one property is spoiled. The target is written by hand at epoch 1, as a trip would
             // have stored it.
             reach->addGroup("g-na").accepted = false;
             return PrivateTarget("g-na", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
        {"a declined group",
         [&] {
             reach->addGroup("g-d").declined = true;
             return PrivateTarget("g-d", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
        {"an epoch moved on",
         [&] {
             // The group is at epoch 2 and the target at 1. A target is bound to the epoch it was
             // chosen at, so a later one counts as a changed group.
             reach->addGroup("g-e", 2);
             return PrivateTarget("g-e", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
        {"not joined",
         [&] {
             reach->addGroup("g-j").joinedByLocal = false;
             return PrivateTarget("g-j", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
        {"no roster entry",
         [&] {
             reach->addGroup("g-ro").rosterHasLocal = false;
             return PrivateTarget("g-ro", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
        {"every other member blocked",
         [&] {
             reach->addGroup("g-b").reachableMember = false;
             return PrivateTarget("g-b", "G", 1);
         },
         ArrivalDeliveryIssue::changed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Just these two flags are reset. Blocked contacts, quarantined and refused groups stay
        // from case to case, which is why those cases use ids of their own.
        reach->communicate = true;
        reach->ready = true;
        const auto target = testCase.target();
        EXPECT_EQ(service->targetIssue(target), testCase.issue);
    }
}

TEST_F(ArrivalResumeTest, PendingDeliveriesFollowTheirTargetsIssue) {
    const auto withdrawn = contact("c1");
    reach->contacts.back().second.consent = false;
    // Set before the first pass, so that neither group can be judged yet.
    reach->ready = false;
    const auto group = groupTarget("g1");
    const auto moved = groupTarget("g2");
    // The target above keeps epoch 1 while the group moves to 2. This shows up once the groups are
    // ready.
    reach->groupList.back().epoch = 2;
    storeDelivery(delivery(tokenNumber(1), withdrawn, ArrivalDeliveryState::pending));
    storeDelivery(delivery(tokenNumber(2), group, ArrivalDeliveryState::pending));
    storeDelivery(delivery(tokenNumber(3), moved, ArrivalDeliveryState::pending));
    makeService();
    resume();
    // Contacts do not depend on the groups being loaded, so the missing consent fails this
    // delivery in the first pass.
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(deliveryOf(tokenNumber(1))->issue(), ArrivalDeliveryIssue::consent);
    // While the groups load, both group deliveries wait as unavailable.
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(deliveryOf(tokenNumber(2))->issue(), ArrivalDeliveryIssue::unavailable);
    // Copied before the next pass, to compare with the count after it.
    const int writes = store->writes[tokenNumber(2)];
    resume();
    // The same issue again writes nothing.
    EXPECT_EQ(store->writes[tokenNumber(2)], writes);
    reach->ready = true;
    resume();
    // An unavailable delivery is tried again in each pass, so it goes out as soon as its target
    // can be reached.
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(deliveryOf(tokenNumber(2))->messageId(), "post-" + tokenNumber(2));
    EXPECT_EQ(carrier->posts.at("post-" + tokenNumber(2)).groupId, "g1");
    // The moved epoch is judged now and not before: while the groups were loading, it could not be
    // told from a group not yet read.
    EXPECT_EQ(deliveryOf(tokenNumber(3))->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(deliveryOf(tokenNumber(3))->issue(), ArrivalDeliveryIssue::changed);
}

TEST_F(ArrivalResumeTest, QueuedDeliveriesFollowTheirMessagesAndPosts) {
    const auto bo = contact("c1");
    const auto group = groupTarget("g1");
    struct Case {
        const char* name;
        bool groupTarget;
        // Puts into the carrier what the pass will find for the token. Doing nothing stands for an
        // erased message or post.
        std::function<void(const std::string& token)> arrange;
        ArrivalDeliveryState state;
        std::optional<ArrivalDeliveryIssue> issue;
    };
    // The delivered flag is separate from the status. A message that is marked sent but has the
    // flag counts as delivered in the first case.
    const auto message = [&](const std::string& token, MessageStatus status, bool delivered = false) {
        Message stored;
        stored.sent = true;
        stored.uniqueId = token;
        stored.status = status;
        stored.isDelivered = delivered;
        carrier->messages[token] = stored;
    };
    // The key matches the message id given to the group deliveries below, m- and the token.
    const auto post = [&](const std::string& token, std::vector<std::string> statuses) {
        carrier->posts.insert_or_assign(
            "m-" + token,
            FakeCarrier::Post{"g1", ArrivalCheckIn(token, 0, ArrivalState::active, 1), std::move(statuses)});
    };
    // A post is judged over all its members: one failure fails it even if others have it, and one
    // still sending keeps it queued. An empty list stays queued too, so having no status is not
    // taken for everyone having received it. A message or post that is gone fails as storage, as
    // its fate can no longer be learned.
    const std::vector<Case> cases{
        {"message delivered", false, [&](const std::string& t) { message(t, MessageStatus::sent, true); },
         ArrivalDeliveryState::delivered, std::nullopt},
        {"message read", false, [&](const std::string& t) { message(t, MessageStatus::read); },
         ArrivalDeliveryState::delivered, std::nullopt},
        {"message failed", false, [&](const std::string& t) { message(t, MessageStatus::failed); },
         ArrivalDeliveryState::failed, ArrivalDeliveryIssue::expired},
        {"message still sending", false, [&](const std::string& t) { message(t, MessageStatus::sending); },
         ArrivalDeliveryState::queued, std::nullopt},
        {"message erased", false, [](const std::string&) {}, ArrivalDeliveryState::failed,
         ArrivalDeliveryIssue::storage},
        {"post delivered and read", true,
         [&](const std::string& t) {
             post(t, {"delivered", "read"});
         },
         ArrivalDeliveryState::delivered, std::nullopt},
        {"post failed for one", true,
         [&](const std::string& t) {
             post(t, {"delivered", "failed"});
         },
         ArrivalDeliveryState::failed, ArrivalDeliveryIssue::unavailable},
        {"post still sending", true,
         [&](const std::string& t) {
             post(t, {"delivered", "sending"});
         },
         ArrivalDeliveryState::queued, std::nullopt},
        {"post with no status", true, [&](const std::string& t) { post(t, {}); }, ArrivalDeliveryState::queued,
         std::nullopt},
        {"post erased", true, [](const std::string&) {}, ArrivalDeliveryState::failed, ArrivalDeliveryIssue::storage},
    };
    int number = 1;
    for (const auto& testCase : cases) {
        const auto token = tokenNumber(number++);
        testCase.arrange(token);
        // A contact's delivery is looked up by its token, a group's by its separate post id.
        storeDelivery(delivery(token, testCase.groupTarget ? group : bo, ArrivalDeliveryState::queued,
                               testCase.groupTarget ? "m-" + token : token));
    }
    // Built after all records are stored, because the service reads them when it loads. One pass
    // then handles all the cases together.
    makeService();
    resume();
    number = 1;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto stored = deliveryOf(tokenNumber(number++));
        EXPECT_EQ(stored->state(), testCase.state);
        EXPECT_EQ(stored->issue(), testCase.issue);
    }
}

TEST_F(ArrivalResumeTest, QueuedGroupDeliveriesFailWhenTheGroupIsGone) {
    const auto group = groupTarget("g1");
    // The carrier has no post m1. Had the pass looked for it while the groups were loading, the
    // delivery would have failed as storage.
    storeDelivery(delivery(tokenNumber(1), group, ArrivalDeliveryState::queued, "m1"));
    reach->ready = false;
    makeService();
    resume();
    // Nothing is known while the groups load.
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::queued);
    reach->ready = true;
    // The group is checked before its post: the issue expected below is changed, although the post
    // is missing as well.
    reach->groupList.front().declined = true;
    resume();
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(deliveryOf(tokenNumber(1))->issue(), ArrivalDeliveryIssue::changed);
}

TEST_F(ArrivalResumeTest, AFailingStepMarksStorageAndThePassGoesOn) {
    const auto bo = contact("c1");
    const auto cy = contact("c2");
    storeDelivery(delivery(tokenNumber(1), bo, ArrivalDeliveryState::pending));
    storeDelivery(delivery(tokenNumber(2), cy, ArrivalDeliveryState::pending));
    makeService();
    // The set holds target keys, so the admission for c1 fails and the one for c2 is not touched.
    carrier->failingTargets.insert("contact:c1");
    resume();
    // A failed admission does not end the delivery. It stays pending, so a later pass can try it
    // again, and the issue tells why it waits.
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(deliveryOf(tokenNumber(1))->issue(), ArrivalDeliveryIssue::storage);
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::queued);
    EXPECT_TRUE(service->workFailed().value());
    // A write that fails leaves memory as it was: memory never runs ahead.
    carrier->failingTargets.clear();
    // Now the admission can succeed but writing the delivery's record cannot. The service must not
    // show it as queued when the store does not say so.
    store->failPuts.insert(tokenNumber(1));
    resume();
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(deliveryOf(tokenNumber(1))->issue(), ArrivalDeliveryIssue::storage);
    EXPECT_TRUE(service->workFailed().value());
    store->failPuts.clear();
    resume();
    // The delivery is admitted again under the same token. The carrier keeps a message it already
    // has, so the repeat does not make a second one.
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::queued);
    // A pass in which nothing fails clears the mark left by the ones before.
    EXPECT_FALSE(service->workFailed().value());
}

TEST_F(ArrivalResumeTest, ConcurrentResumesShareOnePassAndAPausedOneDoesNothing) {
    storeDelivery(delivery(tokenNumber(1), contact("c1"), ArrivalDeliveryState::pending));
    makeService();
    // A result not yet completed holds the admission, which keeps the first pass open while the
    // second resume is asked for.
    carrier->hold = SharedResult<void>();
    const auto first = service->resume();
    // Lets the pass run until it waits at the hold; without this the second call might come before
    // it has got anywhere.
    settle();
    const auto second = service->resume();
    // The second caller gets the very result of the running pass, so completing the hold finishes
    // both.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_FALSE(first.isFinished());
    carrier->hold.complete();
    run(ulvox::test::awaitResult(first));
    // Two resumes, one admission: the second did not start a pass of its own.
    EXPECT_EQ(carrier->queued.size(), 1U);

    // Written to the store behind the running service, which has loaded already, so a new service
    // has to be made to take it in.
    storeDelivery(delivery(tokenNumber(2), contact("c2"), ArrivalDeliveryState::pending));
    close();
    makeService();
    bool ranInside = false;
    run(service->pauseWhile([&]() -> QCoro::Task<void> {
        // During the pause resume() gives a result that is already finished. Something awaiting it
        // inside the paused work therefore cannot block that work.
        const auto paused = service->resume();
        EXPECT_TRUE(paused.isFinished());
        co_await paused;
        // Still the one admission from the first part, so the second delivery was not sent during
        // the pause.
        EXPECT_EQ(carrier->queued.size(), 1U);
        // Without this flag the test would pass even if the paused work never ran and its checks
        // were skipped.
        ranInside = true;
    }));
    EXPECT_TRUE(ranInside);
    // The end of the pause resumes by itself.
    settle();
    EXPECT_EQ(deliveryOf(tokenNumber(2))->state(), ArrivalDeliveryState::queued);
}

TEST_F(ArrivalResumeTest, ThePlanIsCheckpointedOncePer300Seconds) {
    makeService();
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    settle();
    // Staging writes the plan as well, so the count is taken after it and the checks below look at
    // the difference.
    const int afterStaging = store->writes[kPlanRecord];
    // The service is not initialised and has no timer, so the passes called here are the ones that
    // could write a checkpoint.
    advance(seconds(299));
    run(ulvox::test::awaitResult(service->resume()));
    EXPECT_EQ(store->writes[kPlanRecord], afterStaging);
    // 299 + 1 = 300 seconds since staging, the first moment at which a checkpoint is due.
    advance(seconds(1));
    run(ulvox::test::awaitResult(service->resume()));
    EXPECT_EQ(store->writes[kPlanRecord], afterStaging + 1);
    // The checkpoint starts the interval anew, so a pass at the same moment writes nothing.
    run(ulvox::test::awaitResult(service->resume()));
    EXPECT_EQ(store->writes[kPlanRecord], afterStaging + 1);
    // The checkpoint keeps the time left: 30 minutes less 300 seconds.
    const auto loaded = readArrivalRecords(store->records, kMe, reach->now());
    ASSERT_TRUE(loaded.plan.has_value());
    EXPECT_EQ(loaded.plan->watch().remaining(reach->now()), minutes(25));
}

TEST_F(ArrivalResumeTest, StartResumesAndTheTimerResumesEvery30Seconds) {
    storeDelivery(delivery(tokenNumber(1), contact("c1"), ArrivalDeliveryState::pending));
    makeService(true);
    settle();
    // The start's pass admitted it.
    EXPECT_EQ(carrier->queued.size(), 1U);
    // The message is changed in the carrier and nothing is published on the stream, so just a pass
    // that reads it can notice the delivery.
    carrier->messages.at(tokenNumber(1)).isDelivered = true;
    // Time moves to one second before the timer is due and then exactly onto it, 29 + 1 = 30.
    // Settling finishes work that is ready, so the first check proves that no pass has run early.
    advance(seconds(29));
    settle();
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::queued);
    advance(seconds(1));
    settle();
    EXPECT_EQ(deliveryOf(tokenNumber(1))->state(), ArrivalDeliveryState::delivered);
}

}  // namespace
}  // namespace ulvox::arrival::test
