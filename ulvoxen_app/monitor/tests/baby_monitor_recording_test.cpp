// The recording handshake between a monitor and a listener whose controls
// talk through recording hosts, with the listener's recording on a fake
// platform target and the monitor's indicator held or released by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_recording.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_recording_cases {
namespace {

using namespace std::chrono_literals;
using M = BabyMonitorMethod;
using Pair = BabyMonitorRecordingHandshake::Pair;

// One token for all cases, so the handshake takes a second request with it as a repeat and not as
// a new recording.
const std::string kToken = "RecordingRecordingRecord";

// Logs each show and hide in order. With `hold` a show stays pending until the test completes its
// entry in `held`; with `fail` it ends in an error.
class FakeIndicator final : public BabyMonitorRecordingIndicator {
public:
    std::vector<std::string> events;
    bool hold = false;
    bool fail = false;
    std::vector<SharedResult<void>> held;

    QCoro::Task<void> showRecording(std::string token, bool, std::function<bool()>) override {
        // Logged before the failure or the wait, so a show that fails or is still pending already
        // appears in the events.
        events.push_back("show " + token);
        if (fail) throw StateError("Indicator refused");
        if (hold) {
            SharedResult<void> wait;
            // The copy in the list shares its outcome with the one awaited below, which is how the
            // test lets the show finish.
            held.push_back(wait);
            co_await wait;
        }
    }
    QCoro::Task<void> hideRecording(std::string token) override {
        events.push_back("hide " + token);
        co_return;
    }
};

// Every step finishes at once and logs its name, so the events give the order in which the
// recording used its target.
class FakeTarget final : public BabyMonitorRecordingTarget {
public:
    std::vector<std::string> events;
    bool available() override { return true; }
    QCoro::Task<void> showRecordingIndicator() override {
        events.push_back("indicator");
        co_return;
    }
    QCoro::Task<void> hideRecordingIndicator() override {
        events.push_back("no indicator");
        co_return;
    }
    QCoro::Task<void> openRecording(Check) override {
        events.push_back("open");
        co_return;
    }
    QCoro::Task<void> closeRecording() override {
        events.push_back("close");
        co_return;
    }
};

// Inherits the pair of controls as well as the gtest fixture, so the tests use its clock, pump and
// hosts directly.
struct RecordingPair : ::testing::Test, test::MonitorPair {
    VirtualTimerFactory timers;
    FakeIndicator indicator;
    FakeTarget target;
    std::unique_ptr<BabyMonitorRecordingHandshake> atMonitorSide;
    std::unique_ptr<BabyMonitorRecordingHandshake> atListenerSide;

