// The session runtime on virtual time: a real listener (or monitor)
// controller over real controls whose signals the test carries between the
// two devices, a real media indicator over a scripted shell, and hooks that
// record the alarm notifications and permission requests. The other device
// is a bare control the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/baby_monitor_video.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_runtime_cases {
namespace {

using namespace std::chrono_literals;
using test::kListenerId;
using test::kMonitorId;
using test::kMonitorSession;
using Alarm = BabyMonitorAlarm;
namespace cap = babyMonitorCapability;

// Keeps the latest signal callback given to listen(), so pump() can play the other device by
// calling onSignal. The subscription it returns is a fresh object with no tie to onSignal:
// dropping it does not empty the callback.
class FakeSessionPort final : public BabyMonitorSessionPort {
public:
    // Each call replaces the callback of the call before. Until the first call onSignal is empty,
    // which is why pump() tests it before use. The second callback is ignored, so no test can
    // drive it.
    std::shared_ptr<transport::FeatureSubscription> listen(OnSignal signal, std::function<void()>) override {
        onSignal = std::move(signal);
        return std::make_shared<transport::FeatureSubscription>();
    }
    bool allowed() override { return allowedFlag; }
    bool directOutputAvailable() override { return directFlag; }

    OnSignal onSignal;
    bool allowedFlag = true;
    // Read at the moment of each question, also by the capture that makeMonitor() builds, so a
    // test can open or close the direct route in the middle of a session.
    bool directFlag = false;
};

class FakeBattery final : public BatterySource {
public:
    QCoro::Task<BatteryReading> read() override {
        // Counted before the wait and the failure, so reads is the number of attempts, not of
        // readings delivered. The battery test relies on this to show that a stopped runtime does
        // not even try.
        ++reads;
        if (hold) co_await held;
        if (fail) throw StateError("battery unreadable");
        co_return reading;
    }
    QCoro::Task<void> dispose() override { co_return; }

    BatteryReading reading{55, false};
    bool fail = false;
    bool hold = false;
    SharedResult<void> held;
    int reads = 0;
};

// The runtime's and the listener controller's hooks, and the order of
// what the session's steps did.
class Hooks final : public BabyMonitorRuntimeHooks, public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    // Runtime.
    bool foreground() override { return foregroundFlag; }
    // The request is counted before a stored error is thrown, so a failing request raises the
    // count as well but leaves lastValid at its earlier value. The caller's check runs last, in
    // the place where the permissions would just have been granted.
    QCoro::Task<void> preparePermissions(AsyncCheck valid) override {
        ++permissionRequests;
        if (permissionError) std::rethrow_exception(permissionError);
        lastValid = co_await valid();
    }
    // The alarm is recorded before any wait, so shown lists attempts, including those that end in
    // a refusal or an error. The check runs after the wait, so lastAlarmCurrent tells whether the
    // alarm was still wanted when its delivery ended.
    QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, Check current) override {
        shown.push_back(alarm);
        if (holdAlarms) {
            // The copy in heldAlarms and this local share one result: completing the stored one
            // wakes this call. Awaiting the local also keeps the call independent of the vector,
            // which may move its elements when a later alarm is added.
            SharedResult<void> wait;
            heldAlarms.push_back(wait);
            co_await wait;
        }
        lastAlarmCurrent = current();
        if (alarmFails) throw StateError("Notification channel broken");
        co_return alarmAnswer;
    }
    // An empty optional stands for clearing all alarms at once, as a stop by the user does; a
    // value stands for withdrawing that alarm alone. The tests compare the two forms exactly.
    QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm> alarm) override {
        cleared.push_back(alarm);
        co_return;
    }
    // One second later at each call, so no two log entries share a time and the tests can compare
    // them with a strict greater-than. The real clock could give equal times to entries made in
    // quick succession.
    QDateTime localNow() override { return QDateTime::fromSecsSinceEpoch(++stamp); }

    // Controller.
    void receivedNoise() override {
        // The controller is built with these hooks before the runtime exists, so the pointer is
        // null until the maker sets it.
        if (runtime) runtime->receivedNoise();
    }
    QCoro::Task<void> presentListening(Check current) override {
        steps.push_back("present");
        if (runtime) {
            // Goes through the runtime's own indicator, so the scripted shell sees a real
            // presentation. The battery test needs it: it checks presented() before it makes the
            // shell deny the indicator.
            co_await runtime->indicator().present("Listening", false, current, true, false, "Stop", "Stopping",
                                                  "Monitor");
        }
    }
    QCoro::Task<void> releaseListening() override {
        steps.push_back("controller release");
        co_return;
    }
    QCoro::Task<void> closeVideoOutput() override {
        steps.push_back("video output");
        co_return;
    }

    bool foregroundFlag = true;
    std::exception_ptr permissionError;
    int permissionRequests = 0;
    bool lastValid = false;
    bool holdAlarms = false;
    bool alarmFails = false;
    bool alarmAnswer = true;
    bool lastAlarmCurrent = false;
    std::vector<SharedResult<void>> heldAlarms;
    std::vector<BabyMonitorAlarm> shown;
    std::vector<std::optional<BabyMonitorAlarm>> cleared;
    std::vector<std::string> steps;
    qint64 stamp = 0;
    // Not owned. It is set once the runtime is built, and the fixture declares hooks before
    // runtime, so the hooks outlive what they point to.
    BabyMonitorRuntime* runtime = nullptr;
};

