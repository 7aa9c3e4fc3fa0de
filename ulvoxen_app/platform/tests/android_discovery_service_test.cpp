// The discovery bridge: unsupported it stays silent; supported, against a
// fake shell, the state map read into the cells, the shell's incoming calls,
// which channel failures are ignored, the battery reading's limit and the
// relay mode's steps.
#include "ulvoxen_app/platform/android_discovery_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"

namespace ulvox {
namespace {

// Runs a supported and an unsupported discovery service over one in-process channel, whose fake
// shell records each call and answers "state" from a map the test sets. A test prepares that map,
// calls the service or plays a call from the shell, then compares a snapshot of the cells, the
// recorded calls and the counters of changes, wakes and sleeps. Both services share the channel
// and the call list, so a call from either one shows up there. Failures and hangs are switched on
// by method name through fixture fields, which the handler reads at the moment of each call.
struct DiscoveryCall {
    std::string method;
    Value arguments;
    bool operator==(const DiscoveryCall&) const = default;
};

// Everything the cells hold, for comparing whole states.
struct DiscoveryCells {
    // The defaults double as the expected result of an empty state map: the interface shown, the
    // background allowed, the other flags off and the optional readings unset.
    bool showUi = true;
    std::optional<bool> bluetooth;
    std::optional<bool> wifi;
    std::optional<int> batteryPercent;
    std::optional<bool> charging;
    bool backgroundAllowed = true;
    bool relayEnabled = false;
    bool relayActive = false;
    std::optional<bool> externallyPowered;
    std::optional<bool> batteryOptimized;
    bool wakeSupported = false;
    std::int64_t relayStopRevision = 0;
    bool operator==(const DiscoveryCells&) const = default;
};

// Tells an unset reading from a false one. It has to stand before the operator below, which
// streams four such optionals and finds this overload by ordinary lookup.
std::ostream& operator<<(std::ostream& out, const std::optional<bool>& value) {
    return out << (value ? (*value ? "true" : "false") : "none");
}

// GoogleTest finds this operator through the type's own namespace, so a failed comparison prints
// named cells instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const DiscoveryCells& cells) {
    out << "{showUi " << cells.showUi << ", bluetooth " << cells.bluetooth << ", wifi " << cells.wifi
        << ", battery " << (cells.batteryPercent ? std::to_string(*cells.batteryPercent) : "none") << ", charging "
        << cells.charging << ", background " << cells.backgroundAllowed << ", relay " << cells.relayEnabled << "/"
        << cells.relayActive << ", powered " << cells.externallyPowered << ", optimized " << cells.batteryOptimized
        << ", wake " << cells.wakeSupported << ", revision " << cells.relayStopRevision << "}";
    return out;
}

const DiscoveryNotificationTexts kDiscoveryTexts{"Nearby connections", "Offline connections active",
                                                 "Stop discovery", "Relay mode enabled · active while plugged in.",
                                                 "Stop relay mode"};

// The handler is installed in the constructor body, when both services already exist. Its answers
// come from fields read at call time, so a test can change state, answer or the failure settings
// between two calls.
class AndroidDiscoveryServiceTest : public test::AsyncTest {
protected:
    AndroidDiscoveryServiceTest() {
        m_channels.setNativeHandler(kDiscoveryChannel, [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            // Recorded before the hang and the failure below, so a call that never returns or that
            // throws still counts as sent.
            calls.push_back({method, arguments});
            // Waits on a result that nothing but TearDown completes. This comes before the failure
            // check, so a method named in both fields hangs and does not throw.
            if (method == hangingMethod) co_await test::awaitResult(SharedResult<void>(m_never));
            // failure must hold an exception before failingMethod names a method, because
            // rethrowing a null exception_ptr is undefined behaviour.
            if (method == failingMethod) std::rethrow_exception(failure);
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            if (method == "state") co_return Value(state);
            // Other methods share this one answer, which is null until a test sets it;
            // enableBluetooth needs it to be true to report success.
            co_return Value(answer);
        });
        // Only the supported service is counted here; the unsupported one gets its own counter in
        // its test.
        QObject::connect(&service, &AndroidDiscoveryService::changes, [this] { ++changes; });
        service.setWakeCallback([this](bool showUi) -> QCoro::Task<void> {
            wakes.push_back(showUi);
            co_return;
        });
        service.setSleepCallback([this]() -> QCoro::Task<void> {
            ++sleeps;
            co_return;
        });
    }
    void TearDown() override {
        // Completed before the base class tears down, so that a handler still waiting in the hang
        // can resume while the fixture exists.
        m_never.complete();
        AsyncTest::TearDown();
    }

