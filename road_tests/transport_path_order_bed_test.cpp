// The order in which a private text takes its path, end to end over the
// bed's three devices A, B and C. Each row takes away every path above its
// own and leaves its own (and what lies below it) in place: private
// internet (a gateway that carries parcels between the devices' services),
// a fast lane over the loopback backend, a direct LAN session, the Bitchat
// tunnel (A and B hear each other only on the Bitchat service, through the
// bed's Bitchat owners), and the mesh through C. Each row checks the medium
// that carried the text and that B got it exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "road_tests/bed_file_side.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_bitchat_owner.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

enum class Medium { privateInternet, fastLane, directSession, bitchatTunnel, meshThroughC };

struct PathRow {
    const char* name;
    Medium medium;
};

const PathRow kPathRows[] = {
    {"PrivateInternet", Medium::privateInternet}, {"FastLane", Medium::fastLane},
    {"DirectSession", Medium::directSession},     {"BitchatTunnel", Medium::bitchatTunnel},
    {"MeshThroughC", Medium::meshThroughC},
};

// Logs every publication and carries it, as the relays would, to the
// service the test names.
class CarryingGateway final : public transport::PrivateInternetGateway {
public:
    CarryingGateway(InternetLog& log, transport::PrivateInternetGatewaySetup given,
                    std::shared_ptr<FakeGiftWrap> giftWrap)
        : m_log(log), setup(std::move(given)), m_giftWrap(std::move(giftWrap)) {}
    QCoro::Task<bool> publish(PrivateInternetRouteRef, NostrEvent event, PrivateInternetCheck current) override {
        m_log.add("publish:" + event.id());
        if (!current()) co_return false;
        // The wrap just made holds the parcel this publication carries.
        if (carry) carry(PrivateInternetParcel{event.id(), 0, m_giftWrap->lastParcel});
        co_return true;
    }
    void cancelPublicationIfRetired() override {}
    void reconcile() override {}
    QCoro::Task<void> close() override { co_return; }

    InternetLog& m_log;
    transport::PrivateInternetGatewaySetup setup;
    std::function<void(PrivateInternetParcel)> carry;

private:
    std::shared_ptr<FakeGiftWrap> m_giftWrap;
};

// One device's private internet over the in-memory stand-ins.
struct DeviceInternet {
    InternetLog log;
    std::shared_ptr<InternetMessages> messages = std::make_shared<InternetMessages>();
    std::shared_ptr<InternetOutbox> outbox;
    std::shared_ptr<InternetInbox> inbox = std::make_shared<InternetInbox>();
    std::shared_ptr<FakeRouteCatalog> catalog;
    std::shared_ptr<FakeGiftWrap> giftWrap = std::make_shared<FakeGiftWrap>(log);
    std::shared_ptr<FakeEventStore> events = std::make_shared<FakeEventStore>(log);
    std::shared_ptr<CarryingGateway> gateway;
    std::shared_ptr<FakePackets> packets = std::make_shared<FakePackets>();
    std::uint8_t randomCounter = 0;

