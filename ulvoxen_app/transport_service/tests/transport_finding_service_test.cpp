// Finding inside the transport service, with a contact reached through the
// mesh: a port for a verified contact sends a ring into the router's queue
// and a probe only where a Bluetooth link exists, the dispatcher's "finding"
// row reaches the attached receiver, no beacon radio runs without a beacon,
// presence sets the router's announcement interval, and shutdown closes the
// receiver binding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

namespace ulvox::test {
namespace {

const std::string kServiceFindingId = "AAECAwQFBgcICQoLDA0ODxAR";
const std::string kServiceFindingGrant = "EhMUFRYXGBkaGxwdHh8gISIj";

FindingControl serviceControl(FindingMethod method) {
    FindingControlFields fields;
    fields.grant = kServiceFindingGrant;
    if (method == FindingMethod::probe) fields.challenge = kServiceFindingId;
    return FindingControl(kServiceFindingId, method, 0, fields);
}

class TransportFindingServiceTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        service->onInit();
    }

    transport::TransportFinding& finding() { return service->finding(); }
};

TEST_F(TransportFindingServiceTest, AVerifiedContactsPortRoutesARingAndFindsNoBluetoothForAProbe) {
    EXPECT_TRUE(finding().findingFingerprint(bobId()).has_value());
    transport::FindingContactPort port = finding().findingContactPort(bobId());
    ASSERT_TRUE(port.allowed());
    const std::size_t pending = meshPending();
    const Outcome ring = runAdvancing(captureOutcome(port.send(serviceControl(FindingMethod::ring), [] { return true; })));
    EXPECT_EQ(ring, Outcome{});
    EXPECT_EQ(meshPending(), pending + 1);
    // No Bluetooth link reaches the contact: the router's refusal reaches
    // the caller.
    const Outcome probe =
        runAdvancing(captureOutcome(port.send(serviceControl(FindingMethod::probe), [] { return true; })));
    EXPECT_TRUE(probe.errorType.has_value());
    EXPECT_EQ(meshPending(), pending + 1);
}

TEST_F(TransportFindingServiceTest, AnUnverifiedContactGetsNoFinding) {
    MeshContact carol;
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    const std::string carolId = carol.peer.device.id();
    EXPECT_FALSE(finding().findingFingerprint(carolId).has_value());
    transport::FindingContactPort port = finding().findingContactPort(carolId);
    EXPECT_EQ(port.fingerprint, "");
    EXPECT_FALSE(port.allowed());
}

TEST_F(TransportFindingServiceTest, TheDispatcherHandsFindingFramesToTheReceiver) {
    std::vector<std::string> senders;
    auto detach = finding().attachFindingReceiver(
        [&senders](transport::FindingContactPort port, FindingControl) -> QCoro::Task<void> {
            senders.push_back(port.peerId);
            co_return;
        });
    const ValueMap map{{"type", "finding"}, {"payload", Value(serviceControl(FindingMethod::ring).toJson())}};
    runAdvancing(features().receiveFinding(bob.peer.profile(), map, transport::PrivateDelivery{}));
    EXPECT_EQ(senders, std::vector<std::string>{bobId()});
    // A probe that came without a Bluetooth ingress is refused.
    const ValueMap probe{{"type", "finding"}, {"payload", Value(serviceControl(FindingMethod::probe).toJson())}};
    expectError<StateError>(
        [&] { runAdvancing(features().receiveFinding(bob.peer.profile(), probe, transport::PrivateDelivery{})); },
        transport::kDirectFindingIngressUnavailable);
    // Shutdown closes the binding.
    closeService();
    runTask(detach());
}

TEST_F(TransportFindingServiceTest, NoBeaconRadioRunsWithoutABeacon) {
    EXPECT_FALSE(service->beacon().beaconRadioCurrent());
    ASSERT_TRUE(features().beaconRadioCurrent);
    EXPECT_FALSE(features().beaconRadioCurrent());
    EXPECT_FALSE(service->contactHost().beaconRadioCurrent());
    EXPECT_FALSE(service->beacon().hasBeaconConsent(bobId()));
    EXPECT_FALSE(service->beacon().beaconFencesOrdinary());
}

class ServiceBeacon final : public transport::NativeFindingBeacon {
public:
    bool radioCurrent() const override { return true; }
};

TEST_F(TransportFindingServiceTest, ABeaconWithoutBeaconModeIsNotAdopted) {
    const auto beacon = std::make_shared<ServiceBeacon>();
    expectError<StateError>(
        [&] {
            runAdvancing(service->startBeaconBluetooth(beacon, [](const std::string&, const std::string&) {
                return true;
            }));
        },
        transport::kBeaconOwnerUnavailable);
    EXPECT_EQ(service->radioStart().findingBeacon, nullptr);
    EXPECT_FALSE(service->contactHost().beaconContactAllows(bobId(), "f").has_value());
}

TEST_F(TransportFindingServiceTest, PresenceSetsTheRoutersAnnouncementInterval) {
    using namespace std::chrono_literals;
    service->setPowerSchedule(PowerSchedule(BatteryBand::low, RuntimePowerMode::powerSaver, BleScanPower::lowPower,
                                            4000ms, 8000ms, false, 60000ms));
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
    const auto lease = service->findingPresence().openFindingPresence([] { return true; });
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
    service->setRelayPerformance(true);
    EXPECT_EQ(service->mesh().announcementInterval(), 30000ms);
    service->setRelayPerformance(false);
    lease->close();
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
}

}  // namespace
}  // namespace ulvox::test
