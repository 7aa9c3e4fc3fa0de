// Two real transport services on the shared test bed, joined by a direct
// session over loopback WebSocket: the manual connection is attached on both
// sides, both users consent, each device registers the other under its
// "lan:" endpoint, and private envelopes go over the session's committed
// channel with receipts, both ways. Later texts leave the direct session
// once it is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "road_tests/bed_file_side.h"
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// What a device's message service would have received.
struct Inbox {
    std::vector<std::string> texts;
};

std::string failureText(const SharedResult<void>& result) {
    if (!result.isFailed()) return {};
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception& error) {
        return error.what();
    }
}

class DirectBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
            // Lanes over loopback in place of a hotspot.
            dependencies.fileSide = std::make_shared<BedFileSide>();
            dependencies.hotspotFastLaneBackend = [](HotspotFastLaneHooks) -> std::shared_ptr<FastLaneBackend> {
                return std::make_shared<LoopbackFastLaneBackend>(
                    FastLaneCapabilities(FastLanePlatform::linux, {FastLaneMedium::hotspot},
                                         {.canHostHotspot = true, .canJoinHotspot = true}));
            };
        };
        bed.addDevices({"A", "B"});
        for (TestbedDevice* device : bed.devices()) {
            auto inbox = std::make_shared<Inbox>();
            inboxes[device->name()] = inbox;
            device->transport().applicationDispatch().features.receiveMessage =
                [inbox](std::string, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
                const Value* text = map.find("text");
                inbox->texts.push_back(text != nullptr && text->text() != nullptr ? *text->text() : std::string());
                co_return;
            };
            bed.start(*device);
        }
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }

    // Both devices registered each other under a "lan:" endpoint.
    bool connectDirectly(const std::string& from, const std::string& to) {
        return ulvox::connectDirectly(bed, bed.device(from), bed.device(to), [&] {
            return endpointOf(from, to).starts_with("lan:") && endpointOf(to, from).starts_with("lan:");
        });
    }

    // Real work on the loop, and virtual time in small steps for what waits
    // on the bed's timers (only while the loop is quiet), until the
    // condition holds.
    bool pump(const std::function<bool()>& condition, int steps = 100) {
        return bed.pumpUntil(condition, steps * 100ms);
    }

    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }

    static std::string text(const std::string& words) {
        return toJsonText(Value(ValueMap{{"type", std::string("text")}, {"text", words}}));
    }

    SharedResult<void> send(const std::string& from, const std::string& to, const std::string& words) {
        transport::EnvelopeSendOptions options;
        options.waitForReceipt = true;
        return SharedResult<void>::fromTask(bed.device(from).transport().sendEnvelope(id(to), text(words), options));
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::map<std::string, std::shared_ptr<Inbox>> inboxes;
};

TEST_F(DirectBedTest, TwoServicesExchangeTextsWithReceiptsOverTheirDirectSession) {
    ASSERT_TRUE(connectDirectly("A", "B"));
    const std::vector<std::pair<std::string, std::string>> directions = {{"A", "B"}, {"B", "A"}};
    for (const auto& [from, to] : directions) {
        SCOPED_TRACE(from + " to " + to);
        for (const std::string words : {"first", "second"}) {
            const SharedResult<void> sending = send(from, to, from + " " + words);
            ASSERT_TRUE(pump([&] { return sending.isFinished(); }));
            EXPECT_FALSE(sending.isFailed());
        }
    }
    EXPECT_EQ(inboxes["B"]->texts, (std::vector<std::string>{"A first", "A second"}));
    EXPECT_EQ(inboxes["A"]->texts, (std::vector<std::string>{"B first", "B second"}));
    // The texts took the session, not the mesh.
    EXPECT_EQ(bed.device("A").transport().meshSealCount(), 0);
    EXPECT_EQ(bed.device("B").transport().meshSealCount(), 0);
}

