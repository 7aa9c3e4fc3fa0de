// The session controller on both devices: a monitor and a listener whose
// controls carry their signals to each other through the controllers'
// ports when the test pumps, a real capture over a scripted backend, the
// real invitation on the test's clock, and peers over the scripted native
// platform.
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
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_controller_cases {
namespace {

using namespace std::chrono_literals;
using test::kListenerId;
using test::kMonitorSession;
namespace cap = babyMonitorCapability;

// Keeps the callbacks the controller passes to listen(), so a test can hand it a signal through
// deliver() or end the stream by calling onDone itself. The returned subscription isn't tied to
// those callbacks: they stay stored until the next listen() replaces them, so after a controller
// is gone nothing should be delivered until a new one has listened.
class FakeSessionPort final : public BabyMonitorSessionPort {
public:
    std::shared_ptr<transport::FeatureSubscription> listen(OnSignal signal, std::function<void()> done) override {
        onSignal = std::move(signal);
        onDone = std::move(done);
        return std::make_shared<transport::FeatureSubscription>();
    }
    bool allowed() override { return allowedFlag; }
    bool directOutputAvailable() override { return directFlag; }
    // A signal delivered before any listen() is dropped silently.
    void deliver(const BabyMonitorSignal& signal) {
        if (onSignal) onSignal(signal);
    }

    OnSignal onSignal;
    std::function<void()> onDone;
    bool allowedFlag = true;
    bool directFlag = true;
};

// One recorder serves both interfaces. The monitor's controller gets it only as its hooks, while
// the listener's also gets it as its listening steps, so a listener's log can show steps that a
// monitor's log can't. The asynchronous steps append their name to `steps` in the order they are
// called, which is how the tests check the order of a release.
class Hooks final : public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    bool foreground() override { return foregroundFlag; }
    void receivedNoise() override { ++noises; }
    bool noiseCalibrated() override { return calibrated; }
    QCoro::Task<void> closeRecordingCapture() override {
        steps.push_back("recording");
        co_return;
    }
    void receivedTrack(const LocalAudioTrack&, Check) override { ++tracks; }
    QCoro::Task<void> presentListening(Check current) override {
        // Logged before the possible throw, so a presentation that fails still shows up as
        // "present" in the steps.
        steps.push_back("present");
        // Asks the check at the moment of presenting and keeps the answer, since the test can only
        // look at it after the coroutine has ended.
        presentedCurrent = current();
        if (failPresent) throw StateError("Monitor notification required");
        co_return;
    }
    QCoro::Task<void> releaseListening() override {
        steps.push_back("release");
        co_return;
    }
    QCoro::Task<void> closeVideoOutput() override {
        steps.push_back("video");
        co_return;
    }

    bool foregroundFlag = true;
    bool calibrated = false;
    bool failPresent = false;
    bool presentedCurrent = false;
    int noises = 0;
    int tracks = 0;
    std::vector<std::string> steps;
};

// Lets a test stop a capture's start at two points: `hold` suspends it at the indicator, before
// the microphone is opened, and `failStart` makes the opening itself throw. `stops` counts how
// often the capture was closed again.
class CaptureBackend final : public BabyMonitorCaptureBackend {
public:
    bool available() override { return true; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override {
        // The start stays suspended here until the test completes `shown`. Meanwhile the session
        // remains in its starting stage, which is where offers and candidates have to be held
        // back. `hold` must be set before the start is requested, as it is read once per call.
        if (hold) co_await shown;
    }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override {
        if (failStart) throw StateError("Microphone unavailable");
        co_return;
    }
    QCoro::Task<void> stopCapture() override {
        ++stops;
        co_return;
    }
    QCoro::Task<void> hideIndicator() override { co_return; }

    bool hold = false;
    bool failStart = false;
    int stops = 0;
    SharedResult<void> shown;
};

// Turns a stored failure into text for comparing and for printing in assertions. A null pointer
// means no failure and gives an empty string, so the helper can be streamed unconditionally.
std::string message(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

class ControllerTest : public test::AsyncTest {
protected:
    void SetUp() override {
        pair.make();
    }

    // A stop is asynchronous, so it has to run to its end while the base fixture's event loop
    // still works, and therefore before the base TearDown. Tests that made one controller or none
    // leave the other pointers null. For a controller the test already stopped, stop() hands back
    // the finished result and costs nothing.
    void TearDown() override {
        for (auto* controller : {monitor.get(), listener.get()}) {
            if (controller) run(awaitDone(controller->stop()));
        }
        test::AsyncTest::TearDown();
    }

    // Waits for the end of an operation and swallows its error, for places where only completion
    // matters; test::awaitResult is used where the outcome counts. The result is taken by value
    // because the coroutine frame must keep it alive across the suspension, even when the caller
    // passed a temporary.
    static QCoro::Task<void> awaitDone(SharedResult<void> result) {
        try {
            co_await result;
        } catch (...) {
        }
    }

    // The closures read `refuseContact` and `pair.clock` when they are asked, not when the
    // invitation is made. A test can therefore refuse the contact or let time pass afterwards. The
    // session id, in contrast, is fixed here by copy.
    BabyMonitorInvitation invitation(std::string session = kMonitorSession) {
        return BabyMonitorInvitation(
            test::kMonitorId, [this](const std::string& contact) { return contact == kListenerId && !refuseContact; },
            [] { return true; }, [this] { return pair.clock; }, [session] { return session; });
    }

    // Calling this a second time replaces `capture` before `monitor`, and the old controller still
    // points at the old capture. The earlier monitor must therefore be stopped and reset first, as
    // the test of refused joins does.
    void makeMonitor() {
        capture = std::make_unique<BabyMonitorCapture>(
            backend, [] { return true; }, [this] { return monitorHooks.foregroundFlag; },
            [this] { return pair.monitorHost.directFlag; });
        BabyMonitorController::Resources resources;
        resources.capture = capture.get();
        // A prepared invitation keeps the time at which it was made; otherwise a new one starts at
        // the present clock. That difference is what the expiry test relies on.
        resources.invitation = preparedInvitation ? *preparedInvitation : invitation();
        monitor = std::make_unique<BabyMonitorController>(*pair.monitor, monitorPort, monitorHooks, resources);
        monitor->onInit();
    }

    // The peer is given the listener's role, since the controller refuses a sending one, and video
    // is allowed so that the video tests can negotiate it. Peer and listening steps stay owned by
    // the fixture; the controller gets plain pointers.
    void makeListener() {
        LocalAudioPeerOptions options;
        options.allowVideo = true;
        peer = std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::listener, sdk, timers, options);
        BabyMonitorController::Resources resources;
        resources.peer = peer.get();
        resources.listening = &listenerHooks;
        listener = std::make_unique<BabyMonitorController>(*pair.listener, listenerPort, listenerHooks, resources);
        listener->onInit();
    }

    void makeBoth() {
        makeMonitor();
        makeListener();
    }

    // Carries every signal sent so far through the other side's port.
    void pump() {
        // A delivered signal can cause an answer, and that answer another, so passes repeat until
        // one finds nothing new on either side. Settling after the deliveries gives queued
        // coroutines the chance to send before the next pass looks. The two indices live in the
        // fixture, so a later pump continues where this one ended and no signal is carried twice.
        for (bool moved = true; moved;) {
            moved = false;
            while (toListener < pair.monitorHost.sent.size()) {
                // The index has moved on by the time deliver() runs, because the argument is
                // evaluated before the call.
                listenerPort.deliver(pair.monitorHost.sent[toListener++]);
                moved = true;
            }
            while (toMonitor < pair.listenerHost.sent.size()) {
                monitorPort.deliver(pair.listenerHost.sent[toMonitor++]);
                moved = true;
            }
            test::settleEvents();
            settle();
        }
    }

    // Takes the listener through its presentation and its request, then carries the signals so
    // that the monitor can admit it. Errors are swallowed here; a test that depends on the join
    // checks the grant or the failure itself.
    void join() {
        run(awaitDone(listener->requestListeningLocally()));
        pump();
    }

    // `from` is an index into the signals sent, so a test can note the size first and then look
    // only at what came later.
    std::vector<BabyMonitorMethod> sentByMonitor(std::size_t from = 0) const { return pair.monitorHost.methods(from); }

    // Members are destroyed in reverse order of declaration. The controllers stand below
    // everything they were given by reference or plain pointer (pair, capture, peer, ports and
    // hooks), so they go first. A new resource for them belongs above them too.
    test::MonitorPair pair;
    CaptureBackend backend;
    std::unique_ptr<BabyMonitorCapture> capture;
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::unique_ptr<LocalAudioPeer> peer;
    FakeSessionPort monitorPort;
    FakeSessionPort listenerPort;
    Hooks monitorHooks;
    Hooks listenerHooks;
    bool refuseContact = false;
    // An invitation made before the session's control.
    std::optional<BabyMonitorInvitation> preparedInvitation;
    std::unique_ptr<BabyMonitorController> monitor;
    std::unique_ptr<BabyMonitorController> listener;
    // Index of the next signal still to be carried to each side. Whoever clears a host's sent
    // signals must set these back to 0, or pump() would skip the new ones.
    std::size_t toListener = 0;
    std::size_t toMonitor = 0;
};

// Each row spoils one thing in an otherwise complete set of resources. A monitor needs a capture
// and an invitation of its own session and no peer; a listener needs a receiving peer and its
// listening steps, with neither capture nor invitation. A row that broke two rules at once would
// no longer show which of them is enforced.
TEST_F(ControllerTest, ConstructionRefusesResourcesOfTheOtherRole) {
    BabyMonitorCapture spareCapture(backend, [] { return true; }, [] { return true; }, [] { return true; });
    LocalAudioPeer listening([] { return true; }, LocalAudioRole::listener, sdk, timers);
    LocalAudioPeer sending([] { return true; }, LocalAudioRole::monitor, sdk, timers);
    struct Case {
        const char* name;
        bool monitorRole;
        BabyMonitorCapture* capture;
        bool withInvitation;
        std::string invitationSession;
        LocalAudioPeer* peer;
        bool withListening;
        const char* error;
    };
    const char* monitorError = "Monitor requires its matching physical grant";
    const char* listenerError = "Listener requires its receive-only resources";
    const std::string other = "OtherOtherOtherOtherOthe";
    const Case cases[] = {
        {"monitor without capture", true, nullptr, true, kMonitorSession, nullptr, false, monitorError},
        {"monitor without invitation", true, &spareCapture, false, kMonitorSession, nullptr, false, monitorError},
        {"monitor with a peer", true, &spareCapture, true, kMonitorSession, &listening, false, monitorError},
        {"monitor of another session", true, &spareCapture, true, other, nullptr, false, monitorError},
        {"listener with a capture", false, &spareCapture, false, kMonitorSession, &listening, true, listenerError},
        {"listener with an invitation", false, nullptr, true, kMonitorSession, &listening, true, listenerError},
        {"listener without a peer", false, nullptr, false, kMonitorSession, nullptr, true, listenerError},
        {"listener with a sending peer", false, nullptr, false, kMonitorSession, &sending, true, listenerError},
        {"listener without its steps", false, nullptr, false, kMonitorSession, &listening, false, listenerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BabyMonitorController::Resources resources;
        resources.capture = c.capture;
        if (c.withInvitation) resources.invitation = invitation(c.invitationSession);
        resources.peer = c.peer;
        resources.listening = c.withListening ? &listenerHooks : nullptr;
        // The constructor has to throw, so no controller comes to life here and there is nothing
        // to stop before the next row uses the same control.
        test::expectError<ArgumentError>(
            [&] {
                BabyMonitorController made(c.monitorRole ? *pair.monitor : *pair.listener, monitorPort, monitorHooks,
                                           resources);
            },
            c.error);
    }
    // The two peers live on this test's stack, so they are closed while the event loop can still
    // run their closing.
    run(test::awaitResult(listening.close()));
    run(test::awaitResult(sending.close()));
}

struct HeldMediaCase {
    const char* name;
    bool videoOffer;
    std::size_t candidatesSent;
};

class HeldMediaTest : public ControllerTest, public ::testing::WithParamInterface<HeldMediaCase> {};

TEST_P(HeldMediaTest, SixteenHeldCandidatesGoOutAfterTheConfirmationVideoLinesOnlyWhenNegotiated) {
    const bool video = GetParam().videoOffer;
    // Set before the listener's peer opens its connection, so that the scripted answer has a video
    // line exactly when the offer has one.
    sdk->onConnection = [video](test::ScriptedConnection& connection) {
        connection.answer = NativeDescription{"answer", test::testDescription(false, video)};
    };
    makeBoth();
    join();
    EXPECT_EQ(listenerHooks.steps, std::vector<std::string>{"present"});
    EXPECT_TRUE(listenerHooks.presentedCurrent);
    ASSERT_TRUE(monitor->grant());
    ASSERT_EQ(pair.monitor->stage(), BabyMonitorStage::ready);

    // Set after the join and before the start, so the monitor is stuck in its starting stage while
    // its own media already produces an offer and candidates.
    backend.hold = true;
    auto started = monitor->startMonitoringLocally();
    ASSERT_EQ(pair.monitor->stage(), BabyMonitorStage::starting);
    EXPECT_FALSE(started.isFinished());
    monitor->localOffer(test::testDescription(true, video));
    for (int i = 0; i < 15; ++i) {
        monitor->localAudioEvent(LocalAudioCandidate{0, test::testCandidate(i + 1), "0"});
    }
    monitor->localAudioEvent(LocalAudioCandidate{1, test::testCandidate(99), "1"});
    EXPECT_EQ(monitor->heldLocalCandidates(), 16u);
    // Taken before the indicator completes, so that what follows counts only the signals that the
    // confirmation sets free and leaves out those of the join.
    const std::size_t before = pair.monitorHost.sent.size();
    backend.shown.complete();
    EXPECT_TRUE(run(test::awaitResult(started)));
    EXPECT_EQ(pair.monitor->stage(), BabyMonitorStage::active);
    EXPECT_EQ(monitor->heldLocalCandidates(), 0u);
    const auto methods = sentByMonitor(before);
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], BabyMonitorMethod::ready);
    EXPECT_EQ(methods[1], BabyMonitorMethod::offer);
    std::size_t candidates = 0;
    for (std::size_t i = before; i < pair.monitorHost.sent.size(); ++i) {
        const auto& sent = pair.monitorHost.sent[i];
        if (sent.method() != BabyMonitorMethod::candidate) continue;
        // In arrival order.
        if (candidates < 15) EXPECT_EQ(*sent.fields().text, test::testCandidate(static_cast<int>(candidates) + 1));
        ++candidates;
    }
    EXPECT_EQ(candidates, GetParam().candidatesSent);

    // The listener's peer takes the offer and the candidates one after
    // another, and its answer goes back.
    pump();
    EXPECT_EQ(pair.listener->stage(), BabyMonitorStage::active) << message(listener->failure());
    EXPECT_EQ(listener->pendingMediaOperations(), 0u);
    ASSERT_FALSE(sdk->connections.empty());
    // Every candidate that was sent reached the platform's connection, none lost while the offer
    // was still being applied: 15 for audio, 16 for video.
    EXPECT_EQ(sdk->connections.front()->added.size(), candidates);
    const auto answers = pair.listenerHost.methods();
    EXPECT_NE(std::find(answers.begin(), answers.end(), BabyMonitorMethod::answer), answers.end());
    EXPECT_FALSE(monitor->failure());
    EXPECT_FALSE(listener->failure());
}

INSTANTIATE_TEST_SUITE_P(Offers, HeldMediaTest,
                         ::testing::Values(HeldMediaCase{"audio", false, 15}, HeldMediaCase{"video", true, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// What ends a monitor that is still starting, with the message it stores.
struct StartingFaultCase {
    const char* name;
    int offers;
    int candidates;
    const char* error;
};

class StartingFaultTest : public ControllerTest, public ::testing::WithParamInterface<StartingFaultCase> {};

TEST_P(StartingFaultTest, EndsTheSessionAsUnavailable) {
    makeBoth();
    join();
    // Without the hold the start would finish and nothing would need to be queued, so neither
    // limit could be reached.
    backend.hold = true;
    auto started = monitor->startMonitoringLocally();
    for (int i = 0; i < GetParam().offers; ++i) monitor->localOffer(test::testDescription(true, false));
    for (int i = 0; i < GetParam().candidates; ++i) {
        monitor->localAudioEvent(LocalAudioCandidate{0, test::testCandidate(i + 1), "0"});
    }
    // The failure is already stored while the start is still held; it doesn't wait for the start
    // to return.
    EXPECT_EQ(message(monitor->failure()), GetParam().error);
    // The held start has to be let go, or waiting for it would never end. It then reports false
    // instead of throwing.
    backend.shown.complete();
    EXPECT_FALSE(run(test::awaitResult(started)));
    run(awaitDone(monitor->stop()));
    EXPECT_TRUE(monitor->released());
    // The end comes from the fault. The stop() just above asks for the default, local, and would
    // have left that if it had been the first.
    EXPECT_EQ(pair.monitor->end(), BabyMonitorEnd::unavailable);
    // The capture gave up before the microphone opened.
    EXPECT_FALSE(capture->captureStarted());
    EXPECT_EQ(capture->state(), BabyMonitorCaptureState::closed);
    // What was waiting for the confirmation is dropped with the session, so no offer or candidate
    // can go out after its end.
    EXPECT_FALSE(monitor->holdsLocalOffer());
    EXPECT_EQ(monitor->heldLocalCandidates(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartingFaultTest,
    ::testing::Values(StartingFaultCase{"seventeenth_candidate", 0, 17, "Local monitor candidate queue full"},
                      StartingFaultCase{"second_offer", 2, 0, "Duplicate local monitor offer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, AJoinTheInvitationDoesNotAdmitMakesNoGrantAndIsDropped) {
    struct Case {
        const char* name;
        std::string session;
        bool refused;
        std::chrono::seconds after;
    };
    const Case cases[] = {
        {"another session id", "OtherOtherOtherOtherOthe", false, 0s},
        {"a refused contact", kMonitorSession, true, 0s},
        {"after 120 seconds", kMonitorSession, false, 120s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New controls for each row, since the session of the previous one has ended. The indices
        // and the list of sent signals start over with them.
        pair.make();
        toListener = toMonitor = 0;
        pair.monitorHost.sent.clear();
        refuseContact = c.refused;
        makeMonitor();
        // The invitation was made just above in makeMonitor(), so its age is exactly `after`. At
        // 120 seconds it no longer admits anyone: the limit itself is already too late.
        pair.clock += c.after;
        // Creating the monitor may itself send something, so the comparison starts from this count
        // rather than from zero.
        const std::size_t heard = pair.monitorHost.sent.size();
        // Handed straight to the port without a listener, which lets the row choose the session id
        // that the join names.
        monitorPort.deliver(BabyMonitorSignal(BabyMonitorMethod::join, 0, c.session));
        test::settleEvents();
        EXPECT_FALSE(monitor->grant());
        EXPECT_EQ(pair.monitor->stage(), BabyMonitorStage::waiting);
        EXPECT_EQ(pair.monitorHost.sent.size(), heard) << "the control never saw the join";
        run(awaitDone(monitor->stop()));
        // The controller goes before the capture it points to, and both before the next row
        // replaces the control.
        monitor.reset();
        capture.reset();
    }
}

TEST_F(ControllerTest, AMonitorThatNeverStartsEndsRevokedWhenItsGrantExpires) {
    // The QR was shown a second before the session's control was made.
    preparedInvitation = invitation();
    pair.clock += 1s;
    pair.make();
    makeBoth();
    join();
    ASSERT_TRUE(monitor->grant());
    // Now 119 seconds after the invitation: one before the control was made and 118 since. The
    // next second makes 120 and ends the grant. Its time runs from the invitation, not from the
    // join, which would still have a second left.
    pair.clock += 118s;
    monitor->refresh();
    EXPECT_TRUE(monitor->current());
    pair.clock += 1s;
    monitor->refresh();
    EXPECT_FALSE(monitor->current());
    run(awaitDone(monitor->stop()));
    EXPECT_EQ(pair.monitor->end(), BabyMonitorEnd::revoked);
    // A start after the end is answered with false, not with an error.
    EXPECT_FALSE(run(test::awaitResult(monitor->startMonitoringLocally())));
}

TEST_F(ControllerTest, TheSeventeenthPendingMediaOperationEndsTheSession) {
    makeBoth();
    join();
    auto started = monitor->startMonitoringLocally();
    ASSERT_TRUE(run(test::awaitResult(started)));
    monitor->localOffer(test::testDescription(true, false));
    // The listener's peer holds the offer: everything after it waits.
    sdk->onConnection = [](test::ScriptedConnection& connection) { connection.holdCall = "setRemoteDescription offer"; };
    // The listener's connection is created during this pump, so the hook above had to be set
    // first. The offer then hangs in setRemoteDescription and counts as the one pending operation.
    pump();
    ASSERT_EQ(listener->pendingMediaOperations(), 1u);
    // The held offer and these 15 candidates make 16 pending operations, which is still allowed.
    // The candidate with 77 is the seventeenth and ends the session.
    for (int i = 0; i < 15; ++i) monitor->localAudioEvent(LocalAudioCandidate{0, test::testCandidate(i + 1), "0"});
    pump();
    EXPECT_EQ(listener->pendingMediaOperations(), 16u);
    EXPECT_FALSE(listener->failure());
    monitor->localAudioEvent(LocalAudioCandidate{0, test::testCandidate(77), "0"});
    pump();
    EXPECT_EQ(message(listener->failure()), "Local media operation queue full");
    // The peer's close waits for the platform's call it holds.
    sdk->connections.front()->held.complete();
    run(awaitDone(listener->stop()));
    EXPECT_EQ(pair.listener->end(), BabyMonitorEnd::unavailable);
}

TEST_F(ControllerTest, StopTwiceSharesOneReleaseInItsOrderAndAfterItCompletesAtOnce) {
    makeBoth();
    join();
    ASSERT_FALSE(listener->failure()) << message(listener->failure());
    auto first = listener->stop();
    // The first stop decides the end. The `revoked` asked for here is ignored, and the caller just
    // shares the release already under way.
    auto second = listener->stop(BabyMonitorEnd::revoked);
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(listener->stopping());
    run(test::awaitResult(first));
    EXPECT_TRUE(listener->released());
    EXPECT_EQ(pair.listener->end(), BabyMonitorEnd::local);
    // "present" comes from the join. The release then closes the recording, next the video output,
    // and gives up the listening last.
    EXPECT_EQ(listenerHooks.steps, (std::vector<std::string>{"present", "recording", "video", "release"}));
    EXPECT_TRUE(peer->isReleased());
    EXPECT_TRUE(listener->stop().isFinished());
    // The monitor heard the stop and closed by itself: its end stays remote.
    pump();
    run(awaitDone(monitor->stop()));
    EXPECT_EQ(pair.monitor->end(), BabyMonitorEnd::remote);
    EXPECT_TRUE(monitor->released());
    // The monitor was given no listening steps, so closing the recording is the only step its
    // release logs.
    EXPECT_EQ(monitorHooks.steps, std::vector<std::string>{"recording"});
}

TEST_F(ControllerTest, ANoiseAlertMonitorSentToTheBackgroundWhileCalibratingStops) {
    // Without direct output the session is delivered as noise alerts. Such a monitor isn't active
    // once its capture has started; it first waits for the calibration to be confirmed.
    pair.monitorHost.directFlag = false;
    makeBoth();
    join();
    auto started = monitor->startMonitoringLocally();
    ASSERT_TRUE(run(test::awaitResult(started)));
    EXPECT_EQ(pair.monitor->delivery(), BabyMonitorDelivery::noiseAlerts);
    EXPECT_TRUE(monitor->awaitingNoiseCalibration());
    EXPECT_FALSE(monitor->confirmNoiseCalibration()) << "not calibrated yet";
    // Changing the flag alone tells the controller nothing; it asks the hook again in refresh().
    monitorHooks.foregroundFlag = false;
    monitor->refresh();
    run(awaitDone(monitor->stop()));
    EXPECT_EQ(pair.monitor->end(), BabyMonitorEnd::local);
    // The microphone had been started, so the release must close it, and only once.
    EXPECT_EQ(backend.stops, 1);
}

TEST_F(ControllerTest, ACalibratedNoiseAlertMonitorBecomesActiveAndItsNoiseReachesTheListener) {
    pair.monitorHost.directFlag = false;
    makeBoth();
    join();
    ASSERT_TRUE(run(test::awaitResult(monitor->startMonitoringLocally())));
    monitorHooks.calibrated = true;
    EXPECT_TRUE(monitor->confirmNoiseCalibration());
    EXPECT_EQ(pair.monitor->stage(), BabyMonitorStage::active);
    // Lets the listener hear that the monitor is active before any noise is reported.
    pump();
    // Two reports, but the listener's hook is called only once for them.
    monitor->localNoise(false);
    monitor->localNoise(true);
    pump();
    EXPECT_EQ(listenerHooks.noises, 1);
}

TEST_F(ControllerTest, TheEndOfThePortStreamOrItsRefusalStopsTheSession) {
    makeBoth();
    join();
    // Plays the end of the signal stream. The end is `unavailable` although the stop() below asks
    // for local, which shows that the stream's end stopped the session first.
    monitorPort.onDone();
    run(awaitDone(monitor->stop()));
    EXPECT_EQ(pair.monitor->end(), BabyMonitorEnd::unavailable);
    listenerPort.allowedFlag = false;
    // The controller asks allowed() again only when told that the port changed. Nothing is pumped
    // in between, so the listener stops for the refusal and not for a signal from the monitor.
    listener->portChanged();
    run(awaitDone(listener->stop()));
    EXPECT_TRUE(listener->released());
}

TEST_F(ControllerTest, APresentationThatFailsEndsTheListenerWithItsError) {
    listenerHooks.failPresent = true;
    makeBoth();
    run(awaitDone(listener->requestListeningLocally()));
    EXPECT_EQ(message(listener->failure()), "Monitor notification required");
    run(awaitDone(listener->stop()));
    // The release runs in full even though the presentation failed, because a failed presentation
    // may have left something behind that must be given up.
    EXPECT_EQ(listenerHooks.steps, (std::vector<std::string>{"present", "recording", "video", "release"}));
    EXPECT_FALSE(listener->canRequestListening());
}

TEST_F(ControllerTest, ASecondRequestAfterThePresentationDoesNothing) {
    makeBoth();
    EXPECT_TRUE(listener->canRequestListening());
    join();
    EXPECT_FALSE(listener->canRequestListening());
    const std::size_t sent = pair.listenerHost.sent.size();
    // The second request gets a finished result at once: it neither presents again nor sends
    // another join.
    EXPECT_TRUE(listener->requestListeningLocally().isFinished());
    EXPECT_EQ(pair.listenerHost.sent.size(), sent);
    EXPECT_EQ(listenerHooks.steps, std::vector<std::string>{"present"});
}

TEST_F(ControllerTest, VideoGoesStaleAfterThirtySecondsWithoutFramesAndAnotherTrackEndsIt) {
    sdk->onConnection = [](test::ScriptedConnection& connection) {
        connection.answer = NativeDescription{"answer", test::testDescription(false, true)};
    };
    makeBoth();
    join();
    ASSERT_TRUE(run(test::awaitResult(monitor->startMonitoringLocally())));
    monitor->localOffer(test::testDescription(true, true));
    pump();
    ASSERT_EQ(pair.listener->stage(), BabyMonitorStage::active) << message(listener->failure());
    ASSERT_TRUE(peer->hasVideo());
    auto& connection = *sdk->connections.front();
    const NativeTrack videoTrack{"v1", "video", nullptr};
    // The track is announced as the platform would do it, together with a stream that holds both
    // the audio and the video track.
    NativeTrackEvent received{videoTrack, "rv", videoTrack, {}};
    received.streams.push_back(NativeStreamInfo{"s1", "pc1", {NativeTrack{"a1", "audio", nullptr}}, {videoTrack}});
    connection.events->trackAdded(received);
    EXPECT_EQ(listenerHooks.tracks, 1) << "the screen's handler has the track";
    // Every read hears more audio, so the link stays healthy; the video's
    // count only moves when the test says so.
    double audioBytes = 1000;
    std::string videoId = "v";
    double frames = 10;
    // Stands for one tick of the runtime on both devices. The pump at its end carries the
    // heartbeats and their answers, without which both sides would lose the link during the long
    // spans below.
    auto tick = [&] {
        audioBytes += 1000;
        connection.reports = {NativeStatsReport{"a", "inbound-rtp", "audio", "audio", audioBytes, std::nullopt},
                              NativeStatsReport{videoId, "inbound-rtp", "video", "video", std::nullopt, frames}};
        listener->tick();
        monitor->tick();
        pump();
    };
    // The runtime's five-second ticks.
    auto ticking = [&](std::chrono::seconds span) {
        // Moves the clock in steps of five seconds instead of one jump, as a jump of 30 would look
        // like a lost link. A span of 25s gives five ticks.
        for (auto passed = 0s; passed < span; passed += 5s) {
            pair.clock += 5s;
            tick();
        }
    };
    EXPECT_FALSE(listener->videoStale()) << "no video asked for yet";
    // The first reading, 10 frames, starts the 30 seconds. The clock doesn't move here, so 25
    // seconds later the video still passes and at 30 it is stale.
    tick();
    EXPECT_EQ(listener->videoFrames(), 10);
    EXPECT_TRUE(listener->videoFresh());
    // The same count is no progress.
    ticking(25s);
    EXPECT_FALSE(listener->videoStale());
    ticking(5s);
    EXPECT_TRUE(listener->videoStale());
    EXPECT_FALSE(listener->videoFresh());
    // Opens a new span of 30 seconds from now, although the count still stands at 10. It clears
    // the stale state without claiming any progress.
    listener->restartVideoProgress();
    EXPECT_FALSE(listener->videoStale());
    ticking(25s);
    EXPECT_FALSE(listener->videoStale());
    ticking(5s);
    EXPECT_TRUE(listener->videoStale());
    // A growing count, from 10 to 20, is enough to make stale video fresh again without a restart.
    frames = 20;
    tick();
    EXPECT_EQ(listener->videoFrames(), 20);
    EXPECT_TRUE(listener->videoFresh());
    // Another report id means another stream. Its 500 frames are not taken as progress: the video
    // ends, stays stale, and the count remains at 20.
    videoId = "w";
    frames = 500;
    tick();
    EXPECT_TRUE(listener->videoEnded());
    EXPECT_TRUE(listener->videoStale());
    EXPECT_EQ(listener->videoFrames(), 20);
    EXPECT_TRUE(listener->current()) << "the session goes on without its video " << message(listener->failure())
                                     << static_cast<int>(pair.listener->end().value_or(BabyMonitorEnd::local))
                                     << message(monitor->failure())
                                     << static_cast<int>(pair.monitor->end().value_or(BabyMonitorEnd::local));
}

TEST_F(ControllerTest, OnlyOneMonitorPeerOfTheMonitorRoleBinds) {
    makeBoth();
    join();
    LocalAudioPeer sending([] { return true; }, LocalAudioRole::monitor, sdk, timers);
    LocalAudioPeer other([] { return true; }, LocalAudioRole::monitor, sdk, timers);
    monitor->bindMonitorPeer(sending);
    // Binding the same peer again is allowed and changes nothing; only a different one is refused.
    monitor->bindMonitorPeer(sending);
    test::expectError<StateError>([&] { monitor->bindMonitorPeer(other); }, "Another monitor resource owner");
    // The listener has a peer of its own, so it refuses even the first peer that a caller tries to
    // bind.
    test::expectError<StateError>([&] { listener->bindMonitorPeer(other); }, "Another monitor resource owner");
    EXPECT_EQ(monitor->monitorPeer(), &sending);
    EXPECT_TRUE(monitor->current());
    // The controller belongs to the fixture and outlives the two peers on this stack. It has to
    // finish with the bound one before that peer is closed and destroyed.
    run(awaitDone(monitor->stop()));
    run(test::awaitResult(sending.close()));
    run(test::awaitResult(other.close()));
}

}  // namespace
}  // namespace ulvox::baby_monitor_controller_cases