    void install(transport::TransportDependencies& dependencies) {
        dependencies.discovery = std::make_shared<UiAttached>();
        dependencies.deferredMessages = messages;
        dependencies.random = [this](std::span<std::uint8_t> bytes) {
            for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(++randomCounter | 1);
        };
        dependencies.deferredStores.textOutbox = [this](ProtocolClockFunction now, auto, auto) {
            outbox = std::make_shared<InternetOutbox>(std::move(now));
            // The parcel is the text's own frame, as the other side opens it.
            outbox->reservedSize = 0;
            return outbox;
        };
        dependencies.deferredStores.prekeyInbox = [this](auto, auto, auto, auto&) { return inbox; };
        transport::PrivateInternetFactories& factories = dependencies.privateInternet;
        factories.routeCatalog = [this](transport::PrivateInternetCatalogSetup setup) {
            catalog = std::make_shared<FakeRouteCatalog>(log, std::move(setup));
            return catalog;
        };
        factories.agreements = [this](transport::PrivateInternetAgreementsSetup setup) {
            return std::make_shared<FakeAgreements>(log, std::move(setup));
        };
        factories.nip44 = [](std::shared_ptr<transport::NativeCurve>) { return std::make_shared<FakeNip44>(); };
        factories.giftWrap = [this](auto, auto, std::size_t) { return giftWrap; };
        factories.eventStore = [this](transport::PrivateInternetEventStoreSetup) { return events; };
        factories.gateway = [this](transport::PrivateInternetGatewaySetup setup) {
            gateway = std::make_shared<CarryingGateway>(log, std::move(setup), giftWrap);
            return gateway;
        };
        factories.reminders = [this](transport::PrivateInternetRemindersSetup) {
            return std::make_shared<FakeReminders>(log);
        };
        factories.packets = packets;
    }
};

// What a device's messaging received, by any path.
struct DeviceInbox {
    std::vector<std::string> texts;
    std::size_t count(const std::string& text) const {
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }
};

std::string textOf(const ValueMap& envelope) {
    const ValueMap* payload = envelope.get("payload").map();
    const std::string* text = payload == nullptr ? nullptr : payload->get("message").text();
    return text == nullptr ? std::string() : *text;
}

// How many packets of the service went between the two devices, either way.
std::size_t airPackets(TransportTestbed& bed, const char* service, const std::string& a, const std::string& b) {
    const std::string first = bed.device(a).bleAddress();
    const std::string second = bed.device(b).bleAddress();
    std::size_t count = 0;
    for (const auto& packet : bed.air().traceOf(service)) {
        if ((packet.from == first && packet.to == second) || (packet.from == second && packet.to == first)) ++count;
    }
    return count;
}

class PathOrderBedTest : public ::testing::TestWithParam<PathRow> {
protected:
    Medium medium() const { return GetParam().medium; }
    bool uses(Medium from) const { return medium() <= from; }

