// Contact revocation and request refusal: a revoked contact leaves no trace
// and no session that could still speak, even when a collaborator fails on
// the way; declining, resetting and blocking a request each against a wave
// request and a connected session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Records every call; the step named in `failing` throws.
class FakeCollaborators final : public RevocationCollaborators {
public:
    bool hasHotspotApprovals() const override { return true; }
    // This call and the next two only record themselves. They do not look at the failing name, so
    // they cannot be made to throw.
    void revokeHotspotApprovals(const std::string& id) override { calls.push_back("hotspot " + id); }
    void clearResumeCapabilities(const std::string& id) override { calls.push_back("resume " + id); }
    void withdrawIntroductions(const std::string& id) override { calls.push_back("introductions " + id); }
    QCoro::Task<void> withdrawDeferredPrekeys(std::string fingerprint) override {
        return step("prekeys " + fingerprint, "prekeys");
    }
    bool hasFastLaneCoordinator() const override { return true; }
    QCoro::Task<void> revokeFastLanes(std::string id) override { return step("fast lanes " + id, "fast lanes"); }
    QCoro::Task<void> revokeFileAccess(std::string id) override { return step("file access " + id, "file access"); }
    QCoro::Task<void> unregisterConnection(std::string id) override { return step("unregister " + id, "unregister"); }
    QCoro::Task<void> forgetContact(std::string id) override { return step("forget " + id, "forget"); }
    QCoro::Task<void> removeTrustedPeer(std::string id) override { return step("trusted " + id, "trusted"); }
    QCoro::Task<void> deleteMeshPeerPins() override { return step("pins", "pins"); }
    QCoro::Task<void> refreshPeers() override { return step("refresh", "refresh"); }
    QCoro::Task<void> addToBlacklist(std::string id) override { return step("blacklist " + id, "blacklist"); }

    // The recorded call carries the id, while the short name is what is compared and put in the
    // error. Forgetting contact-b records "forget contact-b", and with failing set to "forget" it
    // throws "forget failed". Recording comes first, so a failed step still counts as reached.
    QCoro::Task<void> step(std::string call, std::string name) {
        calls.push_back(call);
        if (failing == name) throw StateError(name + " failed");
        co_return;
    }

    // Also read by the mesh close, announce and identity change hooks of the fixture, so one
    // string selects a failure in either place. Blank means that nothing fails.
    std::string failing;
    std::vector<std::string> calls;
};

class ContactRevocationTest : public PairingWorld {
public:
    // The revocation is built from the requests object, so that one has to exist first. The hooks
    // are assigned after both were constructed, and the tests depend on those later assignments
    // being seen.
    void SetUp() override {
        PairingWorld::SetUp();
        requests = std::make_unique<PairingRequests>(state, hooks);
        revocation = std::make_unique<ContactRevocation>(state, *requests, hooks, collaborators);
        hooks.closePrivateMeshSession = [this](std::string id, std::string reason) -> QCoro::Task<void> {
            meshCloses.emplace_back(id, reason);
            if (collaborators.failing == "mesh close") throw StateError("mesh close failed");
            co_return;
        };
        hooks.directSessions = [this] { return directs; };
        // Only notes the session and leaves it open, so retiring can be told apart from closing,
        // which shows up in the close reasons of the session.
        hooks.retireWaveRequest = [this](SessionHandle session) -> QCoro::Task<void> {
            retiredWaveSessions.push_back(session);
            co_return;
        };
        hooks.announceProfile = [this]() -> QCoro::Task<void> {
            ++announcements;
            if (collaborators.failing == "announce") throw StateError("announce failed");
            co_return;
        };
        hooks.removeInviteCooldown = [this](const std::string& key) { cooldownsRemoved.push_back(key); };
        // Throws directly instead of through a task, and does so before recording. After this
        // failure the list of retired changes stays empty, unlike the mesh close and announce
        // hooks, which record first.
        hooks.retireContactIdentityChange = [this](const std::string& id) {
            if (collaborators.failing == "identity change") throw StateError("identity change failed");
            retiredChanges.push_back(id);
        };
    }
    // Taken down in the reverse order of construction, because the revocation was given a
    // reference to the requests object.
    void TearDown() override {
        revocation.reset();
        requests.reset();
        PairingWorld::TearDown();
    }

    // Contact b: verified, consented, chosen, with a request, a direct
    // session, a mesh pairing under alias "b" and a private mesh session.
    void befriendB() {
        addPeer("b", "contact-b");
        addContact("contact-b", "fp");
        // The set of verified identities is read out, changed as a copy and assigned back whole.
        auto verified = state.verifiedIdentities.value();
        verified.set("contact-b", "fp");
        state.verifiedIdentities = verified;
        state.consentDeadlines["contact-b"] = kPairingTestStart + 1h;
        state.recognitionChoices = std::map<std::string, bool>{{"contact-b", true}};
        requests->verificationsUnderWay = std::vector<std::string>{"contact-b"};
        direct = session("contact-b", true);
        directs = {{"lan:1", direct, true, false}};
        // The mesh pairing is authenticated as the same contact but is not connected, and it is
        // filed under the alias "b" and not under the contact id.
        pairing = session("contact-b", false);
        pairingSessions["b"] = pairing;
        requests->outgoingRequests.insert("b");
    }

