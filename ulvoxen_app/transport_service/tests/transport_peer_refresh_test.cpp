// The people list rebuilt from the mesh router's peers, over the service's
// own contact book, discovery identity and router on virtual time: which
// peers get a row and under which id, the stale rows and registrations
// dropped, the coalescing of refreshes, the beacon-mode pass, and the
// discovery proof handed to sessions and fast lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"

namespace ulvox::test {
namespace {

using transport::LanDiscoveryEnvironment;
using transport::TransportLanDiscovery;

// A people list held in memory. The vector is public so that a test can seed rows before a refresh
// and read them afterwards without going through the interface.
class RefreshRows final : public transport::TransportPeopleList {
public:
    std::vector<Device> rows() const override { return list; }
    void setRows(std::vector<Device> rows) override { list = std::move(rows); }
    void refreshDisplayed() override {}
    std::vector<Device> list;
};

class PeerRefreshTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    // Wires the discovery under test to the real service, but to the fixture's own rows and
    // connections. The lambdas capture this, so the discovery must not outlive the fixture. A test
    // that needs a further hook, such as refreshInPersonPeers, sets it on the returned value
    // before moving it into the discovery.
    LanDiscoveryEnvironment environment() {
        LanDiscoveryEnvironment env;
        env.now = [this] { return service->now(); };
        // Reads the member on each call, so a test can close the service after the discovery has
        // been constructed.
        env.closed = [this] { return closed; };
        env.mayCommunicate = [] { return true; };
        env.router = [this] { return &service->mesh(); };
        env.contacts = [this] { return &service->contactBook(); };
        env.discovery = [this] { return &service->discoveryIdentity(); };
        env.publicProfile = [this] { return service->publicProfile(); };
        env.blacklisted = [this](const std::string& id) { return service->contactBook().blocked(id); };
        env.people = [this] { return rows; };
        env.connections = [this] { return peerConnections; };
        env.contactsRestricted = [] { return false; };
        env.contactKey = [this](const std::string& id) -> std::optional<std::string> {
            const std::string* key = service->contactState().knownIdentities.value().find(id);
            // A missing contact gives a null pointer and becomes nullopt; a found key is copied
            // out, so the result does not depend on the book's storage.
            return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
        };
        env.showDevice = [this](const PeerProfile& profile, const std::string& key, bool connected) {
            // Drops the row with the same id first, so showing a peer twice replaces its row
            // instead of adding a duplicate.
            std::erase_if(rows->list, [&profile](const Device& row) { return row.id == profile.id; });
            Device device;
            device.id = profile.id;
            device.username = profile.name;
            device.endpointId = key;
            device.isConnected = connected;
            rows->list.push_back(device);
        };
        return env;
    }

    // Puts a peer into the router's routes as if seen the given time ago, measured on the
    // service's clock. The assertion is fatal for this helper alone: on failure it returns and the
    // calling test carries on.
    void meet(const PeerProfile& profile, std::chrono::seconds ago) {
        MeshPeer peer;
        peer.profile = profile;
        peer.observedAt = service->now() - ago;
        ASSERT_TRUE(service->mesh().routes().rememberPeer(profile.id, std::move(peer)));
    }

