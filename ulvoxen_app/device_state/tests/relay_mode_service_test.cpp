// Relay mode on the desktop relay platform, over a scripted shell on the
// relay channel and in-memory preferences: the states a refresh computes,
// user changes that overlap, the right to communicate, the stored choice,
// and the withdrawal of background relaying.
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/device_state/ports/relay_mode_ports.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/platform/relay_platform.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::runTask;

// The shell's side of the relay channel, scripted by the test.
struct ScriptedRelayShell {
    // Empty means the shell's reply leaves out the "powered" key altogether, which is a different
    // case from reporting false.
    std::optional<bool> powered = true;
    bool acceptsActive = true;
    bool acceptsBackground = true;
    bool registered = false;
    bool active = false;
    std::vector<std::string> calls;

    // Method and arguments are taken by value because a coroutine may outlive its caller's
    // temporaries.
    QCoro::Task<Value> handle(std::string method, Value arguments) {
        // Recorded before any branch, so an empty list proves that the shell was not contacted at
        // all, not even for its state.
        calls.push_back(method);
        if (method == "state") {
            ValueMap state;
            if (powered) state.set("powered", *powered);
            co_return Value(state);
        }
        const auto* map = arguments.map();
        const auto* enabled = map ? map->find("enabled") : nullptr;
        if (method == "active") {
            // The flag changes even when the answer is a refusal. After a refused activation it
            // reads false again only if the service follows up with a call that switches the relay
            // off. Missing arguments count as false.
            active = enabled && *enabled->boolean();
            co_return Value(acceptsActive);
        }
        if (method == "setBackground") {
            // Here a refusal leaves the registration as it was, unlike "active" above.
            if (acceptsBackground) registered = enabled && *enabled->boolean();
            co_return Value(acceptsBackground);
        }
        if (method == "backgroundLaunchRegistered") co_return Value(registered);
        co_return Value();
    }
};

class ScriptedRelayHost final : public RelayModeHost {
public:
    bool backgroundRelayPolicy() const override { return policy; }
    // The start is counted before the gate is awaited, so a test can see a start that is still
    // waiting. Without a gate it completes at once.
    QCoro::Task<void> startBluetooth() override {
        ++bluetoothStarts;
        if (bluetoothGate) {
            // The local copy keeps the awaited result alive in this coroutine even if the member
            // is replaced meanwhile.
            const auto gate = *bluetoothGate;
            co_await gate;
        }
    }
    void setRelayPerformance(bool on) override { performance.push_back(on); }
    QCoro::Task<void> backgroundRelayWithdrawn() override {
        ++withdrawals;
        co_return;
    }

    // Only the latest switch counts, and a host that was never told anything is not relaying.
    bool relaying() const { return !performance.empty() && performance.back(); }

    bool policy = true;
    int bluetoothStarts = 0;
    std::optional<SharedResult<void>> bluetoothGate;
    std::vector<bool> performance;
    int withdrawals = 0;
};

class RelayModeServiceTest : public test::AsyncTest {
protected:
    RelayModeServiceTest() {
        // The handler is installed before any service exists, so the first question asked during
        // start-up already gets an answer. It captures this, as the script is a member of the
        // fixture.
        m_channels.setNativeHandler(kRelayChannel, [this](std::string method, Value arguments) {
            return m_shell.handle(std::move(method), std::move(arguments));
        });
    }
    // Closes the service while the channels, host and preferences it uses still exist. A test may
    // have closed it already, so a second onClose has to be harmless.
    ~RelayModeServiceTest() override {
        if (m_service) runTask(m_service->onClose());
    }

