// The transport's contact book over a real discovery identity and the real
// contact policies: loading, the predicates as tables (communication,
// permission in beacon mode and under the restriction, knowledge,
// verification, recognition and consent deadlines), remembering contacts
// and their group features, and the read-only recognition questions.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/test_support/discovery_test_support.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// A session whose switches the test flips.
class BookSession final : public ContactBookSession {
public:
    // Each switch starts in the state that lets an operation succeed, so a test turns off just the
    // one condition it is about.
    explicit BookSession(std::string id) : peerId(std::move(id)) {}
    std::string contactId() const override { return peerId; }
    bool connectedAndOpen() const override { return open; }
    bool contactRecordingConfirmed() const override { return confirmed; }
    bool canRecordContact() const override { return canRecord; }
    bool hasMutualManualConversationConsent() const override { return mutual; }
    // Stands for what a confirmed session knows about its peer. The profiles are the ones the test
    // put in, while the shared secret is freshly random on each call, so no test can compare
    // against it.
    void describePeer(ContactReplacement& replacement) const override {
        replacement.aliasProfile = helloProfile;
        replacement.contactProfile = peerProfile;
        replacement.secret = SecretBytes(crypto::randomBytes(32));
        replacement.generation = 1;
    }
    SecureSession* secureSession() override { return nullptr; }
    // Notes the reason and finishes at once. It leaves `open` alone, so a closed session still
    // reports itself as open unless the test flips that switch.
    QCoro::Task<void> close(std::string reason) override {
        closes.push_back(std::move(reason));
        co_return;
    }
    std::string peerId;
    bool open = true;
    bool confirmed = true;
    bool canRecord = true;
    bool mutual = true;
    PeerProfile helloProfile;
    PeerProfile peerProfile;
    std::vector<std::string> closes;
};

// Answers the book's questions from plain fields and logs its side effects as text in `actions`.
// Because everything lands in one list, a test can compare the order of the steps as well as their
// arguments, and an empty list proves that nothing was undone.
class BookHost final : public ContactBookHost {
public:
    bool closed() const override { return isClosed; }
    bool beaconRadioCurrent() const override { return radioCurrent; }
    // Gives the same answer for every contact and notes who was asked about. An empty
    // `beaconCheck` means that there is no answer, which is different from a refusal. The log is
    // mutable because the question is const.
    std::optional<bool> beaconContactAllows(const std::string& contactId, const std::string&) const override {
        checked.push_back(contactId);
        return beaconCheck;
    }
    std::optional<PeerProfile> meshPeerProfile(const std::string& alias) const override {
        const auto found = meshPeers.find(alias);
        if (found == meshPeers.end()) return std::nullopt;
        return found->second;
    }
    // Ownership goes by the address of the change, not by its contents. A copy with equal fields
    // therefore does not count as the accepted change, which the "another change accepted" case
    // relies on.
    bool ownsIdentityChange(const std::string& contactId, const ContactIdentityChange& change) const override {
        return acceptedId == contactId && accepted.get() == &change;
    }
    bool identityChangeCurrent(const ContactIdentityChange&) const override { return changeCurrent; }
    void retireIdentityChange(ContactIdentityChange&, bool closeSession) override {
        actions.push_back(closeSession ? "retire and close" : "retire");
    }
    // The result includes the session that confirmed a change as well as its twins, so sparing the
    // confirming one is up to the book. The pointers refer to sessions owned by the test.
    std::vector<ContactBookSession*> directSessions(const std::string& contactId) override {
        std::vector<ContactBookSession*> found;
        for (auto* session : sessions) {
            if (session->contactId() == contactId) found.push_back(session);
        }
        return found;
    }
    // The recorder is an empty function until a test sets one, which is how a connection that can
    // no longer record is represented.
    DirectContactRecorder directContactRecorder(const ContactBookSession&) override { return recorder; }
    void forgetPairedAliases(const std::string& id) override { actions.push_back("aliases " + id); }
    void revokeNetworkApprovals(const std::string& id) override { actions.push_back("approvals " + id); }
    void withdrawIntroductions(const std::string& id) override { actions.push_back("introductions " + id); }
    void unregisterConnection(const std::string& id) override { actions.push_back("connection " + id); }
    // The action is logged before the coroutine can suspend, so a test that holds the gate still
    // finds this step in the list.
    QCoro::Task<void> withdrawDeferredPrekeys(std::string fingerprint) override {
        actions.push_back("prekeys " + fingerprint);
        // The step the tests hold while they retire the change.
        if (undoGate) co_await *undoGate;
    }
    QCoro::Task<void> revokeFastLanes(std::string id) override {
        actions.push_back("fast lanes " + id);
        co_return;
    }
    QCoro::Task<void> revokeFileAccess(std::string id) override {
        actions.push_back("files " + id);
        co_return;
    }
    QCoro::Task<void> closePrivateMeshSession(std::string id, std::string reason) override {
        actions.push_back("mesh " + id + ": " + reason);
        co_return;
    }
    // Keeps the predicate instead of asking it, so a test can call it after the replacement has
    // finished and see whether it follows later changes.
    QCoro::Task<void> retainUnsentContactHistory(std::string id, std::function<bool()> wanted) override {
        actions.push_back("history " + id);
        historyWanted = std::move(wanted);
        co_return;
    }
    std::string acceptedId;
    std::shared_ptr<ContactIdentityChange> accepted;
    bool changeCurrent = true;
    std::vector<BookSession*> sessions;
    DirectContactRecorder recorder;
    std::vector<std::string> actions;
    // Empty means that the prekey step runs straight through. A test that sets it must complete
    // it, or the replacement stays suspended there.
    std::optional<SharedResult<void>> undoGate;
    std::function<bool()> historyWanted;
    bool isClosed = false;
    bool radioCurrent = true;
    std::optional<bool> beaconCheck;
    mutable std::vector<std::string> checked;
    std::map<std::string, PeerProfile> meshPeers;
};

