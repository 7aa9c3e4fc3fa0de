// The live video call between two real WebRTC peers on GStreamer, inside a
// network namespace with only lo: the viewer's watch, the offer, the answer
// and the candidates both ways bring the connection up, the test pattern's
// frames arrive and the desktop's renderer paints them, and closing the
// viewer ends the sender without a stop of its own.
#include "ulvoxen_app/live_video/live_video_call.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/live_video/testing/live_video_test_ports.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"

namespace ulvox::test {
namespace {

// Turns of the loop until `done` holds; the runner's safety limit catches a hang.
template <typename Done>
QCoro::Task<void> until(TimerFactory& timers, Done done) {
    while (!done()) co_await sleep(timers, std::chrono::milliseconds(50));
}

TEST(LiveVideoCallWebRtcTest, TwoPeersConnectAndTheViewerReceivesFrames) {
    if (!enterWebRtcNamespace()) return;
    SystemTimerFactory timers;
    auto sdk = std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    const std::string session = SocialProfileControl::newToken();
    {
        LocalLiveVideoCapture capture([] { return true; }, sdk, timers);
        ScriptedLiveVideoEnd viewerEnd;
        ScriptedLiveVideoEnd senderEnd;
        viewerEnd.connect(senderEnd);
        std::unique_ptr<LiveVideoCall> sender;
        // The sender is made from the viewer's watch, as the broadcast does.
        auto watchListener = senderEnd.incoming.listen(
            [&](const LiveVideoSignal& signal) {
                if (sender || signal.method() != LiveVideoMethod::watch) return;
                sender = LiveVideoCall::sender(session, capture, senderEnd.port(), [] { return true; }, signal, timers);
                sender->start();
            },
            {});
        auto viewer = LiveVideoCall::viewer(nullptr, session, {}, viewerEnd.port(), [] { return true; }, sdk, timers);
        runTask(awaitResult(viewer->start()));
        ASSERT_TRUE(sender);
        runTask(until(timers, [&] { return viewer->connected() && sender->connected(); }), std::chrono::seconds(60));
        EXPECT_GE(viewerEnd.count(LiveVideoMethod::candidate), 1U);
        EXPECT_GE(senderEnd.count(LiveVideoMethod::candidate), 1U);
        EXPECT_EQ(senderEnd.count(LiveVideoMethod::offer), 1U);
        EXPECT_EQ(viewerEnd.count(LiveVideoMethod::answer), 1U);
        runTask(until(timers, [&] { return viewer->picture().has_value(); }), std::chrono::seconds(30));
        // The picture goes to the display as the surface hands it over, and
        // the desktop's renderer paints the decoded frames, whichever of the
        // broadcaster's sound and picture arrived first.
        LocalMonitorVideoOutput output(std::make_unique<WebRtcVideoRenderer>());
        runTask(awaitResult(output.attach(*viewer->picture(), [&] { return viewer->current(); })));
        runTask(until(timers, [&] { return output.hasImage(); }), std::chrono::seconds(30));
        EXPECT_FALSE(viewer->failure());
        std::int64_t frames = 0;
        runTask(
            [&]() -> QCoro::Task<void> {
                while (frames == 0) {
                    co_await sleep(timers, std::chrono::milliseconds(100));
                    const auto read = co_await viewer->receivedVideoFrames();
                    if (read) frames = read->frames;
                }
            }(),
            std::chrono::seconds(30));
        EXPECT_GT(frames, 0);

        runTask(awaitResult(output.close()), std::chrono::seconds(30));
        runTask(awaitResult(viewer->close()), std::chrono::seconds(30));
        EXPECT_EQ(viewerEnd.count(LiveVideoMethod::stop), 1U);
        runTask(until(timers, [&] { return sender->closed(); }), std::chrono::seconds(30));
        EXPECT_EQ(senderEnd.count(LiveVideoMethod::stop), 0U);
        EXPECT_FALSE(sender->failure());
        runTask(awaitResult(capture.close()), std::chrono::seconds(30));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace ulvox::test
