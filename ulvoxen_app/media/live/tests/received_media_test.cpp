// What a listening peer makes of received tracks: the recording targets it
// lends, the end of received video, removals, and the received-media counters.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/tests/peer_fixture.h"

namespace ulvox::test {
namespace {

NativeTrack track(std::string id, std::string kind) { return NativeTrack{std::move(id), std::move(kind), nullptr}; }

NativeTrackEvent audioEvent(const std::string& trackId = "a1", const std::string& owner = "pc1",
                            const std::string& stream = "s1") {
    NativeTrackEvent event{track(trackId, "audio"), "ra", track(trackId, "audio"), {}};
    event.streams.push_back(NativeStreamInfo{stream, owner, {track(trackId, "audio")}, {}});
    return event;
}

NativeTrackEvent videoEvent(const std::string& trackId = "v1") {
    NativeTrackEvent event{track(trackId, "video"), "rv", track(trackId, "video"), {}};
    event.streams.push_back(NativeStreamInfo{"s1", "pc1", {track("a1", "audio")}, {track(trackId, "video")}});
    return event;
}

class ReceivedMediaTest : public PeerTest {
protected:
    std::unique_ptr<LocalAudioPeer> listening(bool video) {
        if (video) {
            sdk->onConnection = [](ScriptedConnection& c) { c.answer = {"answer", testDescription(false, true)}; };
        }
        auto peer = makePeer(LocalAudioRole::listener, {.allowVideo = video});
        await(peer->acceptMonitorOffer(testDescription(true, video)));
        return peer;
    }
};

TEST_F(ReceivedMediaTest, AudioTargetsAreMadeOnlyFromTrustworthyTracks) {
    struct Case {
        const char* name;
        NativeTrackEvent event;
        bool target;
    };
    auto twoAudio = audioEvent();
    twoAudio.streams.front().audioTracks.push_back(track("a2", "audio"));
    auto withVideo = audioEvent();
    withVideo.streams.front().videoTracks.push_back(track("v1", "video"));
    auto twoStreams = audioEvent();
    twoStreams.streams.push_back(twoStreams.streams.front());
    auto otherReceiverTrack = audioEvent();
    otherReceiverTrack.receiverTrack = track("zz", "audio");
    const std::vector<Case> cases{
        {"plain", audioEvent(), true},
        {"owner local", audioEvent("a1", "local"), false},
        {"two audio tracks", twoAudio, false},
        {"video in an audio session", withVideo, false},
        {"two streams", twoStreams, false},
        {"receiver holds another track", otherReceiverTrack, false},
        {"identifier of 257", audioEvent(std::string(257, 'x')), false},
        {"identifier of 256", audioEvent(std::string(256, 'x')), true},
        {"identifier with a space", audioEvent("a 1"), false},
        {"stream with a control character", audioEvent("a1", "pc1", "s\x7f"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto peer = listening(false);
        connection(sdk->connections.size() - 1).events->trackAdded(c.event);
        EXPECT_EQ(count<LocalAudioTrack>(), 1U);
        const auto target = peer->recordingTarget();
        EXPECT_EQ(target != nullptr, c.target);
        if (target) {
            EXPECT_EQ(target->peerConnectionId(), "pc1");
            EXPECT_EQ(target->receiverId(), "ra");
            EXPECT_TRUE(target->current());
            await(peer->close());
            EXPECT_FALSE(target->current());
        }
    }
}

TEST_F(ReceivedMediaTest, RemovalsDropTheTargetsAndReport) {
    auto peer = listening(false);
    auto* handlers = connection().events;
    handlers->trackAdded(audioEvent());
    auto target = peer->recordingTarget();
    ASSERT_TRUE(target);
    handlers->trackRemoved(track("other", "audio"));
    EXPECT_TRUE(target->current());
    handlers->trackRemoved(track("a1", "audio"));
    EXPECT_EQ(failures(), std::vector<std::string>{"Received audio track removed"});
    EXPECT_FALSE(peer->recordingTarget());
    EXPECT_FALSE(target->current());
    handlers->trackAdded(audioEvent("a2"));
    handlers->streamRemoved(NativeStreamInfo{"s1", "pc1", {}, {}});
    EXPECT_EQ(failures().back(), "Received audio stream removed");
    EXPECT_FALSE(peer->recordingTarget());
}

TEST_F(ReceivedMediaTest, VideoIsHeldOnceAndEndsForGood) {
    auto peer = listening(true);
    auto* handlers = connection().events;
    handlers->trackAdded(audioEvent());
    handlers->trackAdded(videoEvent());
    ASSERT_TRUE(peer->receivedVideo());
    EXPECT_TRUE(peer->hasVideo());
    auto combined = peer->videoRecordingTarget();
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined, peer->videoRecordingTarget());
    EXPECT_TRUE(combined->current());
    // A new audio track: a new combined target, the old one no longer holds.
    handlers->trackAdded(audioEvent("a9"));
    auto renewed = peer->videoRecordingTarget();
    EXPECT_FALSE(combined->current());
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, combined);
    EXPECT_EQ(count<LocalVideoEnded>(), 0U);
    handlers->trackAdded(videoEvent("v2"));
    EXPECT_EQ(count<LocalVideoEnded>(), 1U);
    EXPECT_FALSE(peer->receivedVideo());
    EXPECT_FALSE(peer->videoRecordingTarget());
    EXPECT_FALSE(renewed->current());
    const auto tracksBefore = count<LocalAudioTrack>();
    handlers->trackAdded(videoEvent("v3"));
    EXPECT_FALSE(peer->receivedVideo());
    EXPECT_EQ(count<LocalAudioTrack>(), tracksBefore);

    auto invalid = listening(true);
    auto bad = videoEvent();
    bad.streams.front().ownerTag = "local";
    connection(1).events->trackAdded(bad);
    EXPECT_FALSE(invalid->receivedVideo());
    EXPECT_EQ(count<LocalVideoEnded>(), 3U);
    await(invalid->close());
    EXPECT_FALSE(invalid->hasVideo());
    EXPECT_FALSE(invalid->receivedVideo());
}

TEST_F(ReceivedMediaTest, CountersReadOnlyWholeNumbersInRange) {
    auto peer = listening(true);
    auto& native = connection();
    const auto audioReport = [](std::string id, std::optional<double> bytes) {
        return NativeStatsReport{std::move(id), "inbound-rtp", std::string("audio"), std::nullopt, bytes, std::nullopt};
    };
    struct Case {
        const char* name;
        std::vector<NativeStatsReport> reports;
        std::optional<ReceivedAudioBytes> bytes;
    };
    const std::vector<Case> cases{
        {"fraction skipped", {audioReport("x", 12.5), audioReport("y", 40)}, ReceivedAudioBytes{40, "y"}},
        {"negative", {audioReport("x", -1)}, std::nullopt},
        {"above 2^53-1", {audioReport("x", 9007199254740992.0)}, std::nullopt},
        {"largest", {audioReport("x", 9007199254740991.0)}, ReceivedAudioBytes{9007199254740991, "x"}},
        {"media type instead of kind",
         {NativeStatsReport{"m", "inbound-rtp", std::nullopt, std::string("audio"), 7.0, std::nullopt}},
         ReceivedAudioBytes{7, "m"}},
        {"outbound only", {NativeStatsReport{"o", "outbound-rtp", std::string("audio"), std::nullopt, 5.0, {}}},
         std::nullopt},
        {"identifier of 257", {audioReport(std::string(257, 'i'), 3)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        native.reports = c.reports;
        EXPECT_EQ(await(peer->receivedAudioBytes()), c.bytes);
    }
    // No received video track: no frame count.
    EXPECT_EQ(await(peer->receivedVideoFrames()), std::nullopt);
    native.events->trackAdded(videoEvent());
    const auto videoReport = [](std::string id, double frames) {
        return NativeStatsReport{std::move(id), "inbound-rtp", std::string("video"), std::nullopt, 1.0, frames};
    };
    native.reports = {videoReport("v", 30)};
    EXPECT_EQ(await(peer->receivedVideoFrames()), (ReceivedVideoFrames{30, "v"}));
    native.reports = {videoReport("v", 30), videoReport("w", 31)};
    EXPECT_EQ(await(peer->receivedVideoFrames()), std::nullopt);

    // Callers that ask together share one statistics read.
    native.reads = 0;
    native.reports = {audioReport("x", 1)};
    native.holdCall = "stats";
    auto first = peer->receivedAudioBytes();
    auto second = peer->receivedAudioBytes();
    EXPECT_TRUE(first.sameAs(second));
    native.held.complete();
    EXPECT_EQ(await(first), (ReceivedAudioBytes{1, "x"}));
    EXPECT_EQ(native.reads, 1);
    native.held = {};
    native.holdCall = "stats";
    auto failing = peer->receivedAudioBytes();
    native.held.fail(std::make_exception_ptr(StateError("statistics refused")));
    expectFailure<StateError>(failing, "statistics refused");

    auto monitor = makePeer(LocalAudioRole::monitor);
    EXPECT_EQ(await(monitor->receivedAudioBytes()), std::nullopt);
}

}  // namespace
}  // namespace ulvox::test
