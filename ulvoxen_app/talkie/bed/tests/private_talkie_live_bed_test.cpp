// The live peer-to-peer talkie between two whole devices of the bed joined
// by a direct LAN session: each mode binds its contact's real live talkie
// port, the tokens, the offer, the answer, the candidates and the end cross
// the LAN as "talkieLive" frames, and the hearer publishes a fresh token
// once the burst is over. The WebRTC peers are scripted there; a second case
// runs the same devices again in a network namespace that holds only lo,
// with real GStreamer peers (ICE on 127.0.0.1) and the test tone as
// microphone, so the press plays on the other side beside the LAN session
// that carried its signals.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/talkie/live/private_talkie_live.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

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

// One device's private room with its contact, open and in front. Its mode
// runs on `timers` (the bed's virtual ones, or real ones beside real media)
// over `platform` (the scripted one when none).
struct LiveRoom final : public PrivateTalkieLiveRoom {
    LiveRoom(TimerFactory& timers, TestbedDevice& self, TestbedDevice& contact,
             std::shared_ptr<LocalAudioSdk> platform = nullptr)
        : self(self), contactId(contact.deviceId()) {
        microphone = std::make_unique<AudioRecordingService>(services, recorder, fixedAudioDirectory("/nonexistent"),
                                                             timers, [] { return 0; });
        lease = microphone->acquireLease();
        PrivateTalkieLiveSetup setup;
        setup.lease = lease;
        setup.clock = [&timers] { return std::chrono::duration_cast<std::chrono::microseconds>(timers.now()); };
        setup.platform = platform ? std::move(platform) : std::shared_ptr<LocalAudioSdk>(sdk);
        setup.timers = &timers;
        live = std::make_unique<PrivateTalkieLive>(std::move(setup), *this);
    }

    std::optional<transport::TalkieLivePort> port() override {
        return registeredFeature<transport::LiveTalkieFeature>(self.transport().features()).talkie().privateTalkieLive(contactId);
    }
    bool livePermitted() override { return true; }
    bool contentVisible() override { return true; }
    bool listenAllowed() override { return true; }
    bool speakAllowed() override { return true; }
    QCoro::Task<void> stopClips() override { co_return; }

    TestbedDevice& self;
    std::string contactId;
    AppServices services;
    std::shared_ptr<GrantingRecorder> recorder = std::make_shared<GrantingRecorder>();
    std::unique_ptr<AudioRecordingService> microphone;
    std::shared_ptr<AudioRecordingLease> lease;
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    std::unique_ptr<PrivateTalkieLive> live;
};

class PrivateTalkieLiveBedTest : public ::testing::Test {
protected:
    void SetUp() override { join(bed.timers(), nullptr); }

    // A and B started and joined by a direct LAN session, each with the
    // other's room.
    void join(TimerFactory& modeTimers, const std::shared_ptr<LocalAudioSdk>& platform) {
        // Both devices take part in the live talkie, as the composition
        // root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachLiveTalkie(service);
        };
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
        };
        bed.addDevices({"A", "B"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        auto& a = bed.device("A");
        auto& b = bed.device("B");
        ASSERT_TRUE(connectDirectly(bed, a, b, [&] {
            return registeredFeature<transport::LiveTalkieFeature>(a.transport().features()).talkie().privateTalkieLive(b.deviceId()) &&
                   registeredFeature<transport::LiveTalkieFeature>(b.transport().features()).talkie().privateTalkieLive(a.deviceId());
        }));
        speaker = std::make_unique<LiveRoom>(modeTimers, a, b, platform);
        hearer = std::make_unique<LiveRoom>(modeTimers, b, a, platform);
    }

    // Both rooms bound and listening, each holding the other's token. The
    // first LAN link of a pair may give way to a second one just after
    // they joined, which stales the port of the first: as the room does on
    // every change of the links, both re-evaluate, and listen again once
    // rebound (a rebind forgets listening).
    bool listenBothWays() {
        return pump([&] {
            for (auto* room : {speaker.get(), hearer.get()}) {
                room->live->synchronize();
                if (!room->live->listening()) room->live->setListening(true);
            }
            return speaker->live->canSpeak() && hearer->live->canSpeak();
        });
    }
    void TearDown() override {
        for (auto* room : {speaker.get(), hearer.get()}) {
            if (!room) continue;
            const auto closing = room->live->close();
            pump([&] { return closing.isFinished(); });
            room->live.reset();
            room->lease.reset();
            const auto closed = SharedResult<void>::fromTask(room->microphone->onClose());
            pump([&] { return closed.isFinished(); });
        }
    }
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
        return bed.pumpUntil(condition, limit);
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::unique_ptr<LiveRoom> speaker;
    std::unique_ptr<LiveRoom> hearer;
};

