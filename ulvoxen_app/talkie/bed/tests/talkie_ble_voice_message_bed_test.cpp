// A live Bluetooth talk kept as a voice message on both devices of the bed:
// A and B, strangers in Bluetooth range only with the live talkie profile,
// paired over the mesh. Each runs the audio part over its talkie port, its
// microphone a real lease over a scripted PCM recorder and its player a
// scripted native one; what the part hands over goes to the real message
// services. A's press is admitted as A's "talkie.opus"; B's copy is built
// from the packets it heard live and completed through A's offer, under A's
// digest. A press held past ten seconds ends by itself, and both copies
// decode (through opusdec, an independent reader) to the tone A recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_payload.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/talkie/live/ble_talkie_live.h"
#include "ulvoxen_app/talkie/live/talkie_ble_audio.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/messaging/talkie/transport_opus_repair.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using std::chrono::milliseconds;

// The capture and the test share one stream object: startStream() makes it, speak() emits PCM into
// it, and a null `stream` means that no capture runs. A new capture gets a fresh stream, so bytes
// of an earlier press can't reach a later one.
class VoiceBedRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        stream = std::make_shared<AudioByteStream>();
        auto started = stream;
        co_return started;
    }
    // Finishes the stream before letting go of it, so its reader learns of the end. The reset is
    // what speakUntilTheCaptureEnds() and the tests watch to see that the capture stopped. There
    // is no recorded file, so no path is returned, and a second stop finds no stream and does
    // nothing.
    QCoro::Task<std::optional<std::string>> stop() override {
        if (stream) stream->finish();
        stream.reset();
        co_return std::nullopt;
    }
    QCoro::Task<void> dispose() override { co_return; }

    std::shared_ptr<AudioByteStream> stream;
};

// What the audio part hands over, to the device's message service.
class MessageServiceAudioHost final : public TalkieBleAudioHost {
public:
    MessageServiceAudioHost(std::shared_ptr<PrivateMessageService> messages, std::string peer)
        : m_messages(std::move(messages)), m_peer(std::move(peer)) {}

    // This host never holds the part back: it is active and may listen at all times. Tests that
    // need live talk to be refused go through MessageServiceModeRoom, whose allowedNow can be
    // switched.
    bool active() const override { return true; }
    bool listenAllowed() const override { return true; }
    QCoro::Task<void> stopClips() override { co_return; }
    // Notes the archive and its burst before admission starts, so a test can work out the digest
    // and look up the message on both devices. `admitted` is written only after the message
    // service has answered.
    QCoro::Task<void> retainOutgoing(std::string burst, TalkieOpusPress press, Check current) override {
        keptArchive = press.clip.bytes;
        keptBurst = burst;
        auto admitting = m_messages->admitTalkieOpus(press.clip.bytes, std::move(current), m_peer, m_peer, burst);
        admitted = co_await std::move(admitting);
    }
    // The count goes up once the finished reception has been passed to the clips, so a heardEnds
    // of 1 means that B heard exactly one end of a talk.
    QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                     std::shared_ptr<TalkieOpusReception> reception, Check current) override {
        m_messages->talkieClips().retainLiveTalkieOpus(author, finish, *reception, std::move(current));
        ++heardEnds;
        co_return;
    }
    // Packets are passed on as they are heard, before the talk's end is known; retainIncoming()
    // later brings the finish and the whole reception.
    void retainIncomingPackets(const std::string& author, const TalkieBleSignal& audio, Check current) override {
        m_messages->talkieClips().retainLiveTalkieOpusPackets(author, audio, std::move(current));
    }

    // Empty until an admission has finished, then its outcome. Comparing with optional(true)
    // therefore tells a refused talk from one that never got this far.
    std::optional<bool> admitted;
    Bytes keptArchive;
    std::string keptBurst;
    int heardEnds = 0;

private:
    std::shared_ptr<PrivateMessageService> m_messages;
    std::string m_peer;
};

