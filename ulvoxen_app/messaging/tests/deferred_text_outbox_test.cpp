// The text side of the sending deferred store: accepting lots, choosing
// prekeys, reserving a text once, the 7-day use of a lot, the 24-hour life
// of a reservation and its tombstone, withdrawal and the expiry sweep.
#include <gtest/gtest.h>

#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to its base but a suite name. In these tests the holder is the side that accepts
// lots and reserves texts, and the absent contact, whose identity is device, issues the lots and
// opens the packets.
class DeferredTextOutboxTest : public DeferredOutboxTest {};

TEST_F(DeferredTextOutboxTest, TheSameLotTwiceWritesOnceAndAnOlderOrConflictingOneIsRefused) {
    EXPECT_FALSE(run(openOutbox().hasAcceptedLot()));
    const SignedLot second = lotFromAbsent(2);
    accept(second, absentKeys());
    EXPECT_TRUE(run(openOutbox().hasAcceptedLot()));
    const PublicLot first = *heldLot(absentId());
    EXPECT_EQ(first.number, 2);
    EXPECT_EQ(first.encoded, base64Encode(second.wire));
    // The time of acceptance is stored with the lot because the seven days of use are counted from
    // it.
    EXPECT_EQ(first.received, nowMs());

    // Moves the clock so that a rewrite would show: a lot stored again would carry a received time
    // five seconds later and differ from first.
    advance(5s);
    accept(second, absentKeys());
    EXPECT_EQ(*heldLot(absentId()), first) << "accepting the same lot again writes nothing";

    expectError<FormatError>([&] { accept(lotFromAbsent(1), absentKeys()); }, DeferredTextOutbox::kConflictingLot);
    // Signed anew, this lot has the number already held but other contents. Only the identical lot
    // may come twice under one number.
    expectError<FormatError>([&] { accept(lotFromAbsent(2), absentKeys()); }, DeferredTextOutbox::kConflictingLot);
    EXPECT_EQ(*heldLot(absentId()), first);

    // A lot of another issuer than the keys say is refused by its check.
    const MeshIdentity stranger = MeshIdentity::create();
    // The lot is properly signed, and its number 3 would be high enough, but the stranger signed
    // it while the keys given are those of the absent contact.
    EXPECT_THROW(accept(signLot(stranger, 3, holder->publicKeys()), absentKeys()), FormatError);

    // A newer lot replaces it whole, with nothing used.
    reserve("before-newer");
    // The reservation just made used a prekey of lot 2, so the empty list below shows that used
    // ids are not carried over to the new lot.
    accept(lotFromAbsent(3), absentKeys());
    EXPECT_EQ(heldLot(absentId())->number, 3);
    EXPECT_TRUE(heldLot(absentId())->used.empty());
}

