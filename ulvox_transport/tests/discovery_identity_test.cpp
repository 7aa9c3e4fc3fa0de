// The contact book of the discovery identity: restoring and writing its
// state, binding contacts, the recognition window, outbound activity, alias
// authentication, temporary introductions, two devices recognising each
// other behind rotating aliases, and the persistence queue (failures, order,
// snapshots taken when a step runs, writes that answer late or never).
#include "ulvox_transport/discovery/discovery_identity.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_async/cancellation.h"
#include "test_support/async_test.h"
#include "ulvox_transport/test_support/discovery_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

using test::settled;
// run() drives a task, so this wraps the shared result of a rotation in one. The result is taken
// by value, so the coroutine frame keeps it alive until the await is done.
QCoro::Task<bool> valueOf(SharedResult<bool> result) { co_return co_await result; }

// A device that can become a contact: its durable identity and one alias.
struct Peer {
    explicit Peer(std::string peerName) : name(std::move(peerName)) {}

    // Built from the durable device key, so the id is the one that contact records are filed
    // under. The aliases have ids of their own.
    PeerProfile profile() const {
        PeerProfile profile;
        profile.id = device.id();
        profile.name = name;
        profile.identity = device.publicKeys();
        return profile;
    }
    // Shows the same name under another key. Id and public keys both come from that key, so a test
    // can pass a freshly created identity to stand for a later alias of the same peer.
    PeerProfile aliasProfile(const MeshIdentity& key) const {
        PeerProfile profile;
        profile.id = key.id();
        profile.name = name;
        profile.identity = key.publicKeys();
        return profile;
    }
    PeerProfile aliasProfile() const { return aliasProfile(alias); }

    std::string name;
    // Two separate key pairs: device.id() is the key of the contact records and pins, alias.id()
    // the key of the alias bindings. A test that mixes them up would look in the wrong map.
    MeshIdentity device = MeshIdentity::create();
    MeshIdentity alias = MeshIdentity::create();
    // Random for each peer, so a secret filed under the wrong contact shows up in a comparison.
    Bytes secret = crypto::randomBytes(32);
};

// Holds one local identity with its store and two peers to bind. The constructor does not create
// the DiscoveryIdentity: a test first prepares metadata if it needs any, then calls open(), and
// only after that may it use discovery or the helpers that read it.
class DiscoveryIdentityTest : public test::AsyncTest {
protected:
    // Members are initialised in the order of their declaration, so identity is set before store
    // receives it. Declaring store above identity would hand it an empty pointer.
    DiscoveryIdentityTest()
        : identity(std::make_shared<MeshIdentity>(MeshIdentity::create())),
          store(std::make_unique<test::FakeIdentityStore>(timers, identity)) {}

    // Takes the device and store as parameters so that a restart or a second device can be built
    // the same way. The clock is shared, so a change to clock.time is seen by each identity made
    // here.
    std::unique_ptr<DiscoveryIdentity> create(const std::shared_ptr<MeshIdentity>& device,
                                              test::FakeIdentityStore& deviceStore) {
        return run(DiscoveryIdentity::create(device, clock.function(), deviceStore.saveIdentity(),
                                             deviceStore.saveContactSnapshot(), deviceStore.saveRecordedContact()));
    }
    void open() { discovery = create(identity, *store); }

    // An ordinary first session: consent now, generation 1, the peer's own alias and secret. Tests
    // change the one or two fields they are about and leave the rest valid, so a refusal can be
    // traced to that change.
    ContactBinding bindingFor(const Peer& peer, bool verified = false) const {
        ContactBinding binding;
        binding.aliasProfile = peer.aliasProfile();
        binding.contactProfile = peer.profile();
        binding.secret = SecretBytes(peer.secret);
        binding.consentGestureAt = clock.time;
        binding.generation = 1;
        binding.verified = verified;
        return binding;
    }
    // Waits until the queued step has settled, so the test can go on to compare the store or the
    // write count.
    void bind(const Peer& peer, bool verified = false) { run(settled(discovery->bind(bindingFor(peer, verified)))); }

    // Turns success or failure into a value that can be compared. A default Outcome stands for
    // success, and errorOutcome names the error type and message.
    test::Outcome outcome(const SharedResult<void>& result) { return run(test::captureOutcome(result)); }

    // The reference leads into the identity's own records. Read it before the next bind or forget,
    // since those can move or remove the record.
    const ValueMap& record(const Peer& peer) const { return discovery->contactRecords().get(peer.device.id()).asMap(); }
    // Looks at what was written, not at memory. For a contact that is not in the store the result
    // is a null Value, which tests use to show that nothing was written.
    Value storedContact(const Peer& peer) const { return store->storedDiscovery()["contacts"][peer.device.id()]; }
    // The contact's recognition secret as the identity holds it; empty for none.
    Bytes secretOf(const Peer& peer) const {
        // The pointer is null when no secret is held. The bytes are copied out, so the result
        // stays valid after later changes to the contact.
        const SecretBytes* secret = discovery->recognitionSecret(peer.device.id());
        return secret != nullptr ? Bytes(secret->view().begin(), secret->view().end()) : Bytes();
    }
    // The contact's record as it is written: the secret held apart, in its
    // place.
    Value storedForm(const Peer& peer) const {
        // Works on a copy: the record in memory keeps its null "secret" and only the copy gets the
        // base64 text.
        ValueMap written = record(peer);
        const Bytes secret = secretOf(peer);
        if (!secret.empty()) written.set("secret", base64Encode(secret));
        return written;
    }
    // Stored contact records as memory holds them: each "secret" null.
    static ValueMap withoutSecretTexts(const ValueMap& records) {
        ValueMap shown;
        for (const auto& [id, record] : records) {
            ValueMap copied = record.asMap();
            // Sets the member to null instead of removing it, because a record in memory keeps the
            // "secret" key in its place. Records without the key stay without it.
            if (copied.contains("secret")) copied.set("secret", Value());
            shown.append(id, std::move(copied));
        }
        return shown;
    }
    std::string timeText(ProtocolTime time) const { return isoTimeText(time); }

    test::ManualClock clock;
    std::shared_ptr<MeshIdentity> identity;
    std::unique_ptr<test::FakeIdentityStore> store;
    // Declared after clock, identity and store, so it is destroyed before them, while what its
    // callbacks were made from still exists.
    std::unique_ptr<DiscoveryIdentity> discovery;
    Peer bob{"Bob"};
    Peer carol{"Carol"};
};

// --- creation and the stored state ------------------------------------------

