// Secure session establishment: two sessions over an in-memory link reach
// connected and talk; the handshake and pairing deadlines, keep-alive,
// incompatible peers, refused roles, start checks and closing.
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_wire.h"

#include <regex>

#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;

class SecureSessionTest : public test::SessionPairTest {};

// Follows one session through its whole life: same code on both sides, consents, data both ways,
// close. The profile and state checks are repeated after connecting because their answers change
// at that point.
TEST_F(SecureSessionTest, TwoSessionsConnectExchangeDataAndClose) {
    build();
    startBoth();
    ASSERT_TRUE(a->readyCode().has_value());
    // regex_match must cover the whole string, so a code of five or seven digits fails, as does
    // one with spaces.
    EXPECT_TRUE(std::regex_match(*a->readyCode(), std::regex("[0-9]{6}")));
    EXPECT_EQ(a->readyCode(), b->readyCode());
    EXPECT_EQ(a->connectionId(), b->connectionId());
    EXPECT_EQ(a->connectionId().size(), 44u);
    ASSERT_EQ(a->recognitionSecret().size(), 32u);
    // Both sides derive the secret on their own; equal bytes show that they agree on it. The
    // length is asserted first, so two empty secrets cannot pass as equal.
    EXPECT_TRUE(sameBytes(a->recognitionSecret().view(), b->recognitionSecret().view()));
    EXPECT_TRUE(a->usesNoise());
    EXPECT_EQ(aLog->states, std::vector<SessionState>{SessionState::pairing});
    // Before the consents only the public profile is known. The same getter returns the private
    // profile once connected, while peerHelloProfile() goes on giving the public one from the
    // hello.
    EXPECT_EQ(a->peerProfile(), bob.publicProfile);

    run(a->consent());
    run(b->consent());
    settle();
    ASSERT_EQ(a->state(), SessionState::connected);
    ASSERT_EQ(b->state(), SessionState::connected);
    EXPECT_EQ(aLog->states, (std::vector<SessionState>{SessionState::pairing, SessionState::connected}));
    EXPECT_EQ(a->peerHelloProfile(), bob.publicProfile);
    EXPECT_EQ(a->peerProfile(), bob.privateProfile);
    EXPECT_EQ(b->peerProfile(), alice.privateProfile);
    EXPECT_EQ(a->peerDiscoveryProfile(), bob.publicProfile);
    EXPECT_EQ(a->peerDiscoveryGeneration(), 0);
    EXPECT_TRUE(a->hasMutualManualConversationConsent());
    // Consenting without comparing the codes connects the two, but does not count as verification.
    EXPECT_FALSE(a->isVerified());

    run(a->send(toBytes("hello Bob")));
    run(b->send(toBytes("hello Alice")));
    run(b->send(toBytes("and again")));
    settle();
    EXPECT_EQ(bLog->packets, std::vector<Bytes>{toBytes("hello Bob")});
    // Two sends in a row arrive as two packets in the order sent; they are neither joined nor
    // swapped.
    EXPECT_EQ(aLog->packets, (std::vector<Bytes>{toBytes("hello Alice"), toBytes("and again")}));

    // Only one side closes. It reports its own default reason, while the other side learns of it
    // through the link and reports that the connection was closed. Each side finishes exactly
    // once.
    run(a->close().wait({}));
    settle();
    EXPECT_EQ(a->closeReason(), "Disconnected");
    EXPECT_EQ(b->closeReason(), "Connection closed");
    EXPECT_EQ(aLog->states.back(), SessionState::closed);
    EXPECT_EQ(aLog->finished, 1);
    EXPECT_EQ(bLog->finished, 1);
    EXPECT_FALSE(a->usesNoise());
    test::expectTaskError<StateError>(a->send(toBytes("late")), "Session is not connected");
}

// The second call comes before the first result is awaited. Both return the same shared result, so
// waiting on either is enough, and a later reason cannot replace the one that really ended the
// session.
TEST_F(SecureSessionTest, CloseTwiceReturnsTheSameResultAndKeepsTheFirstReason) {
    build();
    startBoth();
    const auto first = a->close("First");
    const auto second = a->close("Second");
    EXPECT_TRUE(first.sameAs(second));
    run(first.wait({}));
    EXPECT_EQ(a->closeReason(), "First");
    EXPECT_EQ(std::count(aLog->states.begin(), aLog->states.end(), SessionState::closed), 1);
}

