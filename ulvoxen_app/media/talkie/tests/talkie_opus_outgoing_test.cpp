// The outgoing live voice of a press on virtual time: the microphone lease
// of a real recording service over a scripted PCM recorder, a tone pushed
// in 20 ms chunks, and a transmit whose speed each case chooses.
#include "ulvoxen_app/media/talkie/talkie_opus_outgoing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/talkie/tests/talkie_pcm_bed.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

// Both ids are 24 characters long; the last case in this file shows that a shorter listener id is
// refused by the constructor.
const std::string kListener = "ListenerListenerListener";
const std::string kBurst = "BurstBurstBurstBurstBurs";

// Opening a stream and stopping it do the real work here; permission can be made to wait, and the
// remaining calls finish at once without effect.
class PcmRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override {
        if (!permission) co_return true;
        // The shared result is copied into the coroutine before waiting, so the wait does not
        // depend on the member staying as it is.
        const auto answer = *permission;
        co_return co_await answer;
    }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        stream = std::make_shared<AudioByteStream>();
        // The member keeps its own reference to the stream that is handed out, because speak()
        // pushes the tone into it.
        auto started = stream;
        co_return started;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // The stream is ended before the reference is dropped, so its listener learns of the end.
        // A null stream afterwards is how a case sees that the microphone was given back.
        if (stream) stream->finish();
        stream.reset();
        co_return std::nullopt;
    }
    QCoro::Task<void> dispose() override { co_return; }

    std::optional<SharedResult<bool>> permission;
    std::shared_ptr<AudioByteStream> stream;
};


// A snapshot of one signal, taken when its transmit begins. A signal that carries no sequence is
// noted as -1.
struct Sent {
    TalkieBleMethod method;
    std::int64_t sequence = 0;
    std::size_t packets = 0;
    std::size_t wireBytes = 0;
    std::chrono::microseconds lifetime{0};
    milliseconds at{0};
    std::optional<Bytes> digest;
};

class TalkieOpusOutgoingTest : public test::AsyncTest {
protected:
    // The members are already built when this body runs, so the recording service receives the
    // registry before the log service is in it.
    TalkieOpusOutgoingTest() { services.registerService(log.service()); }
    ~TalkieOpusOutgoingTest() override {
        // The outgoing voice goes first: its callbacks write into sentSignals and failures, which
        // are declared after it and would otherwise be destroyed before it. The lease follows, and
        // only then is the service closed.
        outgoing.reset();
        lease.reset();
        test::runTask(service->onClose());
    }

    void makeOutgoing() {
        // Replaces whatever lease the fixture held. When none is granted the assertion ends this
        // helper and outgoing stays null.
        lease = service->acquireLease();
        ASSERT_TRUE(lease);
        TalkieOpusOutgoing::Collaborators collaborators;
        collaborators.clock = [this] { return std::chrono::microseconds(timers.now()); };
        collaborators.failed = [this](std::exception_ptr failure) { failures.push_back(failure); };
        collaborators.current = [this] { return wanted; };
        collaborators.floor = [this] { return holdsFloor; };
        collaborators.transmit = [this](TalkieBleSignal signal,
                                        std::chrono::microseconds lifetime) -> QCoro::Task<bool> {
            Sent sent{signal.method(),
                      signal.sequence().value_or(-1),
                      signal.packets().size(),
                      signal.toWire().size(),
                      lifetime,
                      timers.now(),
                      signal.digest()};
            // Noted before the simulated delay, so the recorded time is when the transmit began,
            // not when the link answered.
            sentSignals.push_back(sent);
            // Holding back the answer is how a slow link is played: the transmit stays in flight
            // for linkDelay of virtual time.
            if (linkDelay > milliseconds::zero()) co_await sleep(timers, linkDelay);
            co_return true;
        };
        outgoing = std::make_unique<TalkieOpusOutgoing>(kListener, lease, std::move(collaborators), kBurst, timers,
                                                        ULVOX_OPUS_LIBRARY);
    }

