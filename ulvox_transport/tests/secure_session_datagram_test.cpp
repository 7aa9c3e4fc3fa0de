// Secure session datagrams: the replay window on its own and in a session
// (sequences around the window's edges, replays, forged far-future
// datagrams), the binding to the datagram session identifier, and when
// datagram mode is available.
#include "ulvox_transport/session/datagram_replay_window.h"
#include "ulvox_transport/session/secure_session.h"

#include <cstdint>
#include <limits>

#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

TEST(SessionDatagramReplayWindowTest, AdmitsEachSequenceOnceWithinTheWindow) {
    struct Step {
        std::uint64_t sequence;
        bool admitted;
    };
    constexpr std::uint64_t kFloor = 100;
    // The rows share one window, so their order matters. A sequence is admitted if it is not below
    // the floor, not more than 1023 below the highest and not yet seen. After 1200 the lower edge
    // is 1200 - 1023 = 177; after 1201 it is 178.
    const std::vector<Step> steps{
        {99, false},            // before datagram mode began
        {100, true},            {100, false},  // a replay
        {1200, true},           // far ahead: the window now ends at 1200
        {176, false},           // 1024 below the highest
        {177, true},            // exactly 1023 below
        {177, false},           {1199, true}, {1201, true}, {177, false},  // 178 is the lower edge now
        {178, true},
    };
    DatagramReplayWindow window;
    window.begin(kFloor);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sequence);
        EXPECT_EQ(window.admits(step.sequence), step.admitted);
        EXPECT_EQ(window.admits(step.sequence), step.admitted) << "admits() must not change the window";
        // A refused sequence is not accepted, so it leaves no trace in the window for later rows.
        if (step.admitted) window.accept(step.sequence);
    }
    // Still 1201 although 178 was accepted after it: a lower sequence fills a gap and does not
    // pull the window back.
    EXPECT_EQ(window.highest(), 1201u);
    EXPECT_LE(window.seenCount(), DatagramReplayWindow::kSize);
}

TEST(SessionDatagramReplayWindowTest, EdgesOfTheSequenceRange) {
    DatagramReplayWindow window;
    window.begin(0);
    EXPECT_TRUE(window.admits(0));
    // With 5 as the highest, 5 - 1023 wraps to a huge number in unsigned arithmetic. A lower edge
    // computed that way would refuse 0, which has not been seen yet.
    window.accept(5);
    EXPECT_TRUE(window.admits(0));  // highest - 1023 is negative here
    window.accept(0);
    EXPECT_FALSE(window.admits(0));

    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Starts the same window again near the top of the range. kMax - 2001 is below the new floor,
    // whereas kMax - 1024 is above it and is refused for its distance from the highest alone.
    window.begin(kMax - 2000);
    EXPECT_FALSE(window.admits(kMax - 2001));
    window.accept(kMax);
    EXPECT_FALSE(window.admits(kMax));
    EXPECT_FALSE(window.admits(kMax - 1024));
    EXPECT_TRUE(window.admits(kMax - 1023));
}

// The datagram with one bit of its ciphertext flipped.
Bytes tampered(const Bytes& frame) {
    // The session and sequence fields are carried over untouched, so the copy gets as far as the
    // genuine datagram would before its authentication is tried.
    const auto parsed = BinaryCodec::parse(frame);
    ValueMap datagram = BinaryCodec::decodeMap(parsed.payload);
    Bytes data = datagram.get("data").asBytes();
    // Changes a byte in the middle and keeps the length. The data must not be empty, since index 0
    // would then be out of range.
    data[data.size() / 2] ^= 0x01;
    datagram.set("data", std::move(data));
    return BinaryCodec::frame(BinaryFrameType::sessionDatagram, BinaryCodec::encodeMap(datagram));
}

class SecureSessionDatagramTest : public test::SessionPairTest {
protected:
    static constexpr const char* kPairing = "pairing-7";

    // Both sides have to switch, each for itself: a session in datagram mode closes when an
    // ordered frame arrives, and one outside it refuses to seal or receive datagrams.
    void enterDatagrams() {
        build();
        connectBoth();
        a->useDatagrams();
        b->useDatagrams();
    }