    void SetUp() override {
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            if (medium() == Medium::privateInternet) internet[device.name()]->install(dependencies);
            if (medium() == Medium::fastLane || medium() == Medium::directSession) {
                auto registry =
                    std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
                connections[device.name()] = registry;
                dependencies.connections = [registry] { return registry; };
            }
            if (medium() == Medium::fastLane) {
                dependencies.fileSide = std::make_shared<BedFileSide>();
                dependencies.hotspotFastLaneBackend = [](HotspotFastLaneHooks) -> std::shared_ptr<FastLaneBackend> {
                    return std::make_shared<LoopbackFastLaneBackend>(
                        FastLaneCapabilities(FastLanePlatform::linux, {FastLaneMedium::hotspot},
                                             {.canHostHotspot = true, .canJoinHotspot = true}));
                };
            }
        };
        if (medium() == Medium::privateInternet) {
            for (const char* name : {"A", "B", "C"}) internet[name] = std::make_unique<DeviceInternet>();
            bed.deferredPrekeyVault = [](TestbedDevice&) { return std::make_shared<MemoryVault>(); };
            bed.internetCurve = [](TestbedDevice&) { return std::make_shared<transport::NativeCurve>(); };
        }
        bed.bitchatChannel = [this](TestbedDevice& device) { return &channels[device.name()]; };
        bed.addDevices({"A", "B", "C"});
        shapeTheAir();
        for (TestbedDevice* device : bed.devices()) {
            DeviceInbox& inbox = inboxes[device->name()];
            device->transport().applicationDispatch().features.receiveMessage =
                [&inbox](std::string, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
                inbox.texts.push_back(textOf(map));
                co_return;
            };
            bed.start(*device);
        }
    }

    void TearDown() override {
        // The owners go with their devices; the bed shuts them down first.
        bed.shutdownAll();
        owners.clear();
    }

    // A and B hear each other on every service while a higher path than the
    // tunnel is under test, on the Bitchat service only for the tunnel, and
    // not at all for the mesh through C, which only C bridges. Below the
    // direct session the LAN is cut between every pair, so no LAN link
    // gives A a route to B.
    void shapeTheAir() {
        const std::string a = bed.device("A").bleAddress();
        const std::string b = bed.device("B").bleAddress();
        switch (medium()) {
            case Medium::bitchatTunnel:
                bed.air().setCarriedServices(a, b, std::vector<std::string>{ble_gatt::kBitchatService});
                bed.setInRange("A", "C", false);
                bed.setInRange("B", "C", false);
                break;
            case Medium::meshThroughC: bed.setInRange("A", "B", false); break;
            default: break;
        }
        if (!uses(Medium::directSession)) {
            for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"A", "C"}, std::pair{"B", "C"}}) {
                bed.setLanCut(first, second, true);
            }
        }
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    transport::TransportService& transportOf(const std::string& name) { return bed.device(name).transport(); }

    // Real work on the loop, and virtual time in small steps for what waits
    // on the bed's timers (only while the loop is quiet), until the
    // condition holds.
    bool pump(const std::function<bool()>& condition, int steps = 300) {
        return bed.pumpUntil(condition, steps * 100ms);
    }

    // --- the paths

    void openPrivateInternet() {
        for (const char* name : {"A", "B"}) {
            transport::TransportService& service = transportOf(name);
            service.setUiForeground(true);
            // The service started private internet when it started; the
            // switch is turned on as the settings screen does.
            service.privateInternet().startPrivateInternet();
            ASSERT_TRUE(pump([&] { return service.privateInternet().privateInternetAvailable(); })) << name;
            SharedResult<void> switching = service.privateInternet().setPrivateInternetEnabled(true);
            bed.run([](SharedResult<void> result) -> QCoro::Task<void> { co_await result; }(switching));
            ASSERT_TRUE(pump([&] { return service.privateInternetEnabled(); })) << name;
        }
        const auto keyOf = [this](const std::string& on, const std::string& peer) {
            return *transportOf(on).contactState().knownIdentities.value().find(id(peer));
        };
        std::map<std::string, PrivateInternetRouteRef> routes;
        const std::pair<std::string, std::string> directions[] = {{"A", "B"}, {"B", "A"}};
        for (const auto& [on, peer] : directions) {
            auto route = std::make_shared<transport::PrivateInternetRoute>();
            route->contactKey = keyOf(on, peer);
            route->own = {"own-" + on, {"wss://relay.damus.io"}, std::string(64, 'a'), std::string(64, 'b')};
            route->peer = {"peer-" + peer, {"wss://relay.example.org"}, std::string(64, 'c'), std::string(64, 'd')};
            route->establishedAt = transportOf(on).now();
            internet[on]->catalog->routes[route->contactKey] = route;
            routes[on] = route;
        }
        // What A's gateway publishes, B's gateway receives on its route of A.
        DeviceInternet& b = *internet["B"];
        internet["A"]->gateway->carry = [this, &b, route = routes["B"]](PrivateInternetParcel parcel) {
            carried.push_back(
                SharedResult<bool>::fromTask(b.gateway->setup.receiver(route, std::move(parcel), [] { return true; })));
        };
    }

    void joinDirectly() {
        ASSERT_TRUE(connectDirectly(bed, bed.device("A"), bed.device("B"), [this] {
            return endpointOf("A", "B").starts_with("lan:") && endpointOf("B", "A").starts_with("lan:");
        }));
    }

    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }

    void openFastLane() {
        transport::TransportService& a = transportOf("A");
        // The lane's access needs a route to B's current alias, which the
        // session's mesh link brings with B's presence.
        const auto routed = [&] {
            const auto alias = a.discoveryIdentity().currentPublicProfile(id("B"));
            return alias && a.mesh().routeHops(alias->id).has_value();
        };
        ASSERT_TRUE(pump(routed));
        auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(
            a.openFileFastLane(id("B"), "file-1", 1 << 20, std::string(64, 'e'), {.userInitiated = true}));
        ASSERT_TRUE(pump([&] { return opening.isFinished(); }));
        lease = opening.value();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(pump([&] {
            return a.fastLaneState().connectedLane(id("B")) && transportOf("B").fastLaneState().connectedLane(id("A"));
        }));
    }

    // The owners bind once their devices' own peripherals run.
    void bindBitchatOwners() {
        for (const char* name : {"A", "B"}) {
            MemoryBleRadio* radio = bed.device(name).radio();
            ASSERT_TRUE(pump([radio] { return radio != nullptr && radio->isAdvertising(); })) << name;
            owners[name] = bed.run(TestbedBitchatOwner::bind(bed.device(name)));
        }
    }

    void openBitchatTunnel() {
        bindBitchatOwners();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(owners["A"]->connect(bed.device("B")));
        ASSERT_TRUE(pump([&] { return owners["A"]->hasRoute(id("B")) && owners["B"]->hasRoute(id("A")); }))
            << "the owners learn each other's routes from their announcements";
    }

    // The devices heard each other's presence over the mesh, so A can seal
    // for B's current alias.
    void awaitMeshThroughC() {
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                transport::TransportService& a = transportOf("A");
                return a.discoveryIdentity().currentPublicProfile(id("B")).has_value() && a.canQueueSealed(id("B"));
            },
            90s))
            << "A learns B's current alias through C";
    }

    // --- what each path counts

    struct Readings {
        std::size_t published = 0;
        std::int64_t fastLaneSends = 0;
        std::int64_t directChannelSends = 0;
        std::size_t tunnelPackets = 0;
        std::int64_t meshSeals = 0;
        std::int64_t relayedByC = 0;
    };

    Readings read() {
        transport::TransportService& a = transportOf("A");
        Readings readings;
        if (const auto found = internet.find("A"); found != internet.end()) {
            readings.published = static_cast<std::size_t>(found->second->log.count("publish:"));
        }
        readings.fastLaneSends = a.envelopeRoutes().fastLaneSends();
        readings.directChannelSends = a.envelopeRoutes().directChannelSends();
        if (const auto found = owners.find("A"); found != owners.end()) {
            readings.tunnelPackets = found->second->counters().tunnelPacketsSent;
        }
        readings.meshSeals = a.meshSealCount() + a.meshSealedPacketCount();
        readings.relayedByC = transportOf("C").relayStatistics().relayed;
        return readings;
    }

    static std::string envelope(const std::string& uniqueId, const std::string& words) {
        ValueMap payload{{"messageType", std::string("text")}, {"message", words}, {"uniqueId", uniqueId}};
        return toJsonText(Value(ValueMap{{"type", std::string("text")}, {"payload", payload}}));
    }

    // B's messaging received the text by any path, this many times.
    std::size_t receivedAtB(const std::string& words) {
        std::size_t count = inboxes["B"].count(words);
        if (const auto found = internet.find("B"); found != internet.end()) {
            for (const auto& [peer, map] : found->second->messages->received) {
                if (peer == id("A") && textOf(map) == words) ++count;
            }
        }
        return count;
    }

    // What the devices' services reach outlives the bed.
    std::map<std::string, MemoryBitchatChannel> channels;
    std::map<std::string, std::unique_ptr<DeviceInternet>> internet;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::map<std::string, DeviceInbox> inboxes;
    std::vector<SharedResult<bool>> carried;
    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedBitchatOwner>> owners;
    std::shared_ptr<FastLaneLease> lease;
};