// Each step succeeds at once, so a monitor test never waits for capture, and a refusal it sees
// comes from the runtime or its checks and not from here.
class CaptureBackend final : public BabyMonitorCaptureBackend {
public:
    bool available() override { return true; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> stopCapture() override { co_return; }
    QCoro::Task<void> hideIndicator() override { co_return; }
};

// A test builds one end with makeListener() or makeMonitor() and drives the other as a bare
// control. Signals move only when pump() runs, and time only when the test moves it. handshake,
// video and videoSupported must be set before the maker is called, because parts() reads them
// once.
class RuntimeTest : public test::AsyncTest {
protected:
    void SetUp() override {
        pair.monitorHost.directFlag = false;
        pair.make();
        // Set before initialize(), so the channel has an answer from the start. Each call is also
        // written to hooks.steps, the same list the controller's hooks use, which makes the order
        // of shell and controller steps comparable.
        channels.setNativeHandler(LocalMediaIndicators::kChannel,
                                  [this](std::string method, Value) -> QCoro::Task<Value> {
                                      shell.push_back(method);
                                      hooks.steps.push_back("shell " + method);
                                      // Read at each call, not at set-up, so a test can make a
                                      // presented indicator vanish by flipping shellShows.
                                      if (method == "state") co_return Value(shellShows);
                                      if (method == "release") co_return Value();
                                      co_return Value(true);
                                  });
        indicators->initialize();
    }

    void TearDown() override {
        // Runs before the base tear-down, while the event loop can still finish the closing steps.
        // A test that never built a runtime skips it.
        if (runtime) run(closeRuntime());
        test::AsyncTest::TearDown();
    }

    QCoro::Task<void> closeRuntime() {
        // The runtime closes before the peer, because its controller holds a plain pointer to that
        // peer and may still use it while it releases.
        co_await runtime->onClose();
        if (peer) co_await test::awaitResult(peer->close());
    }

    std::shared_ptr<LocalMediaIndicator> reserveIndicator(bool monitor) {
        // The stop callback only counts its calls. It does not stop the runtime, so a test that
        // sees the runtime stopped knows that something else did it.
        return indicators->reserve(
            "account-1", monitor,
            [this]() -> QCoro::Task<void> {
                ++indicatorStops;
                co_return;
            },
            kMonitorSession);
    }

    // Hands over plain pointers; the fixture keeps the ownership. handshake and video are null
    // unless the test made them beforehand, and a null one simply means that the session has no
    // such part.
    BabyMonitorRuntime::Parts parts(BabyMonitorController& owner, bool monitor) {
        BabyMonitorRuntime::Parts made;
        made.battery = &battery;
        made.controller = &owner;
        made.port = &port;
        made.indicator = reserveIndicator(monitor);
        made.videoSupported = videoSupported;
        made.handshake = handshake.get();
        made.video = video.get();
        return made;
    }

    // The order matters: the controller needs the peer, the runtime needs the controller, and
    // hooks.runtime must be set before onInit(), so that a hook called from there finds the
    // runtime.
    void makeListener() {
        peer = std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::listener, sdk, timers);
        BabyMonitorController::Resources resources;
        resources.peer = peer.get();
        resources.listening = &hooks;
        controller = std::make_unique<BabyMonitorController>(*pair.listener, port, hooks, resources);
        runtime = std::make_unique<BabyMonitorRuntime>(parts(*controller, false), hooks, timers);
        hooks.runtime = runtime.get();
        runtime->onInit();
    }

