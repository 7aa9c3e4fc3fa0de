/*
 * Drives a private outbox through its whole life on a test bed: admitting a planned text, queueing
 * its parts, writing them to a bound route, settling them by receipts, and retiring or closing.
 * The tests steer it through the fixture's shared state, such as the route being up, the clock,
 * the persona epoch, the consent and the hooks, and often edit the history rows by SQL. Results
 * are checked in three places: the outbox's own queue and draft, the stored row as a pair of state
 * and attempt count, and the events that reached the peer. Work that needs a binding follows the
 * order create, ready, bind, send or flush; operations are asynchronous, so a test either awaits
 * one or deliberately overlaps it with another.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipts.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_text_admission.h"
#include "ulvoxen_app/bitchat/private/tests/outbox_test_bed.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat::outbox_testing {
namespace {

using test::awaitResult;
using test::expectTaskError;
using test::runTask;

// Retired, unaccepted and busy outboxes all fail with StateError, so the tests compare the message
// too; only the text tells which rule refused the call.
constexpr const char* kRetired = "Original private outbox retired";
// Raised while a send or bind still runs. It is a passing condition, unlike kRetired: the same
// outbox takes the call once the running work has ended.
constexpr const char* kStillOwned = "Original outgoing operation still owned";

// A text that plans into exactly `parts` private parts.
std::string textOf(std::size_t parts) {
    // Each block is 240 characters long and a space joins it to the next, so the plan can break at
    // the spaces and give one part per block. The letters cycle through the alphabet, so
    // neighbouring parts differ while block 26 repeats the text of block 0.
    std::string text;
    for (std::size_t index = 0; index < parts; ++index) {
        if (!text.empty()) text += ' ';
        text += std::string(240, static_cast<char>('a' + index % 26));
    }
    return text;
}

// Adds nothing to the bed; it gives the suite its name. Each test gets a fresh bed, so clock
// changes, hooks and rows don't leak from one test to the next, but they do leak between the cases
// of a loop inside one test.
class BitchatPrivateOutboxTest : public OutboxBed {};

// --- admission -------------------------------------------------------------

TEST_F(BitchatPrivateOutboxTest, ALongTextGoesAsNumberedPartsOfOneAdmission) {
    // The text is 300 + 1 + 299 = 600 characters. Bodies, ids and rows are compared by index, so
    // the order of the plan, of the stored ids and of the delivered events must all agree.
    auto outbox = boundOutbox();
    const std::string text = std::string(300, 'x') + " " + std::string(299, 'y');
    const auto planned = plan(text);
    ASSERT_GT(planned.parts().size(), 1u);
    await(outbox->send(planned, gesture()));

    const auto events = delivered();
    ASSERT_EQ(events.size(), planned.parts().size());
    const auto ids = outgoingIds();
    ASSERT_EQ(ids.size(), planned.parts().size());
    for (std::size_t index = 0; index < events.size(); ++index) {
        ASSERT_TRUE(events[index].message);
        EXPECT_EQ(events[index].message->body(), planned.parts()[index].text);
        EXPECT_EQ(events[index].message->messageId(), ids[index]);
        EXPECT_EQ(ids[index].size(), 24u);
        // The pair is state 1, sent, and one attempt: every part is recorded separately after its
        // own dispatch. The parts also stay queued after this, because a sent part leaves the
        // queue only by a receipt, a failure or a revocation, not by being written.
        EXPECT_EQ(row(ids[index]), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(outbox->admissionMark());
    EXPECT_FALSE(outbox->textDraft());
    EXPECT_EQ(outbox->queued(), planned.parts().size());
}

TEST_F(BitchatPrivateOutboxTest, PlansThatAreNoPrivateTextAreRefused) {
    auto outbox = boundOutbox();
    struct Case {
        const char* name;
        BitchatTextPlan plan;
    };
    // Three different reasons end in the same marker. The last case is one over the limit: 100
    // parts are admitted elsewhere in this suite, 101 are not.
    const std::vector<Case> cases = {
        {"only white space", BitchatTextPlan::privateMessage("   \n\t ")},
        {"a plan of the public room", BitchatTextPlan::publicMessage("hello")},
        {"101 parts", BitchatTextPlan::privateMessage(textOf(101))},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto action = gesture();
        expectMarker<BitchatOutboxFull>(outbox->send(item.plan, action));
        // The refusal comes after the gesture was taken, so the user's action is used up and a new
        // attempt needs a new gesture. The outbox itself stays current, with nothing stored or
        // written.
        EXPECT_TRUE(action->claimed());
    }
    EXPECT_TRUE(outgoingIds().empty());
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(outbox->current());
}

TEST_F(BitchatPrivateOutboxTest, AHundredPartsWaitPerPeerOverEveryPersona) {
    auto outbox = boundOutbox();
    routeUp = false;
    // Parts another persona of the account holds for the same peer, left
    // after this outbox became ready.
    inOneTransaction([&] {
        // These 99 queued rows belong to the same peer, so a two-part text would make 99 + 2 = 101
        // and is refused, while a single part makes exactly 100 and fits. They must be written
        // after the outbox is ready, since becoming ready fails the queued rows of other personas
        // and would free the room again.
        for (int index = 0; index < 99; ++index) {
            outgoing(history_testing::kOtherPersona, remoteNoise(), "other-" + std::to_string(index), 0, 0, m_nowMs);
        }
    });
    expectMarker<BitchatOutboxFull>(outbox->send(plan(textOf(2)), gesture()));
    // The draft stays until it is cancelled.
    ASSERT_TRUE(outbox->textDraft());
    await(outbox->cancelDraft(gesture()));
    await(outbox->send(plan("one more"), gesture()));
    // The count is 1, not 100: the limit looks at the peer's rows in the history, whereas queued()
    // covers just what this outbox holds itself.
    EXPECT_EQ(outbox->queued(), 1u);
}

TEST_F(BitchatPrivateOutboxTest, AHundredPartsOfOneTextAreAdmitted) {
    auto outbox = boundOutbox();
    // With the route down the parts stay queued instead of being dispatched, so the check is on
    // admission alone.
    routeUp = false;
    const auto planned = plan(textOf(100));
    ASSERT_EQ(planned.parts().size(), 100u);
    await(outbox->send(planned, gesture()));
    EXPECT_EQ(outbox->queued(), 100u);
    EXPECT_EQ(outgoingIds().size(), 100u);
}

TEST_F(BitchatPrivateOutboxTest, ARefusedPersonaTicketAbandonsTheAdmission) {
    auto outbox = boundOutbox();
    // The ticket ages past its 24 hours while the draft waits.
    bool age = true;
    // The hook runs in the middle of the admission. The flag makes it act once, so later changes
    // don't push the clock on again. The jump is 25 hours, 90,000,000 ms, against a ticket life of
    // 86,400,000 ms.
    hookChanged = [&] {
        if (!age) return;
        age = false;
        m_nowMs += 25 * 3'600'000LL;
        (void)cycle->active();
    };
    expectFailure<StateError>(outbox->send(plan("hello"), gesture()), BitchatOutboxTextAdmission::kTicketRetired);
    ASSERT_TRUE(outbox->textDraft());
    const auto ids = outgoingIds();
    ASSERT_EQ(ids.size(), 1u);
    // The row was stored before the ticket was refused, so it exists as queued with no attempts.
    // It is not in the outbox's queue though, which is why queued() is 0 and nothing is written.
    EXPECT_EQ(row(ids[0]), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(outbox->queued(), 0u);
    EXPECT_TRUE(written.empty());
    // A ticket is presented once: the draft can only be cancelled.
    expectFailure<StateError>(outbox->retryAdmission(gesture()), BitchatOutboxTextAdmission::kTicketRetired);
    await(outbox->cancelDraft(gesture()));
    EXPECT_FALSE(outbox->textDraft());
    // Cancelling turns the stored row into a failed one, state 4, instead of deleting it, so the
    // history doesn't keep a part that looks as if it still waits.
    EXPECT_EQ(row(ids[0]).first, 4);
}

TEST_F(BitchatPrivateOutboxTest, OneDraftAtATimeUntilItIsAdmittedOrCancelled) {
    auto outbox = boundOutbox();
    // The gesture ends while its draft is admitted.
    auto screen = std::make_shared<bool>(true);
    // The action asks this callback whether its screen is still there. The flag is shared because
    // both the action and the hook hold it; flipping it ends the gesture while the send is under
    // way.
    auto action = std::make_shared<SocialProfileAction>([screen] { return *screen; });
    hookChanged = [screen] { *screen = false; };
    expectFailure<StateError>(outbox->send(plan("first"), action), BitchatOutboxTextAdmission::kAdmissionRetired);
    hookChanged = nullptr;
    const auto draft = outbox->textDraft();
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->text, "first");

    expectFailure<StateError>(outbox->send(plan("second"), gesture()), BitchatOutboxTextAdmission::kResolveDraft);
    // The id names no part, yet the error is about the draft: an open draft blocks a retry before
    // the part is looked up. With no draft open, an unknown id gives kPartUnavailable.
    expectFailure<StateError>(outbox->retry("any", gesture()), BitchatOutboxTextAdmission::kResolveDraft);
    const auto mark = outbox->admissionMark();
    await(outbox->retryAdmission(gesture()));
    EXPECT_FALSE(outbox->textDraft());
    // A new mark shows that an admission has gone through since the old one was read, which a
    // caller can notice without comparing texts.
    EXPECT_NE(outbox->admissionMark(), mark);
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->body(), "first");

    expectFailure<StateError>(outbox->retryAdmission(gesture()), BitchatOutboxTextAdmission::kDraftUnavailable);
    expectFailure<StateError>(outbox->cancelDraft(gesture()), BitchatOutboxTextAdmission::kDraftUnavailable);
}

// Here the draft exists only in memory, in contrast to the refused ticket, where a row is left
// that cancelling has to fail. Cancelling must cope with both, and afterwards the outbox takes a
// new text.
TEST_F(BitchatPrivateOutboxTest, CancellingADraftThatWasNeverStoredOnlyClearsIt) {
    auto outbox = boundOutbox();
    auto screen = std::make_shared<bool>(true);
    hookChanged = [screen] { *screen = false; };
    expectFailure<StateError>(outbox->send(plan("never"), std::make_shared<SocialProfileAction>([screen] {
                                               return *screen;
                                           })),
                              BitchatOutboxTextAdmission::kAdmissionRetired);
    hookChanged = nullptr;
    // Refused before anything was stored: nothing to fail.
    EXPECT_TRUE(outgoingIds().empty());
    await(outbox->cancelDraft(gesture()));
    EXPECT_FALSE(outbox->textDraft());
    await(outbox->send(plan("later"), gesture()));
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(BitchatPrivateOutboxTest, APersonaRotatingBeforeTheAdmissionRetiresTheOutboxWithItsDraft) {
    auto outbox = boundOutbox();
    // The epoch moves before any part is stored or sent, so nothing holds the old persona and the
    // outbox retires at once. Compare the rotation case further down, where a part that was
    // already admitted keeps the outbox current until its time runs out.
    hookChanged = [this] { epoch = 2; };
    expectFailure<StateError>(outbox->send(plan("hello"), gesture()), kRetired);
    hookChanged = nullptr;
    EXPECT_FALSE(outbox->current());
    // The draft remains readable although it can no longer be admitted, so its text isn't lost
    // with the outbox.
    EXPECT_TRUE(outbox->textDraft());
    EXPECT_TRUE(outgoingIds().empty());
    expectFailure<StateError>(outbox->retryAdmission(gesture()), kRetired);
}

// Two ways to lack an acceptance, one answer: first no route was ever bound, then one is bound
// whose consent is not accepted. The gesture is spent even so.
TEST_F(BitchatPrivateOutboxTest, SendingNeedsAnAcceptedConversation) {
    auto outbox = makeOutbox();
    await(outbox->ready());
    auto action = gesture();
    expectFailure<StateError>(outbox->send(plan("hello"), action),
                              "Original accepted private conversation unavailable");
    EXPECT_TRUE(action->claimed());
    consent = makeConsent(false);
    await(outbox->bind(route(consent)));
    expectFailure<StateError>(outbox->send(plan("hello"), gesture()),
                              "Original accepted private conversation unavailable");
}

TEST_F(BitchatPrivateOutboxTest, AwayFromThePeerATextWaitsUnderTheAcceptanceItsBindingRetiredWith) {
    auto outbox = boundOutbox();
    // The conversation retires with the route, and its consent with it.
    consent->retire();
    await(outbox->send(plan("while away"), gesture()));
    EXPECT_EQ(outbox->queued(), 1u);
    EXPECT_TRUE(written.empty());
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(row(id).first, 0);
    // The next binding writes it, once.
    consent = makeConsent();
    await(outbox->bind(route(consent)));
    await(outbox->flush());
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->messageId(), id);
    EXPECT_EQ(events[0].message->body(), "while away");
    await(outbox->flush());
    EXPECT_TRUE(delivered().empty());
}

// The mirror of the previous test: the last known decision outlives its binding either way. An
// acceptance lets texts wait while away, a refusal keeps them from being stored at all.
TEST_F(BitchatPrivateOutboxTest, AwayFromThePeerARefusalItsBindingRetiredWithAdmitsNothing) {
    auto outbox = makeOutbox();
    await(outbox->ready());
    consent = makeConsent(false);
    await(outbox->bind(route(consent)));
    consent->retire();
    expectFailure<StateError>(outbox->send(plan("while away"), gesture()),
                              "Original accepted private conversation unavailable");
    EXPECT_EQ(outbox->queued(), 0u);
    EXPECT_TRUE(outgoingIds().empty());
}

// --- queue -------------------------------------------------------------------

TEST_F(BitchatPrivateOutboxTest, ReconciliationKeepsOnlyWhatTheHistoryHoldsQueuedOrSent) {
    struct Case {
        const char* name;
        std::string change;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"missing row", "DELETE FROM bitchat_private_messages WHERE message_id = ?1", false},
        {"changed body", "UPDATE bitchat_private_messages SET body = 'other' WHERE message_id = ?1", false},
        {"delivered", "UPDATE bitchat_private_messages SET state = 2 WHERE message_id = ?1", false},
        {"read", "UPDATE bitchat_private_messages SET state = 3 WHERE message_id = ?1", false},
        {"failed", "UPDATE bitchat_private_messages SET state = 4 WHERE message_id = ?1", false},
        {"sent without retry", "UPDATE bitchat_private_messages SET state = 5 WHERE message_id = ?1", false},
        {"sent", "UPDATE bitchat_private_messages SET state = 1 WHERE message_id = ?1", true},
        {"queued", "UPDATE bitchat_private_messages SET state = 0 WHERE message_id = ?1", true},
    };
    auto outbox = boundOutbox();
    // With the route down a flush can't dispatch, so the row keeps the state the case gave it and
    // a smaller queue can come only from the comparison with the history.
    routeUp = false;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        await(outbox->send(plan(item.name), gesture()));
        ASSERT_EQ(outbox->queued(), 1u);
        const auto id = outgoingIds().back();
        m_service->database().prepare(item.change).bindAll(id).run();
        await(outbox->flush());
        EXPECT_EQ(outbox->queued(), item.kept ? 1u : 0u);
        // The two kept cases would otherwise still be queued when the next case expects exactly
        // one part. This empties the queue in memory and leaves the rows, which is why each case
        // picks the last id.
        outbox->revokeQueued();
    }
}

TEST_F(BitchatPrivateOutboxTest, AFlushJoinsARunningSendAndASecondSendFails) {
    auto outbox = boundOutbox();
    const auto sending = outbox->send(plan("hello"), gesture());
    const auto flushing = outbox->flush();
    // The flush starts no work of its own but returns the very result of the running send, so a
    // caller who awaits it also gets that send's outcome.
    EXPECT_TRUE(flushing.sameAs(sending));
    auto second = gesture();
    expectFailure<StateError>(outbox->send(plan("again"), second), kStillOwned);
    // A send refused because the outbox is busy leaves the gesture unclaimed, so the same gesture
    // can still be used afterwards. A plan refused for its content or size, by contrast, consumes
    // it.
    EXPECT_FALSE(second->claimed());
    await(sending);
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(BitchatPrivateOutboxTest, NothingExclusiveRunsWhileABindRuns) {
    auto outbox = makeOutbox();
    consent = makeConsent();
    // The first bind waits for the outbox to become ready.
    const auto binding = outbox->bind(route(consent));
    ASSERT_FALSE(binding.isFinished());
    expectFailure<StateError>(outbox->send(plan("hello"), gesture()), kStillOwned);
    expectFailure<StateError>(outbox->flush(), kStillOwned);
    // An overlapping bind has its own message, apart from the one that send and flush give, so a
    // caller can tell that it is a bind that runs.
    expectFailure<StateError>(outbox->bind(route(consent)), BitchatPrivateOutbox::kBindingOwned);
    await(binding);
    await(outbox->send(plan("hello"), gesture()));
    EXPECT_EQ(delivered().size(), 1u);
}

// A send the user makes while the runtime's own bind or flush runs waits
// for it: idle ends with whatever runs, and then the send is taken.
TEST_F(BitchatPrivateOutboxTest, IdleEndsWithTheRunningBindOrOperationSoASendCanFollow) {
    auto outbox = makeOutbox();
    // Nothing runs yet, so idle is finished from the start, even before the outbox is ready.
    EXPECT_TRUE(outbox->idle().isFinished());
    consent = makeConsent();
    const auto binding = outbox->bind(route(consent));
    ASSERT_FALSE(binding.isFinished());
    const auto afterBind = outbox->idle();
    EXPECT_FALSE(afterBind.isFinished());
    await(afterBind);
    EXPECT_TRUE(binding.isFinished());
    EXPECT_FALSE(outbox->busy());
    const auto sending = outbox->send(plan("hello"), gesture());
    const auto afterSend = outbox->idle();
    EXPECT_FALSE(afterSend.isFinished());
    await(afterSend);
    EXPECT_TRUE(sending.isFinished());
    EXPECT_FALSE(outbox->busy());
    await(outbox->send(plan("again"), gesture()));
    EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(BitchatPrivateOutboxTest, ABindOfAnotherPeerOrPersonaIsRefused) {
    auto outbox = makeOutbox();
    await(outbox->ready());
    // A consent whose channel goes to this persona but is made for another
    // account.
    BitchatPrivateConsentSetup made;
    // The account here is a well-formed 64-character key, so the bind is refused because it is not
    // this outbox's peer, not because of its shape. Everything else in the setup matches the bed's
    // own channel and persona.
    made.account = std::string(64, 'c');
    made.channel = channels.channel;
    made.current = [] { return true; };
    const auto generation = cycle->active();
    made.persona = [generation]() -> std::shared_ptr<const void> { return generation->snapshot(); };
    made.snapshot = {generation->snapshot(), channels.localStatic->publicKey};
    made.store = BitchatConsentStore::over(features);
    auto foreign = BitchatPrivateConsent::create(std::move(made));
    consents.push_back(foreign);
    expectFailure<ArgumentError>(outbox->bind(route(foreign)), BitchatPrivateOutbox::kBindingMismatch);
    // The refused bind leaves no bind behind.
    await(outbox->bind(route(makeConsent())));
}

// --- flush -------------------------------------------------------------------

TEST_F(BitchatPrivateOutboxTest, ATextGoesOncePerBindingUntilItsEighthDispatchFailsIt) {
    auto outbox = boundOutbox();
    await(outbox->send(plan("hello"), gesture()));
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(delivered().size(), 1u);
    await(outbox->flush());
    await(outbox->flush());
    // delivered() hands out each event once, so an empty answer means nothing new arrived since
    // the last call. Two more flushes write nothing, because the part already went on this
    // binding.
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    // The send was attempt 1, so seven rebinds lead to attempt 8. That last dispatch still reaches
    // the peer, but its row is recorded as 4, failed, instead of 1.
    for (std::int64_t attempt = 2; attempt <= 8; ++attempt) {
        SCOPED_TRACE(attempt);
        rebind(outbox);
        await(outbox->flush());
        EXPECT_EQ(delivered().size(), 1u);
        EXPECT_EQ(row(id), std::make_pair(attempt == 8 ? std::int64_t{4} : std::int64_t{1}, attempt));
    }
    // The failed part is still in the queue here, since the eighth dispatch only changed the row.
    // The next flush finds state 4 in the history and drops it without writing.
    EXPECT_EQ(outbox->queued(), 1u);
    rebind(outbox);
    await(outbox->flush());
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(outbox->queued(), 0u);
}

TEST_F(BitchatPrivateOutboxTest, OneRefusedPartDoesNotEndTheFlush) {
    auto outbox = boundOutbox();
    // The route does not let the first part go.
    script = {false, true};
    const auto planned = plan(std::string(300, 'x') + " " + std::string(10, 'y'));
    ASSERT_EQ(planned.parts().size(), 2u);
    const int before = changes;
    await(outbox->send(planned, gesture()));
    const auto ids = outgoingIds();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_FALSE(written[0].dispatched);
    EXPECT_TRUE(written[1].dispatched);
    // A refused write costs no attempt and leaves the part queued, so it doesn't bring the part
    // closer to its limit of eight.
    EXPECT_EQ(row(ids[0]), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(row(ids[1]), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    EXPECT_GT(changes, before);
    // The refused part goes with the next flush of the same binding.
    await(outbox->flush());
    // Three writes, not four: the flush repeats the refused part only, as the second one already
    // went on this binding.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_TRUE(written[2].dispatched);
    EXPECT_EQ(row(ids[0]), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST_F(BitchatPrivateOutboxTest, ARetrySendsAPartAgainOnTheSameBinding) {
    auto outbox = boundOutbox();
    await(outbox->send(plan("hello"), gesture()));
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(delivered().size(), 1u);
    await(outbox->retry(id, gesture()));
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->messageId(), id);
    // A retry passes over the rule of one dispatch per binding but still counts: attempts go from
    // 1 to 2. A failed part instead starts over, so after its retry the count is 0 + 1 = 1.
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{1}, std::int64_t{2}));
    // A failed part is queued again from zero attempts.
    execute("UPDATE bitchat_private_messages SET state = 4");
    await(outbox->retry(id, gesture()));
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    // A delivered part is left alone.
    ASSERT_TRUE(receive(outbox, id));
    await(outbox->retry(id, gesture()));
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(row(id).first, 2);
    expectFailure<StateError>(outbox->retry("unknown", gesture()), BitchatOutboxTextAdmission::kPartUnavailable);
    // The id is that of a delivered part, for which a retry with a fresh gesture succeeds and does
    // nothing. With a gesture already claimed the call fails all the same.
    auto spent = gesture();
    ASSERT_TRUE(spent->claim());
    expectFailure<StateError>(outbox->retry(id, spent), BitchatOutboxTextAdmission::kRetryGesture);
}

// --- receipts ----------------------------------------------------------------

TEST_F(BitchatPrivateOutboxTest, ReceiptsSettleTheRowAndLeaveTheQueue) {
    auto outbox = boundOutbox();
    await(outbox->send(plan("hello"), gesture()));
    const auto id = outgoingIds().at(0);
    // The answer is true only when the receipt changed the row. States move upwards alone, from 1
    // to 2 to 3, so repeated or late receipts are harmless and return false.
    EXPECT_TRUE(receive(outbox, id));
    EXPECT_EQ(row(id).first, 2);
    EXPECT_EQ(outbox->queued(), 0u);
    // Delivered again changes nothing; read upgrades; delivered after read
    // changes nothing.
    EXPECT_FALSE(receive(outbox, id));
    EXPECT_TRUE(receive(outbox, id, true));
    EXPECT_EQ(row(id).first, 3);
    EXPECT_FALSE(receive(outbox, id));
    EXPECT_FALSE(receive(outbox, id, true));
    EXPECT_EQ(row(id).first, 3);
    EXPECT_FALSE(receive(outbox, "unknown"));
}

TEST_F(BitchatPrivateOutboxTest, AReceiptWithoutPermissionOrForAnUndispatchedRowChangesNothing) {
    auto outbox = boundOutbox();
    await(outbox->send(plan("hello"), gesture()));
    const auto id = outgoingIds().at(0);
    receiptsWanted = false;
    EXPECT_FALSE(receive(outbox, id));
    receiptsWanted = true;
    // The row says sent but counts no dispatch, and a peer can't confirm what was never recorded
    // as dispatched. The final pair of state 1 and 0 attempts shows that neither receipt touched
    // the state.
    execute("UPDATE bitchat_private_messages SET attempts = 0");
    EXPECT_FALSE(receive(outbox, id));
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST_F(BitchatPrivateOutboxTest, AReceiptBeforeTheRecordingWaitsForIt) {
    auto outbox = boundOutbox();
    std::optional<SharedResult<bool>> early;
    afterWrite = [&] {
        // The peer answers before the dispatch is recorded.
        const auto event = receipt(outgoingIds().at(0));
        // The call is posted rather than made directly, so the receipt comes in on a later turn of
        // the event loop instead of inside the write. The event is captured by copy because the
        // hook's local is gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&, event] { early = outbox->receiveReceipt(event, [] { return true; }); }, Qt::QueuedConnection);
    };
    const auto sending = outbox->send(plan("hello"), gesture());
    await(sending);
    afterWrite = nullptr;
    ASSERT_TRUE(early);
    EXPECT_TRUE(await(*early));
    // Both updates survive: one attempt from the recording and state 2 from the receipt. Had the
    // receipt been applied first, it would have met a row without attempts and been dropped, or
    // the recording would have set the state back to sent.
    EXPECT_EQ(row(outgoingIds().at(0)), std::make_pair(std::int64_t{2}, std::int64_t{1}));
}

TEST_F(BitchatPrivateOutboxTest, ASecondReceiptWhileOneIsAppliedIsRefused) {
    auto outbox = boundOutbox();
    await(outbox->send(plan(std::string(300, 'x') + " y"), gesture()));
    const auto ids = outgoingIds();
    const auto first = outbox->receiveReceipt(receipt(ids[0]), [] { return true; });
    const auto second = outbox->receiveReceipt(receipt(ids[1]), [] { return true; });
    // The overlapping receipt answers false and is not kept for later. The part isn't harmed by
    // that: the same receipt is accepted when it comes again after the first one is done.
    EXPECT_FALSE(await(second));
    EXPECT_TRUE(await(first));
    EXPECT_TRUE(receive(outbox, ids[1]));
}

// A part needs a slot to take a receipt, and there are at most 100. A new part pushes out the
// oldest settled slot first, and an unsettled one only when no settled slot is left; an evicted
// part then ignores its receipts.
TEST_F(BitchatPrivateOutboxTest, AFullSlotMapEvictsTheOldestSettledIdleSlot) {
    auto outbox = boundOutbox();
    await(outbox->send(plan(textOf(100)), gesture()));
    const auto ids = outgoingIds();
    ASSERT_EQ(outbox->receiptSlots(), 100u);
    EXPECT_TRUE(receive(outbox, ids[50]));
    await(outbox->send(plan("one more"), gesture()));
    EXPECT_EQ(outbox->receiptSlots(), 100u);
    // The settled slot went; the others still take their receipts.
    EXPECT_FALSE(receive(outbox, ids[50], true));
    EXPECT_TRUE(receive(outbox, ids[0]));
    // The read receipt came after the slot was evicted, so the row stays delivered, 2, and never
    // becomes read, 3.
    EXPECT_EQ(row(ids[50]).first, 2);
    // Without a settled slot the oldest idle one goes; the history needs
    // room for one more part first.
    EXPECT_TRUE(receive(outbox, ids[1], true));
    execute("UPDATE bitchat_private_messages SET state = 4 WHERE message_id = '" + ids[99] + "'");
    execute("UPDATE bitchat_private_messages SET state = 4 WHERE message_id = '" + ids[98] + "'");
    await(outbox->send(plan("and another"), gesture()));
    // ids[0] and ids[1] were settled: the oldest of them went.
    EXPECT_FALSE(receive(outbox, ids[0], true));
    await(outbox->send(plan("a last one"), gesture()));
    EXPECT_FALSE(receive(outbox, ids[1], true));
    await(outbox->send(plan("and the last"), gesture()));
    // The slots of ids[0] and ids[1] went to the two sends before, so this send finds no settled
    // slot and takes ids[2], the oldest left. ids[3] shows that just one slot was taken.
    EXPECT_FALSE(receive(outbox, ids[2]));
    EXPECT_TRUE(receive(outbox, ids[3]));
}

// --- currency ----------------------------------------------------------------

TEST_F(BitchatPrivateOutboxTest, TheOutboxRetiresWithItsHistoryPersonaAndPeer) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each case removes one thing the outbox depends on, and any one of them is enough to retire
    // it. The changes run after a part is queued, so the test also sees what becomes of waiting
    // parts.
    const std::vector<Case> cases = {
        {"history erased", [this] { m_service->retireBitchatHistory(); }},
        {"owner gone", [this] { ownerCurrent = false; }},
        {"mode off", [this] { canRead = false; }},
        {"room retired", [this] { room->isCurrent = false; }},
        {"peer blocked",
         [this] {
             const auto& moderation = room->loans.back()->m_moderation;
             EXPECT_TRUE(await(moderation->choose(gesture(), true, false)));
         }},
        // Last: the fixed persona is gone for good. The sent part keeps
        // its generation alive for 24 hours.
        {"persona rotated",
         [this] {
             epoch = 2;
             // The new epoch alone doesn't retire the outbox, since its admitted part still holds
             // the old persona. Only the step of 25 hours, past the 24-hour hold, does.
             EXPECT_TRUE(outboxes.back()->current());
             m_nowMs += 25 * 3'600'000LL;
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto outbox = boundOutbox();
        routeUp = false;
        await(outbox->send(plan("hello"), gesture()));
        ASSERT_TRUE(outbox->current());
        item.change();
        EXPECT_FALSE(outbox->current());
        expectFailure<StateError>(outbox->flush(), kRetired);
        expectFailure<StateError>(outbox->send(plan("again"), gesture()), kRetired);
        await(outbox->close());
        EXPECT_TRUE(outbox->closed());
        // A closed outbox left its parts queued in the history.
        EXPECT_EQ(row(outgoingIds().back()).first, 0);
        // Undo for the next case.
        ownerCurrent = true;
        canRead = true;
        room->isCurrent = true;
        if (epoch != 1) return;  // the fixed persona is gone for good
        // Clearing both tables takes away the queued part and the stored peer, so the next case
        // starts with a history that knows neither.
        execute("DELETE FROM bitchat_private_messages");
        execute("DELETE FROM bitchat_peers");
    }
}

TEST_F(BitchatPrivateOutboxTest, ARefusedConversationRevokesTheQueue) {
    auto outbox = boundOutbox();
    routeUp = false;
    await(outbox->send(plan("hello"), gesture()));
    ASSERT_EQ(outbox->queued(), 1u);
    await(consent->decide(false, std::make_shared<BitchatConsentAction>([] { return true; })));
    // This clears the queue in memory only. The row keeps state 0, which is what later allows a
    // retry to find the part and send it.
    outbox->revokeQueued();
    EXPECT_EQ(outbox->queued(), 0u);
    routeUp = true;
    await(outbox->flush());
    EXPECT_TRUE(written.empty());
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(row(id).first, 0);
    // A later acceptance does not bring the dropped part back by itself; a
    // retry does.
    await(consent->decide(true, std::make_shared<BitchatConsentAction>([] { return true; })));
    await(outbox->flush());
    EXPECT_TRUE(written.empty());
    await(outbox->retry(id, gesture()));
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->messageId(), id);
}

TEST_F(BitchatPrivateOutboxTest, ABindDuringASendWaitsForItsEnd) {
    auto outbox = boundOutbox();
    const auto sending = outbox->send(plan("hello"), gesture());
    ASSERT_FALSE(sending.isFinished());
    // The old binding is retired at once, so the send's admission lapses;
    // the bind completes only once the send has ended.
    const auto binding = outbox->bind(route(consent));
    ASSERT_FALSE(binding.isFinished());
    await(binding);
    ASSERT_TRUE(sending.isFinished());
    expectFailure<StateError>(sending, BitchatOutboxTextAdmission::kAdmissionRetired);
    ASSERT_TRUE(outbox->textDraft());
    EXPECT_TRUE(written.empty());
    await(outbox->retryAdmission(gesture()));
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->body(), "hello");
}

// The queue is not rebuilt from the history: the second outbox is ready, bound and flushed, yet
// leaves the queued row alone until the user retries it by id.
TEST_F(BitchatPrivateOutboxTest, PartsOfAClosedOutboxGoAgainOnlyThroughRetry) {
    auto first = boundOutbox();
    routeUp = false;
    await(first->send(plan("left behind"), gesture()));
    const auto id = outgoingIds().at(0);
    await(first->close());
    EXPECT_EQ(row(id).first, 0);

    routeUp = true;
    auto second = makeOutbox();
    await(second->ready());
    await(second->bind(route(consent)));
    await(second->flush());
    EXPECT_TRUE(written.empty());
    await(second->retry(id, gesture()));
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->messageId(), id);
}

TEST_F(BitchatPrivateOutboxTest, AnOutboxOfANewerPersonaFailsWhatOlderOnesLeft) {
    auto outbox = makeOutbox();
    const std::string own = outbox->history().persona();
    // The room starts loading the lent moderation at once; the rows are
    // written once that read has left the storage connection.
    (void)await(room->loans.back()->loan->ready());
    // One row per situation for the same peer. Becoming ready fails the other persona's queued and
    // sent rows, 0 and 1, but leaves its delivered row and the outbox's own queued row as they
    // are.
    inOneTransaction([&] {
        outgoing(history_testing::kOtherPersona, remoteNoise(), "older-queued", 0, 0, m_nowMs);
        outgoing(history_testing::kOtherPersona, remoteNoise(), "older-sent", 1, 3, m_nowMs);
        outgoing(history_testing::kOtherPersona, remoteNoise(), "older-delivered", 2, 1, m_nowMs);
        outgoing(own, remoteNoise(), "own-queued", 0, 0, m_nowMs);
    });
    await(outbox->ready());
    EXPECT_EQ(row("older-queued").first, 4);
    EXPECT_EQ(row("older-sent").first, 4);
    EXPECT_EQ(row("older-delivered").first, 2);
    EXPECT_EQ(row("own-queued").first, 0);
}

TEST_F(BitchatPrivateOutboxTest, CloseIsMemoisedAndWaitsForARunningBind) {
    auto outbox = makeOutbox();
    consent = makeConsent();
    const auto binding = outbox->bind(route(consent));
    const auto closing = outbox->close();
    EXPECT_TRUE(outbox->close().sameAs(closing));
    await(closing);
    EXPECT_TRUE(binding.isFinished());
    EXPECT_TRUE(outbox->closed());
    // Two calls to close share one result, so the loan taken from the room is given back once, not
    // twice.
    EXPECT_EQ(room->loans.back()->closes, 1);
}

TEST_F(BitchatPrivateOutboxTest, TheConstructorWantsItsOriginalAccountAndKeys) {
    struct Case {
        const char* name;
        std::function<void(BitchatPrivateOutboxSetup&)> change;
    };
    // Each case spoils one field of an otherwise valid setup, so the error can come from that
    // field alone. The two key cases pin the format: 64 characters and no upper case, so 63
    // lower-case ones are refused as well.
    const std::vector<Case> cases = {
        {"another account", [](BitchatPrivateOutboxSetup& made) { made.mode.account = "account-2"; }},
        {"another database", [](BitchatPrivateOutboxSetup& made) { made.mode.database = nullptr; }},
        {"an upper-case key", [](BitchatPrivateOutboxSetup& made) { made.remoteNoise = std::string(64, 'A'); }},
        {"a short key", [](BitchatPrivateOutboxSetup& made) { made.remoteNoise = std::string(63, 'a'); }},
        {"no generation", [](BitchatPrivateOutboxSetup& made) { made.generation = nullptr; }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto made = setup();
        item.change(made);
        test::expectError<ArgumentError>([&] { (void)BitchatPrivateOutbox::create(std::move(made)); },
                                         "Private outbox requires its original account/keys");
    }
    // With valid keys but a room that offers no local history the failure is a StateError, not an
    // ArgumentError: the arguments are in order, the surroundings are not.
    auto made = setup();
    auto empty = std::make_shared<TestRoom>();
    made.room = empty;
    test::expectError<StateError>([&] { (void)BitchatPrivateOutbox::create(std::move(made)); },
                                  "No original local history context");
}

}  // namespace
}  // namespace ulvox::bitchat::outbox_testing