TEST_F(PrivateTalkieLiveBedTest, ABurstIsNegotiatedOverTheLanAndTheHearerListensAgain) {
    auto& a = *speaker->live;
    auto& b = *hearer->live;
    // Each probe is answered with the other's token.
    ASSERT_TRUE(listenBothWays());
    EXPECT_EQ(a.remoteListener(), b.listenerToken());
    const std::string first = *b.listenerToken();

    const auto pressed = a.start(false);
    ASSERT_TRUE(pump([&] { return pressed.isFinished(); }));
    ASSERT_TRUE(pressed.value());
    // B took the offer into its token and answered; A applied the answer.
    ASSERT_TRUE(pump([&] { return b.receiving() && a.burst() && a.burst()->answered(); }));
    EXPECT_FALSE(b.listenerToken());
    EXPECT_FALSE(b.canSpeak());  // busy hearing
    // Candidates both ways over the LAN.
    speaker->sdk->connections.back()->events->iceCandidate(NativeIceCandidate{testCandidate(1), "0", 0});
    hearer->sdk->connections.back()->events->iceCandidate(NativeIceCandidate{testCandidate(2), "0", 0});
    ASSERT_TRUE(pump([&] { return a.burst()->receivedCandidates() == 1 && b.burst()->receivedCandidates() == 1; }));
    for (auto* room : {speaker.get(), hearer.get()}) {
        room->sdk->connections.back()->events->connectionState(NativeConnectionState::connected);
    }
    ASSERT_TRUE(pump([&] { return a.connected() && b.connected(); }));

    // A's end reaches B, which stops and publishes a fresh token.
    const auto released = a.release();
    ASSERT_TRUE(pump([&] { return released.isFinished() && !a.busy() && !b.busy(); }));
    ASSERT_TRUE(pump([&] { return a.canSpeak(); }));
    ASSERT_TRUE(b.listenerToken());
    EXPECT_NE(*b.listenerToken(), first);
    EXPECT_EQ(a.remoteListener(), b.listenerToken());
    EXPECT_FALSE(a.lastError());
    EXPECT_FALSE(b.lastError());

    // Leaving live listening withdraws B's token on A.
    b.setListening(false);
    ASSERT_TRUE(pump([&] { return !a.remoteListener(); }));
    EXPECT_FALSE(a.canSpeak());
}

// The message of a mode's last error; empty for none.
std::string errorOf(const PrivateTalkieLive& live) {
    if (!live.lastError()) return {};
    try {
        std::rethrow_exception(live.lastError());
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST_F(PrivateTalkieLiveBedTest, TheLanSessionGoingWhileSendingLosesTheRouteOnlyForTheSpeaker) {
    auto& a = *speaker->live;
    auto& b = *hearer->live;
    ASSERT_TRUE(listenBothWays());
    const auto pressed = a.start(false);
    ASSERT_TRUE(pump([&] { return pressed.isFinished(); }));
    ASSERT_TRUE(pressed.value());
    ASSERT_TRUE(pump([&] { return b.receiving() && a.burst() && a.burst()->answered(); }));

    // Their LAN session goes (A's side closes it, as a lost link does).
    auto& direct = bed.device("A").transport().directSessions();
    for (const std::string& endpoint : direct.endpointIds()) {
        if (SecureSession* session = direct.session(endpoint)) session->close();
    }
    ASSERT_TRUE(pump([&] {
        for (auto* room : {speaker.get(), hearer.get()}) room->live->synchronize();
        return !a.busy() && !b.busy();
    }));
    EXPECT_EQ(errorOf(a), PrivateTalkieLive::kRouteLost);
    EXPECT_EQ(errorOf(b), "");
    EXPECT_FALSE(a.canSpeak());
    EXPECT_FALSE(b.listening());
}

class PrivateTalkieLiveWebRtcBedTest : public PrivateTalkieLiveBedTest {
protected:
    void SetUp() override {
        // Run again inside the namespace; outside it, the child's result is
        // this case's.
        inNamespace = enterWebRtcNamespace();
        if (!inNamespace) return;
        sdk = std::make_shared<WebRtcLocalAudioSdk>(realTime,
                                                    WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
        join(realTime, sdk);
    }

    void TearDown() override {
        PrivateTalkieLiveBedTest::TearDown();
        // The rooms' microphones keep the real timers: they go first.
        speaker.reset();
        hearer.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Pumps the bed until the hearer's peer has received audio; the bytes.
    std::int64_t heardBytes() {
        for (int check = 0; check < 300; ++check) {
            pump([] { return false; }, 300ms);
            auto* burst = hearer->live->burst();
            if (!burst) return 0;
            const auto read = bed.run(awaitShared(burst->peer().receivedAudioBytes()));
            if (read && read->bytes > 0) return read->bytes;
        }
        return 0;
    }

    static QCoro::Task<std::optional<ReceivedAudioBytes>> awaitShared(
        SharedResult<std::optional<ReceivedAudioBytes>> result) {
        co_return co_await result;
    }

    bool inNamespace = false;
    // The modes and the media keep real time: the bed's virtual time runs
    // ahead whenever its devices wait, which a real connection does not.
    SystemTimerFactory realTime;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk;
};

TEST_F(PrivateTalkieLiveWebRtcBedTest, APressOverTheLanPlaysLiveOnTheOtherSide) {
    if (!inNamespace) return;
    auto& a = *speaker->live;
    auto& b = *hearer->live;
    ASSERT_TRUE(listenBothWays());

    const auto pressed = a.start(false);
    ASSERT_TRUE(pump([&] { return pressed.isFinished(); }, 300s));
    ASSERT_TRUE(pressed.value());
    ASSERT_TRUE(pump([&] { return a.connected() && b.connected(); }, 300s));
    EXPECT_GT(heardBytes(), 0);
    EXPECT_TRUE(a.sending());
    EXPECT_TRUE(b.receiving());
    // Each side's candidates (on 127.0.0.1, the only address here) crossed
    // the LAN session to the other.
    EXPECT_TRUE(a.burst()->answered());
    EXPECT_GE(a.burst()->receivedCandidates(), 1U);
    EXPECT_GE(b.burst()->receivedCandidates(), 1U);

    // A's end reaches B over the LAN; both let go of their peers and B
    // listens again with a fresh token.
    const auto released = a.release();
    ASSERT_TRUE(pump([&] { return released.isFinished() && !a.busy() && !b.busy(); }, 300s));
    ASSERT_TRUE(pump([&] { return a.canSpeak(); }, 300s));
    EXPECT_FALSE(a.lastError());
    EXPECT_FALSE(b.lastError());
}

}  // namespace
}  // namespace ulvox::test
