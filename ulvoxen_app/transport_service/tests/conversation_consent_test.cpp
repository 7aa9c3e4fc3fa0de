// Conversation consent: the offer a first message carries, the one-shot
// renewal of a lapsed conversation, the expiry that closes what lost consent,
// and the predicates the conversation screen reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QPointer>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Runs ConversationConsent against hooks that answer from the fixture's own fields, so a test
// changes an endpoint, a session map or a flag to change what the code sees. Capturing an offer or
// a renewal only prepares it; the request is sent when the captured object is run, and the
// conditions may have changed in between. The tests follow that path through the sent messages and
// the records in PairingRequests. Expiry and resumption are checked instead on the mesh and direct
// sessions a test puts in place, with closings and removed links recorded.
class ConversationConsentTest : public PairingWorld {
public:
    void SetUp() override {
        PairingWorld::SetUp();
        requests = std::make_unique<PairingRequests>(state, hooks);
        consent = std::make_unique<ConversationConsent>(state, *requests, timers, hooks);
        hooks.endpointOf = [this](const std::string& device) -> std::optional<std::string> {
            const auto found = endpoints.find(device);
            if (found == endpoints.end()) return std::nullopt;
            return found->second;
        };
        hooks.connectionMetadata = [this](const std::string&) { return metadata; };
        // The same fingerprint for any id, and equal to the one the contact is added with below,
        // so identity checks agree unless a test changes the known identities.
        hooks.identityPublicId = [](const std::string&) -> std::optional<std::string> { return "fp"; };
        hooks.hasConsentedTextSession = [this](const std::string&, const std::string&) { return textSessionUp; };
        hooks.privateMeshContacts = [this] {
            std::vector<std::string> contacts;
            for (const auto& [id, session] : meshSessions) contacts.push_back(id);
            return contacts;
        };
        hooks.privateMeshSession = [this](const std::string& id) -> SessionHandle {
            // A contact without a session gets a null handle, and the lookup adds no entry that
            // privateMeshContacts would then list.
            const auto found = meshSessions.find(id);
            return found == meshSessions.end() ? nullptr : found->second;
        };
        // Records the closing and leaves the session in the map, so a test can see what was closed
        // without the set of sessions changing under the code.
        hooks.closePrivateMeshSession = [this](std::string id, std::string reason) -> QCoro::Task<void> {
            meshCloses.emplace_back(id, reason);
            co_return;
        };
        hooks.directSessions = [this] { return directs; };
        hooks.removeLink = [this](const std::string& link) { removedLinks.push_back(link); };
        // Contact b, unverified, reached over the mesh under alias "b".
        addPeer("b", "contact-b");
        addContact("contact-b", "fp");
        // The prefix marks the contact as reached over the mesh; a "lan:" endpoint in its place
        // yields no offer.
        endpoints["contact-b"] = "mesh:b";
        localAlias = "z";
    }
    void TearDown() override {
        // The consent object goes first because it was built on the requests object.
        consent.reset();
        requests.reset();
        PairingWorld::TearDown();
    }

    // The session is not registered anywhere. The caller decides whether it becomes a mesh session
    // or a direct one, which is what expiry and resumption look at.
    std::shared_ptr<FakePairingSession> connectedSession(const std::string& peer) {
        auto session = std::make_shared<FakePairingSession>();
        session->isConnected = true;
        session->authenticated = peer;
        return session;
    }

    std::unique_ptr<PairingRequests> requests;
    std::unique_ptr<ConversationConsent> consent;
    std::map<std::string, std::string> endpoints;
    // Only whether the pointer is null matters to these tests; the integer behind it is never
    // read.
    std::shared_ptr<const void> metadata = std::make_shared<int>(0);
    bool textSessionUp = false;
    std::map<std::string, std::shared_ptr<FakePairingSession>> meshSessions;
    std::vector<DirectSessionEntry> directs;
    std::vector<std::pair<std::string, std::string>> meshCloses;
    std::vector<std::string> removedLinks;
};

