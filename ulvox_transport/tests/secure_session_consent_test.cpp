// Secure session consent and identity exchange: code policies and approval,
// automatic consent, decline, the local consent gesture, negotiated
// capabilities, the discovery identity shown, peers that break the order of
// the exchange or show a wrong identity, and in-person contact recording.
#include "ulvox_transport/session/secure_session.h"

#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The tests drive two real sessions over an in-memory link, a for Alice and b for Bob. build takes
// Alice's options first and Bob's second, startBoth brings the pair to the point where consent is
// possible, and settle lets the messages cross. Consent or approval from both sides then starts
// the exchange of private identities, and the sessions connect once that is accepted. A refused
// step shows either as an error of the call or as the session's close reason.
class SecureSessionConsentTest : public test::SessionPairTest {};

// Only Alice asks for code approval, yet Bob's session demands it too, because each side learns
// the other's policy before consent. Plain consent then fails on both sides without closing
// anything, so the approvals that follow still connect.
TEST_F(SecureSessionConsentTest, CodeApprovalRequiredByOneSideBindsBoth) {
    SecureSessionOptions strict;
    strict.requireCodeApproval = true;
    build(strict, {});
    startBoth();
    EXPECT_TRUE(a->codeApprovalRequired());
    EXPECT_TRUE(b->codeApprovalRequired());
    test::expectTaskError<StateError>(a->consent(), "This session requires verification");
    test::expectTaskError<StateError>(b->consent(), "This session requires verification");
    run(a->approve());
    run(b->approve());
    settle();
    ASSERT_EQ(a->state(), SessionState::connected);
    EXPECT_TRUE(a->isVerified());
    EXPECT_TRUE(b->isVerified());
}

// The callback on Bob's side is shown Alice's public profile during the start. Its answer of true
// has the same effect as the fixed option and binds Alice as well.
TEST_F(SecureSessionConsentTest, CodeApprovalForChosenPeers) {
    SecureSessionOptions chooser;
    std::optional<PeerProfile> asked;
    chooser.requireCodeApprovalFor = [&asked](const PeerProfile& peer) {
        asked = peer;
        return true;
    };
    build({}, chooser);
    startBoth();
    EXPECT_EQ(asked, alice.publicProfile);
    EXPECT_TRUE(a->codeApprovalRequired());
}

TEST_F(SecureSessionConsentTest, AutomaticApprovalNeedsAnAuthorizedContact) {
    SecureSessionOptions strict;
    strict.requireCodeApproval = true;
    bool authorized = false;
    // Reads the variable at each call, so the test can change the answer between two approvals.
    strict.authorizeAutomatic = [&authorized](const PeerProfile&) { return authorized; };
    build(strict, {});
    startBoth();
    // The refused automatic approval leaves the session usable; the same call succeeds once the
    // contact is authorized.
    test::expectTaskError<StateError>(a->approve(true), "Automatic verification requires an authorized contact");
    authorized = true;
    run(a->approve(true));
    run(b->approve());
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_TRUE(a->automatic());
    EXPECT_TRUE(b->peerAutomatic());
    // Bob approved by hand but Alice did not, and one automatic side is enough to make this false.
    EXPECT_FALSE(a->hasMutualManualConversationConsent());
}

// The authorization is asked for again when the identities are due, not just when consent is
// given. It holds at Alice's consent, is withdrawn before Bob's, and so is gone when mutual
// consent would release her identity.
TEST_F(SecureSessionConsentTest, AutomaticConsentThatExpiresBeforeTheIdentityCloses) {
    SecureSessionOptions trusting;
    bool authorized = true;
    trusting.authorizeAutomatic = [&authorized](const PeerProfile&) { return authorized; };
    build(trusting, {});
    startBoth();
    run(a->consent(true));
    authorized = false;
    run(b->consent());
    settle();
    EXPECT_EQ(a->closeReason(), "Automatic conversation consent expired");
}

// The sessions are built but not started. Consent then answers with the text of the code policy
// although no such policy is set, while approve names the missing readiness.
TEST_F(SecureSessionConsentTest, ConsentBeforeTheSessionIsReady) {
    build();
    test::expectTaskError<StateError>(a->approve(), "Session is not ready for verification");
    test::expectTaskError<StateError>(a->consent(), "This session requires verification");
}

