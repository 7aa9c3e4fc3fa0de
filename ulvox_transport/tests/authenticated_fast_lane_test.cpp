// AuthenticatedFastLane: a session over a raw fast link that admits only the
// expected contact, then carries committed messages while `current` holds.
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using test::Outcome;
using test::TestDevice;

// Public id of the device's own identity. The identity pointer is dereferenced without a check, so
// the private profile must hold one.
std::string laneIdentityKey(const TestDevice& device) { return MeshIdentity::publicId(*device.privateProfile.identity); }

// One side's view: who it is and whom it expects.
struct LaneSide {
    // Both pointers borrow fixture devices, which therefore have to outlive the side.
    const TestDevice* self;
    const TestDevice* expected;
    // The key expected of the other end, not this side's own: `a` holds Bob's key.
    std::string identityKey;
    // Read again at each question through the setup's lambda, so a test can flip it after the lane
    // is open.
    bool current = true;
    int closedCalls = 0;
    std::vector<Bytes> delivered;
    // While set, each delivery waits for it after taking the bytes.
    std::optional<SharedResult<void>> deliveryGate;
};

class AuthenticatedFastLaneTest : public test::SessionTest {
protected:
    // The two ends belong together, so what one writes the other receives. They become shared
    // pointers because a setup shares ownership of its link.
    AuthenticatedFastLaneTest() {
        auto [first, second] = InMemoryFrameLink::createPair();
        aliceLink = std::shared_ptr<InMemoryFrameLink>(std::move(first));
        bobLink = std::shared_ptr<InMemoryFrameLink>(std::move(second));
    }

    // The callbacks hold `side` by reference and use it for as long as the lane may call them, so
    // the side must outlive the lane.
    AuthenticatedFastLaneSetup setupFor(LaneSide& side, std::shared_ptr<FastLaneLink> link, bool initiator) {
        AuthenticatedFastLaneSetup setup;
        setup.timers = &timers;
        setup.clock = clockFunction();
        setup.current = [&side] { return side.current; };
        setup.identity = side.self->device;
        setup.localProfile = side.self->privateProfile;
        setup.initiator = initiator;
        setup.link = std::move(link);
        // The proof describes this side itself, while the identity key, peer id and discovery set
        // further down describe whom it expects.
        setup.proof = CurrentDiscovery{0, side.self->discovery, side.self->publicProfile};
        setup.onClosed = [&side] { ++side.closedCalls; };
        setup.deliver = [&side](Bytes bytes) -> QCoro::Task<void> {
            // Recorded before the wait, so a test can see that a delivery has begun while its
            // receipt is still held back.
            side.delivered.push_back(std::move(bytes));
            if (side.deliveryGate) {
                // The wait is on a local copy of the gate, and nothing after it reads `side`
                // again.
                auto waiting = *side.deliveryGate;
                co_await waiting;
            }
        };
        setup.identityKey = side.identityKey;
        setup.peerId = side.expected->privateProfile.id;
        setup.discovery = side.expected->publicProfile;
        return setup;
    }

    // Opens both sides; answers what each opening ended with.
    std::pair<Outcome, Outcome> openBoth() {
        // Both openings start before either is awaited, since each needs the other's answer;
        // awaiting the first alone would only end in its time-out.
        auto opening = SharedResult<std::shared_ptr<AuthenticatedFastLane>>::fromTask(
            AuthenticatedFastLane::open(setupFor(a, aliceLink, true)));
        auto answering = SharedResult<std::shared_ptr<AuthenticatedFastLane>>::fromTask(
            AuthenticatedFastLane::open(setupFor(b, bobLink, false)));
        const Outcome first = run(test::captureOutcome(opening));
        const Outcome second = run(test::captureOutcome(answering));
        // Asking a failed result for its value would throw, so a refused side leaves its lane
        // pointer as it was. Callers that reopen must reset the pointers first.
        if (!opening.isFailed()) aliceLane = opening.value();
        if (!answering.isFailed()) bobLane = answering.value();
        return {first, second};
    }

    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    TestDevice carol{"Carol"};
    // Sides are declared after the devices and before the lanes. Members are destroyed in reverse,
    // so the lanes release their callbacks while the sides still exist.
    LaneSide a{&alice, &bob, laneIdentityKey(bob), true, 0, {}, {}};
    LaneSide b{&bob, &alice, laneIdentityKey(alice), true, 0, {}, {}};
    std::shared_ptr<InMemoryFrameLink> aliceLink;
    std::shared_ptr<InMemoryFrameLink> bobLink;
    std::shared_ptr<AuthenticatedFastLane> aliceLane;
    std::shared_ptr<AuthenticatedFastLane> bobLane;
};