TEST_F(DiscoveryIdentityTest, CreationRotatesToAFreshAliasAndWritesTheState) {
    // There is no "discovery" metadata yet, so the keyring starts empty and creation itself makes
    // generation 1 and writes it once.
    open();
    ASSERT_NE(discovery->keyring().current(), nullptr);
    EXPECT_EQ(discovery->keyring().generation(), 1);
    EXPECT_EQ(store->writeCount(), 1u);
    const Value stored = store->storedDiscovery();
    ASSERT_TRUE(stored.isMap());
    // Collected into a list so that the comparison covers the order of the members as well as
    // their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.asMap()) keys.push_back(key.asText());
    EXPECT_EQ(keys, (std::vector<std::string>{"generation", "keys", "contacts", "bindings", "trusted"}));
    EXPECT_EQ(stored["generation"], Value(1));
    ASSERT_EQ(stored["keys"].asList().size(), 1u);
    // A null "retired" marks the key that is still in use.
    EXPECT_EQ(stored["keys"].asList()[0]["retired"], Value());
    // The identity shows the state with the alias key apart, in wiped memory.
    const SecretMember* key = findSecret(identity->secretMetadata(), {"discovery", "keys", "0", "key"});
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key->view()), stored["keys"].asList()[0]["key"].asText());
    // Rebuilds the stored state with only the alias key set to null. The metadata must equal this,
    // so the key text appears in the store but not in the plain metadata.
    ValueMap shown = stored.asMap();
    ValueMap entry = stored["keys"].asList()[0].asMap();
    entry.set("key", Value());
    shown.set("keys", ValueList{Value(std::move(entry))});
    EXPECT_EQ(Value(identity->metadata().get("discovery")), Value(std::move(shown)));
}

TEST_F(DiscoveryIdentityTest, StateSurvivesARestartWithANewAlias) {
    open();
    bind(bob, true);
    // Copied as text, since the keyring it comes from goes away with the reset on the next line.
    const std::string firstAlias = discovery->keyring().current()->id();
    discovery.reset();

    // Restores from the stored text alone, so whatever the new identity knows has passed through a
    // write.
    auto restarted = std::make_shared<MeshIdentity>(MeshIdentity::restore(*store->stored));
    test::FakeIdentityStore secondStore(timers, restarted);
    secondStore.stored = store->stored;
    auto again = create(restarted, secondStore);
    // The stored records carry the secret as text and those in memory hold null there, so the
    // stored side is brought to the memory form before comparing.
    EXPECT_EQ(again->contactRecords(), withoutSecretTexts(store->storedDiscovery()["contacts"].asMap()));
    const SecretBytes* secret = again->recognitionSecret(bob.device.id());
    ASSERT_NE(secret, nullptr);
    EXPECT_TRUE(sameBytes(secret->view(), bob.secret));
    EXPECT_EQ(again->authenticated(bob.alias.id()), bob.profile());
    // Loading brings back generation 1, and creation then rotates once more, which gives 2.
    EXPECT_EQ(again->keyring().generation(), 2);
    EXPECT_NE(again->keyring().current()->id(), firstAlias);
    // The previous alias still receives for a day.
    EXPECT_NE(again->keyring().recipient(firstAlias), nullptr);
}

TEST_F(DiscoveryIdentityTest, OlderLayoutLoadsTrustedContactsAsVerifiedAndWritesBoth) {
    // The old record has neither a "verified" member nor an entry under "contacts". Its place
    // under "trusted" is what makes the contact verified.
    ValueMap legacyRecord{{"profile", bob.profile().toJson()}, {"secret", base64Encode(bob.secret)}};
    // Must be set before open(), because the state is read while the identity is created.
    identity->metadata().set(
        "discovery",
        ValueMap{{"generation", 4}, {"keys", ValueList{}}, {"trusted", ValueMap{{bob.device.id(), legacyRecord}}}});
    open();
    EXPECT_EQ(record(bob).get("verified"), Value(true));
    EXPECT_EQ(secretOf(bob), bob.secret);
    EXPECT_EQ(record(bob).get("secret"), Value());
    // A verified contact is pinned by id, and the pinned value for Bob is that same id.
    EXPECT_EQ(discovery->pins(), (std::map<std::string, std::string>{{bob.device.id(), bob.device.id()}}));
    // The stored generation is 4 and creation rotates once, so the count goes on at 5 and does not
    // start again at 1.
    EXPECT_EQ(discovery->keyring().generation(), 5);
    EXPECT_EQ(storedContact(bob)["verified"], Value(true));
    EXPECT_EQ(store->storedDiscovery()["trusted"][bob.device.id()], storedContact(bob));
}

TEST_F(DiscoveryIdentityTest, RecordingMarkersAreNotReadBackAndTheFirstWriteDropsThem) {
    // The marker names Bob, who has no contact record here, so a positive answer could only come
    // from the marker itself.
    identity->metadata().set(
        "discovery",
        ValueMap{{"contacts", ValueMap{}},
                 {"contactRecordings",
                  ValueMap{{bob.device.id(), ValueMap{{"transcript", "t"}, {"fingerprint", bob.device.id()}}}}}});
    open();
    EXPECT_FALSE(discovery->hasContactRecording(bob.device.id()));
    EXPECT_FALSE(store->storedDiscovery().asMap().contains("contactRecordings"));
}

TEST_F(DiscoveryIdentityTest, CreationFailsWhenTheKeyringDoesNotRestore) {
    const std::string created = isoTimeText(clock.time);
    struct Case {
        Value key;
        std::string typeName;
        std::string message;
    };
    // The first key has the wrong type, the second is text that does not parse. Both errors come
    // out of creation with their own type, so a caller can tell them apart.
    const std::vector<Case> cases = {
        {Value(5), "TypeError", "Expected text, got integer"},
        {Value("not json"), "FormatError", "Invalid JSON"},
    };
    for (const auto& c : cases) {
        // Each round replaces the whole "discovery" value, so the broken key of the case before
        // has no effect on this one.
        identity->metadata().set("discovery",
                                 ValueMap{{"keys", ValueList{Value(ValueMap{{"key", c.key}, {"created", created}})}}});
        // Not passed through the create() helper: the error is expected from the task, so the task
        // itself is handed to the check.
        auto creating = DiscoveryIdentity::create(identity, clock.function(), store->saveIdentity(),
                                                  store->saveContactSnapshot(), store->saveRecordedContact());
        if (c.typeName == "TypeError") {
            test::expectTaskError<TypeError>(std::move(creating), c.message);
        } else {
            test::expectTaskError<FormatError>(std::move(creating), c.message);
        }
    }
    // Both attempts failed before the first write, so a state that cannot be read is not
    // overwritten by a fresh one.
    EXPECT_EQ(store->writeCount(), 0u);
}

