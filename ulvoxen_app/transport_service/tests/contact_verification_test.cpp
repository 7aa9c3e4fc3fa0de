// Verification requests, clearing a verification and switching recognition:
// the requests that do nothing, the 30-second wait for a pairing slot and
// what ends it, and what clearing and switching do to the contact state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvoxen_app/transport_service/contacts/contact_verification.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::ContactVerification;
using transport::VerificationHooks;

// Builds a ContactVerification over the PairingRequests and state that PairingWorld supplies, then
// checks what each operation leaves behind. The recording steps append a line to one shared list,
// so a test can compare both which steps ran and in what order. A request shows up in two records
// of PairingRequests, the verifications under way and the ones still waiting for a slot, and the
// tests read both. Waiting tests must fill the slots before they make the request, then move the
// test clock or signal a slot to end the wait.
class ContactVerificationTest : public PairingWorld {
public:
    void SetUp() override {
        PairingWorld::SetUp();
        requests = std::make_unique<PairingRequests>(state, hooks);
        verification = std::make_unique<ContactVerification>(state, *requests, hooks, steps, timers);
        const auto record = [this](std::string step) { calls.push_back(std::move(step)); };
        steps.clearDiscoveryVerification = [record](std::string id) -> QCoro::Task<void> {
            record("discovery cleared " + id);
            co_return;
        };
        steps.setDiscoveryRecognition = [record](std::string id, bool on) -> QCoro::Task<void> {
            record("discovery recognition " + id + (on ? " on" : " off"));
            co_return;
        };
        steps.removeTrustedPeer = [record](std::string id) -> QCoro::Task<void> {
            record("untrusted " + id);
            co_return;
        };
        // Reports the alias of every session in the fixture, whatever contact is asked about. A
        // test that clears a verification should therefore hold just the sessions it expects to
        // lose.
        steps.verificationPairings = [this](const std::string&) {
            std::vector<std::string> aliases;
            for (const auto& [alias, session] : pairingSessions) aliases.push_back(alias);
            return aliases;
        };
        steps.expireConversationConsents = [record] { record("consents expired"); };
        steps.announceProfile = [record]() -> QCoro::Task<void> {
            record("announced");
            co_return;
        };
        steps.refreshPeers = [record]() -> QCoro::Task<void> {
            record("refreshed");
            co_return;
        };
        steps.withdrawIntroductions = [record](const std::string& id) { record("introductions " + id); };
        steps.withdrawDeferredPrekeys = [record](std::string fingerprint) -> QCoro::Task<void> {
            record("prekeys " + fingerprint);
            co_return;
        };
        steps.unregisterConnection = [record](const std::string& id) { record("unregistered " + id); };
        steps.closeDirectSessions = [record](const std::string& id, const std::string& reason) {
            record("closed " + id + ": " + reason);
        };
        // The contact "bob" is paired and reachable under the alias "z".
        addContact("bob", "fp-bob");
        addPeer("z", "bob");
    }
    void TearDown() override {
        // Taken down in the reverse of the order in SetUp, since the verification was built on the
        // requests object and both were built on the world's state.
        verification.reset();
        requests.reset();
        PairingWorld::TearDown();
    }

    // Returns a copy, so a list taken before an action stays as it was and can be compared with a
    // later one.
    std::vector<std::string> underWay() const { return requests->verificationsUnderWay.value(); }
    // Edits a copy of the verified identities and assigns the whole set back. The fingerprint
    // follows the pattern SetUp uses for the known contact: "bob" gives "fp-bob", so the verified
    // and known entries agree.
    void verify(const std::string& id) {
        auto verified = state.verifiedIdentities.value();
        verified.set(id, "fp-" + id);
        state.verifiedIdentities = std::move(verified);
    }
    // Four other pairings hold every slot.
    void fillSlots() {
        // None of these aliases is "z", so a pairing that starts for bob cannot be mistaken for
        // one of the sessions holding the slots.
        for (const char* alias : {"p1", "p2", "p3", "p4"})
            pairingSessions[alias] = std::make_shared<FakePairingSession>();
    }
    void freeSlot() {
        // The session must go before the signal: a request woken while four sessions were still
        // present would find no slot to take.
        pairingSessions.erase("p1");
        requests->signalPairingSlot();
    }
    // Keeps the request as a result that can stay unfinished while the test moves the clock, and
    // that can be read afterwards for its error.
    SharedResult<void> request(const std::string& id = "bob") {
        return SharedResult<void>::fromTask(verification->requestVerification(id));
    }

    VerificationHooks steps;
    std::unique_ptr<PairingRequests> requests;
    std::unique_ptr<ContactVerification> verification;
    std::vector<std::string> calls;
};

struct NoOpRequest {
    const char* name;
    std::function<void(ContactVerificationTest&)> arrange;
};

