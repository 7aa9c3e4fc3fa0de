// The outputs of an active session on both devices: two session controls
// at live audio, output ports that carry their signals to each other when
// the test pumps, calming sounds over a scripted player, and the return
// voice's first steps on the scripted native platform. The controls' clock
// and the timers move together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_outputs_cases {
namespace {

using namespace std::chrono_literals;
using M = BabyMonitorMethod;

// Rethrows the stored exception because an exception_ptr offers no other way to read its message.
// A null pointer skips the rethrow and gives an empty string. An exception not derived from
// std::exception passes on to the caller.
std::string failureText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Has the permission but records nothing. start and startStream are plain functions without
// co_return, so their StateError leaves the call itself and not the task they would have returned.
class GrantingRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The scripted platform whose return-voice adapter the test can reach.
class ReachableSdk final : public LocalAudioSdk {
public:
    QCoro::Task<void> prepareAudioSession(LocalAudioRole role) override {
        // Counted before the base is asked, so a preparation that fails in the base still shows in
        // the count.
        ++preparedSessions;
        co_await base->prepareAudioSession(role);
    }
    QCoro::Task<std::vector<RtpCodecCapability>> audioCapabilities(bool senderSide) override {
        co_return co_await base->audioCapabilities(senderSide);
    }
    QCoro::Task<std::vector<RtpCodecCapability>> videoCapabilities(bool senderSide) override {
        co_return co_await base->videoCapabilities(senderSide);
    }
    QCoro::Task<std::shared_ptr<NativePeerConnection>> createPeer(LocalPeerConfiguration configuration) override {
        co_return co_await base->createPeer(std::move(configuration));
    }
    QCoro::Task<std::shared_ptr<NativeMediaStream>> capture(LocalCaptureConstraints constraints) override {
        co_return co_await base->capture(std::move(constraints));
    }
    // A platform of its own for the return voice. Its connections list then holds what the turn
    // opened and nothing made through base, which lets a test expect exactly one connection there.
    std::shared_ptr<LocalAudioSdk> forReturnVoice() const override { return voiceSdk; }
    bool returnVoice() const override { return false; }

    std::shared_ptr<test::ScriptedSdk> base = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<test::ScriptedSdk> voiceSdk = std::make_shared<test::ScriptedSdk>();
    int preparedSessions = 0;
};

// A player whose steps finish at once and touch no audio device. Whatever delay a sound still
// shows in these tests comes from the code around the player.
class QuietPreview final : public RecordingPreviewOutput {
public:
    QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string) override { co_return 16s; }
    QCoro::Task<void> play() override { co_return; }
    QCoro::Task<void> pause() override { co_return; }
    QCoro::Task<void> seek(std::chrono::microseconds) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

// One side's output port: what it sends waits until the test carries it.
struct SidePort {
    transport::FeatureBroadcast<BabyMonitorSignal> incoming;
    // Drained by the fixture's pump, while `sent` below keeps a copy of the same signals for the
    // whole test. Tests read `sent` to learn what a side said, even after the signal was carried
    // over.
    std::deque<BabyMonitorSignal> outbox;
    std::vector<BabyMonitorSignal> sent;
    bool current = true;