// One device's audio hardware, scripted, and the part that runs on it. The native handler captures
// `this`, so a side must stay where it was built and can't be copied or moved.
struct VoiceBedSide {
    explicit VoiceBedSide(VirtualTimerFactory& timers) {
        // The log service is registered before the recording service is built over the same
        // services.
        services.registerService(log.service());
        microphone = std::make_unique<AudioRecordingService>(services, recorder, fixedAudioDirectory("/nonexistent"),
                                                             timers, [] { return 0; });
        channels.setNativeHandler(kTalkiePcmChannel, [this](std::string method, Value arguments) {
            return answer(std::move(method), std::move(arguments));
        });
    }

    // Stands in for the native player. A write is answered with the number of samples taken, which
    // is half the bytes because a sample has 16 bits: 640 bytes give 320 samples. The other
    // methods are answered with true.
    QCoro::Task<Value> answer(std::string method, Value arguments) {
        if (method == "write") {
            const auto samples = arguments.map()->get("pcm").bytes()->size() / 2;
            played += samples;
            co_return Value(static_cast<std::int64_t>(samples));
        }
        co_return Value(true);
    }

    // The order of the members matters, as they are built downwards and destroyed upwards:
    // `output` refers to `channels`, and `audio` refers to both `output` and `*host`, so the part
    // has to go first.
    LogCapture log;
    AppServices services;
    std::shared_ptr<VoiceBedRecorder> recorder = std::make_shared<VoiceBedRecorder>();
    std::unique_ptr<AudioRecordingService> microphone;
    std::shared_ptr<AudioRecordingLease> lease;
    PlatformChannels channels;
    TalkiePcmOutput output{channels, true, [] { return std::string("VoiceBedPcmOwnerVoiceBed"); }};
    std::unique_ptr<MessageServiceAudioHost> host;
    std::unique_ptr<TalkieBleAudio> audio;
    // Samples the player has accepted so far; above zero it proves that a talk was heard live, not
    // just stored.
    std::size_t played = 0;
};

