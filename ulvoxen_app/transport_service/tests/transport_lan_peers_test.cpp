// LAN peers and Nearby admission of the transport service, over the
// service's own contact book and discovery identity on virtual time: the
// DNS-SD services found become people-list rows and automatic connections,
// the announcement's TXT attributes keep their budget, and Nearby endpoints
// are admitted within their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

namespace ulvox::test {
namespace {

using transport::LanServiceRecord;
using transport::TransportLanDiscovery;
using transport::TransportNearbySessions;

// An in-memory people list. rows() hands out a copy, while the tests and the fixture's showDevice
// work on the public list directly, so a test can set the rows up and inspect them without going
// through the interface.
class RowList final : public transport::TransportPeopleList {
public:
    std::vector<Device> rows() const override { return list; }
    void setRows(std::vector<Device> rows) override { list = std::move(rows); }
    void refreshDisplayed() override { ++refreshes; }
    std::vector<Device> list;
    int refreshes = 0;
};

// Runs a separately built TransportLanDiscovery against the real mesh, contact book and discovery
// identity of the fixture's service. What it would show or dial ends up in rows and connects
// instead of a screen or a socket.
class LanPeersTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    // The callbacks capture the fixture, so the returned object must not outlive the test. They
    // are evaluated when called, which lets a test change rows or announced after the discovery
    // exists. Without withConnect the connect callback stays unset, which stands for a device that
    // has no LAN transport.
    std::unique_ptr<TransportLanDiscovery> discovery(bool withConnect = true) {
        transport::LanDiscoveryEnvironment environment;
        environment.now = [this] { return service->now(); };
        environment.closed = [] { return false; };
        environment.mayCommunicate = [] { return true; };
        environment.router = [this] { return &service->mesh(); };
        environment.contacts = [this] { return &service->contactBook(); };
        environment.discovery = [this] { return &service->discoveryIdentity(); };
        environment.publicProfile = [this] { return announced; };
        environment.people = [this] { return rows; };
        // Updates the row with the same profile id or appends a new one, so a contact never gets
        // two rows here and the last endpoint key shown wins.
        environment.showDevice = [this](const PeerProfile& profile, const std::string& key, bool connected) {
            Device device;
            device.id = profile.id;
            device.username = profile.name;
            device.endpointId = key;
            device.isConnected = connected;
            auto list = rows->list;
            const auto found =
                std::find_if(list.begin(), list.end(), [&](const Device& row) { return row.id == profile.id; });
            if (found == list.end()) {
                list.push_back(device);
            } else {
                *found = device;
            }
            rows->list = std::move(list);
        };
        if (withConnect) {
            // Records the attempt and then fails, so no connection ever comes about and repeated
            // attempts meet the back-off. The co_return after the throw is never reached, but it
            // makes the lambda a coroutine: the error travels in the task instead of leaving the
            // call directly.
            environment.connect = [this](std::string address, std::optional<std::string> contactId,
                                         std::optional<std::string>) -> QCoro::Task<void> {
                // An empty second value means that the attempt named no contact.
                connects.emplace_back(address, contactId.value_or(""));
                throw StateError("Peer unreachable");
                co_return;
            };
        }
        return std::make_unique<TransportLanDiscovery>(std::move(environment));
    }

    // Builds a service as DNS-SD would report it. The alias goes into the id attribute: it is the
    // peer's discovery id, not the id under which a contact is stored. Visibility is sent as the
    // text "true" or "false".
    static LanServiceRecord record(const std::string& name, const std::string& alias,
                                   std::vector<std::string> addresses, bool visible = true) {
        LanServiceRecord service;
        service.type = "_ulvoxen._tcp";
        service.name = name;
        service.port = 45821;
        service.hostAddresses = std::move(addresses);
        service.attributes = {{"id", alias}, {"consent", "1"}, {"name", name}, {"visible", visible ? "true" : "false"}};
        return service;
    }