    // Builds a port whose functions capture this object by pointer. The SidePort must therefore
    // outlive every port made from it, and a change to `current` shows through ports handed out
    // earlier.
    transport::BabyMonitorOutputPort port() {
        transport::BabyMonitorOutputPort made;
        made.signals.listen = [this](std::function<void(const BabyMonitorSignal&)> onSignal,
                                     std::function<void()> onDone) {
            return incoming.listen(std::move(onSignal), std::move(onDone));
        };
        made.send = [this](BabyMonitorSignal signal, std::function<bool()> wanted) -> QCoro::Task<void> {
            // Asked before either list changes, so a send that is no longer wanted fails with
            // StateError and leaves no trace in `sent` or `outbox`.
            if (!wanted()) throw StateError("Monitor contact unavailable");
            sent.push_back(signal);
            outbox.push_back(std::move(signal));
            co_return;
        };
        made.current = [this] { return current; };
        return made;
    }
    std::vector<M> methods() const {
        std::vector<M> out;
        for (const auto& signal : sent) out.push_back(signal.method());
        return out;
    }
};

// The test's answers to what the outputs ask of their device. `side` and `folder` are dereferenced
// without a check, so the fixture sets them before it builds the outputs. `peer` may stay null, as
// it does in the tests without a voice turn.
class Host final : public BabyMonitorOutputsHost {
public:
    std::optional<transport::BabyMonitorOutputPort> reserveOutput() override {
        if (!reservable) return std::nullopt;
        return side->port();
    }
    bool sessionCurrent() override { return sessionFlag; }
    bool foreground() override { return foregroundFlag; }
    LocalAudioPeer* monitorPeer() override { return peer; }
    QCoro::Task<void> observeOriginalAudio() override {
        // Counted before the wait, so a test can see that the observation has begun while
        // holdObservation keeps it pending. It then goes on when the test completes `observed`.
        ++observations;
        if (holdObservation) co_await observed;
    }
    std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() override {
        // Null stands for a device without a player. It is not counted, so soundOutputs tells how
        // many players were really made, and a refused request can be shown to have made none.
        if (!plays) return nullptr;
        ++soundOutputs;
        return std::make_unique<LocalBabyMonitorSoundOutput>(
            [] { return std::make_unique<QuietPreview>(); }, fixedAudioDirectory(folder->path().string()));
    }
    // Eight letters, fifteen a's and one digit give 24 characters, the length of the activity
    // names the tests write by hand. The first is Activityaaaaaaaaaaaaaaa1. A tenth activity on
    // one host would be a character longer.
    std::string newActivity() override { return "Activity" + std::string(15, 'a') + std::to_string(++activities); }

    SidePort* side = nullptr;
    test::TemporaryFolder* folder = nullptr;
    LocalAudioPeer* peer = nullptr;
    bool reservable = true;
    bool sessionFlag = true;
    bool foregroundFlag = true;
    bool plays = true;
    bool holdObservation = false;
    SharedResult<void> observed;
    int observations = 0;
    int soundOutputs = 0;
    int activities = 0;
};

class OutputsTest : public test::AsyncTest {
protected:
    // The order matters: the session is active before outputs are built on its controls, and the
    // hosts have their side and folder before the outputs can ask for them. Both outputs exist
    // before either is refreshed.
    void SetUp() override {
        pair.make();
        pair.reachActive();
        monitorHost.side = &monitorSide;
        listenerHost.side = &listenerSide;
        monitorHost.folder = listenerHost.folder = &folder;
        // The null argument is the microphone service. Sounds work without it, while talking does
        // not; VoiceTest later replaces the listener with one that has the service.
        monitor = std::make_unique<BabyMonitorOutputs>(*pair.monitor, monitorHost, nullptr, platform, timers);
        listener = std::make_unique<BabyMonitorOutputs>(*pair.listener, listenerHost, nullptr, platform, timers);
        monitor->refresh();
        listener->refresh();
    }

    // Both outputs are closed and waited for while their hosts, ports and timers still work. They
    // are destroyed next, and the base fixture takes down its own state last.
    void TearDown() override {
        for (auto* outputs : {monitor.get(), listener.get()}) run(settled(outputs->close()));
        monitor.reset();
        listener.reset();
        test::AsyncTest::TearDown();
    }

    // Waits for the result and drops any failure, so a close or stop that ends in an error doesn't
    // break off the teardown or the test. The result is taken by value, which keeps it in the
    // coroutine's frame for as long as the wait lasts.
    static QCoro::Task<void> settled(SharedResult<void> result) {
        try {
            co_await result;
        } catch (...) {
        }
    }

