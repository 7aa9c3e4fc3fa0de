// Relay mode over the Linux shell's relay handler, with a fake UPower on a
// private session bus: what the switch shows on battery and plugged in, the
// loss of the right to communicate, a restart, and the withdrawal of
// background relaying through the log-in entry. The outer test starts the
// session and runs this executable again inside it for the suite
// RelayModeUpowerSession only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDBusConnection>
#include <QProperty>

#include "shell/relay_handler.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/fake_upower.h"
#include "test_support/private_session_bus.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/device_state/ports/relay_mode_ports.h"
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/platform/relay_platform.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using test::awaitResult;
using test::runTask;

// Names the marker shared by the outer test, which starts the session, and the fixture, which
// skips without it.
constexpr const char* kInsideRelayModeSession = "ULVOX_TEST_RELAY_MODE_SESSION";

// The transport's side: whether the Bluetooth relay schedule is on.
class RecordingRelayHost final : public RelayModeHost {
public:
    // Always allows background relaying, so a withdrawal in these tests comes from the relay mode
    // service and not from the policy.
    bool backgroundRelayPolicy() const override { return true; }
    QCoro::Task<void> startBluetooth() override {
        ++bluetoothStarts;
        co_return;
    }
    // Keeps the last value only, so tests see the present setting and not how often it was set.
    void setRelayPerformance(bool on) override { highPerformance = on; }
    QCoro::Task<void> backgroundRelayWithdrawn() override {
        ++withdrawals;
        co_return;
    }

    int bluetoothStarts = 0;
    bool highPerformance = false;
    int withdrawals = 0;
};

TEST(RelayModeUpowerTest, TheRelayModeSuitePassesInsideAPrivateSession) {
    if (test::insidePrivateSessionBus(kInsideRelayModeSession)) GTEST_SKIP() << "already inside the session";
    test::runInPrivateSessionBus(kInsideRelayModeSession, "RelayModeUpowerSession.*");
}

class RelayModeUpowerSession : public test::AsyncTest {
protected:
    // The handler gets a folder inside the temporary one for its log-in entry, so the tests do not
    // touch the real autostart folder. UPower is published first so that the handler has something
    // to ask.
    void SetUp() override {
        if (!test::insidePrivateSessionBus(kInsideRelayModeSession)) GTEST_SKIP() << "runs inside a private session bus";
        m_upower = std::make_unique<test::RelayFakeUpower>();
        ASSERT_TRUE(m_upower->publish());
        m_handler = std::make_unique<RelayHandler>(m_channels, QDBusConnection::sessionBus(),
                                                   m_folder.file("config/autostart"), "/usr/bin/ulvoxen");
        m_handler->install();
    }
    // The service is closed before the base class tears down, because closing is a task that still
    // has to be run.
    void TearDown() override {
        stop();
        AsyncTest::TearDown();
    }

    // One start of the application: a new bridge and service over the same
    // shell and preferences.
    RelayModeService& start() {
        // Closes the earlier service first, so two never share the handler. A reference returned
        // by an earlier start() is dangling after this.
        stop();
        m_platform = std::make_shared<RelayPlatform>(m_channels, true);
        RelayModeService::Inputs inputs;
        inputs.host = m_host;
        // The service watches this property, so a test takes the right away by assigning to
        // m_communicating.
        inputs.communicationAllowed = QBindable<bool>(&m_communicating);
        inputs.relayPlatform = m_platform;
        inputs.preferences = m_preferences;
        m_service = std::make_unique<RelayModeService>(std::move(inputs));
        m_service->onInit();
        // Waits until the service has finished its start, so that callers can read its state at
        // once.
        runTask(awaitResult(m_service->ready()));
        return *m_service;
    }
    void stop() {
        // Does nothing when no service is running, so start(), a test and TearDown may each call
        // it.
        if (m_service) runTask(m_service->onClose());
        m_service.reset();
    }

    // The argument is the new value of OnBattery, so unplug(false) means plugged in. The value is
    // set before the signal goes out, so a client that reads the property in response finds the
    // new one.
    void unplug(bool onBattery) {
        m_upower->onBattery = onBattery;
        m_upower->announce(QStringLiteral("OnBattery"), onBattery);
    }
    // Keeps the bus running while it waits, since a power change arrives as a bus signal and not
    // during the call that caused it.
    bool settlesTo(RelayModeState state) {
        return test::spinBusUntil([&] { return m_service->state().value() == state; });
    }
    // An absent key gives nullopt, which is equal to neither true nor false. A check against false
    // therefore passes only if false was really written.
    std::optional<bool> stored(const char* key) const {
        const auto found = m_preferences->stored.find(key);
        if (found == m_preferences->stored.end()) return std::nullopt;
        return std::get<bool>(found->second);
    }

    test::TemporaryFolder m_folder;
    // Made inside the session only.
    std::unique_ptr<test::RelayFakeUpower> m_upower;
    PlatformChannels m_channels;
    std::unique_ptr<RelayHandler> m_handler;
    std::shared_ptr<RelayPlatform> m_platform;
    std::shared_ptr<RecordingRelayHost> m_host = std::make_shared<RecordingRelayHost>();
    std::shared_ptr<test::MemoryPreferencesStore> m_preferences = std::make_shared<test::MemoryPreferencesStore>();
    QProperty<bool> m_communicating{true};
    // Declared last and so destroyed first, before the property, host and platform it was given.
    std::unique_ptr<RelayModeService> m_service;
};