TEST_F(ConversationConsentTest, AnOfferRequestsOnceAndIsWaitedFor) {
    auto offer = consent->captureConversationOffer("contact-b");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->fingerprint, "fp");
    // Capturing alone asks for nothing, so there is nothing to wait for yet.
    EXPECT_FALSE(consent->waitingForConversationConsent("contact-b"));
    EXPECT_TRUE(run(offer->request()));
    ASSERT_EQ(sent.size(), 1u);
    // The offer is filed under the alias "b" but names the contact it was made for, so it can be
    // matched if the alias later leads elsewhere.
    EXPECT_EQ(requests->conversationOffers.at("b")->peer, "contact-b");
    EXPECT_TRUE(consent->waitingForConversationConsent("contact-b"));
    // While an offer is outstanding the contact is waited for, so the screen is not also told to
    // resume the conversation.
    EXPECT_FALSE(consent->needsConversationResumption("contact-b"));
    // Later calls do nothing.
    EXPECT_FALSE(run(offer->request()));
    EXPECT_EQ(sent.size(), 1u);
    // The offer stops holding once the contact generation moves.
    state.raiseContactGeneration("contact-b");
    EXPECT_FALSE(consent->waitingForConversationConsent("contact-b"));
}

TEST_F(ConversationConsentTest, NoOfferOffTheMeshOrWhenItCannotHold) {
    struct Case {
        const char* name;
        std::function<void(ConversationConsentTest&)> arrange;
    };
    // Each case breaks one condition of an arrangement that otherwise gives an offer.
    const std::vector<Case> cases = {
        {"lan endpoint", [](auto& t) { t.endpoints["contact-b"] = "lan:10"; }},
        {"no metadata", [](auto& t) { t.metadata = nullptr; }},
        {"no known identity", [](auto& t) { t.state.knownIdentities = ContactFingerprints(); }},
        {"no consent", [](auto& t) { t.consented.clear(); }},
        {"alias suppressed", [](auto& t) { t.state.suppressedPeers.insert("b"); }},
        {"alias resolves elsewhere", [](auto& t) { t.authenticated["b"] = "contact-x"; }},
        {"text session already up", [](auto& t) { t.textSessionUp = true; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Copies everything the cases may touch. A new case that changes another field must add it
        // here and to the restoring assignment, or its change leaks into the cases after it.
        const auto saved = std::make_tuple(endpoints, metadata, state.knownIdentities.value(), consented,
                                           state.suppressedPeers, authenticated, textSessionUp);
        testCase.arrange(*this);
        EXPECT_FALSE(consent->captureConversationOffer("contact-b"));
        // The known identities are skipped in the tie because they are read through an accessor;
        // they are put back by a separate assignment from the third element.
        std::tie(endpoints, metadata, std::ignore, consented, state.suppressedPeers, authenticated, textSessionUp) =
            saved;
        state.knownIdentities = std::get<2>(saved);
    }
    // With everything restored an offer is possible again, so the refusals above came from the
    // cases themselves and not from a leftover change.
    EXPECT_TRUE(consent->captureConversationOffer("contact-b"));
}

TEST_F(ConversationConsentTest, AnOfferWaitsForAPendingOpeningWithinItsBudget) {
    SharedResult<void> opening;
    hooks.pendingMeshOpening = [&](std::string) -> std::optional<QCoro::Task<void>> { return awaitResult(opening); };
    auto offer = consent->captureConversationOffer("contact-b");
    ASSERT_TRUE(offer);
    // Held as a shared result because the request must stay suspended on the opening while the
    // clock moves.
    auto requested = SharedResult<bool>::fromTask(offer->request());
    advance(10s);
    settle();
    // The whole budget went on the opening: nothing is asked.
    ASSERT_TRUE(requested.isFinished());
    EXPECT_FALSE(requested.value());
    EXPECT_TRUE(sent.empty());
    // The opening ends at last, so the wait that lost to the budget runs to its end instead of
    // staying suspended in a frame that nothing owns.
    EXPECT_TRUE(opening.complete());
    settle();
    // The late end of the opening must not revive the request: it has already answered false, and
    // sending now would contradict that.
    EXPECT_TRUE(sent.empty());
}

TEST_F(ConversationConsentTest, ARenewalRunsOnceAndOnlyOnAForegroundGesture) {
    // A renewal is meant for a conversation whose consent has lapsed, so the consent given by the
    // fixture is removed first.
    consented.clear();
    auto renewal = consent->captureConversationRenewal("contact-b");
    ASSERT_TRUE(renewal);
    foreground = false;
    // An attempt refused for lack of foreground, or for a gesture that no longer holds, does not
    // use up the renewal. Of the four calls the first two are refused, the third sends, and the
    // fourth finds it spent.
    EXPECT_FALSE(run((*renewal)([] { return true; })));
    foreground = true;
    EXPECT_FALSE(run((*renewal)([] { return false; })));
    EXPECT_TRUE(run((*renewal)([] { return true; })));
    ASSERT_EQ(sent.size(), 1u);
    // The clock has not moved, so the recorded request time is exactly the start of the test.
    EXPECT_EQ(requests->requestedConversationTimes.at("b"), kPairingTestStart);
    EXPECT_FALSE(run((*renewal)([] { return true; })));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ConversationConsentTest, ARenewalGivesUpWhenTheMeshPeerWasReplaced) {
    consented.clear();
    auto renewal = consent->captureConversationRenewal("contact-b");
    ASSERT_TRUE(renewal);
    // The alias and the contact stay the same and only the handle is new. The renewal is bound to
    // the peer it was captured for, so a matching alias is not enough.
    peers["b"].handle = std::make_shared<int>(1);
    EXPECT_FALSE(run((*renewal)([] { return true; })));
    EXPECT_TRUE(sent.empty());
}

TEST_F(ConversationConsentTest, AVerifiedContactNeverNeedsResumptionNorShowsAnExpiredConsent) {
    consented.clear();
    hooks.temporaryRecognitionExpired = [](const std::string&) { return true; };
    // Both predicates are first shown to be true for the unverified contact, so the later false
    // answers can only come from the verification.
    EXPECT_TRUE(consent->needsConversationResumption("contact-b"));
    EXPECT_TRUE(consent->hasExpiredConversationConsent("contact-b"));
    auto verified = state.verifiedIdentities.value();
    verified.set("contact-b", "fp");
    state.verifiedIdentities = verified;
    EXPECT_FALSE(consent->needsConversationResumption("contact-b"));
    EXPECT_FALSE(consent->hasExpiredConversationConsent("contact-b"));
    EXPECT_FALSE(consent->captureConversationRenewal("contact-b"));
}

// A session still being admitted is linked to the mesh before its consent
// is recorded: expiring it then closed every new conversation whose
// admission met a maintenance pass or a LAN refresh.
TEST_F(ConversationConsentTest, ExpiryClosesSessionsWithoutConsentButSparesRelayAdmittedAndAdmittingOnes) {
    consented.clear();
    // contact-c keeps its consent, so its mesh session must survive the pass that closes the one
    // of contact-b.
    consented.insert("contact-c");
    meshSessions["contact-b"] = connectedSession("contact-b");
    meshSessions["contact-c"] = connectedSession("contact-c");
    const auto lapsed = connectedSession("contact-b");
    const auto relay = connectedSession("contact-b");
    const auto unlinked = connectedSession("contact-b");
    const auto admitting = connectedSession("contact-b");
    // All four sessions belong to the contact without consent and differ only in their flags. The
    // first is linked, not admitted by a relay and not being admitted, and it alone may be closed.
    // Rows that leave out the last flag take its default.
    directs = {{"lan:1", lapsed, true, false},
               {"lan:2", relay, true, true},
               {"lan:3", unlinked, false, false},
               {"lan:4", admitting, true, false, true}};
    consent->expireConversationConsents();
    // Mesh closings are tasks, so pending work is run before the records are read.
    settle();
    EXPECT_EQ(meshCloses,
              (std::vector<std::pair<std::string, std::string>>{{"contact-b", "Conversation consent expired"}}));
    EXPECT_EQ(lapsed->closeReasons, std::vector<std::string>{"Conversation consent expired"});
    EXPECT_TRUE(relay->closeReasons.empty());
    EXPECT_TRUE(unlinked->closeReasons.empty());
    EXPECT_TRUE(admitting->closeReasons.empty());
    // Closing a direct session also takes its link off the mesh; the links of the spared sessions
    // stay.
    EXPECT_EQ(removedLinks, std::vector<std::string>{"lan:1"});
}

TEST_F(ConversationConsentTest, AResumedSessionCountsWhileItIsConnected) {
    auto session = connectedSession("contact-b");
    meshSessions["contact-b"] = session;
    // A connected session alone is not a resumed conversation; it must also have been marked.
    EXPECT_FALSE(consent->conversationResumed("contact-b"));
    const auto revision = state.pairingRevision();
    consent->markConversationResumed(session);
    // The revision has to move, or whoever watches it would not learn that the answer changed.
    EXPECT_GT(state.pairingRevision(), revision);
    EXPECT_TRUE(consent->conversationResumed("contact-b"));
    // The mark is still there, but a closing session no longer counts, so the answer follows the
    // session's present condition.
    session->isClosing = true;
    EXPECT_FALSE(consent->conversationResumed("contact-b"));

    // The mark does not keep its session.
    const std::weak_ptr<FakePairingSession> watched = session;
    // Both owners, the map and the local pointer, must let go before the weak pointer can show
    // whether the mark holds a reference.
    meshSessions.clear();
    session.reset();
    EXPECT_TRUE(watched.expired());
}

// The service hands out a new view of a secure session on every call: the
// mark is on the session, and it neither keeps the session nor outlives it.
TEST_F(ConversationConsentTest, AResumedSecureSessionIsFoundThroughAnyViewOfIt) {
    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    auto links = InMemoryFrameLink::createPair();
    // The third session gets a link pair of its own, so it cannot disturb the exchange between the
    // first two. It is never started and serves only as a different session to mark.
    auto otherLinks = InMemoryFrameLink::createPair();
    const ProtocolClockFunction clock = [this] { return hooks.now(); };
    auto local = std::make_shared<SecureSession>(timers, clock, *links.first, alice.device, true, alice.privateProfile,
                                                 alice.discovery, alice.publicProfile);
    auto remote = std::make_shared<SecureSession>(timers, clock, *links.second, bob.device, false, bob.privateProfile,
                                                  bob.discovery, bob.publicProfile);
    auto other = std::make_shared<SecureSession>(timers, clock, *otherLinks.first, alice.device, true,
                                                 alice.privateProfile, alice.discovery, alice.publicProfile);
    run(local->start());
    run(remote->start());
    settle();
    // Both ends have to consent before the session is connected, and only a connected session can
    // count as resumed.
    run(local->consent());
    run(remote->consent());
    settle();
    ASSERT_EQ(local->state(), SessionState::connected);

    std::shared_ptr<SecureSession> current = local;
    // Looks up the current session at each call and wraps it anew, so the view that was marked and
    // the view that is later asked about are different objects over one session.
    hooks.privateMeshSession = [&current](const std::string&) { return SecureSessionView::of(current.get()); };
    consent->markConversationResumed(SecureSessionView::of(other.get()));
    EXPECT_FALSE(consent->conversationResumed("contact-b")) << "another session was marked";
    consent->markConversationResumed(SecureSessionView::of(local.get()));
    EXPECT_TRUE(consent->conversationResumed("contact-b"));

    // A QPointer turns null when its object is destroyed and does not own it, so it can watch the
    // session without affecting its lifetime.
    const QPointer<SecureSession> watched = local.get();
    current.reset();
    local.reset();
    settle();
    EXPECT_TRUE(watched.isNull()) << "the mark kept the session";
}

TEST_F(ConversationConsentTest, OrdinaryGesturesNeedAnOrdinarySession) {
    // The first fact must be true and the other four false. Each set in the loop below flips
    // exactly one of them, and each flip alone is enough to refuse the gesture.
    const ConsentGestureFacts ordinary{true, false, false, false, false};
    EXPECT_EQ(consent->ordinaryConsentGesture(ordinary, kPairingTestStart), kPairingTestStart);
    for (auto facts :
         {ConsentGestureFacts{false, false, false, false, false}, ConsentGestureFacts{true, true, false, false, false},
          ConsentGestureFacts{true, false, true, false, false}, ConsentGestureFacts{true, false, false, true, false},
          ConsentGestureFacts{true, false, false, false, true}}) {
        EXPECT_FALSE(consent->canRecordOrdinaryConsentGesture(facts));
    }
    // The restriction outweighs the facts: the same gesture that returned its time above now
    // returns nothing.
    restricted = true;
    EXPECT_FALSE(consent->ordinaryConsentGesture(ordinary, kPairingTestStart));
}

}  // namespace
}  // namespace ulvox::test
