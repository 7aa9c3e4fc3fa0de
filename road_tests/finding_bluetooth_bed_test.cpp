// Finding between whole devices on the shared bed, over the Bluetooth mesh of
// the in-memory air on virtual time: each kind of control (a probe that must
// travel over a direct Bluetooth link, a routed ring, a transient search)
// reaches the other device's receiver with a port for the sender, bound to
// the Bluetooth link for a probe, and the answer given on that port comes
// back. With A, C and B in a line (A and B out of range, their LAN cut), a
// ring crosses C and its acknowledgement crosses back, while a probe, which
// never leaves a direct link, is refused at A. A device whose beacon owns
// its Bluetooth sends its SOS to the one contact its beacon was set up for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "road_tests/bed_safety_side.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::directBluetooth;
using transport::FindingContactPort;

const std::string kBedFindingId = "AAECAwQFBgcICQoLDA0ODxAR";
const std::string kBedFindingGrant = "EhMUFRYXGBkaGxwdHh8gISIj";
const std::string kBedChallenge = "ISIjJCUmJygpKissLS4vMDEy";

// A well-formed control of the method, with what its row of the field rules
// asks for.
FindingControl bedControl(FindingMethod method) {
    FindingControlFields fields;
    fields.grant = kBedFindingGrant;
    if (method == FindingMethod::probe || method == FindingMethod::probeReply) fields.challenge = kBedChallenge;
    if (method == FindingMethod::ringAck || method == FindingMethod::searchAck) fields.state = true;
    return FindingControl(kBedFindingId, method, 0, fields);
}

struct Heard {
    std::vector<FindingContactPort> ports;
    std::vector<FindingControl> controls;
};

class FindingBluetoothBedTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& detach : m_detaches) bed.run(detach());
        bed.shutdownAll();
    }

    void listen(TestbedDevice& device, Heard& heard) {
        m_detaches.push_back(device.transport().finding().attachFindingReceiver(
            [&heard](FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
                heard.ports.push_back(std::move(port));
                heard.controls.push_back(std::move(control));
                co_return;
            }));
    }

    // Sends on the port and runs the bed until the send ends and `heard`
    // holds `count` controls; the send's own failure is rethrown.
    void sendUntilHeard(FindingContactPort& port, FindingMethod method, const Heard& heard, std::size_t count) {
        auto sending = SharedResult<void>::fromTask(port.send(bedControl(method), [] { return true; }));
        ASSERT_TRUE(bed.advanceUntil([&] { return sending.isFinished() && heard.controls.size() >= count; }))
            << "the control never arrived; sent: " << sending.isFinished();
        sending.value();
    }

    TransportTestbed bed;

private:
    std::vector<std::function<QCoro::Task<void>()>> m_detaches;
};

TEST_F(FindingBluetoothBedTest, EachControlReachesTheContactOverBluetoothAndItsAnswerComesBack) {
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    // Bluetooth only: nothing reaches the other over the LAN.
    bed.setLanCut("A", "B", true);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    ASSERT_TRUE(bed.advanceUntil([&] { return directBluetooth(a, b) && directBluetooth(b, a); }))
        << "A and B never met over Bluetooth";

    Heard atA;
    Heard atB;
    listen(a, atA);
    listen(b, atB);
    FindingContactPort toB = a.transport().finding().findingContactPort(b.identity().id());
    ASSERT_TRUE(toB.allowed());

    struct Row {
        FindingMethod sent;
        FindingMethod answer;
        // The port at the receiver is bound to the Bluetooth link the
        // control came over.
        bool bluetoothIngress;
    };
    const Row rows[] = {
        {FindingMethod::probe, FindingMethod::probeReply, true},
        {FindingMethod::ring, FindingMethod::ringAck, false},
        {FindingMethod::search, FindingMethod::searchAck, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.sent));
        const std::size_t heardAtB = atB.controls.size();
        const std::size_t heardAtA = atA.controls.size();
        sendUntilHeard(toB, row.sent, atB, heardAtB + 1);
        ASSERT_EQ(atB.controls.size(), heardAtB + 1);
        EXPECT_EQ(atB.controls.back(), bedControl(row.sent));
        FindingContactPort& back = atB.ports.back();
        EXPECT_EQ(back.peerId, a.identity().id());
        ASSERT_TRUE(back.allowed());
        ASSERT_EQ(back.ingress.has_value(), row.bluetoothIngress);
        if (row.bluetoothIngress) {
            EXPECT_EQ(back.ingress->medium, MeshLinkMedium::bluetooth);
            EXPECT_TRUE(b.transport().directLinks().ble()->ownsPhysicalLink(back.ingress->linkId));
            EXPECT_EQ(b.transport().finding().portIngress(back)->linkId, back.ingress->linkId);
        }

        sendUntilHeard(back, row.answer, atA, heardAtA + 1);
        ASSERT_EQ(atA.controls.size(), heardAtA + 1);
        EXPECT_EQ(atA.controls.back(), bedControl(row.answer));
        EXPECT_EQ(atA.ports.back().peerId, b.identity().id());
        EXPECT_EQ(atA.ports.back().ingress.has_value(), row.bluetoothIngress);
    }
}

