// The voice of live Bluetooth push-to-talk, and the mode over it, between two
// devices joined by a scripted air on virtual time: each side records through a real
// microphone lease over a scripted PCM recorder, codes through the real
// codec library and plays through a scripted native PCM player. The
// authority speaks a tone; what each side keeps is compared.
#include "ulvoxen_app/talkie/live/talkie_ble_audio.h"
#include "ulvoxen_app/talkie/live/ble_talkie_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using Method = TalkieBleMethod;

// Makes no sound of its own: `speak()` emits the tone into `stream` while a capture is open.
// Permission is always granted, and only `failing` refuses a start.
class ToneRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        if (failing) throw StateError("Microphone unavailable");
        stream = std::make_shared<AudioByteStream>();
        // Caller and recorder share the one stream, which is how the bytes a case emits reach the
        // code under test.
        auto started = stream;
        co_return started;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // The stream is ended before it is let go, so its reader learns of the end. The empty
        // pointer then tells `speak()` that nobody is recording any more.
        if (stream) stream->finish();
        stream.reset();
        co_return std::nullopt;
    }
    QCoro::Task<void> dispose() override { co_return; }

    std::shared_ptr<AudioByteStream> stream;
    bool failing = false;
};

struct KeptTalk {
    std::string burst;
    TalkieOpusPress press;
};

// `digest` is what the speaker announced in its finish, and `archive` is what the hearer could
// rebuild. The archive stays empty when the packets do not match that digest, so the two are kept
// apart.
struct HeardTalk {
    std::string author;
    std::optional<Bytes> digest;
    std::optional<Bytes> archive;
    std::size_t missingRanges = 0;
};

// Always active and willing to listen, so a refusal in these cases comes from the audio part or
// the conversation and not from the host. It keeps a talk only while the given check still holds,
// and that is how a cancelled press ends up in neither list.
class AudioHostScript final : public TalkieBleAudioHost {
public:
    bool active() const override { return true; }
    bool listenAllowed() const override { return true; }
    QCoro::Task<void> stopClips() override {
        ++clipStops;
        co_return;
    }
    QCoro::Task<void> retainOutgoing(std::string burst, TalkieOpusPress press, Check current) override {
        if (current()) kept.push_back({std::move(burst), std::move(press)});
        co_return;
    }
    QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                     std::shared_ptr<TalkieOpusReception> reception, Check current) override {
        if (!current()) co_return;
        // The missing ranges are read for every talk, also for one whose archive cannot be
        // rebuilt, so cases with a made-up digest can still compare them.
        HeardTalk talk{std::move(author), finish.digest(), std::nullopt, reception->missing().size()};
        try {
            talk.archive = reception->archive();
        } catch (const std::exception&) {
            // An end whose digest the packets do not give.
        }
        heard.push_back(std::move(talk));
        co_return;
    }
    void retainIncomingPackets(const std::string&, const TalkieBleSignal&, Check) override { ++packetCopies; }

    int clipStops = 0;
    int packetCopies = 0;
    std::vector<KeptTalk> kept;
    std::vector<HeardTalk> heard;
};

// One device: its microphone, its player and its audio part.
struct AudioSide {
    explicit AudioSide(VirtualTimerFactory& timers) {
        services.registerService(log.service());
        // The recorder only streams and writes no file, so the directory need not exist.
        microphone = std::make_unique<AudioRecordingService>(services, recorder, fixedAudioDirectory("/nonexistent"),
                                                             timers, [] { return 0; });
        // The handler keeps `this`, so a side must not move after construction. Both sides are
        // therefore plain members of the fixture.
        channels.setNativeHandler(kTalkiePcmChannel, [this](std::string method, Value arguments) {
            return answer(std::move(method), std::move(arguments));
        });
    }

    QCoro::Task<Value> answer(std::string method, Value arguments) {
        // The scripted player takes everything at once and answers with the number of samples. The
        // PCM is 16-bit, so 640 bytes count as 320 samples.
        if (method == "write") {
            const auto* pcm = arguments.map()->get("pcm").bytes();
            played += pcm->size() / 2;
            co_return Value(static_cast<std::int64_t>(pcm->size() / 2));
        }
        if (method == "open") ++opens;
        co_return Value(true);
    }

