// The application element's state over a graph: back actions are swallowed
// exactly while the content is hidden, and the content shows again only
// through the lock surface's restore. While a beacon record is held the
// beacon surface keeps the content hidden and leaves back actions to the
// beacon home; once the record goes the content returns, at once without a
// lock and through the lock surface's painted frame with one.
#include "ulvoxen_app/screens/home/application_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"

namespace ulvox {
namespace {

constexpr const char* kExitCode = "482915";

class ApplicationStateTest : public test::AsyncTest {
protected:
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        if (mode) run(mode->onClose());
        binding.reset();
        test::AsyncTest::TearDown();
    }

    // A loaded beacon mode with no record, and its participation registered.
    void installBeacon() {
        ports.grant("owner-peer", std::string(64, 'a'));
        mode = std::make_shared<safety::BeaconMode>(records, "profile-owner", [] { return true; },
                                                    [] { return std::string(24, 'A'); });
        run(mode->load());
        participation = services.registerService(std::make_shared<safety::BeaconParticipation>(*mode, ports));
    }
    void activateBeacon() {
        const BeaconContact owner{std::string(64, 'a'), "owner-peer"};
        run(participation->activate(
            std::make_shared<const BeaconConfiguration>(std::vector<BeaconContact>{owner}, "Grandma's phone", owner),
            kExitCode, {}));
        ASSERT_TRUE(mode->holdsMarker());
    }
    void leaveBeacon() {
        ASSERT_TRUE(run(participation->exitWithCode(kExitCode, {})));
        ASSERT_FALSE(mode->holdsMarker());
    }
    // A lock that is off: it always lets the content show.
    void registerOpenLock() {
        services.registerService(std::make_shared<ApplicationLock>(ApplicationLock::Collaborators{}));
    }

    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    AppServices services;
    std::shared_ptr<AppUi> ui = services.registerService(std::make_shared<AppUi>(&binding));
    test::MemoryBeaconRecords records;
    test::FakeBeaconPorts ports;
    std::shared_ptr<safety::BeaconMode> mode;
    std::shared_ptr<safety::BeaconParticipation> participation;
};

TEST_F(ApplicationStateTest, BackIsSwallowedOnlyWhileTheContentIsHidden) {
    ApplicationState state(services, binding);
    EXPECT_FALSE(state.didPopRoute());
    EXPECT_FALSE(state.handleStartBackGesture());
    ui->setContentVisibility(false);
    EXPECT_TRUE(state.didPopRoute());
    EXPECT_TRUE(state.handleStartBackGesture());

    // Without a lock, the painted content restores the visibility.
    state.restorePaintedContent();
    EXPECT_TRUE(ui->hasVisibleContent());
    EXPECT_FALSE(state.didPopRoute());
}

TEST_F(ApplicationStateTest, ResumingWithoutTheRefreshedServicesIsHarmless) {
    ApplicationState state(services, binding);
    binding.setState(AppLifecycleState::paused);
    binding.setState(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(ui->hasVisibleContent());
}

TEST_F(ApplicationStateTest, TheBeaconSurfaceHidesTheContentUntilTheRecordGoes) {
    installBeacon();
    ApplicationState state(services, binding);
    QSignalSpy surfaceChanges(&state, &ApplicationState::beaconSurfaceChanged);
    EXPECT_FALSE(state.beaconSurface()) << "a mode without a record shows no beacon surface";
    EXPECT_TRUE(ui->hasVisibleContent());

    activateBeacon();
    EXPECT_TRUE(state.beaconSurface());
    EXPECT_EQ(surfaceChanges.count(), 1);
    EXPECT_FALSE(ui->hasVisibleContent());
    EXPECT_FALSE(state.didPopRoute()) << "the beacon home handles its own back actions";
    EXPECT_FALSE(state.handleStartBackGesture());
    // Neither a painted frame nor anything else shows the content behind it.
    state.restorePaintedContent();
    EXPECT_FALSE(ui->hasVisibleContent());
    ui->setContentVisibility(true);
    EXPECT_FALSE(ui->hasVisibleContent());

    // Without a lock nothing else would bring the content back.
    leaveBeacon();
    EXPECT_FALSE(state.beaconSurface());
    EXPECT_EQ(surfaceChanges.count(), 2);
    EXPECT_TRUE(ui->hasVisibleContent());
    EXPECT_FALSE(state.didPopRoute());
}

TEST_F(ApplicationStateTest, ABeaconHeldAtMountHidesTheContentFromTheStart) {
    installBeacon();
    activateBeacon();
    ApplicationState state(services, binding);
    EXPECT_TRUE(state.beaconSurface());
    EXPECT_FALSE(ui->hasVisibleContent());
    EXPECT_FALSE(state.didPopRoute());
}

TEST_F(ApplicationStateTest, WithALockTheContentReturnsOnlyThroughAPaintedFrame) {
    registerOpenLock();
    installBeacon();
    ApplicationState state(services, binding);
    QSignalSpy restoreRequests(&state, &ApplicationState::contentRestoreRequested);
    activateBeacon();
    EXPECT_FALSE(ui->hasVisibleContent());
    EXPECT_EQ(restoreRequests.count(), 0);

    leaveBeacon();
    EXPECT_EQ(restoreRequests.count(), 1) << "the lock surface is asked for a painted frame";
    EXPECT_FALSE(ui->hasVisibleContent()) << "not before that frame";
    EXPECT_TRUE(state.didPopRoute());
    state.restorePaintedContent();
    EXPECT_TRUE(ui->hasVisibleContent());
}

}  // namespace
}  // namespace ulvox