    // Joins row id and endpoint key with a space, so that one comparison checks the number, order,
    // identity and address of the rows.
    std::vector<std::string> rowKeys() const {
        std::vector<std::string> keys;
        for (const auto& row : rows->list) keys.push_back(row.id + " " + row.endpointId);
        return keys;
    }

    std::shared_ptr<RowList> rows = std::make_shared<RowList>();
    std::vector<std::pair<std::string, std::string>> connects;
    PeerProfile announced;
    // Has two ids that must not be mixed up: the public profile's id is what the network
    // announces, the private profile's id is what the contact book, the rows and the connection
    // attempts use.
    TestDevice bob{"Bob"};
};

// For a contact, the announced id must be resolved to the private one, and the IPv4 address is
// chosen although the IPv6 address is listed first. A visible stranger gets a row under the
// announced id but no connection. Link-local addresses, in either letter case, give neither.
TEST_F(LanPeersTest, ServicesBecomeRowsAndContactsAreConnected) {
    befriend(bob.publicProfile, bob.privateProfile);
    TestDevice stranger{"Stranger"};
    TestDevice hidden{"Hidden"};
    struct Case {
        const char* name;
        LanServiceRecord service;
        std::vector<std::string> rows;
        std::vector<std::pair<std::string, std::string>> connects;
    };
    const std::string bobUrl = "ws://127.0.0.5:45821/ulvox/v1";
    const Case cases[] = {
        {"link-local addresses only", record("Bob", bob.publicProfile.id, {"fe80::1", "FE80::2"}), {}, {}},
        {"a contact",
         record("Bob", bob.publicProfile.id, {"fd00::7", "127.0.0.5"}),
         {bob.privateProfile.id + " join:" + bobUrl},
         {{bobUrl, bob.privateProfile.id}}},
        {"a visible stranger",
         record("Stranger", stranger.publicProfile.id, {"127.0.0.6"}),
         {stranger.publicProfile.id + " join:ws://127.0.0.6:45821/ulvox/v1"},
         {}},
        {"an invisible stranger", record("Hidden", hidden.publicProfile.id, {"127.0.0.7"}, false), {}, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        rows->list.clear();
        connects.clear();
        // A new discovery for each case, so that services and back-off from the case before cannot
        // influence this one. The rows and attempts belong to the fixture and are cleared
        // separately.
        auto lan = discovery();
        lan->addService(entry.service);
        lan->refreshLanPeers(true);
        settle();
        EXPECT_EQ(rowKeys(), entry.rows);
        EXPECT_EQ(connects, entry.connects);
        EXPECT_TRUE(lan->pairingPeers().empty());
    }
}

// With every attempt failing, the times run as follows: at 0 s IPv4 is dialled, a second call at 0
// s and one at 9 s do nothing, at 10 s IPv6 is dialled, and at 20 s it is IPv4's turn again. Five
// calls therefore give three addresses.
TEST_F(LanPeersTest, AutomaticAttemptsBackOffAndRotateFromIpv4ToIpv6) {
    befriend(bob.publicProfile, bob.privateProfile);
    auto lan = discovery();
    lan->addService(record("Bob", bob.publicProfile.id, {"fd00::7", "127.0.0.5"}));
    const std::string ipv4 = "ws://127.0.0.5:45821/ulvox/v1";
    const std::string ipv6 = "ws://[fd00::7]:45821/ulvox/v1";
    std::vector<std::string> addresses;
    const auto attempt = [&] {
        connects.clear();
        lan->refreshLanPeers(true);
        settle();
        // A call held back by the back-off leaves connects empty and adds nothing, so the final
        // list also shows how many calls got through.
        if (!connects.empty()) addresses.push_back(connects.front().first);
    };
    attempt();
    attempt();  // within the back-off
    advance(9s);
    attempt();
    advance(1s);
    attempt();
    advance(10s);
    attempt();
    EXPECT_EQ(addresses, (std::vector<std::string>{ipv4, ipv6, ipv4}));
}

// Both services carry the same discovery id under different names. They share one row, and the
// service added last supplies its address.
TEST_F(LanPeersTest, TwoServicesOfOneContactGiveTheNewerRow) {
    befriend(bob.publicProfile, bob.privateProfile);
    auto lan = discovery();
    lan->addService(record("Bob-laptop", bob.publicProfile.id, {"127.0.0.5"}));
    lan->addService(record("Bob-phone", bob.publicProfile.id, {"127.0.0.8"}));
    lan->refreshLanPeers(true);
    settle();
    EXPECT_EQ(rowKeys(), std::vector<std::string>{bob.privateProfile.id + " join:ws://127.0.0.8:45821/ulvox/v1"});
}

// Both orders, each in every run: the peer is drawn until its id sorts
// on the side the case needs.
class LanPeersOrderTest : public LanPeersTest, public ::testing::WithParamInterface<bool> {};

// When two devices discover each other, comparing their discovery ids lets just one of them dial
// on an ordinary refresh. A refresh with true skips that comparison, so the side with the higher
// id dials as well.
TEST_P(LanPeersOrderTest, OnlyTheLowerDiscoveryIdConnectsUnlessRetrying) {
    const bool localIsLower = GetParam();
    const auto localId = service->discoveryIdentity().keyring().current()->id();
    while ((localId < bob.publicProfile.id) != localIsLower) bob = decltype(bob)("Bob");
    befriend(bob.publicProfile, bob.privateProfile);
    auto lan = discovery();
    lan->addService(record("Bob", bob.publicProfile.id, {"127.0.0.5"}));
    lan->refreshLanPeers(false);
    settle();
    EXPECT_EQ(connects.size(), localIsLower ? 1u : 0u);
    // When this device is the lower one, its first attempt has just failed. Without these ten
    // seconds the back-off would swallow the second attempt, and the count would be 0 instead of
    // 1.
    advance(10s);
    connects.clear();
    lan->refreshLanPeers(true);
    settle();
    EXPECT_EQ(connects.size(), 1u);
}

// Bool() supplies false and true. The function turns them into readable test name suffixes, which
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Orders, LanPeersOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& order) {
                             return order.param ? std::string("ThisDeviceLower") : std::string("PeerLower");
                         });