    // Speaks `milliseconds` of tone in 20 ms chunks on virtual time.
    void speak(int duration, int fromSample = 0) {
        // Each chunk is 320 samples, or 640 bytes, for 20 ms. At 16 samples per millisecond the
        // chunk at 40 ms starts at tone sample 640, and fromSample lets a second call continue the
        // tone where the first stopped.
        for (int at = 0; at < duration; at += 20) {
            ASSERT_TRUE(recorder->stream);
            const auto pcm = test::toneSamples(320, fromSample + at * 16);
            // QByteArray copies the samples, so the chunk stays valid after pcm goes out of scope.
            QByteArray chunk(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size() * 2));
            // The chunk is delivered before time moves, so it arrives at the start of its 20 ms.
            Q_EMIT recorder->stream->bytes(chunk);
            advance(milliseconds(20));
        }
    }

    std::vector<Sent> sentOf(TalkieBleMethod method) const {
        std::vector<Sent> found;
        for (const auto& sent : sentSignals) {
            if (sent.method == method) found.push_back(sent);
        }
        return found;
    }

    test::LogCapture log;
    AppServices services;
    std::shared_ptr<PcmRecorder> recorder = std::make_shared<PcmRecorder>();
    AudioDirectory folders = fixedAudioDirectory("/nonexistent");
    std::unique_ptr<AudioRecordingService> service =
        std::make_unique<AudioRecordingService>(services, recorder, folders, timers, [] { return 0; });
    std::shared_ptr<AudioRecordingLease> lease;
    std::unique_ptr<TalkieOpusOutgoing> outgoing;
    std::vector<Sent> sentSignals;
    std::vector<std::exception_ptr> failures;
    milliseconds linkDelay{0};
    // Read through the callbacks each time they are asked, so a case can change either flag in the
    // middle of a press.
    bool wanted = true;
    bool holdsFloor = true;
};

TEST_F(TalkieOpusOutgoingTest, OnAFastLinkFullBatchesGoAsTheyFillAndTheRestOnFinish) {
    makeOutgoing();
    ASSERT_TRUE(run(test::awaitResult(outgoing->start())));
    speak(1000);
    auto audio = sentOf(TalkieBleMethod::audio);
    // 1000 ms gives 50 chunks of 20 ms, enough for three batches of 16 packets; what remains is
    // too little for a fourth and waits for the finish.
    ASSERT_EQ(audio.size(), 3U);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // The sequence is the index of a batch's first packet: 0, 16 and 32.
        EXPECT_EQ(audio[i].sequence, static_cast<std::int64_t>(16 * i));
        EXPECT_EQ(audio[i].packets, 16U);
        EXPECT_LE(audio[i].wireBytes, TalkieOpusOutgoing::kMaxAudioSignalBytes);
        EXPECT_LE(audio[i].lifetime, TalkieOpusOutgoing::kBatchLifetime);
        EXPECT_GT(audio[i].lifetime, std::chrono::microseconds::zero());
    }
    // The last batch waits for the pace after the third.
    const auto finishing = outgoing->finish();
    // A batch of 16 packets stands for 16 * 20 = 320 ms of sound, and the final batch keeps that
    // distance from the third even though the press has ended.
    advance(milliseconds(320));
    ASSERT_TRUE(finishing.isFinished());
    const auto press = finishing.value();
    ASSERT_TRUE(press);
    EXPECT_TRUE(press->liveEnd);
    // 1000 ms at 16 samples per millisecond.
    EXPECT_EQ(press->clip.samples, 16000);
    audio = sentOf(TalkieBleMethod::audio);
    ASSERT_EQ(audio.size(), 4U);
    EXPECT_EQ(audio[3].sequence, 48);
    EXPECT_EQ(audio[3].at, audio[2].at + milliseconds(320));
    // The last batch starts at packet 48 and reaches exactly to the end of the clip, so nothing
    // was skipped or sent twice.
    EXPECT_EQ(48 + audio[3].packets, press->clip.packets.size());
    const auto finish = sentOf(TalkieBleMethod::finish);
    ASSERT_EQ(finish.size(), 1U);
    // In a finish signal the sequence is the number of packets in the whole clip, and the digest
    // covers the bytes of the finished archive.
    EXPECT_EQ(finish[0].sequence, static_cast<std::int64_t>(press->clip.packets.size()));
    EXPECT_EQ(finish[0].digest, crypto::sha256(press->clip.bytes));
    EXPECT_EQ(finish[0].lifetime, TalkieOpusOutgoing::kFinishLifetime);
    EXPECT_EQ(sentSignals.back().method, TalkieBleMethod::finish);
    // The archive is read back to show that the bytes behind the digest hold the full press.
    EXPECT_EQ(readTalkieOpusArchive(press->clip.bytes, 169024).samples, 16000);
    EXPECT_TRUE(failures.empty());
    run(test::awaitResult(outgoing->close()));
}