    // Flattens each row to its id, endpoint and connected mark, so one comparison covers all
    // three. A row lan-peer with endpoint lan:3 that is not connected becomes "lan-peer lan:3".
    // Sorting makes the order of the rows irrelevant.
    std::vector<std::string> rowKeys() const {
        std::vector<std::string> keys;
        for (const auto& row : rows->list) {
            keys.push_back(row.id + " " + row.endpointId + (row.isConnected ? " connected" : ""));
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    bool closed = false;
    std::shared_ptr<RefreshRows> rows = std::make_shared<RefreshRows>();
    // Initialized while the fixture is constructed, before SetUp runs, so services must already
    // exist by then.
    std::shared_ptr<ConnectionService> peerConnections =
        std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
    TestDevice bob{"Bob"};
};

// Four peers are met and three rows seeded, and three rows must remain: bob, the stranger and the
// LAN session. The invisible and the blocked peer get no row although the router knows both.
TEST_F(PeerRefreshTest, MeshPeersBecomeRowsUnderWhatIsKnownOfThem) {
    befriend(bob.publicProfile, bob.privateProfile);
    TestDevice stranger{"Stranger"};
    TestDevice hidden{"Hidden"};
    TestDevice blocked{"Blocked"};
    PeerProfile invisible = hidden.publicProfile;
    invisible.visible = false;
    meet(bob.publicProfile, std::chrono::seconds(3));
    meet(stranger.publicProfile, std::chrono::seconds(2));
    meet(invisible, std::chrono::seconds(1));
    meet(blocked.publicProfile, std::chrono::seconds(1));
    runAdvancing(awaitResult(blacklist->add(blocked.publicProfile.id)));
    // A stale mesh row goes, and so does the row of a LAN service no longer
    // found (the LAN refresh at the end); a session's row stays.
    Device stale;
    stale.id = "gone";
    stale.endpointId = "mesh:gone";
    Device found;
    found.id = "found";
    found.endpointId = "join:ws://127.0.0.9:45821/ulvox/v1";
    Device lan;
    lan.id = "lan-peer";
    lan.endpointId = "lan:3";
    rows->list = {stale, found, lan};

    TransportLanDiscovery discovery(environment());
    runAdvancing(awaitResult(discovery.refreshPeers()));

    std::vector<std::string> expected = {
        // Authenticated: shown under the contact, not connected without a route.
        bob.privateProfile.id + " mesh:" + bob.publicProfile.id,
        lan.id + " " + lan.endpointId,
        stranger.publicProfile.id + " mesh:" + stranger.publicProfile.id,
    };
    // Sorted like rowKeys, because the order of the devices' ids is not fixed by the test.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rowKeys(), expected);
}

// Bob was not met, so his mesh registration has no route behind it and goes. The lan:0
// registration has no mesh peer either, but must survive because the cleanup concerns mesh
// endpoints.
TEST_F(PeerRefreshTest, MeshRegistrationsWithoutARouteAreDropped) {
    run(peerConnections->registerConnection("mesh:" + bob.publicProfile.id, bob.privateProfile.id, "Bob"));
    run(peerConnections->registerConnection("lan:0", "lan-peer", "Lan"));
    TransportLanDiscovery discovery(environment());
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(peerConnections->getEndpointId(bob.privateProfile.id), std::nullopt);
    EXPECT_EQ(peerConnections->getEndpointId("lan-peer"), std::optional<std::string>("lan:0"));
}

TEST_F(PeerRefreshTest, RefreshesWhileOneRunsCostOneMorePass) {
    LanDiscoveryEnvironment env = environment();
    int passes = 0;
    // Holds the first pass open. It is declared before the discovery and captured by reference, so
    // it outlives the hook that waits on it.
    SharedResult<void> gate;
    env.refreshInPersonPeers = [&passes, &gate]() -> QCoro::Task<void> {
        ++passes;
        co_await gate;
    };
    TransportLanDiscovery discovery(std::move(env));
    const SharedResult<void> first = discovery.refreshPeers();
    // Lets the first pass run as far as the gate, so the requests below arrive while it is under
    // way.
    settle();
    ASSERT_TRUE(discovery.runningPeerRefresh().has_value());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(discovery.refreshPeers().isFinished());
    gate.complete();
    runAdvancing(awaitResult(first));
    // One pass for the first request and one shared by the three made meanwhile: 2, not 4. The
    // second pass goes straight through, since the gate is already complete.
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(discovery.runningPeerRefresh().has_value());
    // Once closed, a request runs no pass.
    closed = true;
    // The request must still complete when closed, or this wait would not end; the count staying
    // at 2 shows that the hook was not reached.
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(passes, 2);
}

// The revision goes 0, 1, 1, 2 over four refreshes: nobody seen, a stranger met, the same stranger
// seen again with a newer time, and the stranger blocked. The signal count follows the rises, not
// the refreshes.
TEST_F(PeerRefreshTest, ThePeerRevisionRisesOnlyWhenThePeersSeenChange) {
    TransportLanDiscovery discovery(environment());
    int notified = 0;
    QObject::connect(&discovery, &TransportLanDiscovery::peerRevisionChanged, [&notified] { ++notified; });
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(discovery.peerRevision(), 0) << "nobody seen, as before";

    TestDevice stranger{"Stranger"};
    meet(stranger.publicProfile, std::chrono::seconds(1));
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(discovery.peerRevision(), 1);
    EXPECT_EQ(notified, 1);
    // Seen again, the same peer raises nothing.
    meet(stranger.publicProfile, std::chrono::seconds(0));
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(discovery.peerRevision(), 1);
    // Blocked, it is no longer seen.
    runAdvancing(awaitResult(blacklist->add(stranger.publicProfile.id)));
    runAdvancing(awaitResult(discovery.refreshPeers()));
    EXPECT_EQ(discovery.peerRevision(), 2);
    EXPECT_EQ(notified, 2);
}

// Bob is a contact with a route, so an ordinary pass would give him a row, as in the first refresh
// test. An empty list therefore shows that the pass was skipped, not that there was nobody to
// show.
TEST_F(PeerRefreshTest, BeaconModeOnlyRemembersRecognizedPeersWithARoute) {
    befriend(bob.publicProfile, bob.privateProfile);
    meet(bob.publicProfile, std::chrono::seconds(1));
    LanDiscoveryEnvironment env = environment();
    env.beaconFencesOrdinary = [] { return true; };
    int inPerson = 0;
    env.refreshInPersonPeers = [&inPerson]() -> QCoro::Task<void> {
        ++inPerson;
        // Makes the lambda a coroutine, so that it returns a task that finishes without waiting.
        co_return;
    };
    TransportLanDiscovery discovery(std::move(env));
    runAdvancing(awaitResult(discovery.refreshPeers()));
    // Nothing of the ordinary pass: no in-person refresh, no rows.
    EXPECT_EQ(inPerson, 0);
    EXPECT_TRUE(rows->list.empty());
}

// The proof is taken without a refresh before it, and must match the keyring's current generation
// and identity.
TEST_F(PeerRefreshTest, TheDiscoveryProofIsTheCurrentAliasAndPublicProfile) {
    TransportLanDiscovery discovery(environment());
    const CurrentDiscovery proof = discovery.currentDiscoveryProof();
    const auto& keys = service->discoveryIdentity().keyring();
    EXPECT_EQ(proof.generation, keys.generation());
    // Fatal, because the next check dereferences the identity.
    ASSERT_TRUE(proof.identity);
    EXPECT_EQ(proof.identity->id(), keys.current()->id());
    EXPECT_EQ(proof.profile, service->publicProfile());
}

}  // namespace
}  // namespace ulvox::test
