/*
 * Drives the store of ciphertexts that wait for a handshake through its whole cycle: defer takes
 * an item in, prune expires it, drain hands a peer's items out for replay and finish lets them go.
 * Time is passed into each call, so expiry is tested to the microsecond without waiting. The
 * fixture's flag stands for the permission that held items depend on.
 */
#include "ulvoxen_app/bitchat/private/bitchat_early_ciphers.h"

#include <gtest/gtest.h>

#include <memory>

namespace ulvox::bitchat {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

const ProtocolTime kStart{microseconds(1'767'225'600'000'000)};

class BitchatEarlyCiphersTest : public ::testing::Test {
protected:
    // Peers are told apart by pointer identity, so each call yields a different peer although the
    // value is the same.
    static std::shared_ptr<const void> peer() { return std::make_shared<int>(0); }
    // A null responder falls back to the fixture's attempt, which is why the test of a missing
    // responder calls defer directly.
    bool hold(const std::shared_ptr<const void>& of, std::size_t bytes = 64, const void* by = nullptr,
              ProtocolTime at = kStart) {
        // The permission reads the flag when it is called, so clearing the flag later also
        // withdraws items already held.
        return early.defer(of, by ? by : &attempt, Bytes(bytes, 9), [this] { return live; }, at);
    }

    BitchatEarlyCiphers early;
    int attempt = 0;
    int otherAttempt = 0;
    bool live = true;
};

TEST_F(BitchatEarlyCiphersTest, HoldsFourPerPeerAndThirtyTwoInAll) {
    const auto first = peer();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(hold(first));
    EXPECT_FALSE(hold(first));
    std::vector<std::shared_ptr<const void>> others;
    for (int i = 0; i < 7; ++i) {
        others.push_back(peer());
        for (int j = 0; j < 4; ++j) EXPECT_TRUE(hold(others.back()));
    }
    EXPECT_EQ(early.size(), BitchatEarlyCiphers::kItems);
    // 4 + 7 * 4 = 32 items are held now, so even a peer with none of its own is refused.
    EXPECT_FALSE(hold(peer()));
    EXPECT_EQ(early.bytes(), 32u * 64u);
}

TEST_F(BitchatEarlyCiphersTest, HoldsNoMoreThanTheByteBound) {
    const auto a = peer();
    EXPECT_TRUE(hold(a, 1'179'728));
    // One byte over the remaining room is refused and leaves the total unchanged, so the exact
    // remainder still fits on the next line.
    EXPECT_FALSE(hold(a, BitchatEarlyCiphers::kBytes - 1'179'728 + 1));
    EXPECT_TRUE(hold(a, BitchatEarlyCiphers::kBytes - 1'179'728));
    EXPECT_EQ(early.bytes(), BitchatEarlyCiphers::kBytes);
    EXPECT_FALSE(hold(peer(), 1));
}

TEST_F(BitchatEarlyCiphersTest, HoldsNothingWithoutAnAnsweredHandshakeOrALiveReceive) {
    const auto a = peer();
    EXPECT_FALSE(early.defer(a, nullptr, Bytes(32, 1), [] { return true; }, kStart));
    live = false;
    EXPECT_FALSE(hold(a));
    // A permission that throws counts as a refusal; the exception does not reach the caller.
    EXPECT_FALSE(early.defer(a, &attempt, Bytes(32, 1), [] () -> bool { throw std::runtime_error("gone"); }, kStart));
    EXPECT_EQ(early.size(), 0u);
}

TEST_F(BitchatEarlyCiphersTest, AnItemLivesTwentySeconds) {
    const auto a = peer();
    ASSERT_TRUE(hold(a));
    ASSERT_TRUE(hold(a, 64, &attempt, kStart + seconds(1)));
    // At an age of exactly 20 seconds the first item stays; one microsecond more removes it, while
    // the second is a second younger.
    early.prune(kStart + seconds(20));
    EXPECT_EQ(early.size(), 2u);
    early.prune(kStart + seconds(20) + microseconds(1));
    EXPECT_EQ(early.size(), 1u);
    // The second item is 21 seconds old here, so drain drops it although the filter accepts
    // everything.
    const auto replay = early.drain(a, [](const BitchatEarlyCipher&) { return true; }, kStart + seconds(22));
    EXPECT_TRUE(replay.empty());
    EXPECT_EQ(early.size(), 0u);
}

TEST_F(BitchatEarlyCiphersTest, AClockThatWentBackExpiresTheItems) {
    const auto a = peer();
    ASSERT_TRUE(hold(a));
    early.prune(kStart - microseconds(1));
    EXPECT_EQ(early.size(), 0u);
}

TEST_F(BitchatEarlyCiphersTest, OnlyTheAttemptItWaitedForReplaysIt) {
    const auto a = peer();
    const auto b = peer();
    ASSERT_TRUE(hold(a, 10, &attempt));
    ASSERT_TRUE(hold(a, 11, &otherAttempt));
    ASSERT_TRUE(hold(a, 12, &attempt));
    ASSERT_TRUE(hold(b, 13, &attempt));
    const void* established = &attempt;
    const auto replay = early.drain(
        a, [established](const BitchatEarlyCipher& item) { return item.responder() == established; },
        kStart + seconds(1));
    // The sizes 10, 11, 12 and 13 identify the items: 10 and 12 come back in order of arrival.
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(replay[0]->ciphertext().size(), 10u);
    EXPECT_EQ(replay[1]->ciphertext().size(), 12u);
    // The other attempt's item is gone; the other peer's stays.
    EXPECT_EQ(early.size(), 3u);
    EXPECT_EQ(early.heldFor(b), 1u);
    // Items being replayed outlive a prune that expires everything else.
    live = false;
    // The two drained items still count until they are finished; only the other peer's item goes.
    early.prune(kStart + seconds(2));
    EXPECT_EQ(early.size(), 2u);
    EXPECT_TRUE(replay[0]->draining());
    for (const auto& item : replay) early.finish(item);
    EXPECT_EQ(early.size(), 0u);
    EXPECT_EQ(early.bytes(), 0u);
}

TEST_F(BitchatEarlyCiphersTest, ExpiringAPeerDropsItsItemsAtTheNextPrune) {
    const auto a = peer();
    const auto b = peer();
    ASSERT_TRUE(hold(a));
    ASSERT_TRUE(hold(b));
    early.expirePeer(a);
    // Pruning at the time of arrival rules out age as the reason for the removal.
    early.prune(kStart);
    EXPECT_EQ(early.heldFor(a), 0u);
    EXPECT_EQ(early.heldFor(b), 1u);
}

}  // namespace
}  // namespace ulvox::bitchat