    // Carries every output signal sent so far to the other side.
    void pump() {
        // One turn carries what is queued on both sides, and a reply queued while the listener's
        // signals are delivered goes out in the next turn. A request and its acknowledgement thus
        // take two turns, and a third that moves nothing ends the loop. Twenty turns keep two
        // sides that answer each other without end from hanging the test.
        for (int turns = 0; turns < 20; ++turns) {
            test::settleEvents();
            settle();
            bool moved = false;
            while (!monitorSide.outbox.empty()) {
                // Copied and removed before it is published, so whatever the receiving side does
                // in reply finds a queue that no longer holds this signal, and it can't be carried
                // twice.
                auto signal = monitorSide.outbox.front();
                monitorSide.outbox.pop_front();
                listenerSide.incoming.publish(signal);
                moved = true;
            }
            while (!listenerSide.outbox.empty()) {
                auto signal = listenerSide.outbox.front();
                listenerSide.outbox.pop_front();
                monitorSide.incoming.publish(signal);
                moved = true;
            }
            if (!moved) break;
        }
        // The sound's synthesis runs on a worker: its end comes through the
        // event loop.
        if (!monitor->outputIsVoice()) {
            // With no output the condition holds at once, so a pump without a sound doesn't wait.
            // A sound is waited for until it plays, stops or is gone. A voice turn is left out
            // because none of these needs to come true while it lasts.
            waitUntil([&] { return !monitor->hasOutput() || monitor->soundPlaying() || monitor->outputStopped(); });
        }
        test::settleEvents();
        settle();
        // The wait above can let a sound finish its preparation and queue an answer after the loop
        // has ended. Pumping again carries that too, and the recursion stops once both outboxes
        // are empty.
        if (!monitorSide.outbox.empty() || !listenerSide.outbox.empty()) pump();
    }

    // Turns the event loop until `done`: what a worker thread finished comes
    // through it. The limit only catches a hang.
    void waitUntil(const std::function<bool()>& done) {
        // Runs what is already due and tests the condition first, so a condition that holds needs
        // no event loop and no real time.
        settle();
        if (done()) return;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            settle();
            if (done()) loop.quit();
        });
        // The limit is ten seconds of real time, apart from the fixture's virtual timers. It quits
        // the loop in the same way as success does, so the check after exec is what tells the two
        // apart.
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start(5);
        safety.start(10000);
        loop.exec();
        EXPECT_TRUE(done()) << "still waiting after the safety limit";
    }

    // The controls' clock and the outputs' timers together.
    void pass(std::chrono::seconds span) {
        // The clock moves before the timers, so a callback fired by advance already reads the new
        // time. Moving just one of them would let a deadline pass by the clock without its timer
        // firing, or the reverse.
        pair.clock += span;
        advance(span);
        pump();
    }

    // A request as a listener's outputs would send it, for codes the
    // listener's own outputs never make.
    void requestSound(std::int64_t code) {
        // Above every sequence the listener's own outputs used.
        while (probe.nextSequence() <= static_cast<std::int64_t>(listenerSide.sent.size())) {
            (void)probe.next(M::soundStop, "ProbeProbeProbeProbeProb");
        }
        // If the listener has sent three signals, the loop above discards probe signals until
        // nextSequence() reads 4. This request is then numbered past what the monitor has already
        // heard from that side and can't be taken for an old one.
        auto signal = probe.next(M::soundRequest, "ProbeProbeProbeProbeProb", std::nullopt, BabyMonitorState(code));
        ASSERT_TRUE(signal);
        monitorSide.incoming.publish(*signal);
        pump();
    }

    // Searches from the newest signal back, so an earlier answer doesn't hide a later one. Nullopt
    // means that none was sent, which differs from false: comparing with false fails when the
    // answer is missing. The method asked for must carry a bool state, since the field is read
    // without a check.
    std::optional<bool> lastAck(const SidePort& side, M method) const {
        for (auto it = side.sent.rbegin(); it != side.sent.rend(); ++it) {
            if (it->method() == method) return std::get<bool>(*it->fields().state);
        }
        return std::nullopt;
    }

    test::MonitorPair pair;
    test::TemporaryFolder folder;
    // The platform of the monitor's own sending peer in VoiceTest. It is separate from `platform`,
    // so that peer adds nothing to the sessions and connections counted for a turn.
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<ReachableSdk> platform = std::make_shared<ReachableSdk>();
    SidePort monitorSide;
    SidePort listenerSide;
    Host monitorHost;
    Host listenerHost;
    // A second maker of signals in the listener's role and session, with its own sequence count.
    // The tests publish its signals straight to the monitor, past the listener's outputs. It is
    // built from `pair`, which must stay declared above it.
    BabyMonitorOutputSignals probe{pair.listenerCapabilities, [] { return true; }, test::kMonitorId,
                                   [this] { return std::optional<std::int64_t>(pair.monitorCapabilities); },
                                   BabyMonitorRole::listener, test::kMonitorSession};
    // Declared after the controls, hosts and sides that the outputs refer to. Members are
    // destroyed in reverse order, so the outputs go first even when TearDown has not reset them.
    std::unique_ptr<BabyMonitorOutputs> monitor;
    std::unique_ptr<BabyMonitorOutputs> listener;
};

