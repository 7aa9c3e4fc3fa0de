// The monitor video output on a scripted renderer: only a track alone in its
// one stream, once; shown or kept hidden; no image before the first frame
// or once the check fails; a close queued behind a reveal; and a renderer
// whose initialisation failed, which close still releases.
#include "ulvoxen_app/media/live/local_monitor_video_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/testing/scripted_video_renderer.h"

namespace ulvox::test {
namespace {

LocalAudioTrack videoTrack(const std::string& id, bool withAudio = false) {
    const NativeTrack video{id, "video", nullptr};
    NativeStreamInfo stream{"stream", "remote", {}, {video}};
    if (withAudio) stream.audioTracks.push_back(NativeTrack{"a", "audio", nullptr});
    return LocalAudioTrack{video, {stream}};
}

class MonitorVideoOutputTest : public AsyncTest {
protected:
    MonitorVideoOutputTest() {
        auto owned = std::make_unique<ScriptedVideoRenderer>();
        renderer = owned.get();
        output = std::make_unique<LocalMonitorVideoOutput>(std::move(owned));
        QObject::connect(output.get(), &LocalMonitorVideoOutput::changed, [this] { ++changes; });
    }
    LocalMonitorVideoOutput::Check check() {
        return [this] { return current; };
    }

    bool current = true;
    int changes = 0;
    ScriptedVideoRenderer* renderer = nullptr;
    std::unique_ptr<LocalMonitorVideoOutput> output;
};

TEST_F(MonitorVideoOutputTest, OneTrackAloneInItsStreamIsShownOnce) {
    expectTaskError<StateError>(awaitResult(output->attach(LocalAudioTrack{{"a", "audio", nullptr}, {}}, check())),
                                kSelectedVideoDisplayUnavailable);
    auto noStream = videoTrack("v");
    noStream.streams.clear();
    expectTaskError<StateError>(awaitResult(output->attach(noStream, check())), kSelectedVideoDisplayUnavailable);
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("v"), [] { return false; })),
                                kSelectedVideoDisplayUnavailable);
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("v", true), check())),
                                kSelectedVideoSourceChanged);
    EXPECT_TRUE(renderer->calls.empty()) << "a refused attach changes nothing";

    run(awaitResult(output->attach(videoTrack("v"), check())));
    EXPECT_TRUE(output->visible());
    // A second track, even of the same stream, is refused; the first stays.
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("w"), check())), kSelectedVideoSourceChanged);
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("v"), check())), kSelectedVideoSourceChanged);
    EXPECT_TRUE(output->visible());
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"initialize", "source v"}));

    // No image before the first frame, and none once the check fails.
    EXPECT_FALSE(output->hasImage());
    const int before = changes;
    renderer->frame();
    EXPECT_GT(changes, before);
    EXPECT_TRUE(output->hasImage());
    current = false;
    EXPECT_FALSE(output->hasImage());
    EXPECT_FALSE(output->visible());
    expectTaskError<StateError>(awaitResult(output->reveal()), kVideoDisplayRetired);
    run(awaitResult(output->close()));
    EXPECT_EQ(renderer->calls.back(), "dispose");
}

TEST_F(MonitorVideoOutputTest, AHiddenAttachWaitsForReveal) {
    run(awaitResult(output->attach(videoTrack("v"), check(), false)));
    EXPECT_FALSE(output->visible());
    EXPECT_TRUE(renderer->calls.empty());
    run(awaitResult(output->reveal()));
    EXPECT_TRUE(output->visible());
    run(awaitResult(output->hide()));
    EXPECT_FALSE(output->visible());
    run(awaitResult(output->reveal()));
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"initialize", "source v", "no source", "source v"}));
    run(awaitResult(output->close()));
    expectTaskError<StateError>(awaitResult(output->reveal()), kVideoDisplayRetired);
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("w"), check())),
                                kSelectedVideoDisplayUnavailable);
}

TEST_F(MonitorVideoOutputTest, ACloseDuringARevealRunsAfterItAndDisposes) {
    renderer->gate = SharedResult<void>();
    auto attached = output->attach(videoTrack("v"), check());
    settle();
    auto closing = output->close();
    // The same close while it waits; no notification once retired.
    EXPECT_TRUE(output->close().sameAs(closing));
    const int before = changes;
    renderer->gate->complete();
    run(awaitResult(attached));
    run(awaitResult(closing));
    EXPECT_TRUE(output->closed());
    EXPECT_EQ(changes, before);
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"initialize", "dispose"}));
    EXPECT_FALSE(renderer->texture);
    run(awaitResult(output->close()));
}

// A renderer that failed to start fails every reveal with its failure, and
// closing the output still succeeds, so no screen is kept open by it.
TEST_F(MonitorVideoOutputTest, AFailedInitialisationFailsForGoodAndCloseSucceeds) {
    renderer->failInit = true;
    expectTaskError<StateError>(awaitResult(output->attach(videoTrack("v"), check())), "renderer refused");
    expectTaskError<StateError>(awaitResult(output->reveal()), "renderer refused");
    EXPECT_EQ(renderer->calls, std::vector<std::string>{"initialize"});
    run(awaitResult(output->close()));
    EXPECT_TRUE(output->closed());
    EXPECT_EQ(renderer->calls, std::vector<std::string>{"initialize"}) << "nothing held, nothing disposed";
}

}  // namespace
}  // namespace ulvox::test