    test::LogCapture log;
    AppServices services;
    std::shared_ptr<ToneRecorder> recorder = std::make_shared<ToneRecorder>();
    std::unique_ptr<AudioRecordingService> microphone;
    std::shared_ptr<AudioRecordingLease> lease;
    PlatformChannels channels;
    int tokens = 0;
    // Each opening gets an owner token of its own with 24 characters: the first is "PcmOwner1"
    // followed by fifteen times "p". The counter in front of the padding keeps them apart.
    TalkiePcmOutput output{channels, true, [this] {
                               std::string token = "PcmOwner" + std::to_string(++tokens);
                               token.resize(24, 'p');
                               return token;
                           }};
    AudioHostScript host;
    // Refers to `output` and `host`, which are declared above it and so outlive it. It has to be
    // closed before it is reset, which TearDown does.
    std::unique_ptr<TalkieBleAudio> audio;
    transport::FeatureBroadcast<TalkieBleSignal> incoming;
    std::vector<TalkieBleSignal> sent;
    std::size_t played = 0;
    int opens = 0;
};

// Joins two sides: "aaa" is the speaker and the authority that grants turns, "bbb" is the hearer.
// A press opens a turn, `speak()` feeds the microphone, signals cross the air, and each side hands
// what it keeps to its host. Time is virtual, so nothing that waits on a timer moves until a case
// advances it.
class TalkieBleAudioTest : public test::AsyncTest {
protected:
    void SetUp() override {
        for (auto* side : {&speaker, &hearer}) {
            side->lease = side->microphone->acquireLease();
            ASSERT_TRUE(side->lease);
        }
        // Cases with a mode get only the leases from here. The derived fixture opens the parts
        // itself, since the mode has to create the speaker's part.
        if (withMode) return;
        open(speaker, hearer, "aaa", "bbb", true);
        open(hearer, speaker, "bbb", "aaa", false);
        for (auto* side : {&speaker, &hearer}) side->audio->setListening(true);
        // Leaves time for the listening tokens to cross, at 5 ms a signal. Without the hearer's
        // token the speaker could not press.
        advance(milliseconds(50));
        ASSERT_TRUE(speaker.audio->canSpeak());
    }

    void TearDown() override {
        // The mode goes first, because it uses the speaker's lease and channels, which are
        // released below. It also refers to the derived fixture's room, which is destroyed before
        // this class's members, so it cannot be left to the destructor.
        if (mode) {
            const auto closing = mode->close();
            EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
            mode.reset();
        }
        for (auto* side : {&speaker, &hearer}) {
            // The speaker has no part of its own when a mode ran it. The lease still has to be
            // given back before the microphone closes.
            if (!side->audio) {
                side->lease.reset();
                run(side->microphone->onClose());
                continue;
            }
            // Closing may wait on virtual time, so time is advanced until it has finished. Part,
            // lease and microphone then go in that order, each before the thing it uses.
            const auto closing = side->audio->close();
            advanceUntil([&] { return closing.isFinished(); });
            side->audio.reset();
            side->lease.reset();
            run(side->microphone->onClose());
        }
        AsyncTest::TearDown();
    }

    // The air between the two: 5 ms a signal.
    transport::TalkieBlePort portOf(AudioSide& self, AudioSide& other, bool authority,
                                    std::shared_ptr<bool> current = std::make_shared<bool>(true)) {
        transport::TalkieBlePort port;
        port.authority = authority;
        port.signals.listen = [&self](std::function<void(const TalkieBleSignal&)> onSignal,
                                      std::function<void()> onDone) {
            return self.incoming.listen(std::move(onSignal), std::move(onDone));
        };
        // The wish is checked once, on entry. The signal counts as sent at once but reaches the
        // other side 5 ms later, so `sent` can hold signals the peer has not heard yet. The
        // captures live in the port, which has to outlast a send under way.
        port.send = [this, &self, &other](TalkieBleSignal signal, std::chrono::microseconds,
                                          std::function<bool()> wanted) -> QCoro::Task<void> {
            if (!wanted()) throw StateError("Not wanted");
            self.sent.push_back(signal);
            co_await sleep(timers, milliseconds(5));
            other.incoming.publish(signal);
        };
        // Reads a shared flag, so a case can make a bound route stale by changing the flag it
        // passed in.
        port.current = [current] { return *current; };
        return port;
    }