// Both users connect to each other at once (each joins the other's
// address): the pair holds two sessions, and each device settles them on
// its own. Both must keep the same one, or each closes the session the
// other kept and the pair is left with none.
TEST_F(DirectBedTest, TwoContactsConnectingToEachOtherAtOnceKeepOneSession) {
    ASSERT_TRUE(connectDirectly("A", "B"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // In flight on the session the new ones replace: the send path
        // retries nothing, so it may fail as its session goes (the message
        // service keeps such a text pending and sends it again once the
        // kept session registers), but with nothing else.
        const SharedResult<void> inFlight = send("A", "B", "during round " + std::to_string(round));
        auto fromA = SharedResult<bool>::fromTask(bed.device("A").transport().connect(lanHostUrl(bed.device("B"))));
        auto fromB = SharedResult<bool>::fromTask(bed.device("B").transport().connect(lanHostUrl(bed.device("A"))));
        // Settled: one session left on each device, open and registered
        // as the way to the other.
        const auto settledOn = [&](const std::string& on, const std::string& peer) {
            auto& direct = bed.device(on).transport().directSessions();
            const auto endpoints = direct.endpointIds();
            const SecureSession* session = endpoints.size() == 1 ? direct.session(endpoints.front()) : nullptr;
            return session != nullptr && session->state() == SessionState::connected &&
                   endpointOf(on, peer) == endpoints.front();
        };
        EXPECT_TRUE(answerDirectly(bed, {&bed.device("A"), &bed.device("B")}, [&] {
            return fromA.isFinished() && fromB.isFinished() && settledOn("A", "B") && settledOn("B", "A");
        }));
        ASSERT_TRUE(settledOn("A", "B"));
        ASSERT_TRUE(settledOn("B", "A"));
        ASSERT_TRUE(pump([&] { return inFlight.isFinished(); }));
        if (inFlight.isFailed()) EXPECT_EQ(failureText(inFlight), "Link closed before commit");
        const SharedResult<void> sending = send("A", "B", "after round " + std::to_string(round));
        ASSERT_TRUE(pump([&] { return sending.isFinished(); }));
        EXPECT_FALSE(sending.isFailed());
    }
}

TEST_F(DirectBedTest, ATextTakesTheFastLaneWhileItIsUpAndTheDirectSessionOnceItCloses) {
    ASSERT_TRUE(connectDirectly("A", "B"));
    transport::TransportService& a = bed.device("A").transport();
    // The lane's access needs a route to B's current alias, which the
    // session's mesh link brings with B's presence.
    const auto routed = [&] {
        const auto alias = a.discoveryIdentity().currentPublicProfile(id("B"));
        return alias && a.mesh().routeHops(alias->id).has_value();
    };
    pump(routed, 300);
    ASSERT_TRUE(routed());

    // Opened as the message service opens one for a large file: negotiated
    // through the transfer control, authenticated over the loopback lane.
    const std::string hash(64, 'e');
    auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(
        a.openFileFastLane(id("B"), "file-1", 1 << 20, hash, {.userInitiated = true}));
    ASSERT_TRUE(pump([&] { return opening.isFinished(); }));
    const std::shared_ptr<FastLaneLease> lease = opening.value();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(bed.runUntil([&] {
        return a.fastLaneState().connectedLane(id("B")) &&
               bed.device("B").transport().fastLaneState().connectedLane(id("A"));
    }));

    const auto sendAndCount = [&](const std::string& words) {
        const SharedResult<void> sending = send("A", "B", words);
        EXPECT_TRUE(pump([&] { return sending.isFinished(); }));
        EXPECT_FALSE(sending.isFailed()) << words;
        return std::make_pair(a.envelopeRoutes().fastLaneSends(), a.envelopeRoutes().directChannelSends());
    };
    const auto before = std::make_pair(a.envelopeRoutes().fastLaneSends(), a.envelopeRoutes().directChannelSends());
    EXPECT_EQ(sendAndCount("over the lane"), std::make_pair(before.first + 1, before.second));

    bed.run(awaitShared(lease->close()));
    ASSERT_TRUE(pump([&] { return !a.fastLaneState().connectedLane(id("B")); }));
    // The lane's cancel notice itself went over the session.
    const std::int64_t closedAt = a.envelopeRoutes().directChannelSends();
    EXPECT_EQ(sendAndCount("over the session"), std::make_pair(before.first + 1, closedAt + 1));
    EXPECT_EQ(inboxes["B"]->texts, (std::vector<std::string>{"over the lane", "over the session"}));
}

}  // namespace
}  // namespace ulvox::test