TEST_F(AuthenticatedFastLaneTest, CarriesCommittedMessagesBothWays) {
    const auto [first, second] = openBoth();
    ASSERT_EQ(first, Outcome{});
    ASSERT_EQ(second, Outcome{});
    EXPECT_TRUE(aliceLane->connected());
    run(aliceLane->send(Bytes{1, 2, 3}, true));
    // This send asks for no receipt, so its completion says nothing about arrival; the settle()
    // that follows lets the bytes get there.
    run(bobLane->send(Bytes{4}, false));
    settle();
    EXPECT_EQ(b.delivered, std::vector<Bytes>{(Bytes{1, 2, 3})});
    EXPECT_EQ(a.delivered, std::vector<Bytes>{Bytes{4}});
}

TEST_F(AuthenticatedFastLaneTest, RefusesAnyoneButTheExpectedContact) {
    struct Case {
        const char* name;
        // What Bob expects of the device at the other end.
        const TestDevice* expectedProfile;
        const TestDevice* expectedKey;
    };
    // The first case expects Carol altogether. The second expects Alice's profile with Carol's
    // key, so only the identity key can give the mismatch away.
    const Case cases[] = {
        {"another public profile", &carol, &carol},
        {"the right alias with another identity key", &alice, &carol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an unused link pair, because the previous opening ended in a refusal.
        auto [first, second] = InMemoryFrameLink::createPair();
        aliceLink = std::shared_ptr<InMemoryFrameLink>(std::move(first));
        bobLink = std::shared_ptr<InMemoryFrameLink>(std::move(second));
        b.expected = c.expectedProfile;
        b.identityKey = laneIdentityKey(*c.expectedKey);
        b.closedCalls = 0;
        // openBoth() assigns lanes only on success, so a pointer left from an earlier opening
        // would spoil the check that Bob got none.
        aliceLane.reset();
        bobLane.reset();
        const auto outcomes = openBoth();
        const Outcome refused = outcomes.second;
        EXPECT_TRUE(refused == test::errorOutcome<StateError>(kUnexpectedFastPeer) ||
                    refused == test::errorOutcome<StateError>(kFastAuthenticationFailed))
            << refused.message;
        EXPECT_FALSE(bobLane);
        EXPECT_FALSE(outcomes.first == Outcome{}) << "the other side never connects either";
        // The owner hears of the closing even though the opening never handed out a lane.
        EXPECT_EQ(b.closedCalls, 1);
    }
}

TEST_F(AuthenticatedFastLaneTest, SendAfterCloseFailsWithoutTouchingTheChannel) {
    openBoth();
    ASSERT_TRUE(aliceLane);
    auto closing = aliceLane->close();
    EXPECT_TRUE(closing.sameAs(aliceLane->close())) << "one close for every caller";
    // Sent after close() was called but before its result is awaited, so the refusal must not
    // depend on the closing having finished.
    test::expectTaskError<StateError>(aliceLane->send(Bytes{1}, true), kFastLinkClosed);
    run(test::awaitResult(closing));
    settle();
    EXPECT_TRUE(b.delivered.empty());
}

TEST_F(AuthenticatedFastLaneTest, SessionClosingTellsTheOwnerOnce) {
    openBoth();
    ASSERT_TRUE(aliceLane);
    // Bob closes, and Alice learns of it only through the link. Her own close() afterwards must
    // leave the count at 1.
    run(test::awaitResult(bobLane->close()));
    settle();
    EXPECT_EQ(a.closedCalls, 1);
    EXPECT_FALSE(aliceLane->connected());
    run(test::awaitResult(aliceLane->close()));
    settle();
    EXPECT_EQ(a.closedCalls, 1);
}

TEST_F(AuthenticatedFastLaneTest, OpeningWithoutAnAnswerFailsAfterEightSeconds) {
    auto opening = SharedResult<std::shared_ptr<AuthenticatedFastLane>>::fromTask(
        AuthenticatedFastLane::open(setupFor(a, aliceLink, true)));
    settle();
    // With the limit at 8 seconds this stops at 7,999 ms, where the opening must still be pending;
    // the next millisecond ends it.
    advance(kFastLaneAuthenticationTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(opening.isFinished());
    advance(std::chrono::milliseconds(1));
    settle();
    ASSERT_TRUE(opening.isFinished());
    // The session's own handshake limit is the same 8 seconds; either ends it.
    const Outcome failed = run(test::captureOutcome(opening));
    EXPECT_TRUE(failed == test::errorOutcome<TimeoutError>(kFastAuthenticationTimedOut) ||
                failed == test::errorOutcome<StateError>(kFastAuthenticationFailed))
        << failed.message;
    EXPECT_EQ(a.closedCalls, 1) << "the lane was closed";
}

TEST_F(AuthenticatedFastLaneTest, RevokedContactIsNeitherServedNorWritten) {
    openBoth();
    ASSERT_TRUE(aliceLane);
    // Only Bob's view changes. Alice's `current` stays true, so her send is accepted and has to
    // fail for want of a receipt.
    b.current = false;
    EXPECT_FALSE(bobLane->connected());
    test::expectTaskError<StateError>(bobLane->send(Bytes{9}, false), kFastLinkClosed);
    auto sending = SharedResult<void>::fromTask(aliceLane->send(Bytes{1, 2}, true));
    settle();
    advance(std::chrono::seconds(90));
    EXPECT_TRUE(b.delivered.empty()) << "no delivery once current is false";
    EXPECT_TRUE(sending.isFailed()) << "the receipt never comes";
}

// A send made while the contact is still current passes the lane's own check,
// so the write that meets the revocation is the one the channel makes later:
// the receipt of a delivery during which the contact stopped qualifying.
TEST_F(AuthenticatedFastLaneTest, ReceiptAfterRevocationIsRefusedOnTheWritePath) {
    openBoth();
    ASSERT_TRUE(aliceLane);
    ASSERT_TRUE(bobLane);
    test::CategoryRefusalLog refusals("ulvox.fastlane", {"fast lane packet refused: "}, true);
    // Copies of a SharedResult share one completion, so completing `gate` later releases the
    // delivery that waits on the copy in `b`.
    SharedResult<void> gate;
    b.deliveryGate = gate;
    auto sending = SharedResult<void>::fromTask(aliceLane->send(Bytes{5, 6}, true));
    settle();
    ASSERT_EQ(b.delivered, std::vector<Bytes>{(Bytes{5, 6})}) << "taken while Bob still qualified";

    // The revocation has to come before the gate opens; the other way round the receipt would
    // leave while Bob still qualified.
    b.current = false;
    gate.complete();
    settle();
    EXPECT_EQ(refusals.refusals, std::vector<std::string>{kFastPeerRevoked});
    EXPECT_EQ(run(test::captureOutcome(sending)), test::errorOutcome<StateError>(kLinkClosedBeforeCommit))
        << "no receipt reaches Alice; the refused write closes the lane";
    EXPECT_EQ(b.closedCalls, 1);
    EXPECT_EQ(a.closedCalls, 1);
    EXPECT_FALSE(aliceLane->connected());
}

}  // namespace
}  // namespace ulvox