    void makeMonitor() {
        // The last two checks read the flags when asked, so putting the app in the background or
        // losing the route later in a test reaches the capture at once.
        capture = std::make_unique<BabyMonitorCapture>(
            captureBackend, [] { return true; }, [this] { return hooks.foregroundFlag; },
            [this] { return port.directFlag; });
        BabyMonitorController::Resources resources;
        resources.capture = capture.get();
        // Accepts one contact only, the pair's listener, and takes its time from pair.clock, so
        // the invitation ages with the virtual clock and not with real time.
        resources.invitation = BabyMonitorInvitation(
            kMonitorId, [](const std::string& contact) { return contact == kListenerId; }, [] { return true; },
            [this] { return pair.clock; }, [] { return kMonitorSession; });
        // The monitor's control is the pair's monitor; the other device is
        // the pair's listener.
        controller = std::make_unique<BabyMonitorController>(*pair.monitor, port, hooks, resources);
        runtime = std::make_unique<BabyMonitorRuntime>(parts(*controller, true), hooks, timers);
        hooks.runtime = runtime.get();
        runtime->onInit();
    }

    // Carries what each device sent to the other, until quiet.
    void pump() {
        // A delivered signal can make its receiver send an answer, so one pass is not enough: the
        // loop ends only after a pass that carried nothing. Events are settled inside the loop, so
        // an answer sent by a coroutine is in the list before the next pass looks.
        for (bool moved = true; moved;) {
            moved = false;
            while (toListener < pair.monitorHost.sent.size()) {
                // A copy, not a reference: handling the signal may append to a sent list, which
                // could move its elements. The index moves on before delivery, so no signal is
                // carried twice.
                const auto signal = pair.monitorHost.sent[toListener++];
                // The device under test hears signals through the port its controller listens on.
                // The bare device has no port, so its control is given the signal directly,
                // together with the sender's id.
                if (controllerIsListener()) {
                    if (port.onSignal) port.onSignal(signal);
                } else {
                    pair.listener->receive(kMonitorId, signal);
                }
                moved = true;
            }
            while (toMonitor < pair.listenerHost.sent.size()) {
                const auto signal = pair.listenerHost.sent[toMonitor++];
                if (controllerIsListener()) {
                    pair.monitor->receive(kListenerId, signal);
                } else if (port.onSignal) {
                    port.onSignal(signal);
                }
                moved = true;
            }
            test::settleEvents();
            settle();
        }
    }
    void lose() {
        // Marks everything sent so far as carried without delivering it. With 7 signals sent and 5
        // carried, the index jumps from 5 to 7 and the two between are lost; the next pump()
        // starts at the eighth.
        toListener = pair.monitorHost.sent.size();
        toMonitor = pair.listenerHost.sent.size();
    }
    // Told by which control the controller wraps, so no separate role flag has to be kept in step
    // with the makers.
    bool controllerIsListener() const { return controller && &controller->control() == pair.listener.get(); }

    // The listener joins; the bare monitor starts with noise alerts.
    void reachActive() {
        // Each step depends on the one before: the monitor is ready only after the join has been
        // carried, it must confirm its capture after starting, and the listener turns active only
        // when the second pump() brings the news. A failed ASSERT leaves this helper, not the
        // calling test.
        run(test::awaitResult(controller->requestListeningLocally()));
        pump();
        ASSERT_EQ(pair.monitor->stage(), BabyMonitorStage::ready);
        ASSERT_TRUE(pair.monitor->startLocally());
        ASSERT_TRUE(pair.monitor->confirmedLocalCapture());
        pump();
        ASSERT_EQ(pair.listener->stage(), BabyMonitorStage::active);
        ASSERT_EQ(pair.listener->delivery(), BabyMonitorDelivery::noiseAlerts);
    }

    // One heartbeat of both devices, 5 seconds later.
    void heartbeat() {
        // There are two clocks to move. pair.clock is the time the controls read, and advance()
        // fires the timers. The clock goes first, so a timer that fires already reads the new
        // time. The bare monitor has no runtime to tick it, so the test does.
        pair.clock += 5s;
        pair.monitor->tick();
        advance(5s);
        pump();
    }

    void noise() {
        ASSERT_TRUE(pair.monitor->noise());
        pump();
    }

    // For tests that care about the state after a stop and not about its outcome: any error is
    // swallowed. The result is taken by value, so the coroutine holds its own copy for as long as
    // it waits.
    static QCoro::Task<void> quietly(SharedResult<void> result) {
        try {
            co_await result;
        } catch (...) {
        }
    }

    int count(Alarm alarm) const { return static_cast<int>(std::count(hooks.shown.begin(), hooks.shown.end(), alarm)); }