// Two reasons for a refusal: a code the monitor doesn't take although it has a player, and code 5,
// which it plays in the next test, on a device without one.
TEST_F(OutputsTest, TheMonitorRefusesWhatItCannotPlayWithANegativeAcknowledgement) {
    struct Case {
        const char* name;
        std::int64_t code;
        bool plays;
    };
    for (const auto& c : {Case{"code 12", 12, true}, Case{"no player", 5, false}}) {
        SCOPED_TRACE(c.name);
        monitorHost.plays = c.plays;
        // The probe's requests pass by the listener's outbox, so the count on the monitor's side
        // should grow by exactly one, the acknowledgement. A stop or a second answer would show up
        // here.
        const std::size_t before = monitorSide.sent.size();
        requestSound(c.code);
        ASSERT_EQ(monitorSide.sent.size(), before + 1);
        EXPECT_EQ(monitorSide.sent.back().method(), M::soundAck);
        EXPECT_EQ(lastAck(monitorSide, M::soundAck), false);
        EXPECT_FALSE(monitor->hasOutput());
        EXPECT_FALSE(monitor->failure()) << "a refusal leaves the monitor's failure alone";
    }
    // A code the signal itself refuses never leaves its sender.
    EXPECT_THROW((void)probe.next(M::soundRequest, "ProbeProbeProbeProbeProb", std::nullopt, BabyMonitorState(-1)),
                 FormatError);
}

// Follows one sound from the choice to its deadline on both sides. The listener's request is
// carried over, the monitor plays and acknowledges, and each side then counts the sixty minutes
// for itself.
TEST_F(OutputsTest, PinkNoiseForSixtyMinutesPlaysOnBothSidesUntilItsDeadline) {
    ASSERT_TRUE(listener->canChooseSound());
    const BabyMonitorSoundSelection pink{BabyMonitorCalmingSound::pinkNoise, BabyMonitorSoundDuration::sixtyMinutes};
    ASSERT_EQ(pink.code(), 5);
    ASSERT_TRUE(listener->startSound(pink));
    EXPECT_FALSE(listener->canChooseSound()) << "one output at a time";
    pump();
    ASSERT_TRUE(monitor->soundPlaying()) << failureText(monitor->failure());
    EXPECT_TRUE(monitor->suppressLocalNoise());
    EXPECT_TRUE(listener->soundPlaying());
    EXPECT_FALSE(listener->suppressLocalNoise());
    EXPECT_EQ(monitor->outputSound()->sound, BabyMonitorCalmingSound::pinkNoise);
    EXPECT_EQ(monitorHost.soundOutputs, 1);

    // The listener goes to the background: a confirmed sound goes on.
    listenerHost.foregroundFlag = false;
    listener->refresh();
    // One minute short of the sixty. The refreshes afterwards make both sides look at their hosts
    // again, the listener's now in the background, and neither may end the sound for that.
    pass(59min);
    monitor->refresh();
    listener->refresh();
    pump();
    EXPECT_TRUE(monitor->soundPlaying());
    EXPECT_TRUE(listener->soundPlaying());
    // 59 and 1 minutes make the full sixty, so the sound must be gone at the deadline itself and
    // not some time after it.
    pass(1min);
    EXPECT_FALSE(monitor->hasOutput());
    EXPECT_FALSE(listener->hasOutput());
    // Each side's deadline ends it there; a stop that crossed the other's
    // finds nothing to stop.
    const auto monitorSent = monitorSide.methods();
    EXPECT_EQ(std::count(monitorSent.begin(), monitorSent.end(), M::soundStop), 1);
    EXPECT_FALSE(monitor->failure());
    EXPECT_FALSE(listener->failure());
}

