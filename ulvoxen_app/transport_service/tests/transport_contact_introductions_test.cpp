// Contact introductions on the transport: the companion over the shared
// contact state, its introduction service on an in-memory history database,
// and hooks that stand for the rest of the transport (policy switches, known
// contacts, routes and a mesh path that records what it sends).
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/testing/introduction_parties.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::transport {
namespace {

// Every hook that depends on the test reads a field of the fixture when it is called, so a test
// changes policy by editing `blocked`, `muted`, `fastLanes` or `discoverable`, even after the
// companion exists. This device plays the presenter of the three parties; the other two are its
// contacts.
class TransportContactIntroductionsTest : public test::AsyncTest {
protected:
    void SetUp() override {
        test::runTask(database.open());
        IntroductionTransportHooks hooks;
        hooks.now = [this] { return now(); };
        hooks.warn = [this](const std::string& text) { warnings.push_back(text); };
        hooks.raiseRevision = [this] { ++revision; };
        hooks.open = [] { return true; };
        hooks.identityStored = [] { return true; };
        hooks.mayCommunicate = [] { return true; };
        hooks.contactsRestricted = [] { return false; };
        hooks.discoverable = [this] { return discoverable; };
        hooks.localDeviceId = [this] { return self().identity.id(); };
        hooks.blocked = [this](const std::string& peer) { return blocked.contains(peer); };
        hooks.mutedAuthor = [this](const std::string& peer) { return muted.contains(peer); };
        // Only the presence of an entry counts here; the deadline stored with it is not compared
        // with the time.
        hooks.hasConversationConsent = [this](const std::string& peer) {
            return state.consentDeadlines.contains(peer);
        };
        // An unlisted id gives no profile, which is how the tests get a stranger: they name an id
        // that `addContact` never saw.
        hooks.publicProfile = [this](const std::string& peer) -> std::optional<PeerProfile> {
            for (const auto& contact : contacts) {
                if (contact.id == peer) return contact;
            }
            return std::nullopt;
        };
        hooks.knownContacts = [this] { return contacts; };
        hooks.ownFingerprint = [this] { return self().identity.id(); };
        hooks.uiForeground = [] { return true; };
        hooks.hasUi = [] { return true; };
        hooks.fastLaneConnected = [this](const std::string& peer) { return fastLanes.contains(peer); };
        hooks.meshHasLinks = [] { return true; };
        // The peer is taken by value and copied again into the send callback, because this
        // coroutine's frame is gone by the time the returned path is used.
        hooks.prepareMeshPath = [this](std::string peer) -> QCoro::Task<std::optional<IntroductionMeshPath>> {
            IntroductionMeshPath path;
            path.current = [] { return true; };
            // The frame is decoded before it is recorded, so tests compare fields instead of
            // bytes. The deadline, the check and the cancellation token are ignored: a send ends
            // at once.
            path.send = [this, peer](Bytes frame, ProtocolTime, std::chrono::microseconds, std::function<bool()>,
                                     CancellationToken) -> QCoro::Task<void> {
                sent.emplace_back(peer, decodeApplicationFrame(frame));
                co_return;
            };
            co_return path;
        };
        // Files the introduction's id under the introduced contact, the second profile. A later
        // introduction of the same contact would replace the entry.
        hooks.addTemporaryIntroduction = [this](const PeerProfile&, const PeerProfile& contact, ByteView,
                                                const std::string& id, std::int64_t) {
            temporary[contact.id] = id;
            return true;
        };
        // Answers false when the peer has no entry or its entry belongs to another introduction,
        // and removes nothing then. The binding test relies on this to tell a temporary contact
        // from an ordinary one.
        hooks.retireTemporaryIntroduction = [this](const std::string& peer, const std::string& id) {
            const auto found = temporary.find(peer);
            if (found == temporary.end() || found->second != id) return false;
            temporary.erase(found);
            return true;
        };
        hooks.expireConversationConsents = [this] { ++consentExpiries; };
        introductions = std::make_unique<TransportContactIntroductions>(state, std::move(hooks));
        // The presenter is left out: it is this device and must not show up among its own
        // contacts.
        for (auto* party : {&parties.first, &parties.second}) addContact(party->profile());
    }
    void TearDown() override {
        // The companion is closed and destroyed before the database it stores into is closed. The
        // check for null covers a SetUp that failed before creating it.
        if (introductions) test::runTask(test::awaitResult(introductions->close()));
        introductions.reset();
        test::runTask(database.closeAndWait());
        AsyncTest::TearDown();
    }

    test::IntroductionParty& self() { return parties.presenter; }
    ProtocolTime now() const {
        // An hour into the fixed introduction runs of the protocol tests.
        return test::kIntroductionOpened + std::chrono::hours(1) +
               std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }

    // A contact with consent and a known identity.
    void addContact(const PeerProfile& profile) {
        // A profile without keys is still listed as a contact, but gets neither a known identity
        // nor consent. That is the state the keyless case needs.
        contacts.push_back(profile);
        if (!profile.identity) return;
        // Works on a copy of the map and assigns it back whole; the tests below edit the known
        // identities in the same way.
        auto known = state.knownIdentities.value();
        known.set(profile.id, MeshIdentity::publicId(*profile.identity));
        state.knownIdentities = known;
        state.consentDeadlines[profile.id] = now() + std::chrono::hours(24);
    }

    // Kept out of SetUp so that a test can run without a service. The random source is a counting
    // one, which keeps runs repeatable, and the first maintenance round is awaited so that it
    // cannot overlap with the test's own steps.
    void createService() {
        introductions->create(FeatureStore(database), self().identity.copy(), test::countingRandom(90));
        test::runTask(test::awaitResult(introductions->introductionService()->maintain()));
    }

    // The order of the arguments fixes the roles: the first id given receives the offer with the
    // role `first`, as the fast lane test checks.
    std::string introduce() {
        return test::runTask(introductions->introduce(
            parties.first.identity.id(), parties.second.identity.id(), [] { return true; }, std::nullopt));
    }

    // An offer from a presenter contact, as its direct frame arrives here.
    ValueMap offerFrame(std::optional<std::int64_t> lifetimeMs) {
        // The offer is encoded with its lifetime and decoded again, so the receiver gets what the
        // wire format really yields. The introduction's uid is fixed, so repeated calls speak of
        // the same introduction.
        const ContactIntroduction offer({std::string("Bob"), nullptr}, IntroductionPhase::offer,
                                        IntroductionRole::first, test::kIntroductionUid);
        return decodeApplicationFrame(TransportContactIntroductions::encodeIntroduction(
            ContactIntroductionRecord::encodePacket(offer), lifetimeMs));
    }

    test::IntroductionParties parties;
    // An in-memory SQLite database lives as long as its connection, so each test starts with an
    // empty history.
    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    ContactState state;
    std::vector<PeerProfile> contacts;
    std::set<std::string> fastLanes;
    std::set<std::string> blocked;
    std::set<std::string> muted;
    bool discoverable = true;
    // The receiving peer and the decoded frame of each mesh send, in sending order.
    std::vector<std::pair<std::string, ValueMap>> sent;
    // Introduced contact's id to the id of the introduction that added it.
    std::map<std::string, std::string> temporary;
    std::vector<std::string> warnings;
    int revision = 0;
    int consentExpiries = 0;
    // Declared last and so destroyed first: its hooks point back at the fields above.
    std::unique_ptr<TransportContactIntroductions> introductions;
};

TEST_F(TransportContactIntroductionsTest, RefusesToIntroduceAContactToItselfOrOneWithoutKeys) {
    createService();
    PeerProfile keyless;
    keyless.id = "keyless";
    keyless.name = "Kim";
    addContact(keyless);
    const auto first = parties.first.identity.id();
    // The three ids fail for different reasons: the contact itself, a contact without keys, and an
    // id that is no contact at all.
    for (const auto& other : {first, std::string("keyless"), std::string("stranger")}) {
        EXPECT_THROW(test::runTask(introductions->introduce(
                         first, other, [] { return true; }, std::nullopt)),
                     IntroductionUnavailable)
            << other;
    }
    // Three contacts are listed by now. The one being introduced and the keyless one drop out,
    // which leaves the second party.
    const auto choices = introductions->introductionChoices(first);
    ASSERT_EQ(choices.size(), 1U);
    EXPECT_EQ(choices[0].id, parties.second.identity.id());
}

TEST_F(TransportContactIntroductionsTest, NeverIntroducesABlockedOrMutedContactNorOffersIt) {
    createService();
    const auto first = parties.first.identity.id();
    const auto second = parties.second.identity.id();
    // Each set is tried alone and cleared at the end of its round, so the second round cannot pass
    // because of the first.
    for (auto* excluded : {&blocked, &muted}) {
        SCOPED_TRACE(excluded == &blocked ? "blocked" : "muted author");
        excluded->insert(second);
        EXPECT_TRUE(introductions->introductionChoices(first).empty());
        EXPECT_THROW(test::runTask(introductions->introduce(
                         first, second, [] { return true; }, std::nullopt)),
                     IntroductionUnavailable);
        // The refusal must come before any offer goes out, otherwise the other party would already
        // have learned of the introduction.
        EXPECT_TRUE(sent.empty());
        excluded->clear();
    }
    // With both sets empty the contact is offered again, so the exclusion is looked up on each
    // call and not remembered.
    EXPECT_EQ(introductions->introductionChoices(first).size(), 1U);
}

TEST_F(TransportContactIntroductionsTest, SendsNothingToAContactWhileItsFastLaneIsUp) {
    createService();
    fastLanes.insert(parties.first.identity.id());
    introduce();
    // An introduction has two offers to send. The second party's went out over the mesh; the first
    // party's is held back because its fast lane is connected.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].first, parties.second.identity.id());
    EXPECT_EQ(sent[0].second.get("type"), Value("introduction"));
    EXPECT_EQ(sent[0].second.find("lifetimeMs"), nullptr) << "the mesh path carries no lifetime";
    // Another pump neither releases the held offer nor repeats the one already sent.
    introductions->pumpIntroductions();
    EXPECT_EQ(sent.size(), 1U);

    // Dropping the lane sends nothing by itself; the held offer leaves with the next pump.
    fastLanes.clear();
    introductions->pumpIntroductions();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1].first, parties.first.identity.id());
    // Phase and role show that this is the first party's own held offer and not a second copy of
    // the other one.
    const auto packet = ContactIntroduction::parse(sent[1].second.get("payload"));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->phase(), IntroductionPhase::offer);
    EXPECT_EQ(packet->role(), IntroductionRole::first);
}

