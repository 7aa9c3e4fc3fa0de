// Live Bluetooth push-to-talk voice end to end on the bed: A and B in
// Bluetooth range only, paired over the mesh. A's press records a tone from
// its microphone lease (a scripted PCM recorder on the bed's virtual time)
// and streams it through A's talkie port; B plays the packets through its
// PCM output into a recording native player and rebuilds the clip from
// them. A slowed link drops batches; B conceals them and keeps its pace.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/talkie/talkie_opus_live_playback.h"
#include "ulvoxen_app/media/talkie/talkie_opus_outgoing.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using std::chrono::milliseconds;

// Both strings are 24 characters long, the same length to which the fixture pads its playback
// owner tokens.
const std::string kVoiceListener = "VoiceListenerVoiceListen";
const std::string kVoiceBurst = "VoiceBurstVoiceBurstVoic";

// Makes no sound by itself: it only opens the stream, and the fixture emits the tone's bytes on
// it. Recording to a file does nothing here, since start() ignores its settings and path.
class TonePcmRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        stream = std::make_shared<AudioByteStream>();
        // The member stays set, so the fixture and the caller hold the same stream, and bytes
        // emitted on the member reach whoever records.
        auto started = stream;
        co_return started;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // The stream is finished before it is let go, so its reader learns of the end. A second
        // stop finds no stream and only returns.
        if (stream) stream->finish();
        stream.reset();
        co_return std::nullopt;
    }
    QCoro::Task<void> dispose() override { co_return; }

    std::shared_ptr<AudioByteStream> stream;
};

// The native player of B: takes every sample and keeps it, with the time of
// each write.
class RecordingPcmPlayer {
public:
    // The handler keeps a pointer to this player, so the player has to live as long as the channel
    // is in use.
    explicit RecordingPcmPlayer(PlatformChannels& channels, VirtualTimerFactory& timers) : m_timers(timers) {
        channels.setNativeHandler(kTalkiePcmChannel, [this](std::string method, Value arguments) {
            return answer(std::move(method), std::move(arguments));
        });
    }

    std::vector<std::int16_t> played;
    std::vector<milliseconds> writes;
    int finishes = 0;

private:
    // The arguments are taken by value because a coroutine may outlive the call that started it. A
    // write is answered with the number of samples taken, and other methods with true.
    QCoro::Task<Value> answer(std::string method, Value arguments) {
        if (method == "write") {
            const auto* pcm = arguments.map()->get("pcm").bytes();
            // Samples arrive low byte first: 0x34, 0x12 becomes 0x1234, and 0xFF, 0xFF becomes -1
            // after the cast. The bound i + 1 leaves out a last odd byte instead of reading past
            // the end.
            for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) {
                played.push_back(static_cast<std::int16_t>((*pcm)[i] | (*pcm)[i + 1] << 8));
            }
            // The time is the bed's virtual time, so gaps between writes can be compared exactly,
            // whatever the speed of the machine.
            writes.push_back(m_timers.now());
            // Two bytes make one sample: a write of 640 bytes is answered with 320, meaning that
            // the whole write was taken.
            co_return Value(static_cast<std::int64_t>(pcm->size() / 2));
        }
        if (method == "finish") ++finishes;
        co_return Value(true);
    }

    VirtualTimerFactory& m_timers;
};