    // Alice's datagrams 0 to count - 1, in sealing (sequence) order.
    std::vector<Bytes> sealFromAlice(int count) {
        std::vector<Bytes> frames;
        // Each payload is its own index as text, so delivered shows which datagrams got through.
        // Sealing sends nothing, which leaves a test free to present the frames in any order,
        // repeat them or leave some out.
        for (int i = 0; i < count; ++i) frames.push_back(run(a->sealDatagram(toBytes(std::to_string(i)), kPairing)));
        return frames;
    }

    // Returns false for a datagram dropped by the replay window, and delivered then stays as it
    // was. Malformed and forged datagrams surface as exceptions instead.
    bool receiveAtBob(const Bytes& frame, std::string pairing = kPairing) {
        return run(b->receiveDatagram(frame, std::move(pairing), [this](Bytes plaintext) -> QCoro::Task<void> {
            delivered.push_back(toString(plaintext));
            co_return;
        }));
    }

    std::vector<std::string> delivered;
};

TEST_F(SecureSessionDatagramTest, ReplayWindowAroundItsEdges) {
    enterDatagrams();
    const auto frames = sealFromAlice(1031);
    struct Arrival {
        int index;
        bool accepted;
    };
    // The gaps between indices equal the gaps between sequences, whatever sequence the first
    // datagram has. Once 1030 is accepted the lower edge is 1030 - 1023 = 7, so 6 is too old
    // although it was never seen. The final 2 is both seen and too old.
    const std::vector<Arrival> arrivals{
        {0, true},    {0, false},  // duplicate
        {2, true},    {1, true},   // out of order within the window
        {1030, true},              // far future, authenticated
        {6, false},                // 1024 below the highest accepted
        {7, true},                 // exactly 1023 below
        {7, false},   {1029, true}, {1030, false}, {2, false},
    };
    std::vector<std::string> expected;
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.index);
        EXPECT_EQ(receiveAtBob(frames[static_cast<std::size_t>(arrival.index)]), arrival.accepted);
        if (arrival.accepted) expected.push_back(std::to_string(arrival.index));
    }
    // Delivery follows arrival and not sealing: 0, 2, 1, 1030, 7, 1029.
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(b->state(), SessionState::connected);
}

TEST_F(SecureSessionDatagramTest, DatagramsTravelBothWays) {
    enterDatagrams();
    // Covers the direction the helpers leave out, with Bob sealing and Alice opening.
    const Bytes toAlice = run(b->sealDatagram(toBytes("to Alice"), kPairing));
    std::vector<Bytes> atAlice;
    EXPECT_TRUE(run(a->receiveDatagram(toAlice, kPairing, [&atAlice](Bytes plaintext) -> QCoro::Task<void> {
        atAlice.push_back(std::move(plaintext));
        co_return;
    })));
    EXPECT_EQ(atAlice, std::vector<Bytes>{toBytes("to Alice")});
    EXPECT_TRUE(receiveAtBob(run(a->sealDatagram(toBytes("to Bob"), kPairing))));
    EXPECT_EQ(delivered, std::vector<std::string>{"to Bob"});
}

// A forged datagram far ahead is refused by its authentication before it
// could move the window, and closes the session.
TEST_F(SecureSessionDatagramTest, ForgedFarFutureDatagramClosesWithoutDelivery) {
    enterDatagrams();
    const auto frames = sealFromAlice(1100);
    EXPECT_TRUE(receiveAtBob(frames[0]));
    // This sequence is new and above the highest, so the replay check has no ground to drop it and
    // the altered ciphertext must be caught by authentication.
    const Bytes forged = tampered(frames[1099]);
    test::expectError<AuthenticationError>([&] { receiveAtBob(forged); }, "Message authentication failed");
    EXPECT_EQ(delivered, std::vector<std::string>{"0"});
    EXPECT_EQ(b->closeReason(), "Noise authentication failed");
    // A genuine datagram that Bob has not seen is refused too, because the session is closed by
    // now.
    test::expectError<StateError>([&] { receiveAtBob(frames[1]); }, "Unavailable datagram session");
}

TEST_F(SecureSessionDatagramTest, ReplayIsDroppedBeforeItsAuthenticationIsTried) {
    enterDatagrams();
    const auto frames = sealFromAlice(1);
    EXPECT_TRUE(receiveAtBob(frames[0]));
    // The altered copy keeps its used sequence and is dropped with false. If authentication came
    // first, a damaged repeat of an old datagram would close the session, as the forged one does
    // in the test above.
    EXPECT_FALSE(receiveAtBob(tampered(frames[0])));
    EXPECT_EQ(b->state(), SessionState::connected);
}

