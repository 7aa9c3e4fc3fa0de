// The live video call on scripted WebRTC peers and virtual time: a sender
// and a viewer wired together negotiate and connect; signals of another
// viewer, second offers and answers and early candidates are ignored; own
// candidates wait for the description and go in order; the candidate
// bounds; one stop on close and none after a received one; the time-outs.
#include "ulvoxen_app/live_video/live_video_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/live_video/testing/live_video_test_ports.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"

namespace ulvox::test {
namespace {

class LiveVideoCallTest : public AsyncTest {
protected:
    LiveVideoCallTest() {
        sdk->onConnection = [](ScriptedConnection& connection) {
            connection.answer = NativeDescription{"answer", testDescription(false, true)};
        };
    }
    ~LiveVideoCallTest() override {
        for (auto* call : {sending.get(), watching.get()}) {
            if (call && !call->closed()) run(awaitResult(call->close(false)));
        }
        run(awaitResult(capture.close()));
    }

    std::unique_ptr<LiveVideoCall> makeViewer(LiveVideoCall::ProofHook proof = {}) {
        auto call = LiveVideoCall::viewer(nullptr, session, std::move(proof), viewerEnd.port(),
                                          [this] { return wanted; }, sdk, timers);
        return call;
    }
    std::unique_ptr<LiveVideoCall> makeSender(const std::string& viewerId) {
        return LiveVideoCall::sender(session, capture, senderEnd.port(), [this] { return wanted; },
                                     LiveVideoSignal(session, LiveVideoMethod::watch, viewerId), timers);
    }
    LiveVideoSignal signal(LiveVideoMethod method, const std::string& viewerId,
                           std::optional<std::string> description = std::nullopt) {
        return LiveVideoSignal(session, method, viewerId, std::move(description));
    }
    LiveVideoSignal candidate(const std::string& viewerId, int foundation) {
        return LiveVideoSignal(session, LiveVideoMethod::candidate, viewerId, testCandidate(foundation),
                               std::int64_t{0}, std::string("0"));
    }
    // A viewer whose watch went out, answered by a sender made from that watch.
    void pair() {
        viewerEnd.connect(senderEnd);
        senderEnd.deliver = false;
        watching = makeViewer();
        run(awaitResult(watching->start()));
        ASSERT_EQ(viewerEnd.count(LiveVideoMethod::watch), 1U);
        sending = makeSender(viewerEnd.sent.front().viewer());
        senderEnd.deliver = true;
        run(awaitResult(sending->start()));
        settle();
    }
    ScriptedConnection& connectionOf(std::size_t at) { return *sdk->connections.at(at); }
    static long remoteDescriptions(const ScriptedConnection& connection) {
        return std::count_if(connection.calls.begin(), connection.calls.end(),
                             [](const std::string& call) { return call.starts_with("setRemoteDescription"); });
    }