// The refusal answers the new request and leaves the running sound alone. The count of one player
// shows that the monitor refuses before it creates a second one.
TEST_F(OutputsTest, ARequestWhileASoundPlaysIsRefused) {
    ASSERT_TRUE(listener->startSound({BabyMonitorCalmingSound::brownNoise, BabyMonitorSoundDuration::fifteenMinutes}));
    pump();
    ASSERT_TRUE(monitor->soundPlaying());
    requestSound(0);
    EXPECT_EQ(lastAck(monitorSide, M::soundAck), false);
    EXPECT_TRUE(monitor->soundPlaying());
    EXPECT_EQ(monitorHost.soundOutputs, 1);
}

TEST_F(OutputsTest, AnUnconfirmedSoundEndsWithTheListenersForegroundAndAStopOfAnotherActivityIsIgnored) {
    ASSERT_TRUE(listener->startSound({BabyMonitorCalmingSound::whiteNoise, BabyMonitorSoundDuration::fifteenMinutes}));
    // The foreground goes before the first pump, so the request has not yet reached the monitor
    // and no acknowledgement can have come back. This is the opposite of the confirmed sound
    // above, which outlives the background.
    listenerHost.foregroundFlag = false;
    listener->refresh();
    pump();
    EXPECT_FALSE(listener->hasOutput());
    listenerHost.foregroundFlag = true;
    // The monitor let its sound go on the listener's stop.
    waitUntil([&] { return !monitor->hasOutput(); });
    pump();

    // A new choice after the abandoned one shows that neither side kept its output reserved.
    ASSERT_TRUE(listener->startSound({BabyMonitorCalmingSound::heartbeat, BabyMonitorSoundDuration::thirtyMinutes}));
    pump();
    ASSERT_TRUE(monitor->soundPlaying());
    auto stray = probe.next(M::soundStop, "OtherOtherOtherOtherOthe");
    ASSERT_TRUE(stray);
    monitorSide.incoming.publish(*stray);
    pump();
    EXPECT_TRUE(monitor->soundPlaying()) << "another activity's stop";
    run(settled(listener->stop()));
    pump();
    EXPECT_FALSE(monitor->hasOutput());
    EXPECT_EQ(listenerSide.methods().back(), M::soundStop);
}

// This fixture gives the listener no microphone service, so startTalking returns an empty release
// function. A caller has to test the result before calling it.
TEST_F(OutputsTest, WithoutAMicrophoneServiceTheListenerCannotTalk) {
    EXPECT_FALSE(listener->canTalk());
    EXPECT_FALSE(listener->startTalking([] { return true; }));
}