    // The order of these members is a rule. They are destroyed from the bottom up, so the runtime
    // goes before the controller, and both go before the peer, capture, hooks, port and pair that
    // they hold by pointer or reference.
    test::MonitorPair pair;
    FakeSessionPort port;
    FakeBattery battery;
    Hooks hooks;
    PlatformChannels channels;
    // Built from channels, which must therefore be declared above it.
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::vector<std::string> shell;
    bool shellShows = true;
    int indicatorStops = 0;
    bool videoSupported = false;
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::unique_ptr<LocalAudioPeer> peer;
    CaptureBackend captureBackend;
    std::unique_ptr<BabyMonitorCapture> capture;
    std::unique_ptr<BabyMonitorRecordingHandshake> handshake;
    std::unique_ptr<BabyMonitorVideo> video;
    std::unique_ptr<BabyMonitorController> controller;
    std::unique_ptr<BabyMonitorRuntime> runtime;
    // The next signal of the monitor to carry, as an index into its sent list. It only grows;
    // toMonitor does the same for the other direction.
    std::size_t toListener = 0;
    std::size_t toMonitor = 0;
};

TEST_F(RuntimeTest, ConstructionRequiresTheSession) {
    makeListener();
    // The other parts stay filled in, so the error can come only from the missing port.
    auto missing = parts(*controller, false);
    missing.port = nullptr;
    test::expectError<ArgumentError>([&] { BabyMonitorRuntime made(missing, hooks, timers); },
                                     "Baby monitor runtime requires its session");
}

TEST_F(RuntimeTest, AlarmTextsAndEntryAvailabilityInItsOrder) {
    EXPECT_EQ(babyMonitorAlarmText(Alarm::noise), "BabyMonitorAlarm.noise");
    EXPECT_EQ(babyMonitorAlarmText(Alarm::criticalBattery), "BabyMonitorAlarm.criticalBattery");
    EXPECT_TRUE(prepareMonitorCameraPermission());

    class Entry final : public BabyMonitorEntryPort {
    public:
        // The flag is the opposite of the question: open true answers that the login is not
        // closed.
        bool loginClosed() override { return ask("loginClosed", !open); }
        bool canCommunicate() override { return ask("canCommunicate", communicate); }
        bool contactsRestricted() override { return ask("contactsRestricted", restricted); }
        bool transportClosed() override { return ask("transportClosed", false); }
        bool transportContactsRestricted() override { return ask("transportContactsRestricted", false); }
        bool hasConversationConsent(const std::string&) override { return ask("consent", true); }
        bool hasVerifiedIdentity(const std::string&) override { return ask("verified", verified); }
        // Passes the answer through unchanged and only notes the question, so the log shows both
        // the order and the point at which the asking ended.
        bool ask(const char* what, bool answer) {
            asked.emplace_back(what);
            return answer;
        }
        bool open = true;
        bool communicate = true;
        bool restricted = false;
        bool verified = true;
        std::vector<std::string> asked;
    };
    Entry entry;
    EXPECT_TRUE(babyMonitorEntryAvailable(entry, kListenerId));
    EXPECT_EQ(entry.asked, (std::vector<std::string>{"loginClosed", "canCommunicate", "contactsRestricted",
                                                     "transportClosed", "transportContactsRestricted", "consent",
                                                     "verified"}));
    entry.verified = false;
    EXPECT_FALSE(babyMonitorEntryAvailable(entry, kListenerId));
    entry.verified = true;
    entry.asked.clear();
    entry.communicate = false;
    EXPECT_FALSE(babyMonitorEntryAvailable(entry, kListenerId));
    // The second answer already refuses, so the five questions after it are not asked. A check
    // added in front of these two changes this list.
    EXPECT_EQ(entry.asked, (std::vector<std::string>{"loginClosed", "canCommunicate"}));
}

TEST_F(RuntimeTest, TheFirstActiveMomentIsOneEntryAndTheTwentyFifthEntryDropsTheOldest) {
    makeListener();
    reachActive();
    // A further beat in the active state: the log must still hold the one entry of the first
    // active moment.
    heartbeat();
    auto activity = runtime->activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_FALSE(activity.front().alarm);
    EXPECT_TRUE(runtime->listenerWasActive());
    const QDateTime first = activity.front().at;

    // 24 noise alarms, each acknowledged: the log keeps the newest 24.
    for (int i = 0; i < 24; ++i) {
        noise();
        // Without this the next noise would find the alarm still raised and would not count as a
        // new one.
        runtime->acknowledgeNoise();
    }
    activity = runtime->activity();
    // One active entry and 24 noise alarms make 25 entries, one over the limit. The oldest is the
    // active entry, so all that remain carry the noise alarm.
    ASSERT_EQ(activity.size(), BabyMonitorRuntime::kMaxActivity);
    for (const auto& entry : activity) EXPECT_EQ(entry.alarm, Alarm::noise);
    // The newest entry is at the front, so the times fall from one entry to the next.
    for (std::size_t i = 1; i < activity.size(); ++i) EXPECT_GT(activity[i - 1].at, activity[i].at);
    EXPECT_GT(activity.back().at, first);
}

