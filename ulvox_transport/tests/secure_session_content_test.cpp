// Secure session content: the packet size limit both ways, content refused
// before or after connecting, guarded writes, write priorities and the
// switch to datagram mode with ordered writes still queued.
#include "ulvox_transport/session/secure_session.h"

#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the shared pair fixture. It gives these tests a suite name of their own and
// serves as the base of BreakingLinkTest.
class SecureSessionContentTest : public test::SessionPairTest {};

// A link in front of another whose writes can be held and then fail, as a
// socket does when it breaks under a frame it had accepted for sending.
class BreakingLink : public FrameLink {
public:
    // Keeps just a reference, so the inner link has to outlive this one. Incoming frames are
    // passed on as this link's own received signal, and the end of the inner link becomes this
    // link's endStream().
    explicit BreakingLink(FrameLink& inner) : m_inner(inner) {
        connect(&inner, &FrameLink::received, this, &FrameLink::received);
        connect(&inner, &FrameLink::ended, this, [this] { endStream(); });
    }
    // Without a gate the frame goes to the inner link. With one, the write waits for the gate and
    // then throws, so a gated frame never reaches the inner link, even after the gate completes.
    QCoro::Task<void> write(Bytes frame) override {
        if (m_gate) {
            // A copy in the coroutine's own frame: a suspended write keeps waiting on the gate it
            // started with, even if holdWrites() replaces m_gate meanwhile.
            const SharedResult<void> gate = *m_gate;
            co_await gate;
            throw StateError(kFrameLinkWriteFailed);
        }
        co_await m_inner.write(std::move(frame));
    }
    QCoro::Task<void> close() override { return m_inner.close(); }
    QCoro::Task<void> ready() override { return m_inner.ready(); }
    bool isReady() const override { return m_inner.isReady(); }
    // Takes effect for writes that begin after this call. Nothing clears the gate again, so each
    // of those fails once it completes.
    void holdWrites(SharedResult<void> gate) { m_gate = std::move(gate); }

private:
    FrameLink& m_inner;
    std::optional<SharedResult<void>> m_gate;
};

class BreakingLinkTest : public SecureSessionContentTest {
protected:
    // Takes the place of build(): Alice writes through the breaking link while Bob sits directly
    // on his end of the pair, so a gate affects Alice's writes alone.
    void buildOverBreakingLink() {
        a = makeSession(alice, breaking, true);
        b = makeSession(bob, *links.second, false);
        aLog = std::make_unique<test::SessionLog>(*a);
        bLog = std::make_unique<test::SessionLog>(*b);
    }
    // The sessions go before the link they write to.
    void TearDown() override {
        // The breaking member belongs to this derived class, so it is destroyed before the
        // inherited a and aLog. Left to the base class, the session would outlive its link. The
        // log goes first because it was made on the session.
        aLog.reset();
        a.reset();
    }

    // Base members are constructed first, so links.first already exists when this initialiser
    // binds to it.
    BreakingLink breaking{*links.first};
};

TEST_F(BreakingLinkTest, WriteThatFailsLaterReportsItsOwnErrorAndClosesTheSession) {
    buildOverBreakingLink();
    connectBoth();
    SharedResult<void> gate;
    // Set after connecting, because a frame Alice wrote while connecting would otherwise wait on
    // the gate as well.
    breaking.holdWrites(gate);
    // Kept as a shared result instead of being passed to run(), because the send cannot finish
    // until the gate completes further down. It can be polled now and read later.
    auto sent =
        SharedResult<void>::fromTask(a->send(toBytes("lost"), TransmissionPriority::message, [] { return true; }));
    settle();
    ASSERT_FALSE(sent.isFinished());
    gate.complete();
    settle();
    EXPECT_EQ(run(test::captureOutcome(sent)), test::errorOutcome<StateError>(kFrameLinkWriteFailed));
    EXPECT_EQ(a->closeReason(), "Ordered write failed");
}

// Only a write that fails itself reports its own error: one still under way
// when the owner closes the session ends with the scheduler's.
TEST_F(BreakingLinkTest, WriteUnderWayWhenTheOwnerClosesReportsTheClosedScheduler) {
    buildOverBreakingLink();
    connectBoth();
    SharedResult<void> gate;
    breaking.holdWrites(gate);
    auto sent =
        SharedResult<void>::fromTask(a->send(toBytes("late"), TransmissionPriority::message, [] { return true; }));
    settle();
    ASSERT_FALSE(sent.isFinished());
    (void)a->close("Owner closed");
    // Completed after the close, so the suspended write resumes and throws kFrameLinkWriteFailed
    // into a session that is already closed. Neither the send's outcome nor the close reason takes
    // over that error.
    gate.complete();
    settle();
    EXPECT_EQ(run(test::captureOutcome(sent)), test::errorOutcome<StateError>("Transmission link closed"));
    EXPECT_EQ(a->closeReason(), "Owner closed");
}