// GoogleTest calls this to describe a parameter in its output; without it a struct like this is
// printed as raw bytes.
void PrintTo(const NoOpRequest& c, std::ostream* out) { *out << c.name; }

class NoOpRequestTest : public ContactVerificationTest, public ::testing::WithParamInterface<NoOpRequest> {};

TEST_P(NoOpRequestTest, ChangesNothingAndRaisesNothing) {
    GetParam().arrange(*this);
    // Taken after the arrangement because one row puts bob on the list itself. There the list must
    // stay {"bob"}, with no second entry and no removal; in the other rows it must stay empty.
    const auto before = underWay();
    run(verification->requestVerification("bob"));
    EXPECT_EQ(underWay(), before);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(requests->requestedVerifications.empty());
}

const std::vector<NoOpRequest> kNoOpRequests = {
    NoOpRequest{"NoConversationConsent", [](auto& t) { t.consented.erase("bob"); }},
    NoOpRequest{"AlreadyVerified", [](auto& t) { t.verify("bob"); }},
    NoOpRequest{"AlreadyUnderWay",
                [](auto& t) { t.requests->verificationsUnderWay = std::vector<std::string>{"bob"}; }}};

// GoogleTest accepts only letters, digits and underscores in a parameterised test name, and each
// name must be unique within the suite. Other characters become underscores, so two rows that
// differ only in punctuation would collide.
std::string noOpName(const ::testing::TestParamInfo<NoOpRequest>& row) {
    std::string name = row.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Verification, NoOpRequestTest, ::testing::ValuesIn(kNoOpRequests), noOpName);

TEST_F(ContactVerificationTest, AFreeSlotStartsTheVerificationPairingAtOnce) {
    run(verification->requestVerification("bob"));
    ASSERT_EQ(started.size(), 1u);
    // The pairing is addressed to the alias the contact is reached under, not to the contact id
    // that was passed in.
    EXPECT_EQ(started[0].alias, "z");
    EXPECT_TRUE(started[0].verificationOnly);
    // Under way until the pairing's request ends.
    EXPECT_EQ(underWay(), std::vector<std::string>{"bob"});
    EXPECT_TRUE(requests->requestedVerifications.empty());
}

TEST_F(ContactVerificationTest, WithoutAReachablePeerTheContactIsUnavailable) {
    // The contact stays known, consented and unverified; only the route to its alias goes, so the
    // error comes from reachability alone.
    routes.erase("z");
    expectTaskError<StateError>(verification->requestVerification("bob"), transport::kContactUnavailable);
    // A failed request must take itself off the list. If bob stayed there, the next attempt would
    // count as already under way and do nothing.
    EXPECT_TRUE(underWay().empty());
}

TEST_F(ContactVerificationTest, ARequestWaitsForAFreedSlot) {
    fillSlots();
    const auto waiting = request();
    // Ten seconds is well inside the 30-second wait, so the request is still pending and still
    // recorded as waiting.
    advance(10s);
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_TRUE(requests->requestedVerifications.contains("bob"));
    freeSlot();
    settle();
    ASSERT_TRUE(waiting.isFinished());
    // Reading the value rethrows an error the request ended with, so this separates success from
    // merely having finished.
    EXPECT_NO_THROW(waiting.value());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(requests->requestedVerifications.contains("bob"));
}

// One way for a slot wait to end. The change is applied five seconds into the wait, and the clock
// then moves on by the row's own duration.
struct SlotWaitEnd {
    const char* name;
    std::function<void(ContactVerificationTest&)> during;
    std::chrono::milliseconds after;
    // Empty: the request finishes without a pairing.
    std::string error;
};

void PrintTo(const SlotWaitEnd& c, std::ostream* out) { *out << c.name; }

class SlotWaitEndTest : public ContactVerificationTest, public ::testing::WithParamInterface<SlotWaitEnd> {};

TEST_P(SlotWaitEndTest, EndsTheRequestWithoutAPairing) {
    fillSlots();
    const auto waiting = request();
    advance(5s);
    GetParam().during(*this);
    // The timeout row reaches 5 s + 30 s = 35 s, past the limit. The other rows reach 5 s + 1 s =
    // 6 s, so their end must come from the signal and not from the timeout.
    advance(GetParam().after);
    settle();
    ASSERT_TRUE(waiting.isFinished());
    const Outcome outcome = run(captureOutcome(waiting));
    EXPECT_EQ(outcome.message, GetParam().error);
    // Whatever ended the wait, neither record may keep bob, or a later request would be blocked by
    // one that is already over.
    EXPECT_EQ(std::ranges::count(underWay(), "bob"), 0);
    EXPECT_FALSE(requests->requestedVerifications.contains("bob"));
    EXPECT_TRUE(started.empty());
}