TEST_P(PathOrderBedTest, TheTextTakesTheHighestPathLeftAndArrivesOnce) {
    // The paths of this row and below it; the ones above are never opened.
    switch (medium()) {
        case Medium::privateInternet: openPrivateInternet(); break;
        case Medium::fastLane:
            joinDirectly();
            openFastLane();
            break;
        case Medium::directSession: joinDirectly(); break;
        case Medium::bitchatTunnel: openBitchatTunnel(); break;
        case Medium::meshThroughC:
            // The owners are bound, but A and B are out of radio range.
            bindBitchatOwners();
            awaitMeshThroughC();
            break;
    }
    if (HasFatalFailure()) return;
    if (medium() == Medium::meshThroughC) {
        EXPECT_FALSE(owners["A"]->hasRoute(id("B"))) << "out of range, the tunnel has no route";
    }

    bed.air().setTracing(true);
    const Readings before = read();
    const std::string words = std::string("over the ") + GetParam().name;
    auto sending = SharedResult<void>::fromTask(
        transportOf("A").sendEnvelope(id("B"), envelope("u-1", words), transport::EnvelopeSendOptions{}));
    const bool arrived = pump([&] { return sending.isFinished() && receivedAtB(words) > 0; });
    if (!arrived && sending.isFailed()) {
        try {
            sending.value();
        } catch (const std::exception& error) {
            FAIL() << "B never received the text: the send failed with " << error.what();
        }
    }
    ASSERT_TRUE(arrived) << "B never received the text: the send is pending";
    sending.value();
    // Whatever else was on its way has time to arrive.
    bed.advance(3s);
    bed.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(receivedAtB(words), 1u);

    const Readings after = read();
    const std::size_t ownAB = airPackets(bed, ble_gatt::kOwnService, "A", "B");
    const std::size_t bitchatAB = airPackets(bed, ble_gatt::kBitchatService, "A", "B");
    EXPECT_EQ(after.published - before.published, medium() == Medium::privateInternet ? 1u : 0u);
    EXPECT_EQ(after.fastLaneSends - before.fastLaneSends, medium() == Medium::fastLane ? 1 : 0);
    EXPECT_EQ(after.directChannelSends - before.directChannelSends, medium() == Medium::directSession ? 1 : 0);
    EXPECT_EQ(after.tunnelPackets - before.tunnelPackets, medium() == Medium::bitchatTunnel ? 1u : 0u);
    switch (medium()) {
        case Medium::privateInternet:
            for (const auto& parcel : carried) EXPECT_TRUE(parcel.isFinished() && parcel.value());
            EXPECT_EQ(after.meshSeals, before.meshSeals) << "nothing was sealed for the mesh";
            break;
        case Medium::fastLane:
        case Medium::directSession:
            EXPECT_EQ(after.meshSeals, before.meshSeals) << "nothing was sealed for the mesh";
            break;
        case Medium::bitchatTunnel:
            EXPECT_GT(bitchatAB, 0u) << "the tunnel packet crossed the air on the Bitchat service";
            EXPECT_EQ(ownAB, 0u) << "A and B never spoke on the own service";
            EXPECT_GE(owners["B"]->counters().tunnelPacketsTaken, 1u);
            break;
        case Medium::meshThroughC:
            EXPECT_EQ(ownAB + bitchatAB, 0u) << "A and B are out of range";
            EXPECT_GT(airPackets(bed, ble_gatt::kOwnService, "A", "C"), 0u);
            EXPECT_GE(after.relayedByC - before.relayedByC, 1) << "C relayed the sealed text";
            EXPECT_TRUE(inboxes["C"].texts.empty()) << "C cannot open it";
            break;
    }
    for (const auto& [name, owner] : owners) EXPECT_TRUE(owner->errors().empty()) << name << ": " << owner->errors()[0];
}

INSTANTIATE_TEST_SUITE_P(PathOrder, PathOrderBedTest, ::testing::ValuesIn(kPathRows),
                         [](const ::testing::TestParamInfo<PathRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ulvox::test