    // Returns only once the service reports ready and queued work has run, so a test sees the
    // result of the first refresh. The reference dies with m_service, so a test that starts again
    // must take the new one.
    RelayModeService& start(bool supported = true) {
        RelayModeService::Inputs inputs;
        inputs.host = m_host;
        // The service gets a binding to the property rather than a value; assigning
        // m_communicating later is how a test grants or removes the right to communicate.
        inputs.communicationAllowed = QBindable<bool>(&m_communicating);
        inputs.relayPlatform = std::make_shared<RelayPlatform>(m_channels, supported);
        inputs.preferences = m_preferences;
        m_service = std::make_unique<RelayModeService>(std::move(inputs));
        m_service->onInit();
        runTask(awaitResult(m_service->ready()));
        settle();
        return *m_service;
    }

    void enable(bool on) {
        runTask(awaitResult(m_service->setEnabled(on, DiscoveryNotificationTexts{})));
        settle();
    }

    // What the store holds before the service reads it.
    void keep(std::map<std::string, PreferenceValue> values) {
        // Replaces the whole map, so a key that is not listed counts as never stored. The reload
        // then brings the store in line with the new contents.
        m_preferences->stored = std::move(values);
        runTask(m_preferences->reload());
    }

    // Looks into the store's own map, not at what the service believes. Empty means the key is
    // absent, which is not the same as a stored false. A value that is not a bool would make
    // std::get throw.
    std::optional<bool> stored(const char* key) const {
        const auto found = m_preferences->stored.find(key);
        if (found == m_preferences->stored.end()) return std::nullopt;
        return std::get<bool>(found->second);
    }

    PlatformChannels m_channels;
    ScriptedRelayShell m_shell;
    std::shared_ptr<ScriptedRelayHost> m_host = std::make_shared<ScriptedRelayHost>();
    std::shared_ptr<test::MemoryPreferencesStore> m_preferences = std::make_shared<test::MemoryPreferencesStore>();
    QProperty<bool> m_communicating{true};
    // Declared last and therefore destroyed first, ahead of the property and the other members it
    // was built from.
    std::unique_ptr<RelayModeService> m_service;
};

TEST_F(RelayModeServiceTest, TheStateFollowsPowerAndTheShellsAnswer) {
    struct Case {
        const char* name;
        std::optional<bool> powered;
        bool acceptsActive;
        RelayModeState state;
        bool relaying;
    };
    const Case cases[] = {
        {"plugged in and active", true, true, RelayModeState::active, true},
        {"on battery", false, true, RelayModeState::waitingForPower, false},
        {"power not reported", std::nullopt, true, RelayModeState::powerStatusUnavailable, false},
        {"the shell refuses to activate", true, false, RelayModeState::unavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh service, and the old one is closed before it is destroyed.
        if (m_service) runTask(m_service->onClose());
        m_service.reset();
        // Forgets the switches of the previous case, which would otherwise decide relaying().
        m_host->performance.clear();
        m_shell.powered = c.powered;
        m_shell.acceptsActive = c.acceptsActive;
        // The choice is already stored, so start-up alone has to resume the relay; no test code
        // turns it on.
        keep({{RelayModeService::kRelayModeKey, true}});
        auto& service = start();
        // The user's choice survives whatever holds the relay back. On battery, for example,
        // enabled and requested stay true while the state is waitingForPower.
        EXPECT_TRUE(service.enabled().value());
        EXPECT_TRUE(service.requested().value());
        EXPECT_EQ(service.state().value(), c.state);
        EXPECT_EQ(m_host->relaying(), c.relaying);
        // In the refused case the script has set this flag to true before saying no, so the
        // service must have switched it off again.
        EXPECT_EQ(m_shell.active, c.state == RelayModeState::active);
    }
}

TEST_F(RelayModeServiceTest, TurningOnStoresTheChoiceAndTurningOffStopsAtOnce) {
    auto& service = start();
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(service.enabled().value());
    enable(true);
    EXPECT_EQ(m_host->bluetoothStarts, 1);
    // Compared with an optional, so a key that was never written fails as well.
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), true);
    EXPECT_EQ(service.state().value(), RelayModeState::active);
    EXPECT_TRUE(m_host->relaying());
    EXPECT_FALSE(service.busy().value());

    // The result is deliberately not awaited yet. The two checks that follow must hold as soon as
    // setEnabled returns, before the preference or the shell has been waited for.
    auto off = service.setEnabled(false, DiscoveryNotificationTexts{});
    EXPECT_EQ(service.state().value(), RelayModeState::stopped) << "at once";
    EXPECT_FALSE(m_host->relaying()) << "at once";
    runTask(awaitResult(off));
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), false);
    EXPECT_FALSE(m_shell.active);
    EXPECT_FALSE(service.requested().value());
    EXPECT_FALSE(service.busy().value());
}