// Only one side starts, so no answer comes. The limit is 7999 ms + 1 ms = 8 s, and the step just
// before it shows that the session does not give up early.
TEST_F(SecureSessionTest, HandshakeTimesOutWhenThePeerNeverAnswers) {
    build();
    run(a->start());
    advance(7999ms);
    EXPECT_EQ(a->state(), SessionState::pairing);
    advance(1ms);
    EXPECT_EQ(a->closeReason(), "Handshake timed out");
}

TEST_F(SecureSessionTest, PairingTimesOutWithoutConsent) {
    build();
    startBoth();
    // 119 s + 1 s puts the deadline at 120 s. Both sides have their codes by now, so the handshake
    // deadline of 8 s no longer applies.
    advance(119s);
    EXPECT_EQ(a->state(), SessionState::pairing);
    advance(1s);
    // Bob became ready first, so his deadline fires first and ends Alice's link.
    EXPECT_EQ(b->closeReason(), "Pairing timed out");
    EXPECT_EQ(a->state(), SessionState::closed);
}

// The first 120 s are twice the permitted silence, so only the exchange of pings can have kept the
// session open. The cut then affects one direction: Alice's pings still go out, but no answer gets
// back.
TEST_F(SecureSessionTest, ConnectedSessionClosesAfterSixtySecondsOfSilence) {
    build();
    connectBoth();
    // Keep-alive pings answer each other while both talk.
    advance(120s);
    EXPECT_EQ(a->state(), SessionState::connected);
    // Bob goes silent: everything he writes is lost from now on.
    links.second->setOutgoingHook([](FrameLinkItem) { return std::vector<FrameLinkItem>{}; });
    advance(45s);
    EXPECT_EQ(a->state(), SessionState::connected);
    // 45 s + 15 s makes the 60 s of silence that end the session.
    advance(15s);
    EXPECT_EQ(a->closeReason(), "Peer stopped responding");
}

// Shows that silence is counted from the last content received and not from the start of the
// connection, even when that content is old and arrives all at once.
TEST_F(SecureSessionTest, ReceivedContentResetsTheSilence) {
    SecureSessionOptions quiet;
    // Bob sends no pings of his own, so what the hook holds back is his answers to Alice's. Alice
    // keeps her default timing.
    quiet.keepAlive = false;
    build({}, quiet);
    connectBoth();
    // Bob's answers are held back, then delivered late in one go.
    auto held = std::make_shared<std::vector<FrameLinkItem>>();
    const auto hold = [held](FrameLinkItem item) {
        held->push_back(std::move(item));
        return std::vector<FrameLinkItem>{};
    };
    // Lifts the hook first, or the frames written here would be caught and held again.
    // std::exchange empties the list before the writes, and the hook goes back on afterwards so
    // that Bob falls silent once more.
    const auto release = [&] {
        links.second->setOutgoingHook({});
        for (auto& item : std::exchange(*held, {})) run(links.second->write(std::get<Bytes>(std::move(item))));
        settle();
        links.second->setOutgoingHook(hold);
    };
    links.second->setOutgoingHook(hold);
    advance(50s);
    release();
    // Now 50 s + 55 s = 105 s since connecting, well past 60 s, but only 55 s since the release,
    // so the session must still be up. The 15 s that follow bring the silence to 70 s and end it.
    advance(55s);
    EXPECT_EQ(a->state(), SessionState::connected);
    advance(15s);
    EXPECT_EQ(a->closeReason(), "Peer stopped responding");
}

TEST_F(SecureSessionTest, PeerThatClosesEndsTheSessionWithConnectionClosed) {
    build();
    startBoth();
    // Closes the link beneath the session and not the session itself. Both sides then report the
    // same reason, including Bob, whose own end was closed.
    run(links.second->close());
    settle();
    EXPECT_EQ(a->closeReason(), "Connection closed");
    EXPECT_EQ(b->closeReason(), "Connection closed");
}