TEST_F(TalkieOpusOutgoingTest, WhenTheLinkIsSlowerThanThePaceStaleBatchesAreDropped) {
    // One transmit takes 1000 ms while a batch fills every 320 ms, so about three batches fill
    // during each transmit.
    linkDelay = milliseconds(1000);
    makeOutgoing();
    ASSERT_TRUE(run(test::awaitResult(outgoing->start())));
    speak(2000);
    const auto during = sentOf(TalkieBleMethod::audio);
    // One write in flight at a time, a second apart: batches in between
    // expire or are overtaken.
    ASSERT_GE(during.size(), 2U);
    // Two seconds of speech fill six batches (100 packets / 16), but with a second for each
    // transmit at most three can begin.
    EXPECT_LE(during.size(), 3U);
    EXPECT_GT(outgoing->droppedBatches(), 0U);
    for (std::size_t i = 1; i < during.size(); ++i) {
        EXPECT_GE(during[i].at - during[i - 1].at, milliseconds(1000));
        // Consecutive batches would differ by exactly 16; a larger step proves that at least one
        // batch between them was left out.
        EXPECT_GT(during[i].sequence, during[i - 1].sequence + 16);
    }
    auto finishing = outgoing->finish();
    // Leaves time for three transmits of a second each, one after the other.
    advance(milliseconds(3000));
    ASSERT_TRUE(finishing.isFinished());
    const auto press = finishing.value();
    ASSERT_TRUE(press);
    // The finish signal still names the whole clip.
    const auto finish = sentOf(TalkieBleMethod::finish);
    ASSERT_EQ(finish.size(), 1U);
    EXPECT_EQ(finish[0].digest, crypto::sha256(press->clip.bytes));
    // Dropping concerns the live signals only: the clip keeps all 2000 * 16 samples.
    EXPECT_EQ(press->clip.samples, 32000);
    run(test::awaitResult(outgoing->close()));
}

TEST_F(TalkieOpusOutgoingTest, TheFloorLostMidPressKeepsTheClipAndSendsNothingMore) {
    makeOutgoing();
    ASSERT_TRUE(run(test::awaitResult(outgoing->start())));
    // 400 ms gives about 20 packets: one full batch goes out and the rest are still waiting when
    // the floor is lost.
    speak(400);
    ASSERT_EQ(sentOf(TalkieBleMethod::audio).size(), 1U);
    holdsFloor = false;
    // The tone continues at sample 6400, and both parts together make the 16000 samples expected
    // of the clip.
    speak(600, 400 * 16);
    const auto press = run(test::awaitResult(outgoing->finish()));
    ASSERT_TRUE(press);
    EXPECT_TRUE(outgoing->muted());
    // The clip is returned all the same, but liveEnd is false because no finish signal went out.
    EXPECT_FALSE(press->liveEnd);
    EXPECT_EQ(press->clip.samples, 16000);
    EXPECT_EQ(sentOf(TalkieBleMethod::audio).size(), 1U);
    EXPECT_TRUE(sentOf(TalkieBleMethod::finish).empty());
    run(test::awaitResult(outgoing->close()));
}

TEST_F(TalkieOpusOutgoingTest, ReleasedWhileTheMicrophoneOpensLeavesNoClipAndNoSignal) {
    // An unanswered permission request keeps start() waiting until the case completes it.
    recorder->permission = SharedResult<bool>();
    makeOutgoing();
    auto starting = outgoing->start();
    settle();
    EXPECT_FALSE(starting.isFinished());
    // The release comes while start() is still waiting. It has to be remembered, so that the
    // permission granted afterwards does not begin a press nobody holds any more.
    auto finishing = outgoing->finish();
    recorder->permission->complete(true);
    settle();
    advance(milliseconds(100));
    ASSERT_TRUE(finishing.isFinished());
    EXPECT_FALSE(finishing.value());
    ASSERT_TRUE(starting.isFinished());
    // A failed start becomes true here and fails the check, so start() must end normally and
    // answer false. The test also avoids reading the value of a failed result.
    EXPECT_FALSE(starting.isFailed() ? true : starting.value());
    EXPECT_TRUE(sentSignals.empty());
    run(test::awaitResult(outgoing->close()));
}

TEST_F(TalkieOpusOutgoingTest, FinishAfterCloseGivesNothingAndSendsNothingMore) {
    makeOutgoing();
    ASSERT_TRUE(run(test::awaitResult(outgoing->start())));
    // 200 ms is about 10 packets, short of a batch of 16, so nothing has been sent when the close
    // comes.
    speak(200);
    run(test::awaitResult(outgoing->close()));
    EXPECT_TRUE(outgoing->retired());
    EXPECT_FALSE(run(test::awaitResult(outgoing->finish())));
    EXPECT_TRUE(sentSignals.empty());
    // The microphone was given back.
    EXPECT_FALSE(recorder->stream);
}

TEST_F(TalkieOpusOutgoingTest, InvalidIdsAndAStreamThatNeverStarted) {
    lease = service->acquireLease();
    // The collaborators are left empty because the id is refused before any of them is needed.
    EXPECT_THROW(TalkieOpusOutgoing("short", lease, {}, kBurst, timers, ULVOX_OPUS_LIBRARY), ArgumentError);
    // Given up first, since makeOutgoing() takes a lease of its own and fails the assertion when
    // it gets none.
    lease.reset();
    makeOutgoing();
    // Without a start there is no clip to return, and finishing must still end instead of waiting
    // for a microphone.
    EXPECT_FALSE(run(test::awaitResult(outgoing->finish())));
    run(test::awaitResult(outgoing->close()));
    EXPECT_TRUE(sentSignals.empty());
}

}  // namespace
}  // namespace ulvox
