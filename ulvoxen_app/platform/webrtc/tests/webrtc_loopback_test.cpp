// Two real peers on GStreamer's webrtcbin, in a network namespace that holds
// nothing but lo, ICE on 127.0.0.1 only, capturing from the test sources:
// a one-way Opus burst whose listener counts received bytes, and its
// candidates, every one of which passes the policy and names 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QCoreApplication>

#include "test_support/async_test.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

namespace ulvox::test {
namespace {

// Both peers of a test share this one adapter. The timer factory is declared first because the
// adapter's constructor takes it, and so it also outlives the adapter.
class WebRtcLoopbackTest : public ::testing::Test {
protected:
    SystemTimerFactory timers;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
};

// Carries candidates from one peer to the other as the caller's signalling would.
void wire(LocalAudioPeer& from, LocalAudioPeer& to, std::vector<std::string>& seen) {
    // With `to` as context object the connection ends when either peer is destroyed. `seen` is
    // held by reference, and calling this once per direction with the same list gathers the
    // candidates of both peers.
    QObject::connect(&from, &LocalAudioPeer::published, &to, [&to, &seen](const LocalAudioEvent& event) {
        if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
            seen.push_back(candidate->candidate);
            to.addCandidate(candidate->candidate, candidate->mid, candidate->mediaLineIndex);
        }
    });
}

void expectLoopbackCandidates(const std::vector<std::string>& candidates) {
    // The loop below would accept an empty list, so emptiness is a failure of its own.
    EXPECT_FALSE(candidates.empty());
    for (const auto& candidate : candidates) {
        EXPECT_TRUE(LocalMediaPolicy::acceptsCandidate(candidate, true)) << candidate;
        EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
    }
}

// Polls every 100 ms for about 30 s and returns the first frame count strictly above `above`, or
// -1. Passing the last stalled count as `above` proves that new frames came.
QCoro::Task<std::int64_t> framesAfter(LocalAudioPeer& listener, TimerFactory& timers, std::int64_t above) {
    for (int tries = 0; tries < 300; ++tries) {
        co_await sleep(timers, std::chrono::milliseconds(100));
        const auto read = co_await listener.receivedVideoFrames();
        if (read && read->frames > above) co_return read->frames;
    }
    co_return -1;
}

// Whether `done` came to hold within 30 s. Each track's event reaches the
// peer on the event loop on its own, after the media it carries may already
// show in the statistics: a received byte says nothing yet of its track.
QCoro::Task<bool> becomes(TimerFactory& timers, std::function<bool()> done) {
    // The condition is asked before each sleep, so one that already holds returns without waiting.
    // `done` is taken by value and therefore lives in the coroutine's frame, past the caller's
    // temporary.
    for (int tries = 0; tries < 300 && !done(); ++tries) co_await sleep(timers, std::chrono::milliseconds(100));
    co_return done();
}

// The count after it held still for `quiet`: a stalled stream reads the same twice.
template <typename Read>
QCoro::Task<std::int64_t> stalledCount(TimerFactory& timers, Read read) {
    // Media already under way gets 400 ms to arrive before the first reading. Readings of 900,
    // 1300, 1300 then return 1300 on the second equal one; a count still moving after some 8.4 s
    // returns -1.
    co_await sleep(timers, std::chrono::milliseconds(400));
    std::int64_t last = co_await read();
    for (int tries = 0; tries < 20; ++tries) {
        co_await sleep(timers, std::chrono::milliseconds(400));
        const std::int64_t now = co_await read();
        // Two equal readings also end the wait when nothing ever arrived, as with 0 and 0, so the
        // callers check that the result is above 0.
        if (now == last) co_return now;
        last = now;
    }
    co_return -1;
}

// The same polling for received audio bytes; no reading yet uses up a try, and -1 means the count
// stayed at or below `above`.
QCoro::Task<std::int64_t> bytesAfter(LocalAudioPeer& listener, TimerFactory& timers, std::int64_t above) {
    for (int tries = 0; tries < 300; ++tries) {
        co_await sleep(timers, std::chrono::milliseconds(100));
        const auto read = co_await listener.receivedAudioBytes();
        if (read && read->bytes > above) co_return read->bytes;
    }
    co_return -1;
}

TEST_F(WebRtcLoopbackTest, OneWayOpusBurstArrives) {
    if (!enterWebRtcNamespace()) return;
    // The counter covers the whole process, so the comparison after the scope is with this value
    // and not with 0.
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        LocalAudioPeer monitor([] { return true; }, LocalAudioRole::monitor, sdk, timers);
        LocalAudioPeer listener([] { return true; }, LocalAudioRole::listener, sdk, timers);
        std::vector<std::string> candidates;
        // Both directions are connected before the offer exists, since a candidate published
        // earlier would be lost to the other side.
        wire(monitor, listener, candidates);
        wire(listener, monitor, candidates);
        const auto offer = runTask(awaitResult(monitor.startLocalMonitor()));
        const auto answer = runTask(awaitResult(listener.acceptMonitorOffer(offer)));
        runTask(awaitResult(monitor.acceptListenerAnswer(answer)));
        // The 40 s limit is longer than the polling inside, so a silent stream comes back as -1
        // and fails the next expectation.
        const auto bytes = runTask(bytesAfter(listener, timers, 0), std::chrono::seconds(40));
        EXPECT_GT(bytes, 0);
        EXPECT_FALSE(candidates.empty());
        expectLoopbackCandidates(candidates);
        runTask(awaitResult(monitor.close()));
        runTask(awaitResult(listener.close()));
    }
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

TEST_F(WebRtcLoopbackTest, AudioAndVp8FlowAndEachSenderSwitches) {
    if (!enterWebRtcNamespace()) return;
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        // Only the monitor is built with audio suspension allowed, since only its audio sender is
        // switched off and on below.
        LocalAudioPeer monitor([] { return true; }, LocalAudioRole::monitor, sdk, timers,
                               {.allowAudioSuspension = true, .allowVideo = true});
        LocalAudioPeer listener([] { return true; }, LocalAudioRole::listener, sdk, timers, {.allowVideo = true});
        std::vector<std::string> candidates;
        wire(monitor, listener, candidates);
        wire(listener, monitor, candidates);
        int tracks = 0;
        std::string kinds;
        QObject::connect(&listener, &LocalAudioPeer::published, [&tracks, &kinds](const LocalAudioEvent& event) {
            if (const auto* track = std::get_if<LocalAudioTrack>(&event)) {
                ++tracks;
                kinds += track->track.kind + " ";
            }
        });
        const auto offer = runTask(awaitResult(monitor.startLocalMonitor(true)));
        // True marks the monitor's offer; the listener's answer is checked with false.
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(offer, true, true));
        const auto answer = runTask(awaitResult(listener.acceptMonitorOffer(offer)));
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(answer, false, true));
        runTask(awaitResult(monitor.acceptListenerAnswer(answer)));
        const auto limit = std::chrono::seconds(40);
        const auto bytes = runTask(bytesAfter(listener, timers, 0), limit);
        const auto frames = runTask(framesAfter(listener, timers, 0), limit);
        EXPECT_GT(bytes, 0);
        EXPECT_GT(frames, 0);
        EXPECT_TRUE(runTask(becomes(timers, [&] { return tracks == 2 && listener.videoRecordingTarget(); }), limit))
            << kinds;
        EXPECT_EQ(tracks, 2);
        EXPECT_TRUE(listener.receivedVideo());
        ASSERT_TRUE(listener.videoRecordingTarget());
        expectLoopbackCandidates(candidates);

        // stalledCount takes its own copy of this closure into its frame, so the reference to the
        // listener lasts through the repeated reads. A missing reading becomes -1, which cannot
        // pass for a count.
        const auto readBytes = [&listener]() -> QCoro::Task<std::int64_t> {
            const auto read = co_await listener.receivedAudioBytes();
            co_return read ? read->bytes : -1;
        };
        const auto readFrames = [&listener]() -> QCoro::Task<std::int64_t> {
            const auto read = co_await listener.receivedVideoFrames();
            co_return read ? read->frames : -1;
        };
        // Switched off, the byte count must come to rest; switched on again, it must rise above
        // the value it rested at. Waiting for the rest first keeps late packets from counting as
        // resumed sending.
        runTask(awaitResult(monitor.setAudioSending(false, [] { return true; })));
        const auto stalledBytes = runTask(stalledCount(timers, readBytes), limit);
        EXPECT_GT(stalledBytes, 0);
        runTask(awaitResult(monitor.setAudioSending(true, [] { return true; })));
        EXPECT_GT(runTask(bytesAfter(listener, timers, stalledBytes), limit), stalledBytes);

        // The same check for the picture, with the audio sender already running again.
        runTask(awaitResult(monitor.setVideoSending(false)));
        const auto stalledFrames = runTask(stalledCount(timers, readFrames), limit);
        EXPECT_GT(stalledFrames, 0);
        runTask(awaitResult(monitor.setVideoSending(true)));
        EXPECT_GT(runTask(framesAfter(listener, timers, stalledFrames), limit), stalledFrames);
        runTask(awaitResult(monitor.close()));
        runTask(awaitResult(listener.close()));
    }
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

// Needs no namespace: the test makes no peer and negotiates nothing, it just asks adapters about
// themselves.
TEST(WebRtcLocalAudioSdkTest, ReturnVoiceAdapterIsNewAndPreparesNothing) {
    SystemTimerFactory timers;
    WebRtcLocalAudioSdk sdk(timers);
    EXPECT_FALSE(sdk.returnVoice());
    auto first = sdk.forReturnVoice();
    auto second = sdk.forReturnVoice();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->returnVoice());
    runTask(sdk.prepareAudioSession(LocalAudioRole::monitor));
    runTask(first->prepareAudioSession(LocalAudioRole::listener));
    const auto audio = runTask(sdk.audioCapabilities(true));
    // An assertion that stops the test, because front() on an empty list would be undefined.
    ASSERT_EQ(audio.size(), 1U);
    EXPECT_EQ(audio.front().mimeType, "audio/opus");
    // 90,000 Hz is the usual RTP clock for video, whatever the picture rate.
    EXPECT_EQ(runTask(sdk.videoCapabilities(false)).front().clockRate, 90000);
}

}  // namespace
}  // namespace ulvox::test