// With the connect callback unset, the attempt must end in an UnsupportedError carried by the
// task. The contact is known, so the absent transport is what stands in the way.
TEST_F(LanPeersTest, WithoutALanTransportNoConnectionIsAttempted) {
    befriend(bob.publicProfile, bob.privateProfile);
    auto lan = discovery(false);
    expectTaskError<UnsupportedError>(
        lan->connectAutomatically(bob.privateProfile.id, "ws://127.0.0.5:45821/ulvox/v1", {}, bob.publicProfile.id),
        "Local network unavailable");
}

// Checks what is left out of the announcement, such as an age below 18 even when it is shared, and
// that attributes which are too large raise an error instead of being cut short.
TEST_F(LanPeersTest, AnnouncedAttributes) {
    auto lan = discovery();
    std::vector<std::string> tags;
    // Adds 17 tags in falling order, t116 down to t100. They come out sorted and in groups of
    // eight: t100 to t107 in r0 and t108 to t115 in r1. The limit is 16 tags, so t116 is left out
    // and there is no r2.
    for (int i = 16; i >= 0; --i) tags.push_back(test::numbered("t", 100 + i));
    announced.id = "alias";
    announced.name = "Ann";
    announced.age = 17;
    announced.ageShared = true;
    announced.visible = true;
    announced.recognition = tags;
    const LanAttributes attributes = lan->lanDiscoveryAttributes();
    // The attributes are an ordered list of pairs, not a map, so a lookup has to walk them. An
    // absent name gives nullopt, which differs from an empty value.
    const auto value = [&](const std::string& key) -> std::optional<std::string> {
        for (const auto& [name, text] : attributes) {
            if (name == key) return text;
        }
        return std::nullopt;
    };
    EXPECT_EQ(value("age"), std::nullopt);
    EXPECT_EQ(value("r0"), "t100,t101,t102,t103,t104,t105,t106,t107");
    EXPECT_EQ(value("r1"), "t108,t109,t110,t111,t112,t113,t114,t115");
    EXPECT_EQ(value("r2"), std::nullopt);

    announced.age = 18;
    // At 18 the shared age appears, and its place matters too: it is the fourth attribute.
    EXPECT_EQ(lan->lanDiscoveryAttributes()[3], (std::pair<std::string, std::string>{"age", "18"}));

    // Sixteen tags stay within the tag limit, but in groups of eight they need two values of 487
    // characters each (8 × 60 plus 7 commas), which is more than the budget allows.
    announced.recognition = std::vector<std::string>(16, std::string(60, 'x'));
    expectError<StateError>([&] { lan->lanDiscoveryAttributes(); }, "Discovery TXT exceeds its budget");
}