// A new instance counts as active beacon mode, since `ordinary` starts as false. The configuration
// is handed out only when `configured` is on and one has been set, so a test can hide it without
// destroying it.
class BookBeacon final : public BeaconMode {
public:
    bool allowsOrdinary() const override { return ordinary; }
    const BeaconConfiguration* configuration() const override { return configured && config ? &*config : nullptr; }
    bool ordinary = false;
    bool configured = true;
    std::optional<BeaconConfiguration> config;
};

// Reading gives one fixed date, more than 36 years before the fixed clock that the fixture hands
// to the age gate, so age does not get in the way of the contact tests. Writes are dropped.
class BookAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// A device that can be a contact.
struct BookPeer {
    explicit BookPeer(std::string peerName) : name(std::move(peerName)) {}
    // The id and the identity keys both come from `device`; the alias is left out, because a peer
    // is linked to its alias by a binding and not by its profile.
    PeerProfile profile() const {
        PeerProfile profile;
        profile.id = device.id();
        profile.name = name;
        profile.identity = device.publicKeys();
        return profile;
    }
    std::string id() const { return device.id(); }
    // The fingerprint is the public id of the identity keys.
    std::string fingerprint() const { return MeshIdentity::publicId(device.publicKeys()); }

    std::string name;
    MeshIdentity device = MeshIdentity::create();
    // A second identity, unrelated to `device`. Its id is what the peer announces, so a test can
    // ask about the alias without giving away the contact id.
    MeshIdentity alias = MeshIdentity::create();
    // Created once per peer, so records built repeatedly for the same peer in a table test carry
    // the same secret.
    Bytes secret = crypto::randomBytes(32);
};

// How a stored contact record looks.
struct BookRecord {
    // The tests fill this struct by position, so the order of the fields matters: {true, false,
    // true, true, 1h} is verified, not in person, with a secret, recognition disabled and a
    // gesture one hour old. A new field belongs at the end.
    bool verified = false;
    bool inPerson = false;
    bool secret = true;
    bool recognitionDisabled = false;
    // The last consent gesture, this long before now; none when absent.
    std::optional<std::chrono::seconds> gestureAgo = 1h;
};