    DiscoveryCells cells() {
        // The list fills DiscoveryCells by position. Several neighbours have the same type, so
        // reordering the struct's fields without reordering this list would still compile and
        // compare the wrong cells.
        return {service.showUi().value(),          service.bluetooth().value(),
                service.wifi().value(),            service.batteryPercent().value(),
                service.charging().value(),        service.backgroundAllowed().value(),
                service.relayEnabled().value(),    service.relayActive().value(),
                service.externallyPowered().value(), service.batteryOptimized().value(),
                service.wakeSupported().value(),   service.relayStopRevision()};
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.method);
        return names;
    }
    PlatformChannels& channels() { return m_channels; }
    // Plays the shell's side: invokes the handler the service installed on the application's end
    // and runs the call to its answer. It needs ready() to have run first; before that the channel
    // raises MissingPluginException.
    Value shellCalls(const std::string& method, Value arguments = {}) {
        return run(m_channels.invokeApplication(kDiscoveryChannel, method, std::move(arguments)));
    }

    Value state = ValueMap{};
    Value answer;
    std::string failingMethod;
    std::string hangingMethod;
    std::exception_ptr failure;
    std::vector<DiscoveryCall> calls;
    std::vector<bool> wakes;
    int sleeps = 0;
    int changes = 0;

private:
    SharedResult<void> m_never;
    PlatformChannels m_channels;

protected:
    // Members are built in declaration order, so the services must stay below m_channels, which
    // they are constructed with. The third argument switches support on; the second service leaves
    // it out and is unsupported.
    AndroidDiscoveryService service{m_channels, timers, true};
    AndroidDiscoveryService unsupported{m_channels, timers};
};

TEST_F(AndroidDiscoveryServiceTest, AnUnsupportedServiceStaysSilent) {
    int unsupportedChanges = 0;
    QObject::connect(&unsupported, &AndroidDiscoveryService::changes, [&] { ++unsupportedChanges; });
    // Already finished without running the event loop, since there is no shell to wait for.
    EXPECT_TRUE(unsupported.ready().isFinished());
    run(unsupported.refresh());
    run(unsupported.refreshBattery());
    run(unsupported.runtimeReady(true));
    run(unsupported.setEligibility(true));
    run(unsupported.configure(kDiscoveryTexts));
    EXPECT_FALSE(run(unsupported.enableBluetooth()));
    run(unsupported.setBackgroundAllowed(false, kDiscoveryTexts));
    run(unsupported.eraseLocalState());
    // The exception to the silence: a request for relay mode raises an error, even when it asks to
    // switch the mode off.
    test::expectTaskError<StateError>(unsupported.setRelayEnabled(false, kDiscoveryTexts, 1, {}),
                                      "Relay UI unavailable");
    EXPECT_TRUE(unsupported.showUi().value());
    // Still true although setBackgroundAllowed(false) was called above, so an unsupported service
    // does not even change its own cell.
    EXPECT_TRUE(unsupported.backgroundAllowed().value());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(unsupportedChanges, 0);
}