// The return voice: the listener with its microphone service, the monitor
// with a sending peer whose audio the turn pauses.
class VoiceTest : public OutputsTest {
protected:
    // Adds what a turn needs to the active session: a started peer on the monitor, a listener with
    // a microphone service, and one audio reading on the listener's control. Without that reading
    // a turn would first wait for the host's observation.
    void SetUp() override {
        OutputsTest::SetUp();
        LocalAudioPeerOptions options;
        // Lets the peer's outgoing audio be paused, which the monitor does for the length of a
        // turn.
        options.allowAudioSuspension = true;
        monitorPeer =
            std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::monitor, sdk, timers, options);
        (void)run(test::awaitResult(monitorPeer->startLocalMonitor()));
        // The monitor's outputs were built earlier, but they ask the host for the peer through a
        // function, so it can still be set here.
        monitorHost.peer = monitorPeer.get();
        // The old listener is closed first because make_unique builds the new one before the
        // assignment destroys the old one. Otherwise two open outputs would share one side for a
        // moment.
        run(settled(listener->close()));
        listener = std::make_unique<BabyMonitorOutputs>(*pair.listener, listenerHost, microphones.get(), platform, timers);
        listener->refresh();
        // Audio arrived: the link health is ready for a turn.
        pair.listener->observeRtp(1000, "audio");
    }
    // The outputs go first: they use the peer and the microphone service through plain pointers,
    // so both must still exist while the outputs close.
    void TearDown() override {
        OutputsTest::TearDown();
        run(settled(monitorPeer->close()));
        run(microphones->onClose());
    }

    // The monitor accepts the listener's turn: candidates from now until the
    // offer come early.
    void acceptTurn() {
        // The request comes from the probe, so no listener follows it with an offer and the
        // monitor stays in the accepted state. The ASSERTs leave just this helper, which is why
        // the callers check HasFatalFailure before going on.
        auto request = probe.next(M::returnVoiceRequest, "TurnTurnTurnTurnTurnTurn");
        ASSERT_TRUE(request);
        monitorSide.incoming.publish(*request);
        pump();
        ASSERT_EQ(lastAck(monitorSide, M::returnVoiceAck), true);
    }

    AppServices services;
    // Declared after `services`, which it is built on. The directory need not exist, as the
    // recorder refuses to start a recording.
    std::unique_ptr<AudioRecordingService> microphones = std::make_unique<AudioRecordingService>(
        services, std::make_shared<GrantingRecorder>(), fixedAudioDirectory("/nonexistent"), timers, [] { return 0; });
    std::unique_ptr<LocalAudioPeer> monitorPeer;
};

// Runs a whole turn between the real outputs of both sides: request, acknowledgement, offer and
// answer. The microphone is held and the monitor's audio paused meanwhile, and both are checked
// for release after the end.
TEST_F(VoiceTest, AHeldTurnConnectsAndEndsWithinTenSecondsOnBothSides) {
    ASSERT_TRUE(listener->canTalk());
    auto release = listener->startTalking([] { return true; });
    ASSERT_TRUE(release);
    pump();
    EXPECT_EQ(listenerSide.methods().front(), M::returnVoiceRequest);
    ASSERT_TRUE(monitor->hasOutput());
    EXPECT_TRUE(monitor->outputIsVoice());
    const auto monitorSent = monitorSide.methods();
    ASSERT_FALSE(monitorSent.empty());
    EXPECT_EQ(monitorSent.front(), M::returnVoiceAck);
    ASSERT_EQ(lastAck(monitorSide, M::returnVoiceAck), true) << failureText(monitor->failure());
    EXPECT_FALSE(microphones->captureAvailable()) << "the talking listener holds the microphone";
    const auto listenerSent = listenerSide.methods();
    EXPECT_NE(std::find(listenerSent.begin(), listenerSent.end(), M::returnVoiceOffer), listenerSent.end());
    EXPECT_NE(std::find(monitorSent.begin(), monitorSent.end(), M::returnVoiceAnswer), monitorSent.end());
    EXPECT_TRUE(monitor->suppressLocalNoise());
    EXPECT_FALSE(pair.listener->returnVoiceRtpReady()) << "paused for the turn";

    // Nine seconds leave the turn running and the tenth ends it on both sides, though nobody has
    // called release.
    pass(9s);
    EXPECT_TRUE(monitor->hasOutput());
    EXPECT_TRUE(listener->hasOutput());
    pass(1s);
    EXPECT_FALSE(monitor->hasOutput()) << failureText(monitor->failure());
    EXPECT_FALSE(listener->hasOutput()) << failureText(listener->failure());
    EXPECT_TRUE(microphones->captureAvailable()) << "the microphone is back";
    // Both outputs share this one platform, so 2 means one preparation for the monitor and one for
    // the listener. The monitor's own peer runs on `sdk` and doesn't count here.
    EXPECT_EQ(platform->preparedSessions, 2) << "each side prepares its audio session again";
    EXPECT_FALSE(monitor->suppressLocalNoise());
    // The turn that ended by itself tells the other side; the listener's
    // stop goes after its microphone.
    EXPECT_EQ(listenerSide.methods().back(), M::returnVoiceStop);
    // A later turn finds the outputs free again.
    pair.listener->observeRtp(2000, "audio");
    EXPECT_TRUE(listener->canTalk());
}