// --- binding -----------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, BindingWritesTheRecordAndBindsBothAliases) {
    open();
    // A second alias besides the one the session used. The session alias goes into aliasProfile,
    // this one into current.
    const MeshIdentity announced = MeshIdentity::create();
    ContactBinding binding = bindingFor(bob, true);
    // Accepted because the binding is also verified; without that flag bind refuses it.
    binding.inPersonAuthorized = true;
    binding.current = bob.aliasProfile(announced);
    binding.generation = 7;
    run(settled(discovery->bind(std::move(binding))));

    // The alias and wire profile come from binding.current, not from the session alias, and
    // "lastOutbound" is null because no message has been sent yet.
    const ValueMap expected{{"verified", true},
                            {"inPersonAuthorized", true},
                            {"lastOutbound", Value()},
                            {"lastConsentGesture", timeText(clock.time)},
                            {"recognitionDisabled", false},
                            {"profile", bob.profile().toJson()},
                            {"currentAlias", announced.id()},
                            {"wireProfile", bob.aliasProfile(announced).toJson()},
                            {"generation", 7},
                            {"secret", Value()}};
    EXPECT_EQ(record(bob), expected);  // in this key order
    // The secret stays apart in memory and is written in its place.
    EXPECT_EQ(secretOf(bob), bob.secret);
    ValueMap storedForm = expected;
    storedForm.set("secret", base64Encode(bob.secret));
    // 32 bytes in base64 take 11 groups of 4 characters, which makes 44 with padding.
    EXPECT_EQ(storedContact(bob)["secret"].asText().size(), 44u);
    EXPECT_EQ(storedContact(bob), Value(storedForm));
    EXPECT_EQ(store->storedDiscovery()["trusted"][bob.device.id()], Value(storedForm));
    // In an alias binding "verified" holds the time of the binding, unlike the flag of the same
    // name in the contact record. The alias lifetime is measured from it.
    const Value binding0(ValueMap{{"profile", bob.profile().toJson()}, {"verified", timeText(clock.time)}});
    EXPECT_EQ(discovery->aliasBindings(), (ValueMap{{bob.alias.id(), binding0}, {announced.id(), binding0}}));
    EXPECT_EQ(store->storedDiscovery()["bindings"], Value(discovery->aliasBindings()));
    EXPECT_TRUE(discovery->hasInPersonAuthorization(bob.device.id()));
    // Both aliases authenticate as Bob, but only the announced one counts as current.
    EXPECT_TRUE(discovery->isCurrentAlias(announced.id(), bob.device.id()));
    EXPECT_FALSE(discovery->isCurrentAlias(bob.alias.id(), bob.device.id()));
    EXPECT_EQ(discovery->currentPublicProfile(bob.device.id()), bob.aliasProfile(announced));
}

TEST_F(DiscoveryIdentityTest, BindingRefusesBeforeAnythingChanges) {
    open();
    bind(bob);
    // A copy, not a reference, so it still shows the old state if one of the refused calls should
    // change a record.
    const ValueMap before = discovery->contactRecords();
    const std::size_t writes = store->writeCount();

    ContactBinding inPersonUnverified = bindingFor(carol);
    inPersonUnverified.inPersonAuthorized = true;
    EXPECT_EQ(outcome(discovery->bind(std::move(inPersonUnverified))),
              test::errorOutcome<ArgumentError>("In-person authorization requires code verification"));

    ContactBinding withoutKeys = bindingFor(carol);
    // Without public keys there is nothing to tie the contact id to, so the binding is refused
    // before Carol gets a record.
    withoutKeys.contactProfile.identity.reset();
    EXPECT_EQ(outcome(discovery->bind(std::move(withoutKeys))),
              test::errorOutcome<ArgumentError>("Contact profile without identity keys"));

    // Bob's contact id with another device's keys.
    ContactBinding changed = bindingFor(bob);
    // Bob is already bound with his own keys. A known id that arrives with other keys must not
    // replace them, or another device could take over the contact.
    changed.contactProfile.identity = carol.device.publicKeys();
    EXPECT_EQ(outcome(discovery->bind(std::move(changed))), test::errorOutcome<StateError>("Peer identity changed"));

    EXPECT_EQ(discovery->contactRecords(), before);
    EXPECT_EQ(store->writeCount(), writes);
    // The alias map has to stay untouched as well: a refused binding must not leave Carol's alias
    // authenticated.
    EXPECT_EQ(discovery->authenticated(carol.alias.id()), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, OlderGenerationKeepsTheAliasButUpdatesConsentAndSecret) {
    open();
    ContactBinding first = bindingFor(bob);
    // Sets the mark that the next two bindings are measured against: 4 is older and must not move
    // the alias, 6 is newer and may.
    first.generation = 5;
    run(settled(discovery->bind(std::move(first))));

    // Moves on so that the new consent time differs from the first one and an update can be seen.
    clock.time += 1h;
    const MeshIdentity olderAlias = MeshIdentity::create();
    const Bytes newSecret = crypto::randomBytes(32);
    ContactBinding older = bindingFor(bob, true);
    // A changed name shows whether the profile of an older session reaches the record. It must
    // not: the record keeps "Bob".
    older.contactProfile.name = "Robert";
    older.aliasProfile = bob.aliasProfile(olderAlias);
    older.secret = SecretBytes(newSecret);
    older.inPersonAuthorized = true;
    older.generation = 4;
    // Copied before the binding is moved away on the next line, because the check on the older
    // alias needs it later.
    const PeerProfile olderProfile = older.contactProfile;
    run(settled(discovery->bind(std::move(older))));

    const ValueMap& kept = record(bob);
    // Profile, current alias, wire profile and generation belong together and stay at generation
    // 5. Verification, in-person authorization, consent time and secret are taken from the older
    // session all the same.
    EXPECT_EQ(kept.get("profile"), Value(bob.profile().toJson()));
    EXPECT_EQ(kept.get("currentAlias"), Value(bob.alias.id()));
    EXPECT_EQ(kept.get("wireProfile"), Value(bob.aliasProfile().toJson()));
    EXPECT_EQ(kept.get("generation"), Value(5));
    EXPECT_EQ(kept.get("verified"), Value(true));
    EXPECT_EQ(kept.get("inPersonAuthorized"), Value(true));
    EXPECT_EQ(kept.get("lastConsentGesture"), Value(timeText(clock.time)));
    EXPECT_EQ(secretOf(bob), newSecret);
    EXPECT_EQ(storedContact(bob)["secret"], Value(base64Encode(newSecret)));
    // The older session's alias is still bound to the contact, with the
    // profile that session showed.
    EXPECT_EQ(discovery->authenticated(olderAlias.id()), olderProfile);

    // Without replaceSecret the stored secret stays; "verified" never drops.
    ContactBinding automatic = bindingFor(bob);
    automatic.secret = SecretBytes(crypto::randomBytes(32));
    automatic.replaceSecret = false;
    // An hour before the consent already recorded. The record keeps the later of the two times, so
    // this one must not shorten the recognition window.
    automatic.consentGestureAt = clock.time - 1h;
    automatic.generation = 6;
    run(settled(discovery->bind(std::move(automatic))));
    EXPECT_EQ(secretOf(bob), newSecret);
    EXPECT_EQ(record(bob).get("verified"), Value(true));
    // Generation 6 is above the recorded 5, so the number moves on even though the secret was kept
    // and the binding was unverified.
    EXPECT_EQ(record(bob).get("generation"), Value(6));
    EXPECT_EQ(record(bob).get("lastConsentGesture"), Value(timeText(clock.time)));
}

TEST_F(DiscoveryIdentityTest, BindingTheSameAliasForTwoContactsKeepsTheLaterBinding) {
    open();
    bind(bob);
    ContactBinding carolOnBobsAlias = bindingFor(carol);
    // Only the id is changed to Bob's alias. Bindings are filed under the alias id, so Carol's
    // binding replaces Bob's and the map keeps a single entry.
    carolOnBobsAlias.aliasProfile.id = bob.alias.id();
    run(settled(discovery->bind(std::move(carolOnBobsAlias))));
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), carol.profile());
    EXPECT_EQ(discovery->aliasBindings().size(), 1u);
    EXPECT_EQ(store->storedDiscovery()["bindings"][bob.alias.id()]["profile"]["id"], Value(carol.device.id()));
}