TEST_F(TransportContactIntroductionsTest, TakesDirectLifetimesUpToOneDay) {
    createService();
    const auto presenter = parties.first.profile();
    struct Case {
        std::optional<std::int64_t> lifetimeMs;
        bool taken;
    };
    // The limit is 24 * 60 * 60 * 1000 = 86'400'000 ms and is itself allowed; one millisecond more
    // is refused, and so are zero and no lifetime. The accepted case runs last, so the checks
    // after the loop look at its record.
    for (const auto& [lifetimeMs, taken] :
         {Case{std::nullopt, false}, Case{0, false}, Case{86'400'001, false}, Case{86'400'000, true}}) {
        // The lifetime is captured under its own name because some compilers do not let a lambda
        // capture a structured binding implicitly.
        const auto receiving = [&, &lifetimeMs = lifetimeMs] {
            test::runTask(
                introductions->receiveDirectIntroduction(presenter, offerFrame(lifetimeMs), [] { return true; }));
        };
        if (taken) {
            receiving();
        } else {
            EXPECT_THROW(receiving(), IntroductionUnavailable) << lifetimeMs.value_or(-1);
        }
    }
    const auto requests = introductions->introductionRequests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].presenter, presenter.id);
    const auto record = introductions->introductionService()->records().front();
    // The record lasts exactly the frame's lifetime: 86'400'000 ms come back as 24 hours.
    EXPECT_EQ(record.expires() - record.opened(), std::chrono::hours(24));
}

