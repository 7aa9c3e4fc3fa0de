/*
 * Plays a presenter and two participants against each other in memory and checks how the exchange
 * moves their records from an offer to a shared 32-byte recognition key. IntroductionRun holds the
 * three records and carries packets between them in phase order: accept, commitments, reveal,
 * authenticate, activate. The later tests stop such a run at a chosen point and pass a repeated,
 * altered or misplaced packet to receive, which returns the next record or throws. Which of the
 * two happens, a withdrawn record or an error, is the main thing they pin down.
 */
#include "ulvox_protocol/introductions/contact_introduction_exchange.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/testing/introduction_parties.h"

namespace ulvox {
namespace {

using test::expectError;
using test::IntroductionParties;
using test::IntroductionRun;

TEST(ContactIntroductionExchange, ThreePartiesAgreeOnOneRecognitionKey) {
    IntroductionRun run;
    run.accept(IntroductionRole::first);
    EXPECT_EQ(run.first.decision(), IntroductionDecision::accepted);
    ASSERT_NE(run.first.seed(), nullptr);
    // Accepting reserves the accept and the reveal together. Later tests take the reveal from a
    // participant that has done nothing but accept.
    EXPECT_EQ(run.first.reserved().size(), 2U);

    run.toPresenter(IntroductionRole::first, IntroductionPhase::accept);
    EXPECT_EQ(run.presenter.decision(), IntroductionDecision::pending);
    // These two packets were there before the accept came in. The commitments need the values of
    // both participants, so the first accept adds nothing to send.
    EXPECT_EQ(run.presenter.reserved().size(), 2U) << "one accept reserves nothing";
    run.accept(IntroductionRole::second);
    run.toPresenter(IntroductionRole::second, IntroductionPhase::accept);
    EXPECT_EQ(run.presenter.decision(), IntroductionDecision::accepted);
    const auto* toFirst = run.presenter.outgoing(IntroductionRole::first, IntroductionPhase::commitments);
    const auto* toSecond = run.presenter.outgoing(IntroductionRole::second, IntroductionPhase::commitments);
    ASSERT_TRUE(toFirst != nullptr && toSecond != nullptr);
    // Both participants get the same list in the same order, first's value and then second's, not
    // "own" and "other". Place 0 is therefore first's accept value in either packet, which the
    // next check confirms.
    EXPECT_EQ(toFirst->values(), toSecond->values());
    EXPECT_EQ(toFirst->bytesAt(0), run.sent(IntroductionRole::first, IntroductionPhase::accept).bytesAt(0));

    run.fromPresenter(IntroductionRole::first, IntroductionPhase::commitments);
    run.fromPresenter(IntroductionRole::second, IntroductionPhase::commitments);
    // A relay takes a participant's packet to the presenter and on to the other side. Second
    // already holds its own opening, so the arrival of first's is enough for it to prepare its
    // authenticate packet, before its own reveal has gone out.
    run.relay(IntroductionRole::first, IntroductionPhase::reveal);
    EXPECT_NE(run.second.outgoing(IntroductionRole::second, IntroductionPhase::authenticate), nullptr);
    run.relay(IntroductionRole::second, IntroductionPhase::reveal);
    run.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    run.relay(IntroductionRole::second, IntroductionPhase::authenticate);
    // Second activates before first here, which shows that the presenter counts activations and
    // does not depend on their order: after one it stays accepted, after two it is completed.
    run.relay(IntroductionRole::second, IntroductionPhase::activate);
    EXPECT_EQ(run.presenter.decision(), IntroductionDecision::accepted);
    run.relay(IntroductionRole::first, IntroductionPhase::activate);
    EXPECT_EQ(run.presenter.decision(), IntroductionDecision::completed) << "the second activate completes";

    const auto& parties = run.parties;
    // The result of confirm can be empty, so it is tested before use. It carries the recognition
    // key and the opening of the other participant, which is why first sees "Bob" and second sees
    // "Alice".
    const auto atFirst = parties.first.exchange.confirm(run.first);
    const auto atSecond = parties.second.exchange.confirm(run.second);
    ASSERT_TRUE(atFirst && atSecond);
    EXPECT_TRUE(sameBytes(atFirst->recognition.view(), atSecond->recognition.view()));
    EXPECT_EQ(atFirst->recognition.size(), 32U);
    EXPECT_EQ(atFirst->opening.profile().name, "Bob");
    EXPECT_EQ(atSecond->opening.profile().name, "Alice");
    EXPECT_EQ(atFirst->opening.publicId(), parties.second.identity.id());
    EXPECT_EQ(atFirst->opening.discovery().id, parties.second.discovery.id());
    EXPECT_EQ(atFirst->opening.generation(), 7);

    // The service completes the record with the key; a late repeat changes
    // nothing, another payload in a used slot is refused.
    IntroductionAdvance complete;
    complete.next = IntroductionDecision::completed;
    // The key is copied into a new shared secret because the record keeps its own handle to it,
    // apart from the confirm result.
    complete.recognition = std::make_shared<const SecretBytes>(atFirst->recognition.view());
    const auto completed = run.first.advance(std::move(complete));
    EXPECT_EQ(completed.seed(), nullptr);
    const auto* activate = run.presenter.outgoing(IntroductionRole::first, IntroductionPhase::activate);
    // The activate that first has already taken arrives once more, now at the completed record.
    // Equal encodings show that neither the decision nor the stored packets moved.
    const auto again = parties.first.exchange.receive(completed, *activate, parties.presenter.contact());
    EXPECT_TRUE(sameBytes(again.encode().view(), completed.encode().view()));
    // Same uid, role and phase as the stored activate but 32 bytes of 9, so it claims a used slot.
    // A completed record answers with an error and is not withdrawn, unlike one that is still
    // accepted.
    const ContactIntroduction changed({Bytes(32, 9)}, IntroductionPhase::activate, IntroductionRole::first,
                                      test::kIntroductionUid);
    expectError<FormatError>(
        [&] { (void)parties.first.exchange.receive(completed, changed, parties.presenter.contact()); },
        "Completed introduction payload changed");
}

TEST(ContactIntroductionExchange, RepeatedPacketsChangeNothingAndChangedOnesWithdraw) {
    IntroductionRun run;
    run.accept(IntroductionRole::first);
    run.toPresenter(IntroductionRole::first, IntroductionPhase::accept);
    // The encoding covers the whole record, so comparing it before and after the repeat also
    // catches a packet that was stored twice.
    const auto before = run.presenter.encode();
    run.toPresenter(IntroductionRole::first, IntroductionPhase::accept);
    EXPECT_TRUE(sameBytes(run.presenter.encode().view(), before.view()));

    // It fits the slot of the stored accept in uid, role and phase and differs in its value. Two
    // values for one slot cannot both be first's choice, so the presenter withdraws.
    const ContactIntroduction changed({Bytes(32, 1)}, IntroductionPhase::accept, IntroductionRole::first,
                                      test::kIntroductionUid);
    const auto withdrawn = run.parties.presenter.exchange.receive(run.presenter, changed, run.parties.first.contact());
    EXPECT_EQ(withdrawn.decision(), IntroductionDecision::withdrawn);
    // A withdrawn presenter keeps both contacts, while a withdrawn participant drops its contact.
    EXPECT_EQ(withdrawn.contacts().size(), 2U);
    // Once withdrawn, the record takes no further packet. The error is the one used for foreign
    // packets, so a caller cannot tell the two cases apart by the message.
    expectError<FormatError>(
        [&] { (void)run.parties.presenter.exchange.receive(withdrawn, changed, run.parties.first.contact()); },
        "Introduction belongs to another request");
}

TEST(ContactIntroductionExchange, RefusesPacketsOfAnotherRequestOrOutOfTurn) {
    IntroductionRun run;
    auto& parties = run.parties;
    run.accept(IntroductionRole::first);
    const auto& accept = run.sent(IntroductionRole::first, IntroductionPhase::accept);
    const auto& presenter = parties.presenter.exchange;
    // At 24 characters this uid has a valid length, so the packet can be built and is refused for
    // belonging elsewhere, not for its form.
    const std::string otherUid = "another-_uid123456789abc";
    // The payload is first's genuine accept value. With the right sender as well, the uid is the
    // one thing that differs.
    const ContactIntroduction foreign({accept.bytesAt(0)}, IntroductionPhase::accept, IntroductionRole::first,
                                      otherUid);
    expectError<FormatError>([&] { (void)presenter.receive(run.presenter, foreign, parties.first.contact()); },
                             "Introduction belongs to another request");
    // The packet is genuine but comes from second's contact. The role in a packet must match the
    // contact that delivers it.
    expectError<FormatError>([&] { (void)presenter.receive(run.presenter, accept, parties.second.contact()); },
                             "Introduction belongs to another request");
    // A participant takes packets of its own role from the presenter only.
    const auto toSecond = parties.offerTo(IntroductionRole::second);
    expectError<FormatError>(
        [&] { (void)parties.first.exchange.receive(run.first, toSecond, parties.presenter.contact()); },
        "Introduction belongs to another request");
    // Now the role is right and the sender is wrong: an offer that comes from the other
    // participant and not from the presenter.
    expectError<FormatError>(
        [&] {
            (void)parties.first.exchange.receive(run.first, parties.offerTo(IntroductionRole::first),
                                                 parties.second.contact());
        },
        "Introduction belongs to another request");

    // The presenter forwards a reveal only after both accepts.
    run.toPresenter(IntroductionRole::first, IntroductionPhase::accept);
    const auto stored = run.presenter.encode();
    // One accept is in and second's is missing. Coming too early is a StateError, whereas a packet
    // that does not belong is a FormatError, so callers can tell the two apart.
    expectError<StateError>(
        [&] {
            (void)presenter.receive(run.presenter, run.sent(IntroductionRole::first, IntroductionPhase::reveal),
                                    parties.first.contact());
        },
        "Both preceding introduction phases are required");
    EXPECT_TRUE(sameBytes(run.presenter.encode().view(), stored.view()));
    // Uid, role and sender all fit, so the check on the phase is what refuses it: an offer travels
    // from the presenter, not to it.
    expectError<FormatError>(
        [&] {
            (void)presenter.receive(run.presenter, parties.offerTo(IntroductionRole::first), parties.first.contact());
        },
        "Unexpected phase for presenter");

    // A participant that has not accepted takes no commitments; accepting
    // twice is refused.
    const ContactIntroduction commitments({Bytes(32, 1), Bytes(32, 2)}, IntroductionPhase::commitments,
                                          IntroductionRole::second, test::kIntroductionUid);
    // Second's record is still pending. Without an accept of its own it has no value to compare
    // with the list, so the packet is refused and the record does not withdraw.
    expectError<StateError>(
        [&] { (void)parties.second.exchange.receive(run.second, commitments, parties.presenter.contact()); },
        "Introduction has no original acceptance");
    // A second accept would produce a new seed and opening while the value from the first may
    // already be on its way.
    expectError<StateError>(
        [&] {
            (void)parties.first.exchange.accept(run.first, 7, parties.first.profile(),
                                                parties.first.discoveryProfile());
        },
        "Introduction is no longer awaiting a choice");
    const auto offerAgain = ContactIntroduction({std::string("Bob"), nullptr}, IntroductionPhase::offer,
                                                IntroductionRole::first, test::kIntroductionUid);
    EXPECT_EQ(parties.first.exchange.receive(run.first, offerAgain, parties.presenter.contact()).decision(),
              IntroductionDecision::withdrawn)
        << "another offer in the offer's slot";
    // The mirror of the offer sent to the presenter: an accept travels towards the presenter, so a
    // participant refuses it although uid, role and sender fit.
    const ContactIntroduction acceptToParticipant({Bytes(32, 1)}, IntroductionPhase::accept, IntroductionRole::first,
                                                  test::kIntroductionUid);
    expectError<FormatError>(
        [&] { (void)parties.first.exchange.receive(run.first, acceptToParticipant, parties.presenter.contact()); },
        "Unexpected phase for presented contact");
}

TEST(ContactIntroductionExchange, WithdrawsOnAnotherCommitment) {
    IntroductionRun run;
    auto& parties = run.parties;
    run.accept(IntroductionRole::first);
    // Place 0 should repeat the value first sent in its own accept and holds 32 bytes of 1
    // instead. First then cannot rely on the presenter having passed its commitment on, and
    // withdraws.
    const ContactIntroduction wrong({Bytes(32, 1), Bytes(32, 2)}, IntroductionPhase::commitments,
                                    IntroductionRole::first, test::kIntroductionUid);
    const auto withdrawn = parties.first.exchange.receive(run.first, wrong, parties.presenter.contact());
    EXPECT_EQ(withdrawn.decision(), IntroductionDecision::withdrawn);
    // A withdrawn participant forgets the presenter's contact and its seed, so nothing is left
    // with which the exchange could go on.
    EXPECT_TRUE(withdrawn.contacts().empty());
    EXPECT_EQ(withdrawn.seed(), nullptr);
}

TEST(ContactIntroductionExchange, PresenterWithdrawsARevealThatDoesNotFitItsContact) {
    IntroductionRun run;
    auto& parties = run.parties;
    run.accept(IntroductionRole::first);
    run.accept(IntroductionRole::second);
    run.toPresenter(IntroductionRole::first, IntroductionPhase::accept);
    // Both accepts have to be in before a reveal is tried. With one missing, receive would throw a
    // StateError and the content of the reveal would not be judged.
    run.toPresenter(IntroductionRole::second, IntroductionPhase::accept);
    const auto& reveal = *run.sent(IntroductionRole::first, IntroductionPhase::reveal).opening();
    // B's own opening sent under A's role: wrong peer id and keys for A.
    const auto& bReveal = run.sent(IntroductionRole::second, IntroductionPhase::reveal);
    // Uid, role, phase and sender are right for first, so the packet gets past those checks and is
    // judged by its content.
    const ContactIntroduction asFirst(bReveal.values(), IntroductionPhase::reveal, IntroductionRole::first,
                                      test::kIntroductionUid);
    EXPECT_EQ(parties.presenter.exchange.receive(run.presenter, asFirst, parties.first.contact()).decision(),
              IntroductionDecision::withdrawn);
    // A's own keys and peer id, but another nonce: the commitment differs.
    const IntroductionOpening renewed(reveal.agreementKey(), reveal.generation(), reveal.profile(), reveal.discovery(),
                                      Bytes(32, 0xEE));
    // This starts again from the same presenter record. The receive above returned a new record
    // and left run.presenter as it was, so the two cases do not affect each other.
    const ContactIntroduction recommitted({renewed}, IntroductionPhase::reveal, IntroductionRole::first,
                                          test::kIntroductionUid);
    EXPECT_EQ(parties.presenter.exchange.receive(run.presenter, recommitted, parties.first.contact()).decision(),
              IntroductionDecision::withdrawn);
}

TEST(ContactIntroductionExchange, WithdrawsWhenATamperedProofReachesActivation) {
    IntroductionRun run;
    auto& parties = run.parties;
    run.throughReveals();
    // First's proof goes through unharmed, so the single damaged packet in this part is the one
    // from second.
    run.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    // B's proof reaches A with a changed MAC: A refuses to activate.
    run.toPresenter(IntroductionRole::second, IntroductionPhase::authenticate);
    const auto* forwarded = run.presenter.outgoing(IntroductionRole::first, IntroductionPhase::authenticate);
    ASSERT_NE(forwarded, nullptr);
    // An authenticate packet holds the signature at place 0 and the MAC at place 1. The signature
    // is kept and one bit of the MAC is flipped, so the MAC alone has to cause the refusal.
    Bytes mac = forwarded->bytesAt(1);
    mac[0] ^= 1;
    const ContactIntroduction tampered({forwarded->bytesAt(0), mac}, IntroductionPhase::authenticate,
                                       IntroductionRole::first, test::kIntroductionUid);
    // Receive throws and leaves run.first unchanged, so the genuine proof can still be delivered
    // to the same record further down.
    expectError<FormatError>(
        [&] { (void)parties.first.exchange.receive(run.first, tampered, parties.presenter.contact()); },
        "Invalid introduction authentication");

    // B's activation over a tampered proof of A does not confirm: B withdraws.
    run.fromPresenter(IntroductionRole::first, IntroductionPhase::authenticate);
    // First can send its activate now that it has taken second's genuine proof. At second, the
    // activation leaves the decision at accepted, and confirm already succeeds. Completing the
    // record is a separate step.
    run.relay(IntroductionRole::first, IntroductionPhase::activate);
    EXPECT_EQ(run.second.decision(), IntroductionDecision::accepted);
    ASSERT_TRUE(parties.second.exchange.confirm(run.second));
    const auto* activation = run.presenter.outgoing(IntroductionRole::second, IntroductionPhase::activate);
    Bytes value = activation->bytesAt(0);
    // Index 31 is the last of the 32 bytes, so a comparison that stops early would miss this
    // change.
    value[31] ^= 0x80;
    const ContactIntroduction badActivation({value}, IntroductionPhase::activate, IntroductionRole::second,
                                            test::kIntroductionUid);
    // The slot is taken by the good activation: rebuild B's record without it.
    IntroductionRun fresh;
    fresh.throughReveals();
    fresh.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    fresh.relay(IntroductionRole::second, IntroductionPhase::authenticate);
    // Both runs use the same fixed uid, so the packet belongs to this introduction as well and
    // finds its slot empty. What remains to refuse is its value.
    const auto result =
        fresh.parties.second.exchange.receive(fresh.second, badActivation, fresh.parties.presenter.contact());
    EXPECT_EQ(result.decision(), IntroductionDecision::withdrawn);

    // A stored proof of A that was altered after its check: B's genuine
    // activation then fails to confirm, and B withdraws.
    IntroductionRun stored;
    stored.throughReveals();
    stored.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    stored.relay(IntroductionRole::second, IntroductionPhase::authenticate);
    // First's activate stops at the presenter. Second's record must not hold it yet, or the
    // receive calls below would meet a used slot.
    stored.toPresenter(IntroductionRole::first, IntroductionPhase::activate);
    // A record offers no setters, so an altered one is built from a full copy of its fields.
    // Second is accepted at this point, so seed() is not null and may be dereferenced. The
    // recognition stays null because a record may carry it only when completed.
    IntroductionRecordFields fields{.id = stored.second.id(),
                                    .role = stored.second.role(),
                                    .opened = stored.second.opened(),
                                    .expires = stored.second.expires(),
                                    .contacts = stored.second.contacts(),
                                    .decision = stored.second.decision(),
                                    .otherName = stored.second.otherName(),
                                    .note = stored.second.note(),
                                    .seed = std::make_shared<const SecretBytes>(stored.second.seed()->view()),
                                    .recognition = nullptr,
                                    .received = stored.second.received(),
                                    .reserved = stored.second.reserved()};
    // The loop binds by reference so that the assignment replaces the packet inside fields. The
    // MAC is carried over and one bit of the signature changes.
    for (auto& packet : fields.received) {
        if (packet.phase() != IntroductionPhase::authenticate) continue;
        Bytes signature = packet.bytesAt(0);
        signature[5] ^= 1;
        packet = ContactIntroduction({signature, packet.bytesAt(1)}, packet.phase(), packet.role(), packet.uid());
    }
    // The constructor takes the altered packet without complaint: it checks shapes and slots, not
    // proofs. The damage therefore has to come to light when the activation is received.
    const ContactIntroductionRecord altered(std::move(fields));
    const auto* activate = stored.presenter.outgoing(IntroductionRole::second, IntroductionPhase::activate);
    ASSERT_NE(activate, nullptr);
    // This is the control. The same activation is accepted with the untouched record, so the
    // withdrawal in the next check can come only from the flipped bit.
    EXPECT_EQ(
        stored.parties.second.exchange.receive(stored.second, *activate, stored.parties.presenter.contact()).decision(),
        IntroductionDecision::accepted)
        << "the genuine record confirms";
    EXPECT_EQ(stored.parties.second.exchange.receive(altered, *activate, stored.parties.presenter.contact()).decision(),
              IntroductionDecision::withdrawn);
}

// Confirm answers with an empty result when it has nothing to confirm, while receive throws when
// an activate comes before the proof it builds on. After the reveals neither participant has the
// other's authenticate packet yet.
TEST(ContactIntroductionExchange, ConfirmNeedsTheOthersActivation) {
    IntroductionRun run;
    run.throughReveals();
    EXPECT_FALSE(run.parties.first.exchange.confirm(run.first)) << "no activate yet";
    EXPECT_FALSE(run.parties.presenter.exchange.confirm(run.presenter)) << "a presenter confirms nothing";
    expectError<StateError>(
        [&] {
            (void)run.parties.first.exchange.receive(
                run.first,
                ContactIntroduction({Bytes(32, 1)}, IntroductionPhase::activate, IntroductionRole::first,
                                    test::kIntroductionUid),
                run.parties.presenter.contact());
        },
        "Introduction authentication unavailable");
}

}  // namespace
}  // namespace ulvox