// Only Alice's reason is compared in full, as it depends on the case. For Bob it is enough that
// his session does not stay open when hers has refused him.
TEST_F(SecureSessionTest, RefusedPeersCloseWithTheirReasons) {
    struct Case {
        const char* name;
        std::function<void(SecureSessionOptions&, SecureSessionOptions&)> configure;
        const char* aliceReason;
    };
    const std::vector<Case> cases{
        {"both initiators claim the same role", {}, "Invalid or unavailable connection"},
        {"verification only on one side",
         [](SecureSessionOptions& aliceOptions, SecureSessionOptions&) { aliceOptions.verificationOnly = true; },
         "Invalid or unavailable connection"},
        {"public admission refuses",
         [](SecureSessionOptions& aliceOptions, SecureSessionOptions&) {
             aliceOptions.admitPublicPeer = [](const PeerProfile&) { return false; };
         },
         "Pairing capacity reached"},
        {"admission at consent refuses",
         [](SecureSessionOptions& aliceOptions, SecureSessionOptions&) {
             // A coroutine, so unlike the public check it could wait for an answer; here it
             // refuses at once. Both sessions merely start in this test, so the question is put
             // without any call to consent().
             aliceOptions.admitPeer = [](PeerProfile) -> QCoro::Task<bool> { co_return false; };
         },
         "Pairing capacity reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = InMemoryFrameLink::createPair();
        SecureSessionOptions aliceOptions;
        SecureSessionOptions bobOptions;
        // The empty function has a second meaning below: it marks the case in which both sides
        // claim to be the initiator.
        if (c.configure) c.configure(aliceOptions, bobOptions);
        auto alicesSession = makeSession(alice, *pair.first, true, aliceOptions);
        // The first case makes Bob an initiator too.
        auto bobsSession = makeSession(bob, *pair.second, c.configure == nullptr, bobOptions);
        run(alicesSession->start());
        run(bobsSession->start());
        settle();
        EXPECT_EQ(alicesSession->closeReason(), c.aliceReason);
        EXPECT_EQ(bobsSession->state(), SessionState::closed);
    }
}

// The two ends take different roles, so a clash of roles cannot be the cause. What is refused is
// meeting the same identity at the other end.
TEST_F(SecureSessionTest, SessionRefusesToConnectToItself) {
    auto pair = InMemoryFrameLink::createPair();
    auto first = makeSession(alice, *pair.first, true);
    auto second = makeSession(alice, *pair.second, false);
    run(first->start());
    run(second->start());
    settle();
    EXPECT_EQ(first->closeReason(), "Invalid or unavailable connection");
    EXPECT_EQ(second->closeReason(), "Invalid or unavailable connection");
}

// Peers of another protocol version are told to update.
TEST_F(SecureSessionTest, IncompatiblePeersCloseWithUpdateRequired) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&, InMemoryFrameLink&)> act;
    };
    const std::vector<Case> cases{
        {"text frame", [](ScriptedPeer&, InMemoryFrameLink& link) { link.writeText("{\"type\":\"commit\"}"); }},
        {"frame without the UX magic",
         [](ScriptedPeer& peer, InMemoryFrameLink&) { peer.writeRaw(toBytes("XX\x04\x01\x00\x00\x00\x00")); }},
        {"commit of version 3",
         [](ScriptedPeer& peer, InMemoryFrameLink&) {
             // Must be set before start(), since the commit is the first thing the scripted peer
             // sends. The hello cases below likewise change the hello before starting.
             peer.commitVersion = 3;
             peer.start();
         }},
        {"hello of version 3",
         [](ScriptedPeer& peer, InMemoryFrameLink&) {
             peer.helloOverrides.set("version", 3);
             peer.start();
         }},
        {"hello without Noise XX",
         [](ScriptedPeer& peer, InMemoryFrameLink&) {
             // An empty Value takes the place of the usual entry, so the hello no longer says that
             // Noise XX is supported.
             peer.helloOverrides.set("supportsNoiseXX", Value());
             peer.start();
         }},
        {"binary frame of version 3 (the codec's own reason)",
         [](ScriptedPeer& peer, InMemoryFrameLink&) {
             // The frame is built correctly first and then changed in one byte. Index 2 follows
             // the two magic bytes and holds the version, so everything else about the frame stays
             // valid.
             Bytes frame = BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(ValueMap{{"type", "commit"}}));
             frame[2] = 3;
             peer.writeRaw(frame);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = InMemoryFrameLink::createPair();
        auto session = makeSession(alice, *pair.first, true);
        ScriptedPeer peer(*pair.second, bob, false);
        run(session->start());
        c.act(peer, *pair.second);
        settle();
        // The expected text hangs on the case's name: a name containing "codec" expects the
        // codec's own message. Renaming a case can therefore change what it checks.
        const bool codecReason = std::string(c.name).find("codec") != std::string::npos;
        EXPECT_EQ(session->closeReason(), codecReason ? "Update required: unsupported binary version"
                                                      : "Update required: incompatible protocol");
    }
}

