// The finding installation step on a platform without native finding (this
// one): it registers no runtime and no transport feature, and every entry
// check answers false, whatever else the registry holds. On a platform with
// native finding (the in-memory native service behind the graph's channels)
// the runtime it installs lets the transport go with the graph.
#include <gtest/gtest.h>

#include <memory>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/app/finding_installation.h"
#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/transport_service/transport_service.h"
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

// The profile's lock, held for the whole case.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

class NativeFindingGraphTest : public test::ServiceGraphFixture {
protected:
    // The graph's finding slot as a platform with native finding fills it.
    void buildWithFinding() {
        build([this](ServiceGraphPlatform& platform) {
            platform.features.finding = [this](AppServices& services) {
                FindingInstallation installation;
                installation.timers = &timers;
                installation.channels = &channels;
                installation.ownership = []() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
                    co_return std::make_shared<HeldOwnership>();
                };
                installation.platformSupported = true;
                return installFindingFeature(services, std::move(installation));
            };
        });
    }

    finding::testing::FindingNativeDouble native{channels};
};

// The transport's own feature entry keeps a weak reference to the runtime
// for its close step: the ports the runtime reads, which hold the
// transport, must go with the runtime and not with the last weak reference.
TEST_F(NativeFindingGraphTest, TheRuntimeAndItsPortsLetTheTransportGoWithTheGraph) {
    buildWithFinding();
    ASSERT_TRUE(graph->contains<finding::FindingRuntime>());
    ASSERT_TRUE(graph->contains<safety::BeaconRecovery>()) << "the graph installs the recovery over the runtime";
    const std::weak_ptr<finding::FindingRuntime> runtime = graph->read<finding::FindingRuntime>();
    const std::weak_ptr<transport::TransportService> transport = graph->read<transport::TransportService>();
    runAdvancing(test::awaitResult(graph->reset()));
    graph.reset();
    builder.reset();
    settle();
    EXPECT_TRUE(runtime.expired());
    EXPECT_TRUE(transport.expired()) << "the runtime's ports still hold the transport";
}

}  // namespace
}  // namespace ulvox
