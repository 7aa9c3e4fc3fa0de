// The shared live-video capture on the real adapter, inside a namespace with
// only lo: sixteen viewer peers open the test sources once, the seventeenth
// is refused, a watching peer keeps receiving while another viewer closes,
// and closing the capture stops it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <set>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"

namespace ulvox::test {
namespace {

// Reads the count every 100 ms, up to 300 times, and returns the first one strictly above `above`.
// After some 30 s it gives -1, which fails the callers' comparisons; their 40 s limit leaves room
// for that answer to arrive.
QCoro::Task<std::int64_t> framesAbove(LocalAudioPeer& viewer, TimerFactory& timers, std::int64_t above) {
    for (int tries = 0; tries < 300; ++tries) {
        co_await sleep(timers, std::chrono::milliseconds(100));
        const auto read = co_await viewer.receivedVideoFrames();
        // An empty reading merely uses up a try, so the viewer may be asked before its video has
        // arrived.
        if (read && read->frames > above) co_return read->frames;
    }
    co_return -1;
}

TEST(WebRtcLiveVideoTest, SixteenViewersOpenTheCaptureOnce) {
    if (!enterWebRtcNamespace()) return;
    SystemTimerFactory timers;
    auto sdk = std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    // Both counters are static and belong to the whole process, so the test compares against their
    // values from before instead of expecting absolute numbers.
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    const int capturesBefore = WebRtcLocalAudioSdk::capturesOpened();
    {
        // The inner scope destroys the capture and the peers before the pipelines are counted
        // again at the end.
        LocalLiveVideoCapture capture([] { return true; }, sdk, timers);
        // Plain pointers, because the capture keeps the viewers it hands out by reference; none
        // may be used once the capture has let its viewer go.
        std::vector<LocalAudioPeer*> viewers;
        for (int n = 0; n < 16; ++n) viewers.push_back(&capture.reserveViewer([] { return true; }));
        // The refusal has to leave the sixteen reservations as they were: after one viewer closes,
        // the count further down is 15.
        expectError<StateError>([&] { capture.reserveViewer([] { return true; }); },
                                "Live video viewer capacity reached");
        // One watcher on the last viewer, wired before its offer gathers candidates.
        auto watcher = LocalAudioPeer::liveVideoViewer(nullptr, [] { return true; }, sdk, timers);
        auto* sender = viewers.back();
        // The receiving peer is the connection's context object, so Qt drops the connection when
        // either peer is destroyed and the lambda cannot run on a dead one.
        QObject::connect(sender, &LocalAudioPeer::published, watcher.get(), [&](const LocalAudioEvent& event) {
            if (const auto* c = std::get_if<LocalAudioCandidate>(&event)) {
                watcher->addCandidate(c->candidate, c->mid, c->mediaLineIndex);
            }
        });
        QObject::connect(watcher.get(), &LocalAudioPeer::published, sender, [&](const LocalAudioEvent& event) {
            if (const auto* c = std::get_if<LocalAudioCandidate>(&event)) {
                sender->addCandidate(c->candidate, c->mid, c->mediaLineIndex);
            }
        });
        // The first two together share one acquisition; the rest follow one by
        // one, so sixteen pipelines never queue their offers behind each other.
        std::vector<std::string> sdps;
        // Both starts are made before either is awaited, so that they overlap; awaiting the first
        // here would test sixteen starts in a row instead.
        auto first = viewers[0]->startLiveVideo();
        auto second = viewers[1]->startLiveVideo();
        sdps.push_back(runTask(awaitResult(first), std::chrono::seconds(30)));
        sdps.push_back(runTask(awaitResult(second), std::chrono::seconds(30)));
        for (std::size_t at = 2; at < viewers.size(); ++at) {
            sdps.push_back(runTask(awaitResult(viewers[at]->startLiveVideo()), std::chrono::seconds(30)));
        }
        EXPECT_EQ(WebRtcLocalAudioSdk::capturesOpened() - capturesBefore, 1);

        // The offers were stored in viewer order, so the last one belongs to `sender`, the viewer
        // wired to the watcher. The other fifteen make offers that nobody answers.
        const auto answer = runTask(awaitResult(watcher->acceptMonitorOffer(sdps.back())));
        runTask(awaitResult(sender->acceptListenerAnswer(answer)));
        const auto frames = runTask(framesAbove(*watcher, timers, 0), std::chrono::seconds(40));
        EXPECT_GT(frames, 0);

        // Closing another viewer keeps the camera for this one.
        runTask(awaitResult(capture.closeViewer(*viewers.front())));
        EXPECT_EQ(capture.viewerCount(), 15U);
        // Ten frames more than the earlier reading, so a few pictures already under way at the
        // closing do not pass for a running camera. With 25 read before, 36 is the first count
        // accepted.
        EXPECT_GT(runTask(framesAbove(*watcher, timers, frames + 10), std::chrono::seconds(40)), frames + 10);

        runTask(awaitResult(capture.close()), std::chrono::seconds(30));
        EXPECT_EQ(capture.viewerCount(), 0U);
        runTask(awaitResult(watcher->close()));
        // The viewers the capture closed go on the next turns of the loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Deferred deletions normally wait for an event loop to take them up. This delivers those
    // posted while the scope was torn down, so that no pipeline is still held by a peer waiting
    // for its deletion when the count is compared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

// The viewer's received track carries its decoded frames: the renderer shows
// the test pattern at the captured size, in its several colours.
TEST(WebRtcLiveVideoTest, TheRendererShowsTheReceivedTestPattern) {
    if (!enterWebRtcNamespace()) return;
    SystemTimerFactory timers;
    auto sdk = std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    {
        LocalLiveVideoCapture capture([] { return true; }, sdk, timers);
        auto* sender = &capture.reserveViewer([] { return true; });
        auto watcher = LocalAudioPeer::liveVideoViewer(nullptr, [] { return true; }, sdk, timers);
        std::optional<LocalAudioTrack> received;
        QObject::connect(sender, &LocalAudioPeer::published, watcher.get(), [&](const LocalAudioEvent& event) {
            if (const auto* c = std::get_if<LocalAudioCandidate>(&event)) {
                watcher->addCandidate(c->candidate, c->mid, c->mediaLineIndex);
            }
        });
        QObject::connect(watcher.get(), &LocalAudioPeer::published, sender, [&](const LocalAudioEvent& event) {
            if (const auto* c = std::get_if<LocalAudioCandidate>(&event)) {
                sender->addCandidate(c->candidate, c->mid, c->mediaLineIndex);
            }
            // Keeps a copy of the video track for use after the callback has returned; the
            // renderer is given it once negotiation is over.
            if (const auto* t = std::get_if<LocalAudioTrack>(&event); t && t->track.kind == "video") received = *t;
        });
        const auto offer = runTask(awaitResult(sender->startLiveVideo()), std::chrono::seconds(30));
        const auto answer = runTask(awaitResult(watcher->acceptMonitorOffer(offer)));
        runTask(awaitResult(sender->acceptListenerAnswer(answer)));
        // The closure is a temporary that lives until the whole statement ends, and runTask
        // returns before that, so the coroutine's captured references stay valid across its waits.
        runTask(
            [&]() -> QCoro::Task<void> {
                while (!received) co_await sleep(timers, std::chrono::milliseconds(50));
            }(),
            std::chrono::seconds(40));

        WebRtcVideoRenderer renderer;
        runTask(renderer.initialize());
        runTask(renderer.setSource(*received));
        // latestFrame() is dereferenced right after this, so the wait for a rendered picture is
        // its precondition.
        runTask(
            [&]() -> QCoro::Task<void> {
                while (!renderer.renderingVideo()) co_await sleep(timers, std::chrono::milliseconds(50));
            }(),
            std::chrono::seconds(40));
        const auto& frame = *renderer.latestFrame();
        // The expected size comes from the constraints of the capture itself, so the test follows
        // a change of them.
        const auto constraints = localCaptureConstraints(true).videoConstraints;
        EXPECT_EQ(frame.width, constraints.width);
        EXPECT_EQ(frame.height, constraints.height);
        // Stops the test on a mismatch, because the reads below compute their offsets from width
        // and height at four bytes a pixel.
        ASSERT_EQ(frame.rgba->size(), static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4);
        // The colour bars: several clearly different colours along one row.
        std::set<std::uint32_t> colours;
        // Byte offset of the row a quarter of the way down: in a 640 by 480 frame that is row 120,
        // at byte 307,200.
        const std::size_t row = static_cast<std::size_t>(frame.height / 4) * static_cast<std::size_t>(frame.width) * 4;
        for (int x = 0; x < frame.width; x += 8) {
            const auto* pixel = frame.rgba->data() + row + static_cast<std::size_t>(x) * 4;
            // Keeps the top two bits of each channel, so small coding differences mostly fall into
            // one class. Red 200, green 130, blue 20 give 3, 2 and 0, packed as 48 + 8 + 0 = 56.
            colours.insert((std::uint32_t{pixel[0]} >> 6) << 4 | (std::uint32_t{pixel[1]} >> 6) << 2 |
                           (std::uint32_t{pixel[2]} >> 6));
        }
        EXPECT_GE(colours.size(), 5U);
        runTask(renderer.dispose());
        EXPECT_FALSE(renderer.renderingVideo());

        runTask(awaitResult(watcher->close()));
        runTask(awaitResult(capture.close()), std::chrono::seconds(30));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace ulvox::test