// One decline ends both sessions with the same reason; Alice's side learns it from Bob's message.
TEST_F(SecureSessionConsentTest, DeclineClosesBothSides) {
    build();
    startBoth();
    run(b->decline());
    settle();
    EXPECT_EQ(b->closeReason(), "Pairing declined");
    EXPECT_EQ(a->closeReason(), "Pairing declined");
    EXPECT_TRUE(b->declined());
}

TEST_F(SecureSessionConsentTest, RetiredConsentGestureClosesTheSession) {
    SecureSessionOptions gesture;
    bool current = true;
    gesture.localConsentCurrent = [&current] { return current; };
    build(gesture, {});
    startBoth();
    // The gesture is still valid during the start and ends just before consent, so the check must
    // be made at the call itself. Unlike a consent refused by the code policy, this failure also
    // closes the session.
    current = false;
    test::expectTaskError<StateError>(a->consent(), "Conversation consent retired");
    EXPECT_EQ(a->closeReason(), "Conversation consent retired");
}

TEST_F(SecureSessionConsentTest, SecondConsentSendsNothingButStillChecks) {
    SecureSessionOptions gesture;
    bool current = true;
    gesture.localConsentCurrent = [&current] { return current; };
    build(gesture, {});
    startBoth();
    std::size_t records = 0;
    // Counts the session records Alice sends and passes each item on unchanged. It is set after
    // the start, so records of the set-up do not count. The type is read before the item is moved
    // into the result.
    links.first->setOutgoingHook([&records](FrameLinkItem item) {
        records += test::frameType(item) == static_cast<int>(BinaryFrameType::sessionRecord) ? 1u : 0u;
        return std::vector<FrameLinkItem>{std::move(item)};
    });
    run(a->consent());
    // Bob has not consented, so Alice's consent is the one record; her identity would need both.
    EXPECT_EQ(records, 1u);
    run(a->consent());
    EXPECT_EQ(records, 1u);
    // A repeated consent sends nothing, but it must still notice that the gesture has ended.
    current = false;
    test::expectTaskError<StateError>(a->consent(), "Conversation consent retired");
    // The closing does not add a session record either.
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(a->closeReason(), "Conversation consent retired");
}

// Bob's check gets both of Alice's profiles, the public one from her hello and the private one
// shown after mutual consent, and its refusal ends the session. The close reason stays general;
// the exact cause appears only in the refusal log.
TEST_F(SecureSessionConsentTest, RefusedPrivateIdentityClosesTheSession) {
    test::RefusalLog refusals;
    SecureSessionOptions verifying;
    std::optional<std::tuple<PeerProfile, PeerProfile, bool>> asked;
    // The profiles are taken by value because the callback is a coroutine and may outlive the
    // caller's arguments.
    verifying.verifyPrivatePeer = [&asked](PeerProfile hello, PeerProfile privateProfile,
                                           bool automatic) -> QCoro::Task<bool> {
        asked = std::make_tuple(hello, privateProfile, automatic);
        co_return false;
    };
    build({}, verifying);
    startBoth();
    run(a->consent());
    run(b->consent());
    settle();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(std::get<0>(*asked), alice.publicProfile);
    EXPECT_EQ(std::get<1>(*asked), alice.privateProfile);
    EXPECT_EQ(b->closeReason(), "Invalid or unavailable connection");
    EXPECT_TRUE(refusals.contains("Identity changed or blocked"));
}

// Alice presents a second identity as her current discovery identity, and Bob's session must
// report that profile and its generation in place of the one from her hello.
TEST_F(SecureSessionConsentTest, CurrentDiscoveryIdentityIsProven) {
    const auto alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    // Starts from the public profile and replaces id and keys together, since the two must belong
    // to the same identity.
    PeerProfile aliasProfile = alice.publicProfile;
    aliasProfile.id = alias->id();
    aliasProfile.identity = alias->publicKeys();
    SecureSessionOptions rotating;
    // The lambda refers to alias and aliasProfile, which therefore have to live as long as the
    // sessions do.
    rotating.currentDiscovery = [&] { return std::optional<CurrentDiscovery>(CurrentDiscovery{5, alias, aliasProfile}); };
    build(rotating, {});
    connectBoth();
    EXPECT_EQ(b->peerDiscoveryProfile(), aliasProfile);
    EXPECT_EQ(b->peerDiscoveryGeneration(), 5);
}

