// Gathering sessions: a secure session that serves a gathering purpose (a
// fake here, standing in for the group engine): its start checks, reduced
// profiles, the purpose's session policy, plain consent only, gathering data
// in place of application data, and retirement.
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/secure_session.h"

#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The answers are plain public fields, so a test can change one of them between two steps of a
// session and see which check notices. Session and test share one object through a shared_ptr, so
// a change made after the session was built still reaches it.
class FakeGathering final : public GatheringSessionPurpose {
public:
    // The role also picks the policy order. With the pair used below, alicePurpose(true) sends its
    // policy first and bobPurpose(false) does not, so the two sides do not both wait or both
    // begin.
    explicit FakeGathering(bool initiatorRole) : isInitiator(initiatorRole), policyFirst(initiatorRole) {}

    bool initiator() const override { return isInitiator; }
    bool requiresUserRequest() const override { return needsUserRequest; }
    std::string revealType() const override { return type; }
    // Asking has a side effect: the first call that finds valid false latches retired. With valid
    // = false a call returns false, and setting valid back to true does not help, since retired
    // stays true. Until someone asks, a change of valid goes unnoticed.
    bool current() override {
        if (!valid) retired = true;
        return !retired;
    }
    void retire() override { retired = true; }
    // The three accept methods go through current() first, so a retired purpose refuses whatever
    // the key flags say, and asking here can itself retire it. Each flag lets a test make just one
    // of these checks refuse.
    bool acceptsLocal(const MeshIdentity&, const PeerProfile&) override { return current() && localKeys; }
    bool acceptsPublicPeer(const PeerProfile&) override { return current() && peerKeys; }
    bool acceptsStablePeer(const PeerProfile&) override { return current() && stablePeer; }
    bool sendsPolicyFirst() const override { return policyFirst; }
    // The policy carries the handshake transcript it was given, which ties it to that one session:
    // a policy made for another handshake holds another string and fails the comparison below.
    QCoro::Task<Value> sessionPolicy(std::string transcript) override {
        co_return Value(Value::List{"members", transcript});
    }
    // The whole value is compared, so another first entry, another transcript or an extra item is
    // refused. With acceptPolicies false even a matching policy is refused.
    QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) override {
        co_return acceptPolicies && payload == Value(Value::List{"members", transcript});
    }
    // The id is read anew at every call, so a test can move a connected side to another gathering
    // by assigning the field.
    Value gatheringId() const override { return id; }

    bool isInitiator;
    bool policyFirst;
    bool needsUserRequest = false;
    std::string type = "gathering";
    bool valid = true;
    bool retired = false;
    bool localKeys = true;
    bool peerKeys = true;
    bool stablePeer = true;
    bool acceptPolicies = true;
    std::string id = "gathering-1";
};

class GatheringSessionTest : public test::SessionPairTest {
protected:
    // These values differ from what the peer is expected to see (no recognition, age 0, gender
    // "unspecified", no live video). Left at such values, the checks on the reduced profile would
    // pass even if nothing were reduced.
    GatheringSessionTest() {
        // What a gathering must not learn of a person.
        alice.publicProfile.recognition = {"abcdefghijklmnopqrstuvwx"};
        alice.publicProfile.age = 30;
        alice.publicProfile.ageShared = true;
        alice.publicProfile.gender = "female";
        alice.privateProfile.supportsLiveVideo = true;
    }

    // The pointer is stored, not a copy of the fake, so the caller keeps a handle on the purpose
    // that the session will ask.
    SecureSessionOptions withPurpose(const std::shared_ptr<FakeGathering>& purpose) {
        SecureSessionOptions options;
        options.gathering = purpose;
        return options;
    }

    // Kept apart from connectGathering() so that a test can stop between building, starting and
    // consenting, and change a purpose in between.
    void buildGathering() { build(withPurpose(alicePurpose), withPurpose(bobPurpose)); }

    // Returns nothing because the ASSERT macros leave the function they stand in with a plain
    // return. The ready codes are checked before the consents, since consent is given to a session
    // that has reached its code.
    void connectGathering() {
        buildGathering();
        startBoth();
        ASSERT_TRUE(a->readyCode().has_value());
        ASSERT_TRUE(b->readyCode().has_value());
        run(a->consentGathering());
        run(b->consentGathering());
        settle();
        ASSERT_EQ(a->state(), SessionState::connected);
        ASSERT_EQ(b->state(), SessionState::connected);
    }