TEST_F(DeferredTextOutboxTest, EightOneTimePrekeysServeOneTextEachThenTheRefugeServesAll) {
    const SignedLot lot = acceptFromAbsent();
    std::vector<std::pair<std::int64_t, DeferredPrekeyLevel>> chosen;
    // Ten texts against eight one-time prekeys: texts 1 to 8 take ids 1 to 8 in order, and texts 9
    // and 10 both fall back to refuge prekey 9.
    for (int index = 1; index <= 10; ++index) {
        const auto reservation = reserve("text-" + std::to_string(index));
        ASSERT_TRUE(reservation) << index;
        const DeferredTextPacket packet = DeferredTextPacket::read(reservation->reserved());
        chosen.push_back(prekeyOf(packet.packet()));
        EXPECT_EQ(packet.packet().lot(), lot.number);
        // The absent contact opens it with the prekey it names.
        EXPECT_EQ(packet.open(lot.prekey(packet.packet().prekeyId()), *device, holder->publicKeys()),
                  textFrame("text-" + std::to_string(index)));
    }
    for (std::int64_t id = 1; id <= 8; ++id) {
        // The vector counts from 0 and the prekeys from 1, so prekey 8 sits at index 7 and the
        // first refuge choice at index 8.
        EXPECT_EQ(chosen.at(static_cast<std::size_t>(id - 1)), std::make_pair(id, DeferredPrekeyLevel::oneTime));
    }
    EXPECT_EQ(chosen.at(8), std::make_pair(std::int64_t{9}, DeferredPrekeyLevel::refuge));
    EXPECT_EQ(chosen.at(9), std::make_pair(std::int64_t{9}, DeferredPrekeyLevel::refuge));
    // The refuge id is not entered as used, which is what lets it serve one text after another.
    EXPECT_EQ(heldLot(absentId())->used, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(DeferredTextOutboxTest, ATextIsSealedOnceAndEveryLaterReserveReturnsTheSamePacket) {
    acceptFromAbsent();
    const auto first = reserve("once");
    ASSERT_TRUE(first);
    // 86,400,000 ms are 24 hours, counted from the first reserve. The later call must not extend
    // them.
    EXPECT_EQ(first->expiresAt(), ProtocolTime(std::chrono::milliseconds(nowMs() + 86'400'000)));
    advance(1h);
    // Even when the path now delivers at once, the reservation stands.
    const auto again = reserve("once", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reserved(), first->reserved());
    EXPECT_EQ(again->expiresAt(), first->expiresAt());
    // A second seal would have taken prekey 2 as well. Returning the stored packet keeps one text
    // from using up several prekeys.
    EXPECT_EQ(heldLot(absentId())->used, std::vector<std::int64_t>{1});

    // Another contact may not take the text over.
    const MeshIdentity other = MeshIdentity::create();
    const ValueMap otherKeys = other.publicKeys();
    // The other contact gets a lot of its own first, so the refusal below comes from the text
    // being bound to the absent contact and not from a missing lot.
    accept(signLot(other, 1, holder->publicKeys()), otherKeys);
    expectError<StateError>([&] { reserve("once", false, &otherKeys); }, DeferredTextOutbox::kRecipientUnavailable);
}

TEST_F(DeferredTextOutboxTest, NoNewReservationWhileTheContactIsReachableOrWithoutAnAvailableLot) {
    EXPECT_FALSE(reserve("no-lot")) << "no lot held";
    acceptFromAbsent();
    // The true says that the contact can be reached directly. The result is empty rather than an
    // error, and neither a text record nor a used prekey is left behind.
    EXPECT_FALSE(reserve("skipped", true));
    EXPECT_FALSE(textRecord("skipped"));
    EXPECT_TRUE(heldLot(absentId())->used.empty());

    // 24 * 6 + 12 is 156 hours, or six and a half days. The 12 hours added later make exactly 168,
    // and at seven days the lot is already out of use.
    advance(std::chrono::hours(24 * 6 + 12));
    const auto early = reserve("early");
    ASSERT_TRUE(early) << "six and a half days after it was accepted the lot is still in use";
    advance(12h);
    EXPECT_FALSE(reserve("late")) << "seven days after it was accepted the lot is no longer used";
    // The reservation made earlier is not affected: it is only 12 h old.
    const auto kept = reserve("early");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->reserved(), early->reserved());
}

TEST_F(DeferredTextOutboxTest, AWithdrawnLotReservesNothingAndAcceptsOnlyAHigherNumber) {
    const SignedLot lot = acceptFromAbsent(4);
    ASSERT_TRUE(reserve("before"));
    run(openOutbox().withdraw(absentId()));
    // Withdrawal empties the lot but keeps its record and number. That number is what still
    // refuses lot 4 afterwards and lets lot 5 in.
    const PublicLot withdrawn = *heldLot(absentId());
    EXPECT_EQ(withdrawn.number, 4);
    EXPECT_TRUE(withdrawn.encoded.empty());
    EXPECT_TRUE(withdrawn.used.empty());
    EXPECT_FALSE(reserve("after"));
    // The 24 hours have not passed: withdrawing the contact ends its reservations at once, and the
    // text gets the same error as one that ran out.
    expectError<DeferredTextExpired>([&] { reserve("before"); }, "DeferredTextExpired");
    // The identical lot was harmless to accept twice while it was held. After withdrawal it is a
    // conflict, so an old copy cannot bring the lot back.
    expectError<FormatError>([&] { accept(lot, absentKeys()); }, DeferredTextOutbox::kConflictingLot);
    accept(lotFromAbsent(5), absentKeys());
    // The earlier attempt with this id returned nothing and left no tombstone, so the text can
    // still be reserved once a usable lot arrives.
    EXPECT_TRUE(reserve("after"));
}

TEST_F(DeferredTextOutboxTest, AnExpiredReservationBecomesATombstoneAndTheTextCanNeverGoAgain) {
    acceptFromAbsent();
    ASSERT_TRUE(reserve("expiring"));
    EXPECT_FALSE(run(openOutbox().expired("expiring")));
    // An id without a record counts as not expired, so false does not prove that a reservation
    // exists.
    EXPECT_FALSE(run(openOutbox().expired("unknown")));
    // Lands exactly on the deadline, which already counts as expired.
    advance(24h);
    EXPECT_TRUE(run(openOutbox().expired("expiring")));
    expectError<DeferredTextExpired>([&] { reserve("expiring"); }, "DeferredTextExpired");
    const auto tombstone = textRecord("expiring");
    ASSERT_TRUE(tombstone);
    EXPECT_TRUE(tombstone->tombstone());
    // The raw record shows what a tombstone keeps: the deadline and the contact. The sealed packet
    // is gone, so the text cannot be sent from it again.
    EXPECT_EQ(*outboxRecord("text:expiring"),
              R"({"expires":)" + std::to_string(tombstone->expires) + R"(,"peer":")" + absentId() + R"("})");
    // For good: the tombstone is read again, nothing is written.
    expectError<DeferredTextExpired>([&] { reserve("expiring", true); }, "DeferredTextExpired");
    EXPECT_EQ(textRecord("expiring"), tombstone);
}

TEST_F(DeferredTextOutboxTest, TheLifetimeRuleCountsADeadlineTooFarAheadAsExpired) {
    acceptFromAbsent();
    const auto reservation = reserve("ruled");
    ASSERT_TRUE(reservation);
    const ProtocolTime deadline = reservation->expiresAt();
    struct Case {
        const char* name;
        ProtocolTime at;
        bool current;
    };
    // A reservation is current from 24 hours before its deadline, inclusive, up to the deadline,
    // exclusive. More than 24 hours remaining cannot arise from a reservation's own lifetime, so
    // it is treated as a clock that went back.
    const Case cases[] = {
        {"one microsecond before the deadline", deadline - 1us, true},
        {"at the deadline", deadline, false},
        {"exactly 24 h before", deadline - 24h, true},
        {"more than 24 h before (the clock went back)", deadline - 24h - 1us, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.current) {
            EXPECT_EQ(reservation->remaining(row.at), deadline - row.at);
        } else {
            EXPECT_THROW(reservation->remaining(row.at), DeferredTextExpired);
        }
    }
    // The outbox's clock goes back an hour: the reservation counts as
    // expired and is tombstoned when reserved again.
    const auto lifetime = run(openOutbox().captureTextLifetime("ruled"));
    EXPECT_TRUE(lifetime());
    // The deadline was set 24 hours ahead. With the clock an hour back it lies 25 hours ahead,
    // beyond the limit, and the predicate captured earlier turns false because it asks the clock
    // at each call.
    skew = -1h;
    EXPECT_FALSE(lifetime());
    EXPECT_TRUE(run(openOutbox().expired("ruled")));
    expectError<DeferredTextExpired>([&] { reserve("ruled"); }, "DeferredTextExpired");
    EXPECT_TRUE(textRecord("ruled")->tombstone());
}

TEST_F(DeferredTextOutboxTest, TextIdentifiersOf1To128CharactersAreAccepted) {
    acceptFromAbsent();
    EXPECT_TRUE(reserve(std::string(128, 'a')));
    // The limits are inclusive: 128 characters pass, while 129 and the empty id are argument
    // errors.
    expectError<ArgumentError>([&] { reserve(std::string(129, 'b')); }, DeferredTextOutbox::kInvalidTextId);
    expectError<ArgumentError>([&] { reserve(std::string()); }, DeferredTextOutbox::kInvalidTextId);
    EXPECT_FALSE(textRecord(std::string(129, 'b')));
}

TEST_F(DeferredTextOutboxTest, ACommitThatBecameUnwantedLeavesNoReservation) {
    acceptFromAbsent();
    // The caller's check turns false while the text is being sealed.
    int asked = 0;
    auto reserving = openOutbox().reserve(
        [&] {
            // The first call leaves permission in place so that sealing can begin, and the second
            // withdraws it. Returning false keeps reporting the contact as unreachable, so the
            // cancellation comes from permission and not from a direct path.
            if (++asked == 2) permitted = false;
            return false;
        },
        allowed(), absentKeys(), "unwanted", textFrame("unwanted"));
    expectTaskError<FeatureAdmissionCancelled>(std::move(reserving), "FeatureAdmissionCancelled");
    EXPECT_FALSE(textRecord("unwanted"));
    EXPECT_TRUE(heldLot(absentId())->used.empty()) << "the prekey stays available";
}

TEST_F(DeferredTextOutboxTest, TheTextLifetimePredicateFollowsTheRecord) {
    acceptFromAbsent();
    ASSERT_TRUE(reserve("alive"));
    const auto none = run(openOutbox().captureTextLifetime("never-reserved"));
    const auto alive = run(openOutbox().captureTextLifetime("alive"));
    // Without a reservation there is no deadline to pass, so the predicate holds until the outbox
    // closes.
    EXPECT_TRUE(none());
    EXPECT_TRUE(alive());
    advance(24h);
    EXPECT_FALSE(alive());
    run(openOutbox().discardExpired());
    // Captured after the sweep made the text a tombstone, so this predicate is false from the
    // start, while the one above turned false as time passed.
    const auto dead = run(openOutbox().captureTextLifetime("alive"));
    EXPECT_FALSE(dead());
    run(openOutbox().close());
    EXPECT_FALSE(none()) << "closing the outbox ends every captured lifetime";
    expectTaskError<FeatureAdmissionCancelled>(openOutbox().captureTextLifetime("alive"), "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(openOutbox().expired("alive"), "FeatureAdmissionCancelled");
}

TEST_F(DeferredTextOutboxTest, WithdrawingOneContactLeavesTheOthersAndWithdrawingAllEmptiesEveryLot) {
    const MeshIdentity third = MeshIdentity::create();
    const ValueMap thirdKeys = third.publicKeys();
    const std::string thirdId = MeshIdentity::publicId(thirdKeys);
    acceptFromAbsent();
    accept(signLot(third, 7, holder->publicKeys()), thirdKeys);
    ASSERT_TRUE(reserve("to-absent"));
    ASSERT_TRUE(reserve("to-third", false, &thirdKeys));
    // Whole records are kept for comparison, so any change to the third contact's lot or text by
    // the first withdrawal would show.
    const PublicLot thirdLot = *heldLot(thirdId);
    const TextReservationRecord thirdText = *textRecord("to-third");

    run(openOutbox().withdraw(absentId()));
    EXPECT_TRUE(heldLot(absentId())->withdrawn());
    EXPECT_TRUE(textRecord("to-absent")->tombstone());
    EXPECT_EQ(*heldLot(thirdId), thirdLot);
    EXPECT_EQ(*textRecord("to-third"), thirdText);

    // No contact given means all of them. The third lot keeps its number 7, just as a lot
    // withdrawn by contact does.
    run(openOutbox().withdraw(std::nullopt));
    EXPECT_TRUE(heldLot(thirdId)->withdrawn());
    EXPECT_EQ(heldLot(thirdId)->number, 7);
    EXPECT_TRUE(textRecord("to-third")->tombstone());
}

TEST_F(DeferredTextOutboxTest, TheSweepTombstonesExpiredTextsAndKeepsLiveOnes) {
    acceptFromAbsent();
    ASSERT_TRUE(reserve("old"));
    advance(12h);
    ASSERT_TRUE(reserve("young"));
    advance(12h);
    // At this point "old" is 24 hours of age and "young" is 12, so the sweep has one of each kind
    // to tell apart.
    run(openOutbox().discardExpired());
    EXPECT_TRUE(textRecord("old")->tombstone());
    EXPECT_FALSE(textRecord("young")->tombstone());
    EXPECT_TRUE(run(openOutbox().hasAcceptedLot()));
}

TEST_F(DeferredTextOutboxTest, AClosedOutboxRefusesWorkAndLeavesItsRecords) {
    acceptFromAbsent();
    ASSERT_TRUE(reserve("kept"));
    run(openOutbox().close());
    expectError<FeatureAdmissionCancelled>([&] { reserve("new"); }, "FeatureAdmissionCancelled");
    // After closing, reserve throws, but withdraw and the sweep return quietly without writing. On
    // an open outbox this withdrawal would have emptied the lot and tombstoned the text.
    run(openOutbox().withdraw(std::nullopt));
    run(openOutbox().discardExpired());
    EXPECT_FALSE(textRecord("kept")->tombstone());
    EXPECT_FALSE(heldLot(absentId())->withdrawn());
}

TEST_F(DeferredTextOutboxTest, ADamagedRecordFailsTheOperationThatReadsIt) {
    acceptFromAbsent();
    // The deadline is a word where a number belongs. Reserving this id reads the record first and
    // fails, instead of replacing it with a new reservation.
    run(store.put(openOutbox().nameSpace(), "text:damaged", R"({"expires":"soon","peer":"x"})"));
    expectError<FormatError>([&] { reserve("damaged"); }, TextReservationRecord::kInvalid);
    // An empty encoded lot is the withdrawn form, which has no used prekeys, so a used id
    // contradicts it. "fresh" has no text record of its own, so its reservation gets as far as
    // reading the lot.
    run(store.put(openOutbox().nameSpace(), DeferredTextOutbox::kLotPrefix + absentId(),
                  R"({"lot":1,"encoded":"","received":0,"used":[1]})"));
    expectError<FormatError>([&] { reserve("fresh"); }, PublicLot::kInvalid);
}

}  // namespace
}  // namespace ulvox::test