TEST_F(FindingBluetoothBedTest, ARingCrossesAMiddleDeviceAndAProbeDoesNot) {
    bed.addDevices({"A", "B", "C"});
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    TestbedDevice& c = bed.device("C");
    // A, C, B in a line: C hears both, A and B only C.
    bed.setInRange("A", "B", false);
    bed.setLanCut("A", "B", true);
    bed.setLanCut("A", "C", true);
    bed.setLanCut("B", "C", true);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    const std::string aId = a.identity().id();
    const std::string bId = b.identity().id();
    ASSERT_TRUE(bed.advanceUntil([&] {
        return a.transport().discoveryIdentity().currentPublicProfile(bId).has_value() &&
               b.transport().discoveryIdentity().currentPublicProfile(aId).has_value() && directBluetooth(a, c) &&
               directBluetooth(b, c);
    })) << "A and B never learnt each other's alias through C";
    ASSERT_FALSE(directBluetooth(a, b));

    Heard atA;
    Heard atB;
    Heard atC;
    listen(a, atA);
    listen(b, atB);
    listen(c, atC);
    FindingContactPort toB = a.transport().finding().findingContactPort(bId);
    ASSERT_TRUE(toB.allowed());

    // No direct link reaches B: the router's refusal reaches the caller and
    // nothing leaves.
    auto probing = SharedResult<void>::fromTask(toB.send(bedControl(FindingMethod::probe), [] { return true; }));
    ASSERT_TRUE(bed.runUntil([&] { return probing.isFinished(); }));
    EXPECT_THROW(probing.value(), MeshDirectRouteUnavailable);

    sendUntilHeard(toB, FindingMethod::ring, atB, 1);
    ASSERT_EQ(atB.controls.size(), 1u);
    EXPECT_EQ(atB.controls[0].method(), FindingMethod::ring) << "the probe never arrived, the ring did";
    EXPECT_FALSE(atB.ports[0].ingress.has_value());
    EXPECT_EQ(atB.ports[0].peerId, aId);

    sendUntilHeard(atB.ports[0], FindingMethod::ringAck, atA, 1);
    ASSERT_EQ(atA.controls.size(), 1u);
    EXPECT_EQ(atA.controls[0], bedControl(FindingMethod::ringAck));
    EXPECT_EQ(atA.ports[0].peerId, bId);
    EXPECT_TRUE(atC.controls.empty()) << "C carries what it cannot open";
    EXPECT_GE(c.transport().relayStatistics().relayed, 2) << "both went through C";
}

// A beacon set up for one contact, whose native side keeps the radio.
class BedBeaconMode final : public BeaconMode {
public:
    explicit BedBeaconMode(BeaconConfiguration configuration) : m_configuration(std::move(configuration)) {}
    bool allowsOrdinary() const override { return false; }
    const BeaconConfiguration* configuration() const override { return &m_configuration; }

private:
    BeaconConfiguration m_configuration;
};

class BedBeacon final : public transport::NativeFindingBeacon {
public:
    bool radioCurrent() const override { return true; }
};

TEST_F(FindingBluetoothBedTest, ABeaconsSosReachesTheContactItWasSetUpFor) {
    // A beacon answers only contacts added in person.
    bed.seedsInPerson = true;
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    bed.setLanCut("A", "B", true);
    bed.start(a);
    const std::string aId = a.identity().id();
    const std::optional<std::string> print = b.transport().finding().findingFingerprint(aId);
    ASSERT_TRUE(print.has_value());

    // B starts as a beacon for A: the beacon mode fences ordinary use, and
    // the native beacon owns B's Bluetooth, started for it alone.
    // The profile B seals its frames with carries the beacon's name: a
    // receiver refuses a profile without one.
    const BeaconContact owner{*print, aId};
    auto mode = std::make_shared<BedBeaconMode>(BeaconConfiguration({owner}, "Beacon of B", owner));
    b.services().registerService<BeaconMode>(mode);
    const auto beacon = std::make_shared<BedBeacon>();
    bed.run(b.transport().startBeaconBluetooth(
        beacon, [aId](const std::string& contact, const std::string&) { return contact == aId; }));
    ASSERT_TRUE(b.transport().beacon().beaconRadioCurrent());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return directBluetooth(b, a) && b.transport().beacon().hasBeaconConsent(aId);
    })) << "the beacon never reached A over Bluetooth";

    std::vector<std::pair<std::string, ValueMap>> atA;
    a.transport().applicationDispatch().features.receiveMessage =
        [&atA](std::string peer, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
        atA.emplace_back(std::move(peer), std::move(map));
        co_return;
    };
    Message sos;
    sos.sent = true;
    sos.fromDeviceId = b.deviceId();
    sos.toDeviceId = aId;
    sos.message = "Help, by the old bridge";
    sos.sos = true;
    const ProtocolTime expiresAt = b.transport().now() + std::chrono::minutes(10);
    auto sending = SharedResult<void>::fromTask(
        b.transport().beacon().sendBeaconSos(sos, SharedResult<void>(), [] { return true; }, expiresAt, *print));
    ASSERT_TRUE(bed.advanceUntil([&] { return sending.isFinished() && !atA.empty(); }))
        << "the SOS never arrived; its receipt came back: " << sending.isFinished();
    sending.value();
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0].first, b.deviceId());
    const Value* payload = atA[0].second.find("payload");
    ASSERT_NE(payload, nullptr);
    ASSERT_NE(payload->map(), nullptr);
    const Value* text = payload->map()->find("message");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text->text(), "Help, by the old bridge");
}

}  // namespace
}  // namespace ulvox