    void open(AudioSide& self, AudioSide& other, const std::string& localId, const std::string& peerId,
              bool authority) {
        TalkieBleAudio::Setup setup;
        setup.localId = localId;
        setup.peerId = peerId;
        setup.lease = self.lease;
        setup.opusLibrary = ULVOX_OPUS_LIBRARY;
        self.audio = std::make_unique<TalkieBleAudio>(
            std::move(setup), portOf(self, other, authority), self.output,
            [this] { return std::chrono::microseconds(timers.now()); }, timers, self.host);
    }

    // Tests before each 10 ms step, so a condition that already holds costs no time. The default
    // limit is 30 seconds of virtual time, or 3,000 steps. A state that comes and goes within one
    // step is missed, so conditions should be ones that last.
    bool advanceUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(30'000)) {
        for (milliseconds spent{0}; spent < limit; spent += milliseconds(10)) {
            if (done()) return true;
            advance(milliseconds(10));
        }
        return done();
    }

    // The speaker's microphone hears `duration` of a 440 Hz tone.
    void speak(milliseconds duration) {
        for (milliseconds at{0}; at < duration; at += milliseconds(20)) {
            // Ends early once the recorder has stopped, so a case may ask for more speech than the
            // press can take.
            if (!speaker.recorder->stream) return;
            std::vector<std::int16_t> pcm(320);
            // Sixteen samples a millisecond: the block at 40 ms begins at sample 640. Counting on
            // from there keeps the tone's phase unbroken between blocks of 320 samples.
            const auto offset = at.count() * 16;
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                pcm[i] = static_cast<std::int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * 440.0 *
                                    (static_cast<double>(offset) + static_cast<double>(i)) / 16000));
            }
            // QByteArray copies the samples, so the block may go out of scope while the bytes are
            // still queued.
            Q_EMIT speaker.recorder->stream->bytes(
                QByteArray(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size() * 2)));
            advance(milliseconds(20));
        }
    }

    // Uses EXPECT because ASSERT works only in functions that return nothing. The check given to
    // the press reads `pressed` whenever it is asked.
    TalkieBleStart press() {
        const auto started = speaker.audio->start(false, [this] { return pressed; });
        EXPECT_TRUE(advanceUntil([&] { return started.isFinished(); }));
        return started.value();
    }

    bool pressed = true;
    // Read by SetUp, which GoogleTest calls after construction, so a derived fixture can still set
    // it in its constructor.
    bool withMode = false;
    AudioSide speaker{timers};
    AudioSide hearer{timers};
    std::unique_ptr<BleTalkieLive> mode;
};

