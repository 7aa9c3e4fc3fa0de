// A phone set up as a beacon for its owner and released from the owner's
// phone, between whole devices on the shared bed over the Bluetooth air on
// virtual time. Each device runs finding as the application installs it:
// the finding runtime over its own transport with the in-memory native
// finding service answering its channel, the beacon recovery, the finding
// screens' ports, and on B the beacon mode over its history with its
// participation. B allows A to find it and is set up as a beacon for A;
// A's query of B is answered under the beacon's name, which is what offers
// "Leave beacon mode" on A's search screen, and the search it starts is
// acknowledged by the beacon; A's exit, confirmed by B, turns beacon mode
// off and B's root shows the home again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <QCoroTask>

#include "road_tests/bed_safety_side.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvoxen_app/app/beacon_installation.h"
#include "ulvoxen_app/app/finding_installation.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/root_decision.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using finding::FindingRuntime;
using test::directBluetooth;

constexpr const char* kExitCode = "482915";
constexpr const char* kBeaconName = "Beacon of B";

// The profile's lock, held for the whole case.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

// What a device's shell answers finding with: its channels and the native
// finding service behind them. Outlives the device's graph.
struct NativeShell {
    PlatformChannels channels;
    finding::testing::FindingNativeDouble native{channels};
};

class FindingBeaconBedTest : public test::MessagingBedTest {
protected:
    // Finding as the service graph installs it on a platform with native
    // finding: the runtime, started, then beacon mode (on the beacon only),
    // the recovery and the screens' ports.
    std::shared_ptr<FindingRuntime> installFinding(TestbedDevice& device, NativeShell& shell, bool beacon) {
        AppServices& services = device.services();
        if (!services.contains<DatabaseService>())
            services.registerService(std::shared_ptr<DatabaseService>(std::shared_ptr<void>(), &device.database()));
        FindingInstallation installation;
        installation.beaconName = beaconNameHook(services);
        installation.beaconExit = beaconExitHook(services);
        installation.warn = [name = device.name()](const std::string& text) {
            ADD_FAILURE() << name << ": " << text;
        };
        installation.timers = &bed.timers();
        installation.channels = &shell.channels;
        installation.ownership = [held = std::make_shared<HeldOwnership>()]()
            -> QCoro::Task<std::shared_ptr<StorageOwnership>> { co_return held; };
        installation.platformSupported = true;
        auto runtime = installFindingFeature(services, std::move(installation));
        EXPECT_NE(runtime, nullptr);
        if (!runtime) return nullptr;
        bed.run(awaitShared(runtime->ready()));
        if (beacon) {
            const auto mode = registerBeaconMode(services, device.database(), device.identity().id(),
                                                 [] { return true; });
            bed.run(mode->load());
        }
        installBeaconFeature(services, runtime, bed.timers());
        registerFindingEntryChecks(services);
        return runtime;
    }

    // Runs the task to its end, moving virtual time whenever the devices
    // wait on it.
    template <typename T>
    T finish(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        if (!bed.pumpUntil([&] { return result.isFinished(); }, 60s)) throw StateError("Bed step never ended");
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    NativeShell shellOfA;
    NativeShell shellOfB;
};

TEST_F(FindingBeaconBedTest, TheOwnersSearchOffersTheExitAndTheBeaconGoesBackToTheHome) {
    // A beacon answers only contacts added in person, over Bluetooth.
    bed.seedsInPerson = true;
    // Ben's SOS sender reads its public alias of the public area, which the
    // composition attaches on each device.
    bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
        transport::attachPublicArea(service);
    };
    // Names of three letters or more: a complete profile, whose root is the home.
    addDevices({"Ana", "Ben"});
    TestbedDevice& a = bed.device("Ana");
    TestbedDevice& b = bed.device("Ben");
    bed.setLanCut("Ana", "Ben", true);
    startAll();
    const std::string aId = a.identity().id();
    const std::string bId = b.identity().id();

    ASSERT_TRUE(bed.advanceUntil([&] { return directBluetooth(a, b) && directBluetooth(b, a); }))
        << "the two never met over Bluetooth";
    const auto finderOfA = installFinding(a, shellOfA, false);
    test::installBedSos(bed, messaging["Ben"], "Ben");
    const auto finderOfB = installFinding(b, shellOfB, true);
    ASSERT_TRUE(finderOfA && finderOfB);
    auto loading = std::make_shared<LoadingController>(b.services());
    loading->loading = false;
    b.services().registerService(loading);
    RootController rootOfB(b.services());
    ASSERT_EQ(rootOfB.pageName().toStdString(), "home");

    // B lets A find it, then becomes a beacon for A alone.
    const auto always = [] { return true; };
    finish(finderOfB->setAllowed(aId, true, always));
    const std::optional<std::string> printOfA = b.transport().finding().findingFingerprint(aId);
    ASSERT_TRUE(printOfA.has_value());
    const BeaconContact owner{*printOfA, aId};
    const auto participation = b.services().read<safety::BeaconParticipation>();
    finish(participation->activate(
        std::make_shared<const BeaconConfiguration>(std::vector<BeaconContact>{owner}, kBeaconName, owner), kExitCode,
        always));
    ASSERT_TRUE(bed.advanceUntil([&] {
        return participation->active() && directBluetooth(b, a) && b.transport().beacon().hasBeaconConsent(aId);
    })) << "the beacon never reached A over Bluetooth";
    EXPECT_EQ(rootOfB.pageName().toStdString(), "beaconHome");

    // A's search asks B first; the beacon answers under its name.
    const auto query = finderOfA->query(bId, always);
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(bed.advanceUntil([&] { return query->answer().has_value() || !query->current(); }))
        << "B never answered A's query";
    const std::optional<FindingControl> answer = query->answer();
    ASSERT_TRUE(answer.has_value()) << "the query ended unanswered";
    EXPECT_EQ(answer->state(), true);
    EXPECT_EQ(answer->beaconName(), std::optional<std::string>(kBeaconName));
    const std::optional<transport::FindingContactPort> toB = finderOfA->contact(bId);
    ASSERT_TRUE(toB.has_value());
    // What the search screen asks before it offers "Leave beacon mode".
    const auto exit = a.services().read<BeaconOwnerExitPorts>();
    ASSERT_TRUE(exit->allows(*toB, *answer));
    // The search the granted answer starts reaches the beacon, which
    // acknowledges it; opening the exit ends it, as the screen does.
    const auto search = finderOfA->startSearch(query, always);
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(bed.advanceUntil([&] { return search->acknowledged() > 0 || !search->current(); }, 15s));
    EXPECT_GT(search->acknowledged(), 0) << "the beacon never acknowledged the search";
    ASSERT_TRUE(exit->allows(*toB, *answer)) << "the answer is still fresh";
    finderOfA->searchClient()->stop(search);

    auto leaving = SharedResult<safety::BeaconExitResult>::fromTask(exit->request(*toB, *answer, always));
    ASSERT_TRUE(bed.advanceUntil([&] { return leaving.isFinished(); }, 30s)) << "the exit never ended";
    EXPECT_EQ(leaving.value(), safety::BeaconExitResult::closed);
    ASSERT_TRUE(bed.advanceUntil([&] { return rootOfB.pageName() == QStringLiteral("home"); }))
        << "B's root shows " << rootOfB.pageName().toStdString();
    EXPECT_FALSE(participation->active());
    EXPECT_TRUE(participation->mode().allowsOrdinary());
}

}  // namespace
}  // namespace ulvox