TEST_F(AndroidDiscoveryServiceTest, TheStateMapFillsTheCells) {
    struct Case {
        const char* name;
        ValueMap state;
        DiscoveryCells expected;
    };
    DiscoveryCells full;
    full.showUi = false;
    full.bluetooth = true;
    full.wifi = false;
    full.batteryPercent = 42;
    full.charging = true;
    full.backgroundAllowed = false;
    full.relayEnabled = true;
    full.relayActive = true;
    full.externallyPowered = true;
    full.batteryOptimized = false;
    full.wakeSupported = true;
    full.relayStopRevision = 9;
    // Zero is a valid battery level and must not be confused with no reading, while -1 and 150 in
    // the cases below both give none.
    DiscoveryCells edges;
    edges.batteryPercent = 0;
    // Values are matched by exact type, and each cell falls back to its default otherwise. An
    // integer 1 for "charging" gives none and 50.0 is no battery level. The two cells that default
    // to true turn false only on the boolean false, so null or the text "false" leaves them true;
    // the flags that default to false need the boolean true.
    const std::vector<Case> cases = {
        {"every key",
         {{"uiAttached", false}, {"bluetooth", true}, {"wifi", false}, {"batteryPercent", 42}, {"charging", true},
          {"backgroundAllowed", false}, {"relayEnabled", true}, {"relayActive", true}, {"externallyPowered", true},
          {"batteryOptimized", false}, {"wakeSupported", true}, {"relayStopRevision", 9}},
         full},
        {"an empty map keeps the defaults", {}, DiscoveryCells{}},
        {"battery out of range, charging not a boolean",
         {{"batteryPercent", 150}, {"charging", 1}}, DiscoveryCells{}},
        {"negative battery", {{"batteryPercent", -1}}, DiscoveryCells{}},
        {"battery as a real", {{"batteryPercent", 50.0}}, DiscoveryCells{}},
        {"the battery's bounds", {{"batteryPercent", 0}}, edges},
        {"only false detaches and forbids",
         {{"uiAttached", nullptr}, {"backgroundAllowed", "false"}}, DiscoveryCells{}},
        {"only true enables",
         {{"relayEnabled", "true"}, {"relayActive", 1}, {"wakeSupported", nullptr}, {"bluetooth", "on"}},
         DiscoveryCells{}},
        {"a revision that is not an integer", {{"relayStopRevision", "3"}}, DiscoveryCells{}},
    };
    // ready() reads the state once on its own, so it is awaited here to keep that read out of the
    // counts below.
    run(test::awaitResult(service.ready()));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // From the full state, so every cell must be written anew.
        state = ValueMap{{"uiAttached", false}, {"bluetooth", true}, {"relayStopRevision", 5}, {"batteryPercent", 7}};
        // Leaves revision 5, battery 7, bluetooth on and the interface detached. The empty-map
        // case then shows that a missing key resets its cell, here to 0, none, none and true, and
        // does not keep the older value.
        run(service.refresh());
        state = testCase.state;
        const int before = changes;
        run(service.refresh());
        EXPECT_EQ(cells(), testCase.expected);
        // One refresh announces one change, however many cells it moved.
        EXPECT_EQ(changes, before + 1);
    }
    // An answer that is no map at all is ignored: the cells stay and nothing is announced, whereas
    // an empty map would reset them.
    state = Value("not a map");
    const auto before = cells();
    const int changed = changes;
    run(service.refresh());
    EXPECT_EQ(cells(), before);
    EXPECT_EQ(changes, changed);
}

TEST_F(AndroidDiscoveryServiceTest, TheShellsIncomingCalls) {
    struct Case {
        const char* method;
        Value arguments;
        std::vector<bool> wakes;
        int sleeps;
        DiscoveryCells expected;
        int changes;
        std::vector<std::string> calls;
    };
    DiscoveryCells detached;
    detached.showUi = false;
    // What "backgroundDisabled" leaves behind: background and relay off, the interface still
    // detached, and the stop revision taken from the call. A revision sent as the text "7" is not
    // taken, so that variant stays at 0.
    DiscoveryCells disabled;
    disabled.showUi = false;
    disabled.backgroundAllowed = false;
    disabled.relayStopRevision = 7;
    DiscoveryCells disabledKeepingRevision = disabled;
    disabledKeepingRevision.relayStopRevision = 0;
    // The columns after the arguments are wakes, sleeps, cells, change signals and calls back to
    // the shell. Attaching or showing the interface wakes with true; "wakeRuntime" passes on its
    // own flag, where anything but the boolean true counts as false, and leaves the cells alone.
    // Only the two "Changed" calls make the service read the state again.
    const std::vector<Case> cases = {
        {"uiAttached", Value(), {true}, 0, DiscoveryCells{}, 0, {}},
        {"uiDetached", Value(), {}, 0, detached, 0, {}},
        {"showUi", Value(), {true}, 0, DiscoveryCells{}, 0, {}},
        {"wakeRuntime", ValueMap{{"showUi", true}}, {true}, 0, detached, 0, {}},
        {"wakeRuntime", ValueMap{{"showUi", 1}}, {false}, 0, detached, 0, {}},
        {"wakeRuntime", Value(), {false}, 0, detached, 0, {}},
        {"sleepRuntime", Value(), {}, 1, detached, 0, {}},
        {"relayChanged", Value(), {}, 0, DiscoveryCells{}, 1, {"state"}},
        {"radiosChanged", Value(), {}, 0, DiscoveryCells{}, 1, {"state"}},
        {"backgroundDisabled", ValueMap{{"stopRevision", 7}}, {}, 0, disabled, 1, {}},
        {"backgroundDisabled", ValueMap{{"stopRevision", "7"}}, {}, 0, disabledKeepingRevision, 1, {}},
        {"somethingNew", Value(), {}, 0, detached, 0, {}},
    };
    run(test::awaitResult(service.ready()));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.method) + " " + (testCase.arguments.isNull() ? "" : "with arguments"));
        // A detached interface with the relay on, so every effect shows.
        state = ValueMap{{"uiAttached", false}, {"relayEnabled", true}};
        run(service.refresh());
        // Emptied after the seeding refresh, so a call that reads the state again falls back to
        // the defaults, while one that does not keeps the detached interface and the relay on.
        state = ValueMap{};
        wakes.clear();
        // The seeding refresh has already recorded a "state" call and a change, so the counters
        // start from zero here.
        calls.clear();
        sleeps = 0;
        changes = 0;
        // Each call is answered with null, including a method the service does not know, which
        // therefore raises no error in the shell.
        EXPECT_EQ(shellCalls(testCase.method, testCase.arguments), Value());
        auto expected = testCase.expected;
        const bool relayOff = std::string(testCase.method) == "backgroundDisabled" ||
                              std::string(testCase.method) == "relayChanged" ||
                              std::string(testCase.method) == "radiosChanged";
        // The table leaves out the relay that the seed switched on. It stays on except after
        // "backgroundDisabled", which clears it, and the two calls that read the emptied state.
        // For "uiDetached" the expected cells are thus detached with the relay enabled.
        if (!relayOff) expected.relayEnabled = true;
        EXPECT_EQ(cells(), expected);
        EXPECT_EQ(wakes, testCase.wakes);
        EXPECT_EQ(sleeps, testCase.sleeps);
        EXPECT_EQ(changes, testCase.changes);
        EXPECT_EQ(methods(), testCase.calls);
    }
}