TEST_F(RelayModeServiceTest, ANewerChangeSupersedesATurnOnStillBeingApplied) {
    auto& service = start();
    // Copies of a SharedResult share one outcome, so completing this local releases the host that
    // waits on its copy.
    SharedResult<void> bluetooth;
    m_host->bluetoothGate = bluetooth;
    auto on = service.setEnabled(true, DiscoveryNotificationTexts{});
    // The turn-on is now held inside startBluetooth, with the service busy.
    settle();
    EXPECT_TRUE(service.busy().value());
    // A second turn-on while busy is ignored.
    auto again = service.setEnabled(true, DiscoveryNotificationTexts{});
    settle();
    EXPECT_TRUE(again.isFinished());
    EXPECT_EQ(m_host->bluetoothStarts, 1);

    // Unlike a repeated turn-on, a turn-off is accepted while busy and takes effect although
    // Bluetooth has not answered yet.
    auto off = service.setEnabled(false, DiscoveryNotificationTexts{});
    settle();
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(m_host->relaying());
    EXPECT_FALSE(service.requested().value());
    bool busyWhenTheOlderEnded = false;
    // Busy has to be read at the moment the older change ends; after the later waits it would
    // already be false. The lambda captures by reference, so it and its locals must outlive the
    // coroutine.
    auto watch = [&]() -> QCoro::Task<void> {
        co_await on;
        busyWhenTheOlderEnded = service.busy().value();
    };
    // Started before the gate opens, so that it is already waiting when the older turn-on resumes.
    auto watching = watch();
    bluetooth.complete();
    runTask(std::move(watching));
    EXPECT_TRUE(busyWhenTheOlderEnded) << "the older turn-on leaves busy to the newer change";
    runTask(awaitResult(off));
    EXPECT_FALSE(service.busy().value());
    // The older turn-on resumes after the turn-off was requested. It must not bring back its own
    // result in the flags, the store or the shell.
    EXPECT_FALSE(service.enabled().value());
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), false);
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(m_shell.active);
}

TEST_F(RelayModeServiceTest, LosingTheRightToCommunicateStopsAndForgetsTheChoice) {
    auto& service = start();
    enable(true);
    ASSERT_EQ(service.state().value(), RelayModeState::active);
    // Nobody calls the service here: the change of the property alone has to trigger the stop, and
    // settle lets its asynchronous part finish.
    m_communicating = false;
    settle();
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(service.requested().value());
    EXPECT_FALSE(service.enabled().value());
    EXPECT_FALSE(m_host->relaying());
    EXPECT_FALSE(m_shell.active);
    // The stored choice becomes false as well, so a later start would not resume the relay.
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), false);
    // Turning on without it fails and changes nothing.
    test::expectTaskError<StateError>(awaitResult(service.setEnabled(true, DiscoveryNotificationTexts{})),
                                      "Relay unavailable");
    EXPECT_FALSE(service.requested().value());
    EXPECT_FALSE(service.busy().value());
    // Still the one start from the first enable: the refused attempt failed before reaching
    // Bluetooth.
    EXPECT_EQ(m_host->bluetoothStarts, 1);
}

