// The arrival runtime: erasures of history with both sides' records in the
// deletion's own transaction, one at a time, and nothing changed when the
// deletion did not commit; the drain and the cycles held meanwhile; and
// whether a peer still has arrival history that matters.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_sender_fakes.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox::arrival::test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectTaskError;

// Runs the runtime over a real inbox, ingress and sender. Each test starts with two entries from
// ann, both of check-in 1: one private under m-1, one through g1 under p-1.
class ArrivalRuntimeTest : public ArrivalWatchTest {
protected:
    // The order matters: the runtime's inputs copy the inbox, ingress and sender pointers, so all
    // three must exist first, and the group must be known before a check-in through it is
    // received.
    void SetUp() override {
        ArrivalWatchTest::SetUp();
        facts->addGroup("g1", "ann");
        makeInbox();
        makeIngress();
        ArrivalSenderService::Inputs inputs;
        inputs.reach = reach;
        inputs.carrier = std::make_shared<SenderCarrier>();
        inputs.store = std::make_shared<SenderRecords>();
        inputs.timers = &timers;
        inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
        sender = std::make_shared<ArrivalSenderService>(std::move(inputs));
        run(ulvox::test::awaitResult(sender->ready()));
        ArrivalRuntime::Inputs runtimeInputs;
        runtimeInputs.inbox = inbox;
        runtimeInputs.ingress = ingress;
        runtimeInputs.sender = sender;
        runtime = std::make_shared<ArrivalRuntime>(std::move(runtimeInputs));
        // The inbox and ingress were made without their own onInit; the runtime's is the one
        // called here.
        runtime->onInit();
        // Lets work started by onInit come to rest before the check-ins arrive, so the tests begin
        // from a quiet state.
        settle();
        // Ann's check-ins, privately and through the group.
        run(inbox->receive(privateOrigin("ann", "m-1"), checkIn(1)));
        run(inbox->receive(groupOrigin("ann", "g1", "p-1"), checkIn(1)));
    }
    // The runtime closes before the sender it uses, and the base then closes ingress, inbox, alarm
    // and database. The null checks cover a SetUp that failed halfway.
    void TearDown() override {
        if (runtime) run(runtime->onClose());
        if (sender) run(sender->onClose());
        ArrivalWatchTest::TearDown();
    }

    // The deletion of the conversation with ann, as the message repository runs it.
    ArrivalRuntime::ErasureBody deleteConversationWithAnn() {
        // The coroutine reads this from the lambda object, not from its own frame, so the lambda
        // has to live until the task ends. The context must be handed on to the erasure: a body
        // that drops it counts as not committed.
        return [this](HistoryErasureContext context) -> QCoro::Task<void> {
            co_await MessageErasure(*database).deleteConversation(kLocal, "ann", std::move(context));
        };
    }

    std::shared_ptr<SenderReach> reach = std::make_shared<SenderReach>([this] { return now(); });
    std::shared_ptr<ArrivalSenderService> sender;
    std::shared_ptr<ArrivalRuntime> runtime;
};

TEST_F(ArrivalRuntimeTest, ErasingOneConversationKeepsThePersonsGroupCheckIns) {
    // Queued without a signal, so both rows still wait in the ingress when the erasure begins.
    queue(privateOrigin("ann", "m-2"), checkIn(2));
    queue(groupOrigin("ann", "g1", "p-2"), checkIn(2));
    // Counted while the deletion runs: the ingress is paused then, and the
    // refresh that follows the erasure schedules the group's queued
    // check-in as soon as the loop turns.
    std::optional<std::size_t> alarmsDuringTheDeletion;
    // Held in a local because the outer body awaits its task, which needs the lambda alive.
    const auto deletion = deleteConversationWithAnn();
    run(runtime->eraseHistory(
        [&](HistoryErasureContext context) -> QCoro::Task<void> {
            // Read before the first await, so it shows what the runtime did ahead of the deletion:
            // of the two alarms for m-1 and p-1, the group's is left.
            alarmsDuringTheDeletion = alarm->heldAlarms();
            co_await deletion(std::move(context));
        },
        std::nullopt, std::string("ann")));
    EXPECT_EQ(alarmsDuringTheDeletion, std::optional<std::size_t>(1u))
        << "the private check-in's alarm went before the deletion";
    // Checked before the refresh is awaited. One entry, p-1, is left; the queued p-2 joins it
    // after the drain, which makes two below.
    ASSERT_EQ(inbox->entries().size(), 1u);
    EXPECT_EQ(inbox->entries()[0].origin.groupId, "g1");
    EXPECT_EQ(inboxRows().size(), 1u);
    EXPECT_TRUE(finish(runtime->running())) << "a refresh follows the erasure";
    EXPECT_EQ(alarm->heldAlarms(), 2u) << "the group's two check-ins keep their alarms";
    // The group's queued row was drained after the erasure; the private one went with it.
    EXPECT_TRUE(ingressRows().empty());
    EXPECT_EQ(inbox->entries().size(), 2u);
    EXPECT_FALSE(runtime->erasing());
}