TEST_F(RuntimeTest, NoiseRaisedTwiceNotifiesOnceAndARaisingDuringDeliveryIsDeliveredAgain) {
    makeListener();
    reachActive();
    hooks.holdAlarms = true;
    noise();
    // The first delivery is still held in showAlarm() and its alarm unacknowledged, so this second
    // notice adds no notification.
    noise();
    ASSERT_EQ(hooks.shown, std::vector<Alarm>{Alarm::noise});
    EXPECT_TRUE(runtime->noiseUnacknowledged());
    EXPECT_TRUE(runtime->alarmRaised(Alarm::noise));

    // Withdrawn while the shell still shows it, then raised again.
    runtime->acknowledgeNoise();
    EXPECT_FALSE(runtime->noiseUnacknowledged());
    EXPECT_EQ(hooks.cleared.back(), Alarm::noise);
    noise();
    // The alarm is raised anew, but the first delivery has not returned yet. The runtime runs one
    // delivery at a time, so the count stays at 1 until that one ends.
    EXPECT_EQ(hooks.shown.size(), 1u);
    hooks.heldAlarms.front().complete();
    settle();
    test::settleEvents();
    ASSERT_EQ(hooks.shown, (std::vector<Alarm>{Alarm::noise, Alarm::noise}));
    // Holding is turned off before the second delivery is let go. A wrong third delivery would
    // then run straight through and show up as a third entry in shown.
    hooks.holdAlarms = false;
    hooks.heldAlarms.back().complete();
    settle();
    test::settleEvents();
    EXPECT_EQ(hooks.shown.size(), 2u);
    EXPECT_TRUE(hooks.lastAlarmCurrent);
    EXPECT_FALSE(runtime->alarmError());
}

// answer has no effect when fails is set, because the hook throws before it returns. A null error
// means that the runtime must keep none.
struct AlarmAnswerCase {
    const char* name;
    bool answer;
    bool fails;
    const char* error;
};

TEST_F(RuntimeTest, AnAlarmTheShellDoesNotShowIsKeptAsTheAlarmError) {
    const AlarmAnswerCase cases[] = {
        {"refused", false, false, "Monitor alarm unavailable"},
        {"failed", true, true, "Notification channel broken"},
        {"shown", true, false, nullptr},
    };
    makeListener();
    reachActive();
    // The successful case comes last on purpose: it shows that a delivery that works removes the
    // error the two before it left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.alarmAnswer = c.answer;
        hooks.alarmFails = c.fails;
        noise();
        // The alarm stays raised although the shell did not show it, so the listener's own screen
        // can still report it.
        EXPECT_TRUE(runtime->alarmRaised(Alarm::noise));
        if (c.error) {
            test::expectError<StateError>([&] { std::rethrow_exception(runtime->alarmError()); }, c.error);
        } else {
            EXPECT_FALSE(runtime->alarmError());
        }
        runtime->acknowledgeNoise();
    }
}

TEST_F(RuntimeTest, BatteryBandsOfTheMonitorRaiseAndWithdrawItsAlarms) {
    // shown is the whole list so far, not what the step added. Low at 20 notifies once, the second
    // 20 adds nothing, 8 swaps low for critical, 40 withdraws critical, and 15 may notify low
    // again because it had been withdrawn.
    struct Step {
        std::optional<int> percent;
        bool low;
        bool critical;
        std::vector<Alarm> shown;
    };
    // 150 is no battery at all: the monitor reports none, nothing changes.
    const Step steps[] = {
        {20, true, false, {Alarm::lowBattery}},
        {20, true, false, {Alarm::lowBattery}},
        {8, false, true, {Alarm::lowBattery, Alarm::criticalBattery}},
        {40, false, false, {Alarm::lowBattery, Alarm::criticalBattery}},
        {150, false, false, {Alarm::lowBattery, Alarm::criticalBattery}},
        {15, true, false, {Alarm::lowBattery, Alarm::criticalBattery, Alarm::lowBattery}},
    };
    makeListener();
    reachActive();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.percent.value_or(-1));
        // Set before the beat, since the monitor's tick reads the value and the beat carries it to
        // the listener.
        pair.monitorHost.batteryValue = step.percent;
        heartbeat();
        EXPECT_EQ(pair.listener->remoteBattery(),
                  step.percent && *step.percent <= 100 ? step.percent : std::optional<int>{});
        EXPECT_EQ(runtime->alarmRaised(Alarm::lowBattery), step.low);
        EXPECT_EQ(runtime->alarmRaised(Alarm::criticalBattery), step.critical);
        EXPECT_EQ(hooks.shown, step.shown);
    }
    // The withdrawal at 8 percent and 40 percent cleared the notifications.
    EXPECT_EQ(hooks.cleared, (std::vector<std::optional<Alarm>>{Alarm::lowBattery, Alarm::criticalBattery}));
}

