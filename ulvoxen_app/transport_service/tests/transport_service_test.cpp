// The transport service's start-up over in-memory stores on virtual time:
// identity loading and its persistence (as tables), what the stored
// metadata gives, the members that exist only after start-up, the order and
// failures of contact-snapshot writes, and the callbacks the mesh router
// calls back into the service. The contact predicates are the real contact
// book's, over the real contact policies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/testing/public_area_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Runs each test on a service whose stores are fakes held by the fixture. A test first arranges
// the stores, flags and device id, then calls build() and initialize(), and reads the outcome from
// the service or from the fakes. What start-up should find must therefore be in place before these
// calls, while hooks set after them affect only later work. Tables that start a service per row
// replace the store and AppServices first and end the row with closeService().
class TransportServiceTest : public test::TransportServiceFixture {};
using test::ServicePeer;
using test::kServiceTestStart;

// --- identity loading -----------------------------------------------------------

TEST_F(TransportServiceTest, IdentityLoadingTable) {
    enum class Stored { nothing, identity, malformed };
    // persisted and identityStored are separate answers: in the failing-save row identityStored is
    // true although the store holds nothing, while persisted is false. The expectations cover them
    // one by one for that reason.
    struct Case {
        const char* name;
        Stored stored;
        ProfileMigrationMode mode;
        bool failWrites;
        bool persisted;
        bool identityStored;
        // Whether the identity in use is the one the store holds afterwards.
        bool storeHoldsIdentityInUse;
        bool keepsFormerIdentity;
    };
    const Case cases[] = {
        {"empty store, ordinary: created and stored", Stored::nothing, ProfileMigrationMode::ordinary, false, true,
         true, true, false},
        {"stored identity restored", Stored::identity, ProfileMigrationMode::ordinary, false, true, true, true, true},
        {"migration: created, never stored", Stored::nothing, ProfileMigrationMode::receiving, false, false, false,
         false, false},
        {"malformed export: a fresh unstored identity", Stored::malformed, ProfileMigrationMode::ordinary, false, false,
         false, false, false},
        {"failing save: the new identity is kept", Stored::nothing, ProfileMigrationMode::ordinary, true, false, true,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and new services for each row, so that an identity or a write hook left by
        // the row before cannot decide this one.
        store = std::make_shared<test::FakeSecureKeyStore>();
        services = std::make_unique<AppServices>();
        // Created in every row but stored in only one. In the other rows it serves as an identity
        // the service must not end up with.
        MeshIdentity former = MeshIdentity::create();
        if (c.stored == Stored::identity) storeIdentity(former, {});
        if (c.stored == Stored::malformed) store->entries[transport::kIdentityEntry] = "{\"signing\": 3}";
        if (c.failWrites) {
            // The hook receives the text to be written and returns the text to store; throwing
            // refuses the write. The return type is spelled out because a body that only throws
            // would deduce void.
            store->onWrite = [](const std::string&) -> std::string { throw SecureKeyStoreUnavailable(); };
        }
        build(c.mode);
        initialize();

        EXPECT_EQ(service->identityPersisted(), c.persisted);
        EXPECT_EQ(identityState().identityStored(), c.identityStored);
        EXPECT_TRUE(identityState().identityReady());
        const std::string inUse = service->identity()->id();
        // Wrapping the id in an optional lets an empty store take part in the comparison: it
        // yields no id, which is unequal to the one in use, and so gives the false expected in the
        // migration row.
        EXPECT_EQ(storedIdentityId() == std::optional<std::string>(inUse), c.storeHoldsIdentityInUse);
        EXPECT_EQ(inUse == former.id(), c.keepsFormerIdentity);
        if (c.stored == Stored::malformed) {
            // Start-up must leave an entry it could not read exactly as it was; overwriting it
            // would destroy whatever could still be recovered from it.
            EXPECT_EQ(store->entries[transport::kIdentityEntry], "{\"signing\": 3}");
        }
        // The discovery identity runs on the identity in use.
        EXPECT_EQ(service->discoveryIdentity().deviceIdentity()->id(), inUse);

        // The service is closed before the next row replaces the store and the services it was
        // built on.
        closeService();
    }
}

TEST_F(TransportServiceTest, SilentStoreNeverGetsTheFreshIdentityAndRecoveryStopsForGood) {
    MeshIdentity stored = MeshIdentity::create();
    storeIdentity(stored, {});
    // The gate holds reads back until it is completed, so initialize() has to finish without ever
    // hearing what the store contains.
    store->readGate = SharedResult<void>();
    build();
    initialize();

    EXPECT_FALSE(service->identityPersisted());
    EXPECT_FALSE(identityState().identityStored());
    EXPECT_NE(service->identity()->id(), stored.id());
    // No write may happen while the store's content is unknown: saving the fresh identity would
    // replace the stored one, which the service has not seen yet.
    EXPECT_EQ(store->writes, 0);

    // The store answers at last; it holds another identity.
    store->readGate->complete();
    // Completing the gate releases the read that waits on it, and clearing it lets later reads
    // pass. The other order would leave no gate to complete.
    store->readGate.reset();
    settle();
    run(test::awaitResult(service->recoverIdentityPersistence()));
    // The store's identity differs from the one in use, so recovery marks the two as diverged
    // instead of choosing one. The stored identity stays untouched, as the write count and the
    // stored id show.
    EXPECT_TRUE(identityState().diverged());
    EXPECT_FALSE(service->identityPersisted());
    EXPECT_EQ(store->writes, 0);
    EXPECT_EQ(storedIdentityId(), stored.id());

    // Reads are counted from here to show that a second recovery does not even ask the store again
    // once the identities have diverged.
    const int reads = store->reads;
    run(test::awaitResult(service->recoverIdentityPersistence()));
    EXPECT_EQ(store->reads, reads);
    EXPECT_EQ(store->writes, 0);
}

// --- metadata and start-up rows -------------------------------------------------

TEST_F(TransportServiceTest, StoredMetadataRows) {
    ServicePeer bob;
    ServicePeer carol;
    // Builds a stored contact record. With activityAgo the last gesture is dated that many hours
    // before the service's start, so 23h means one hour less than a day ago; without it the field
    // is left out, which is not the same as an old date.
    auto recordOf = [](const ServicePeer& peer, std::optional<std::chrono::hours> activityAgo) {
        ValueMap record{{"profile", peer.profile().toJson()},
                        {"verified", false},
                        {"secret", base64Encode(peer.secret)}};
        if (activityAgo) {
            record.set("lastConsentGesture",
                       isoTimeText(kServiceTestStart - std::chrono::duration_cast<std::chrono::microseconds>(*activityAgo)));
        }
        return record;
    };
    ValueMap contacts;
    contacts.set(bob.device.id(), recordOf(bob, 23h));
    contacts.set(carol.device.id(), recordOf(carol, std::nullopt));
    // Ten aliases retired moments ago.
    DiscoveryKeyring aliases([] { return kServiceTestStart; });
    // Ten rotations give more retired aliases than the eight the router is expected to take over,
    // so the cut-off becomes visible. The keyring's clock stands at the service's start time,
    // which keeps them recent.
    for (int i = 0; i < 10; ++i) aliases.rotate(true);
    ValueMap discovery = aliases.stored();
    discovery.set("contacts", contacts);
    MeshIdentity device = MeshIdentity::create();
    // The aliases' keys are stored in their places beside the map.
    device.secretMetadata() = secretsAt(aliases.storedKeys(), {"discovery"});
    // The capability maps mix booleans with text and a number on purpose, and the browser contact
    // names an id that is missing from the contacts above.
    storeIdentity(device, ValueMap{{"discovery", discovery},
                                   {"groupCapabilities", ValueMap{{"a", true}, {"b", "yes"}, {"c", 1}, {"d", false}}},
                                   {"groupMediaCapabilities", ValueMap{{"a", "no"}, {"e", true}}},
                                   {"browserOriginContact", "not-a-contact"}});
    build();
    initialize();

    const ContactState& state = service->contactState();
    // Only real booleans survive: "yes" and 1 are dropped instead of being read as true. A stored
    // false is kept as false, so it stays distinct from a contact with no entry.
    EXPECT_EQ(state.groupCapabilities.value(), (std::map<std::string, bool>{{"a", true}, {"d", false}}));
    EXPECT_EQ(state.groupMediaCapabilities.value(), (std::map<std::string, bool>{{"e", true}}));
    // The stored id belongs to no known contact and is dropped. KnownBrowserOriginContactIsKept
    // covers the opposite case.
    EXPECT_EQ(identityState().browserOriginContact(), std::nullopt);
    // 23 hours of a 24-hour window have passed.
    ASSERT_TRUE(state.consentDeadlines.contains(bob.device.id()));
    // The gesture lies at start minus 23 hours and the window is 24 hours long, so the deadline is
    // start plus 1 hour. Carol, without a gesture, gets no entry at all.
    EXPECT_EQ(state.consentDeadlines.at(bob.device.id()), kServiceTestStart + std::chrono::hours(1));
    EXPECT_FALSE(state.consentDeadlines.contains(carol.device.id()));

    const auto retired = service->discoveryIdentity().keyring().recentlyRetired();
    // With eight or fewer aliases the loop below would never reach one beyond the limit and would
    // pass without testing it.
    ASSERT_GT(retired.size(), 8u);
    for (std::size_t i = 0; i < retired.size(); ++i) {
        // The position in the list decides: indexes 0 to 7 are known to the router as departed,
        // index 8 and later are not.
        EXPECT_EQ(service->mesh().isDeparted(retired[i]->id()), i < 8) << i;
    }
    EXPECT_EQ(identityState().discoveryId().toStdString(), service->discoveryIdentity().keyring().current()->id());
    // The router runs under the current alias, the same id that discoveryId() gives out, and not
    // under the stored device identity.
    EXPECT_EQ(service->mesh().identity().id(), service->discoveryIdentity().keyring().current()->id());
}

TEST_F(TransportServiceTest, KnownBrowserOriginContactIsKept) {
    ServicePeer bob;
    ValueMap contacts;
    contacts.set(bob.device.id(), ValueMap{{"profile", bob.profile().toJson()},
                                           {"verified", false},
                                           {"secret", base64Encode(bob.secret)}});
    MeshIdentity device = MeshIdentity::create();
    // An empty key list is enough here: what keeps the browser contact is that the contacts map
    // holds the same id.
    storeIdentity(device, ValueMap{{"discovery", ValueMap{{"generation", 1}, {"keys", ValueList{}}, {"contacts", contacts}}},
                                   {"browserOriginContact", bob.device.id()}});
    build();
    initialize();
    EXPECT_EQ(identityState().browserOriginContact(), bob.device.id());
}

TEST_F(TransportServiceTest, GroupsAndPrivateRoomsAtStartUp) {
    // roomStoreBuilt tells whether a room store was requested for a device, which roomStoreDevices
    // records; roomStoreKept tells whether the group state still holds one after start-up. The
    // unreadable-presence row shows that a failed read does not throw the store away.
    struct Case {
        const char* name;
        std::string deviceId;
        bool failStart;
        bool failRoomRead;
        bool groupsReady;
        std::size_t groups;
        bool roomStoreBuilt;
        bool roomStoreKept;
    };
    const Case cases[] = {
        {"groups and the room store", "device-1", false, false, true, 1, true, true},
        {"no room store for an empty device id", "", false, false, true, 1, false, false},
        {"unreadable room presence keeps the store", "device-1", false, true, true, 1, true, true},
        {"a failing group start goes on without groups", "device-1", true, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services = std::make_unique<AppServices>();
        store = std::make_shared<test::FakeSecureKeyStore>();
        // One group that restores and one record that does not.
        groupStore = std::make_shared<test::InMemoryGroupStore>();
        groupStore->seed("group|g1", test::GroupEngineBed::groupText(test::GroupEngineBed::group("g1")));
        // A lone brace is not valid JSON, so this record cannot be restored. It must not take g1
        // down with it, hence one group is expected from two records.
        groupStore->seed("group|g2", "{");
        // Fails the loading of the store as a whole, unlike the single broken record above, and
        // leaves the service with no groups.
        if (c.failStart) groupStore->loadFailure = "Group store unreadable";
        roomStore = std::make_shared<test::ServiceRoomStore>();
        roomStore->failRead = c.failRoomRead;
        // The list collects device ids over the fixture's lifetime; an id left from the row before
        // would look like a store built in this one.
        roomStoreDevices.clear();
        localDeviceId = c.deviceId;
        build();
        initialize();

        const auto& groups = service->groupState();
        EXPECT_EQ(groups.groupsReady(), c.groupsReady);
        EXPECT_EQ(groups.groups().size(), c.groups);
        // The flag comes from the broken g2 record. When the whole store fails to load, no record
        // is examined, so nothing is quarantined.
        EXPECT_EQ(groups.groupsQuarantined(), !c.failStart);
        EXPECT_EQ(roomStoreDevices.empty(), !c.roomStoreBuilt);
        EXPECT_EQ(groups.privateRoomStore != nullptr, c.roomStoreKept);
        // Initialization went on to the router and Bluetooth.
        EXPECT_TRUE(service->mesh().isStarted());
        // The area becomes ready in the failing row too, so it must not depend on the groups
        // having started.
        EXPECT_TRUE(groups.areaReady);
        EXPECT_NE(service->directLinks().ble(), nullptr);

        closeService();
    }
}

// --- late members ---------------------------------------------------------------

TEST_F(TransportServiceTest, LateMembersFailBeforeStartUpAndStartUpRunsOnce) {
    build();
    // Each entry calls one accessor and drops its result, because only the exception matters. All
    // of them must fail with the same error and text between build() and initialize(), instead of
    // handing out a member that does not exist yet.
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"mesh", [this] { service->mesh(); }},
        {"identity", [this] { service->identity(); }},
        {"discovery identity", [this] { service->discoveryIdentity(); }},
        {"group engine", [this] { service->groupEngine(); }},
        {"noise policy", [this] { service->noisePolicy(); }},
        {"noise recovery policy", [this] { service->noiseRecoveryPolicy(); }},
        {"preferences", [this] { service->preferences(); }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        test::expectError<StateError>(read, transport::kTransportNotInitialized);
    }

    initialize();
    EXPECT_EQ(service->meshNoiseSessions(), 0u);
    EXPECT_EQ(service->meshHandshakeStarts(), 0);
    EXPECT_EQ(transport::TransportService::defaultPrivateInternetRelay(), "relay.damus.io, nos.lol");
    // The first start-up has already written the identity, so the count is noted here and compared
    // after the refused second call. An equal count shows that the refusal comes before anything
    // is saved again.
    const int writes = store->writes;
    test::expectTaskError<StateError>(service->initialize(), transport::kTransportAlreadyInitialized);
    EXPECT_EQ(store->writes, writes);
}

// --- contact-snapshot writes ----------------------------------------------------

TEST_F(TransportServiceTest, ConcurrentSnapshotWritesRunOneAtATimeInCallOrder) {
    build();
    initialize();
    std::vector<std::int64_t> written;
    // Reads the number back out of each text that reaches the store, which records the order of
    // the writes themselves and not that of the calls. Writes without an "n" are passed over, and
    // returning the text lets the write succeed.
    store->onWrite = [&written](const std::string& text) {
        const Value parsed = parseJson(text);
        const Value* n = parsed["metadata"]["discovery"].asMap().find("n");
        if (n != nullptr) written.push_back(*n->integer());
        return text;
    };
    std::vector<int> published;
    std::vector<SharedResult<void>> results;
    for (int i = 0; i < 20; ++i) {
        // All twenty saves are started before any is awaited, so they compete for the store. Each
        // carries its own number in the snapshot and in its publish callback, and expects
        // "absent-contact" to be missing, which holds throughout.
        results.push_back(identityState().saveContactSnapshot(
            DiscoverySnapshot{ValueMap{{"n", std::int64_t{i}}}, {}}, ExpectedContactState{"absent-contact", std::nullopt},
            [] { return true; },
            [&published, i] { published.push_back(i); }, std::nullopt, false));
    }
    for (auto& result : results) run(test::awaitResult(result));
    std::vector<std::int64_t> order;
    std::vector<int> expectedPublished;
    for (int i = 0; i < 20; ++i) {
        order.push_back(i);
        expectedPublished.push_back(i);
    }
    // Comparing whole lists also rules out a save that was merged, skipped or written twice:
    // exactly 0 to 19 must appear, once each and in order.
    EXPECT_EQ(written, order);
    EXPECT_EQ(published, expectedPublished);
}

TEST_F(TransportServiceTest, SnapshotWriteFailures) {
    enum class Store { healthy, failsEveryWrite, failsOneWrite };
    struct Case {
        const char* name;
        ProfileMigrationMode mode;
        bool callerCurrent;
        Store storeState;
        bool allowTemporary;
        // The expected error type is a template argument of the check, so a row cannot hold it as
        // plain data and carries the whole check as a function.
        std::function<void(SharedResult<void>)> expectFailure;
        bool persistedAfter;
    };
    const auto unavailable = [](SharedResult<void> result) {
        test::expectTaskError<StateError>(test::awaitResult(result), transport::kContactStorageUnavailable);
    };
    const Case cases[] = {
        {"caller no longer current", ProfileMigrationMode::ordinary, false, Store::healthy, false, unavailable, true},
        {"migration mode stores nothing", ProfileMigrationMode::receiving, true, Store::healthy, false, unavailable,
         false},
        {"former identity not restored", ProfileMigrationMode::ordinary, true, Store::failsEveryWrite, false,
         [](SharedResult<void> result) {
             // Every write fails in this row, so the attempt to put the former identity back fails
             // as well, and the caller gets this error in place of the ordinary storage one.
             test::expectTaskError<IdentityReplacementRecoveryFailed>(test::awaitResult(result),
                                                                      "IdentityReplacementRecoveryFailed");
         },
         false},
        {"temporary fallback", ProfileMigrationMode::ordinary, true, Store::failsOneWrite, true,
         [](SharedResult<void> result) {
             // Only the first write fails here and allowTemporary is true. The result is still an
             // error, so a caller cannot mistake the temporary recording for a completed save.
             test::expectTaskError<TemporaryContactRecording>(test::awaitResult(result), "TemporaryContactRecording");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services = std::make_unique<AppServices>();
        store = std::make_shared<test::FakeSecureKeyStore>();
        build(c.mode);
        initialize();
        // Hooks are installed after initialize(), so the identity was saved normally at start-up
        // and the failures hit nothing but the snapshot save.
        if (c.storeState == Store::failsEveryWrite) {
            store->onWrite = [](const std::string&) -> std::string { throw SecureKeyStoreUnavailable(); };
        }
        if (c.storeState == Store::failsOneWrite) {
            // The flag is shared because a std::function may be copied; a plain captured bool
            // would be counted separately in each copy.
            auto failed = std::make_shared<bool>(false);
            store->onWrite = [failed](const std::string& text) -> std::string {
                // exchange() sets the flag and returns its former value: false on the first call,
                // which throws, and true on later calls, which pass the text through.
                if (!std::exchange(*failed, true)) throw SecureKeyStoreUnavailable();
                return text;
            };
        }
        bool published = false;
        const bool current = c.callerCurrent;
        c.expectFailure(identityState().saveContactSnapshot(
            DiscoverySnapshot{ValueMap{{"n", std::int64_t{1}}}, {}}, ExpectedContactState{"absent-contact", std::nullopt},
            [current] { return current; }, [&published] { published = true; }, std::nullopt, c.allowTemporary));
        // The publish callback must stay silent in every row, the temporary one included, since it
        // belongs to a completed save.
        EXPECT_FALSE(published);
        // A caller that is no longer current leaves the persisted flag true, because the refusal
        // says nothing about the store. The two rows with failing writes turn it false, and in
        // migration mode it was false from the start.
        EXPECT_EQ(service->identityPersisted(), c.persistedAfter);

        closeService();
    }
}

// --- router callbacks -----------------------------------------------------------

TEST_F(TransportServiceTest, RouterCallbacks) {
    build();
    initialize();
    const MeshRouterCallbacks& callbacks = routerCallbacks();

    service->lanPeers().setHostAddresses({QStringLiteral("127.0.0.2:45821")});
    EXPECT_EQ(callbacks.addresses(), std::vector<std::string>{"127.0.0.2:45821"});

    const auto current = service->discoveryIdentity().keyring().current();
    // The alias is matched by its id and the keyring's own object comes back; an id the keyring
    // does not know gives null.
    EXPECT_EQ(callbacks.aliasRecipient(current->id()), current);
    EXPECT_EQ(callbacks.aliasRecipient(MeshIdentity::create().id()), nullptr);

    ServicePeer stranger;
    EXPECT_EQ(callbacks.recognizedPeer(stranger.profile()), std::nullopt);
    // The public profile carries the current alias, so other devices are not shown the device
    // identity's id.
    EXPECT_EQ(callbacks.publicProfile().id, current->id());

    EXPECT_EQ(callbacks.noticeRevision(), std::optional<std::int64_t>(0));
    // The callback has to read the revision at each call; a value copied at start-up would still
    // be 0 here.
    service->lifecycle().contactPolicyRevision = 4;
    EXPECT_EQ(callbacks.noticeRevision(), std::optional<std::int64_t>(4));

    // Area voice: carried while the registered public area permits it and
    // its endpoint is active; without an area, never.
    EXPECT_FALSE(callbacks.areaVoiceEnabled()) << "no public area registered";
    // Attached only after the check without an area, because the service knows the area from here
    // on.
    test::PublicAreaStandIn& area = test::PublicAreaStandIn::attach(*service);
    // All four combinations, of which only {true, true} allows area voice. The loop ends on that
    // one, so area.active is still true in the floor checks further down.
    const std::pair<bool, bool> voices[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& [permitted, active] : voices) {
        area.permitted = permitted;
        area.active = active;
        EXPECT_EQ(callbacks.areaVoiceEnabled(), permitted && active) << permitted << active;
    }
    EXPECT_EQ(callbacks.currentLimitedOwner(), nullptr);

    // Public talkie floor signals reach the screens only while the area
    // permits area voice.
    std::vector<transport::TalkieFloorObservation> floors;
    QObject::connect(service.get(), &transport::TransportService::talkieFloorObserved,
                     [&floors](const transport::TalkieFloorObservation& observation) { floors.push_back(observation); });
    const TalkieFloorSignal claim(std::string(24, 'A'), true);
    // Only the permission is withdrawn, and the signal must not be emitted. The same claim goes
    // through once the permission is back, so the claim itself was not the obstacle.
    area.permitted = false;
    callbacks.onTalkieFloor(stranger.profile(), claim);
    EXPECT_TRUE(floors.empty());
    area.permitted = true;
    callbacks.onTalkieFloor(stranger.profile(), claim);
    ASSERT_EQ(floors.size(), 1u);
    EXPECT_EQ(floors[0].scope, "public");
    EXPECT_EQ(floors[0].peerId, stranger.device.id());
    EXPECT_EQ(floors[0].name, "Bob");
    EXPECT_EQ(floors[0].signal, claim);

    // Relay acceptance of a message goes to the message service, one of a
    // public frame to the area, which decides whether it is an own post's.
    callbacks.onCustodyAccepted("frame-1", std::string("message-1"), 3);
    // Without a message id the frame id is the key and the area receives the count of 2. With one,
    // the message id is reported and "frame-1" appears nowhere, which the exact comparisons below
    // confirm.
    callbacks.onCustodyAccepted("frame-2", std::nullopt, 2);
    settle();
    EXPECT_EQ(relayAcceptances, (std::vector<std::pair<std::string, std::size_t>>{{"message-1", 3}}));
    EXPECT_EQ(area.relayCounts, (std::map<std::string, std::int64_t>{{"frame-2", 2}}));

    // Introductions raise their revision.
    const auto revision = service->lifecycle().introductionRevision();
    // Start-up must have installed the listener; calling an empty std::function would throw
    // instead of failing the check clearly.
    ASSERT_TRUE(introductions->listener);
    introductions->listener();
    EXPECT_EQ(service->lifecycle().introductionRevision(), revision + 1);
}

TEST_F(TransportServiceTest, NoticeRevisionIsWithheldWhileContactsAreRestricted) {
    // Set before build(). The result must be no value at all, which differs from the revision 0 an
    // unrestricted service reports right after start-up.
    restrict = true;
    build();
    initialize();
    EXPECT_EQ(routerCallbacks().noticeRevision(), std::nullopt);
}

TEST_F(TransportServiceTest, StoppedLinksByTheirPrefix) {
    build();
    initialize();
    std::vector<std::string> removed;
    // Replaces the removal hook, so the test sees which endpoints would be removed and under what
    // name.
    service->directLinks().removeNearbyEndpoint = [&removed](const std::string& endpoint) {
        removed.push_back(endpoint);
    };
    const MeshRouterCallbacks& callbacks = routerCallbacks();
    callbacks.onLinkFailed("radio:endpoint-7");
    // The rest of a link name may contain colons itself; only the leading part decides where the
    // failure goes. Neither this link nor the "lan:" one may reach the nearby hook.
    callbacks.onLinkFailed("ble:c:02:00:00:00:00:09");
    callbacks.onLinkFailed("lan:3");
    settle();
    // The endpoint arrives without its "radio:" prefix, and it is the only one of the three.
    EXPECT_EQ(removed, std::vector<std::string>{"endpoint-7"});
}

}  // namespace
}  // namespace ulvox