// A capability counts only when both sides offer it. A session for verification only keeps
// deferred prekeys and reactions and drops the other three, even though both sides offer all five.
TEST_F(SecureSessionConsentTest, CapabilitiesAreNegotiatedWhenBothOfferThem) {
    struct Case {
        const char* name;
        bool aliceOffers;
        bool bobOffers;
        bool verificationOnly;
        bool negotiated[5];  // deferred prekeys, private internet, reactions, contact cards, live talkie
    };
    const std::vector<Case> cases{
        {"both offer", true, true, false, {true, true, true, true, true}},
        {"only Alice offers", true, false, false, {false, false, false, false, false}},
        {"verification only", true, true, true, {true, false, true, false, false}},
    };
    const auto offer = [](bool offers, bool verificationOnly) {
        SecureSessionOptions options;
        options.supportsDeferredPrekeys = offers;
        options.supportsPrivateInternet = offers;
        options.supportsPrivateReactions = offers;
        options.supportsContactCards = offers;
        options.supportsBleTalkieLive = offers;
        options.verificationOnly = verificationOnly;
        return options;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs go first, then the sessions they watch, and only then is the link pair replaced, so
        // nothing is left that refers to a destroyed object.
        aLog.reset();
        bLog.reset();
        a.reset();
        b.reset();
        links = InMemoryFrameLink::createPair();
        build(offer(c.aliceOffers, c.verificationOnly), offer(c.bobOffers, c.verificationOnly));
        // Offering is not enough: before the start nothing has been negotiated, whatever the
        // options say.
        EXPECT_FALSE(a->deferredPrekeysNegotiated());
        startBoth();
        run(a->approve());
        run(b->approve());
        settle();
        ASSERT_EQ(a->state(), SessionState::connected);
        // The order must match the negotiated array of the case, as the two are compared by index.
        const bool negotiated[5] = {a->deferredPrekeysNegotiated(), a->privateInternetNegotiated(),
                                    a->privateReactionsNegotiated(), a->contactCardsNegotiated(),
                                    a->bleTalkieLiveNegotiated()};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(negotiated[i], c.negotiated[i]) << "capability " << i;
    }
}

// --- in-person contact recording ------------------------------------------

class SessionContactRecordingTest : public test::SessionPairTest {
protected:
    // A recorder that waits for the test's "tap" and then confirms.
    struct Recorder {
        // Completing this lets the recorder go on. TearDown completes it again for tests that
        // already did, so a second completion must be harmless.
        SharedResult<void> tapped;
        // Read at the moment the session asks, so a test can withdraw the gesture after the
        // recorder has started.
        bool gesture = true;
        bool asked = false;
        std::exception_ptr failure;
    };

    // Builds options whose recorder first notes that it was asked, then waits for the tap, then
    // confirms with a check of the gesture. The recorder is held by reference, so it must outlive
    // the session.
    SecureSessionOptions recording(Recorder& recorder) {
        SecureSessionOptions options = SecureSessionOptions::lan(8s);
        options.recordPrivateContact = [&recorder](SecureSession&, ContactConfirmation confirm) -> QCoro::Task<void> {
            recorder.asked = true;
            co_await recorder.tapped;
            try {
                co_await confirm([&recorder] { return recorder.gesture; });
            } catch (...) {
                // Keeps the exception for the test and throws it on, because the session has to
                // see the failure in order to close.
                recorder.failure = std::current_exception();
                throw;
            }
        };
        return options;
    }

    // A recorder still waiting for its tap ends with the test.
    void TearDown() override {
        // Done before the base class tears down the sessions, so that no recorder is still
        // suspended inside one of them.
        aliceRecorder.tapped.complete();
        bobRecorder.tapped.complete();
        test::SessionPairTest::TearDown();
    }

