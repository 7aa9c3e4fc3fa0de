// Ringing across the two-device bed, each device with the native double:
// Alice rings Bob under the permission Bob gave her. Bob's journal admits
// the ring, his double sounds it, he acknowledges and Alice's outbox drops
// it; a ring queued before a restart of Alice's ringing still goes out
// after it; Alice's stop fences and closes Bob's ring; the same ring again
// after it sounded is answered true without ringing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/async_test.h"
#include "ulvoxen_app/finding/testing/finding_bed.h"
#include "ulvoxen_app/finding/testing/finding_ring_bed.h"

namespace ulvox::finding::ring_bed_cases {
namespace {

using ulvox::test::runTask;

const std::string kAliceAccount(64, 'a');
const std::string kBobAccount(64, 'b');
const std::string kAliceKey(64, 'c');
const std::string kBobKey(64, 'd');

class FindingRingBedTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override {
        alice.directory().standing["bob"] = kBobKey;
        bob.directory().standing["alice"] = kAliceKey;
        alice.link("bob", bob, "alice");
        bob.link("alice", alice, "bob");
        runTask(alice.open());
        runTask(bob.open());
        runTask(aliceRings.open());
        runTask(bobRings.open());
        const auto granted = runTask(bob.permissions().setAllowed("alice", true, [] { return true; }));
        ASSERT_TRUE(granted && *granted);
        runTask(bob.announce());
        ASSERT_TRUE(alice.remote().forPeer("bob"));
    }
    void TearDown() override {
        runTask(aliceRings.close());
        runTask(bobRings.close());
        runTask(alice.close());
        runTask(bob.close());
        AsyncTest::TearDown();
    }
    // Alice's sends, then Bob's answers (which carry Alice's
    // acknowledgements), then Alice's sends the answers started.
    void exchange() {
        settle();
        runTask(aliceRings.idle());
        runTask(bobRings.idle());
        runTask(aliceRings.idle());
        settle();
    }

    ProtocolTime now{std::chrono::seconds(1767225600)};
    bed::FindingBedDevice alice{kAliceAccount, [this] { return now; }};
    bed::FindingBedDevice bob{kBobAccount, [this] { return now; }};
    bed::FindingRingBedParts aliceRings{alice};
    bed::FindingRingBedParts bobRings{bob};
};

TEST_F(FindingRingBedTest, ARingSoundsOnTheContactAndItsAcknowledgementEmptiesTheOutbox) {
    const auto queued = runTask(aliceRings.ring("bob"));
    exchange();
    EXPECT_EQ(bobRings.native().count("prepareRing"), 1u);
    EXPECT_EQ(bobRings.native().count("soundRing"), 1u);
    EXPECT_EQ(bobRings.journal().liveCount(), 1u);
    EXPECT_TRUE(aliceRings.outbox().pending().empty());
    EXPECT_TRUE(aliceRings.outbox().ownedIntents().empty());

    // The same ring again after it sounded: true, without a second sound.
    runTask(alice.portTo("bob").send(queued.control, [] { return true; }));
    exchange();
    EXPECT_EQ(bobRings.native().count("soundRing"), 1u);
    EXPECT_TRUE(alice.reporter().messages.empty());
    EXPECT_TRUE(bob.reporter().messages.empty());
}

TEST_F(FindingRingBedTest, ARingQueuedBeforeARestartStillGoesOutUntilAcknowledged) {
    bobRings.setReachable(false);
    runTask(aliceRings.ring("bob"));
    exchange();
    EXPECT_EQ(bobRings.native().count("soundRing"), 0u);
    ASSERT_EQ(aliceRings.outbox().pending().size(), 1u);

    runTask(aliceRings.restartRinging());
    ASSERT_EQ(aliceRings.outbox().pending().size(), 1u);
    bobRings.setReachable(true);
    now += std::chrono::seconds(30);
    aliceRings.sender().resume();
    exchange();
    EXPECT_EQ(bobRings.native().count("soundRing"), 1u);
    EXPECT_TRUE(aliceRings.outbox().pending().empty());
}

TEST_F(FindingRingBedTest, AStopFencesAndClosesTheContactsRing) {
    const auto queued = runTask(aliceRings.ring("bob"));
    exchange();
    ASSERT_EQ(bobRings.native().count("soundRing"), 1u);
    const auto stopping = runTask(aliceRings.stop(queued));
    ASSERT_TRUE(stopping);
    exchange();
    EXPECT_EQ(bobRings.native().count("fenceRing"), 1u);
    EXPECT_EQ(bobRings.native().count("closeRing"), 1u);
    EXPECT_EQ(bobRings.receiver().liveOperations(), 0u);
    EXPECT_EQ(bobRings.journal().liveCount(), 0u);
    EXPECT_TRUE(aliceRings.outbox().pending().empty());
    runTask(bobRings.receiver().retryCleanup());
}

}  // namespace
}  // namespace ulvox::finding::ring_bed_cases