// Joins the two sides on one virtual clock. A test calls listen() before press(), so that B is
// subscribed when the first signal leaves, then speak() and release(), and then waits for
// `drained` to count the end of B's playback.
class TalkieVoiceBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        // Both devices take part in the live talkie, as the composition
        // root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachLiveTalkie(service);
        };
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.bleTalkieProfile = transport::BleTalkieProfile{};
        addDevices({"A", "B"});
        // The cut is made before the devices start, so neither has a LAN way to the other during
        // pairing.
        bed.setLanCut("A", "B", true);
        startAll();
        // A failed ASSERT inside the helper only leaves the helper. The wrapper makes SetUp stop
        // too, before it asks for ports between devices that never paired.
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
        services.registerService(log.service());
        // Each port is asked of one device and names the other: A's port leads to B, and B's port
        // leads to A.
        speakerPort = registeredFeature<transport::LiveTalkieFeature>(transport("A").features()).talkie().privateBleTalkie(id("B"));
        listenerPort = registeredFeature<transport::LiveTalkieFeature>(transport("B").features()).talkie().privateBleTalkie(id("A"));
        ASSERT_TRUE(speakerPort && listenerPort);
    }

    // Closing takes turns of the bed's loop, so it comes before the base class takes the bed down.
    // The sender is closed before its lease is dropped, and the lease goes before the recording
    // service. The pointers are checked because a case that stopped early may not have made them.
    void TearDown() override {
        if (playback) bed.run(test::awaitResult(playback->close()));
        playback.reset();
        if (outgoing) bed.run(test::awaitResult(outgoing->close()));
        outgoing.reset();
        lease.reset();
        if (microphone) bed.run(microphone->onClose());
        subscription.reset();
        MessagingBedTest::TearDown();
    }

    // One clock for both the sender and the playback: the bed's virtual milliseconds, given as
    // microseconds.
    std::chrono::microseconds now() { return std::chrono::microseconds(bed.timers().now()); }

    // B's side: its playback and rebuilding reception, fed by its port.
    void listen() {
        TalkieOpusLivePlayback::Collaborators collaborators;
        collaborators.clock = [this] { return now(); };
        collaborators.failed = [this](std::exception_ptr failure) { failures.push_back(failure); };
        collaborators.drained = [this] { ++drained; };
        collaborators.allowed = [] { return true; };
        collaborators.prepare = []() -> QCoro::Task<void> { co_return; };
        // The playback shares the fixture's reception, so packets handed to the playback also
        // count towards the archive that the tests rebuild.
        playback = std::make_unique<TalkieOpusLivePlayback>(std::move(collaborators), bed.timers(), output, reception,
                                                            ULVOX_OPUS_LIBRARY);
        subscription = listenerPort->signals.listen(
            [this](const TalkieBleSignal& signal) {
                // Audio goes through the playback, while the finish signal goes straight to the
                // reception, which needs the end, digest and sample count to judge the clip. The
                // optional fields are read unchecked: an audio signal has to carry a sequence, and
                // a finish signal all four values.
                if (signal.method() == TalkieBleMethod::audio) {
                    playback->acceptPackets(*signal.sequence(), signal.packets());
                } else if (signal.method() == TalkieBleMethod::finish) {
                    // Kept apart from the reception, so a test can compare the digest even when
                    // packets are missing and no archive can be rebuilt.
                    finishDigest = signal.digest();
                    reception->markEnd(*signal.sequence(), static_cast<int>(*signal.lookahead48k()), *signal.digest(),
                                       *signal.samples());
                }
            },
            [] {});
    }

    // A's press; every second audio signal is held back by `audioDelay` on
    // the way, and given up once its lifetime has gone.
    void press(milliseconds audioDelay) {
        microphone =
            std::make_unique<AudioRecordingService>(services, recorder, folders, bed.timers(), [] { return 0; });
        lease = microphone->acquireLease();
        ASSERT_TRUE(lease);
        TalkieOpusOutgoing::Collaborators collaborators;
        collaborators.clock = [this] { return now(); };
        collaborators.failed = [this](std::exception_ptr failure) { failures.push_back(failure); };
        collaborators.current = [] { return true; };
        collaborators.floor = [] { return true; };
        collaborators.transmit = [this, audioDelay](TalkieBleSignal signal,
                                                    std::chrono::microseconds lifetime) -> QCoro::Task<bool> {
            // The order of the conditions matters: the counter moves only for audio signals and
            // only when there is a delay. Signals 1, 3 and 5 then pass at once, and 2, 4 and 6
            // wait. Finish signals are not held back here.
            if (signal.method() == TalkieBleMethod::audio && audioDelay > milliseconds::zero() &&
                ++audioSignals % 2 == 0) {
                co_await sleep(bed.timers(), audioDelay);
                // The wait is taken from the signal's lifetime. After a delay of 450 ms, a signal
                // with 600 ms goes on with 150 ms, and one with 450 ms or less is given up. Giving
                // up still returns true, so the sender sees a loss on the way and not a failed
                // send.
                lifetime -= std::chrono::duration_cast<std::chrono::microseconds>(audioDelay);
                if (lifetime <= std::chrono::microseconds::zero()) co_return true;
            }
            const auto port = *speakerPort;
            co_await port.send(std::move(signal), lifetime, [] { return true; });
            co_return true;
        };
        outgoing = std::make_unique<TalkieOpusOutgoing>(kVoiceListener, lease, std::move(collaborators), kVoiceBurst,
                                                        bed.timers(), ULVOX_OPUS_LIBRARY);
        // The start may wait on the bed's timers, so virtual time is advanced until it finishes.
        // Only then does speak() have a stream to emit on.
        const auto starting = outgoing->start();
        ASSERT_TRUE(advanceUntil([&] { return starting.isFinished(); }));
        ASSERT_TRUE(starting.value());
    }

    // A second of a 440 Hz tone, 20 ms a chunk.
    void speak() {
        // At 16000 samples a second, 320 samples last 20 ms, and 50 chunks make 16000 samples, one
        // second.
        for (int chunk = 0; chunk < 50; ++chunk) {
            ASSERT_TRUE(recorder->stream);
            std::vector<std::int16_t> pcm(320);
            for (int i = 0; i < 320; ++i) {
                // The sample index runs on across chunks, so the wave has no jump at a border.
                // Chunk 1 begins at sample 320, which is 8.8 periods into the tone; starting again
                // from zero would break the phase.
                pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * 440.0 * (chunk * 320 + i) / 16000));
            }
            // QByteArray copies the 640 bytes, so the chunk's vector may go at the end of the
            // turn.
            Q_EMIT recorder->stream->bytes(
                QByteArray(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size() * 2)));
            // Time moves by one chunk's length after each chunk, so the sender gets the tone at
            // the pace of speech and not all at once.
            bed.timers().advance(milliseconds(20));
        }
    }

    std::optional<TalkieOpusPress> release() {
        const auto finishing = outgoing->finish();
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value. The caller has to check that the press is there.
        EXPECT_TRUE(advanceUntil([&] { return finishing.isFinished(); }));
        return finishing.value();
    }

    LogCapture log;
    AppServices services;
    std::shared_ptr<TonePcmRecorder> recorder = std::make_shared<TonePcmRecorder>();
    AudioDirectory folders = fixedAudioDirectory("/nonexistent");
    std::unique_ptr<AudioRecordingService> microphone;
    std::shared_ptr<AudioRecordingLease> lease;
    std::unique_ptr<TalkieOpusOutgoing> outgoing;
    std::optional<transport::TalkieBlePort> speakerPort;
    std::optional<transport::TalkieBlePort> listenerPort;
    PlatformChannels listenerChannels;
    // Members are built in the order of declaration: the channels come before the player and the
    // output that take them.
    RecordingPcmPlayer player{listenerChannels, bed.timers()};
    int tokens = 0;
    // The counter makes each token new: the first is "TalkieOwner1" filled with x to 24
    // characters.
    TalkiePcmOutput output{listenerChannels, true, [this] {
                               std::string token = "TalkieOwner" + std::to_string(++tokens);
                               token.resize(24, 'x');
                               return token;
                           }};
    std::shared_ptr<TalkieOpusReception> reception = std::make_shared<TalkieOpusReception>(1276, 529, 160000);
    std::unique_ptr<TalkieOpusLivePlayback> playback;
    std::shared_ptr<transport::FeatureSubscription> subscription;
    std::optional<Bytes> finishDigest;
    std::vector<std::exception_ptr> failures;
    int drained = 0;
    int audioSignals = 0;
};