TEST_F(DiscoveryIdentityTest, ABoundProfileIsReadOnceAndAgainOnlyWhenItsBindingChanges) {
    open();
    bind(bob);
    // The peer refreshes ask for every peer's binding at each route change.
    for (int ask = 0; ask < 50; ++ask) ASSERT_EQ(discovery->authenticated(bob.alias.id()), bob.profile());
    // Fifty questions and one read: the parsed profile is kept after the first answer.
    EXPECT_EQ(discovery->boundProfileReads(), 1u);
    ContactBinding carolOnBobsAlias = bindingFor(carol);
    carolOnBobsAlias.aliasProfile.id = bob.alias.id();
    run(settled(discovery->bind(std::move(carolOnBobsAlias))));
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), carol.profile());
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), carol.profile());
    // The new binding makes the kept profile invalid. The first question after it reads again and
    // the second does not, so the total is 2.
    EXPECT_EQ(discovery->boundProfileReads(), 2u);
    run(settled(discovery->forget(carol.device.id())));
    // Forgetting the contact has to drop the kept profile too, or the alias would go on being
    // answered from it.
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), std::nullopt);
}

// --- recognition window ------------------------------------------------------

TEST_F(DiscoveryIdentityTest, UnverifiedContactIsRecognisedForADayAfterItsLastActivity) {
    open();
    // Fixed here because the loop sets clock.time from it each time. The cases are offsets from
    // the gesture and do not add up.
    const ProtocolTime gesture = clock.time;
    bind(bob);
    EXPECT_EQ(discovery->recognitionDeadline(bob.device.id()), gesture + 24h);
    struct Case {
        std::chrono::microseconds after;
        bool allows;
        bool expired;
    };
    // The end of the window is exclusive: one microsecond before 24 hours recognition is allowed,
    // at exactly 24 hours it has expired.
    const Case cases[] = {
        {0us, true, false},
        {23h + 59min, true, false},
        {24h - 1us, true, false},
        {24h, false, true},
        {48h, false, true},
        // A gesture that lies in the future does not count yet.
        {-1s, false, false},
    };
    for (const auto& c : cases) {
        clock.time = gesture + c.after;
        EXPECT_EQ(discovery->allowsRecognition(bob.device.id()), c.allows) << c.after.count();
        EXPECT_EQ(discovery->temporaryRecognitionExpired(bob.device.id()), c.expired) << c.after.count();
    }
}

TEST_F(DiscoveryIdentityTest, VerificationAndTheRecognitionSwitchDecideOverTheWindow) {
    open();
    bind(bob, true);
    // Three times the length of the window, so from here on only verification can allow
    // recognition.
    clock.time += 72h;
    EXPECT_TRUE(discovery->allowsRecognition(bob.device.id()));
    EXPECT_FALSE(discovery->temporaryRecognitionExpired(bob.device.id()));
    // The deadline is still worked out from the gesture 72 hours ago and lies 48 hours in the
    // past. Verification overrides it but does not move it.
    EXPECT_EQ(discovery->recognitionDeadline(bob.device.id()), clock.time - 72h + 24h);

    // The switch wins even over a verified contact. Turning it on again restores recognition
    // because "verified" was kept meanwhile.
    run(settled(discovery->setRecognition(bob.device.id(), false)));
    EXPECT_FALSE(discovery->allowsRecognition(bob.device.id()));
    EXPECT_EQ(storedContact(bob)["recognitionDisabled"], Value(true));
    run(settled(discovery->setRecognition(bob.device.id(), true)));
    EXPECT_TRUE(discovery->allowsRecognition(bob.device.id()));

    // Without verification the window decides again, and it ended two days ago, so recognition
    // stops at once.
    run(settled(discovery->clearVerification(bob.device.id())));
    EXPECT_FALSE(discovery->allowsRecognition(bob.device.id()));
    EXPECT_TRUE(discovery->temporaryRecognitionExpired(bob.device.id()));
    EXPECT_EQ(storedContact(bob)["verified"], Value(false));
    // The pin goes with the verification, but the contact and its keys remain.
    EXPECT_TRUE(discovery->pins().empty());
    EXPECT_EQ(discovery->contactKeys().size(), 1u);

    // Unknown contacts: no answer, no write.
    const std::size_t writes = store->writeCount();
    run(settled(discovery->clearVerification("unknown")));
    run(settled(discovery->setRecognition("unknown", false)));
    run(settled(discovery->recordOutbound("unknown", clock.time)));
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_FALSE(discovery->allowsRecognition("unknown"));
    EXPECT_EQ(discovery->recognitionDeadline("unknown"), std::nullopt);
}