    std::string session = SocialProfileControl::newToken();
    bool wanted = true;
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    LocalLiveVideoCapture capture{[] { return true; }, sdk, timers};
    ScriptedLiveVideoEnd viewerEnd;
    ScriptedLiveVideoEnd senderEnd;
    std::unique_ptr<LiveVideoCall> watching;
    std::unique_ptr<LiveVideoCall> sending;
};

TEST_F(LiveVideoCallTest, WatchOfferAnswerAndConnected) {
    pair();
    ASSERT_EQ(senderEnd.count(LiveVideoMethod::offer), 1U);
    ASSERT_EQ(viewerEnd.count(LiveVideoMethod::answer), 1U);
    EXPECT_EQ(viewerEnd.sent.front().session(), session);
    EXPECT_EQ(senderEnd.of(LiveVideoMethod::offer).front().viewer(), watching->peerId());
    // The viewer answered the sender's offer and the sender took the answer.
    auto& viewerConnection = connectionOf(1);
    auto& senderConnection = connectionOf(0);
    EXPECT_TRUE(viewerConnection.local.has_value());
    EXPECT_EQ(remoteDescriptions(senderConnection), 1);
    for (auto* call : {sending.get(), watching.get()}) {
        if (call->failure()) {
            try {
                std::rethrow_exception(call->failure());
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
    EXPECT_FALSE(watching->connected());

    viewerConnection.events->connectionState(NativeConnectionState::connected);
    senderConnection.events->connectionState(NativeConnectionState::connected);
    EXPECT_TRUE(watching->connected());
    EXPECT_TRUE(sending->connected());
    // Connected in time: the deadline no longer runs.
    advance(LiveVideoCall::kConnectTime * 2);
    EXPECT_TRUE(watching->connected());
    EXPECT_FALSE(watching->failure());

    // A received video track becomes the picture while connected.
    const NativeTrack video{"v", "video", nullptr};
    viewerConnection.events->trackAdded(NativeTrackEvent{video, "r", video, {NativeStreamInfo{"s", "r", {}, {video}}}});
    settle();
    ASSERT_TRUE(watching->picture().has_value());
    EXPECT_EQ(watching->picture()->track.kind, "video");
}

TEST_F(LiveVideoCallTest, OtherViewersSecondDescriptionsAndEarlyCandidatesAreIgnored) {
    viewerEnd.connect(senderEnd);
    watching = makeViewer();
    run(awaitResult(watching->start()));
    const std::string me = watching->peerId();
    const std::string stranger = SocialProfileControl::newToken();
    // Candidates before the remote description are dropped, not kept.
    viewerEnd.incoming.publish(candidate(me, 1));
    // Another viewer's offer of the same session is not this call's.
    viewerEnd.incoming.publish(signal(LiveVideoMethod::offer, stranger, testDescription(true, true)));
    settle();
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::answer), 0U);

    viewerEnd.incoming.publish(signal(LiveVideoMethod::offer, me, testDescription(true, true)));
    settle();
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::answer), 1U);
    viewerEnd.incoming.publish(signal(LiveVideoMethod::offer, me, testDescription(true, true, "ufrag2")));
    settle();
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::answer), 1U) << "a second offer is ignored";
    auto& connection = connectionOf(0);
    EXPECT_TRUE(connection.added.empty()) << "the early candidate was dropped";
    viewerEnd.incoming.publish(candidate(me, 2));
    settle();
    EXPECT_EQ(connection.added.size(), 1U);
    EXPECT_EQ(remoteDescriptions(connection), 1);

    // At a sender: a second answer, an offer and a watch change nothing.
    sending = makeSender(SocialProfileControl::newToken());
    run(awaitResult(sending->start()));
    const std::string them = sending->peerId();
    senderEnd.incoming.publish(signal(LiveVideoMethod::answer, them, testDescription(false, true)));
    settle();
    senderEnd.incoming.publish(signal(LiveVideoMethod::answer, them, testDescription(false, true, "ufrag2")));
    senderEnd.incoming.publish(signal(LiveVideoMethod::offer, them, testDescription(true, true)));
    senderEnd.incoming.publish(signal(LiveVideoMethod::watch, them));
    settle();
    auto& senderConnection = connectionOf(1);
    EXPECT_EQ(remoteDescriptions(senderConnection), 1);
    EXPECT_FALSE(sending->failure());
}

TEST_F(LiveVideoCallTest, OwnCandidatesFollowTheDescriptionInOrderWithinBounds) {
    viewerEnd.connect(senderEnd);
    watching = makeViewer();
    run(awaitResult(watching->start()));
    const std::string me = watching->peerId();
    // Hold the answer until candidates were gathered.
    sdk->onConnection = [](ScriptedConnection& made) {
        made.answer = NativeDescription{"answer", testDescription(false, true)};
        made.holdCall = "createAnswer";
    };
    viewerEnd.incoming.publish(signal(LiveVideoMethod::offer, me, testDescription(true, true)));
    settle();
    auto& connection = connectionOf(0);
    ASSERT_TRUE(connection.events);
    // Twenty candidates: sixteen are kept, in order; one without a numeric
    // address is skipped.
    connection.events->iceCandidate({"candidate:1 1 udp 1 not-an-address 9 typ host", std::string("0"), 0});
    for (int n = 1; n <= 20; ++n) connection.events->iceCandidate({testCandidate(n), std::string("0"), 0});
    EXPECT_EQ(watching->queuedSignals(), 16U);
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::candidate), 0U);
    connection.held.complete();
    settle();
    const auto sent = viewerEnd.sent;
    ASSERT_EQ(sent.size(), 18U);
    EXPECT_EQ(sent[1].method(), LiveVideoMethod::answer);
    for (int n = 1; n <= 16; ++n) EXPECT_EQ(*sent[static_cast<std::size_t>(n) + 1].description(), testCandidate(n));
    EXPECT_EQ(watching->queuedBytes(), 0U);
    // After the description a candidate goes at once.
    connection.events->iceCandidate({testCandidate(30), std::string("0"), 0});
    settle();
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::candidate), 17U);

    // Sixteen remote candidates are applied, no more.
    for (int n = 1; n <= 20; ++n) viewerEnd.incoming.publish(candidate(me, n));
    settle();
    EXPECT_EQ(connection.added.size(), 16U);
}