TEST_F(VoiceTest, ATurnReleasedBeforeItsRequestSendsNothing) {
    // A new pair has none of the audio that SetUp reported, so the listener built on it has no
    // reading yet and has to ask its host for one.
    pair.make();
    pair.reachActive();
    run(settled(listener->close()));
    listener = std::make_unique<BabyMonitorOutputs>(*pair.listener, listenerHost, microphones.get(), platform, timers);
    listener->refresh();
    // No audio yet: the turn first waits for the controller's reading.
    listenerHost.holdObservation = true;
    auto release = listener->startTalking([] { return true; });
    ASSERT_TRUE(release);
    // The count is already 1 without a pump: startTalking reaches the host's observation before it
    // returns, and the turn is waiting there when it is released.
    EXPECT_EQ(listenerHost.observations, 1);
    // Released while the observation is still pending. Once that completes, the turn has to notice
    // the release before its first signal, so the listener's side stays empty.
    release();
    listenerHost.observed.complete();
    pump();
    EXPECT_TRUE(listenerSide.sent.empty());
    EXPECT_FALSE(listener->hasOutput());
}

// A peer may pad a candidate with runs of spaces up to its signal's size:
// long candidates reach the byte bound before the count bound, and one that
// would pass it is dropped while a short one after it still fits.
TEST_F(VoiceTest, LongEarlyCandidatesStopAtTheByteBoundBeforeTheCount) {
    acceptTurn();
    ASSERT_FALSE(HasFatalFailure());
    // Puts 5900 spaces at the candidate's first gap. Twelve of these take more than 70800 bytes
    // and can't fit into 65536, yet twelve is below the sixteen that the next test finds as the
    // count bound. The bytes must therefore decide.
    const auto padded = [](int foundation) {
        std::string candidate = test::testCandidate(foundation);
        candidate.insert(candidate.find(' '), std::string(5900, ' '));
        return candidate;
    };
    std::vector<std::string> sent;
    for (int i = 1; i <= 12; ++i) {
        auto candidate = probe.next(M::returnVoiceCandidate, "TurnTurnTurnTurnTurnTurn", "0", std::nullopt, padded(i));
        ASSERT_TRUE(candidate);
        monitorSide.incoming.publish(*candidate);
        pump();
        sent.push_back(padded(i));
    }
    const std::size_t held = monitor->heldCandidates();
    ASSERT_GT(held, 0u);
    EXPECT_LT(held, 12u) << "the bytes bound the long ones";
    // The average size of a held candidate. The long ones differ by no more than a digit or so,
    // which makes it a fair measure for the next one. The ASSERT above keeps the division from
    // dividing by zero.
    const std::size_t each = monitor->heldCandidateBytes() / held;
    EXPECT_LE(monitor->heldCandidateBytes(), 65536u);
    // Shows that the monitor did not stop too early: the room left is smaller than one more long
    // candidate.
    EXPECT_GT(monitor->heldCandidateBytes() + each, 65536u) << "the next long one would pass the bound";
    auto shortOne = probe.next(M::returnVoiceCandidate, "TurnTurnTurnTurnTurnTurn", "0", std::nullopt,
                               test::testCandidate(13));
    ASSERT_TRUE(shortOne);
    monitorSide.incoming.publish(*shortOne);
    pump();
    EXPECT_EQ(monitor->heldCandidates(), held + 1) << "a short one still fits";
    EXPECT_LE(monitor->heldCandidateBytes(), 65536u);
    auto offer = probe.next(M::returnVoiceOffer, "TurnTurnTurnTurnTurnTurn", std::nullopt, std::nullopt,
                            test::testDescription(true, false));
    monitorSide.incoming.publish(*offer);
    pump();
    ASSERT_EQ(platform->voiceSdk->connections.size(), 1u);
    const auto& added = platform->voiceSdk->connections.front()->added;
    // The held long ones and the one short one. The long ones that were dropped must not reappear
    // once the offer opens the burst.
    ASSERT_EQ(added.size(), held + 1);
    // Comparing with the first `held` entries works because the accepted long candidates are the
    // earliest ones; the dropped ones all came after them.
    for (std::size_t i = 0; i < held; ++i) EXPECT_EQ(added[i].candidate, sent[i]) << "in arrival order";
    EXPECT_EQ(added.back().candidate, test::testCandidate(13));
}