TEST_F(AndroidDiscoveryServiceTest, WhichChannelFailuresAreIgnored) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        test::Outcome refresh;
        test::Outcome eligibility;
    };
    // refresh() ignores both a platform error and a missing handler, but setEligibility() ignores
    // only the missing handler. Any other exception passes through both. A default Outcome stands
    // for a call that ended without an error.
    const std::vector<Case> cases = {
        {"a platform error", std::make_exception_ptr(PlatformException("error", "Shell busy")), test::Outcome{},
         test::errorOutcome<PlatformException>("Shell busy")},
        {"a missing handler", std::make_exception_ptr(MissingPluginException(kDiscoveryChannel, "state")),
         test::Outcome{}, test::Outcome{}},
        {"any other failure", std::make_exception_ptr(StateError("Shell broke")),
         test::errorOutcome<StateError>("Shell broke"), test::errorOutcome<StateError>("Shell broke")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        failure = testCase.failure;
        failingMethod = "state";
        const int before = changes;
        EXPECT_EQ(run(test::captureOutcome(service.refresh())), testCase.refresh);
        // A failed read announces nothing, even where the failure itself is ignored.
        EXPECT_EQ(changes, before);
        failingMethod = "eligibility";
        EXPECT_EQ(run(test::captureOutcome(service.setEligibility(false))), testCase.eligibility);
    }
}

TEST_F(AndroidDiscoveryServiceTest, TheBatteryReadingGivesUpAfterTwoSeconds) {
    // Bluetooth is in the answer on purpose: refreshBattery() asks for the whole state but takes
    // only the level and the charging flag from it.
    state = ValueMap{{"batteryPercent", 80}, {"charging", false}, {"bluetooth", true}};
    run(service.refreshBattery());
    EXPECT_EQ(service.batteryPercent().value(), 80);
    EXPECT_EQ(service.charging().value(), std::optional<bool>(false));
    EXPECT_EQ(service.bluetooth().value(), std::nullopt) << "only the battery is read";

    hangingMethod = "state";
    auto reading = service.refreshBattery();
    // Lets the reading reach the hanging shell before the clock moves, so that the two seconds are
    // measured from its start.
    settle();
    advance(std::chrono::milliseconds(1999));
    // At 1999 ms the old value still stands; the next millisecond completes the two seconds.
    EXPECT_EQ(service.batteryPercent().value(), 80);
    advance(std::chrono::milliseconds(1));
    // Giving up is no error for the caller: the task ends normally and both readings become
    // unknown, so a stale 80 is not kept.
    run(std::move(reading));
    EXPECT_EQ(service.batteryPercent().value(), std::nullopt);
    EXPECT_EQ(service.charging().value(), std::nullopt);

    // Must be cleared first, because the handler checks for a hang before a failure and would
    // otherwise wait where it should throw.
    hangingMethod.clear();
    failingMethod = "state";
    failure = std::make_exception_ptr(StateError("Shell broke"));
    test::expectTaskError<StateError>(service.refreshBattery(), "Shell broke");
}