// Records move when an earlier one is forgotten; every answer must still
// come from the contact's own record.
TEST_F(DiscoveryIdentityTest, AnswersFollowTheRecordsWhenEarlierOnesAreForgotten) {
    // A third contact, so that a record is still left behind the ones that are removed.
    Peer dave{"Dave"};
    open();
    bind(bob);
    bind(carol, true);
    bind(dave);
    // One hour past the window: Bob and Dave have expired, and Carol is allowed because she is
    // verified.
    clock.time += 25h;
    const auto answers = [&] {
        std::vector<bool> seen;
        for (const Peer* peer : {&bob, &carol, &dave}) seen.push_back(discovery->allowsRecognition(peer->device.id()));
        return seen;
    };
    EXPECT_EQ(answers(), (std::vector<bool>{false, true, false}));
    run(settled(discovery->forget(bob.device.id())));
    // Bob's answer is now false because he has no record, and Carol's must still be true although
    // her record has moved up.
    EXPECT_EQ(answers(), (std::vector<bool>{false, true, false}));
    run(settled(discovery->forget(carol.device.id())));
    EXPECT_EQ(answers(), (std::vector<bool>{false, false, false}));
    // Both come back after Dave's record and in another order than at first. Dave's answer must
    // stay false between the two verified ones.
    bind(carol, true);
    bind(bob, true);
    EXPECT_EQ(answers(), (std::vector<bool>{true, true, false}));
    // Dave was bound 25 hours ago and his window lasts 24, so his deadline lies one hour back.
    EXPECT_EQ(discovery->recognitionDeadline(dave.device.id()), clock.time - 1h);
}

TEST_F(DiscoveryIdentityTest, LastRecognitionActivityIsTheLaterOfOutboundAndConsent) {
    const ProtocolTime t = clock.time;
    struct Case {
        Value lastOutbound;
        Value lastConsentGesture;
        std::optional<ProtocolTime> expected;
    };
    // Either member may be the later one. A text that is no time is passed over and the other
    // member counts; with a null and a number there is no activity at all.
    const Case cases[] = {
        {Value(isoTimeText(t)), Value(isoTimeText(t - 1s)), t},
        {Value(isoTimeText(t - 1s)), Value(isoTimeText(t)), t},
        {Value(isoTimeText(t)), Value(isoTimeText(t)), t},
        {Value("yesterday"), Value(isoTimeText(t)), t},
        {Value(), Value(5), std::nullopt},
    };
    for (const auto& c : cases) {
        const ValueMap record{{"lastOutbound", c.lastOutbound}, {"lastConsentGesture", c.lastConsentGesture}};
        EXPECT_EQ(DiscoveryIdentity::lastRecognitionActivity(&record), c.expected);
    }
    // A contact without a record arrives as a null pointer and gives no time.
    EXPECT_EQ(DiscoveryIdentity::lastRecognitionActivity(nullptr), std::nullopt);
}

// --- outbound activity -------------------------------------------------------

TEST_F(DiscoveryIdentityTest, OutboundActivityIsWrittenAtMostOncePerFiveMinutes) {
    open();
    bind(bob);
    const std::size_t writes = store->writeCount();

    // Out of range: one second ahead, or a full day old.
    run(settled(discovery->recordOutbound(bob.device.id(), clock.time + 1s)));
    // The lower limit is exclusive: a message exactly 24 hours old could no longer open a window,
    // so it is not recorded.
    run(settled(discovery->recordOutbound(bob.device.id(), clock.time - 24h)));
    EXPECT_EQ(record(bob).get("lastOutbound"), Value());
    EXPECT_EQ(store->writeCount(), writes);

    const ProtocolTime first = clock.time;
    run(settled(discovery->recordOutbound(bob.device.id(), first)));
    EXPECT_EQ(store->writeCount(), writes + 1);
    EXPECT_EQ(storedContact(bob)["lastOutbound"], Value(timeText(first)));

    // Four minutes after the last write the new time is kept in memory only. The store still holds
    // the first time.
    clock.time += 4min;
    run(settled(discovery->recordOutbound(bob.device.id(), clock.time)));
    EXPECT_EQ(record(bob).get("lastOutbound"), Value(timeText(clock.time)));
    EXPECT_EQ(store->writeCount(), writes + 1);

    // An older time keeps the newer one stored.
    run(settled(discovery->recordOutbound(bob.device.id(), first)));
    EXPECT_EQ(record(bob).get("lastOutbound"), Value(timeText(clock.time)));

    // The five minutes run from the last written time, not from the last message. Counted from the
    // message at minute four, only one minute would have passed and nothing would be written.
    clock.time = first + 5min;
    run(settled(discovery->recordOutbound(bob.device.id(), clock.time)));
    EXPECT_EQ(store->writeCount(), writes + 2);
    EXPECT_EQ(storedContact(bob)["lastOutbound"], Value(timeText(clock.time)));
}

TEST_F(DiscoveryIdentityTest, OutboundKeepsOneWriteInFlightAndLeavesLaterChangesToTheNextStep) {
    open();
    bind(bob);
    bind(carol);
    // Holds the store's answer back, so Bob's write is still open when Carol's message arrives.
    store->plainGate.hold();
    const auto first = discovery->recordOutbound(bob.device.id(), clock.time);
    const auto second = discovery->recordOutbound(carol.device.id(), clock.time);
    // Finished at once because the call queues no write of its own. It changes Carol's record in
    // memory and leaves the writing to a later step.
    EXPECT_TRUE(second.isFinished());
    EXPECT_FALSE(first.isFinished());
    store->plainGate.release();
    EXPECT_EQ(outcome(first), test::Outcome{});
    EXPECT_EQ(storedContact(bob)["lastOutbound"], Value(timeText(clock.time)));
    // Bob's step took its snapshot before Carol's time changed, so the released write does not
    // contain it.
    EXPECT_EQ(storedContact(carol)["lastOutbound"], Value());
    EXPECT_EQ(record(carol).get("lastOutbound"), Value(timeText(clock.time)));

    // Carol's time was never written, so her next message writes it.
    run(settled(discovery->recordOutbound(carol.device.id(), clock.time)));
    EXPECT_EQ(storedContact(carol)["lastOutbound"], Value(timeText(clock.time)));
}

// --- alias authentication ----------------------------------------------------