TEST_F(RelayModeServiceTest, AnUnconfirmedPreferenceFailsTheChange) {
    auto& service = start();
    enable(true);
    // Set only after turning on, so the store holds true and the turn-off is the write that fails.
    m_preferences->refuseWrites = true;
    test::expectTaskError<StateError>(awaitResult(service.setEnabled(false, DiscoveryNotificationTexts{})),
                                      "Relay preference unavailable");
    settle();
    // Whichever value they settle on, the wish and the applied choice must agree after a failure,
    // so the interface does not show a change still under way.
    EXPECT_EQ(service.requested().value(), service.enabled().value());
    EXPECT_FALSE(service.busy().value());
    // The relay itself stops even though the choice could not be saved.
    EXPECT_FALSE(m_host->relaying());
    // The refresh after the failure still owes the store its stop.
    test::expectTaskError<StateError>(awaitResult(service.refresh()), "Relay preference unavailable");
    EXPECT_EQ(service.state().value(), RelayModeState::unavailable);
    m_preferences->refuseWrites = false;
    // Once the store accepts writes, a plain refresh is enough to save the outstanding false and
    // leave the unavailable state; the user does not have to switch again.
    runTask(awaitResult(service.refresh()));
    EXPECT_EQ(stored(RelayModeService::kRelayModeKey), false);
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
}

TEST_F(RelayModeServiceTest, AChangeOfPowerReachesTheState) {
    auto& service = start();
    enable(true);
    ASSERT_EQ(service.state().value(), RelayModeState::active);
    m_shell.powered = false;
    // The message travels from the shell to the application and carries no value, so the service
    // has to ask for "state" again to learn the new power reading.
    runTask(m_channels.invokeApplication(kRelayChannel, "changed", Value()));
    settle();
    EXPECT_EQ(service.state().value(), RelayModeState::waitingForPower);
    EXPECT_FALSE(m_host->relaying());
    EXPECT_FALSE(m_shell.active);
    // The choice was kept while on battery, so returning power resumes the relay without another
    // setEnabled.
    m_shell.powered = true;
    runTask(m_channels.invokeApplication(kRelayChannel, "changed", Value()));
    settle();
    EXPECT_EQ(service.state().value(), RelayModeState::active);
    EXPECT_TRUE(m_host->relaying());
}

TEST_F(RelayModeServiceTest, ClosingSwitchesTheRelayOff) {
    auto& service = start();
    enable(true);
    ASSERT_TRUE(m_shell.active);
    runTask(service.onClose());
    EXPECT_FALSE(m_shell.active);
    EXPECT_FALSE(m_host->relaying());
    // Work asked after closing changes nothing.
    runTask(awaitResult(service.refresh()));
    EXPECT_FALSE(m_shell.active);
}

TEST_F(RelayModeServiceTest, WithoutABridgeNothingHappens) {
    keep({{RelayModeService::kRelayModeKey, true}});
    // False marks the relay platform as unsupported. The stored true is then ignored, and turning
    // on completes without effect.
    auto& service = start(false);
    EXPECT_FALSE(service.available());
    enable(true);
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(service.enabled().value());
    EXPECT_EQ(m_host->bluetoothStarts, 0);
    // No message may reach the shell, neither during start-up nor for the attempt to turn on.
    EXPECT_TRUE(m_shell.calls.empty());
}

TEST_F(RelayModeServiceTest, BackgroundRelayingIsWithdrawnWhenRelayModeIsOff) {
    // Only the background choice is stored; relay mode itself is absent and so counts as off.
    // Start-up alone must then clear the choice, remove the registration and tell the host once.
    keep({{RelayModeService::kBackgroundRelayKey, true}});
    m_shell.registered = true;
    auto& service = start();
    EXPECT_EQ(stored(RelayModeService::kBackgroundRelayKey), false);
    EXPECT_FALSE(m_shell.registered);
    EXPECT_FALSE(service.backgroundRelay().value());
    EXPECT_EQ(m_host->withdrawals, 1);
    // Nothing left to withdraw: no second removal.
    runTask(awaitResult(service.withdrawBackgroundRelay()));
    settle();
    EXPECT_EQ(m_host->withdrawals, 1);
}