// Brings up the bed with A and B paired, registered with each other and listening, and A ready to
// speak. Time is the bed's virtual time, so a test moves it with advance() or waits for a
// condition with advanceUntil() or pumpUntil().
class TalkieBleVoiceMessageBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        // Both devices take part in the live talkie, as the composition
        // root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachLiveTalkie(service);
        };
        // The bed's settings and hooks are in place before addDevices(), and the LAN between the
        // two is cut before startAll(), so that the devices start under these conditions.
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        giveFileRoads(bed);
        bed.bleTalkieProfile = transport::BleTalkieProfile{};
        addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        startAll();
        // A failed ASSERT in a helper leaves only that helper. The macro around each call makes
        // SetUp() stop too, instead of going on with a half-built bed.
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
        // Each device registers the other, since readiness is checked on each side for itself.
        ASSERT_NO_FATAL_FAILURE(registerOverTheMesh("A", "B"));
        ASSERT_NO_FATAL_FAILURE(registerOverTheMesh("B", "A"));
        ASSERT_NO_FATAL_FAILURE(open(a, "A", "B"));
        ASSERT_NO_FATAL_FAILURE(open(b, "B", "A"));
        a.audio->setListening(true);
        b.audio->setListening(true);
        // Listening has been switched on at both ends, but A may speak only after some exchange in
        // virtual time, so the tests start from a state where a press can be granted.
        ASSERT_TRUE(advanceUntil([&] { return a.audio->canSpeak(); }));
        // Comes last, so the count covers what happens in the test itself and not the pairing.
        countRepairedRunsOnB();
    }

    // Every run of packets that reaches B through the clip's repair (the
    // road a clip's missing packets take; the offer is a request of its own).
    void countRepairedRunsOnB() {
        transport::PrivateFeatureAdmissions& admissions = transport("B").applicationDispatch().admissions;
        // Wraps the handler already registered for the repair method. `take` is looked up while
        // the arguments are evaluated, before add() runs, so it is the earlier handler; looked up
        // later it could be this one, calling itself. The registration is kept in `counting`.
        counting = admissions.add(
            transport::kOpusRepairMethod,
            [this, take = admissions.find(transport::kOpusRepairMethod)](
                PeerProfile sender, ValueMap map, transport::PrivateDelivery delivery) -> QCoro::Task<bool> {
                // The payload is read before `map` is moved into the real handler. Only payloads
                // that carry packets are counted; every payload is passed on, counted or not, and
                // the real handler's answer is returned.
                const auto command = readTalkieOpusPayload(map.get("payload"));
                if (std::holds_alternative<TalkieOpusPackets>(command)) ++repairedRuns;
                auto taking = take(std::move(sender), std::move(map), std::move(delivery));
                co_return co_await std::move(taking);
            });
    }

    void TearDown() override {
        // Each part is closed and destroyed before its lease is dropped and its microphone closed.
        // A side may have no part, when SetUp() stopped early or when the live mode has taken over
        // A's microphone.
        for (auto* side : {&a, &b}) {
            if (side->audio) {
                const auto closing = side->audio->close();
                // The close is polled while virtual time moves on, as it may wait for timers that
                // would not fire otherwise.
                EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
            }
            side->audio.reset();
            side->lease.reset();
            if (side->microphone) bed.run(side->microphone->onClose());
        }
        // The bed goes last, because the closes above still use its timers and transports.
        MessagingBedTest::TearDown();
    }

    // As the transport's peer refresh does once its people list shows the
    // paired contact, so the file road finds it reachable.
    void registerOverTheMesh(const std::string& on, const std::string& peer) {
        PeerProfile profile;
        profile.id = id(peer);
        profile.name = peer;
        // The address is the peer's public discovery id behind "mesh:". Registering alone is not
        // enough, so the helper goes on to wait until the session with the peer is secure.
        bed.run(transport(on).directSessions().registerPeer(profile, "mesh:" + transport(peer).publicDiscoveryId()));
        ASSERT_TRUE(advanceUntil([&] { return transport(on).isSecureReady(id(peer)); }));
    }

    // Builds a side's audio part from its lease, its port to the peer and its host. Both the lease
    // and the port can be missing, and each is checked before use. The host has to exist before
    // the part, which is given a reference to it.
    void open(VoiceBedSide& side, const std::string& name, const std::string& peer) {
        side.lease = side.microphone->acquireLease();
        ASSERT_TRUE(side.lease);
        auto port = registeredFeature<transport::LiveTalkieFeature>(transport(name).features()).talkie().privateBleTalkie(id(peer));
        ASSERT_TRUE(port);
        side.host = std::make_unique<MessageServiceAudioHost>(messaging[name].messages, id(peer));
        TalkieBleAudio::Setup setup;
        setup.localId = id(name);
        setup.peerId = id(peer);
        setup.lease = side.lease;
        setup.opusLibrary = ULVOX_OPUS_LIBRARY;
        // The part's clock reads the same virtual timers that it is handed for its delays, so
        // elapsed time and timeouts agree however far a test advances.
        side.audio = std::make_unique<TalkieBleAudio>(
            std::move(setup), std::move(*port), side.output,
            [this] { return std::chrono::microseconds(bed.timers().now()); }, bed.timers(), *side.host);
    }

    // A's microphone hears `duration` of a 440 Hz tone.
    void speak(milliseconds duration) {
        for (milliseconds at{0}; at < duration; at += milliseconds(20)) {
            // Checked again for every frame, because the capture may end while time advances and
            // the stream is then gone.
            ASSERT_TRUE(a.recorder->stream);
            std::vector<std::int16_t> pcm(320);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                // The index counts from the start of the talk, 16 samples to the millisecond, so
                // the frame at 40 ms begins at sample 640. That keeps the tone's phase unbroken
                // from frame to frame, without clicks that would spread its power to other
                // pitches.
                const double sample = static_cast<double>(at.count() * 16) + static_cast<double>(i);
                pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * sample / 16000));
            }
            // QByteArray copies the samples, so `pcm` may go out of scope while a reader still
            // holds the bytes.
            Q_EMIT a.recorder->stream->bytes(
                QByteArray(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size() * 2)));
            // One frame's time passes after each frame, so the capture gets sound at the pace of a
            // real microphone.
            bed.timers().advance(milliseconds(20));
        }
    }

    // A's microphone hears the tone until A's capture stops, at most
    // `limit`; what it heard.
    std::vector<std::int16_t> speakUntilTheCaptureEnds(milliseconds limit) {
        std::vector<std::int16_t> heard;
        for (milliseconds at{0}; at < limit && a.recorder->stream; at += milliseconds(20)) {
            std::vector<std::int16_t> pcm(320);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                const double sample = static_cast<double>(at.count() * 16) + static_cast<double>(i);
                pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * sample / 16000));
            }
            // The frame is noted before it is emitted, so the one during which the capture stops
            // is part of the result as well.
            heard.insert(heard.end(), pcm.begin(), pcm.end());
            Q_EMIT a.recorder->stream->bytes(
                QByteArray(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size() * 2)));
            bed.timers().advance(milliseconds(20));
        }
        return heard;
    }

    // The bytes of a stored voice message, as the device's attachment store
    // reads them.
    Bytes storedBytes(const std::string& name, const Message& message) {
        auto store = bed.device(name).services().read<AttachmentStore>();
        return bed.run(store->read(message.filePath.value_or("")));
    }

    // The sides use the bed's timers, which belong to the base class and so exist by now.
    VoiceBedSide a{bed.timers()};
    VoiceBedSide b{bed.timers()};
    transport::PrivateFeatureAdmissions::Registration counting;
    // Runs of packets B got by repair since SetUp(); zero means that the live packets were enough.
    int repairedRuns = 0;
};