TEST_F(VoiceTest, EarlyCandidatesAreHeldWithinTheirBoundsAndReplayedInOrderOnceTheBurstOpens) {
    acceptTurn();
    ASSERT_FALSE(HasFatalFailure());
    // Seventeen short candidates, one more than the monitor holds. They are published without a
    // pump between them, as a burst would arrive.
    for (int i = 1; i <= 17; ++i) {
        auto candidate = probe.next(M::returnVoiceCandidate, "TurnTurnTurnTurnTurnTurn", "0", std::nullopt,
                                    test::testCandidate(i));
        ASSERT_TRUE(candidate);
        monitorSide.incoming.publish(*candidate);
    }
    pump();
    EXPECT_EQ(monitor->heldCandidates(), 16u);
    EXPECT_GT(monitor->heldCandidateBytes(), 0u);
    EXPECT_LE(monitor->heldCandidateBytes(), 65536u);
    // Another activity's stop changes nothing.
    auto stray = probe.next(M::returnVoiceStop, "OtherOtherOtherOtherOthe");
    monitorSide.incoming.publish(*stray);
    pump();
    EXPECT_TRUE(monitor->hasOutput());
    // The offer opens the monitor's burst, which takes the held candidates.
    auto offer = probe.next(M::returnVoiceOffer, "TurnTurnTurnTurnTurnTurn", std::nullopt, std::nullopt,
                            test::testDescription(true, false));
    monitorSide.incoming.publish(*offer);
    pump();
    // Both counters return to zero together. If the byte count stayed behind after the replay,
    // later candidates would find less room than there is.
    EXPECT_EQ(monitor->heldCandidates(), 0u);
    EXPECT_EQ(monitor->heldCandidateBytes(), 0u);
    ASSERT_EQ(platform->voiceSdk->connections.size(), 1u);
    const auto& added = platform->voiceSdk->connections.front()->added;
    ASSERT_EQ(added.size(), 16u) << "the 17th was dropped";
    // Foundations start at 1 and indexes at 0: added[0] is candidate 1 and added[15] is candidate
    // 16.
    for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i].candidate, test::testCandidate(static_cast<int>(i) + 1)) << "in arrival order";
    }
    const auto sent = monitorSide.methods();
    EXPECT_NE(std::find(sent.begin(), sent.end(), M::returnVoiceAnswer), sent.end());
    // The same kind of signal as the stray stop, now with the turn's own activity, and this one
    // ends the output.
    auto stop = probe.next(M::returnVoiceStop, "TurnTurnTurnTurnTurnTurn");
    monitorSide.incoming.publish(*stop);
    pump();
    EXPECT_FALSE(monitor->hasOutput());
}

}  // namespace
}  // namespace ulvox::baby_monitor_outputs_cases