TEST_F(RelayModeUpowerSession, OnBatteryItWaitsAndPluggedInItRelays) {
    // No signal goes out here, so the waiting state can only come from reading the property.
    m_upower->onBattery = true;
    auto& service = start();
    runTask(awaitResult(service.setEnabled(true, DiscoveryNotificationTexts{})));
    EXPECT_EQ(service.state().value(), RelayModeState::waitingForPower);
    EXPECT_FALSE(m_host->highPerformance);
    EXPECT_FALSE(m_handler->active());
    // Bluetooth relaying is started even on battery; only the high performance setting and the
    // shell's relay wait for power.
    EXPECT_EQ(m_host->bluetoothStarts, 1);

    unplug(false);
    ASSERT_TRUE(settlesTo(RelayModeState::active));
    EXPECT_TRUE(m_host->highPerformance);
    EXPECT_TRUE(m_handler->active());

    unplug(true);
    ASSERT_TRUE(settlesTo(RelayModeState::waitingForPower));
    EXPECT_FALSE(m_host->highPerformance);
    EXPECT_FALSE(m_handler->active());
}

TEST_F(RelayModeUpowerSession, LosingTheRightToCommunicateStopsTheRelay) {
    auto& service = start();
    runTask(awaitResult(service.setEnabled(true, DiscoveryNotificationTexts{})));
    ASSERT_EQ(service.state().value(), RelayModeState::active);
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), true);
    m_communicating = false;
    ASSERT_TRUE(settlesTo(RelayModeState::stopped));
    // The preference is waited for separately, as reaching the stopped state does not show that
    // the write is done.
    ASSERT_TRUE(test::spinBusUntil([&] { return stored(RelayModeService::kRelayModeKey) == false; }));
    EXPECT_FALSE(service.requested().value());
    EXPECT_FALSE(m_host->highPerformance);
    EXPECT_FALSE(m_handler->active());
}

TEST_F(RelayModeUpowerSession, ARestartKeepsTheChoice) {
    // The choice has to survive in the preferences alone, since each start() makes a new platform
    // and service.
    runTask(awaitResult(start().setEnabled(true, DiscoveryNotificationTexts{})));
    stop();
    EXPECT_FALSE(m_handler->active()) << "closing switches the relay off";
    auto& again = start();
    EXPECT_TRUE(again.enabled().value());
    EXPECT_TRUE(again.requested().value());
    EXPECT_EQ(again.state().value(), RelayModeState::active);
    EXPECT_TRUE(m_handler->active());
    runTask(awaitResult(again.setEnabled(false, DiscoveryNotificationTexts{})));
    // From here on again refers to a destroyed service.
    auto& third = start();
    EXPECT_FALSE(third.enabled().value());
    EXPECT_EQ(third.state().value(), RelayModeState::stopped);
}

TEST_F(RelayModeUpowerSession, WithdrawingBackgroundRelayingRemovesTheLogInEntry) {
    // Stands for an earlier run of the application that left a log-in entry behind.
    RelayPlatform earlier(m_channels, true);
    ASSERT_TRUE(runTask(earlier.setBackground(true)));
    const fs::path entry = m_handler->autostartFile();
    ASSERT_TRUE(fs::exists(entry));
    // Only the background key is set. Without the relay mode key the service starts with relay
    // mode off, which is what triggers the withdrawal. The map is changed directly, so reload()
    // follows to make the change count.
    m_preferences->stored = {{RelayModeService::kBackgroundRelayKey, true}};
    runTask(m_preferences->reload());
    // Relay mode is off, so background relaying goes at the start.
    start();
    ASSERT_TRUE(test::spinBusUntil([&] { return m_host->withdrawals == 1; }));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(stored(RelayModeService::kBackgroundRelayKey), false);
}

TEST_F(RelayModeUpowerSession, APreferenceFailureWinsOverARegistrationFailure) {
    // Relay mode is on as well, otherwise the start itself would withdraw background relaying and
    // leave nothing to test.
    m_preferences->stored = {{RelayModeService::kRelayModeKey, true}, {RelayModeService::kBackgroundRelayKey, true}};
    runTask(m_preferences->reload());
    auto& service = start();
    ASSERT_TRUE(service.backgroundRelay().value());
    // The log-in entry cannot be removed where a file stands for its folder.
    fs::remove_all(m_folder.file("config"));
    std::ofstream(m_folder.file("config")) << "a file where the folder goes";
    test::expectTaskError<PlatformException>(awaitResult(service.withdrawBackgroundRelay()),
                                             "Autostart entry could not be removed");
    // Now both steps fail, and the error about the preference is the one reported. In the call
    // before, only the removal failed, so its own error came through.
    m_preferences->refuseWrites = true;
    test::expectTaskError<StateError>(awaitResult(service.withdrawBackgroundRelay()),
                                      "Background relay preference unavailable");
    // The host is told of both withdrawals even though each of them ended in an error.
    ASSERT_TRUE(test::spinBusUntil([&] { return m_host->withdrawals == 2; }));
}

}  // namespace
}  // namespace ulvox