TEST_F(TransportContactIntroductionsTest, DropsDirectFramesWhileNotDiscoverable) {
    createService();
    discoverable = false;
    // Being undiscoverable drops the frame quietly: the call returns normally and leaves no
    // record, unlike a bad lifetime, which throws.
    test::runTask(
        introductions->receiveDirectIntroduction(parties.first.profile(), offerFrame(60'000), [] { return true; }));
    EXPECT_TRUE(introductions->introductionService()->records().empty());
    EXPECT_FALSE(introductions->introductionsAvailable());
    // The mesh path, without the envelope's lifetime, is refused.
    discoverable = true;
    // Discoverability is back on, so it cannot cause this refusal. Only the payload is handed
    // over; the frame's lifetime of 1 ms stays behind and `std::nullopt` is passed in its place.
    EXPECT_THROW(test::runTask(introductions->receiveIntroductionPacket(
                     parties.first.profile(), offerFrame(1).get("payload"), std::nullopt, [] { return true; })),
                 IntroductionUnavailable);
}

TEST_F(TransportContactIntroductionsTest, BindsOnlyAStrangerAndRetiresItsOwnBinding) {
    createService();
    // A completed introduction at A, whose introduced contact is B.
    test::IntroductionRun run;
    // The steps follow the protocol's order: both reveals, then both authentications, then both
    // activations. Only after these can the first party confirm and get the opening of its
    // counterpart.
    run.throughReveals();
    run.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    run.relay(IntroductionRole::second, IntroductionPhase::authenticate);
    run.relay(IntroductionRole::first, IntroductionPhase::activate);
    run.relay(IntroductionRole::second, IntroductionPhase::activate);
    auto confirmation = run.parties.first.exchange.confirm(run.first);
    ASSERT_TRUE(confirmation);
    IntroductionAdvance step;
    step.next = IntroductionDecision::completed;
    // The completed step carries its own copy of the recognition secret, held by a shared pointer,
    // so it does not depend on the confirmation.
    step.recognition = std::make_shared<const SecretBytes>(confirmation->recognition.view());
    const auto completed = run.first.advance(std::move(step));
    const auto& opening = confirmation->opening;
    const auto peer = opening.profile().id;

    // B is already a contact here: by its id, or its keys under another id;
    // or B is this device itself.
    EXPECT_FALSE(introductions->captureIntroductionBinding(opening));
    // SetUp made B a contact. Its keys now move to another id, so the refusal that follows can
    // only come from comparing keys, not ids.
    auto known = state.knownIdentities.value();
    known.erase(peer);
    known.set("old-id", opening.publicId());
    state.knownIdentities = known;
    EXPECT_FALSE(introductions->captureIntroductionBinding(opening));
    // With both entries gone B counts as a stranger, although `contacts` and the consent deadlines
    // still name it: the known identities decide.
    known.erase("old-id");
    state.knownIdentities = known;
    const auto stranger = introductions->captureIntroductionBinding(opening);
    ASSERT_TRUE(stranger);

    // Binding writes three things that belong together: the temporary contact, its known identity,
    // and a consent that ends with the introduction. The last replaces the 24 hour consent from
    // SetUp.
    stranger->bind(completed);
    EXPECT_EQ(temporary.at(peer), completed.id());
    EXPECT_EQ(*state.knownIdentities.value().find(peer), opening.publicId());
    EXPECT_EQ(state.consentDeadlines.at(peer), completed.expires());
    EXPECT_FALSE(stranger->current()) << "a bound peer is a known contact";
    EXPECT_FALSE(introductions->captureIntroductionBinding(opening));

    // The peer meanwhile became an ordinary contact: nothing changes.
    temporary.clear();
    // With the temporary entry gone the retire hook answers false, and the companion must then
    // leave identity and generation alone, or it would delete a contact the user has since made.
    const auto generation = state.contactGeneration(peer);
    introductions->retireIntroductionBinding(completed);
    EXPECT_TRUE(state.knownIdentities.value().contains(peer));
    EXPECT_EQ(state.contactGeneration(peer), generation);
    // With the matching id back, the same call removes identity and consent and raises the
    // contact's generation by one. The expiry hook has then run once in the whole test, so the
    // attempt before did not reach it.
    temporary[peer] = completed.id();
    introductions->retireIntroductionBinding(completed);
    EXPECT_FALSE(state.knownIdentities.value().contains(peer));
    EXPECT_FALSE(state.consentDeadlines.contains(peer));
    EXPECT_EQ(state.contactGeneration(peer), generation + 1);
    EXPECT_EQ(consentExpiries, 1);
}

TEST_F(TransportContactIntroductionsTest, BindingRefusesThisDevice) {
    // This device's own opening, as a presenter that introduced it to itself
    // would relay it.
    const auto keys = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 5));
    // This device is in neither the contact list nor the known identities, so the refusal has to
    // come from comparing the opening with the device's own identity.
    const IntroductionOpening own(keys.publicKey, 0, self().profile(), self().discoveryProfile(), Bytes(32, 6));
    EXPECT_FALSE(introductions->captureIntroductionBinding(own));
}

TEST_F(TransportContactIntroductionsTest, WithdrawingEverythingFailsEveryCapturedCheckAtOnce) {
    createService();
    const auto policy = introductions->captureIntroductionPolicy();
    // Carol's two identities are in no contact entry, so the binding holds until something else
    // voids it.
    const auto binding = introductions->captureIntroductionBinding(IntroductionOpening(
        Bytes(32, 9), 0, test::profileOf(test::fixedIdentity(20), "carol", "Carol"),
        test::profileOf(test::fixedIdentity(21), test::fixedIdentity(21).id(), "Carol"), Bytes(32, 8)));
    ASSERT_TRUE(policy && binding);
    ASSERT_TRUE((*policy)() && binding->current());
    // No peer is named, so this covers all of them. Both captures were good one line earlier, and
    // the raised generation is what outdates them.
    introductions->withdrawIntroductions(std::nullopt);
    EXPECT_EQ(introductions->introductionGeneration(), 1);
    EXPECT_FALSE((*policy)());
    EXPECT_FALSE(binding->current());
    // A fresh capture holds again.
    const auto fresh = introductions->captureIntroductionPolicy();
    EXPECT_TRUE(fresh && (*fresh)());
}

}  // namespace
}  // namespace ulvox::transport