TEST_F(RuntimeTest, ALostLinkAfterAnActiveSessionIsKeptByTheAutomaticStop) {
    makeListener();
    reachActive();
    // Nothing arrives from the monitor for more than 30 seconds.
    for (int i = 0; i < 8; ++i) {
        lose();
        pair.clock += 5s;
        // The monitor is not ticked here and lose() drops what was sent, so the listener hears
        // nothing. Eight rounds of 5 seconds make 40, past the limit.
        advance(5s);
        settle();
        test::settleEvents();
    }
    ASSERT_EQ(pair.listener->stage(), BabyMonitorStage::closed);
    EXPECT_EQ(pair.listener->end(), BabyMonitorEnd::expired);
    settle();
    test::settleEvents();
    EXPECT_TRUE(runtime->stopped());
    EXPECT_EQ(hooks.shown, std::vector<Alarm>{Alarm::linkLost});
    EXPECT_TRUE(runtime->alarmRaised(Alarm::linkLost));
    // The stop came by itself, so the alarm must outlive it: clearing here would take away the
    // only sign that the link was lost.
    EXPECT_TRUE(hooks.cleared.empty());
    EXPECT_EQ(runtime->activity().front().alarm, Alarm::linkLost);
    EXPECT_TRUE(controller->released());

    // A later stop by the user clears it.
    run(quietly(runtime->stop()));
    EXPECT_EQ(hooks.cleared, std::vector<std::optional<Alarm>>{std::nullopt});
    EXPECT_FALSE(runtime->alarmRaised(Alarm::linkLost));
}

TEST_F(RuntimeTest, ALocalStopClearsEveryAlarm) {
    makeListener();
    reachActive();
    noise();
    run(quietly(runtime->stop()));
    EXPECT_EQ(hooks.cleared, std::vector<std::optional<Alarm>>{std::nullopt});
    EXPECT_FALSE(runtime->alarmRaised(Alarm::noise));
    EXPECT_FALSE(runtime->alarmsEnabled());
    // Once stopped, noise raises nothing.
    hooks.shown.clear();
    runtime->receivedNoise();
    // The stop has not been pumped, so the bare monitor does not know of it and still accepts the
    // noise. The notice thus reaches a stopped runtime by the signal path as well as by the direct
    // call above.
    noise();
    EXPECT_TRUE(hooks.shown.empty());
}

TEST_F(RuntimeTest, ASessionNeverActiveRaisesNoLinkLoss) {
    makeListener();
    // The listener only joins. The monitor never starts, so the session expires without an active
    // moment, and its end is no loss worth an alarm.
    run(test::awaitResult(controller->requestListeningLocally()));
    pump();
    // The session expires before it was ever active.
    pair.clock += 121s;
    advance(5s);
    settle();
    test::settleEvents();
    ASSERT_EQ(pair.listener->stage(), BabyMonitorStage::closed);
    settle();
    test::settleEvents();
    EXPECT_TRUE(runtime->stopped());
    EXPECT_TRUE(hooks.shown.empty());
    EXPECT_FALSE(runtime->listenerWasActive());
    EXPECT_TRUE(runtime->activity().empty());
}

TEST_F(RuntimeTest, StopTwiceSharesOneReleaseInItsOrder) {
    // Made before makeListener(), which passes its pointer on; made later, the runtime would not
    // know it and could not close it.
    handshake = std::make_unique<BabyMonitorRecordingHandshake>(*pair.listener, nullptr);
    makeListener();
    reachActive();
    // Drops the steps of joining, so the searches below find only what the stop did.
    hooks.steps.clear();
    auto first = runtime->stop();
    auto second = runtime->stop();
    // Compared before the result is awaited, so the second call came while the release was still
    // under way and must join it, not start another.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(runtime->stopped());
    run(test::awaitResult(first));
    // The controller's own release, then the indicator after media stopped.
    const auto released = std::find(hooks.steps.begin(), hooks.steps.end(), "controller release");
    const auto indicatorReleased = std::find(hooks.steps.begin(), hooks.steps.end(), "shell release");
    // Both steps must be present before their order means anything: a missing step would give the
    // end of the list.
    ASSERT_NE(released, hooks.steps.end());
    ASSERT_NE(indicatorReleased, hooks.steps.end());
    EXPECT_LT(released, indicatorReleased);
    EXPECT_TRUE(controller->released());
    EXPECT_TRUE(handshake->closed());
    EXPECT_TRUE(runtime->indicator().retired());
    EXPECT_FALSE(indicators->current());
    EXPECT_TRUE(runtime->stop().isFinished());
}