TEST_F(TalkieBleVoiceMessageBedTest, ALiveTalkIsKeptOnBothSidesAsTheSpeakersVoiceMessage) {
    // The press is not locked and its check holds throughout, so nothing but finish() ends it.
    const auto started = a.audio->start(false, [] { return true; });
    ASSERT_TRUE(advanceUntil([&] { return started.isFinished(); }));
    ASSERT_EQ(started.value(), TalkieBleStart::granted);
    ASSERT_NO_FATAL_FAILURE(speak(milliseconds(2'000)));
    const auto finished = a.audio->finish([] { return true; });
    // Finishing also covers the handover to the host, which is why `admitted` can be read straight
    // afterwards.
    ASSERT_TRUE(bed.pumpUntil([&] { return finished.isFinished(); }, std::chrono::seconds(60)));
    finished.value();
    ASSERT_EQ(a.host->admitted, std::optional<bool>(true));
    EXPECT_EQ(b.host->heardEnds, 1);
    EXPECT_GT(b.played, 0U);

    // The burst id names the talk on both devices, so the same key finds A's message and B's.
    const auto burst = a.host->keptBurst;
    // The digest comes from the archive A's part handed over, not from a stored message, so both
    // stored hashes are checked against an outside value.
    const auto digest = hexEncode(crypto::sha256(a.host->keptArchive));
    ASSERT_TRUE(bed.pumpUntil(
        [&] {
            // B's message may be there before its file is, so the wait is for the file path and
            // not just for the message.
            const auto atB = stored("B", burst);
            return atB && atB->filePath;
        },
        std::chrono::seconds(120)))
        << "B never completed the talk";
    const auto atA = stored("A", burst);
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->fileName, std::optional<std::string>("talkie.opus"));
    EXPECT_TRUE(atA->ptt);
    EXPECT_EQ(atA->fileHash, std::optional<std::string>(digest));
    const auto atB = *stored("B", burst);
    EXPECT_EQ(atB.fileName, std::optional<std::string>("talkie.opus"));
    EXPECT_TRUE(atB.ptt);
    // For B this is a received message, although it was assembled on B itself from live packets;
    // its author is A.
    EXPECT_FALSE(atB.sent);
    EXPECT_EQ(atB.fromDeviceId, id("A"));
    EXPECT_EQ(atB.fileHash, std::optional<std::string>(digest));
    // Every packet was heard live: the offer asked A for none again.
    EXPECT_EQ(repairedRuns, 0);
    EXPECT_FALSE(a.audio->lastError());
    EXPECT_FALSE(b.audio->lastError());
}

// The share of a signal's power at 440 Hz (Goertzel), 0 to 1.
double toneShare(const std::vector<std::int16_t>& samples) {
    const double w = 2 * std::numbers::pi * 440.0 / 16000;
    double s1 = 0;
    double s2 = 0;
    double total = 0;
    for (const auto sample : samples) {
        const double s0 = sample + 2 * std::cos(w) * s1 - s2;
        // s2 has to take the old s1 before s1 is overwritten, as the next step needs the last two
        // values.
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(sample) * sample;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // A pure tone of n samples gives n^2/4 * amplitude^2 at its bin, and
    // n * amplitude^2 / 2 in all.
    return total == 0 ? 0 : 2 * power / (static_cast<double>(samples.size()) * total);
}

TEST_F(TalkieBleVoiceMessageBedTest, ATenSecondPressEndsByItselfAndBothCopiesDecodeToWhatTheSpeakerRecorded) {
    if (!opusdecInstalled()) GTEST_SKIP() << "opusdec (opus-tools) is not installed: scripts/install-deps.sh";
    const auto started = a.audio->start(false, [] { return true; });
    ASSERT_TRUE(advanceUntil([&] { return started.isFinished(); }));
    ASSERT_EQ(started.value(), TalkieBleStart::granted);
    // Nobody lets go: the press runs into its ten seconds.
    const auto recorded = speakUntilTheCaptureEnds(milliseconds(12'000));
    EXPECT_FALSE(a.recorder->stream) << "the capture ran past its ten seconds";
    // Ten seconds are 160000 samples; one more frame of 320 is allowed for the one in which the
    // capture stops.
    EXPECT_LE(recorded.size(), 10'000U * 16 + 320);
    // No finish() was called, so there is no result to wait for; the host's answer is the sign
    // that the talk was handed over.
    ASSERT_TRUE(bed.pumpUntil([&] { return a.host->admitted.has_value(); }, std::chrono::seconds(60)));
    ASSERT_EQ(a.host->admitted, std::optional<bool>(true));
    const auto burst = a.host->keptBurst;
    const auto digest = hexEncode(crypto::sha256(a.host->keptArchive));
    ASSERT_TRUE(bed.pumpUntil(
        [&] {
            const auto atB = stored("B", burst);
            return atB && atB->filePath;
        },
        std::chrono::seconds(120)))
        << "B never completed the talk";
    const auto atA = *stored("A", burst);
    const auto atB = *stored("B", burst);
    for (const auto* copy : {&atA, &atB}) {
        EXPECT_EQ(copy->fileName, std::optional<std::string>("talkie.opus"));
        EXPECT_TRUE(copy->ptt);
        EXPECT_EQ(copy->fileHash, std::optional<std::string>(digest));
    }
    EXPECT_EQ(atB.fromDeviceId, id("A"));
    EXPECT_EQ(repairedRuns, 0);

    const auto kept = storedBytes("A", atA);
    // A's file is tied to the digest and B's to A's file byte for byte, so decoding one of them
    // speaks for both.
    ASSERT_EQ(hexEncode(crypto::sha256(kept)), digest);
    ASSERT_EQ(storedBytes("B", atB), kept);
    const auto decoded = decodeWithOpusdec(kept);
    // Every sample of the press, up to its ten seconds.
    EXPECT_GE(recorded.size(), 9'800U * 16);
    // Equal lengths mean that neither the codec's lead-in nor padding in the last packet shows up
    // in the decoded talk.
    EXPECT_EQ(decoded.size(), recorded.size());
    // The tone: at its level and its pitch, through the whole talk.
    const auto middle = std::vector<std::int16_t>(decoded.begin() + 16'000, decoded.end() - 16'000);
    const auto level = rms(middle) / rms(recorded);
    // Opus is lossy, so level and pitch are compared within wide bounds and not sample by sample.
    EXPECT_GT(level, 0.5) << level;
    EXPECT_LT(level, 1.5) << level;
    EXPECT_GT(toneShare(middle), 0.8) << toneShare(middle);
    EXPECT_FALSE(a.audio->lastError());
    EXPECT_FALSE(b.audio->lastError());
}

// A's private room in Bluetooth live mode: its talks kept by A's message
// service, its route A's real talkie port to B while the room allows live
// talk.
class MessageServiceModeRoom final : public BleTalkieLiveRoom {
public:
    MessageServiceModeRoom(transport::TransportService& transport, std::shared_ptr<PrivateMessageService> messages,
                           std::string peer)
        : m_transport(transport), m_messages(std::move(messages)), m_peer(std::move(peer)) {}

    QCoro::Task<bool> retainOutgoing(std::string burst, Bytes archive, Check current) override {
        // Noted before admission, so the list shows what the mode offered even if the service
        // refuses it. An empty list proves that a withdrawn press was never offered.
        bursts.push_back(burst);
        auto admitting = m_messages->admitTalkieOpus(std::move(archive), std::move(current), m_peer, m_peer, burst);
        co_return co_await std::move(admitting);
    }
    QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                     std::shared_ptr<TalkieOpusReception> reception, Check current) override {
        m_messages->talkieClips().retainLiveTalkieOpus(author, finish, *reception, std::move(current));
        co_return;
    }
    void retainIncomingPackets(const std::string& author, const TalkieBleSignal& audio, Check current) override {
        m_messages->talkieClips().retainLiveTalkieOpusPackets(author, audio, std::move(current));
    }
    bool canListen() override { return true; }
    bool allowed() override { return allowedNow; }
    std::optional<transport::TalkieBlePort> port() override {
        // Asks the feature anew each time, so a lost route shows up as no port.
        return registeredFeature<transport::LiveTalkieFeature>(m_transport.features()).talkie().privateBleTalkie(m_peer);
    }
    QCoro::Task<void> stopClips() override { co_return; }

    // Switched by a test to withdraw live talk; the test then calls synchronize() on the mode to
    // have it act on the change.
    bool allowedNow = true;
    // Every own talk offered for keeping, by burst.
    std::vector<std::string> bursts;

private:
    transport::TransportService& m_transport;
    std::shared_ptr<PrivateMessageService> m_messages;
    std::string m_peer;
};

// A speaks through the mode, B hears through its audio part.
class BleTalkieLiveBedTest : public TalkieBleVoiceMessageBedTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TalkieBleVoiceMessageBedTest::SetUp());
        // The base class gave A a part of its own. It is closed and destroyed first, so that the
        // mode can use the same lease and player channel, and the base TearDown() then finds no
        // part on A.
        const auto closing = a.audio->close();
        ASSERT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
        a.audio.reset();
        room = std::make_unique<MessageServiceModeRoom>(transport("A"), messaging["A"].messages, id("B"));
        BleTalkieLiveSetup setup;
        setup.localId = id("A");
        setup.peerId = id("B");
        setup.lease = a.lease;
        setup.opusLibrary = ULVOX_OPUS_LIBRARY;
        setup.channels = &a.channels;
        setup.timers = &bed.timers();
        setup.clock = [this] { return std::chrono::microseconds(bed.timers().now()); };
        mode = std::make_unique<BleTalkieLive>(std::move(setup), *room);
        // Binding happens within this call when the room has a port, so bound() can be checked
        // without advancing time.
        mode->synchronize();
        ASSERT_TRUE(mode->bound());
        mode->setListening(true);
        ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));
    }

    void TearDown() override {
        // The mode is closed before the base class drops A's lease, which the mode still uses. It
        // is null if SetUp() stopped early.
        if (mode) {
            const auto closing = mode->close();
            EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
            mode.reset();
        }
        TalkieBleVoiceMessageBedTest::TearDown();
    }

    // Waits for the press to be decided and returns whether it was granted. Unlocked by default,
    // since release() leaves a locked press running.
    bool pressed(bool locked = false) {
        const auto starting = mode->start(locked);
        EXPECT_TRUE(advanceUntil([&] { return starting.isFinished(); }));
        return starting.value();
    }

    void ended(const SharedResult<void>& result) {
        ASSERT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, std::chrono::seconds(60)));
        result.value();
    }

    // Declared before the mode, which keeps a reference to it, so the room is destroyed after the
    // mode.
    std::unique_ptr<MessageServiceModeRoom> room;
    std::unique_ptr<BleTalkieLive> mode;
};