    std::shared_ptr<FakeGathering> alicePurpose = std::make_shared<FakeGathering>(true);
    std::shared_ptr<FakeGathering> bobPurpose = std::make_shared<FakeGathering>(false);
};

// Walks through what sets a gathering session apart: the peer learns less of the person, data goes
// through a call of its own, and calls for ordinary sessions are refused without ending the
// connection.
TEST_F(GatheringSessionTest, ConnectsWithReducedProfilesAndCarriesGatheringData) {
    connectGathering();
    const auto& hello = *b->peerHelloProfile();
    EXPECT_EQ(hello.id, alice.publicProfile.id);
    EXPECT_EQ(hello.identity, alice.publicProfile.identity);
    EXPECT_TRUE(hello.recognition.empty());
    EXPECT_EQ(hello.age, 0);
    EXPECT_EQ(hello.gender, "unspecified");
    // The fixture switched live video on in Alice's private profile, yet Bob sees it off: the
    // private profile is reduced as well as the public one. Its id passes unchanged, so the
    // profile still names its owner.
    EXPECT_FALSE(b->peerProfile()->supportsLiveVideo);
    EXPECT_EQ(b->peerProfile()->id, alice.privateProfile.id);

    std::vector<ReceivedSessionPacket> atBob;
    b->connectGatheringPackets(b.get(), [&atBob](const ReceivedSessionPacket& packet) { atBob.push_back(packet); });
    run(a->sendGathering(toBytes("roster"), [] { return true; }));
    settle();
    ASSERT_EQ(atBob.size(), 1u);
    EXPECT_EQ(atBob[0].bytes, toBytes("roster"));
    EXPECT_EQ(atBob[0].session, b.get());
    // A gathering packet comes with its bytes and its session; the frame field stays empty.
    EXPECT_FALSE(atBob[0].frame.has_value());

    // The session is connected here, so the refusal is about the kind of data and not about the
    // state.
    test::expectTaskError<StateError>(a->send(toBytes("plain")), "Use gathering data");
    // One byte above the limit is refused on the sending side, before Bob sees anything. The empty
    // predicate does not get in the way of the size check.
    test::expectTaskError<ArgumentError>(a->sendGathering(Bytes(SecureSession::kMaxPacketSize + 1), {}),
                                         "Packet too large");
    test::expectError<StateError>([&] { a->useDatagrams(); }, "Unapproved datagram session");
    EXPECT_FALSE(a->meshRelayReady());
    // Gathering sessions run without keep-alive.
    advance(5min);
    // Five minutes of quiet is five times the 60 seconds after which an ordinary silent session
    // closes. Still being connected shows that the silence deadline is off too, not just the
    // pings.
    EXPECT_EQ(a->state(), SessionState::connected);
}

// Sender and receiver must agree on the limit: exactly kMaxPacketSize bytes pass both checks and
// arrive whole. The tests above and below cover one byte more, at the sender and at the receiver.
TEST_F(GatheringSessionTest, GatheringDataUpToTheLimitIsReceived) {
    connectGathering();
    std::vector<ReceivedSessionPacket> atBob;
    b->connectGatheringPackets(b.get(), [&atBob](const ReceivedSessionPacket& packet) { atBob.push_back(packet); });
    const Bytes largest(SecureSession::kMaxPacketSize, 0x67);
    run(a->sendGathering(largest, [] { return true; }));
    settle();
    ASSERT_EQ(atBob.size(), 1u);
    EXPECT_EQ(atBob[0].bytes, largest);
    EXPECT_EQ(b->state(), SessionState::connected);
}

// The order matters. The first two calls are refused while the purpose is current, so their
// messages concern the kind of consent. Retiring comes last, since the third refusal is the one
// that concerns the purpose.
TEST_F(GatheringSessionTest, AdmitsOnlyPlainGatheringConsent) {
    buildGathering();
    startBoth();
    test::expectTaskError<StateError>(a->consent(), "Use gathering consent");
    test::expectTaskError<StateError>(a->approve(), "Gathering consent is unavailable");
    alicePurpose->retire();
    test::expectTaskError<StateError>(a->consentGathering(), "Gathering pairing is unavailable");
}