TEST_F(ArrivalRuntimeTest, AnErasureThatDidNotCommitChangesNothingAndASecondOneIsRefused) {
    // This body returns without touching the context, so no transaction commits and eraseHistory
    // reports it as an error. The two entries and their rows from SetUp must survive.
    expectTaskError<StateError>(
        runtime->eraseHistory([](HistoryErasureContext) -> QCoro::Task<void> { co_return; }, std::nullopt,
                              std::string("ann")),
        "History erasure did not commit");
    EXPECT_EQ(inbox->entries().size(), 2u);
    EXPECT_EQ(inboxRows().size(), 2u);

    bool refused = false;
    // With neither a message nor a contact named, the erasure covers all history.
    run(runtime->eraseHistory(
        [&](HistoryErasureContext context) -> QCoro::Task<void> {
            try {
                // Started inside the body of the first erasure, which is therefore still running.
                // The error is caught here so that the first one can go on and delete everything.
                co_await runtime->eraseHistory(deleteConversationWithAnn());
            } catch (const StateError& error) {
                refused = std::string(error.what()) == "Arrival erasure unavailable";
            }
            co_await MessageErasure(*database).deleteAllMessages(std::move(context));
        }));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(inbox->entries().empty());
    EXPECT_TRUE(inboxRows().empty());
}

TEST_F(ArrivalRuntimeTest, ARowWrittenDuringAnErasureIsDrainedAfterItAndARefreshMeanwhileDoesNothing) {
    run(runtime->eraseHistory(
        [&](HistoryErasureContext context) -> QCoro::Task<void> {
            // bob's row arrives while the ingress is paused, and the signal after it asks for a
            // drain that must wait.
            queue(privateOrigin("bob", "m-9"), checkIn(9));
            database->signalArrivalIngress();
            auto refresh = runtime->refresh();
            // Awaited from within the erasure: a refresh that waited for the erasure to end would
            // block this body, and with it the erasure, for good.
            co_await refresh;
            // Gives a drain that wrongly got through the chance to run; otherwise the row would be
            // found simply because nothing had turned the loop.
            settle();
            EXPECT_EQ(ingressRows().size(), 1u) << "held during the erasure";
            co_await MessageErasure(*database).deleteMessage("m-1", std::move(context));
        },
        std::string("m-1")));
    // Erasing m-1 removes ann's private entry and leaves her group entry p-1. Draining bob's m-9
    // then brings the count back to two.
    EXPECT_EQ(inbox->entries().size(), 1u) << "the message's check-in went";
    EXPECT_TRUE(finish(runtime->running()));
    EXPECT_TRUE(ingressRows().empty());
    EXPECT_EQ(inbox->entries().size(), 2u);
    EXPECT_EQ(runtime->failedSteps().value(), 0);
}

TEST_F(ArrivalRuntimeTest, ActiveHistoryCountsActiveCheckInsAndOpenDeliveries) {
    EXPECT_TRUE(runtime->hasActiveHistory(std::string("ann")));
    EXPECT_FALSE(runtime->hasActiveHistory(std::string("bob")));
    // Revision 1 of the same check-in, now confirmed, overtakes the private revision 0. Asked
    // about ann, the answer turns false although p-1 is still active; asked without a name, the
    // group entry counts.
    run(inbox->receive(privateOrigin("ann", "m-2"), checkIn(1, 1, 0, ArrivalState::confirmed)));
    EXPECT_FALSE(runtime->hasActiveHistory(std::string("ann"))) << "only the group's copy is active";
    EXPECT_TRUE(runtime->hasActiveHistory());

    // The reach starts with no contacts, so bob has to be known before a trip names him as its
    // target.
    reach->contacts.emplace_back("bob", "Bob");
    run(sender->create(30min, "", {PrivateTarget("bob", "Bob")}, [](const ArrivalCheckIn&) { return "trip"; }));
    EXPECT_TRUE(runtime->hasActiveHistory(std::string("bob")));
    run(sender->finish(ArrivalState::confirmed, [](const ArrivalCheckIn&) { return "trip"; }));
    run(ulvox::test::awaitResult(sender->resume()));
    // The carrier fake leaves the status of a queued message as it was, so the confirmation stays
    // undelivered and keeps bob's history active although the trip itself is over.
    EXPECT_TRUE(runtime->hasActiveHistory(std::string("bob"))) << "the confirmation is still on its way";
}

}  // namespace
}  // namespace ulvox::arrival::test
