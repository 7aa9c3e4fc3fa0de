// A Bluetooth link outlives the discovery alias its hello named: the peer
// rotates its alias every quarter of an hour at the earliest while the link
// stays up, and its next presence arrives on the same link signed by the new
// alias. The link must then name the new alias, or nothing that needs a
// direct route (a gathering join, a direct-only delivery, the people radar)
// finds the neighbour until the radio reconnects. Only a presence recognised
// as the contact behind the alias the link was bound to may rename it: one of
// another contact, or one that names no contact, changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class BluetoothAliasRotationBedTest : public test::AsyncTest {
protected:
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    transport::TransportService& on(const std::string& name) { return bed.device(name).transport(); }
    BleMeshTransport& ble(const std::string& name) { return *on(name).directLinks().ble(); }

    // The Bluetooth link of `from` that is a direct route to `alias`.
    std::optional<std::string> bluetoothLink(const std::string& from, const std::string& alias) {
        for (const std::string& link : on(from).mesh().directLinkIds(alias)) {
            if (ble(from).ownsPhysicalLink(link)) return link;
        }
        return std::nullopt;
    }

    // The peer the Bluetooth transport holds the link bound to.
    std::optional<std::string> boundPeer(const std::string& from, const std::string& link) {
        const auto held = ble(from).link(link.substr(std::string("ble:").size()));
        if (!held) return std::nullopt;
        return held->peerId;
    }

    // Only the radio joins the devices; A holds a link with each other one.
    void meetOverBluetooth(const std::vector<std::string>& names) {
        bed.addDevices(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) bed.setLanCut(names[i], names[j], true);
        }
        for (const std::string& name : names) {
            bed.start(bed.device(name));
            on(name).setUiForeground(true);
        }
        for (const std::string& name : names) {
            if (name == "A") continue;
            ASSERT_TRUE(
                bed.advanceUntil([&] { return bluetoothLink("A", on(name).publicDiscoveryId()).has_value(); }, 120s))
                << "A never took a Bluetooth link with " << name << " for a direct route";
        }
    }

    // Runs the step while virtual time moves: Bluetooth writes are paced on it.
    template <typename T>
    T finish(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        if (!bed.advanceUntil([&result] { return result.isFinished(); }, 30s)) {
            throw StateError("The bed's step never finished");
        }
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    // What the maintenance does once the rotation interval has passed.
    void rotateAlias(const std::string& name) {
        DiscoveryIdentity& discovery = on(name).discoveryIdentity();
        MeshRouter& mesh = on(name).mesh();
        const auto previous = discovery.keyring().current();
        ASSERT_TRUE(finish(test::awaitResult(discovery.rotate(true))));
        finish(mesh.retireAlias(previous));
        mesh.setIdentity(discovery.keyring().current());
        finish(mesh.announce());
    }

    TransportTestbed bed;
};

TEST_F(BluetoothAliasRotationBedTest, ABluetoothLinkStaysADirectRouteAfterThePeerRotatesItsAlias) {
    ASSERT_NO_FATAL_FAILURE(meetOverBluetooth({"A", "B"}));
    const std::string before = on("B").publicDiscoveryId();
    const std::string link = *bluetoothLink("A", before);
    const auto attachment = on("A").mesh().links().generation(link);
    ASSERT_NO_FATAL_FAILURE(rotateAlias("B"));
    const std::string after = on("B").publicDiscoveryId();
    ASSERT_NE(after, before);

    EXPECT_TRUE(bed.advanceUntil([&] { return bluetoothLink("A", after) == std::optional<std::string>(link); }, 30s))
        << "A never took its Bluetooth link for a direct route to B's new alias";
    EXPECT_EQ(on("A").mesh().links().generation(link), attachment) << "the same link, not a reconnection";
    EXPECT_TRUE(on("A").mesh().links().sessionPeerIs(link, after));
    EXPECT_FALSE(on("A").mesh().links().sessionPeerIs(link, before)) << "the old alias no longer names the link";
    EXPECT_EQ(boundPeer("A", link), std::optional<std::string>(after)) << "the Bluetooth link follows its router link";
    EXPECT_FALSE(on("A").mesh().directLinkIds(before).contains(link));
    EXPECT_FALSE(on("A").gatherings().gatheringPath(after, std::nullopt, false) == std::nullopt)
        << "a gathering finds the neighbour under its new alias";
}

TEST_F(BluetoothAliasRotationBedTest, AnotherContactsOrAStrangersPresenceOnTheLinkDoesNotRenameIt) {
    ASSERT_NO_FATAL_FAILURE(meetOverBluetooth({"A", "B", "C"}));
    const std::string alias = on("B").publicDiscoveryId();
    const std::string link = *bluetoothLink("A", alias);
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
        EXPECT_EQ(boundPeer("A", link), std::optional<std::string>(alias));
    }
    bed.advance(1s);
    EXPECT_EQ(bluetoothLink("A", alias), std::optional<std::string>(link));
    EXPECT_FALSE(on("A").mesh().directLinkIds(on("C").publicDiscoveryId()).contains(link));
}

}  // namespace
}  // namespace ulvox