TEST_F(TalkieVoiceBedTest, APressStreamsToTheListenersPlaybackAndRebuildsToTheSendersClip) {
    listen();
    ASSERT_NO_FATAL_FAILURE(press(milliseconds::zero()));
    ASSERT_NO_FATAL_FAILURE(speak());
    const auto pressed = release();
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(pressed->liveEnd);
    ASSERT_TRUE(advanceUntil([&] { return drained == 1; }));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(finishDigest, crypto::sha256(pressed->clip.bytes));
    const auto rebuilt = reception->archive();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, pressed->clip.bytes);
    // B played every frame as decoded from the rebuilt archive: the codec
    // delay before the recorded samples, the padding after them.
    EXPECT_EQ(player.finishes, 1);
    // Each packet stands for 320 samples, or 20 ms, so 50 packets would give 16000 played samples.
    ASSERT_EQ(player.played.size(), pressed->clip.packets.size() * 320);
    const auto decoded = decodeTalkieOpusArchive(*rebuilt, 169024, ULVOX_OPUS_LIBRARY);
    // The lookahead counts samples at 48 kHz and the player gets 16 kHz, hence the division by 3:
    // a lookahead of 312 would skip 104 samples.
    const auto skip = static_cast<std::size_t>(pressed->clip.lookahead48k / 3);
    // This form of std::equal has no end for the second range, so the played samples after the
    // skip must be at least as many as the decoded ones.
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), player.played.begin() + static_cast<std::ptrdiff_t>(skip)));
}

TEST_F(TalkieVoiceBedTest, ASlowLinkDropsBatchesAndTheListenerConcealsWithoutStalling) {
    listen();
    ASSERT_NO_FATAL_FAILURE(press(milliseconds(450)));
    ASSERT_NO_FATAL_FAILURE(speak());
    const auto pressed = release();
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(advanceUntil([&] { return drained == 1; }));
    EXPECT_GT(outgoing->droppedBatches(), 0U);
    // The finish signal still names the whole clip; the packets that never
    // came are missing, and the clip cannot be rebuilt from this reception.
    EXPECT_EQ(finishDigest, crypto::sha256(pressed->clip.bytes));
    // Both checks belong together: as long as packets are missing, the reception gives no archive,
    // rather than a clip with gaps.
    EXPECT_FALSE(reception->missing().empty());
    EXPECT_FALSE(reception->archive());
    // Every frame was played in its turn, concealed where its packet was
    // lost: one write each 20 ms.
    ASSERT_EQ(player.writes.size(), pressed->clip.packets.size());
    // Starts at 1 because each write is compared with the one before. A player that waited for a
    // late packet would show a gap above 20 ms, and one that hurried to catch up a smaller one.
    for (std::size_t i = 1; i < player.writes.size(); ++i) {
        EXPECT_EQ(player.writes[i] - player.writes[i - 1], milliseconds(20)) << i;
    }
    // Lost packets are an ordinary event on this road, and neither the sender nor the playback
    // reports them as a failure.
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace ulvox::test