    // The session is active before the handshakes are built on its controls. The listener's
    // handshake gets no indicator, since its constructor rejects one in that role.
    void SetUp() override {
        make();
        reachActive();
        atMonitorSide = std::make_unique<BabyMonitorRecordingHandshake>(*monitor, &indicator);
        atListenerSide = std::make_unique<BabyMonitorRecordingHandshake>(*listener, nullptr);
    }
    void TearDown() override {
        // A show that a test left pending is finished first, so no coroutine is still waiting when
        // the handshakes are destroyed. They in turn go before finish(), as they refer to the
        // controls.
        for (auto& wait : indicator.held) wait.complete();
        test::settleEvents();
        atListenerSide.reset();
        atMonitorSide.reset();
        finish();
    }
    std::vector<M> recordMethods(const test::FakeMonitorHost& host) {
        std::vector<M> out;
        for (const auto& s : host.sent) {
            // Signals without a recording field, such as those that started the session, are left
            // out. The tests can then compare the complete list of recording signals.
            if (s.fields().recording) out.push_back(s.method());
        }
        return out;
    }
};

TEST_F(RecordingPair, TheListenerRecordsOnlyAfterTheMonitorsIndicatorShows) {
    indicator.hold = true;
    auto recording = std::make_unique<BabyMonitorRecording>(
        target, timers,
        [this](const std::string& token, std::function<bool()> current) {
            return atListenerSide->request(token, std::move(current), false);
        },
        [this](const std::string& token) { atListenerSide->release(token); }, [] { return true; },
        [] { return true; }, std::function<void()>{}, [] { return kToken; });
    SharedResult<bool> started = recording->start();
    // Carries the request to the monitor, whose indicator now hangs in its show. No
    // acknowledgement goes out, so the target must stay untouched and `started` open.
    pump();
    EXPECT_EQ(indicator.events, (std::vector<std::string>{"show " + kToken}));
    EXPECT_TRUE(target.events.empty());
    EXPECT_FALSE(started.isFinished());
    ASSERT_EQ(indicator.held.size(), 1u);
    indicator.held[0].complete();
    // Settling lets the monitor's show return and its acknowledgement be sent; the pump then takes
    // that to the listener, which opens its recording.
    test::settleEvents();
    pump();
    ASSERT_TRUE(started.isFinished());
    EXPECT_TRUE(started.value());
    EXPECT_EQ(target.events, (std::vector<std::string>{"indicator", "open"}));
    EXPECT_EQ(atMonitorSide->acknowledged(), (Pair{kToken, false}));

    // Stopping announces the end; the monitor withdraws its indicator.
    recording->stop();
    // Two rounds are needed. The first closes the recording and carries its stop to the monitor;
    // the second lets the hide finish and brings the false answer back.
    test::settleEvents();
    pump();
    test::settleEvents();
    pump();
    // Teardown mirrors the start: the recording closes before its indicator goes, so it is never
    // open without one.
    EXPECT_EQ(target.events, (std::vector<std::string>{"indicator", "open", "close", "no indicator"}));
    EXPECT_EQ(indicator.events, (std::vector<std::string>{"show " + kToken, "hide " + kToken}));
    EXPECT_EQ(recordMethods(listenerHost), (std::vector<M>{M::recordRequest, M::recordStop}));
    EXPECT_EQ(recordMethods(monitorHost), (std::vector<M>{M::recordAck, M::recordAck}));
    EXPECT_FALSE(atListenerSide->stopping().has_value());  // the false answer ended the stop
    recording.reset();
}

TEST_F(RecordingPair, ARepeatedRequestIsAnsweredAgainWithoutASecondIndicator) {
    SharedResult<bool> granted = atListenerSide->request(kToken, [] { return true; }, false);
    pump();
    test::settleEvents();
    pump();
    ASSERT_TRUE(granted.isFinished());
    EXPECT_TRUE(granted.value());
    // The listener asks again, as after a lost acknowledgement.
    clock = 5s;
    // Sent through the control itself, past the handshake, which already has its answer and would
    // have no reason to ask again.
    listener->recording(M::recordRequest, kToken, false);
    pump();
    test::settleEvents();
    EXPECT_EQ(indicator.events, (std::vector<std::string>{"show " + kToken}));
    EXPECT_EQ(recordMethods(monitorHost), (std::vector<M>{M::recordAck, M::recordAck}));
}

TEST_F(RecordingPair, ARequestReusingATokenWithTheOtherVideoFlagIsIgnored) {
    // Video is negotiated first, so that the later request with the video flag set belongs to a
    // session that has exchanged video descriptions.
    monitor->offer(test::monitorVideoDescription(true));
    pump();
    listener->answer(test::monitorVideoDescription(false));
    pump();
    atListenerSide->request(kToken, [] { return true; }, false);
    pump();
    test::settleEvents();
    pump();
    listener->recording(M::recordRequest, kToken, true);
    pump();
    test::settleEvents();
    // The first pair stays wanted and a single acknowledgement is sent: the conflicting request
    // gets no answer at all, not even a refusal.
    EXPECT_EQ(atMonitorSide->wanted(), (Pair{kToken, false}));
    EXPECT_EQ(recordMethods(monitorHost), (std::vector<M>{M::recordAck}));
}

// No request came before, so there is nothing to hide. The monitor still answers, because a
// listener whose stop gets no false answer would go on waiting for it.
TEST_F(RecordingPair, AStopForARecordingNotIndicatedIsAnsweredFalseAtOnce) {
    listener->recording(M::recordStop, kToken, false);
    pump();
    ASSERT_EQ(recordMethods(monitorHost), (std::vector<M>{M::recordAck}));
    EXPECT_EQ(std::get<bool>(*monitorHost.sent.back().fields().state), false);
    EXPECT_TRUE(indicator.events.empty());
}

TEST_F(RecordingPair, AnUnansweredRequestIsRepeatedAndRefusedAfter20Seconds) {
    SharedResult<bool> granted = atListenerSide->request(kToken, [] { return true; }, false);
    // The first request goes out at 0 seconds and is repeated at 5, 10 and 15, which makes four.
    // At 20 the wait is over and the result is false instead of a fifth request.
    for (int second = 5; second <= 20; second += 5) {
        clock = std::chrono::seconds(second);
        lose();  // the monitor never hears
        // Fresh audio at each step, so the missing acknowledgement is the one thing that goes
        // wrong during the 20 seconds.
        listener->observeRtp(second, "audio");
        atListenerSide->tick();
    }
    ASSERT_TRUE(granted.isFinished());
    EXPECT_FALSE(granted.value());
    EXPECT_EQ(recordMethods(listenerHost),
              (std::vector<M>{M::recordRequest, M::recordRequest, M::recordRequest, M::recordRequest}));
}

TEST_F(RecordingPair, ReleasingWhilePendingRefusesTheRequestAndAnnouncesTheEnd) {
    indicator.hold = true;
    SharedResult<bool> granted = atListenerSide->request(kToken, [] { return true; }, false);
    // Released before any pump, so the monitor has not heard the request. The result is false at
    // once, but the request is already on its way, so a stop must follow it. The pair stays in
    // stopping() until the monitor answers false.
    atListenerSide->release(kToken);
    ASSERT_TRUE(granted.isFinished());
    EXPECT_FALSE(granted.value());
    EXPECT_EQ(recordMethods(listenerHost), (std::vector<M>{M::recordRequest, M::recordStop}));
    EXPECT_EQ(atListenerSide->stopping(), (Pair{kToken, false}));
}

TEST_F(RecordingPair, ClosingTheMonitorsHandshakeHidesAShownIndicator) {
    atListenerSide->request(kToken, [] { return true; }, false);
    pump();
    test::settleEvents();
    ASSERT_EQ(atMonitorSide->acknowledged(), (Pair{kToken, false}));
    // The listener has asked for no stop here. Closing alone must hide the indicator, or it would
    // stay on after its handshake is gone.
    test::runTask(atMonitorSide->close());
    EXPECT_EQ(indicator.events, (std::vector<std::string>{"show " + kToken, "hide " + kToken}));
    EXPECT_FALSE(atMonitorSide->indicated().has_value());
}

TEST_F(RecordingPair, AFailedIndicationIsWithdrawnAndAnsweredFalse) {
    indicator.fail = true;
    atListenerSide->request(kToken, [] { return true; }, false);
    pump();
    test::settleEvents();
    EXPECT_EQ(recordMethods(monitorHost), (std::vector<M>{}));
    // The failed show sends nothing by itself. The next tick withdraws the indicator, and the
    // false answer follows.
    atMonitorSide->tick();
    test::settleEvents();
    EXPECT_EQ(indicator.events, (std::vector<std::string>{"show " + kToken, "hide " + kToken}));
    ASSERT_EQ(recordMethods(monitorHost), (std::vector<M>{M::recordAck}));
    EXPECT_EQ(std::get<bool>(*monitorHost.sent.back().fields().state), false);
}

TEST_F(RecordingPair, TheSessionsEndClosesBothHandshakes) {
    monitor->stop(BabyMonitorEnd::local);
    pump();
    EXPECT_TRUE(atMonitorSide->closed());
    EXPECT_TRUE(atListenerSide->closed());
    // The value is read without settling, so a closed handshake has to refuse in the call itself
    // and not leave the caller with an open result.
    EXPECT_FALSE(atListenerSide->request(kToken, [] { return true; }, false).value());
}

TEST(BabyMonitorRecording, AnAuthorizationThatNeverComesGivesUpAfter20Seconds) {
    VirtualTimerFactory timers;
    FakeTarget target;
    std::vector<std::string> released;
    const SharedResult<bool> never;
    BabyMonitorRecording recording(
        target, timers, [&](const std::string&, std::function<bool()>) { return never; },
        [&](const std::string& token) { released.push_back(token); }, [] { return true; }, [] { return true; },
        std::function<void()>{}, [] { return kToken; });
    SharedResult<bool> started = recording.start();
    // Lets the start reach its wait before time moves, so the 20 seconds count from there. At 19
    // it is still waiting, and the one second more ends it.
    VirtualTimerFactory::settle();
    timers.advance(std::chrono::seconds(19));
    EXPECT_FALSE(started.isFinished());
    timers.advance(std::chrono::seconds(1));
    VirtualTimerFactory::settle();
    ASSERT_TRUE(started.isFinished());
    EXPECT_FALSE(started.value());
    EXPECT_TRUE(target.events.empty());
    // The token is released although it was never granted, since the request may still be standing
    // on the other side. The empty target events show that neither indicator nor recording was
    // touched.
    EXPECT_EQ(released, (std::vector<std::string>{kToken}));
    EXPECT_EQ(recording.state(), BabyMonitorCaptureState::closed);
    EXPECT_FALSE(recording.ownsResources());
}

TEST(BabyMonitorRecording, StoppingCancelsAWaitingAuthorization) {
    VirtualTimerFactory timers;
    FakeTarget target;
    const SharedResult<bool> never;
    BabyMonitorRecording recording(
        target, timers, [&](const std::string&, std::function<bool()>) { return never; },
        [](const std::string&) {}, [] { return true; }, [] { return true; }, std::function<void()>{},
        [] { return kToken; });
    SharedResult<bool> started = recording.start();
    SharedResult<void> stopped = recording.stop();
    // Virtual time doesn't advance here, so it is the stop that ends the wait and not the 20
    // second limit. Both results are finished after one settling.
    VirtualTimerFactory::settle();
    ASSERT_TRUE(started.isFinished());
    EXPECT_FALSE(started.value());
    EXPECT_TRUE(stopped.isFinished());
    EXPECT_TRUE(target.events.empty());
}

// The constructor itself throws when a control in the listener's role is given an indicator, so
// such a handshake never comes to exist.
TEST(BabyMonitorRecordingHandshake, TheIndicatorBelongsToTheMonitor) {
    std::chrono::microseconds clock{0};
    test::FakeMonitorHost host{clock};
    BabyMonitorControl control(BabyMonitorRole::listener, test::kMonitorSession, test::kMonitorId, 1, host);
    FakeIndicator indicator;
    test::expectError<ArgumentError>([&] { BabyMonitorRecordingHandshake(control, &indicator); },
                                     "Recording indicator belongs to the monitor");
}

}  // namespace
}  // namespace ulvox::baby_monitor_recording_cases
