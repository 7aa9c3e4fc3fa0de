// The live peer-to-peer talkie between two whole devices of the bed joined
// by a direct LAN session: each mode binds its contact's real live talkie
// port, the tokens, the offer, the answer, the candidates and the end cross
// the LAN as "talkieLive" frames, and the hearer publishes a fresh token
// once the burst is over. The WebRTC peers are scripted: the media path is
// the library's namespace test.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/talkie/live/private_talkie_live.h"
#include "ulvoxen_app/transport_service/feature/transport_live_talkie.h"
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

// One device's private room with its contact, open and in front.
struct LiveRoom final : public PrivateTalkieLiveRoom {
    LiveRoom(TransportTestbed& bed, TestbedDevice& self, TestbedDevice& contact)
        : self(self), contactId(contact.deviceId()) {
        microphone = std::make_unique<AudioRecordingService>(services, recorder, fixedAudioDirectory("/nonexistent"),
                                                             bed.timers(), [] { return 0; });
        lease = microphone->acquireLease();
        PrivateTalkieLiveSetup setup;
        setup.lease = lease;
        setup.clock = [&bed] { return std::chrono::duration_cast<std::chrono::microseconds>(bed.timers().now()); };
        setup.platform = sdk;
        setup.timers = &bed.timers();
        live = std::make_unique<PrivateTalkieLive>(std::move(setup), *this);
    }

    std::optional<transport::TalkieLivePort> port() override {
        return self.transport().liveTalkie().privateTalkieLive(contactId);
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
    void SetUp() override {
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
            return a.transport().liveTalkie().privateTalkieLive(b.deviceId()) &&
                   b.transport().liveTalkie().privateTalkieLive(a.deviceId());
        }));
        speaker = std::make_unique<LiveRoom>(bed, a, b);
        hearer = std::make_unique<LiveRoom>(bed, b, a);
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
    bool pump(const std::function<bool()>& condition) { return bed.pumpUntil(condition, 30s); }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::unique_ptr<LiveRoom> speaker;
    std::unique_ptr<LiveRoom> hearer;
};

TEST_F(PrivateTalkieLiveBedTest, ABurstIsNegotiatedOverTheLanAndTheHearerListensAgain) {
    auto& a = *speaker->live;
    auto& b = *hearer->live;
    // The first LAN link of a pair may give way to a second one just after
    // they joined, which stales the port of the first: as the room does on
    // every change of the links, both re-evaluate, and listen again once
    // rebound (a rebind forgets listening).
    ASSERT_TRUE(pump([&] {
        for (auto* live : {&a, &b}) {
            live->synchronize();
            if (!live->listening()) live->setListening(true);
        }
        // Each probe is answered with the other's token.
        return a.canSpeak() && b.canSpeak();
    }));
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

}  // namespace
}  // namespace ulvox::test