// Once a discovered alias proves to be a known contact, one row must remain under the contact's
// id. If the contact has no row yet, the alias row takes over its id; if it has one, the alias row
// is removed.
TEST_F(LanPeersTest, PromotionRenamesTheDiscoveredRowOrDropsItBesideTheKnownOne) {
    auto lan = discovery();
    const auto row = [](const std::string& id) {
        Device device;
        device.id = id;
        device.endpointId = "lan:3";
        return device;
    };
    rows->list = {row("alias-1")};
    run(lan->promoteDiscovery("alias-1", "contact-1"));
    ASSERT_EQ(rows->list.size(), 1u);
    EXPECT_EQ(rows->list[0].id, "contact-1");

    rows->list = {row("alias-2"), row("contact-2")};
    run(lan->promoteDiscovery("alias-2", "contact-2"));
    ASSERT_EQ(rows->list.size(), 1u);
    EXPECT_EQ(rows->list[0].id, "contact-2");
}

// The service's own discovery: the notifications hear who a discovered peer
// turned out to be.
class LanRecognitionTest : public TransportServiceFixture {};

TEST_F(LanRecognitionTest, PromotionTellsTheNotificationsWhoTheDiscoveredPeerIs) {
    std::vector<std::pair<std::string, std::string>> told;
    // Set before build(), so that the service is created with the recording notifier among its
    // dependencies. This is why the test calls build() and initialize() itself.
    tuneDependencies = [&told](transport::TransportDependencies& dependencies) {
        dependencies.notifiers.peerRecognized = [&told](std::string discovered, std::string known) {
            told.emplace_back(std::move(discovered), std::move(known));
        };
    };
    build();
    initialize();
    run(service->lanDiscovery().promoteDiscovery("alias-1", "contact-1"));
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"alias-1", "contact-1"}}));
}

// --- Nearby admission ---------------------------------------------------------

class NearbySessionsTest : public LanPeersTest {
protected:
    // Builds the admission logic over the service's own mesh, contact book and discovery identity.
    // The restriction flags, the connected set and the session pointer are read when a callback
    // runs, so a test may change them afterwards. Without withBridge the bridge callback stays
    // unset, as on a platform that has no Nearby.
    std::unique_ptr<TransportNearbySessions> nearby(bool withBridge = true) {
        transport::NearbySessionEnvironment environment;
        environment.timers = &timers;
        environment.closed = [] { return false; };
        environment.mayCommunicate = [] { return true; };
        environment.contactsRestricted = [this] { return restrictedContacts; };
        environment.sociableAttached = [this] { return sociable; };
        environment.router = [this] { return &service->mesh(); };
        environment.contacts = [this] { return &service->contactBook(); };
        environment.discovery = [this] { return &service->discoveryIdentity(); };
        environment.connections = [this] { return connections; };
        if (withBridge) environment.bridge = [this] { return bridge.get(); };
        // Every key in connected yields the same session, and any other key yields null. Keys
        // carry the "radio:" prefix, whereas the admission methods take the bare endpoint id.
        environment.sessionAt = [this](const std::string& key) -> SecureSession* {
            return connected.contains(key) ? connectedSession : nullptr;
        };
        return std::make_unique<TransportNearbySessions>(std::move(environment));
    }