TEST_F(DiscoveryIdentityTest, AliasStaysAuthenticatedForItsLifetimeAndRotationDropsItAfterwards) {
    open();
    const ProtocolTime bound = clock.time;
    bind(bob);
    // The limit is inclusive: at exactly 87390 seconds the alias still counts, one microsecond
    // later it does not.
    clock.time = bound + 87390s;
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), bob.profile());
    clock.time += 1us;
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), std::nullopt);
    // Expiry alone does not remove the binding. It stays in the map unanswered until a rotation
    // clears it out.
    EXPECT_EQ(discovery->aliasBindings().size(), 1u);

    EXPECT_TRUE(run(valueOf(discovery->rotate())));
    EXPECT_TRUE(discovery->aliasBindings().empty());
    EXPECT_TRUE(store->storedDiscovery()["bindings"].asMap().empty());

    // A rotation that is not due does nothing and writes nothing.
    const std::size_t writes = store->writeCount();
    // Read without running the event loop: a rotation that is not due returns a result that is
    // already complete.
    EXPECT_FALSE(discovery->rotate().value());
    EXPECT_EQ(store->writeCount(), writes);
}

TEST_F(DiscoveryIdentityTest, AliasOfAForgottenContactIsNotAuthenticated) {
    open();
    bind(bob);
    bind(carol);
    // A binding stamped in the future still counts.
    clock.time -= 1h;
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), bob.profile());
    run(settled(discovery->forget(bob.device.id())));
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), std::nullopt);
    // Forgetting removes the alias bindings of the contact along with its record, in memory and in
    // the store. Carol's binding is the one that remains.
    EXPECT_FALSE(discovery->aliasBindings().contains(bob.alias.id()));
    EXPECT_EQ(storedContact(bob), Value());
    EXPECT_EQ(discovery->knownContacts(), std::vector<PeerProfile>{carol.profile()});
    EXPECT_EQ(store->storedDiscovery()["bindings"].asMap().size(), 1u);
}

// --- temporary introductions -------------------------------------------------

TEST_F(DiscoveryIdentityTest, TemporaryIntroductionStaysInMemoryUntilItBecomesDurable) {
    open();
    bind(carol);
    // Carol is already a durable contact, and an introduction must not replace her record with a
    // temporary one.
    EXPECT_FALSE(discovery->addTemporaryIntroduction(carol.aliasProfile(), carol.profile(), bob.secret, "intro-1", 1));
    // One byte short: a secret of 31 bytes is refused, while the 32 bytes used below are accepted.
    EXPECT_FALSE(discovery->addTemporaryIntroduction(bob.aliasProfile(), bob.profile(), ByteView(bob.secret).first(31),
                                                     "intro-1", 1));
    ASSERT_TRUE(discovery->addTemporaryIntroduction(bob.aliasProfile(), bob.profile(), bob.secret, "intro-1", 3));
    EXPECT_TRUE(discovery->isTemporaryIntroduction(bob.device.id()));
    EXPECT_EQ(record(bob).get("verified"), Value(false));
    EXPECT_EQ(record(bob).get("generation"), Value(3));
    EXPECT_EQ(discovery->authenticated(bob.alias.id()), bob.profile());

    // Other writes leave it out, record and bindings alike.
    run(settled(discovery->setRecognition(carol.device.id(), true)));
    EXPECT_EQ(storedContact(bob), Value());
    EXPECT_FALSE(store->storedDiscovery()["bindings"].asMap().contains(bob.alias.id()));
    EXPECT_EQ(discovery->contactKeys().size(), 2u);

    // The introduction id has to match as well as the contact, so a late end of another
    // introduction does not remove this one.
    EXPECT_FALSE(discovery->retireTemporaryIntroduction(bob.device.id(), "intro-2"));
    EXPECT_TRUE(discovery->isTemporaryIntroduction(bob.device.id()));

    // A message to the contact makes it durable.
    run(settled(discovery->recordOutbound(bob.device.id(), clock.time)));
    EXPECT_FALSE(discovery->isTemporaryIntroduction(bob.device.id()));
    EXPECT_EQ(storedContact(bob)["lastOutbound"], Value(timeText(clock.time)));
    EXPECT_TRUE(store->storedDiscovery()["bindings"].asMap().contains(bob.alias.id()));
    // The id is the right one this time, but the contact is durable by now and can no longer be
    // retired as an introduction.
    EXPECT_FALSE(discovery->retireTemporaryIntroduction(bob.device.id(), "intro-1"));
}

TEST_F(DiscoveryIdentityTest, VerifiedBindMakesAnIntroductionDurableAndRetiringForgetsWithoutWriting) {
    open();
    ASSERT_TRUE(discovery->addTemporaryIntroduction(bob.aliasProfile(), bob.profile(), bob.secret, "intro-1", 1));
    ASSERT_TRUE(discovery->addTemporaryIntroduction(carol.aliasProfile(), carol.profile(), carol.secret, "intro-2", 1));
    // Unverified binding keeps it temporary.
    bind(bob);
    EXPECT_TRUE(discovery->isTemporaryIntroduction(bob.device.id()));
    EXPECT_EQ(storedContact(bob), Value());
    bind(bob, true);
    EXPECT_FALSE(discovery->isTemporaryIntroduction(bob.device.id()));
    EXPECT_EQ(storedContact(bob)["verified"], Value(true));

    const std::size_t writes = store->writeCount();
    // The record was kept out of the store, so there is nothing to remove there and no write is
    // needed. Record and alias binding both disappear from memory.
    EXPECT_TRUE(discovery->retireTemporaryIntroduction(carol.device.id(), "intro-2"));
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_FALSE(discovery->contactRecords().contains(carol.device.id()));
    EXPECT_EQ(discovery->authenticated(carol.alias.id()), std::nullopt);
}

// --- two devices -------------------------------------------------------------

class DiscoveryPairTest : public DiscoveryIdentityTest {
protected:
    // A complete local device with its own identity, store and DiscoveryIdentity. The profile
    // helpers that use the alias need discovery to be set, which SetUp does.
    struct Device {
        Device(TimerFactory& timers, std::string deviceName)
            : identity(std::make_shared<MeshIdentity>(MeshIdentity::create())),
              store(timers, identity),
              name(std::move(deviceName)) {}
        PeerProfile profile() const {
            PeerProfile profile;
            profile.id = identity->id();
            profile.name = name;
            profile.identity = identity->publicKeys();
            return profile;
        }
        // What the device shows under its current alias.
        PeerProfile aliasProfile() const {
            // Read at the time of the call, so the same helper shows another id and other keys
            // after a rotation.
            const auto& key = *discovery->keyring().current();
            PeerProfile profile;
            profile.id = key.id();
            profile.name = name;
            profile.identity = key.publicKeys();
            return profile;
        }
        // The announcement: the tags of the contacts that may recognise it.
        PeerProfile announcement() const { return discovery->publicProfile(profile(), {}); }