// These messages are readable and of the right protocol, so the peer is not told to update. They
// break the rules of the handshake: a control unknown at this point, a hash one byte short of 32,
// and a reveal with no commit before it.
TEST_F(SecureSessionTest, MalformedControlClosesAsAnInvalidConnection) {
    struct Case {
        const char* name;
        ValueMap control;
    };
    const std::vector<Case> cases{
        {"unknown control", ValueMap{{"type", "hello"}}},
        {"commitment of 31 bytes", ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(31, 1)}}},
        {"reveal before commit", ValueMap{{"type", "reveal"}, {"hello", Bytes(10, 1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = InMemoryFrameLink::createPair();
        auto session = makeSession(alice, *pair.first, true);
        ScriptedPeer peer(*pair.second, bob, false);
        run(session->start());
        // Written directly, without peer.start(), so this control is the first one the session
        // receives.
        peer.writeControl(c.control);
        settle();
        EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
    }
}

// The hello's profile announces Bob's discovery key; a reveal signed by any
// other key never completes the handshake.
TEST_F(SecureSessionTest, RevealSignedByAnotherKeyNeverCompletesTheHandshake) {
    struct Case {
        const char* name;
        // Null leaves the scripted peer with its usual signer. That case is the control: it proves
        // that the same script does complete when only the signer is right.
        std::shared_ptr<const MeshIdentity> signer;
        const char* refusal;  // none: the handshake completes
    };
    const std::vector<Case> cases{
        {"signed by the announced key", nullptr, nullptr},
        {"signed by a foreign key", std::make_shared<const MeshIdentity>(MeshIdentity::create()),
         "Invalid session identity proof"},
        {"signed by Bob's device key", bob.device, "Invalid session identity proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RefusalLog revealRefusals;
        auto pair = InMemoryFrameLink::createPair();
        auto session = makeSession(alice, *pair.first, true);
        // Attached before the start, so that the first change of state is already recorded.
        test::SessionLog revealLog(*session);
        ScriptedPeer peer(*pair.second, bob, false);
        peer.revealSigner = c.signer;
        run(session->start());
        peer.start();
        settle();
        if (!c.refusal) {
            EXPECT_TRUE(peer.complete);
            EXPECT_EQ(session->state(), SessionState::pairing);
            EXPECT_TRUE(revealRefusals.refusals.empty()) << ::testing::PrintToString(revealRefusals.refusals);
            continue;
        }
        EXPECT_FALSE(peer.complete);
        EXPECT_FALSE(session->readyCode().has_value());
        EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
        EXPECT_EQ(revealRefusals.refusals, std::vector<std::string>{c.refusal});
        // Closed is the only state logged. The session never announced pairing, so no listener was
        // offered a code from this peer.
        EXPECT_EQ(revealLog.states, std::vector<SessionState>{SessionState::closed});
    }
}

TEST_F(SecureSessionTest, StartChecksItsOptions) {
    // run() passes on the error of the finished task as an ordinary exception. That is why these
    // checks wrap a call in expectError, whereas the ones further down hand the task itself to
    // expectTaskError.
    auto start = [this](SecureSessionOptions options) {
        auto pair = InMemoryFrameLink::createPair();
        auto session = makeSession(alice, *pair.first, true, std::move(options));
        run(session->start());
    };
    SecureSessionOptions zeroInterval;
    zeroInterval.keepAliveInterval = 0ms;
    test::expectError<ArgumentError>([&] { start(zeroInterval); }, "Invalid session keep-alive timing");
    SecureSessionOptions intervalAboveTimeout;
    // One second above the 60 s of silence that end a session by default. With such an interval
    // the session could time out before its first ping was due.
    intervalAboveTimeout.keepAliveInterval = 61s;
    test::expectError<ArgumentError>([&] { start(intervalAboveTimeout); }, "Invalid session keep-alive timing");

    build();
    run(a->start());
    test::expectTaskError<StateError>(a->start(), "Session already started or closed");
    // This session was closed without ever being started. Closing is final, so a later start is
    // refused with the same message as a second one.
    run(b->close().wait({}));
    test::expectTaskError<StateError>(b->start(), "Session already started or closed");
}

TEST_F(SecureSessionTest, FramesBeforeStartWaitForTheSubscription) {
    build();
    // Bob starts first: Alice's link holds his commit until she starts.
    run(b->start());
    settle();
    run(a->start());
    settle();
    EXPECT_TRUE(a->readyCode().has_value());
    EXPECT_EQ(a->readyCode(), b->readyCode());
}

// Records that were altered, cut short or put out of order on the way close
// the session as an invalid connection; nothing crashes.
TEST_F(SecureSessionTest, DamagedRecordsCloseTheSession) {
    // Each case damages Bob's session records on the way to Alice; the hook is a factory, so a
    // case that has to remember a frame gets new memory whenever it is installed.
    struct Case {
        const char* name;
        std::function<InMemoryFrameLink::Hook()> hook;
    };
    // Wraps a change so that it touches session records alone. Other frames pass unaltered, which
    // keeps the damage to the encrypted stream.
    const auto recordsOnly = [](std::function<std::vector<FrameLinkItem>(Bytes)> change) {
        return [change](FrameLinkItem item) {
            if (test::frameType(item) != static_cast<int>(BinaryFrameType::sessionRecord)) {
                return std::vector<FrameLinkItem>{std::move(item)};
            }
            return change(std::get<Bytes>(std::move(item)));
        };
    };
    const std::vector<Case> cases{
        {"tampered",
         [&] {
             return recordsOnly([](Bytes frame) {
                 // Flips a single bit in the middle of the frame; its length and its first bytes
                 // stay as they were.
                 frame[frame.size() / 2] ^= 0x20;
                 return std::vector<FrameLinkItem>{frame};
             });
         }},
        {"truncated",
         [&] {
             return recordsOnly([](Bytes frame) {
                 frame.resize(frame.size() - 5);
                 return std::vector<FrameLinkItem>{frame};
             });
         }},
        {"cut to its header",
         [&] {
             return recordsOnly([](Bytes frame) {
                 // Two bytes short of a header, so even the fixed part of the frame cannot be read
                 // in full.
                 frame.resize(BinaryCodec::kHeaderSize - 2);
                 return std::vector<FrameLinkItem>{frame};
             });
         }},
        {"reordered",
         [&] {
             // The first record is kept and nothing is sent; when the second comes, both leave
             // with the newer one first. So "first" and "second" arrive as second, first. The
             // pointer is shared because std::function copies the lambda, and all copies must see
             // the same held frame.
             auto held = std::make_shared<std::optional<Bytes>>();
             return recordsOnly([held](Bytes frame) {
                 if (!*held) {
                     *held = std::move(frame);
                     return std::vector<FrameLinkItem>{};
                 }
                 return std::vector<FrameLinkItem>{frame, **held};
             });
         }},
        {"replayed",
         [&] {
             return recordsOnly([](Bytes frame) { return std::vector<FrameLinkItem>{frame, frame}; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.reset();
        b.reset();
        links = InMemoryFrameLink::createPair();
        build();
        connectBoth();
        // Installed after connecting, so the handshake passes unharmed and the damage meets a
        // session already in use.
        links.second->setOutgoingHook(c.hook());
        run(b->send(toBytes("first")));
        run(b->send(toBytes("second")));
        settle();
        EXPECT_EQ(a->closeReason(), "Invalid or unavailable connection");
        // One packet is allowed because of the replay: the first copy of a record is valid and may
        // be delivered before its repetition closes the session. A second packet would mean that a
        // damaged record got through.
        EXPECT_LE(aLog->packets.size(), 1u);
    }
}


// A peer that keeps sending while the session cannot take its frames (here
// before it starts; in use, while a frame's handling waits for the user)
// closes it once the frames held pass their count or their bytes; up to
// the bound nothing is lost or closed.
TEST_F(SecureSessionTest, FramesHeldPastTheirBoundCloseTheSession) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t bytes;
        bool closes;
    };
    const std::size_t megabyte = 1024 * 1024;
    // Small frames reach the count long before the bytes matter, and frames of a megabyte do the
    // reverse, so each bound is met by itself. The division rounds down: that many frames do not
    // exceed the byte bound, and one more passes it whatever the remainder.
    const std::vector<Case> cases{
        {"count at the bound", session_wire::kSessionFramesHeld, 64, false},
        {"count past the bound", session_wire::kSessionFramesHeld + 1, 64, true},
        {"bytes at the bound", session_wire::kSessionFrameBytesHeld / megabyte, megabyte, false},
        {"bytes past the bound", session_wire::kSessionFrameBytesHeld / megabyte + 1, megabyte, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        links = InMemoryFrameLink::createPair();
        build();
        // Alice's session is built but not started, so the link must hold what arrives. The bytes
        // need not form valid frames, since nothing reads them before the start.
        for (std::size_t index = 0; index < each.frames; ++index) links.second->writeNow(Bytes(each.bytes, 0x5a));
        settle();
        if (each.closes) {
            EXPECT_EQ(a->closeReason(), std::optional<std::string>(session_wire::kSessionFramesHeldFull));
        } else {
            EXPECT_FALSE(a->closeReason().has_value());
        }
        // The sessions are taken down before the next round replaces the links they run on.
        aLog.reset();
        bLog.reset();
        a.reset();
        b.reset();
    }
}
}  // namespace
}  // namespace ulvox