TEST_F(BleTalkieLiveBedTest, KeptTalksCountTheTalksStoredAndACancelledPressIsNot) {
    ASSERT_TRUE(pressed());
    ASSERT_NO_FATAL_FAILURE(speak(milliseconds(1'000)));
    ASSERT_NO_FATAL_FAILURE(ended(mode->release()));
    // The count rises only once the room has reported the talk as kept, so it is awaited rather
    // than read at once.
    ASSERT_TRUE(bed.pumpUntil([&] { return mode->keptTalks() == 1; }, std::chrono::seconds(60)));
    ASSERT_EQ(room->bursts.size(), 1U);
    const auto atA = stored("A", room->bursts[0]);
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->fileName, std::optional<std::string>("talkie.opus"));
    EXPECT_TRUE(atA->ptt);

    ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));
    ASSERT_TRUE(pressed());
    ASSERT_NO_FATAL_FAILURE(speak(milliseconds(500)));
    ASSERT_NO_FATAL_FAILURE(ended(mode->cancel()));
    // Gives a wrongly kept talk a second to show up; without it the unchanged counts below would
    // prove little.
    bed.advance(milliseconds(1'000));
    EXPECT_EQ(mode->keptTalks(), 1);
    EXPECT_EQ(room->bursts.size(), 1U);
    EXPECT_FALSE(mode->lastError());
}

TEST_F(BleTalkieLiveBedTest, LiveTalkNoLongerAllowedWithdrawsAtOnceDuringACapture) {
    ASSERT_TRUE(pressed());
    ASSERT_NO_FATAL_FAILURE(speak(milliseconds(300)));
    room->allowedNow = false;
    mode->synchronize();
    // The withdrawal starts within synchronize(): the part still exists but is already out of use.
    EXPECT_TRUE(mode->retiring());
    EXPECT_FALSE(mode->available());
    ASSERT_TRUE(advanceUntil([&] { return !mode->bound(); }));
    EXPECT_FALSE(mode->retiring());
    EXPECT_FALSE(a.recorder->stream);
    // B's heard turn ends with A's cancel; nothing of the press is kept.
    ASSERT_TRUE(advanceUntil([&] { return !b.audio->receiving(); }));
    bed.advance(milliseconds(1'000));
    EXPECT_TRUE(room->bursts.empty());
    EXPECT_EQ(mode->keptTalks(), 0);
    // Without permission the room isn't even asked for a port, so the mode stays unbound.
    mode->synchronize();
    EXPECT_FALSE(mode->bound());
    // Allowed again, the mode binds A's port anew.
    room->allowedNow = true;
    mode->synchronize();
    EXPECT_TRUE(mode->bound());
}

TEST_F(BleTalkieLiveBedTest, ARouteLostDuringACaptureIsLeftOnlyWhenTheCaptureEnds) {
    ASSERT_TRUE(pressed());
    ASSERT_NO_FATAL_FAILURE(speak(milliseconds(300)));
    // Remembered to show that the same part goes on, not a new one bound in its place.
    const auto* first = mode->audio();
    // B goes out of Bluetooth range: the port A bound is no longer current.
    bed.setInRange("A", "B", false);
    ASSERT_TRUE(advanceUntil([&] { return !registeredFeature<transport::LiveTalkieFeature>(transport("A").features()).talkie().privateBleTalkie(id("B")); }));
    // The route has changed, but live talk is still allowed and a capture is running, so this call
    // leaves the part alone.
    mode->synchronize();
    EXPECT_EQ(mode->audio(), first);
    EXPECT_FALSE(mode->retiring());
    EXPECT_TRUE(mode->audio()->capturing());
    // The capture's end withdraws the part bound to the lost route.
    ASSERT_NO_FATAL_FAILURE(ended(mode->release()));
    ASSERT_TRUE(advanceUntil([&] { return !mode->bound(); }));
    EXPECT_FALSE(mode->retiring());
}

}  // namespace
}  // namespace ulvox::test