        std::shared_ptr<MeshIdentity> identity;
        test::FakeIdentityStore store;
        std::string name;
        // Declared last, so it is destroyed before the store whose callbacks it was given.
        std::unique_ptr<DiscoveryIdentity> discovery;
    };

    void SetUp() override {
        for (Device* device : {&alice, &bob2, &stranger}) device->discovery = create(device->identity, device->store);
    }

    // What a session between the two establishes, seen from `self`.
    void bindSession(Device& self, const Device& peer, const Bytes& secret) {
        ContactBinding binding;
        binding.aliasProfile = peer.aliasProfile();
        binding.contactProfile = peer.profile();
        binding.secret = SecretBytes(secret);
        binding.consentGestureAt = clock.time;
        // The peer's own counter, so an alias the peer rotates to later carries a higher
        // generation and may replace this one.
        binding.generation = peer.discovery->keyring().generation();
        run(settled(self.discovery->bind(std::move(binding))));
    }

    Device alice{timers, "Alice"};
    Device bob2{timers, "Bob"};
    Device stranger{timers, "Mallory"};
};

TEST_F(DiscoveryPairTest, ContactRecognisesTheRotatingAliasWithinItsWindowAndAStrangerDoesNot) {
    const Bytes secret = crypto::randomBytes(32);
    bindSession(alice, bob2, secret);
    bindSession(bob2, alice, secret);
    // The stranger knows someone else.
    Peer other("Other");
    ContactBinding binding;
    binding.aliasProfile = other.aliasProfile();
    binding.contactProfile = other.profile();
    binding.secret = SecretBytes(other.secret);
    binding.consentGestureAt = clock.time;
    run(settled(stranger.discovery->bind(std::move(binding))));

    // Bob moves to a new alias; Alice has never seen it.
    clock.time += 20min;
    ASSERT_TRUE(run(valueOf(bob2.discovery->rotate())));
    const PeerProfile announced = bob2.announcement();
    // One tag, for Alice, the only contact Bob has.
    ASSERT_EQ(announced.recognition.size(), 1u);
    EXPECT_EQ(alice.discovery->authenticated(announced.id), std::nullopt);

    // Alice finds the tag with the shared secret and binds the new alias to Bob's durable profile.
    // No session between the two is needed.
    run(settled(alice.discovery->rememberRecognized(announced)));
    EXPECT_EQ(alice.discovery->authenticated(announced.id), bob2.profile());
    EXPECT_TRUE(alice.discovery->isCurrentAlias(announced.id, bob2.identity->id()));
    EXPECT_EQ(alice.discovery->currentPublicProfile(bob2.identity->id()), announced);
    EXPECT_EQ(alice.store.storedDiscovery()["bindings"][announced.id]["profile"]["id"], Value(bob2.identity->id()));

    // Remembering it again changes nothing and writes nothing.
    const std::size_t writes = alice.store.writeCount();
    run(settled(alice.discovery->rememberRecognized(announced)));
    EXPECT_EQ(alice.store.writeCount(), writes);

    run(settled(stranger.discovery->rememberRecognized(announced)));
    EXPECT_EQ(stranger.discovery->authenticated(announced.id), std::nullopt);
    // The one binding is that of the stranger's own contact; the announcement added none.
    EXPECT_EQ(stranger.discovery->aliasBindings().size(), 1u);

    // A day after the last consent Bob no longer lets Alice recognise him.
    clock.time += 24h;
    ASSERT_TRUE(run(valueOf(bob2.discovery->rotate())));
    const PeerProfile later = bob2.announcement();
    EXPECT_TRUE(later.recognition.empty());
    run(settled(alice.discovery->rememberRecognized(later)));
    EXPECT_EQ(alice.discovery->authenticated(later.id), std::nullopt);
}

TEST_F(DiscoveryPairTest, LanAdmissionProvesTheContactToItsHostOnly) {
    const Bytes secret = crypto::randomBytes(32);
    bindSession(alice, bob2, secret);
    bindSession(bob2, alice, secret);
    // The value that both sides must agree on: the proof is made for it and checked against it.
    const Bytes commitment = crypto::randomBytes(32);
    const std::string bobAlias = bob2.discovery->keyring().current()->id();
    const std::string aliceAlias = alice.discovery->keyring().current()->id();

    // The proof is made for one contact, under the host alias given here. The host learns from it
    // both Alice's current alias and her durable id.
    const auto proof = alice.discovery->lanAdmission(bob2.identity->id(), bobAlias, commitment);
    ASSERT_TRUE(proof.has_value());
    const auto admitted = bob2.discovery->verifyLanAdmission(commitment, Value(*proof), {});
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->alias, aliceAlias);
    EXPECT_EQ(admitted->contactId, alice.identity->id());

    // Not for another host, not when the host's caller excludes the contact.
    EXPECT_EQ(stranger.discovery->verifyLanAdmission(commitment, Value(*proof), {}), std::nullopt);
    // The filter is asked by contact id and refuses everyone here, so a proof that was accepted
    // above is turned down.
    EXPECT_EQ(bob2.discovery->verifyLanAdmission(commitment, Value(*proof), [](const std::string&) { return false; }),
              std::nullopt);
    // No proof for a stranger, nor once Alice switched recognition off.
    EXPECT_EQ(alice.discovery->lanAdmission(stranger.identity->id(), bobAlias, commitment), std::nullopt);
    // The switch works on Alice's side too: she no longer proves herself to a contact she has
    // stopped recognising.
    run(settled(alice.discovery->setRecognition(bob2.identity->id(), false)));
    EXPECT_EQ(alice.discovery->lanAdmission(bob2.identity->id(), bobAlias, commitment), std::nullopt);
}

TEST_F(DiscoveryPairTest, AnnouncementsCarryTagsOnlyForContactsThatMayRecogniseThem) {
    const Bytes secret = crypto::randomBytes(32);
    bindSession(alice, bob2, secret);
    bindSession(bob2, alice, secret);

    const PeerProfile announced = alice.discovery->publicProfile(alice.profile(), {});
    EXPECT_EQ(announced.id, alice.discovery->keyring().current()->id());
    ASSERT_EQ(announced.recognition.size(), 1u);
    run(settled(bob2.discovery->rememberRecognized(announced)));
    EXPECT_EQ(bob2.discovery->authenticated(announced.id), alice.profile());

    // Refuses each contact id it is asked about. The empty function passed above stands for no
    // filter.
    const auto excluded = [](const std::string&) { return false; };
    EXPECT_TRUE(alice.discovery->publicProfile(alice.profile(), excluded).recognition.empty());
    // The LAN form is made for one named contact. For Bob it carries the same tag as the public
    // announcement, for someone who is no contact it carries none.
    EXPECT_EQ(alice.discovery->lanProfile(alice.profile(), bob2.identity->id()).recognition, announced.recognition);
    EXPECT_TRUE(alice.discovery->lanProfile(alice.profile(), stranger.identity->id()).recognition.empty());
}