TEST_F(SecureSessionContentTest, PacketsUpToTheLimitTravelAndLargerOnesAreRefused) {
    build();
    connectBoth();
    const Bytes largest(SecureSession::kMaxPacketSize, 0x5a);
    run(a->send(largest));
    settle();
    ASSERT_EQ(bLog->packets.size(), 1u);
    EXPECT_EQ(bLog->packets[0], largest);
    // One byte over the limit is an error for the caller alone: the session stays connected,
    // whereas a write that fails in the link closes it.
    test::expectTaskError<ArgumentError>(a->send(Bytes(SecureSession::kMaxPacketSize + 1)), "Packet too large");
    EXPECT_EQ(a->state(), SessionState::connected);
}

TEST_F(SecureSessionContentTest, SendingNeedsAConnectedPlainSession) {
    build();
    test::expectTaskError<StateError>(a->send(toBytes("early")), "Session is not connected");
    test::expectTaskError<StateError>(a->sendMeshRelay(toBytes("early"), {}), "Mesh relay is unavailable");
    test::expectTaskError<StateError>(a->sendGathering(toBytes("early"), {}), "Gathering pairing is unavailable");
    // This call throws directly instead of returning a task, hence expectError around a lambda
    // where the sends use expectTaskError.
    test::expectError<StateError>([&] { a->connectGatheringPackets(a.get(), [](const ReceivedSessionPacket&) {}); },
                                  "This is not a gathering session");
    EXPECT_FALSE(a->meshRelayReady());
    // Starting is not enough: the sessions are now pairing, and send() is refused with the same
    // message as before the start.
    startBoth();
    EXPECT_FALSE(a->meshRelayReady());
    test::expectTaskError<StateError>(a->send(toBytes("pairing")), "Session is not connected");
}

TEST_F(SecureSessionContentTest, MeshFramesTravelOverAConnectedSession) {
    build();
    connectBoth();
    EXPECT_TRUE(a->meshRelayReady());
    const Bytes meshFrame = BinaryCodec::frame(BinaryFrameType::meshEnvelope, toBytes("relayed"));
    run(a->sendMeshRelay(meshFrame, [] { return true; }));
    settle();
    // Bob receives the mesh frame whole, header included, and not merely its payload "relayed".
    EXPECT_EQ(bLog->packets, std::vector<Bytes>{meshFrame});
}

TEST_F(SecureSessionContentTest, MeshFramesUpToTheLimitTravelAndLargerOnesAreRefused) {
    build();
    connectBoth();
    // The limit covers the whole frame, so the header is subtracted from the payload: a size of
    // 32768 gives 32768 - kHeaderSize payload bytes. The subtraction is unsigned, so a size below
    // kHeaderSize would wrap around.
    const auto meshFrameOf = [](std::size_t size) {
        return BinaryCodec::frame(BinaryFrameType::meshEnvelope, Bytes(size - BinaryCodec::kHeaderSize, 0x6d));
    };
    const Bytes largest = meshFrameOf(SecureSession::kMaxPacketSize);
    ASSERT_EQ(largest.size(), SecureSession::kMaxPacketSize);
    run(a->sendMeshRelay(largest, [] { return true; }));
    settle();
    ASSERT_EQ(bLog->packets.size(), 1u);
    EXPECT_EQ(bLog->packets[0], largest);
    test::expectTaskError<ArgumentError>(a->sendMeshRelay(meshFrameOf(SecureSession::kMaxPacketSize + 1), {}),
                                         "Packet too large");
    // Gives a frame that was sent in spite of the error time to arrive, so that the unchanged
    // count of 1 means something.
    settle();
    EXPECT_EQ(bLog->packets.size(), 1u);
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_EQ(b->state(), SessionState::connected);
}

TEST_F(SecureSessionContentTest, GuardedSendIsWithdrawnBeforeEncryption) {
    build();
    connectBoth();
    // A guard that answers false withdraws this one packet. The arrival of "fresh" afterwards
    // shows that both sides still agree on the next nonce.
    test::expectTaskError<OrderedWriteWithdrawn>(
        a->send(toBytes("stale"), TransmissionPriority::message, [] { return false; }), "Ordered write withdrawn");
    // No nonce was used: the stream goes on.
    run(a->send(toBytes("fresh")));
    settle();
    EXPECT_EQ(bLog->packets, std::vector<Bytes>{toBytes("fresh")});
    EXPECT_EQ(a->state(), SessionState::connected);
}

TEST_F(SecureSessionContentTest, FailedGuardedWriteClosesTheSession) {
    build();
    connectBoth();
    // The guard below answers true, so the closed link is what makes the write fail. That ends the
    // session, while a withdrawn write leaves it connected.
    run(links.first->close());
    test::expectTaskError<StateError>(a->send(toBytes("lost"), TransmissionPriority::message, [] { return true; }),
                                      "Frame link closed");
    EXPECT_EQ(a->closeReason(), "Ordered write failed");
}

