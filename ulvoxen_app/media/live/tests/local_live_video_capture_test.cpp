// The shared live-video capture: up to 16 viewer peers on one camera capture,
// opened once, kept for the others when one viewer closes, stopped by the
// capture's own close.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"
#include "ulvoxen_app/media/live/tests/peer_fixture.h"

namespace ulvox::test {
namespace {

class LiveVideoCaptureTest : public PeerTest {
protected:
    LocalLiveVideoCapture capture{[this] { return owner; }, sdk, timers};
    bool owner = true;
};

TEST_F(LiveVideoCaptureTest, SixteenViewersShareOneCapture) {
    std::vector<LocalAudioPeer*> viewers;
    for (int n = 0; n < 16; ++n) viewers.push_back(&capture.reserveViewer([] { return true; }));
    expectError<StateError>([&] { capture.reserveViewer([] { return true; }); }, "Live video viewer capacity reached");

    sdk->captureGate = SharedResult<void>();
    std::vector<SharedResult<std::string>> offers;
    for (auto* viewer : viewers) offers.push_back(viewer->startLiveVideo());
    settle();
    sdk->captureGate->complete();
    for (auto& offer : offers) EXPECT_NE(await(offer).find("m=video"), std::string::npos);
    ASSERT_EQ(sdk->captures.size(), 1U);
    EXPECT_EQ(sdk->captures.front(), localCaptureConstraints(true));
    EXPECT_EQ(sdk->connections.size(), 16U);

    // A viewer closed through the capture frees its place; the camera stays.
    await(capture.closeViewer(*viewers.front()));
    EXPECT_EQ(capture.viewerCount(), 15U);
    EXPECT_TRUE(sdk->streams.front()->stopped.empty());
    EXPECT_EQ(sdk->streams.front()->disposed, 0);
    auto& replacement = capture.reserveViewer([] { return true; });
    // A viewer closed directly still counts.
    await(viewers[1]->close());
    expectError<StateError>([&] { capture.reserveViewer([] { return true; }); }, "Live video viewer capacity reached");

    sdk->connections.back()->holdCall = "close";
    auto closing = capture.close();
    EXPECT_TRUE(closing.sameAs(capture.close()));
    EXPECT_FALSE(replacement.hasVideo());
    sdk->connections.back()->held.complete();
    await(closing);
    EXPECT_EQ(capture.viewerCount(), 0U);
    EXPECT_EQ(sdk->streams.front()->stopped,
              (std::vector<std::string>{"capture0-audio", "capture0-video"}));
    EXPECT_EQ(sdk->streams.front()->disposed, 1);
    for (const auto& connection : sdk->connections) EXPECT_EQ(connection->disposed, 1);
    expectError<StateError>([&] { capture.reserveViewer([] { return true; }); }, "Live video viewer retired");
}

TEST_F(LiveVideoCaptureTest, RetiredCaptureRetiresItsViewers) {
    auto& viewer = capture.reserveViewer([] { return true; });
    expectError<StateError>([&] { capture.reserveViewer([] { return false; }); }, "Live video viewer retired");
    LocalLiveVideoCapture other{[] { return true; }, sdk, timers};
    auto& stranger = other.reserveViewer([] { return true; });
    // Not one of this capture's viewers: nothing happens.
    await(capture.closeViewer(stranger));
    EXPECT_EQ(other.viewerCount(), 1U);

    owner = false;
    expectFailure<StateError>(viewer.startLiveVideo(), "Local media purpose retired");
    owner = true;
    // Retirement latches: neither the capture nor its viewer come back.
    EXPECT_FALSE(capture.live());
    expectFailure<StateError>(viewer.startLiveVideo(), "Local media purpose retired");
    expectError<StateError>([&] { capture.reserveViewer([] { return true; }); }, "Live video viewer retired");
    await(capture.close());
    await(other.close());

    // The capture retired while the camera was being acquired.
    LocalLiveVideoCapture late{[this] { return owner; }, sdk, timers};
    auto& waiting = late.reserveViewer([] { return true; });
    sdk->captureGate = SharedResult<void>();
    auto offer = waiting.startLiveVideo();
    settle();
    auto closing = late.close();
    sdk->captureGate->complete();
    expectFailure<StateError>(offer, "Live video capture retired");
    await(closing);
    EXPECT_EQ(sdk->streams.back()->disposed, 1);

    auto plain = makePeer(LocalAudioRole::monitor);
    expectFailure<StateError>(plain->startLiveVideo(), "Live video capture unavailable");
}

}  // namespace
}  // namespace ulvox::test