TEST_F(SecureSessionDatagramTest, MalformedDatagramsFailWithoutClosing) {
    enterDatagrams();
    const auto frames = sealFromAlice(1);
    // The frame is genuine but was sealed for "pairing-7", so the identifier given by the receiver
    // does not match.
    test::expectError<FormatError>([&] { receiveAtBob(frames[0], "pairing-8"); }, "Invalid Noise datagram binding");
    test::expectError<FormatError>([&] { receiveAtBob(toBytes("not a frame at all")); }, "Invalid Noise datagram");
    // A properly framed message of another type: it has a valid header, unlike the plain text
    // above, and is refused with the same error.
    const Bytes record = BinaryCodec::frame(BinaryFrameType::sessionRecord, Bytes(32, 1));
    test::expectError<FormatError>([&] { receiveAtBob(record); }, "Invalid Noise datagram");
    // Frame type and session identifier are right here. The sequence has 7 bytes, one short of a
    // 64-bit number.
    const Bytes shortSequence = BinaryCodec::frame(
        BinaryFrameType::sessionDatagram,
        BinaryCodec::encodeMap(ValueMap{{"session", kPairing}, {"sequence", Bytes(7)}, {"data", Bytes(20)}}));
    test::expectError<FormatError>([&] { receiveAtBob(shortSequence); }, "Invalid Noise datagram binding");
    EXPECT_EQ(b->state(), SessionState::connected);
    // The binding check consumed nothing: the real datagram still opens.
    EXPECT_TRUE(receiveAtBob(frames[0]));
}

TEST_F(SecureSessionDatagramTest, OrderedFramesAreRefusedInDatagramMode) {
    build();
    connectBoth();
    // Bob switches alone, so Alice's send() still works and puts an ordered frame in front of a
    // session that no longer takes them.
    b->useDatagrams();
    run(a->send(toBytes("ordered")));
    settle();
    EXPECT_EQ(b->closeReason(), "Invalid or unavailable connection");
}

TEST_F(SecureSessionDatagramTest, DatagramModeNeedsAConnectedSession) {
    build();
    test::expectError<StateError>([&] { a->useDatagrams(); }, "Unapproved datagram session");
    connectBoth();
    // Being connected is not enough: until useDatagrams() is called, sealing and receiving are
    // both refused.
    test::expectTaskError<StateError>(a->sealDatagram(toBytes("x"), kPairing), "Unavailable datagram session");
    // The empty input is not a valid frame, yet the error is StateError and not FormatError, so
    // the mode is checked before the bytes are parsed.
    test::expectTaskError<StateError>(
        a->receiveDatagram(Bytes(), kPairing, [](Bytes) -> QCoro::Task<void> { co_return; }),
        "Unavailable datagram session");
}

TEST_F(SecureSessionDatagramTest, DatagramFramesCarryTheirMeshFrame) {
    enterDatagrams();
    const auto frames = sealFromAlice(2);
    // An empty type is enough, because the test compares the pointer to see that the same ingress
    // object comes back with the packet.
    struct Ingress : MeshDirectIngress {};
    const auto ingress = std::make_shared<const Ingress>();
    std::vector<ReceivedSessionPacket> packets;
    const auto deliver = [&packets](ReceivedSessionPacket packet) -> QCoro::Task<void> {
        packets.push_back(std::move(packet));
        co_return;
    };
    // The second datagram goes first, so the commit of frames[0] below also covers late arrival
    // within the window.
    EXPECT_TRUE(run(b->receiveDatagramFrame(SecureSessionFrame(frames[1], ingress), kPairing, deliver)));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].session, b.get());
    EXPECT_EQ(packets[0].bytes, toBytes("1"));
    ASSERT_TRUE(packets[0].frame.has_value());
    EXPECT_EQ(packets[0].frame->directIngress(), ingress);
    // commitDatagramFrame() gives no true or false, so a sequence the window refuses is reported
    // as a StateError. The repeated frame is not delivered, which keeps the count at two.
    run(b->commitDatagramFrame(SecureSessionFrame(frames[0]), kPairing, deliver));
    test::expectTaskError<StateError>(b->commitDatagramFrame(SecureSessionFrame(frames[0]), kPairing, deliver),
                                      "Noise datagram was not admitted");
    EXPECT_EQ(packets.size(), 2u);
}

}  // namespace
}  // namespace ulvox