// Every case starts from a setup that fits and breaks one condition. Options that contradict the
// purpose give an ArgumentError; keys that cannot be used at the moment give a StateError, as the
// options themselves are in order.
TEST_F(GatheringSessionTest, StartChecksThePurpose) {
    struct Case {
        const char* name;
        std::function<void(FakeGathering&, SecureSessionOptions&)> configure;
        const char* message;
        bool argumentError;
    };
    // In the first case the session is still made as initiator, by the true passed to makeSession,
    // while the purpose denies that role. The clash of the two is what start() refuses.
    const std::vector<Case> cases{
        {"initiator role differs", [](FakeGathering& p, SecureSessionOptions&) { p.isInitiator = false; },
         "Invalid gathering session purpose", true},
        {"initiator without the user's request",
         [](FakeGathering& p, SecureSessionOptions&) { p.needsUserRequest = true; }, "Invalid gathering session purpose",
         true},
        {"verification only", [](FakeGathering&, SecureSessionOptions& o) { o.verificationOnly = true; },
         "Invalid gathering session purpose", true},
        {"a capability", [](FakeGathering&, SecureSessionOptions& o) { o.supportsContactCards = true; },
         "Invalid gathering session purpose", true},
        {"keys unavailable", [](FakeGathering& p, SecureSessionOptions&) { p.localKeys = false; },
         "Gathering keys are unavailable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Purpose, link and session are new for each case, so the change made by one case does not
        // leak into the next.
        auto purpose = std::make_shared<FakeGathering>(true);
        auto options = withPurpose(purpose);
        c.configure(*purpose, options);
        // Declared before the session, so the link is destroyed after the session that uses it.
        auto pair = InMemoryFrameLink::createPair();
        auto session = makeSession(alice, *pair.first, true, options);
        if (c.argumentError) {
            test::expectTaskError<ArgumentError>(session->start(), c.message);
        } else {
            test::expectTaskError<StateError>(session->start(), c.message);
        }
    }
    // The counterpart of the second case: the purpose needs the user's request again, but now the
    // options carry it and start() succeeds. So the missing request is what was refused above.
    auto purpose = std::make_shared<FakeGathering>(true);
    purpose->needsUserRequest = true;
    auto options = withPurpose(purpose);
    options.requestedByUser = true;
    auto pair = InMemoryFrameLink::createPair();
    // The session is a temporary that lives until the end of this statement, long enough for run()
    // to finish its start().
    run(makeSession(alice, *pair.first, true, options)->start());
}

// Only Bob's side is changed. His close reason is the same text in all cases and tells nothing of
// the cause, so the cause is looked up in the refusal log instead.
TEST_F(GatheringSessionTest, MismatchedPurposesAreRefused) {
    test::RefusalLog refusals;
    struct Case {
        const char* name;
        // Left empty for the plain peer, which has no purpose to change; the loop tests for that,
        // since calling an empty std::function throws.
        std::function<void(FakeGathering& bobs)> configure;
        bool bobPlain;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"other hello type", [](FakeGathering& p) { p.type = "gatheringResume"; }, false, "Incompatible session roles"},
        {"plain peer", {}, true, "Incompatible session roles"},
        {"discovery keys changed", [](FakeGathering& p) { p.peerKeys = false; }, false,
         "Gathering discovery keys changed"},
        {"policy refused", [](FakeGathering& p) { p.acceptPolicies = false; }, false, "Invalid gathering policy"},
        {"stable peer refused", [](FakeGathering& p) { p.stablePeer = false; }, false, "Identity changed or blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusals.refusals.clear();
        // Logs go first, then the sessions they watch, and only then is the link replaced, so
        // nothing still running is left on the old link.
        aLog.reset();
        bLog.reset();
        a.reset();
        b.reset();
        links = InMemoryFrameLink::createPair();
        alicePurpose = std::make_shared<FakeGathering>(true);
        bobPurpose = std::make_shared<FakeGathering>(false);
        if (c.configure) c.configure(*bobPurpose);
        build(withPurpose(alicePurpose), c.bobPlain ? SecureSessionOptions{} : withPurpose(bobPurpose));
        startBoth();
        // Some mismatches end the session before there is a code to consent to, others come later.
        // Consenting without a code would throw here and hide the refusal that the case is about.
        if (a->readyCode() && b->readyCode()) {
            run(a->consentGathering());
            run(b->consentGathering());
            settle();
        }
        EXPECT_EQ(b->closeReason(), "Invalid or unavailable connection");
        EXPECT_TRUE(refusals.contains(c.refusal)) << ::testing::PrintToString(refusals.refusals);
    }
}

TEST_F(GatheringSessionTest, RetiredPurposeEndsTheSession) {
    buildGathering();
    startBoth();
    // Nothing tells Bob's session of this change. It finds out when Alice's consent makes it ask
    // the purpose again; current() then latches the retirement and the session closes.
    bobPurpose->valid = false;
    run(a->consentGathering());
    settle();
    EXPECT_EQ(b->closeReason(), "Invalid or unavailable connection");
    // Closing retires the purpose of the other side too.
    EXPECT_TRUE(alicePurpose->retired);
}

TEST_F(GatheringSessionTest, GatheringDataOfAnotherGatheringIsRefused) {
    connectGathering();
    // Bob's session now sends under "gathering-2", while Alice's purpose still answers
    // "gathering-1". The send itself succeeds; Alice, who receives it, refuses it and closes.
    bobPurpose->id = "gathering-2";
    run(b->sendGathering(toBytes("elsewhere"), {}));
    settle();
    EXPECT_EQ(a->closeReason(), "Invalid or unavailable connection");
}

TEST_F(GatheringSessionTest, RetiredPurposeRefusesGatheringData) {
    connectGathering();
    // Retiring sets a flag in the fake and does not inform the session, so the refusal below
    // proves that a send asks the purpose again even when connected.
    alicePurpose->retire();
    test::expectTaskError<StateError>(a->sendGathering(toBytes("late"), {}), "Gathering pairing is unavailable");
}

// A scripted Bob sends gathering data of any size to Alice's gathering session.
class ScriptedGatheringPeerTest : public test::ScriptedSessionTest {
protected:
    // Plays the peer's half of a gathering handshake by hand, up to connected. The messages keep
    // the order policy, approval, identity, with the local consent given once the policy has
    // produced a ready code.
    void connectGatheringPeer() {
        SecureSessionOptions options;
        options.gathering = alicePurpose;
        build(std::move(options));
        // Must equal the revealType() of Alice's purpose. Another type would be refused as
        // incompatible session roles before any data could be sent.
        peer->helloOverrides.set("type", "gathering");
        open();
        // Sent after open(), because the payload repeats the transcript of the handshake that
        // open() carries out. FakeGathering accepts exactly this pair of "members" and the
        // transcript.
        peer->sendContent(ValueMap{{"kind", "sessionPolicy"},
                                   {"requireCodeApproval", false},
                                   {"payload", Value::List{"members", peer->transcript()}}});
        settle();
        ASSERT_TRUE(session->readyCode().has_value());
        run(session->consentGathering());
        peer->sendApproved();
        settle();
        peer->sendIdentity();
        settle();
        ASSERT_EQ(session->state(), SessionState::connected);
    }

    std::shared_ptr<FakeGathering> alicePurpose = std::make_shared<FakeGathering>(true);
    // A member, so it already listens while the session connects; the delivered case below can
    // then demand that nothing was refused from the handshake onwards.
    test::RefusalLog gatheringRefusals;
};

// A real session refuses an oversized packet before sending it, so the receiver's own check can
// only be reached by a scripted peer that writes the message itself.
TEST_F(ScriptedGatheringPeerTest, GatheringDataAboveTheLimitClosesTheSession) {
    struct Case {
        const char* name;
        std::size_t size;
        const char* refusal;  // none: delivered
    };
    const std::vector<Case> cases{
        {"32768 bytes", SecureSession::kMaxPacketSize, nullptr},
        {"32769 bytes", SecureSession::kMaxPacketSize + 1, "Invalid gathering packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatheringRefusals.refusals.clear();
        log.reset();
        session.reset();
        peer.reset();
        links = InMemoryFrameLink::createPair();
        alicePurpose = std::make_shared<FakeGathering>(true);
        connectGatheringPeer();
        std::vector<Bytes> atAlice;
        session->connectGatheringPackets(
            session.get(), [&atAlice](const ReceivedSessionPacket& packet) { atAlice.push_back(packet.bytes); });
        const Bytes data(c.size, 0x47);
        // The id must be the one Alice's purpose returns. With another id the packet would be
        // refused for belonging to another gathering, and its size would prove nothing.
        peer->sendContent(ValueMap{{"kind", "gatheringData"}, {"payload", Value::List{1, "gathering-1", data}}});
        settle();
        if (!c.refusal) {
            EXPECT_EQ(atAlice, std::vector<Bytes>{data});
            EXPECT_EQ(session->state(), SessionState::connected);
            EXPECT_TRUE(gatheringRefusals.refusals.empty()) << ::testing::PrintToString(gatheringRefusals.refusals);
            continue;
        }
        EXPECT_TRUE(atAlice.empty());
        EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
        // Comparing with a list of one entry also shows that the oversized packet caused one
        // refusal and no further ones.
        EXPECT_EQ(gatheringRefusals.refusals, std::vector<std::string>{c.refusal});
    }
}

}  // namespace
}  // namespace ulvox