// --- the persistence queue ---------------------------------------------------

TEST_F(DiscoveryIdentityTest, FailedWriteKeepsTheChangeAndTheNextStepWritesEverything) {
    open();
    // Fails just the next write, so the step after it can succeed without any reset.
    store->failWrites = 1;
    const auto failed = discovery->bind(bindingFor(bob));
    EXPECT_EQ(outcome(failed), test::errorOutcome<StateError>(test::kStoreWriteFailed));
    // The binding takes effect in memory before the write and is not rolled back when that fails.
    // The caller gets the error, but the contact is there.
    ASSERT_TRUE(discovery->contactRecords().contains(bob.device.id()));
    EXPECT_EQ(storedContact(bob), Value());
    // The metadata already holds what the failed step tried to write.
    EXPECT_TRUE(identity->metadata().get("discovery")["contacts"].asMap().contains(bob.device.id()));

    // A step writes the whole state and not just its own change, so Carol's binding brings Bob's
    // lost record into the store as well.
    bind(carol);
    EXPECT_EQ(storedContact(bob), storedForm(bob));
    EXPECT_EQ(storedContact(carol), storedForm(carol));
}

TEST_F(DiscoveryIdentityTest, FailedOutboundWriteKeepsTheOldWrittenTime) {
    open();
    bind(bob);
    store->failWrites = 1;
    EXPECT_EQ(outcome(discovery->recordOutbound(bob.device.id(), clock.time)),
              test::errorOutcome<StateError>(test::kStoreWriteFailed));
    // Nothing was written for Bob, so a minute later the time is written.
    clock.time += 1min;
    const std::size_t writes = store->writeCount();
    EXPECT_EQ(outcome(discovery->recordOutbound(bob.device.id(), clock.time)), test::Outcome{});
    EXPECT_EQ(store->writeCount(), writes + 1);
    EXPECT_EQ(storedContact(bob)["lastOutbound"], Value(timeText(clock.time)));
}

TEST_F(DiscoveryIdentityTest, StepsRunInCallOrderAndSnapshotWhenTheyRun) {
    open();
    store->plainGate.hold();
    std::vector<std::string> finished;
    // Result and name are taken by value because the coroutine outlives the call. The captured
    // list is reached through the lambda object, so note has to stay in scope until the waiters
    // have finished.
    const auto note = [&finished](SharedResult<void> result, std::string name) -> QCoro::Task<void> {
        co_await test::captureOutcome(result);
        finished.push_back(name);
    };
    // Four steps are queued while the first is held. Each call changes memory at once, so Bob is
    // already forgotten before the second step runs.
    const auto first = discovery->bind(bindingFor(bob));
    const auto second = discovery->bind(bindingFor(carol));
    const auto third = discovery->forget(bob.device.id());
    const auto metadata = discovery->saveAccountMetadata();
    // The waiters are attached in another order than the calls, so the order in the list comes
    // from the queue and not from who waited first. The tasks are kept in variables until the end
    // of the test.
    auto a = note(third, "forget");
    auto b = note(metadata, "metadata");
    auto c = note(second, "carol");
    auto d = note(first, "bob");
    settle();
    EXPECT_EQ(store->plainWrites, 2);  // creation, then the held first step
    EXPECT_TRUE(finished.empty());

    store->plainGate.release();
    settle();
    EXPECT_EQ(finished, (std::vector<std::string>{"bob", "carol", "forget", "metadata"}));
    // Creation, two bindings, one forget and the metadata step: steps are not merged, even when
    // the state has not changed in between.
    ASSERT_EQ(store->writeCount(), 5u);
    const auto contactsOf = [](const std::string& text) {
        std::vector<std::string> ids;
        const Value secret = parseJson(text);
        for (const auto& [id, record] : secret["metadata"]["discovery"]["contacts"].asMap()) {
            ids.push_back(id.asText());
        }
        return ids;
    };
    // The first step ran at once; the second only after Bob was forgotten.
    EXPECT_EQ(contactsOf(store->written[1]), std::vector<std::string>{bob.device.id()});
    EXPECT_EQ(contactsOf(store->written[2]), std::vector<std::string>{carol.device.id()});
    EXPECT_EQ(contactsOf(store->written[3]), std::vector<std::string>{carol.device.id()});
    // The metadata step had nothing new to write, so its text is the same as the one before.
    EXPECT_EQ(store->written[4], store->written[3]);
}

TEST_F(DiscoveryIdentityTest, LateAnswerCompletesTheStepOnlyWhenItArrives) {
    open();
    store->delay = 10s;
    const auto binding = discovery->bind(bindingFor(bob));
    // Carol is not a contact, yet the call still takes its place in the queue and waits for the
    // write before it.
    const auto forgetting = discovery->forget(carol.device.id());
    advance(9s);
    EXPECT_FALSE(binding.isFinished());
    EXPECT_FALSE(forgetting.isFinished());
    // Completes the ten seconds of the first write. Only now does the second step start, and it
    // needs ten seconds of its own.
    advance(1s);
    EXPECT_TRUE(binding.isFinished());
    EXPECT_FALSE(forgetting.isFinished());
    advance(10s);
    EXPECT_TRUE(forgetting.isFinished());
    EXPECT_EQ(storedContact(bob), storedForm(bob));
}

TEST_F(DiscoveryIdentityTest, StoreThatNeverAnswersOutlivesTheIdentitySafely) {
    open();
    store->plainGate.hold();
    const auto held = discovery->bind(bindingFor(bob));
    const auto queued = discovery->bind(bindingFor(carol));
    settle();
    // One step is inside the store and one has not started. Destroying the identity ends both
    // results with a cancellation, so nobody waits on them forever.
    discovery.reset();
    EXPECT_EQ(outcome(held), test::errorOutcome<OperationCancelled>(OperationCancelled::kMessage));
    EXPECT_EQ(outcome(queued), test::errorOutcome<OperationCancelled>(OperationCancelled::kMessage));
    // The store answers after the identity is gone, and that late answer must not reach into the
    // destroyed object.
    store->plainGate.release();
    settle();
    // The write the store still finished is Bob's; nothing ran after it.
    EXPECT_EQ(storedContact(bob)["profile"], Value(bob.profile().toJson()));
    EXPECT_EQ(storedContact(carol), Value());
}

}  // namespace
}  // namespace ulvox