TEST_F(RuntimeTest, NoisePauseHoldsNoiseUntilItsEndThenNoiseAlarmsAgain) {
    makeListener();
    reachActive();
    noise();
    ASSERT_EQ(count(Alarm::noise), 1);

    hooks.foregroundFlag = false;
    runtime->pauseNoiseAlerts();
    EXPECT_FALSE(runtime->noisePausedUntil()) << "no pause from the background";
    hooks.foregroundFlag = true;

    runtime->pauseNoiseAlerts();
    ASSERT_TRUE(runtime->noisePausedUntil());
    const auto until = *runtime->noisePausedUntil();
    EXPECT_EQ(until, pair.clock + 300s);
    EXPECT_FALSE(runtime->noiseUnacknowledged());
    EXPECT_FALSE(runtime->alarmRaised(Alarm::noise));
    runtime->pauseNoiseAlerts();
    EXPECT_EQ(runtime->noisePausedUntil(), until);

    noise();
    // During the pause a noise neither notifies nor counts as unacknowledged, so nothing is left
    // over to alarm when the pause ends.
    EXPECT_EQ(count(Alarm::noise), 1);
    EXPECT_FALSE(runtime->noiseUnacknowledged());

    // The session lives on until the deadline; the noise notice that finds
    // the clock there ends the pause first.
    while (pair.clock + 5s < until) heartbeat();
    EXPECT_TRUE(runtime->noisePausedUntil());
    // The loop stops 5 seconds short: 59 beats bring the pause to 295 of its 300 seconds. The
    // clock is then set by hand without firing timers, so it is the noise and not a heartbeat that
    // meets the deadline.
    pair.clock = until;
    noise();
    EXPECT_FALSE(runtime->noisePausedUntil());
    EXPECT_EQ(count(Alarm::noise), 2);
    EXPECT_TRUE(runtime->noiseUnacknowledged());

    // A pause also ends with the heartbeat at its deadline.
    runtime->pauseNoiseAlerts();
    ASSERT_TRUE(runtime->noisePausedUntil());
    const auto second = *runtime->noisePausedUntil();
    // This time beats go all the way: the pause still holds before each of the 60, and the last
    // one lands on 300 seconds and ends it. The beats also keep the link from expiring meanwhile.
    while (pair.clock < second) {
        EXPECT_TRUE(runtime->noisePausedUntil());
        heartbeat();
    }
    EXPECT_FALSE(runtime->noisePausedUntil());
    EXPECT_EQ(pair.listener->stage(), BabyMonitorStage::active);
}

TEST_F(RuntimeTest, WrongRolePreparationsAskNothing) {
    makeListener();
    // The check passed in would say yes, so the refusal can come only from the role, and it must
    // come before any permission is asked.
    EXPECT_FALSE(run(test::awaitResult(runtime->prepareMonitoring([]() -> QCoro::Task<bool> { co_return true; }))));
    EXPECT_EQ(hooks.permissionRequests, 0);
    EXPECT_TRUE(run(test::awaitResult(runtime->prepareListening())));
    EXPECT_EQ(hooks.permissionRequests, 1);
    EXPECT_TRUE(hooks.lastValid);

    hooks.permissionError = std::make_exception_ptr(BabyMonitorNotificationRequired());
    // The error must reach the caller as it is, not as a false, so that the missing notification
    // permission can be told from a plain refusal.
    test::expectError<BabyMonitorNotificationRequired>(
        [&] { run(test::awaitResult(runtime->prepareListening())); }, "BabyMonitorNotificationRequired");
    hooks.permissionError = nullptr;
    hooks.foregroundFlag = false;
    EXPECT_FALSE(run(test::awaitResult(runtime->prepareListening())));
    // One request succeeded and one threw. The call from the background added none.
    EXPECT_EQ(hooks.permissionRequests, 2);
}

