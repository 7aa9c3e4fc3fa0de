// The people radar bound to a device's graph: the transport's readings
// drawn in the radar's bands and ages, the view holding the transport's
// one radar only while it may look (the application resumed, the content
// visible, the service open), giving it back at once otherwise, and the
// people near a bed device on its radar by the strength of their real
// Bluetooth signal: a contact above, a stranger below, each gone once out
// of range and its reading ran out; and two phones on one connection, each
// showing the other for as long as its radar is open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"
#include "ulvoxen_app/screens/people/people_radar_view.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

TEST(PeopleRadarReadingTest, TheTransportsBandAndAgeAsTheRadarDrawsThem) {
    struct Case {
        FindingSignalBand band;
        std::chrono::microseconds age;
        SignalBand drawn;
        std::chrono::milliseconds drawnAge;
    };
    const Case cases[] = {
        {FindingSignalBand::hot, 0us, SignalBand::hot, 0ms},
        {FindingSignalBand::warm, 1500us, SignalBand::warm, 1ms},
        {FindingSignalBand::cold, 19'999'999us, SignalBand::cold, 19'999ms},
        // A clock that stepped back gives no negative age.
        {FindingSignalBand::hot, -5us, SignalBand::hot, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        const SignalReading drawn = radarReadingOf(FindingSignalReading{c.band, FindingSignalTrend::steady, c.age});
        EXPECT_EQ(drawn.band, c.drawn);
        EXPECT_EQ(drawn.age, c.drawnAge);
    }
}

class ListedDevices final : public transport::TransportDevices {
public:
    std::vector<Device> discoveredDevices() const override { return devices; }
    void setDiscoveredDevices(std::vector<Device> replaced) override { devices = std::move(replaced); }
    void refreshDisplayedList() override {}
    QCoro::Task<bool> prepareHotspotTransfer(std::string, FastLaneRole, std::function<bool()>) override {
        co_return false;
    }
    std::vector<Device> devices;
};

class PeopleRadarGraphTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.extendDevice = [this](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
            dependencies.devices = [this] { return devices; };
        };
        bed.addDevices({"A"});
        bed.start(a());
        bindScreenPorts(bed);
        // The device's screens share the window's ui.
        a().services().registerService(sharedGraph()->read<AppUi>());
        setLifecycle(AppLifecycleState::resumed);
        transport().setUiForeground(true);
    }
    void TearDown() override {
        view.reset();
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    TestbedDevice& a() { return bed.device("A"); }
    transport::TransportService& transport() { return a().transport(); }
    // Whether the transport would hand out its radar now: it has one only
    // while nobody holds it.
    bool transportRadarFree() {
        auto other = transport().findingPresence().openPeopleRadar([] { return true; });
        if (!other) return false;
        other->close();
        return true;
    }

    std::shared_ptr<ListedDevices> devices = std::make_shared<ListedDevices>();
    TransportTestbed bed;
    std::unique_ptr<PeopleRadarView> view = std::make_unique<PeopleRadarView>();
};

TEST_F(PeopleRadarGraphTest, TheViewHoldsTheTransportsRadarOnlyWhileItMayLook) {
    ASSERT_TRUE(bed.advanceUntil([&] {
        BleMeshTransport* ble = transport().directLinks().ble();
        return ble != nullptr && ble->isStarted();
    })) << "A's Bluetooth never started";
    ASSERT_TRUE(transport().findingPresence().supportsPeopleRadar());
    ASSERT_TRUE(transportRadarFree());

    view->attach(a().services());
    settleScreen();
    PeopleRadarController* radar = view->radar();
    ASSERT_NE(radar, nullptr);
    EXPECT_TRUE(radar->mayPresent());
    EXPECT_TRUE(radar->holdsLease());
    EXPECT_FALSE(transportRadarFree()) << "the view holds the transport's one radar";
    EXPECT_TRUE(view->empty()) << "nobody is near";

    // Each condition the radar looks under gives the radar back at once.
    struct Step {
        const char* name;
        std::function<void(bool)> set;
    };
    const Step steps[] = {
        {"content hidden", [this](bool on) { ui().setContentVisibility(on); }},
        {"application paused",
         [this](bool on) { setLifecycle(on ? AppLifecycleState::resumed : AppLifecycleState::paused); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.set(false);
        EXPECT_FALSE(radar->mayPresent());
        EXPECT_FALSE(radar->holdsLease());
        EXPECT_TRUE(transportRadarFree());
        step.set(true);
        settleScreen();
        EXPECT_TRUE(radar->holdsLease());
        EXPECT_FALSE(transportRadarFree());
    }

    // The view going closes its lease.
    view.reset();
    EXPECT_TRUE(transportRadarFree());
}

// A, its contact B and the stranger C in radio range of one another, their
// LAN cut, so that only Bluetooth carries them.
class PeopleRadarNearbyTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.strangers = {{"A", "C"}, {"B", "C"}};
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
            if (device.name() != "A") return;
            dependencies.devices = [this] { return devices; };
            // As on Linux, A serves no peripheral: every link it has to B
            // and C is its own as central, the links whose signal it reads,
            // whoever scans first.
            dependencies.bleBackend = [this, address = device.bleAddress()](
                                          TimerFactory& timers, ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
                MemoryBleRadioOptions options;
                options.capabilities = BleRadioCapabilities{false, false};
                return std::make_unique<UniversalBleBackend>(bed.air().createRadio(address, options), timers,
                                                             std::move(now), nullptr);
            };
        };
        bed.addDevices({"A", "B", "C"});
        for (const auto& [one, other] : {std::pair{"A", "B"}, {"A", "C"}, {"B", "C"}}) bed.setLanCut(one, other, true);
        // Each advertisement heard every second, as a phone in range is: the
        // radar keeps the scan on, and a running scan hears each
        // advertising interval.
        bed.air().setAdvertisingInterval(std::chrono::seconds(1));
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        bindScreenPorts(bed);
        a().services().registerService(sharedGraph()->read<AppUi>());
        setLifecycle(AppLifecycleState::resumed);
        a().transport().setUiForeground(true);
    }
    void TearDown() override {
        if (stopChanges) stopChanges();
        radar.reset();
        port.reset();
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    TestbedDevice& a() { return bed.device("A"); }
    // The people list of A, as its devices controller holds it.
    static Device listed(std::string id, std::string name) {
        Device device;
        device.id = std::move(id);
        device.username = std::move(name);
        device.serviceId = kMeshServiceId;
        return device;
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> ids;
        for (const auto& person : radar->entries()) ids.push_back(person.device.id);
        return ids;
    }

    std::shared_ptr<ListedDevices> devices = std::make_shared<ListedDevices>();
    TransportTestbed bed;
    std::unique_ptr<TransportPeopleRadarPort> port;
    std::unique_ptr<PeopleRadarController> radar;
    std::function<void()> stopChanges;
};

TEST_F(PeopleRadarNearbyTest, AContactAboveAndAStrangerBelowUntilTheyGoOutOfRange) {
    const std::string bId = bed.device("B").identity().id();
    const std::string cAlias = bed.device("C").transport().publicDiscoveryId();
    devices->devices = {listed(bId, "B"), listed(cAlias, "C")};
    port = std::make_unique<TransportPeopleRadarPort>(a().services().read<PeopleScreensTransport>());
    radar = std::make_unique<PeopleRadarController>(*port, bed.timers(), 7);
    radar->setPeople(devices->devices);
    // A reads the signal of whoever it reaches over a Bluetooth link of its
    // own; every change of the people signals refreshes the radar.
    stopChanges = port->changes([this] { radar->signalsChanged(); });
    radar->signalsChanged();
    ASSERT_TRUE(bed.advanceUntil([&] { return radar->entries().size() == 2; })) << "the radar shows " << radar->entries().size() << " of B and C; lease " << radar->holdsLease();
    EXPECT_TRUE(radar->holdsLease());
    ASSERT_EQ(shown(), (std::vector<std::string>{bId, cAlias})) << "in the order of the people list";
    EXPECT_TRUE(radar->entries()[0].contact) << "B is a contact, above";
    EXPECT_FALSE(radar->entries()[1].contact) << "C is a stranger, below";
    EXPECT_TRUE(radar->personForTap(bId).has_value());
    EXPECT_TRUE(radar->personForTap(cAlias).has_value());

    // C goes out of A's range: its reading runs out and C leaves the radar,
    // and a tap on C does nothing any more.
    bed.setInRange("A", "C", false);
    ASSERT_TRUE(bed.advanceUntil([&] { return shown() == std::vector<std::string>{bId}; }, 60s))
        << "C stays on the radar";
    EXPECT_FALSE(radar->personForTap(cAlias).has_value());
    EXPECT_TRUE(radar->personForTap(bId).has_value());
}

// Two phones in range that are not contacts, their LAN cut, both serving
// a peripheral as phones do: they share one Bluetooth connection, one of
// them its central, and each hears the other's advertisement every second.
class PeopleRadarPairTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
            auto listed = std::make_shared<ListedDevices>();
            lists[device.name()] = listed;
            dependencies.devices = [listed] { return listed; };
        };
        bed.addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        bed.air().setAdvertisingInterval(std::chrono::seconds(1));
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        bindScreenPorts(bed);
        setLifecycle(AppLifecycleState::resumed);
        for (TestbedDevice* device : bed.devices()) {
            device->services().registerService(sharedGraph()->read<AppUi>());
            device->transport().setUiForeground(true);
        }
    }
    void TearDown() override {
        for (auto& [name, side] : sides) {
            if (side.stopChanges) side.stopChanges();
            side.radar.reset();
            side.port.reset();
        }
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    struct Side {
        std::unique_ptr<TransportPeopleRadarPort> port;
        std::unique_ptr<PeopleRadarController> radar;
        std::function<void()> stopChanges;
    };
    // `name`'s radar over its people list, which holds the other.
    void openRadar(const std::string& name, const std::string& other) {
        Device listed;
        listed.id = bed.device(other).transport().publicDiscoveryId();
        listed.username = other;
        listed.serviceId = kMeshServiceId;
        lists[name]->devices = {listed};
        Side& side = sides[name];
        side.port = std::make_unique<TransportPeopleRadarPort>(
            bed.device(name).services().read<PeopleScreensTransport>());
        side.radar = std::make_unique<PeopleRadarController>(*side.port, bed.timers(), 7);
        side.radar->setPeople(lists[name]->devices);
        PeopleRadarController* radar = side.radar.get();
        side.stopChanges = side.port->changes([radar] { radar->signalsChanged(); });
        radar->signalsChanged();
    }
    bool shows(const std::string& name, const std::string& other) {
        const auto& entries = sides[name].radar->entries();
        return entries.size() == 1 && entries[0].device.username == other;
    }

    std::map<std::string, std::shared_ptr<ListedDevices>> lists;
    std::map<std::string, Side> sides;
    TransportTestbed bed;
};