// The host's policy stays true throughout. Taking away the right to communicate is enough to end
// backgroundAllowed and set off the withdrawal.
TEST_F(RelayModeServiceTest, BackgroundRelayingIsWithdrawnWhenThePolicyTurnsItOff) {
    keep({{RelayModeService::kRelayModeKey, true}, {RelayModeService::kBackgroundRelayKey, true}});
    m_shell.registered = true;
    auto& service = start();
    EXPECT_TRUE(service.backgroundAllowed().value());
    EXPECT_TRUE(service.backgroundRelay().value());
    EXPECT_TRUE(service.backgroundStatus().value());
    // With relay mode on and background relaying allowed, start-up leaves the registration alone,
    // so the single withdrawal counted at the end comes from the change below.
    EXPECT_EQ(m_host->withdrawals, 0);
    m_communicating = false;
    settle();
    EXPECT_FALSE(service.backgroundAllowed().value());
    EXPECT_EQ(stored(RelayModeService::kBackgroundRelayKey), false);
    EXPECT_FALSE(m_shell.registered);
    EXPECT_FALSE(service.backgroundStatus().value());
    EXPECT_EQ(m_host->withdrawals, 1);
}

// The first case refuses both steps and expects the preference message; the other two refuse one
// step each, to show that either failure is reported by itself.
TEST_F(RelayModeServiceTest, APreferenceFailureWinsOverARegistrationFailure) {
    struct Case {
        bool refusePreference;
        bool refuseRegistration;
        const char* message;
    };
    const Case cases[] = {
        {true, true, "Background relay preference unavailable"},
        {true, false, "Background relay preference unavailable"},
        {false, true, "Background relay registration unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (m_service) runTask(m_service->onClose());
        m_service.reset();
        m_host->withdrawals = 0;
        // Both sides accept again before the next service starts, so that a refusal left over from
        // the previous case does not disturb its start-up.
        m_preferences->refuseWrites = false;
        m_shell.acceptsBackground = true;
        keep({{RelayModeService::kRelayModeKey, true}, {RelayModeService::kBackgroundRelayKey, true}});
        auto& service = start();
        // The refusals begin only after start-up, so the explicit withdrawal is what meets them.
        m_preferences->refuseWrites = c.refusePreference;
        m_shell.acceptsBackground = !c.refuseRegistration;
        test::expectTaskError<StateError>(awaitResult(service.withdrawBackgroundRelay()), c.message);
        settle();
        // The hidden launch is retired whatever the removal's outcome.
        EXPECT_EQ(m_host->withdrawals, 1);
        // The intent stays: a later withdrawal tries again.
        m_preferences->refuseWrites = false;
        m_shell.acceptsBackground = true;
        runTask(awaitResult(service.withdrawBackgroundRelay()));
        EXPECT_FALSE(m_shell.registered);
    }
}

// The host that owns relay mode itself (the discovery bridge): its state
// map, its answer to "relayMode", its change events.
class DiscoveryHostTest : public test::AsyncTest {
protected:
    DiscoveryHostTest() {
        // The lambda is itself a coroutine that uses its captured this after the call, so the
        // handler must stay installed while a call is running. Only the discovery channel is
        // scripted in this fixture.
        m_channels.setNativeHandler(kDiscoveryChannel, [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            if (method == "state") co_return Value(m_state);
            if (method == "relayMode") {
                // Expects "enabled" to be present as a bool; there is no fallback for a missing
                // argument here.
                const bool enabled = *arguments.map()->find("enabled")->boolean();
                m_state.set("relayEnabled", enabled);
                // Active needs power that is known to be on: comparing an empty optional with true
                // gives false. The enabled flag above follows the request whatever the power.
                m_state.set("relayActive", enabled && m_powered == true);
                ++m_relayCalls;
            }
            co_return Value();
        });
        m_state.set("uiAttached", true);
    }
    ~DiscoveryHostTest() override {
        if (m_service) runTask(m_service->onClose());
    }

    RelayModeService& start() {
        // An unknown power status leaves the key out instead of writing false, as the cases below
        // tell the two apart.
        if (m_powered) m_state.set("externallyPowered", *m_powered);
        m_discovery = std::make_shared<AndroidDiscoveryService>(m_channels, timers, true);
        RelayModeService::Inputs inputs;
        inputs.host = m_host;
        // Handing over the discovery service is what makes the host the owner of relay mode. The
        // other fixture leaves this input unset and so exercises the relay platform.
        inputs.discovery = m_discovery;
        inputs.communicationAllowed = QBindable<bool>(&m_communicating);
        inputs.relayPlatform = std::make_shared<RelayPlatform>(m_channels, true);
        inputs.preferences = m_preferences;
        m_service = std::make_unique<RelayModeService>(std::move(inputs));
        m_service->onInit();
        runTask(awaitResult(m_service->ready()));
        settle();
        return *m_service;
    }

    PlatformChannels m_channels;
    ValueMap m_state;
    std::optional<bool> m_powered = true;
    int m_relayCalls = 0;
    std::shared_ptr<AndroidDiscoveryService> m_discovery;
    std::shared_ptr<ScriptedRelayHost> m_host = std::make_shared<ScriptedRelayHost>();
    std::shared_ptr<test::MemoryPreferencesStore> m_preferences = std::make_shared<test::MemoryPreferencesStore>();
    QProperty<bool> m_communicating{true};
    std::unique_ptr<RelayModeService> m_service;
};

TEST_F(DiscoveryHostTest, TheHostsReportMakesTheState) {
    struct Case {
        const char* name;
        std::optional<bool> powered;
        RelayModeState state;
    };
    const Case cases[] = {
        {"powered", true, RelayModeState::active},
        {"on battery", false, RelayModeState::waitingForPower},
        {"power not reported", std::nullopt, RelayModeState::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (m_service) runTask(m_service->onClose());
        m_service.reset();
        // Rebuilt from scratch because start() only adds the power key and never removes it; the
        // last case would otherwise inherit "on battery".
        m_state = ValueMap{{"uiAttached", true}};
        m_powered = c.powered;
        auto& service = start();
        runTask(awaitResult(service.setEnabled(true, DiscoveryNotificationTexts{})));
        settle();
        EXPECT_TRUE(service.enabled().value());
        EXPECT_EQ(service.state().value(), c.state);
        // On battery the host reports the relay as enabled but not active, so the choice stays on
        // while relay performance stays off.
        EXPECT_EQ(m_host->relaying(), c.state == RelayModeState::active);
        // The choice is the host's: nothing is stored here.
        EXPECT_FALSE(m_preferences->stored.contains(RelayModeService::kRelayModeKey));
    }
}

TEST_F(DiscoveryHostTest, AHostThatStopsRelayingDropsTheRequest) {
    auto& service = start();
    runTask(awaitResult(service.setEnabled(true, DiscoveryNotificationTexts{})));
    ASSERT_EQ(service.state().value(), RelayModeState::active);
    // Changes the host's report directly, as if it had stopped by itself; the service is not asked
    // to turn anything off.
    m_state.set("relayEnabled", false);
    m_state.set("relayActive", false);
    // Rereads the host's state, through which the service learns of the stop.
    runTask(m_discovery->refresh());
    settle();
    // A host that reports the relay as disabled also cancels the wish. On battery it is only
    // inactive, and the request stays.
    EXPECT_FALSE(service.requested().value());
    EXPECT_FALSE(service.enabled().value());
    EXPECT_EQ(service.state().value(), RelayModeState::stopped);
    EXPECT_FALSE(m_host->relaying());
}

}  // namespace
}  // namespace ulvox
