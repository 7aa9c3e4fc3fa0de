// Made-up Bitchat peer ids sending B first Noise handshake messages, as a
// hostile neighbour can at no cost: the strangers share what is left of the
// private peers and of the handshake budget, the oldest stranger makes way
// first, and the peers B's user talks to keep opening conversations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"
#include "ulvoxen_app/bitchat/private_generation/tests/private_pair_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// A first handshake message (an ephemeral key) from `sender` to `recipient`.
BitchatFrame firstHandshake(ByteView sender, ByteView recipient, std::uint32_t seed) {
    BitchatFrame::V1Options options;
    options.recipient = Bytes(recipient.begin(), recipient.end());
    Bytes key(32, static_cast<std::uint8_t>(seed));
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    return BitchatFrame::v1(key, sender, kWallClock, 7, 16, options);
}

Bytes madeUpPeer(std::uint32_t index) {
    Bytes id(8, 0x5A);
    for (std::size_t i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
    return id;
}

class BitchatPrivateFloodTest : public BitchatPrivatePairTest {
protected:
    // One first handshake message from a fresh made-up peer id, straight to
    // B's private side, as its receive filter passes it on.
    void strangerToB() {
        const Bytes own = b.generation()->snapshot()->peerId;
        run(b.privates()->receive(firstHandshake(madeUpPeer(sent), own, sent), [] { return true; }));
        ++sent;
    }

    // Time goes on in 100 ms steps with the flood at `perMinute` packets
    // until `holds` or the timeout; B's bounds are checked at every step.
    bool flooded(int perMinute, std::chrono::milliseconds timeout, const std::function<bool()>& holds = {}) {
        for (auto passed = 0ms;; passed += 100ms) {
            while (static_cast<std::int64_t>(floodSent) < (floodTime + passed).count() * perMinute / 60000) {
                strangerToB();
                ++floodSent;
            }
            const auto side = b.privates();
            EXPECT_LE(side->shared()->peers, BitchatPrivateShared::kPeers);
            EXPECT_LE(side->shared()->strangers(), BitchatPrivateShared::kStrangerPeers);
            if (holds && holds()) {
                floodTime += passed;
                return true;
            }
            if (passed >= timeout) {
                floodTime += passed;
                return false;
            }
            advanceSettled(100ms);
        }
    }

    // A stranger with a key pair of its own completes a handshake with B,
    // which then holds an undecided conversation for it; answers its id.
    Bytes strangerCompletesHandshake(std::uint32_t index) {
        Bytes secret(32, 0x33);
        for (std::size_t i = 0; i < 4; ++i) secret[1 + i] = static_cast<std::uint8_t>(index >> (8 * i));
        const auto ownStatic =
            std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(secret));
        secret[31] = 0x44;
        const auto ephemeral =
            std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(secret));
        auto session = std::make_shared<BitchatNoiseSession>([] { return true; }, ephemeral, true, ownStatic);
        const Bytes digest = crypto::sha256(ownStatic->publicKey);
        const Bytes stranger(digest.begin(), digest.begin() + 8);
        const Bytes bPeer = *hexDecode(b.peer());
        const auto toB = [&](Bytes payload) {
            BitchatFrame::V1Options options;
            options.recipient = bPeer;
            run(b.privates()->receive(BitchatFrame::v1(payload, stranger, kWallClock, 7, 16, options),
                                      [] { return true; }));
            settleStorage();
        };
        air.clearTrace();
        air.setTracing(true);
        toB(session->writeMessage());
        std::optional<Bytes> answer;
        for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
            const auto frame = BitchatFrame::tryDecode(packet.value);
            if (!frame || frame->type() != 16 || !frame->recipient() || !frame->plainPayload()) continue;
            if (Bytes(frame->recipient()->begin(), frame->recipient()->end()) != stranger) continue;
            answer = Bytes(frame->plainPayload()->begin(), frame->plainPayload()->end());
        }
        air.setTracing(false);
        if (!answer) return stranger;
        session->readMessage(*answer);
        toB(session->writeMessage());
        return stranger;
    }

    std::uint32_t sent = 0;
    std::size_t floodSent = 0;
    std::chrono::milliseconds floodTime{0};
};

// One first handshake message every 2 s from made-up ids spent B's whole
// handshake budget, and no opening of A's reached B. The strangers now
// share only part of it: A, whose conversation B's user accepted, opens
// anew four times of four, and its text is stored once.
TEST_F(BitchatPrivateFloodTest, StrangerHandshakesEveryTwoSecondsLeaveAcceptedPeersOpening) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    air.setTracing(true);
    // A minute of the flood first: its share of the window is spent.
    flooded(30, 60s);
    const auto side = a.privates();
    int opened = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto retiring = side->noisePeer(b.peer());
        ASSERT_NE(retiring, nullptr);
        const auto bSession = b.privates()->noisePeer(a.peer())->receivingChannel();
        // A's session with B is gone, as after a failed check; the user
        // opens the conversation again.
        retiring->close();
        run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
        const auto fresh = side->noisePeer(b.peer());
        ASSERT_NE(fresh, nullptr);
        const auto talking = [&] {
            const auto bNoise = b.privates()->noisePeer(a.peer());
            const auto conversation = a.conversationWith(b);
            return conversation && side->outbox(conversation) && fresh->sendingChannel() && bNoise &&
                   bNoise->receivingChannel() && bNoise->receivingChannel() != bSession;
        };
        if (flooded(30, 20s, talking)) ++opened;
        flooded(30, 15s);
    }
    EXPECT_EQ(opened, 4);
    EXPECT_TRUE(b.privates()->knows(a.peer()));
    EXPECT_GE(floodSent, 55u);
    // B answered strangers only within their share of each minute.
    std::size_t answered = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        const auto frame = BitchatFrame::tryDecode(packet.value);
        if (packet.from != "B" || !frame || frame->type() != 16 || !frame->recipient()) continue;
        if ((*frame->recipient())[0] == 0x5A && (*frame->recipient())[1] == 0x5A) ++answered;
    }
    const auto minutes = static_cast<std::size_t>(floodTime / 60s) + 1;
    EXPECT_GT(answered, 0u);
    EXPECT_LE(answered, BitchatNoiseBudget::kHandshakesOfStrangers * minutes);
    const auto outbox = side->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("through the flood"), gesture())));
    const auto stored = [&] {
        const auto rows = thread(b, a);
        return std::count_if(rows.begin(), rows.end(), [](const SqlRow& row) {
            return row.get("body").optionalText() == std::optional<std::string>("through the flood");
        });
    };
    ASSERT_TRUE(flooded(30, 20s, [&] { return stored() > 0; }));
    flooded(30, 5s);
    EXPECT_EQ(stored(), 1);
}