TEST_F(LiveVideoCallTest, OneStopOnCloseNoneAfterAReceivedStop) {
    pair();
    run(awaitResult(watching->close()));
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::stop), 1U);
    // The same future while closing, at once when closed.
    run(awaitResult(watching->close()));
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::stop), 1U);
    // The sender heard the stop: it ends without announcing one.
    settle();
    EXPECT_TRUE(sending->ended());
    settle();
    EXPECT_TRUE(sending->closed());
    EXPECT_EQ(senderEnd.count(LiveVideoMethod::stop), 0U);
    EXPECT_FALSE(sending->failure());
}

TEST_F(LiveVideoCallTest, AViewerTimesOutAfterThirtySeconds) {
    viewerEnd.connect(senderEnd);
    senderEnd.deliver = false;
    watching = makeViewer();
    run(awaitResult(watching->start()));
    advance(LiveVideoCall::kConnectTime - std::chrono::milliseconds(1));
    EXPECT_FALSE(watching->failure());
    advance(std::chrono::milliseconds(1));
    settle();
    ASSERT_TRUE(watching->failure());
    expectError<StateError>([&] { std::rethrow_exception(watching->failure()); }, kLiveVideoConnectionTimedOut);
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::stop), 1U);
    EXPECT_TRUE(watching->closed());
}

// Every native call of the peer is bounded at ten seconds, so a camera that
// never opens fails the sender before its own thirty-second deadline.
TEST_F(LiveVideoCallTest, ASenderWhoseCameraNeverOpensFailsWithoutAnOffer) {
    sdk->captureGate = SharedResult<void>();
    sending = makeSender(SocialProfileControl::newToken());
    auto started = sending->start();
    settle();
    advance(kLocalNativeCallBound);
    settle();
    ASSERT_TRUE(sending->failure());
    EXPECT_TRUE(started.isFailed());
    EXPECT_EQ(senderEnd.count(LiveVideoMethod::offer), 0U);
    EXPECT_EQ(senderEnd.count(LiveVideoMethod::stop), 1U);
    settle();
    EXPECT_TRUE(sending->closed());
    // The camera answers at last, so the open that lost to the bound runs to
    // its end instead of staying suspended with what it holds.
    sdk->captureGate->complete();
    settle();
}

TEST_F(LiveVideoCallTest, AWatchOfAnotherPurposeAndARetiredStartAreRefused) {
    expectError<ArgumentError>(
        [&] {
            (void)LiveVideoCall::sender(session, capture, senderEnd.port(), [] { return true; },
                                        LiveVideoSignal(SocialProfileControl::newToken(), LiveVideoMethod::watch,
                                                        SocialProfileControl::newToken()),
                                        timers);
        },
        kWatchHasAnotherPurpose);
    wanted = false;
    watching = makeViewer();
    expectTaskError<StateError>(awaitResult(watching->start()), kLiveVideoConnectionRetired);
    EXPECT_TRUE(viewerEnd.sent.empty());
    EXPECT_FALSE(watching->failure()) << "a call that never ran records nothing";
}

TEST_F(LiveVideoCallTest, TheGroupProofRidesTheWatchAndAGoneOwnerEndsTheCall) {
    viewerEnd.connect(senderEnd);
    std::string proved;
    watching = makeViewer([&](std::string peerId) -> QCoro::Task<std::optional<LiveVideoGroupProof>> {
        proved = peerId;
        co_return LiveVideoGroupProof{"member", Bytes(64, 7)};
    });
    run(awaitResult(watching->start()));
    EXPECT_EQ(proved, watching->peerId());
    ASSERT_TRUE(viewerEnd.sent.front().groupProof().has_value());
    EXPECT_EQ(viewerEnd.sent.front().groupProof()->member, "member");
    wanted = false;
    watching->synchronize();
    settle();
    EXPECT_TRUE(watching->closed());
    // The port still holds: the stop goes out although the call is retired.
    EXPECT_EQ(viewerEnd.count(LiveVideoMethod::stop), 1U);
}

}  // namespace
}  // namespace ulvox::test