    InMemoryNearbyAir air;
    std::shared_ptr<InMemoryNearby> bridge = air.addDevice("self", "Self");
    std::shared_ptr<ConnectionService> connections =
        std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
    std::set<std::string> connected;
    SecureSession* connectedSession = nullptr;
    bool restrictedContacts = false;
    bool sociable = false;
};

// Preparing throws directly, while starting reports the same error through its task. Neither may
// leave an endpoint or a device mapping behind.
TEST_F(NearbySessionsTest, WithoutTheBridgeEveryOperationFailsAndLeavesNoTrace) {
    auto sessions = nearby(false);
    expectError<UnsupportedError>([&] { sessions->prepareNearbySession("e1", "device-1", "Bob"); },
                                  "Nearby requires Android");
    expectTaskError<UnsupportedError>(sessions->startNearbySession("e1", true), "Nearby requires Android");
    EXPECT_EQ(sessions->endpointCount(), 0u);
    EXPECT_EQ(sessions->getRadioDeviceId("e1"), std::nullopt);
}

// At most four endpoints may be pending, that is, admitted without a connected session. The
// refused fifth is not counted.
TEST_F(NearbySessionsTest, AdmissionBounds) {
    auto sessions = nearby();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(sessions->prepareNearbySession("e" + std::to_string(i), "device-" + std::to_string(i), "N"));
    }
    // A fifth pending endpoint waits for one of the four.
    EXPECT_FALSE(sessions->prepareNearbySession("e4", "device-4", "N"));
    EXPECT_EQ(sessions->endpointCount(), 4u);
    EXPECT_EQ(sessions->nearbyEndpoint("device-2"), std::optional<std::string>("e2"));
    // A second endpoint for an admitted device is refused.
    EXPECT_FALSE(sessions->prepareNearbySession("e9", "device-1", "N"));
}

// Connected endpoints do not use up the four pending places, so eight can be admitted one after
// another. The ninth then meets a separate bound on the total.
TEST_F(NearbySessionsTest, TheNinthEndpointIsRefusedEvenWhenAllAreConnected) {
    // One connected session stands for every endpoint's.
    auto links = InMemoryFrameLink::createPair();
    TestDevice alice{"Alice"};
    ProtocolClockFunction clock = [this] { return service->now(); };
    // One side is created with true and the other with false, over the two ends of one link. Both
    // must start and then both must consent before the state becomes connected. The sessions
    // object is declared later and so is destroyed before the session it points to.
    SecureSession first(timers, clock, *links.first, alice.device, true, alice.privateProfile, alice.discovery,
                        alice.publicProfile);
    SecureSession second(timers, clock, *links.second, bob.device, false, bob.privateProfile, bob.discovery,
                         bob.publicProfile);
    run(first.start());
    run(second.start());
    settle();
    run(first.consent());
    run(second.consent());
    settle();
    ASSERT_EQ(first.state(), SessionState::connected);
    connectedSession = &first;
    auto sessions = nearby();
    for (int i = 0; i < 8; ++i) {
        const std::string endpoint = "e" + std::to_string(i);
        ASSERT_TRUE(sessions->prepareNearbySession(endpoint, "device-" + std::to_string(i), "N")) << i;
        // Counted as connected from here on.
        connected.insert(std::string("radio:") + endpoint);
    }
    EXPECT_FALSE(sessions->prepareNearbySession("e8", "device-8", "N"));
}

