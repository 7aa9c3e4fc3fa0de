// The browser monitor's operations of the local audio peer on the scripted
// platform: the complete offer, the held answer and the capture on the
// user's gesture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/tests/peer_fixture.h"

namespace ulvox::test::browser_monitor_peer_cases {
namespace {

using namespace std::chrono_literals;

// Each candidate becomes an a= line ending in CRLF, and the lines go in directly after the opus
// rtpmap line. They therefore belong to the audio section, also when a video section is present,
// and keep the order of the vector.
std::string withCandidates(bool video, const std::vector<std::string>& candidates) {
    std::string sdp = testDescription(true, video);
    const std::size_t at = sdp.find("a=rtpmap:111 opus/48000/2\r\n") + std::string("a=rtpmap:111 opus/48000/2\r\n").size();
    std::string lines;
    for (const auto& c : candidates) lines += "a=" + c + "\r\n";
    sdp.insert(at, lines);
    return sdp;
}

// The answering side, with one private address placed as in withCandidates. The candidate matters:
// a plain testDescription(false, false) is refused as a browser monitor answer.
std::string answerWithCandidate(bool video) {
    std::string sdp = testDescription(false, video);
    const std::size_t at = sdp.find("a=rtpmap:111 opus/48000/2\r\n") + std::string("a=rtpmap:111 opus/48000/2\r\n").size();
    sdp.insert(at, "a=" + testCandidate(7, "192.168.1.30") + "\r\n");
    return sdp;
}

class BrowserMonitorPeer : public PeerTest {
protected:
    // The hook runs when the sdk prepares a connection, so it must be set before the peer asks for
    // one, and a connection made earlier keeps its script. The lambda copies its arguments because
    // it outlives this call. For video a single offer is scripted; since the last offer repeats,
    // each createOffer call hands out the same text.
    void gatherInto(bool video, std::vector<std::string> candidates) {
        sdk->onConnection = [video, candidates](ScriptedConnection& connection) {
            if (video) connection.offers = {NativeDescription{"offer", testDescription(true, true)}};
            connection.gatheredLocal = withCandidates(video, candidates);
        };
    }
    // The digest the test descriptions carry, 32 bytes long as SHA-256 gives it.
    Bytes fingerprint() const { return Bytes(32, 0xAB); }
};

TEST_F(BrowserMonitorPeer, PreparesACompleteOfferOnSendersWithoutTracks) {
    gatherInto(false, {testCandidate(1, "127.0.0.1")});
    auto peer = makePeer(LocalAudioRole::monitor);
    // Gathering is complete by default, so there is nothing to wait for, and the result is the
    // gathered text with its candidate.
    const BrowserMonitorOffer offer = await(peer->prepareBrowserMonitor(false));
    EXPECT_EQ(offer.sdp, withCandidates(false, {testCandidate(1, "127.0.0.1")}));
    EXPECT_EQ(offer.fingerprint, fingerprint());
    ASSERT_EQ(connection().list.size(), 1u);
    // The transceiver is offered with an empty sender, so preparing needs neither a captured track
    // nor the user's gesture.
    EXPECT_FALSE(connection().list[0].senderTrack.has_value());
    EXPECT_TRUE(sdk->captures.empty());
    await(peer->close());
}

TEST_F(BrowserMonitorPeer, RefusedCandidatesAreCleanedWhileAPrivateOneRemains) {
    // The public address is dropped from the offer and the private one stays, so one refused
    // candidate does not fail the preparation.
    gatherInto(false, {testCandidate(2, "8.8.8.8"), testCandidate(1, "192.168.1.20")});
    auto peer = makePeer(LocalAudioRole::monitor);
    const BrowserMonitorOffer offer = await(peer->prepareBrowserMonitor(false));
    EXPECT_EQ(offer.sdp.find("8.8.8.8"), std::string::npos);
    EXPECT_NE(offer.sdp.find("192.168.1.20"), std::string::npos);
    await(peer->close());

    // Here the public address is the sole candidate. Once it is dropped none is left, and the
    // offer fails as a whole.
    gatherInto(false, {testCandidate(2, "8.8.8.8")});
    auto refused = makePeer(LocalAudioRole::monitor);
    expectFailure<FormatError>(refused->prepareBrowserMonitor(false), "Invalid browser monitor offer");
    await(refused->close());
}

TEST_F(BrowserMonitorPeer, GatheringThatNeverCompletesFailsAfter30Seconds) {
    sdk->onConnection = [](ScriptedConnection& connection) {
        // The state stays at gathering and no event is fired, so the time limit is what ends the
        // wait.
        connection.gathering = NativeGatheringState::gathering;
        connection.gatheredLocal = withCandidates(false, {testCandidate()});
    };
    auto peer = makePeer(LocalAudioRole::monitor);
    auto prepared = peer->prepareBrowserMonitor(false);
    settle();
    // The limit is tested from both sides: still pending at 29 s, failed at 29 + 1 = 30 s.
    advance(29s);
    EXPECT_FALSE(prepared.isFinished());
    advance(1s);
    expectFailure<TimeoutError>(prepared, "ICE gathering did not complete in time");
    await(peer->close());
}

TEST_F(BrowserMonitorPeer, AGatheringEventCompletesTheWait) {
    sdk->onConnection = [](ScriptedConnection& connection) {
        connection.gathering = NativeGatheringState::gathering;
        connection.gatheredLocal = withCandidates(false, {testCandidate()});
    };
    auto peer = makePeer(LocalAudioRole::monitor);
    auto prepared = peer->prepareBrowserMonitor(false);
    settle();
    ASSERT_FALSE(prepared.isFinished());
    // The event alone ends the wait: the connection's own gathering field still says gathering.
    connection().events->iceGatheringState(NativeGatheringState::complete);
    EXPECT_FALSE(await(prepared).sdp.empty());
    await(peer->close());
}

TEST_F(BrowserMonitorPeer, OnlyTheMonitorPreparesAndOnlyOneAnswerIsHeld) {
    auto listener = makePeer(LocalAudioRole::listener);
    // This peer fails by its role and the next one by its missing allowVideo option, with the same
    // message.
    expectFailure<StateError>(listener->prepareBrowserMonitor(false), "Browser monitor media unavailable");
    auto noVideo = makePeer(LocalAudioRole::monitor);
    expectFailure<StateError>(noVideo->prepareBrowserMonitor(true), "Browser monitor media unavailable");

    gatherInto(false, {testCandidate()});
    auto peer = makePeer(LocalAudioRole::monitor);
    // The answer is well formed, but no offer has been prepared that it could belong to.
    expectFailure<FormatError>(peer->reserveBrowserMonitorAnswer(answerWithCandidate(false)),
                               "Invalid browser monitor answer");
    await(peer->prepareBrowserMonitor(false));
    expectFailure<FormatError>(peer->reserveBrowserMonitorAnswer(testDescription(false, false)),
                               "Invalid browser monitor answer");
    // The two refusals above did not use up the single place for an answer. The result is the
    // fingerprint found in the answer.
    EXPECT_EQ(await(peer->reserveBrowserMonitorAnswer(answerWithCandidate(false))), fingerprint());
    // Even the identical text is refused once an answer is held.
    expectFailure<FormatError>(peer->reserveBrowserMonitorAnswer(answerWithCandidate(false)),
                               "Invalid browser monitor answer");
    await(peer->close());
    for (auto* p : {listener.get(), noVideo.get()}) await(p->close());
}

TEST_F(BrowserMonitorPeer, CapturesOnTheGestureAndAppliesTheHeldAnswer) {
    gatherInto(true, {testCandidate()});
    auto peer = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
    expectFailure<StateError>(peer->captureForBrowserMonitor([] { return true; }), "Browser monitor peer not ready");
    await(peer->prepareBrowserMonitor(true));
    await(peer->reserveBrowserMonitorAnswer(answerWithCandidate(true)));
    await(peer->captureForBrowserMonitor([] { return true; }));
    ASSERT_EQ(sdk->streams.size(), 1u);
    const auto& calls = connection().calls;
    // One replaceTrack for audio and one for video. The held answer is applied after both, so the
    // tracks are in place when the remote description is set.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "replaceTrack"), 2);
    EXPECT_EQ(calls.back(), "setRemoteDescription answer");
    expectFailure<StateError>(peer->captureForBrowserMonitor([] { return true; }), "Browser monitor peer not ready");
    await(peer->close());
}

TEST_F(BrowserMonitorPeer, AGestureRetiredBetweenTheTracksLeavesTheAnswerUnapplied) {
    gatherInto(true, {testCandidate()});
    auto peer = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
    await(peer->prepareBrowserMonitor(true));
    await(peer->reserveBrowserMonitorAnswer(answerWithCandidate(true)));
    int asked = 0;
    int replaced = 0;
    // True until the audio track is attached.
    const auto gesture = [&] {
        ++asked;
        // Before a track is attached this gives 0 < 1, true; after the audio track 1 < 1, false.
        // Counting recorded calls ties the retirement to that point, however often the peer asks.
        replaced = static_cast<int>(std::count(connection().calls.begin(), connection().calls.end(), "replaceTrack"));
        return replaced < 1;
    };
    expectFailure<StateError>(peer->captureForBrowserMonitor(gesture), "Browser monitor gesture retired");
    const auto& calls = connection().calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "replaceTrack"), 1);
    // Reserving the answer did not apply it either, so a zero here covers the whole run.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setRemoteDescription answer"), 0);
    await(peer->close());
    // The capture had succeeded before the gesture retired, so its stream still has to be
    // released, and exactly once.
    EXPECT_EQ(sdk->streams.at(0)->disposed, 1);
}

}  // namespace
}  // namespace ulvox::test::browser_monitor_peer_cases