// Builds the book over real services with fake edges. A test fills `records`, `bindings`,
// `restrict` and `beacon` first, then calls open(), and after that changes the live services or
// `state`. The services do not exist before open(), so blocking or withdrawing terms has to come
// after it.
class ContactBookTest : public test::AsyncTest {
protected:
    // The book goes first because it is built over the discovery identity and the services; the
    // services are then shut down and awaited. Table tests call this by hand after each case and
    // gtest calls it once more at the end, so it must also work when everything is already gone.
    void TearDown() override {
        book.reset();
        discovery.reset();
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // Optional keys are written only when they apply, so an unset flag is an absent key and not a
    // stored false. The gesture is counted back from the clock at the time of this call: with 1h
    // the record says one hour before `clock.time`.
    ValueMap recordOf(const BookPeer& peer, const BookRecord& shape) const {
        ValueMap record{{"profile", peer.profile().toJson()}, {"verified", shape.verified}};
        if (shape.secret) record.set("secret", base64Encode(peer.secret));
        if (shape.inPerson) record.set("inPersonAuthorized", true);
        if (shape.recognitionDisabled) record.set("recognitionDisabled", true);
        if (shape.gestureAgo) {
            record.set("lastConsentGesture",
                       isoTimeText(clock.time - std::chrono::duration_cast<std::chrono::microseconds>(*shape.gestureAgo)));
        }
        return record;
    }

    // The record is just collected here. It reaches the identity's metadata in open(), so adding
    // one afterwards has no effect on the loaded book.
    void addRecord(const BookPeer& peer, const BookRecord& shape) { records.set(peer.id(), recordOf(peer, shape)); }

    // A binding that authenticates the peer's alias as the contact.
    void addBinding(const BookPeer& peer) {
        // The key is the alias id but the profile inside is the contact's, which is what leads
        // from one to the other. Here "verified" holds a time, whereas in a contact record the key
        // of the same name holds a boolean.
        bindings.set(peer.alias.id(), ValueMap{{"profile", peer.profile().toJson()}, {"verified", isoTimeText(clock.time)}});
    }

    // Builds the discovery identity over the records, the policies, the
    // login and the book, and loads the book.
    void open() {
        // The metadata has to be complete before the discovery identity is created from it on the
        // next step.
        identity->metadata().set(
            "discovery", ValueMap{{"generation", 1}, {"keys", ValueList{}}, {"contacts", records}, {"bindings", bindings}});
        discovery = run(DiscoveryIdentity::create(identity, clock.function(), identityStore.saveIdentity(),
                                                  identityStore.saveContactSnapshot(),
                                                  identityStore.saveRecordedContact()));
        services.registerService<PreferencesStore>(preferences);
        // The gate gets its own fixed calendar time, separate from `clock`, so moving the test
        // clock by hours or days does not change its view of age.
        auto gate = services.registerService(
            std::make_shared<AgeGateService>(std::make_shared<BookAgeRecords>(), timers,
                                             [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
        // Both preferences are in the store before the two services that take it are constructed,
        // and both services are awaited before the book exists. That way the predicates do not see
        // a half-loaded policy.
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        preferences->stored[kContactRestrictionKey] = restrict;
        community = services.registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
        access = services.registerService(std::make_shared<ContactAccessService>(*preferences, gate));
        run(test::awaitResult(community->ready()));
        run(test::awaitResult(access->ready()));
        // The trusted peers and the blacklist are initialised before they are registered, so
        // whoever finds them among the services gets them loaded.
        trusted = std::make_shared<TrustedPeersService>(services);
        run(trusted->init());
        services.registerService(trusted);
        blacklist = std::make_shared<BlacklistService>(services);
        run(blacklist->init());
        services.registerService(blacklist);
        // Without a beacon nothing is registered at all, so "no beacon" and "an ordinary beacon"
        // are two distinct situations for the book.
        if (beacon) services.registerService<BeaconMode>(beacon);
        login = services.registerService(
            std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary));
        run(test::awaitResult(login->ready()));
        // Built last, since it needs everything above. `state` and `host` belong to the fixture
        // and outlive the book, so a test can inspect them directly, but a table test has to clean
        // them between cases.
        book = std::make_unique<ContactBook>(state, *discovery, *identity, *login,
                                             ContactPolicies{access, blacklist, trusted}, host);
        book->load();
    }

    // Needs open() first, because the blacklist is created there.
    void block(const BookPeer& peer) { run(test::awaitResult(blacklist->add(peer.id()))); }

    test::ManualClock clock;
    std::shared_ptr<MeshIdentity> identity = std::make_shared<MeshIdentity>(MeshIdentity::create());
    // Initialised from `identity`, so it has to stay declared after that member; members are
    // constructed in declaration order.
    test::FakeIdentityStore identityStore{timers, identity};
    ValueMap records;
    ValueMap bindings;
    bool restrict = false;
    std::shared_ptr<BookBeacon> beacon;
    // The argument starts the store ungated, so writes go through at once. A test sets `gated`
    // after open() when it wants to hold a write half-way.
    std::shared_ptr<test::GatedPreferencesStore> preferences = std::make_shared<test::GatedPreferencesStore>(false);
    AppServices services;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<TrustedPeersService> trusted;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<LoginController> login;
    BookHost host;
    ContactState state;
    std::unique_ptr<DiscoveryIdentity> discovery;
    std::unique_ptr<ContactBook> book;
    BookPeer bob{"Bob"};
    BookPeer carol{"Carol"};
};

// --- predicates ---------------------------------------------------------------

TEST_F(ContactBookTest, ConversationConsentTable) {
    struct Case {
        const char* name;
        std::optional<BookRecord> record;  // none: not a contact
        bool communicate;
        bool restricted;
        std::chrono::seconds later;  // the clock moves on after loading
        bool consent;
    };
    // The default gesture is 1h old and a consent lasts 24h, which puts the deadline 23h ahead.
    // Moving on by 23h - 1s leaves one second and consent holds; at exactly 23h the deadline is
    // now, and that already counts as passed. Verified contacts with recognition need no deadline,
    // which is why 48h later changes nothing for them.
    const Case cases[] = {
        {"verified with recognition", BookRecord{true, false, true, false, std::nullopt}, true, false, 0s, true},
        {"verified, a day and more later", BookRecord{true, false, true, false, 1h}, true, false, 48h, true},
        {"communication not allowed", BookRecord{true}, false, false, 0s, false},
        {"not a contact", std::nullopt, true, false, 0s, false},
        {"unverified, deadline ahead", BookRecord{}, true, false, 0s, true},
        {"unverified, deadline a second ahead", BookRecord{}, true, false, 23h - 1s, true},
        {"unverified, deadline now", BookRecord{}, true, false, 23h, false},
        {"unverified, deadline passed", BookRecord{}, true, false, 30h, false},
        {"unverified, no gesture", BookRecord{false, false, true, false, std::nullopt}, true, false, 0s, false},
        {"verified, recognition disabled", BookRecord{true, false, true, true, 1h}, true, false, 0s, false},
        {"verified without secret, deadline ahead", BookRecord{true, false, false, false, 1h}, true, false, 0s,
         false},
        {"restricted, unverified", BookRecord{}, true, true, 0s, false},
        {"restricted, verified without in-person", BookRecord{true}, true, true, 0s, false},
        {"restricted, verified in person", BookRecord{true, true}, true, true, 0s, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        records = ValueMap{};
        if (entry.record) addRecord(bob, *entry.record);
        restrict = entry.restricted;
        open();
        // Changed on the live service, since open() has just created it. The next case gets a new
        // service, so nothing has to be put back.
        if (!entry.communicate) community->termsAccepted = false;
        // The clock moves after loading, so the case checks that a consent runs out while the book
        // is in use and not just when it is loaded.
        clock.time += std::chrono::duration_cast<std::chrono::microseconds>(entry.later);
        EXPECT_EQ(book->hasConversationConsent(bob.id()), entry.consent);
        // Back to the starting time, so the offsets of the cases do not add up.
        clock.time -= std::chrono::duration_cast<std::chrono::microseconds>(entry.later);
        // The next open() builds everything again and needs a fresh preferences store. `state`
        // outlives the book, so the deadline of this case is removed by hand; otherwise it could
        // stand in for the gesture that a later record leaves out.
        TearDown();
        preferences = std::make_shared<test::GatedPreferencesStore>(false);
        state.consentDeadlines.clear();
    }
}

TEST_F(ContactBookTest, PermissionInBeaconModeAndUnderTheRestriction) {
    struct Case {
        const char* name;
        BookRecord record;
        bool restricted;
        bool blocked;
        // Beacon mode: none, ordinary, or active with these switches.
        std::optional<bool> beaconOrdinary;
        bool configured;
        bool listed;
        bool radio;
        // Three answers are possible: allowed, refused, or none. In active beacon mode no answer
        // is treated like a refusal.
        std::optional<bool> check;
        bool permitted;
    };
    const BookRecord plain{};
    const BookRecord verified{true};
    const BookRecord authorized{true, true};
    // The active rows start from one where everything passes and then take away a single condition
    // each. The restriction is off in all of them, so the demand for an in-person verification
    // comes from the beacon mode itself there.
    const Case cases[] = {
        {"no beacon, open contacts", plain, false, false, std::nullopt, false, false, false, std::nullopt, true},
        {"restricted, unverified", plain, true, false, std::nullopt, false, false, false, std::nullopt, false},
        {"restricted, verified only", verified, true, false, std::nullopt, false, false, false, std::nullopt, false},
        {"restricted, authorized", authorized, true, false, std::nullopt, false, false, false, std::nullopt, true},
        {"restricted, authorized but blocked", authorized, true, true, std::nullopt, false, false, false,
         std::nullopt, false},
        {"ordinary beacon, open contacts", plain, false, false, true, false, false, false, std::nullopt, true},
        {"active beacon, all checks pass", authorized, false, false, false, true, true, true, true, true},
        {"active beacon, the contact check refuses", authorized, false, false, false, true, true, true, false,
         false},
        {"active beacon, no contact check", authorized, false, false, false, true, true, true, std::nullopt, false},
        {"active beacon, radio not current", authorized, false, false, false, true, true, false, true, false},
        {"active beacon, no configuration", authorized, false, false, false, false, true, true, true, false},
        {"active beacon, not a configured contact", authorized, false, false, false, true, false, true, true, false},
        {"active beacon, unverified", plain, false, false, false, true, true, true, true, false},
        {"active beacon, verified only", verified, false, false, false, true, true, true, true, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        records = ValueMap{};
        addRecord(bob, entry.record);
        restrict = entry.restricted;
        // Dropped before each case, because open() registers whatever beacon is still held here.
        beacon.reset();
        if (entry.beaconOrdinary) {
            beacon = std::make_shared<BookBeacon>();
            beacon->ordinary = *entry.beaconOrdinary;
            beacon->configured = entry.configured;
            // Carol is listed in every configuration, so the row that leaves Bob out tests a list
            // without him and not an empty list.
            std::vector<BeaconContact> contacts;
            if (entry.listed) contacts.push_back({bob.fingerprint(), bob.id()});
            contacts.push_back({carol.fingerprint(), carol.id()});
            // Taken as a copy before the vector is moved into the configuration; a reference into
            // the vector would not be reliable there. Carol is last, so the owner is never Bob.
            const BeaconContact owner = contacts.back();
            beacon->config.emplace(std::move(contacts), "Beacon", owner);
        }
        host.radioCurrent = entry.radio;
        host.beaconCheck = entry.check;
        open();
        if (entry.blocked) block(bob);
        EXPECT_EQ(book->contactPermitted(bob.id()), entry.permitted);
        TearDown();
        preferences = std::make_shared<test::GatedPreferencesStore>(false);
    }
}

// Bob is authorized, Carol is verified but not in person, and Dave is authorized but blocked. The
// three show where the lists part: blocking removes a contact from the authorized ids and the
// visible profiles, but not from the known ids.
TEST_F(ContactBookTest, AuthorizedContactsAndTheTwoContactLists) {
    BookPeer dave{"Dave"};
    addRecord(bob, {true, true});
    addRecord(carol, {true, false});
    addRecord(dave, {true, true});
    open();
    block(dave);
    EXPECT_TRUE(book->isAuthorizedContact(bob.id()));
    EXPECT_FALSE(book->isAuthorizedContact(carol.id())) << "verified but not in person";
    EXPECT_FALSE(book->isAuthorizedContact(dave.id())) << "blocked";
    EXPECT_FALSE(book->isAuthorizedContact("unknown"));
    EXPECT_EQ(book->authorizedContactIds(), Ids{bob.id()});
    EXPECT_EQ(book->knownContactIds(), (Ids{bob.id(), carol.id(), dave.id()})) << "in record order, blocked included";
    Ids shown;
    for (const auto& profile : book->knownContacts()) shown.push_back(profile.id);
    EXPECT_EQ(shown, (Ids{bob.id(), carol.id()}));
    // isKnownContact has to agree with the visible profiles and not with knownContactIds(): Dave
    // is blocked, so his id is in the list of ids while this question is answered with no.
    for (const std::string& id : {bob.id(), carol.id(), dave.id(), std::string("unknown")}) {
        EXPECT_EQ(book->isKnownContact(id), std::find(shown.begin(), shown.end(), id) != shown.end()) << id;
    }
}

// --- loading ------------------------------------------------------------------

TEST_F(ContactBookTest, LoadingKeepsPassedDeadlinesAndSkipsMalformedCapabilities) {
    // A gesture 30h ago plus the 24h of a consent gives a deadline 6h in the past. Bob and Carol
    // differ only in being verified, so the different outcome below comes from that alone.
    addRecord(bob, {true, false, true, false, 30h});
    addRecord(carol, {false, false, true, false, 30h});
    // Just the boolean entries survive loading. The text "yes" and the list are skipped one by one
    // without spoiling the rest, and "other" is kept although no contact has that id.
    identity->metadata().set("groupCapabilities",
                             ValueMap{{bob.id(), true}, {carol.id(), "yes"}, {"other", false}, {"list", ValueList{}}});
    // The whole value has the wrong shape here, a list where a map belongs, and loading ends with
    // an empty map instead of failing.
    identity->metadata().set("groupMediaCapabilities", ValueList{Value(true)});
    open();
    ASSERT_TRUE(state.consentDeadlines.contains(bob.id())) << "a verified contact keeps its passed deadline";
    EXPECT_EQ(state.consentDeadlines.at(bob.id()), clock.time - std::chrono::microseconds(6h));
    EXPECT_FALSE(state.consentDeadlines.contains(carol.id()));
    EXPECT_FALSE(book->hasConversationConsent(carol.id()));
    EXPECT_EQ(state.groupCapabilities.value(), (std::map<std::string, bool>{{bob.id(), true}, {"other", false}}));
    EXPECT_TRUE(state.groupMediaCapabilities.value().empty());
    EXPECT_EQ(state.verifiedIdentities.value().ids(), Ids{bob.id()});
    EXPECT_EQ(book->contactIdentityFingerprint(carol.id()), carol.fingerprint());
    EXPECT_TRUE(book->hasVerifiedFingerprint(bob.id(), bob.fingerprint()));
    EXPECT_FALSE(book->hasVerifiedFingerprint(bob.id(), carol.fingerprint()));
    // Carol's fingerprint is right, but she is not verified: knowing a fingerprint is not enough
    // for this question.
    EXPECT_FALSE(book->hasVerifiedFingerprint(carol.id(), carol.fingerprint()));
    EXPECT_EQ(book->localIdentityFingerprint(), identity->id());
}

// --- remembering --------------------------------------------------------------

TEST_F(ContactBookTest, RememberingANewContactStoresItsFingerprintAndConsent) {
    open();
    // Taken first to show that the refused attempt leaves the revision alone and the accepted one
    // raises it.
    const auto revision = state.pairingRevision();
    EXPECT_FALSE(run(book->rememberContact(bob.id(), bob.fingerprint(), true, 0)))
        << "automatic, without consent";
    EXPECT_FALSE(book->hasKnownIdentity(bob.id()));
    EXPECT_EQ(state.pairingRevision(), revision);

    // The third argument marks an automatic attempt; with false the call itself counts as consent
    // and starts a deadline 24h from now. The last argument is the contact generation the pairing
    // began with, 0 for a contact that was never revoked.
    EXPECT_TRUE(run(book->rememberContact(bob.id(), bob.fingerprint(), false, 0)));
    EXPECT_TRUE(run(book->rememberContact(bob.id(), bob.fingerprint(), false, 0))) << "the same fingerprint again";
    EXPECT_EQ(book->contactIdentityFingerprint(bob.id()), bob.fingerprint());
    EXPECT_EQ(state.consentDeadlines.at(bob.id()), clock.time + std::chrono::microseconds(24h));
    EXPECT_FALSE(book->hasVerifiedIdentity(bob.id())) << "the discovery identity holds no pin for it";
    EXPECT_GT(state.pairingRevision(), revision);
    EXPECT_TRUE(trusted->peers.value().empty());

    // A different fingerprint for a known id is an error and not an update, and the known
    // fingerprint stays. New keys go in through replaceContactFromPairing instead.
    test::expectTaskError<StateError>(book->rememberContact(bob.id(), carol.fingerprint(), false, 0),
                                      kPeerIdentityChanged);
    EXPECT_EQ(book->contactIdentityFingerprint(bob.id()), bob.fingerprint());
}

TEST_F(ContactBookTest, RememberingFailsAsRevokedWhenTheGenerationMovedOrTheBookClosed) {
    addRecord(bob, {true, true});
    open();
    // The generation is now 1 while the pairing still carries 0, so it belongs to a time before
    // the revocation.
    state.raiseContactGeneration(bob.id());
    test::expectTaskError<StateError>(book->rememberContact(bob.id(), bob.fingerprint(), false, 0), kPairingRevoked);
    host.isClosed = true;
    // Passes the current generation, 1, so the closed host is the one reason left for the failure.
    test::expectTaskError<StateError>(book->rememberContact(bob.id(), bob.fingerprint(), false, 1), kPairingRevoked);
}

TEST_F(ContactBookTest, AGenerationRaisedWhileTheTrustedPeersAreStoredRevokesThePairing) {
    addRecord(bob, {true, true});
    open();
    // Switched on after open(), which itself waits for services on this store and would otherwise
    // get stuck.
    preferences->gated = true;
    const auto remembering =
        SharedResult<bool>::fromTask(book->rememberContact(bob.id(), bob.fingerprint(), false, 0));
    settle();
    ASSERT_EQ(preferences->gates.size(), 1U) << "the trusted peers are being stored";
    // The generation was still right when remembering began, so the error below shows that it is
    // compared again after the write. A revocation that arrives during the wait is therefore not
    // overlooked.
    state.raiseContactGeneration(bob.id());
    preferences->gates.front().complete(true);
    EXPECT_EQ(run(test::captureOutcome(remembering)), test::errorOutcome<StateError>(kPairingRevoked));
    EXPECT_TRUE(book->hasVerifiedIdentity(bob.id())) << "what was written stays";
}

TEST_F(ContactBookTest, ABlockedVerifiedContactIsRememberedButNotTrusted) {
    addRecord(bob, {true, true});
    addRecord(carol, {true, true});
    open();
    block(bob);
    // The block does not make remembering fail; it only keeps Bob out of the trusted peers. Carol
    // has the same record without the block and is added.
    EXPECT_TRUE(run(book->rememberContact(bob.id(), bob.fingerprint(), false, 0)));
    EXPECT_TRUE(run(book->rememberContact(carol.id(), carol.fingerprint(), false, 0)));
    EXPECT_EQ(trusted->peers.value(), Ids{carol.id()});
}

TEST_F(ContactBookTest, AVerifiedContactWithoutRecognitionHasConsentOnlyWhileItsDeadlineLiesAhead) {
    // Verified with a gesture one hour old, but with recognition disabled, so this contact cannot
    // rely on recognition for its consent and depends on a deadline.
    addRecord(bob, {true, false, true, true, 1h});
    open();
    EXPECT_FALSE(book->hasConversationConsent(bob.id()));
    EXPECT_TRUE(run(book->rememberContact(bob.id(), bob.fingerprint(), false, 0)));
    EXPECT_TRUE(book->hasConversationConsent(bob.id()));
    // Consent ends after 23h and not 24h, which fits a deadline counted from the recorded gesture
    // one hour earlier. Remembering a contact that already has a gesture does not start a new day.
    clock.time += std::chrono::microseconds(23h);
    EXPECT_FALSE(book->hasConversationConsent(bob.id()));
}

TEST_F(ContactBookTest, RememberedFeaturesReachTheAccountMetadata) {
    open();
    // Neither peer has a contact record, so features are kept for ids that are not contacts yet.
    // The first flag is for groups and the second for group media, and the two are crossed between
    // the peers so that a mix-up would show.
    run(book->rememberFeatures(bob.id(), true, false));
    run(book->rememberFeatures(carol.id(), false, true));
    EXPECT_EQ(state.groupCapabilities.value(), (std::map<std::string, bool>{{bob.id(), true}, {carol.id(), false}}));
    // Reads what was really saved through the identity store, not the map in memory, so the test
    // fails if the metadata is changed but never stored.
    const Value stored = parseJson(*identityStore.stored)["metadata"];
    const auto storedFlags = [&](const char* key) {
        std::map<std::string, bool> flags;
        for (const auto& [id, flag] : stored[key].asMap()) flags.emplace(id.asText(), flag.asBool());
        return flags;
    };
    EXPECT_EQ(storedFlags("groupCapabilities"), (std::map<std::string, bool>{{bob.id(), true}, {carol.id(), false}}));
    EXPECT_EQ(storedFlags("groupMediaCapabilities"),
              (std::map<std::string, bool>{{bob.id(), false}, {carol.id(), true}}));
}

// --- recognition --------------------------------------------------------------

TEST_F(ContactBookTest, RecognitionAnswersOnlyForPermittedUnblockedUnsuppressedContacts) {
    addRecord(bob, {true, false});
    addRecord(carol, {true, false});
    addBinding(bob);
    addBinding(carol);
    open();
    // Only the announced id is filled in. The name and keys in the answer must therefore come from
    // the stored contact and not from the caller.
    PeerProfile bobAlias;
    bobAlias.id = bob.alias.id();
    PeerProfile carolAlias;
    carolAlias.id = carol.alias.id();
    ASSERT_EQ(book->recognized(bobAlias), bob.profile());
    EXPECT_TRUE(book->recognitionEnabled(bob.id()));

    block(carol);
    EXPECT_EQ(book->recognized(carolAlias), std::nullopt) << "blocked";
    // Each obstacle is removed again before the next one is set, so every empty answer has a
    // single cause.
    state.suppressedPeers.insert(bob.id());
    EXPECT_EQ(book->recognized(bobAlias), std::nullopt) << "suppressed";
    state.suppressedPeers.clear();
    // The known identities are copied, changed and assigned back as a whole. Carol's fingerprint
    // under Bob's id makes the stored contact disagree with what the book knows, and recognition
    // then stays silent.
    auto known = state.knownIdentities.value();
    known.set(bob.id(), carol.fingerprint());
    state.knownIdentities = known;
    EXPECT_EQ(book->recognized(bobAlias), std::nullopt) << "another known fingerprint";
    known.set(bob.id(), bob.fingerprint());
    state.knownIdentities = known;

    // An explicit choice takes precedence over the record, which does not disable recognition.
    state.recognitionChoices = std::map<std::string, bool>{{bob.id(), false}};
    EXPECT_FALSE(book->recognitionEnabled(bob.id()));
    state.recognitionChoices = std::map<std::string, bool>{{bob.id(), true}};
    EXPECT_TRUE(book->recognitionEnabled(bob.id()));
    // Bob is verified but not in person, so the restriction withdraws his permission. Switching
    // recognition on does not outweigh that.
    run(test::awaitResult(access->setRestricted(true)));
    EXPECT_FALSE(book->recognitionEnabled(bob.id())) << "switched on, yet not permitted";
    EXPECT_EQ(book->recognized(bobAlias), std::nullopt);
}

TEST_F(ContactBookTest, TheMeshPeerUnderTheAnnouncedIdIsASecondCandidate) {
    // There is no binding for the announced id and the host knows no mesh peer under it, so
    // neither source yields a contact. Having Bob on record does not help, and the host's beacon
    // check is not asked.
    addRecord(bob, {true, false});
    open();
    PeerProfile stranger;
    stranger.id = "alias-without-binding";
    EXPECT_EQ(book->recognized(stranger), std::nullopt);
    EXPECT_TRUE(host.checked.empty());
}


// --- replacing a contact's identity -------------------------------------------

class ContactReplacementTest : public ContactBookTest {
protected:
    // Bob, verified in person and trusted, has accepted new identity keys that
    // `session` confirmed; `twin` is another direct session with Bob.
    void prepare() {
        addRecord(bob, {true, true});
        open();
        run(test::awaitResult(trusted->add(bob.id())));
        // The contact id stays Bob's and only the keys differ. That is what makes this a change of
        // identity and not a new contact.
        newPeerProfile = bob.profile();
        newPeerProfile.identity = newKeys.publicKeys();
        session.helloProfile.id = bob.alias.id();
        session.peerProfile = newPeerProfile;
        change->previousFingerprint = bob.fingerprint();
        change->newFingerprint = MeshIdentity::publicId(newKeys.publicKeys());
        // The change names the session that confirmed it; pointing it at another session later
        // retires the replacement.
        change->session = &session;
        // The id and the pointer must both match for the host to say that the change is still the
        // accepted one.
        host.acceptedId = bob.id();
        host.accepted = change;
        host.sessions = {&session, &twin};
    }

    // `wanted` is read through the fixture each time the predicate is asked, so a test can
    // withdraw the change while the coroutine is suspended.
    QCoro::Task<std::uint64_t> replace(bool beforeConnection = false) {
        return book->replaceContactFromPairing(change, session, true, clock.time, [this] { return wanted; },
                                               beforeConnection);
    }

    MeshIdentity newKeys = MeshIdentity::create();
    PeerProfile newPeerProfile;
    BookSession session{bob.id()};
    BookSession twin{bob.id()};
    std::shared_ptr<ContactIdentityChange> change = std::make_shared<ContactIdentityChange>();
    bool wanted = true;
};

TEST_F(ContactReplacementTest, TheNewKeysTakeThePlaceOfTheOldOnes) {
    prepare();
    const auto revision = state.pairingRevision();
    EXPECT_EQ(run(replace()), 1U);
    // Both counters go from 0 to 1, so pairings and verifications that began under the old keys no
    // longer match.
    EXPECT_EQ(state.revision(bob.id()), (ContactRevision{1, 1}));
    EXPECT_EQ(book->contactIdentityFingerprint(bob.id()), change->newFingerprint);
    EXPECT_TRUE(change->replaced);
    EXPECT_EQ(discovery->contactKeys().at(bob.id()), change->newFingerprint);
    EXPECT_FALSE(book->hasVerifiedIdentity(bob.id()));
    EXPECT_EQ(discovery->pins().at(bob.id()), change->newFingerprint) << "the new record is the verified one";
    EXPECT_TRUE(trusted->peers.value().empty());
    EXPECT_GT(state.pairingRevision(), revision);
    // The order is part of the expectation. The prekeys are withdrawn under the old fingerprint,
    // the other steps go by contact id, and the change is retired last, without closing its
    // session.
    EXPECT_EQ(host.actions,
              (Ids{"aliases " + bob.id(), "approvals " + bob.id(), "introductions " + bob.id(),
                   "connection " + bob.id(), "prekeys " + bob.fingerprint(), "fast lanes " + bob.id(),
                   "files " + bob.id(), "mesh " + bob.id() + ": Contact identity changed", "history " + bob.id(),
                   "retire"}));
    EXPECT_EQ(twin.closes, Ids{"Contact identity changed"});
    EXPECT_TRUE(session.closes.empty()) << "the confirming session goes on";
    wanted = false;
    EXPECT_FALSE(host.historyWanted()) << "unsent messages are kept only while the change is wanted";
}

// A verified replacement leaves the verification to the pairing that goes on:
// remembering the contact under the change's new generation pins the new
// fingerprint again, since the discovery identity's pin is now that one.
TEST_F(ContactReplacementTest, TheFollowingRememberRestoresTheVerificationOfTheNewKeys) {
    prepare();
    const std::uint64_t generation = run(replace());
    ASSERT_FALSE(book->hasVerifiedIdentity(bob.id()));
    EXPECT_TRUE(run(book->rememberContact(bob.id(), change->newFingerprint, false, generation)));
    EXPECT_TRUE(book->hasVerifiedFingerprint(bob.id(), change->newFingerprint));
    EXPECT_FALSE(book->hasVerifiedFingerprint(bob.id(), bob.fingerprint()));
    EXPECT_EQ(book->contactIdentityFingerprint(bob.id()), change->newFingerprint);
    // With generation 1 from the replacement this passes 0. The correct new fingerprint does not
    // rescue a pairing from before the change.
    test::expectTaskError<StateError>(book->rememberContact(bob.id(), change->newFingerprint, false, generation - 1),
                                      kPairingRevoked);
}

// Each way a change stops being current, once before anything is undone and
// once while the old trust is being undone.
TEST_F(ContactReplacementTest, HandBuiltChangesThatRetireMidWay) {
    // Each row breaks one condition through `retire`, which runs at a moment the loop chooses. The
    // lambdas reach the change and the session through the fixture, so they act on the objects of
    // the current round and not on those present when the table was built.
    struct Case {
        const char* name;
        bool beforeConnection;
        std::function<void()> retire;
    };
    BookSession stranger{"stranger"};
    const Case cases[] = {
        {"no longer the accepted change", false, [this] { host.accepted.reset(); }},
        {"another change accepted", false,
         [this] { host.accepted = std::make_shared<ContactIdentityChange>(*change); }},
        {"renewed by another session", false, [this, &stranger] { change->session = &stranger; }},
        {"the session is closing", false, [this] { session.open = false; }},
        {"manual consent withdrawn", false, [this] { session.mutual = false; }},
        {"no longer wanted", false, [this] { wanted = false; }},
        {"the change's own checks fail", false, [this] { host.changeCurrent = false; }},
        {"recording not confirmed", true, [this] { session.confirmed = false; }},
        {"the session can no longer record", true, [this] { session.canRecord = false; }},
    };
    for (const auto& entry : cases) {
        for (const bool midWay : {false, true}) {
            SCOPED_TRACE(std::string(entry.name) + (midWay ? ", while undoing" : ", at the start"));
            // Every round needs a new change and unbroken sessions, since the previous one left a
            // switch flipped. The sessions are assigned in place, so their addresses stay the
            // same.
            change = std::make_shared<ContactIdentityChange>();
            session = BookSession{bob.id()};
            twin = BookSession{bob.id()};
            wanted = true;
            host.changeCurrent = true;
            host.actions.clear();
            prepare();
            if (!midWay) {
                entry.retire();
                test::expectTaskError<StateError>(replace(entry.beforeConnection), kContactIdentityChangeRetired);
                EXPECT_EQ(state.revision(bob.id()), ContactRevision{}) << "nothing was undone";
                EXPECT_TRUE(book->hasVerifiedIdentity(bob.id()));
                EXPECT_TRUE(host.actions.empty());
            } else {
                // The gate stops the replacement at the prekey step, after the generations have
                // been raised. The condition is broken while it waits there, so the failure shows
                // that the checks are repeated after the wait.
                host.undoGate = SharedResult<void>();
                const auto replacing = SharedResult<std::uint64_t>::fromTask(replace(entry.beforeConnection));
                settle();
                ASSERT_FALSE(replacing.isFinished());
                entry.retire();
                host.undoGate->complete();
                // Emptied so that the next round does not stop at this step by accident.
                host.undoGate.reset();
                EXPECT_EQ(run(test::captureOutcome(replacing)),
                          test::errorOutcome<StateError>(kContactIdentityChangeRetired));
                // The withdrawal of the old trust is not rolled back. Bob ends up with his old
                // keys known but unverified and untrusted, so a change that fails half-way leaves
                // less trust than before and never more.
                EXPECT_EQ(state.revision(bob.id()), (ContactRevision{1, 1})) << "what was undone stays undone";
                EXPECT_FALSE(book->hasVerifiedIdentity(bob.id()));
                EXPECT_TRUE(trusted->peers.value().empty());
                EXPECT_EQ(twin.closes, Ids{"Contact identity changed"});
            }
            EXPECT_EQ(book->contactIdentityFingerprint(bob.id()), bob.fingerprint()) << "the old keys stay known";
            EXPECT_EQ(discovery->contactKeys().at(bob.id()), bob.fingerprint());
            EXPECT_FALSE(change->replaced);
            TearDown();
            preferences = std::make_shared<test::GatedPreferencesStore>(false);
            // These counters live in the fixture's `state`. Left in place, they would start the
            // next round at generation 1, and the expected {1, 1} would no longer hold.
            state.contactGenerations.clear();
            state.verificationGenerations.clear();
            records = ValueMap{};
        }
    }
}

TEST_F(ContactBookTest, ADirectRecordingGoesToTheRecorderOfItsConnection) {
    open();
    BookSession session{bob.id()};
    // The host still hands out an empty recorder here, and the book reports that as an ended
    // connection instead of calling it.
    test::expectTaskError<StateError>(book->recordDirectContact(session, {}), kOriginalDirectConnectionEnded);
    std::vector<bool> confirmations;
    // The recorder decides when to ask for the confirmation. Storing the answer shows that the
    // book passed on the caller's own function and that its result arrives unchanged.
    host.recorder = [&](ContactRecordingConfirmation confirm) -> QCoro::Task<void> {
        QCoro::Task<bool> confirming = confirm();
        confirmations.push_back(co_await std::move(confirming));
    };
    run(book->recordDirectContact(session, []() -> QCoro::Task<bool> { co_return true; }));
    EXPECT_EQ(confirmations, std::vector<bool>{true});
}

}  // namespace
}  // namespace ulvox
