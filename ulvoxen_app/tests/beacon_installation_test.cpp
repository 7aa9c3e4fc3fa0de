// The beacon installation step on this platform: without a finding runtime
// it registers nothing, and the finding hooks it gives answer nothing while
// no recovery or participation is registered.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/app/beacon_installation.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {
namespace {

class BeaconInstallationTest : public test::AsyncTest {};

TEST_F(BeaconInstallationTest, WithoutAFindingRuntimeNothingIsRegistered) {
    AppServices services;
    installBeaconFeature(services, nullptr, timers);
    EXPECT_FALSE(services.contains<safety::BeaconRecovery>());
    EXPECT_FALSE(services.contains<safety::BeaconParticipation>());
}

TEST_F(BeaconInstallationTest, TheFindingHooksAnswerNothingWithoutTheBeaconServices) {
    AppServices services;
    transport::FindingContactPort port;
    port.peerId = "owner-peer";
    port.fingerprint = std::string(64, 'a');
    port.allowed = [] { return true; };
    EXPECT_FALSE(beaconNameHook(services)(port));
    FindingControlFields fields;
    fields.grant = "GrantGrantGrantGrantGran";
    run(beaconExitHook(services)(port, FindingControl("RequestRequestRequestReq", FindingMethod::beaconExitRequest, 3,
                                                      fields)));
}

}  // namespace
}  // namespace ulvox