TEST_F(RuntimeTest, AMonitorPreparesWithItsCheckAndRefusesVideoItCannotSend) {
    videoSupported = true;
    makeMonitor();
    EXPECT_FALSE(run(test::awaitResult(runtime->prepareListening())));
    EXPECT_EQ(hooks.permissionRequests, 0);

    // A check that fails after the permissions gives false.
    EXPECT_FALSE(run(test::awaitResult(runtime->prepareMonitoring([]() -> QCoro::Task<bool> { co_return false; }))));
    EXPECT_EQ(hooks.permissionRequests, 1);
    // The hook ran the caller's check through valid() and got its no, so the check is part of what
    // is asked again after the permissions.
    EXPECT_FALSE(hooks.lastValid);

    // No listener yet announced video: choosing it is refused.
    EXPECT_TRUE(runtime->canChooseVideo());
    // Being able to offer the choice depends on this device, but accepting it depends also on the
    // listener. Choosing no video needs neither and is accepted.
    EXPECT_FALSE(runtime->chooseVideo(true));
    EXPECT_FALSE(runtime->videoChosen());
    EXPECT_TRUE(runtime->chooseVideo(false));

    // The listener joins with video; the monitor has a direct route.
    port.directFlag = true;
    EXPECT_TRUE(pair.listener->requestLocally());
    pump();
    ASSERT_EQ(pair.monitor->stage(), BabyMonitorStage::ready);
    EXPECT_TRUE(runtime->canSendVideo());
    EXPECT_TRUE(runtime->chooseVideo(true));
    EXPECT_TRUE(run(test::awaitResult(runtime->prepareMonitoring([]() -> QCoro::Task<bool> { co_return true; }))));

    // The route goes: the chosen video can no longer be sent.
    port.directFlag = false;
    test::expectError<BabyMonitorVideoUnavailable>(
        [&] {
            run(test::awaitResult(runtime->prepareMonitoring([]() -> QCoro::Task<bool> { co_return true; })));
        },
        "BabyMonitorVideoUnavailable");
    EXPECT_FALSE(runtime->preparing());
}

TEST_F(RuntimeTest, LocalNoiseOfTheMonitorReachesTheController) {
    makeMonitor();
    runtime->noiseChanged({true, 0.5});
    EXPECT_TRUE(runtime->lastNoise().alert);
    EXPECT_EQ(runtime->lastNoise().level, 0.5);
    run(quietly(runtime->stop()));
    // A quieter sample that would overwrite both fields if it were taken; the alert still being
    // set shows that it was dropped.
    runtime->noiseChanged({false, 0.1});
    EXPECT_TRUE(runtime->lastNoise().alert) << "a stopped runtime keeps its last sample";
}

TEST_F(RuntimeTest, TheListenerAsksForVideoOnlyWhileItHasNotEnded) {
    videoSupported = true;
    pair.listenerCapabilities |= cap::video;
    video = std::make_unique<BabyMonitorVideo>(*pair.listener, nullptr, [this] { return hooks.foregroundFlag; });
    makeListener();
    EXPECT_FALSE(runtime->showVideo(true)) << "nothing negotiated yet";
    reachActive();
    EXPECT_FALSE(runtime->showVideo(true)) << "a noise-alert session has no video";
    run(quietly(runtime->stop()));
    // The app is in the foreground, so this refusal is owed to the stop and not to the foreground
    // check given to the video.
    hooks.foregroundFlag = true;
    EXPECT_FALSE(runtime->showVideo(true));
}

TEST_F(RuntimeTest, SamplesTheBatteryAndStopsWhenTheIndicatorIsGone) {
    makeListener();
    settle();
    test::settleEvents();
    // No time has passed yet, so this reading comes from a sample taken at the start and not from
    // a timer.
    EXPECT_EQ(runtime->battery().percent, 55);
    battery.fail = true;
    advance(5s);
    settle();
    test::settleEvents();
    // A failed read empties the reading; keeping the old 55 would show a stale value as current.
    EXPECT_TRUE(runtime->battery().isEmpty());
    battery.fail = false;

    // The listener presents its indicator when it joins; once the shell no
    // longer shows it, the next sample stops the session.
    run(test::awaitResult(controller->requestListeningLocally()));
    pump();
    ASSERT_TRUE(runtime->indicator().presented());
    // A round with the indicator still shown comes first, so the stop in the next round can be put
    // down to shellShows alone.
    advance(5s);
    settle();
    test::settleEvents();
    EXPECT_FALSE(runtime->stopped());
    shellShows = false;
    advance(5s);
    settle();
    test::settleEvents();
    EXPECT_TRUE(runtime->stopped());
    EXPECT_TRUE(controller->released());

    // A stopped runtime samples nothing.
    const int reads = battery.reads;
    advance(10s);
    // Called directly as well as by timer, because a call already on its way may arrive after the
    // stop.
    runtime->sample();
    runtime->tick();
    settle();
    EXPECT_EQ(battery.reads, reads);
}

TEST_F(RuntimeTest, CloseStopsReleasesAndEmptiesTheLog) {
    makeListener();
    reachActive();
    noise();
    // Closed without a stop and with a noise alarm still raised, so the close has to do the whole
    // release by itself.
    run(runtime->onClose());
    EXPECT_TRUE(runtime->isClosed());
    EXPECT_TRUE(runtime->stopped());
    EXPECT_TRUE(runtime->activity().empty());
    EXPECT_TRUE(controller->isClosed());
    EXPECT_FALSE(indicators->current());
    // A repeated close must complete without error. Tear-down depends on it, since it closes the
    // runtime once more.
    run(runtime->onClose());
}

}  // namespace
}  // namespace ulvox::baby_monitor_runtime_cases