TEST_F(PeopleRadarPairTest, EachShowsTheOtherForAsLongAsItsRadarIsOpen) {
    openRadar("A", "B");
    openRadar("B", "A");
    ASSERT_TRUE(bed.advanceUntil([&] { return shows("A", "B") && shows("B", "A"); }, 60s))
        << "A shows B: " << shows("A", "B") << ", B shows A: " << shows("B", "A");
    const BleMeshTransport* aBle = bed.device("A").transport().directLinks().ble();
    const BleMeshTransport* bBle = bed.device("B").transport().directLinks().ble();
    ASSERT_NE(aBle, nullptr);
    ASSERT_NE(bBle, nullptr);
    EXPECT_EQ(aBle->linkCount() + bBle->linkCount(), 2u) << "one connection, seen from both ends";

    // With a link the schedule scans 5 seconds in 45 and a reading lasts 20
    // seconds after its sample: two minutes cover more than two pauses.
    int shownA = 0;
    int shownB = 0;
    for (int second = 1; second <= 120; ++second) {
        bed.advance(1s);
        if (shows("A", "B")) ++shownA;
        if (shows("B", "A")) ++shownB;
    }
    EXPECT_EQ(shownA, 120) << "seconds of two minutes in which A's radar showed B";
    EXPECT_EQ(shownB, 120) << "seconds of two minutes in which B's radar showed A";

    // A's radar closes: A's scan follows its schedule again, B's stays on.
    sides["A"].stopChanges();
    sides["A"].stopChanges = nullptr;
    sides["A"].radar.reset();
    bed.advance(1s);
    EXPECT_FALSE(aBle->findingScanActive());
    EXPECT_TRUE(bBle->findingScanActive());
}

}  // namespace
}  // namespace ulvox