TEST_F(TalkieBleAudioTest, ATenSecondPressEndsByItselfAndBothSidesKeepTheSameTalk) {
    ASSERT_EQ(press(), TalkieBleStart::granted);
    EXPECT_TRUE(speaker.audio->capturing());
    // Offers 400 ms more than a press may last and never calls finish, so the end has to come from
    // the part itself.
    speak(milliseconds(10'400));
    ASSERT_TRUE(advanceUntil([&] { return !speaker.audio->busy() && !hearer.audio->busy(); }));
    EXPECT_FALSE(speaker.audio->capturing());
    EXPECT_FALSE(speaker.audio->lastError());
    EXPECT_FALSE(hearer.audio->lastError());

    ASSERT_EQ(speaker.host.kept.size(), 1U);
    const auto& kept = speaker.host.kept[0].press;
    EXPECT_TRUE(kept.liveEnd);
    // Ten seconds of capture, not more.
    EXPECT_LE(kept.clip.packets.size(), 501U);
    // A packet holds 20 ms, so ten seconds are 500 packets. The upper bound leaves room for one
    // more, and the lower one for a few lost at the start or the end.
    EXPECT_GE(kept.clip.packets.size(), 490U);
    ASSERT_EQ(hearer.host.heard.size(), 1U);
    const auto& heard = hearer.host.heard[0];
    EXPECT_EQ(heard.author, "aaa");
    // The announced digest covers the clip's bytes, and the archive below is rebuilt from the
    // packets that crossed the air. Both together show that the two sides keep byte for byte the
    // same talk.
    EXPECT_EQ(heard.digest, crypto::sha256(kept.clip.bytes));
    ASSERT_TRUE(heard.archive);
    EXPECT_EQ(*heard.archive, kept.clip.bytes);
    EXPECT_GT(hearer.host.packetCopies, 0);
    EXPECT_GT(hearer.played, 0U);
    // Each side silences its clips once for the whole talk, and not again for each packet.
    EXPECT_EQ(hearer.host.clipStops, 1);
    EXPECT_EQ(speaker.host.clipStops, 1);
    // The hearer listens again with a fresh token.
    EXPECT_TRUE(advanceUntil([&] { return speaker.audio->canSpeak(); }));
}

TEST_F(TalkieBleAudioTest, ACancelledPressIsNotKept) {
    ASSERT_EQ(press(), TalkieBleStart::granted);
    speak(milliseconds(1'000));
    // The check answers false, which marks the press as not wanted any more. The part still has to
    // end the turn and free itself, but the host must not keep the talk.
    const auto finished = speaker.audio->finish([] { return false; });
    ASSERT_TRUE(advanceUntil([&] { return finished.isFinished(); }));
    finished.value();
    EXPECT_TRUE(speaker.host.kept.empty());
    EXPECT_FALSE(speaker.audio->sending());
    EXPECT_FALSE(speaker.audio->locked());
}

TEST_F(TalkieBleAudioTest, AMicrophoneThatFailsLeavesThePartFreeForTheNextPress) {
    speaker.recorder->failing = true;
    const auto started = speaker.audio->start(false, [] { return true; });
    ASSERT_TRUE(advanceUntil([&] { return started.isFinished(); }));
    // The failure may show as a failed result or as an answer other than granted. The failed case
    // is tested first, so `value()` is asked only of a result that did not fail.
    const bool refused = started.isFailed() || started.value() != TalkieBleStart::granted;
    EXPECT_TRUE(refused);
    ASSERT_TRUE(advanceUntil([&] { return !speaker.audio->busy(); }));
    // The grant came before the microphone failed, so both the part and its conversation have to
    // let go of the turn. Otherwise the next press would find it taken.
    EXPECT_FALSE(speaker.audio->sending());
    EXPECT_FALSE(speaker.audio->conversation().sending());
    // The turn was given up: the hearer may listen again and the speaker
    // press once more.
    speaker.recorder->failing = false;
    ASSERT_TRUE(advanceUntil([&] { return speaker.audio->canSpeak(); }));
    EXPECT_EQ(press(), TalkieBleStart::granted);
}

// The case plays the speaker's part by publishing straight into the hearer, which allows packets
// that a real press would not produce.
TEST_F(TalkieBleAudioTest, AHeardBurstHoldsPacketsUpToTheProfilesSizeOnly) {
    struct Case {
        std::size_t packetBytes;
        std::size_t missingRanges;
    };
    // A packet of 23 bytes is held. One of 24 can still be sent in a signal, but the hearer does
    // not keep it, so its slot counts as one missing range.
    const std::vector<Case> cases = {{23, 0}, {24, 1}};
    for (const auto& item : cases) {
        ASSERT_TRUE(advanceUntil([&] { return hearer.audio->conversation().listenerToken().has_value(); }));
        TalkieBleSignalFields turn;
        // A turn is tied to the token the hearer gives out at present. That token changes from
        // turn to turn, so each pass waits for one and reads it anew.
        turn.listener = *hearer.audio->conversation().listenerToken();
        turn.burst = newToken();
        hearer.incoming.publish(TalkieBleSignal(Method::grant, turn));
        TalkieBleSignalFields audio = turn;
        audio.sequence = 0;
        audio.packets = {Bytes(item.packetBytes, 0x08)};
        hearer.incoming.publish(TalkieBleSignal(Method::audio, audio));
        TalkieBleSignalFields end = turn;
        // The finish counts packets: with the single packet in slot 0 the count is 1, and 320
        // samples are its 20 ms.
        end.sequence = 1;
        end.samples = 320;
        end.lookahead48k = 0;
        // Not the digest of these packets. The host notes the talk even when no archive can be
        // made, and only the missing ranges are compared here.
        end.digest = Bytes(32, 1);
        const auto before = hearer.host.heard.size();
        hearer.incoming.publish(TalkieBleSignal(Method::finish, end));
        ASSERT_TRUE(advanceUntil([&] { return hearer.host.heard.size() == before + 1; })) << item.packetBytes;
        EXPECT_EQ(hearer.host.heard.back().missingRanges, item.missingRanges) << item.packetBytes;
        ASSERT_TRUE(advanceUntil([&] { return !hearer.audio->busy(); })) << item.packetBytes;
    }
}

// What a contact can make the hearer hold for one burst: 529 packet slots
// and 160,000 samples. At the bounds the hearer takes them (a packet in slot
// 528 is held, so an end announcing fewer packets no longer fits the burst);
// one past, no such signal can be made or read.
TEST_F(TalkieBleAudioTest, AHeardBurstHoldsUpTo529PacketSlotsAnd160000Samples) {
    // `extraSlot` adds one packet beyond those the finish announces, and `heard` says whether the
    // host should receive the talk.
    struct Case {
        const char* what;
        std::int64_t packets;
        std::optional<std::int64_t> extraSlot;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"160,000 samples in 500 packets", 500, std::nullopt, true},
        {"a packet in slot 528", 500, 528, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        ASSERT_TRUE(advanceUntil([&] { return hearer.audio->conversation().listenerToken().has_value(); }));
        TalkieBleSignalFields turn;
        turn.listener = *hearer.audio->conversation().listenerToken();
        turn.burst = newToken();
        hearer.incoming.publish(TalkieBleSignal(Method::grant, turn));
        // Publishes `count` packets in one signal, the first of them in slot `first` and the rest
        // in the slots after it.
        const auto group = [&](std::int64_t first, std::int64_t count) {
            TalkieBleSignalFields audio = turn;
            audio.sequence = first;
            audio.packets.assign(static_cast<std::size_t>(count), Bytes(23, 0x08));
            hearer.incoming.publish(TalkieBleSignal(Method::audio, audio));
        };
        // Sixteen packets a signal: 500 packets make 31 full groups and a last one of 4, starting
        // at slot 496.
        for (std::int64_t first = 0; first < item.packets; first += 16) {
            group(first, std::min<std::int64_t>(16, item.packets - first));
        }
        if (item.extraSlot) group(*item.extraSlot, 1);
        TalkieBleSignalFields end = turn;
        end.sequence = item.packets;
        // At 320 samples a packet, 500 packets come to exactly 160,000 samples, so the first case
        // meets the bound without passing it.
        end.samples = 160'000;
        end.lookahead48k = 0;
        end.digest = Bytes(32, 1);
        const auto before = hearer.host.heard.size();
        hearer.incoming.publish(TalkieBleSignal(Method::finish, end));
        // A fixed wait, because one of the cases expects that nothing arrives and so has no
        // condition to wait for.
        advance(milliseconds(100));
        if (item.heard) {
            ASSERT_EQ(hearer.host.heard.size(), before + 1);
            EXPECT_EQ(hearer.host.heard.back().missingRanges, 0U);
        } else {
            EXPECT_EQ(hearer.host.heard.size(), before);
            // The refused finish gave the host nothing. The cancel names the same listener and
            // burst, so that turn is over before the wait for an idle hearer.
            hearer.incoming.publish(TalkieBleSignal(Method::cancel, turn));
        }
        ASSERT_TRUE(advanceUntil([&] { return !hearer.audio->busy(); }));
    }

    TalkieBleSignalFields past;
    past.listener = newToken();
    past.burst = newToken();
    TalkieBleSignalFields slot = past;
    // Slots count from 0, so 528 is the last of the 529 and 529 is the first one outside.
    slot.sequence = 529;
    slot.packets = {Bytes(23, 0x08)};
    EXPECT_THROW(TalkieBleSignal(Method::audio, slot), FormatError);
    TalkieBleSignalFields samples = past;
    // 500 packets hold only 160,000 samples, so one more sample needs a 501st packet. With the
    // count right, the sample bound is left as the reason for the throw.
    samples.sequence = 501;
    samples.samples = 160'001;
    samples.lookahead48k = 0;
    samples.digest = Bytes(32, 1);
    EXPECT_THROW(TalkieBleSignal(Method::finish, samples), FormatError);
}

TEST_F(TalkieBleAudioTest, ASecondTalkRetiresTheFirstBurstAndIsHeardInFull) {
    for (int talk = 1; talk <= 2; ++talk) {
        // A listening token serves one turn, so the second press has to wait until the hearer's
        // new token has arrived.
        ASSERT_TRUE(advanceUntil([&] { return speaker.audio->canSpeak(); })) << talk;
        ASSERT_EQ(press(), TalkieBleStart::granted) << talk;
        EXPECT_TRUE(speaker.audio->capturing()) << talk;
        speak(milliseconds(400));
        const auto finished = speaker.audio->finish([] { return true; });
        ASSERT_TRUE(advanceUntil([&] { return finished.isFinished(); })) << talk;
        ASSERT_TRUE(advanceUntil([&] { return hearer.host.heard.size() == static_cast<std::size_t>(talk); })) << talk;
        ASSERT_TRUE(advanceUntil([&] { return !hearer.audio->receiving(); })) << talk;
    }
    // The first burst, played out, was closed when the second was granted.
    EXPECT_EQ(hearer.audio->retiringBursts(), 0U);
    // One opening of the native player for each talk: the second burst does not go on in the first
    // one's player.
    EXPECT_EQ(hearer.opens, 2);
    // Both lists are in the order of the talks, so equal positions compare the same talk on the
    // two sides.
    EXPECT_EQ(hearer.host.heard[0].digest, crypto::sha256(speaker.host.kept[0].press.clip.bytes));
    EXPECT_EQ(hearer.host.heard[1].digest, crypto::sha256(speaker.host.kept[1].press.clip.bytes));
    EXPECT_FALSE(hearer.audio->lastError());
}

TEST_F(TalkieBleAudioTest, AFinishBeforeTheCaptureGivesTheRequestUpAndWaitsForTheStart) {
    // The hearer asks the authority; its finish comes while it waits.
    ASSERT_TRUE(advanceUntil([&] { return hearer.audio->canSpeak(); }));
    const auto started = hearer.audio->start(false, [] { return true; });
    // The hearer is not the authority, so its request has to cross the air and be answered. No
    // time has passed yet, which leaves the start open for the finish to overtake.
    ASSERT_FALSE(started.isFinished());
    const auto finished = hearer.audio->finish([] { return true; });
    // Both have to end: the finish gives the request up, and the waiting start must still get its
    // answer.
    ASSERT_TRUE(advanceUntil([&] { return finished.isFinished() && started.isFinished(); }));
    finished.value();
    EXPECT_EQ(started.value(), TalkieBleStart::withdrawn);
    EXPECT_FALSE(hearer.audio->sending());
    EXPECT_TRUE(hearer.host.kept.empty());
    // The authority must not stay in a turn for a speaker who has gone.
    EXPECT_FALSE(speaker.audio->receiving());
}

TEST_F(TalkieBleAudioTest, HearingOffRetiresTheHeardBurstAndEndsTheSpeakersTurn) {
    ASSERT_EQ(press(), TalkieBleStart::granted);
    speak(milliseconds(400));
    ASSERT_TRUE(advanceUntil([&] { return hearer.audio->audible(); }));
    hearer.audio->setListening(false);
    EXPECT_FALSE(hearer.audio->listening());
    // Switching off clears `listening()` at once, but the heard burst is closed over time, so the
    // case waits until no burst is left, neither receiving nor retiring.
    ASSERT_TRUE(advanceUntil([&] { return !hearer.audio->receiving() && hearer.audio->retiringBursts() == 0; }));
    // The withdrawn token ends the turn that spoke into it.
    ASSERT_TRUE(advanceUntil([&] { return !speaker.audio->conversation().sending(); }));
    EXPECT_FALSE(speaker.audio->conversation().remoteReady());
    // The turn is already gone by now. The finish still has to complete, as the press that started
    // it will call it in any case.
    const auto finished = speaker.audio->finish([] { return true; });
    ASSERT_TRUE(advanceUntil([&] { return finished.isFinished(); }));
    EXPECT_TRUE(hearer.host.heard.empty());
    // Without a token from the hearer there is nothing to speak into, so no new press is possible.
    EXPECT_FALSE(speaker.audio->canSpeak());
}

TEST_F(TalkieBleAudioTest, AHeldPressIsBusyForTheHearerAndItsRefusedEndKeepsNothing) {
    // The hearer asked while the speaker's turn runs: busy, nothing sent.
    ASSERT_EQ(press(), TalkieBleStart::granted);
    // Gives the grant time to cross the air, so the hearer knows of the running turn before it
    // asks.
    advance(milliseconds(20));
    const auto asked = hearer.audio->start(false, [] { return true; });
    // Finished without any time passing: the hearer refuses from its own state and does not ask
    // the authority.
    ASSERT_TRUE(asked.isFinished());
    EXPECT_EQ(asked.value(), TalkieBleStart::busy);
    speak(milliseconds(400));
    ASSERT_TRUE(advanceUntil([&] { return hearer.host.packetCopies > 0; }));

    // An end that contradicts the packets already heard.
    const auto found = std::find_if(speaker.sent.begin(), speaker.sent.end(),
                                    [](const TalkieBleSignal& signal) { return signal.method() == Method::grant; });
    ASSERT_NE(found, speaker.sent.end());
    // Copied, because `sent` may grow and move its elements while time advances below.
    const auto grant = *found;
    TalkieBleSignalFields fields;
    fields.listener = grant.listener();
    fields.burst = grant.burst();
    // Announces one packet although several of the 400 ms have already been heard. The listener
    // and burst are the real ones, so only the count contradicts the turn.
    fields.sequence = 1;
    fields.samples = 320;
    fields.lookahead48k = 0;
    fields.digest = Bytes(32, 9);
    hearer.incoming.publish(TalkieBleSignal(Method::finish, fields));
    advance(milliseconds(20));
    EXPECT_TRUE(hearer.host.heard.empty());
    EXPECT_FALSE(hearer.audio->conversation().receiving());

    const auto finished = speaker.audio->finish([] { return true; });
    ASSERT_TRUE(advanceUntil([&] { return finished.isFinished(); }));
    // The refusal is the hearer's own affair: the speaker's finish still completes and its talk is
    // kept.
    EXPECT_EQ(speaker.host.kept.size(), 1U);
    ASSERT_TRUE(advanceUntil([&] { return !hearer.audio->busy(); }));
    // The refused end still closed the heard turn, so the true one that
    // follows belongs to no turn: the hearer keeps nothing of it.
    EXPECT_TRUE(hearer.host.heard.empty());
}

// The room of the speaker's mode.
class ModeRoomScript final : public BleTalkieLiveRoom {
public:
    // The answer tells the mode whether the talk was really kept, and only a true one may raise
    // `keptTalks()`.
    QCoro::Task<bool> retainOutgoing(std::string, Bytes archive, Check current) override {
        if (!current()) co_return false;
        archives.push_back(std::move(archive));
        co_return true;
    }
    QCoro::Task<void> retainIncoming(std::string, TalkieBleSignal, std::shared_ptr<TalkieOpusReception>,
                                     Check) override {
        co_return;
    }
    void retainIncomingPackets(const std::string&, const TalkieBleSignal&, Check) override {}
    bool canListen() override { return true; }
    bool allowed() override { return allowedNow; }
    // Hands out whatever route stands now. The mode asks through `synchronize()`, so a changed
    // `route` takes effect only at such a pass.
    std::optional<transport::TalkieBlePort> port() override { return route; }
    QCoro::Task<void> stopClips() override { co_return; }

    bool allowedNow = true;
    std::optional<transport::TalkieBlePort> route;
    std::vector<Bytes> archives;
};

// The mode runs the speaker's side and creates its audio part from the room's route, while the
// hearer stays a bare part as in the base fixture. The cases change the room or the route and then
// call `synchronize()`.
class BleTalkieLiveTest : public TalkieBleAudioTest {
protected:
    BleTalkieLiveTest() { withMode = true; }

    void SetUp() override {
        TalkieBleAudioTest::SetUp();
        // The route has to stand before the first `synchronize()`, which finds nothing to bind
        // without one. Its flag is shared, so a case can make it stale later.
        room.route = portOf(speaker, hearer, true, routeCurrent);
        mode = std::make_unique<BleTalkieLive>(setup(), room);
        mode->synchronize();
        ASSERT_TRUE(mode->bound());
        // Opened without listening, so each case begins with no token from the contact and decides
        // itself when there is one.
        open(hearer, speaker, "bbb", "aaa", false);
        mode->setListening(true);
        advance(milliseconds(50));
    }

    BleTalkieLiveSetup setup() {
        BleTalkieLiveSetup made;
        made.localId = "aaa";
        made.peerId = "bbb";
        made.lease = speaker.lease;
        made.opusLibrary = ULVOX_OPUS_LIBRARY;
        // The mode gets the channels, not an output, so its player is answered by the speaker's
        // scripted handler.
        made.channels = &speaker.channels;
        made.timers = &timers;
        made.clock = [this] { return std::chrono::microseconds(timers.now()); };
        return made;
    }

    bool started(bool locked) {
        const auto starting = mode->start(locked);
        EXPECT_TRUE(advanceUntil([&] { return starting.isFinished(); }));
        return starting.value();
    }

    // Advances virtual time until the result is there. An ASSERT that fails here leaves this
    // helper only.
    void finished(const SharedResult<void>& result) {
        ASSERT_TRUE(advanceUntil([&] { return result.isFinished(); }));
        result.value();
    }

    std::shared_ptr<bool> routeCurrent = std::make_shared<bool>(true);
    ModeRoomScript room;
};

TEST_F(BleTalkieLiveTest, TheSystemHereHasNoBluetoothLiveMode) {
    // The factory gives null on the system the tests run on, which is why the fixture constructs
    // the mode directly.
    EXPECT_EQ(createBleTalkieLive(setup(), room), nullptr);
}

TEST_F(BleTalkieLiveTest, APressNeedsTheContactsTokenAndAKeptTalkIsCounted) {
    // The contact does not listen yet: nothing to speak into.
    EXPECT_FALSE(mode->canSpeak());
    // Refused, but still answered: a start without a token must not wait for one to come.
    EXPECT_FALSE(started(false));
    hearer.audio->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));

    // A locked press ignores the release and ends with finish.
    ASSERT_TRUE(started(true));
    EXPECT_TRUE(mode->locked());
    speak(milliseconds(500));
    finished(mode->release());
    // The release has completed and yet the press goes on, because it was locked.
    EXPECT_TRUE(mode->sending());
    EXPECT_TRUE(mode->connected());
    finished(mode->finish());
    EXPECT_FALSE(mode->sending());
    EXPECT_EQ(mode->keptTalks(), 1);
    ASSERT_EQ(room.archives.size(), 1U);

    // A cancelled press is not kept.
    ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));
    ASSERT_TRUE(started(false));
    speak(milliseconds(300));
    finished(mode->cancel());
    // Still the count from the first talk: the cancelled press ended without being offered as
    // kept.
    EXPECT_EQ(mode->keptTalks(), 1);
    EXPECT_FALSE(mode->lastError());
}