// A ping is answered at control priority, ahead of media already queued.
TEST_F(SecureSessionContentTest, PongOvertakesQueuedMediaSends) {
    SecureSessionOptions quiet;
    // With Alice's keep-alive off, no ping of hers can slip into the sizes recorded below and
    // upset the count of nine.
    quiet.keepAlive = false;
    build(quiet, {});
    connectBoth();
    auto held = std::make_shared<std::vector<Bytes>>();
    // Returning no items keeps the frame off the wire. It is stored so that the test can deliver
    // it by hand once the media sends are queued.
    links.second->setOutgoingHook([held](FrameLinkItem item) {
        held->push_back(std::get<Bytes>(std::move(item)));
        return std::vector<FrameLinkItem>{};
    });
    advance(15s);  // Bob's keep-alive ping, held back
    ASSERT_EQ(held->size(), 1u);
    // Removed before the ping is written again, or the hook would swallow it a second time.
    links.second->setOutgoingHook({});

    std::vector<std::size_t> recordSizes;
    // Passes frames on unchanged and notes their sizes, since the contents are encrypted. Size is
    // enough here: a media record carries 30000 bytes and a pong stays under 100. The size is read
    // before the item is moved.
    links.first->setOutgoingHook([&recordSizes](FrameLinkItem item) {
        recordSizes.push_back(std::get<Bytes>(item).size());
        return std::vector<FrameLinkItem>{std::move(item)};
    });
    // Alice's link holds her writes: the first media send waits in it and
    // the others queue behind it.
    links.first->holdWrites();
    constexpr int kMediaSends = 8;
    std::vector<QCoro::Task<void>> sends;
    for (int i = 0; i < kMediaSends; ++i) {
        sends.push_back(a->send(Bytes(30000, static_cast<std::uint8_t>(i)), TransmissionPriority::media));
    }
    run(links.second->write(held->front()));
    settle();
    links.first->releaseWrites();
    settle();
    ASSERT_EQ(recordSizes.size(), static_cast<std::size_t>(kMediaSends + 1));
    const auto pong = std::find_if(recordSizes.begin(), recordSizes.end(), [](std::size_t size) { return size < 100; });
    ASSERT_NE(pong, recordSizes.end());
    // Index 0 is the media send already waiting in the link, and the bound allows one more ahead
    // of the pong. A pong that queued behind all eight media sends would be at index 8.
    EXPECT_LE(pong - recordSizes.begin(), 2) << "the pong waited behind the media sends";
    EXPECT_EQ(bLog->packets.size(), static_cast<std::size_t>(kMediaSends));
}

TEST_F(SecureSessionContentTest, DatagramModeWaitsForOrderedWritesAndThenRefusesThem) {
    build();
    connectBoth();
    // Alice's link holds her writes: the first send waits in it and the
    // second is still queued.
    links.first->holdWrites();
    auto first = a->send(toBytes("one"));
    auto second = a->send(toBytes("two"));
    test::expectError<StateError>([&] { a->useDatagrams(); }, "Ordered stream writes are still pending");
    links.first->releaseWrites();
    // Ordered writes finish in turn, so waiting for the second send covers the first and leaves
    // nothing pending for useDatagrams() to refuse.
    run(std::move(second));
    a->useDatagrams();
    // Repeating the call in datagram mode has to be harmless.
    a->useDatagrams();
    EXPECT_TRUE(a->datagramMode());
    test::expectTaskError<StateError>(a->send(toBytes("three")), "Session closed");
}

class ScriptedSessionContentTest : public test::ScriptedSessionTest {};

// What a connected session refuses from its peer closes it; the peer is not
// told why.
TEST_F(ScriptedSessionContentTest, RefusedContentClosesTheSession) {
    const std::vector<std::pair<const char*, ValueMap>> cases{
        {"data of 32769 bytes", ValueMap{{"kind", "data"}, {"data", Bytes(SecureSession::kMaxPacketSize + 1)}}},
        {"data that is text", ValueMap{{"kind", "data"}, {"data", "text"}}},
        {"unknown kind", ValueMap{{"kind", "teleport"}}},
        {"gathering data on a plain session",
         ValueMap{{"kind", "gatheringData"}, {"payload", Value::List{1, "g", Bytes{1}}}}},
        {"a second session policy", ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}}},
        {"a second identity", ValueMap{{"kind", "identity"}}},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // A refusal closes the session, so each case starts afresh. The old log, session and peer
        // are released before the links under them are replaced.
        log.reset();
        session.reset();
        peer.reset();
        links = InMemoryFrameLink::createPair();
        build();
        connect();
        peer->sendContent(content);
        settle();
        EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
        EXPECT_TRUE(log->packets.empty());
    }
}

TEST_F(ScriptedSessionContentTest, DataWhilePairingClosesTheSession) {
    // Leaves the session pairing, where connect() would take it on to connected. Well-formed data
    // is refused at this stage.
    ready();
    peer->sendContent(ValueMap{{"kind", "data"}, {"data", toBytes("too early")}});
    settle();
    EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
    EXPECT_TRUE(log->packets.empty());
}

TEST_F(ScriptedSessionContentTest, PingIsAnsweredWithPong) {
    connect();
    peer->sendContent(ValueMap{{"kind", "ping"}});
    settle();
    EXPECT_TRUE(peer->receivedKind("pong"));
    EXPECT_EQ(session->state(), SessionState::connected);
}

}  // namespace
}  // namespace ulvox
