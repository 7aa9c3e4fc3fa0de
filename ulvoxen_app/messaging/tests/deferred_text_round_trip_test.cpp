// A text to an absent contact end to end through the real stores of both
// devices: the contact issues a lot, this device accepts it and reserves a
// text while the contact is away, the contact's prekey inbox opens it and
// stores it once with the proof of its prekey, a redelivery repeats the
// receipt, the fifth spent prekey asks for a fresh lot that replaces the old
// one here, and a vault found changed withdraws both sides.
#include <gtest/gtest.h>

#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class DeferredTextRoundTripTest : public DeferredOutboxTest {
protected:
    // The absent contact issues a lot to this device, which accepts it; the
    // contact confirms once it arrived.
    transport::DeferredIssuedLot handOver(std::optional<std::int64_t> replenishing = std::nullopt) {
        auto issuing = openInbox().issue(allowed(), holder->publicKeys(), replenishing);
        const auto lot = run(std::move(issuing));
        if (!lot) throw StateError("No lot issued");
        run(openOutbox().acceptLot(lot->wire, allowed(), absentKeys()));
        run(openInbox().confirm(allowed(), lot->number, MeshIdentity::publicId(holder->publicKeys())));
        return *lot;
    }
    std::optional<ConsumptionProof> proofOf(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId) {
        const std::string peer = MeshIdentity::publicId(holder->publicKeys());
        const IssuedLot issued =
            IssuedLot::decode(*record(openInbox().lotsNamespace(), peer + ":" + std::to_string(lot.number)));
        const auto text = record(openInbox().proofsNamespace(), DeferredPrekeyInbox::proofId(issued, prekeyId));
        return text ? std::optional<ConsumptionProof>(ConsumptionProof::decode(*text)) : std::nullopt;
    }
};

TEST_F(DeferredTextRoundTripTest, AReservedTextIsStoredOnceWithItsProofAndARedeliveryIsAcknowledgedAgain) {
    const transport::DeferredIssuedLot lot = handOver();
    const auto reservation = reserve("round-trip");
    ASSERT_TRUE(reservation);

    EXPECT_EQ(receive(reservation->reserved()), std::nullopt);
    EXPECT_EQ(messageCount("round-trip"), 1);
    const auto proof = proofOf(lot, 1);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->uid, "round-trip");
    EXPECT_EQ(proof->digest, hexEncode(crypto::sha256(reservation->reserved())));
    EXPECT_TRUE(repeated.empty());

    // The same packet again, as a retry of this device would send it.
    const auto resent = reserve("round-trip");
    ASSERT_TRUE(resent);
    EXPECT_EQ(receive(resent->reserved()), std::nullopt);
    EXPECT_EQ(messageCount("round-trip"), 1);
    EXPECT_EQ(repeated, std::vector<std::string>{"round-trip"});
}

TEST_F(DeferredTextRoundTripTest, TheFifthSpentPrekeyBringsAFreshLotThatTheNextTextsUse) {
    const transport::DeferredIssuedLot first = handOver();
    std::optional<std::int64_t> replenish;
    for (int index = 1; index <= 5; ++index) {
        const std::string uniqueId = "text-" + std::to_string(index);
        const auto reservation = reserve(uniqueId);
        ASSERT_TRUE(reservation);
        replenish = receive(reservation->reserved());
        EXPECT_EQ(messageCount(uniqueId), 1);
    }
    ASSERT_EQ(replenish, first.number);
    advance(1s);
    const transport::DeferredIssuedLot second = handOver(replenish);
    EXPECT_GT(second.number, first.number);
    EXPECT_TRUE(heldLot(absentId())->used.empty());
    const auto next = reserve("after-replenishing");
    ASSERT_TRUE(next);
    EXPECT_EQ(DeferredTextPacket::read(next->reserved()).packet().lot(), second.number);
    EXPECT_EQ(receive(next->reserved()), std::nullopt);
    EXPECT_EQ(messageCount("after-replenishing"), 1);
    // Its proof is written on the new lot.
    EXPECT_TRUE(proofOf(second, 1));
}

TEST_F(DeferredTextRoundTripTest, AnExpiredTextIsNeverSentAgainAndALateArrivalOfItStillOpensOnce) {
    handOver();
    const auto reservation = reserve("late");
    ASSERT_TRUE(reservation);
    advance(24h);
    expectError<DeferredTextExpired>([&] { reserve("late"); }, "DeferredTextExpired");
    EXPECT_TRUE(run(openOutbox().expired("late")));
    // A copy that was already on its way still opens on the other side,
    // whose lot lives 30 days.
    EXPECT_EQ(receive(reservation->reserved()), std::nullopt);
    EXPECT_EQ(messageCount("late"), 1);
}

TEST_F(DeferredTextRoundTripTest, WithdrawingBothSidesLeavesNothingToSealOrToOpen) {
    handOver();
    const auto reservation = reserve("withdrawn");
    ASSERT_TRUE(reservation);
    run(openOutbox().withdraw(std::nullopt));
    run(openInbox().maintain([](const std::string&) { return false; }));
    EXPECT_FALSE(reserve("after-withdrawal"));
    expectError<StateError>([&] { receive(reservation->reserved()); }, DeferredPrekeyInbox::kPrekeyUnavailable);
    EXPECT_EQ(messageCount("withdrawn"), 0);
    EXPECT_TRUE(vault.slots.empty()) << "no secret outlives its lot";
}

}  // namespace
}  // namespace ulvox::test