    static std::shared_ptr<FakePairingSession> session(std::optional<std::string> peer, bool connected) {
        auto made = std::make_shared<FakePairingSession>();
        made->authenticated = std::move(peer);
        made->isConnected = connected;
        return made;
    }

    // Call it only after befriendB, since it dereferences the direct session, and after settle, so
    // that work started in the background has finished. It checks that the collaborator calls were
    // made but not their order.
    void expectNoTraceOfB() {
        EXPECT_FALSE(state.knownIdentities.value().contains("contact-b"));
        EXPECT_FALSE(state.verifiedIdentities.value().contains("contact-b"));
        EXPECT_FALSE(state.consentDeadlines.contains("contact-b"));
        EXPECT_FALSE(state.recognitionChoices.value().contains("contact-b"));
        // Looks for the contact id only. A declined request may still leave the alias "b"
        // suppressed without failing here.
        EXPECT_FALSE(state.suppressedPeers.contains("contact-b"));
        EXPECT_TRUE(requests->verificationsUnderWay.value().empty());
        EXPECT_FALSE(pairingSessions.contains("b"));
        EXPECT_FALSE(requests->outgoingRequests.contains("b"));
        // The whole list is compared, so a second close, or one with another reason, fails as
        // well. The same holds for the private mesh session.
        EXPECT_EQ(direct->closeReasons, std::vector<std::string>{"Pairing revoked"});
        EXPECT_EQ(meshCloses, (std::vector<std::pair<std::string, std::string>>{{"contact-b", "Pairing revoked"}}));
        for (const auto* call :
             {"forget contact-b", "trusted contact-b", "prekeys fp", "pins", "unregister contact-b"}) {
            EXPECT_NE(std::find(collaborators.calls.begin(), collaborators.calls.end(), call),
                      collaborators.calls.end())
                << call;
        }
    }

    FakeCollaborators collaborators;
    std::unique_ptr<PairingRequests> requests;
    std::unique_ptr<ContactRevocation> revocation;
    std::vector<DirectSessionEntry> directs;
    std::shared_ptr<FakePairingSession> direct;
    std::shared_ptr<FakePairingSession> pairing;
    std::vector<std::pair<std::string, std::string>> meshCloses;
    std::vector<SessionHandle> retiredWaveSessions;
    std::vector<std::string> cooldownsRemoved;
    std::vector<std::string> retiredChanges;
    int announcements = 0;
};

TEST_F(ContactRevocationTest, ResetLeavesNoTraceAndClosesEverySession) {
    befriendB();
    // Read before the reset, as the test expects the reset to raise it by exactly one.
    const auto generation = state.contactGeneration("contact-b");
    run(revocation->resetPairing("contact-b"));
    settle();
    expectNoTraceOfB();
    EXPECT_EQ(state.contactGeneration("contact-b"), generation + 1);
    EXPECT_EQ(retiredChanges, std::vector<std::string>{"contact-b"});
    // The cooldown is lifted under both names the contact goes by, first the alias and then the
    // contact id.
    EXPECT_EQ(cooldownsRemoved, (std::vector<std::string>{"b", "contact-b"}));
    EXPECT_EQ(announcements, 1);
    // The peers are refreshed after the other collaborator calls, at a point where the contact is
    // already gone from them.
    EXPECT_EQ(collaborators.calls.back(), "refresh");
    EXPECT_TRUE(retiredWaveSessions.empty());
}

class RevocationStepFailureTest : public ContactRevocationTest, public ::testing::WithParamInterface<const char*> {};

// The parameter serves twice, as the step to fail and as the start of the expected message: "pins"
// leads to "pins failed". One step fails per run, and the full set of removals is still expected.
TEST_P(RevocationStepFailureTest, EveryStepStillRunsAndTheFirstFailureReachesTheCaller) {
    befriendB();
    collaborators.failing = GetParam();
    expectTaskError<StateError>(revocation->resetPairing("contact-b"), std::string(GetParam()) + " failed");
    settle();
    expectNoTraceOfB();
    // This holds even when refresh is the failing step, because the fake records a call before it
    // throws.
    EXPECT_EQ(collaborators.calls.back(), "refresh");
}

// These names must equal the strings the fakes compare with, letter for letter, spaces included.
// With a misspelt one nothing would throw, and the expected error would be missing.
INSTANTIATE_TEST_SUITE_P(WaitedSteps, RevocationStepFailureTest,
                         ::testing::Values("identity change", "fast lanes", "file access", "mesh close", "unregister",
                                           "forget", "trusted", "prekeys", "pins", "announce", "refresh"));