TEST_F(BleTalkieLiveTest, AChangedRouteWaitsForTheCaptureToEnd) {
    hearer.audio->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));
    ASSERT_TRUE(started(false));
    speak(milliseconds(300));
    // Kept only to compare addresses, which shows whether `synchronize()` replaced the part under
    // the running capture.
    const auto* first = mode->audio();
    // The old route goes stale and a new one stands.
    *routeCurrent = false;
    // Without a flag passed in, the port gets a new one that is true. The old route stays stale
    // while this one is current.
    room.route = portOf(speaker, hearer, true);
    mode->synchronize();
    advance(milliseconds(20));
    // A stale route alone does not cut a capture off: the part stays, still records and is not yet
    // retiring.
    EXPECT_EQ(mode->audio(), first);
    EXPECT_FALSE(mode->retiring());
    EXPECT_TRUE(mode->audio()->capturing());

    // Its end withdraws the old part; the next pass binds the new route.
    finished(mode->finish());
    // The stale part goes by itself once the capture is over. Nothing is bound in its place until
    // the next `synchronize()`.
    ASSERT_TRUE(advanceUntil([&] { return !mode->bound(); }));
    EXPECT_FALSE(mode->retiring());
    mode->synchronize();
    EXPECT_TRUE(mode->bound());
    EXPECT_TRUE(mode->audio()->conversation().current());
}

TEST_F(BleTalkieLiveTest, LiveTalkNoLongerAllowedWithdrawsAtOnceEvenDuringACapture) {
    hearer.audio->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return mode->canSpeak(); }));
    ASSERT_TRUE(started(false));
    speak(milliseconds(300));
    room.allowedNow = false;
    mode->synchronize();
    // Unlike a changed route, a lost permission does not wait for the capture. The part is already
    // retiring when the call returns, and the mode stays busy until it has closed.
    EXPECT_TRUE(mode->retiring());
    EXPECT_FALSE(mode->available());
    EXPECT_TRUE(mode->busy());
    ASSERT_TRUE(advanceUntil([&] { return !mode->bound(); }));
    EXPECT_FALSE(mode->retiring());
    // Withdrawing is an ordinary end, so the capture that was cut off leaves no error behind.
    EXPECT_FALSE(mode->lastError());
    // Not allowed: nothing binds, and nothing of the press is kept.
    mode->synchronize();
    EXPECT_FALSE(mode->bound());
    EXPECT_EQ(mode->keptTalks(), 0);
    EXPECT_FALSE(started(false));
}

}  // namespace
}  // namespace ulvox
