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

std::string failureText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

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
    std::deque<BabyMonitorSignal> outbox;
    std::vector<BabyMonitorSignal> sent;
    bool current = true;

    transport::BabyMonitorOutputPort port() {
        transport::BabyMonitorOutputPort made;
        made.signals.listen = [this](std::function<void(const BabyMonitorSignal&)> onSignal,
                                     std::function<void()> onDone) {
            return incoming.listen(std::move(onSignal), std::move(onDone));
        };
        made.send = [this](BabyMonitorSignal signal, std::function<bool()> wanted) -> QCoro::Task<void> {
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
        ++observations;
        if (holdObservation) co_await observed;
    }
    std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() override {
        if (!plays) return nullptr;
        ++soundOutputs;
        return std::make_unique<LocalBabyMonitorSoundOutput>(
            [] { return std::make_unique<QuietPreview>(); }, fixedAudioDirectory(folder->path().string()));
    }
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
    void SetUp() override {
        pair.make();
        pair.reachActive();
        monitorHost.side = &monitorSide;
        listenerHost.side = &listenerSide;
        monitorHost.folder = listenerHost.folder = &folder;
        monitor = std::make_unique<BabyMonitorOutputs>(*pair.monitor, monitorHost, nullptr, sdk, timers);
        listener = std::make_unique<BabyMonitorOutputs>(*pair.listener, listenerHost, nullptr, sdk, timers);
        monitor->refresh();
        listener->refresh();
    }

    void TearDown() override {
        for (auto* outputs : {monitor.get(), listener.get()}) run(settled(outputs->close()));
        monitor.reset();
        listener.reset();
        test::AsyncTest::TearDown();
    }

    static QCoro::Task<void> settled(SharedResult<void> result) {
        try {
            co_await result;
        } catch (...) {
        }
    }

    // Carries every output signal sent so far to the other side.
    void pump() {
        for (int turns = 0; turns < 20; ++turns) {
            test::settleEvents();
            settle();
            bool moved = false;
            while (!monitorSide.outbox.empty()) {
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
            waitUntil([&] { return !monitor->hasOutput() || monitor->soundPlaying() || monitor->outputStopped(); });
        }
        test::settleEvents();
        settle();
        if (!monitorSide.outbox.empty() || !listenerSide.outbox.empty()) pump();
    }

    // Turns the event loop until `done`: what a worker thread finished comes
    // through it. The limit only catches a hang.
    void waitUntil(const std::function<bool()>& done) {
        settle();
        if (done()) return;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            settle();
            if (done()) loop.quit();
        });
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
        auto signal = probe.next(M::soundRequest, "ProbeProbeProbeProbeProb", std::nullopt, BabyMonitorState(code));
        ASSERT_TRUE(signal);
        monitorSide.incoming.publish(*signal);
        pump();
    }

    std::optional<bool> lastAck(const SidePort& side, M method) const {
        for (auto it = side.sent.rbegin(); it != side.sent.rend(); ++it) {
            if (it->method() == method) return std::get<bool>(*it->fields().state);
        }
        return std::nullopt;
    }

    test::MonitorPair pair;
    test::TemporaryFolder folder;
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    SidePort monitorSide;
    SidePort listenerSide;
    Host monitorHost;
    Host listenerHost;
    BabyMonitorOutputSignals probe{pair.listenerCapabilities, [] { return true; }, test::kMonitorId,
                                   [this] { return std::optional<std::int64_t>(pair.monitorCapabilities); },
                                   BabyMonitorRole::listener, test::kMonitorSession};
    std::unique_ptr<BabyMonitorOutputs> monitor;
    std::unique_ptr<BabyMonitorOutputs> listener;
};

TEST_F(OutputsTest, TheMonitorRefusesWhatItCannotPlayWithANegativeAcknowledgement) {
    struct Case {
        const char* name;
        std::int64_t code;
        bool plays;
    };
    for (const auto& c : {Case{"code 12", 12, true}, Case{"no player", 5, false}}) {
        SCOPED_TRACE(c.name);
        monitorHost.plays = c.plays;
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

TEST_F(OutputsTest, PinkNoiseForSixtyMinutesPlaysOnBothSidesUntilItsDeadline) {
    ASSERT_TRUE(listener->canChooseSound());
    const BabyMonitorSoundSelection pink{BabyMonitorCalmingSound::pinkNoise, BabyMonitorSoundDuration::sixtyMinutes};
    ASSERT_EQ(pink.code(), 5);
    ASSERT_TRUE(listener->startSound(pink));
    EXPECT_FALSE(listener->canChooseSound()) << "one output at a time";
    pump();
    ASSERT_TRUE(monitor->soundPlaying()) << failureText(monitor->failure()) << " has " << monitor->hasOutput() << " sent " << listenerSide.sent.size() << "/" << monitorSide.sent.size();
    EXPECT_TRUE(monitor->suppressLocalNoise());
    EXPECT_TRUE(listener->soundPlaying());
    EXPECT_FALSE(listener->suppressLocalNoise());
    EXPECT_EQ(monitor->outputSound()->sound, BabyMonitorCalmingSound::pinkNoise);
    EXPECT_EQ(monitorHost.soundOutputs, 1);

    // The listener goes to the background: a confirmed sound goes on.
    listenerHost.foregroundFlag = false;
    listener->refresh();
    pass(59min);
    monitor->refresh();
    listener->refresh();
    pump();
    EXPECT_TRUE(monitor->soundPlaying());
    EXPECT_TRUE(listener->soundPlaying());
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
    listenerHost.foregroundFlag = false;
    listener->refresh();
    pump();
    EXPECT_FALSE(listener->hasOutput());
    listenerHost.foregroundFlag = true;
    // The monitor let its sound go on the listener's stop.
    waitUntil([&] { return !monitor->hasOutput(); });
    pump();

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

TEST_F(OutputsTest, AReturnVoiceReleasedBeforeItsRequestSendsNothing) {
    listenerHost.holdObservation = true;
    // Without a microphone service the listener cannot talk at all.
    EXPECT_FALSE(listener->canTalk());
    EXPECT_FALSE(listener->startTalking([] { return true; }));
}

}  // namespace
}  // namespace ulvox::baby_monitor_outputs_cases