    Recorder aliceRecorder;
    Recorder bobRecorder;
};

// With recording on both sides, mutual consent starts the recorders but leaves the sessions
// pairing. Each side needs its own user's confirmation and the other side's, so a single tap
// connects neither.
TEST_F(SessionContactRecordingTest, SessionConnectsOnlyAfterBothUsersConfirm) {
    build(recording(aliceRecorder), recording(bobRecorder));
    startBoth();
    run(a->consent());
    run(b->consent());
    settle();
    EXPECT_EQ(a->state(), SessionState::pairing);
    EXPECT_TRUE(a->supportsContactRecording());
    EXPECT_TRUE(a->canRecordContact());
    EXPECT_TRUE(aliceRecorder.asked);
    EXPECT_TRUE(bobRecorder.asked);

    // Mesh frames may pass while the recording runs; other data may not.
    EXPECT_TRUE(a->meshRelayReady());
    const Bytes meshFrame = BinaryCodec::frame(BinaryFrameType::signedSealed, toBytes("relayed"));
    // The second argument tells whether the relay is still wanted; here it always is.
    run(a->sendMeshRelay(meshFrame, [] { return true; }));
    settle();
    EXPECT_EQ(bLog->packets, std::vector<Bytes>{meshFrame});
    // Ordinary data is refused in the same state in which the mesh frame has just passed.
    test::expectTaskError<StateError>(a->send(toBytes("early")), "Session is not connected");

    bobRecorder.tapped.complete();
    settle();
    EXPECT_EQ(b->state(), SessionState::pairing);
    // Bob's confirmation has reached Alice's session, which now lacks only her own.
    EXPECT_TRUE(a->waitingForLocalContactRecording());
    aliceRecorder.tapped.complete();
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_EQ(b->state(), SessionState::connected);
}

TEST_F(SessionContactRecordingTest, RetiredGestureEndsTheRecording) {
    build(recording(aliceRecorder), recording(bobRecorder));
    startBoth();
    run(a->consent());
    run(b->consent());
    settle();
    // Withdrawn before the tap, so the recorder still calls confirm and the refusal comes from the
    // gesture check.
    aliceRecorder.gesture = false;
    aliceRecorder.tapped.complete();
    settle();
    EXPECT_EQ(a->closeReason(), "Contact recording unavailable");
    // Must hold before the next line, since rethrowing an empty exception pointer is undefined.
    ASSERT_TRUE(aliceRecorder.failure);
    // The recorder gets the precise cause, while the session closes with a more general reason.
    test::expectError<StateError>([&] { std::rethrow_exception(aliceRecorder.failure); }, "Contact recording retired");
}

// Bob offers no recorder, so mutual consent alone connects the sessions and Alice's recorder is
// not called.
TEST_F(SessionContactRecordingTest, NoRecordingUnlessBothOfferIt) {
    build(recording(aliceRecorder), {});
    startBoth();
    EXPECT_FALSE(a->supportsContactRecording());
    run(a->consent());
    run(b->consent());
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_FALSE(aliceRecorder.asked);
}

// --- a scripted peer that breaks the exchange -----------------------------

class ScriptedSessionConsentTest : public test::ScriptedSessionTest {
protected:
    test::RefusalLog refusals;
};

TEST_F(ScriptedSessionConsentTest, PeerWithoutSessionPolicyConnectsWithPlainConsent) {
    build();
    // Set before open, because the hello goes out there; the empty value takes away the peer's
    // claim to support the policy.
    peer->helloOverrides.set("supportsSessionPolicy", Value());
    open();
    EXPECT_TRUE(session->readyCode().has_value());
    // The session also keeps its own policy message back from such a peer, and plain consent then
    // suffices.
    EXPECT_FALSE(peer->receivedKind("sessionPolicy"));
    run(session->consent());
    peer->sendApproved();
    settle();
    peer->sendIdentity();
    settle();
    EXPECT_EQ(session->state(), SessionState::connected);
}