// Unlike the waited steps, a failure to close the direct session does not reach the caller: run is
// used here without expecting an error. The attempt is still recorded with its reason.
TEST_F(ContactRevocationTest, AFailingDirectCloseIsIgnored) {
    befriendB();
    direct->failClose = true;
    run(revocation->resetPairing("contact-b"));
    settle();
    EXPECT_FALSE(state.knownIdentities.value().contains("contact-b"));
    EXPECT_EQ(direct->closeReasons, std::vector<std::string>{"Pairing revoked"});
}

// Both sessions of contact b are turned into unconnected wave requests. They are then handed to
// the retire hook, which gives the two entries, and neither is closed or dropped by the
// revocation.
TEST_F(ContactRevocationTest, AnOpenWaveRequestIsOnlyRetired) {
    befriendB();
    direct->isConnected = false;
    direct->sociable = true;
    direct->waveBand = true;
    pairing->sociable = true;
    pairing->pairingCode = false;
    run(revocation->resetPairing("contact-b"));
    settle();
    EXPECT_TRUE(direct->closeReasons.empty());
    EXPECT_EQ(retiredWaveSessions.size(), 2u);
    // The mesh pairing stays with its wave.
    EXPECT_TRUE(pairingSessions.contains("b"));
}

struct RequestRefusal {
    const char* name;
    bool wave;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes a failing case print its name instead of the bytes of the struct.
void PrintTo(const RequestRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class RequestRefusalTest : public ContactRevocationTest, public ::testing::WithParamInterface<RequestRefusal> {
public:
    // A request from alias "b", authenticated as contact b: a wave request
    // not yet connected, or a connected session.
    std::shared_ptr<FakePairingSession> requestFromB() {
        befriendB();
        auto made = session("contact-b", !GetParam().wave);
        made->hello = pairingProfile("b");
        made->sociable = GetParam().wave;
        made->waveBand = GetParam().wave;
        return made;
    }
};

TEST_P(RequestRefusalTest, DeclineRevokesAnotherAuthenticatedPeerUnlessItIsAWave) {
    auto request = requestFromB();
    run(revocation->declineConversation(request));
    settle();
    // The name suppressed is the one from the hello, not the authenticated contact id.
    EXPECT_TRUE(state.suppressedPeers.contains("b"));
    // A wave is retired without a decline and the contact stays known. A connected request is
    // declined once and the contact behind it is revoked.
    if (GetParam().wave) {
        EXPECT_EQ(request->declines, 0);
        EXPECT_EQ(retiredWaveSessions.size(), 1u);
        EXPECT_TRUE(state.knownIdentities.value().contains("contact-b"));
    } else {
        EXPECT_EQ(request->declines, 1);
        expectNoTraceOfB();
    }
}

// Resetting revokes the contact for both kinds of request, whereas declining spares it for a wave.
// Only the farewell to the request differs: a wave is retired with no decline, a connected session
// is declined once.
TEST_P(RequestRefusalTest, ResetDeclinesOrRetiresAndRevokesTheContact) {
    auto request = requestFromB();
    run(revocation->resetRequest(request));
    settle();
    EXPECT_EQ(request->declines, GetParam().wave ? 0 : 1);
    EXPECT_EQ(retiredWaveSessions.empty(), !GetParam().wave);
    expectNoTraceOfB();
}

// The blacklist entry is made before any other collaborator call and uses the authenticated id.
// Here a wave is both declined and retired, while a connected session is only declined.
TEST_P(RequestRefusalTest, BlockBlacklistsDeclinesAndRevokes) {
    auto request = requestFromB();
    run(revocation->blockRequest(request));
    settle();
    EXPECT_EQ(collaborators.calls.front(), "blacklist contact-b");
    EXPECT_EQ(request->declines, 1);
    EXPECT_EQ(retiredWaveSessions.empty(), !GetParam().wave);
    expectNoTraceOfB();
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestRefusalTest,
                         ::testing::Values(RequestRefusal{"wave", true}, RequestRefusal{"connected", false}));

// No contact or peer was set up for this id. Comparing the complete list of calls shows that
// nothing beyond the blacklist entry took place, and the missing announcement confirms it.
TEST_F(ContactRevocationTest, BlockingAPeerWithoutAContactDoesNotRevoke) {
    auto request = session("stranger", true);
    run(revocation->blockRequest(request));
    EXPECT_EQ(collaborators.calls, std::vector<std::string>{"blacklist stranger"});
    EXPECT_EQ(request->declines, 1);
    EXPECT_EQ(announcements, 0);
}

// The hello and the authenticated id name the same contact here. The request is declined and the
// contact suppressed, but it stays known, in contrast to the connected case above where the hello
// says "b".
TEST_F(ContactRevocationTest, DecliningTheContactItselfDoesNotRevokeIt) {
    befriendB();
    auto request = session("contact-b", true);
    request->hello = pairingProfile("contact-b");
    run(revocation->declineConversation(request));
    EXPECT_EQ(request->declines, 1);
    EXPECT_TRUE(state.suppressedPeers.contains("contact-b"));
    EXPECT_TRUE(state.knownIdentities.value().contains("contact-b"));
    EXPECT_EQ(announcements, 0);
}

}  // namespace
}  // namespace ulvox::test
