// A LAN session outlives the discovery alias it proved: the peer rotates
// its alias every quarter of an hour at the earliest while the session
// stays up. Its next presence arrives on the same mesh link signed by the
// new alias; the link must then name the new alias, or nothing that needs a
// direct route (a gathering join, a direct-only delivery) finds the
// neighbour until the session reconnects. Only a presence that names the
// session's own contact may rename the link: one of another device, passed
// on or forged as if it came from the neighbour itself, changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class DirectLanAliasRotationBedTest : public test::AsyncTest {
protected:
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    transport::TransportService& on(const std::string& name) { return bed.device(name).transport(); }

    // The LAN endpoint of `from` whose session is connected with `to`.
    std::optional<std::string> lanSession(const std::string& from, const std::string& to) {
        transport::TransportDirectSessions& sessions = on(from).directSessions();
        for (const std::string& endpoint : sessions.endpointIds()) {
            const SecureSession* session = sessions.session(endpoint);
            if (endpoint.rfind("lan:", 0) == 0 && session != nullptr && session->state() == SessionState::connected &&
                session->peerProfile() && session->peerProfile()->id == bed.device(to).identity().id()) {
                return endpoint;
            }
        }
        return std::nullopt;
    }

    bool directOver(const std::string& from, const std::string& alias, const std::string& link) {
        return on(from).mesh().directLinkIds(alias).contains(link);
    }

    // Only the LAN joins the devices; A holds a session with each other one.
    void meetOverTheLan(const std::vector<std::string>& names) {
        bed.addDevices(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) bed.setInRange(names[i], names[j], false);
        }
        for (const std::string& name : names) {
            bed.start(bed.device(name));
            on(name).setUiForeground(true);
        }
        for (const std::string& name : names) {
            if (name == "A") continue;
            ASSERT_TRUE(bed.pumpUntil(
                [&] {
                    const auto link = lanSession("A", name);
                    return link && directOver("A", on(name).publicDiscoveryId(), *link);
                },
                120s))
                << "A never took its LAN session with " << name << " for a direct route";
        }
    }

    // What the maintenance does once the rotation interval has passed.
    void rotateAlias(const std::string& name) {
        DiscoveryIdentity& discovery = on(name).discoveryIdentity();
        MeshRouter& mesh = on(name).mesh();
        const auto previous = discovery.keyring().current();
        ASSERT_TRUE(bed.run(test::awaitResult(discovery.rotate(true))));
        bed.run(mesh.retireAlias(previous));
        mesh.setIdentity(discovery.keyring().current());
        bed.run(mesh.announce());
    }

    TransportTestbed bed;
};

TEST_F(DirectLanAliasRotationBedTest, ALanSessionStaysADirectRouteAfterThePeerRotatesItsAlias) {
    ASSERT_NO_FATAL_FAILURE(meetOverTheLan({"A", "B"}));
    const std::string link = *lanSession("A", "B");
    const std::string before = on("B").publicDiscoveryId();
    ASSERT_NO_FATAL_FAILURE(rotateAlias("B"));
    const std::string after = on("B").publicDiscoveryId();
    ASSERT_NE(after, before);

    EXPECT_TRUE(bed.pumpUntil([&] { return directOver("A", after, link); }, 30s))
        << "A never took its LAN session for a direct route to B's new alias";
    EXPECT_EQ(lanSession("A", "B"), std::optional<std::string>(link)) << "the same session, not a reconnection";
    EXPECT_TRUE(on("A").mesh().links().sessionPeerIs(link, after));
    EXPECT_FALSE(on("A").mesh().links().sessionPeerIs(link, before)) << "the old alias no longer names the link";
    EXPECT_FALSE(directOver("A", before, link));
    EXPECT_FALSE(on("A").gatherings().gatheringPath(after, std::nullopt, false) == std::nullopt)
        << "a gathering finds the neighbour under its new alias";
}

TEST_F(DirectLanAliasRotationBedTest, AnotherDevicesPresenceOnTheLinkDoesNotRenameIt) {
    ASSERT_NO_FATAL_FAILURE(meetOverTheLan({"A", "B", "C"}));
    const std::string link = *lanSession("A", "B");
    const std::string alias = on("B").publicDiscoveryId();
    // C's presence as A holds it: signed by C's alias, with the recognition
    // tags C makes for A, so A recognises it, as C.
    const MeshPeer* carol = on("A").mesh().routes().peers().find(on("C").publicDiscoveryId());
    ASSERT_NE(carol, nullptr);
    ASSERT_FALSE(carol->profile.recognition.empty());
    PeerProfile untagged = carol->profile;
    untagged.recognition.clear();
    const std::pair<const char*, PeerProfile> cases[] = {
        {"another contact's presence", carol->profile},
        {"a presence no contact's tags name", untagged},
    };
    for (const auto& [what, profile] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(on("A").mesh().links().renewPeer(link, profile), std::nullopt);
        EXPECT_TRUE(on("A").mesh().links().sessionPeerIs(link, alias));
        EXPECT_FALSE(on("A").mesh().links().sessionPeerIs(link, profile.id));
    }
    bed.advance(1s);
    EXPECT_TRUE(directOver("A", alias, link));
    EXPECT_FALSE(directOver("A", on("C").publicDiscoveryId(), link));
}

}  // namespace
}  // namespace ulvox