TEST_F(ScriptedSessionConsentTest, PeerWithoutSessionPolicyCannotCompareCodes) {
    SecureSessionOptions strict;
    strict.requireCodeApproval = true;
    build(strict);
    peer->helloOverrides.set("supportsSessionPolicy", Value());
    open();
    // The session ends during open: a peer that cannot take part in the policy cannot be held to
    // comparing codes.
    EXPECT_EQ(session->closeReason(), "Code comparison policy unavailable");
}

TEST_F(ScriptedSessionConsentTest, PeerMustVerifyWhenCodeApprovalIsRequired) {
    SecureSessionOptions strict;
    strict.requireCodeApproval = true;
    build(strict);
    ready();
    run(session->approve());
    // The peer consents without having verified. The local approval does not make up for that,
    // since both sides must verify.
    peer->sendApproved(false);
    settle();
    EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
    EXPECT_TRUE(refusals.contains("Verification requires code approval"));
}

TEST_F(ScriptedSessionConsentTest, PeersCodePolicyRequiresApproval) {
    // Here the peer's policy asks for code approval while the local options do not, and the local
    // session has to follow it.
    ready(true);
    test::expectTaskError<StateError>(session->consent(), "This session requires verification");
    run(session->approve());
    peer->sendApproved(true);
    settle();
    peer->sendIdentity();
    settle();
    EXPECT_TRUE(session->isVerified());
}