// No row removes a session, so the slots stay full throughout. In the signalled rows the request
// therefore ends because it checks the contact again on waking, not because it got a slot. Each
// row makes its change before signalling, so the woken request sees it.
const std::vector<SlotWaitEnd> kSlotWaitEnds = {
    SlotWaitEnd{"ThirtySecondsPass", [](auto&) {}, 30s, transport::kVerificationBusy},
    SlotWaitEnd{"VerifiedMeanwhile",
                [](auto& t) {
                    t.verify("bob");
                    t.requests->signalPairingSlot();
                },
                1s, ""},
    SlotWaitEnd{"ContactGenerationMoved",
                [](auto& t) {
                    t.state.raiseContactGeneration("bob");
                    t.requests->signalPairingSlot();
                },
                1s, transport::kConversationConsentUnavailable},
    SlotWaitEnd{"VerificationGenerationMoved",
                [](auto& t) {
                    // Moves only the verification generation and leaves the contact generation
                    // alone, which shows that a waiting request is bound to both.
                    t.state.verificationGenerations["bob"] += 1;
                    t.requests->signalPairingSlot();
                },
                1s, transport::kConversationConsentUnavailable},
    SlotWaitEnd{"ConsentEnded",
                [](auto& t) {
                    t.consented.erase("bob");
                    t.requests->signalPairingSlot();
                },
                1s, transport::kConversationConsentUnavailable}};

std::string slotWaitName(const ::testing::TestParamInfo<SlotWaitEnd>& row) {
    std::string name = row.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Verification, SlotWaitEndTest, ::testing::ValuesIn(kSlotWaitEnds), slotWaitName);

TEST_F(ContactVerificationTest, ClearingAnUnknownContactDoesNothing) {
    run(verification->clearVerification("stranger"));
    EXPECT_TRUE(calls.empty());
    // Clearing must not start a generation for a contact that does not exist; the count still
    // reads 0.
    EXPECT_EQ(state.verificationGeneration("stranger"), 0u);
}

TEST_F(ContactVerificationTest, ClearingAVerificationEndsItsPairingsAndReannounces) {
    verify("bob");
    pairingSessions["z"] = std::make_shared<FakePairingSession>();
    // Read after the arrangement, so the later comparison measures what clearing itself did. The
    // test asks for a higher revision, not for an exact number of steps.
    const auto revision = state.pairingRevision();
    run(verification->clearVerification("bob"));
    EXPECT_EQ(state.verificationGeneration("bob"), 1u);
    // Only the verification generation goes from 0 to 1. The contact generation stays at 0 and the
    // identity stays known, so the contact itself survives the loss of its verification.
    EXPECT_EQ(state.contactGeneration("bob"), 0u);
    EXPECT_FALSE(state.verifiedIdentities.value().contains("bob"));
    EXPECT_TRUE(state.knownIdentities.value().contains("bob"));
    EXPECT_TRUE(pairingSessions.empty());
    EXPECT_GT(state.pairingRevision(), revision);
    // The order matters here: the verification and the trust are withdrawn before the profile is
    // announced and the peers are refreshed.
    EXPECT_EQ(calls, (std::vector<std::string>{"discovery cleared bob", "untrusted bob", "consents expired",
                                               "announced", "refreshed"}));
}

TEST_F(ContactVerificationTest, SwitchingRecognitionOffRevokesWhatTheContactHeld) {
    // The deadline lies an hour ahead of the test's start, so its disappearance comes from the
    // switch and not from expiry.
    state.consentDeadlines["bob"] = kPairingTestStart + 1h;
    run(verification->setRecognition("bob", false));
    EXPECT_EQ(state.recognitionChoices.value().at("bob"), false);
    EXPECT_EQ(state.contactGeneration("bob"), 1u);
    EXPECT_FALSE(state.consentDeadlines.contains("bob"));
    // Prekeys are withdrawn by fingerprint while the other steps take the contact id. Everything
    // the contact held is withdrawn before the new choice is passed to discovery and announced.
    EXPECT_EQ(calls, (std::vector<std::string>{"introductions bob", "prekeys fp-bob", "unregistered bob",
                                               "closed bob: Recognition permission revoked",
                                               "discovery recognition bob off", "announced", "refreshed"}));
}

TEST_F(ContactVerificationTest, SwitchingRecognitionOnTouchesNothingElse) {
    state.consentDeadlines["bob"] = kPairingTestStart + 1h;
    run(verification->setRecognition("bob", true));
    EXPECT_EQ(state.recognitionChoices.value().at("bob"), true);
    // Granting recognition revokes nothing, so the generation stays at 0 and work bound to it
    // keeps holding. The same deadline that switching off removes is still there.
    EXPECT_EQ(state.contactGeneration("bob"), 0u);
    EXPECT_TRUE(state.consentDeadlines.contains("bob"));
    EXPECT_EQ(calls, (std::vector<std::string>{"discovery recognition bob on", "announced", "refreshed"}));
}

}  // namespace
}  // namespace ulvox::test