// The endpoint is still there at 19 s and gone at 20 s. Its removal also clears the device mapping
// and the registered connection, and disconnects the endpoint on the bridge.
TEST_F(NearbySessionsTest, AnEndpointWithoutASessionGoesAfterTwentySeconds) {
    auto sessions = nearby();
    ASSERT_TRUE(sessions->prepareNearbySession("e1", "device-1", "N"));
    run(connections->registerConnection("radio:e1", "device-1", "N"));
    run(connections->registerConnection("radio:e7", "device-7", "N"));
    ASSERT_TRUE(sessions->prepareNearbySession("e7", "device-7", "N"));
    advance(19s);
    EXPECT_TRUE(sessions->hasNearbySession("e1"));
    advance(1s);
    settle();
    EXPECT_FALSE(sessions->hasNearbySession("e1"));
    EXPECT_EQ(sessions->getRadioDeviceId("e1"), std::nullopt);
    EXPECT_EQ(connections->getEndpointId("device-1"), std::nullopt);
    EXPECT_NE(std::find(bridge->disconnected.begin(), bridge->disconnected.end(), "e1"), bridge->disconnected.end());
    // Removing an unknown endpoint does nothing.
    sessions->removeNearbyEndpoint("unknown");
}

// The blacklist holds the private id, but the peer appears under its public discovery id. The
// refusal works only if the alias is resolved through the contact book before the blacklist is
// consulted.
TEST_F(NearbySessionsTest, BlockedOrDeclinedContactsBehindAnAliasAreRefused) {
    befriend(bob.publicProfile, bob.privateProfile);
    auto sessions = nearby();
    run(awaitResult(blacklist->add(bob.privateProfile.id)));
    EXPECT_FALSE(sessions->nearbyPeerAllowed(bob.publicProfile.id));
    EXPECT_FALSE(sessions->prepareNearbySession("e1", bob.publicProfile.id, "Bob"));
    EXPECT_TRUE(sessions->nearbyPeerAllowed("someone-else"));
}

// Being in the contact book is not enough under this restriction: Bob is a contact but not
// authorized, and is refused. A stranger gets in only while the sociable feature is attached.
TEST_F(NearbySessionsTest, WithContactsRestrictedOnlyAuthorizedContactsOrWavesAreAdmitted) {
    befriend(bob.publicProfile, bob.privateProfile);
    restrictedContacts = true;
    struct Case {
        const char* name;
        std::string deviceId;
        bool sociable;
        bool admitted;
    };
    const Case cases[] = {
        {"an unknown peer", "stranger-1", false, false},
        {"an unknown peer with the sociable feature attached", "stranger-2", true, true},
        {"a contact that is not authorized", bob.publicProfile.id, false, false},
    };
    int index = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        sociable = entry.sociable;
        auto sessions = nearby();
        EXPECT_EQ(sessions->prepareNearbySession(test::numbered("e", index++), entry.deviceId, "N"), entry.admitted);
    }
}

TEST_F(NearbySessionsTest, StartingOrRemovingWhatIsNotAdmittedChangesNothing) {
    auto sessions = nearby();
    // Never admitted: no session, no failure.
    run(sessions->startNearbySession("never", true));
    EXPECT_EQ(sessions->endpointCount(), 0u);
    // An endpoint whose device is registered under another endpoint leaves
    // that registration alone when it goes.
    ASSERT_TRUE(sessions->prepareNearbySession("e2", "device-2", "N"));
    // Moves device-2 to another endpoint after e2 was admitted for it. Removing e2 must therefore
    // compare endpoints before it unregisters the device, or it would cut the newer connection
    // through e9.
    run(connections->registerConnection("radio:e9", "device-2", "N"));
    sessions->removeNearbyEndpoint("e2");
    settle();
    EXPECT_FALSE(sessions->hasNearbySession("e2"));
    EXPECT_EQ(connections->getEndpointId("device-2"), std::optional<std::string>("radio:e9"));
}

}  // namespace
}  // namespace ulvox::test
