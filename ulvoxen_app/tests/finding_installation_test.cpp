// The finding installation step on a platform without native finding (this
// one): it registers no runtime and no transport feature, and every entry
// check answers false, whatever else the registry holds.
#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvoxen_app/app/finding_installation.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"

namespace ulvox {
namespace {

class FindingInstallationTest : public test::AsyncTest {};

TEST_F(FindingInstallationTest, WithoutNativeFindingNothingIsRegistered) {
    AppServices services;
    FindingInstallation installation;
    installation.timers = &timers;
    EXPECT_EQ(installFindingFeature(services, installation), nullptr);
    EXPECT_FALSE(services.contains<finding::FindingRuntime>());
}

TEST_F(FindingInstallationTest, EveryEntryCheckIsFalseWithoutARegisteredRuntime) {
    AppServices services;
    EXPECT_FALSE(findingAccessEntryAvailable(services));
    EXPECT_FALSE(findingLostEntryAvailable(services));
    EXPECT_FALSE(findingSearchEntryAvailable(services, "bob"));
    EXPECT_FALSE(findingSearchEntryAvailable(services, ""));
}

TEST_F(FindingInstallationTest, TheScreensEntryChecksAreTheInstallationsOwn) {
    AppServices services;
    registerFindingEntryChecks(services);
    ASSERT_TRUE(services.contains<FindingEntryChecks>());
    FindingEntryChecks& checks = *services.read<FindingEntryChecks>();
    EXPECT_FALSE(checks.accessAvailable(services));
    EXPECT_FALSE(checks.lostAvailable(services));
    EXPECT_FALSE(checks.searchAvailable(services, "bob"));
}

TEST_F(FindingInstallationTest, TheScreensPortsAnswerNoWithoutTheServicesBehindThem) {
    AppServices services;
    registerFindingEntryChecks(services);
    ASSERT_TRUE(services.contains<FindingNotifications>());
    EXPECT_FALSE(test::runTask(services.read<FindingNotifications>()->prepare([] { return true; })))
        << "no notification controller, no notifications";
    ASSERT_TRUE(services.contains<FindingLostServices>());
    FindingLostServices& lost = *services.read<FindingLostServices>();
    EXPECT_EQ(lost.sender(), nullptr) << "no SOS sender, no alert";
    EXPECT_EQ(lost.guards(), nullptr);
    EXPECT_FALSE(lost.batch("batch"));
    ASSERT_TRUE(services.contains<BeaconOwnerExitPorts>());
    transport::FindingContactPort port;
    port.peerId = "bob";
    FindingControlFields fields;
    fields.grant = newToken();
    fields.state = true;
    fields.beaconName = "Grandma's phone";
    const FindingControl answer(newToken(), FindingMethod::status, 1, fields);
    EXPECT_FALSE(services.read<BeaconOwnerExitPorts>()->allows(port, answer)) << "no finding runtime, no owner recovery";
    EXPECT_FALSE(services.contains<ActionIdentityConfirmation>()) << "no application lock to ask";
}

}  // namespace
}  // namespace ulvox