TEST_F(ScriptedSessionConsentTest, MessagesOutOfOrderCloseTheSession) {
    struct Case {
        const char* name;
        // Brings a fresh session to the stage the case needs and then sends the offending message;
        // open, ready and connect differ in how far they go.
        std::function<void()> act;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"approval before the policy",
         [this] {
             open();
             peer->sendApproved();
         },
         "Consent before session policy"},
        {"identity before the policy",
         [this] {
             open();
             peer->sendIdentity();
         },
         "Consent before session policy"},
        {"identity before both consents",
         [this] {
             // The peer has consented but the local user has not, so the identity arrives with
             // only one consent given.
             ready();
             peer->sendApproved();
             peer->sendIdentity();
         },
         "Identity before mutual consent"},
        {"policy that is not a boolean",
         [this] {
             open();
             // The number 1 is not taken for true; the entry has to be a boolean.
             peer->sendContent(ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", 1}});
         },
         "Invalid session policy"},
        {"contact recording nobody asked for",
         [this] {
             // Connected without a recorder in the options, so no recording is under way that the
             // message could confirm.
             connect();
             peer->sendContent(ValueMap{{"kind", "contactRecorded"}});
         },
         "Invalid contact recording confirmation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by all cases and must be emptied, or an earlier refusal could satisfy
        // the check of a later case.
        refusals.refusals.clear();
        log.reset();
        session.reset();
        peer.reset();
        links = InMemoryFrameLink::createPair();
        build();
        c.act();
        settle();
        // The close reason is the same for every case, so only the refusal log shows that the
        // intended rule was the one that fired.
        EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
        EXPECT_TRUE(refusals.contains(c.refusal)) << "refusals: " << ::testing::PrintToString(refusals.refusals);
    }
}

TEST_F(ScriptedSessionConsentTest, IdentityMessagesAreChecked) {
    struct Case {
        const char* name;
        // Builds the message when called, because the transcript belongs to the handshake of that
        // case's own session and is not known while the table is made.
        std::function<ValueMap(const test::ScriptedPeer&, const std::string& transcript)> identity;
        const char* refusal;  // none: accepted
    };
    // Generations run from 0 to 2147483647, which is 2^31 - 1. The first case sits on that limit
    // and is accepted; one more, or -1, is refused.
    const std::vector<Case> cases{
        {"generation 2147483647", [](const auto& p, const auto& t) { return p.identityMessage(t, 2147483647); },
         nullptr},
        {"generation 2147483648", [](const auto& p, const auto& t) { return p.identityMessage(t, 2147483648LL); },
         "Invalid current discovery identity"},
        {"generation -1", [](const auto& p, const auto& t) { return p.identityMessage(t, -1); },
         "Invalid current discovery identity"},
        {"proof over another transcript",
         [](const auto& p, const auto&) { return p.identityMessage(std::string(44, 'A')); },
         "Invalid private identity proof"},
        {"proof missing",
         [](const auto& p, const auto& t) {
             // Begins with a valid message and spoils one entry, so nothing else can be the cause
             // of the refusal.
             auto message = p.identityMessage(t);
             message.set("proof", "");
             return message;
         },
         "Invalid private identity proof"},
        {"wire proof signed by a foreign key",
         [](const auto& p, const auto& t) {
             auto message = p.identityMessage(t);
             // Signs the assertion built from the message's own entries, but with a key that is
             // not the peer's.
             const MeshIdentity foreign = MeshIdentity::create();
             const std::string assertion =
                 SessionProof::identityAssertion(t, message.get("profile").asText(), message.get("discovery").asText(), 0);
             message.set("wireProof", foreign.sign(assertion));
             return message;
         },
         "Invalid private identity proof"},
        {"private id of the local device",
         [this](const auto& p, const auto& t) {
             // The peer's own private profile with the local device's private id: a session must
             // not accept its own id from the other side.
             PeerProfile impostor = bob.privateProfile;
             impostor.id = alice.privateProfile.id;
             return p.identityMessage(t, 0, impostor);
         },
         "Identity changed or blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusals.refusals.clear();
        log.reset();
        session.reset();
        peer.reset();
        links = InMemoryFrameLink::createPair();
        build();
        ready();
        // Both consents are given first, so the identity is examined for its content and not
        // refused for coming too early.
        run(session->consent());
        peer->sendApproved();
        settle();
        peer->sendContent(c.identity(*peer, peer->transcript()));
        settle();
        // Only the case at the upper limit has no refusal text, which is why the other branch can
        // expect its generation as a fixed number. A further accepted case would need its own.
        if (c.refusal) {
            EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
            EXPECT_TRUE(refusals.contains(c.refusal)) << ::testing::PrintToString(refusals.refusals);
        } else {
            EXPECT_EQ(session->state(), SessionState::connected);
            EXPECT_EQ(session->peerDiscoveryGeneration(), 2147483647);
        }
    }
}

// A plain confirmation is accepted and leaves only the local user to answer; the same message with
// one more entry closes the session.
TEST_F(ScriptedSessionConsentTest, ContactRecordedMayHoldNothingButItsKind) {
    for (const bool extraEntry : {false, true}) {
        SCOPED_TRACE(extraEntry);
        // The local user never answers the recording.
        SharedResult<void> unanswered;
        SecureSessionOptions options;
        // The lambda holds a copy that shares its result with unanswered, so completing it at the
        // end of the round releases the recorder.
        options.recordPrivateContact = [unanswered](SecureSession&, ContactConfirmation) -> QCoro::Task<void> {
            co_await unanswered;
        };
        refusals.refusals.clear();
        log.reset();
        session.reset();
        peer.reset();
        links = InMemoryFrameLink::createPair();
        build(options);
        // Not ready, because the policy must be sent by hand here: it needs the extra entry that
        // offers contact recording.
        open();
        peer->sendContent(ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}, {"contactRecorded", 1}});
        settle();
        run(session->consent());
        peer->sendApproved();
        settle();
        peer->sendIdentity();
        settle();
        // Both conditions must hold first, or the confirmation could be refused for its timing and
        // not for its content.
        ASSERT_EQ(session->state(), SessionState::pairing);
        ASSERT_TRUE(session->canRecordContact());
        ValueMap confirmation{{"kind", "contactRecorded"}};
        if (extraEntry) confirmation.append("at", 1);
        peer->sendContent(confirmation);
        settle();
        if (extraEntry) {
            EXPECT_EQ(session->closeReason(), "Invalid or unavailable connection");
            EXPECT_TRUE(refusals.contains("Invalid contact recording confirmation"));
        } else {
            EXPECT_TRUE(session->waitingForLocalContactRecording());
        }
        // Lets the waiting recorder finish in either case, before the next round destroys the
        // session or the test ends.
        unanswered.complete();
        settle();
    }
}

}  // namespace
}  // namespace ulvox