// A burst of first handshakes from 256 made-up ids took every private peer
// of the runtime, and the user's own opening failed for want of a place.
// Strangers now hold at most their share, the oldest making way first.
TEST_F(BitchatPrivateFloodTest, StrangersHoldOnlyTheirShareOfPeersTheOldestMakingWay) {
    const auto side = b.privates();
    for (int i = 0; i < 256; ++i) strangerToB();
    settleStorage();
    EXPECT_EQ(side->peerCount(), BitchatPrivateShared::kStrangerPeers);
    EXPECT_EQ(side->strangerCount(), BitchatPrivateShared::kStrangerPeers);
    const std::size_t gone = 256 - BitchatPrivateShared::kStrangerPeers;
    for (std::uint32_t index : {0u, static_cast<std::uint32_t>(gone - 1)}) {
        EXPECT_EQ(side->noisePeer(hexEncode(madeUpPeer(index))), nullptr) << index;
    }
    for (std::uint32_t index : {static_cast<std::uint32_t>(gone), 255u}) {
        EXPECT_NE(side->noisePeer(hexEncode(madeUpPeer(index))), nullptr) << index;
    }
    // The user's opening takes a kept place and talks.
    run(side->initiate(a.peer(), [] { return true; }));
    EXPECT_EQ(side->peerCount(), BitchatPrivateShared::kStrangerPeers + 1);
    EXPECT_TRUE(side->knows(a.peer()));
    EXPECT_TRUE(runUntil([&] { return b.conversationWith(a) != nullptr; }, 20s));
    // More strangers take the places of the oldest ones, not the user's.
    for (int i = 0; i < 64; ++i) strangerToB();
    settleStorage();
    EXPECT_EQ(side->strangerCount(), BitchatPrivateShared::kStrangerPeers);
    EXPECT_TRUE(side->knows(a.peer()));
    EXPECT_NE(b.conversationWith(a), nullptr);
    // Once their handshakes lapse, the strangers' peers hold nothing and
    // give their places back at the next maintenance.
    settleFor(61s);
    run(b.transport->maintenanceHook());
    settleStorage();
    EXPECT_EQ(side->strangerCount(), 0u);
    EXPECT_EQ(side->peerCount(), 1u);
}

// At 256 first handshakes a minute the user's opening was refused with
// "Private peer reservation unavailable"; it now opens while the flood goes
// on, with the runtime's peers and strangers bounded at every step.
TEST_F(BitchatPrivateFloodTest, TheUsersOpeningGoesThroughAFloodOf256StrangersAMinute) {
    flooded(256, 90s);
    EXPECT_GE(floodSent, 380u);
    run(BitchatPrivateServices(b.runtime).startPrivate(a.peer(), gesture()));
    const auto talking = [&] {
        const auto conversation = b.conversationWith(a);
        const auto noise = b.privates()->noisePeer(a.peer());
        return conversation && b.privates()->outbox(conversation) && noise && noise->sendingChannel() &&
               a.conversationWith(b);
    };
    EXPECT_TRUE(flooded(256, 20s, talking));
    flooded(256, 30s);
    EXPECT_TRUE(b.privates()->knows(a.peer()));
    EXPECT_NE(b.conversationWith(a), nullptr);
}

// Strangers that complete their handshakes hold an undecided conversation
// each and never go idle, so they kept their places for good. Now the
// oldest undecided ones make way for newer strangers, while the peer whose
// conversation B's user accepted keeps its place.
TEST_F(BitchatPrivateFloodTest, UndecidedStrangersMakeWayOldestFirstAndTheAcceptedPeerStays) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto side = b.privates();
    std::vector<std::string> undecided;
    for (std::uint32_t index = 0; index < 4; ++index) {
        undecided.push_back(hexEncode(strangerCompletesHandshake(index)));
        settleFor(1s);
        ASSERT_NE(side->conversation(undecided.back()), nullptr) << index;
        EXPECT_EQ(side->conversation(undecided.back())->state(), BitchatConsentState::undecided);
    }
    for (int i = 0; i < 256; ++i) strangerToB();
    settleStorage();
    EXPECT_EQ(side->strangerCount(), BitchatPrivateShared::kStrangerPeers);
    EXPECT_EQ(side->peerCount(), BitchatPrivateShared::kStrangerPeers + 1);
    for (const auto& stranger : undecided) {
        EXPECT_EQ(side->conversation(stranger), nullptr) << stranger;
        EXPECT_EQ(side->noisePeer(stranger), nullptr) << stranger;
    }
    EXPECT_TRUE(side->knows(a.peer()));
    ASSERT_NE(b.conversationWith(a), nullptr);
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::accepted);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