TEST_F(AndroidDiscoveryServiceTest, RelayModeConfiguresAsksAndRefreshes) {
    run(test::awaitResult(service.ready()));
    // Drops the "state" call made by ready(), so the lists below hold only what the relay request
    // sends.
    calls.clear();
    const auto configure = DiscoveryCall{
        "configure", ValueMap{{"enabled", true},
                              {"serviceTitle", kDiscoveryTexts.serviceTitle},
                              {"serviceBody", kDiscoveryTexts.serviceBody},
                              {"stopLabel", kDiscoveryTexts.stopLabel},
                              {"relayBody", kDiscoveryTexts.relayBody},
                              {"relayStopLabel", kDiscoveryTexts.relayStopLabel}}};
    bool admitted = false;
    // Captures the flag by reference, so setting it later changes the answer of the same check.
    // The lambda is a named local because its coroutine reads the capture through the lambda
    // object, which must outlive the call.
    auto admission = [&admitted]() -> QCoro::Task<bool> { co_return admitted; };
    run(service.setRelayEnabled(true, kDiscoveryTexts, 3, admission));
    // The texts are sent before the admission check is asked, so a refused request still leaves
    // "configure" behind but neither "relayMode" nor a new state read.
    EXPECT_EQ(calls, (std::vector<DiscoveryCall>{configure})) << "refused by the admission check";

    admitted = true;
    calls.clear();
    run(service.setRelayEnabled(true, kDiscoveryTexts, 3, admission));
    EXPECT_EQ(calls, (std::vector<DiscoveryCall>{configure,
                                                 {"relayMode", ValueMap{{"enabled", true}, {"stopRevision", 3}}},
                                                 {"state", Value()}}));

    // Cancelled by the user in the shell: not an error.
    failingMethod = "relayMode";
    failure = std::make_exception_ptr(PlatformException("CANCELLED", "User said no"));
    run(service.setRelayEnabled(false, kDiscoveryTexts, 4, admission));
    // Same exception type, different code: only "CANCELLED" is swallowed, and other refusals reach
    // the caller.
    failure = std::make_exception_ptr(PlatformException("DENIED", "Not allowed"));
    test::expectTaskError<PlatformException>(service.setRelayEnabled(false, kDiscoveryTexts, 4, admission),
                                             "Not allowed");

    // Detaching the interface makes a supported service refuse relay mode with the same error as
    // an unsupported one.
    state = ValueMap{{"uiAttached", false}};
    run(service.refresh());
    test::expectTaskError<StateError>(service.setRelayEnabled(true, kDiscoveryTexts, 5, admission),
                                      "Relay UI unavailable");
    EXPECT_FALSE(run(service.enableBluetooth())) << "only with the interface attached";
}

TEST_F(AndroidDiscoveryServiceTest, ReadyInstallsTheHandlerOnceAndEraseAllowsTheBackgroundAgain) {
    test::expectTaskError<MissingPluginException>(
        channels().invokeApplication(kDiscoveryChannel, "showUi", Value()),
        "No implementation found for method showUi on channel fr.korvaldi.ulvoxen/discovery");
    auto first = service.ready();
    auto second = service.ready();
    // The second call joins the first one's result, which is why only one "state" call is recorded
    // below.
    EXPECT_TRUE(first.sameAs(second));
    run(test::awaitResult(first));
    EXPECT_EQ(methods(), (std::vector<std::string>{"state"}));

    state = ValueMap{{"backgroundAllowed", false}};
    run(service.refresh());
    run(service.eraseLocalState());
    // The shell's map still says false here, so the cell is reset by the erase itself and not by
    // another read.
    EXPECT_TRUE(service.backgroundAllowed().value());
    answer = Value(true);
    EXPECT_TRUE(run(service.enableBluetooth()));
    // In order: the read by ready(), the explicit refresh, the erase, which reads no state
    // afterwards, and the Bluetooth request followed by its own refresh.
    EXPECT_EQ(methods(), (std::vector<std::string>{"state", "state", "resetLocalData", "enableBluetooth", "state"}));
}

}  // namespace
}  // namespace ulvox
