// The local audio peer on a scripted native connection: the offer and answer
// flow with its checks, remote candidates and their budget, the sending
// toggles, retirement and the release.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/tests/peer_fixture.h"

namespace ulvox::test {
namespace {

using Peer = std::unique_ptr<LocalAudioPeer>;

// No peer is made here. The values are pinned because the peer tests compare captures and
// configurations with these same defaults, and would not notice if the defaults themselves
// changed.
TEST_F(PeerTest, AdapterConstraintsAndConfigurationAreFixed) {
    const auto audioOnly = localCaptureConstraints(false);
    EXPECT_EQ(audioOnly.audio, (LocalAudioConstraints{1, 16000, false, false, false}));
    EXPECT_FALSE(audioOnly.video);
    const auto withVideo = localCaptureConstraints(true);
    EXPECT_TRUE(withVideo.video);
    EXPECT_EQ(withVideo.videoConstraints, (LocalVideoConstraints{640, 480, 30, "environment"}));
    const LocalPeerConfiguration configuration;
    // Without ICE servers there is no STUN or TURN, so gathering yields host candidates.
    EXPECT_TRUE(configuration.iceServers.empty());
    EXPECT_EQ(configuration.bundlePolicy, "max-bundle");
    EXPECT_EQ(configuration.rtcpMuxPolicy, "require");
    EXPECT_EQ(configuration.iceTransportPolicy, "all");
    EXPECT_EQ(configuration.sdpSemantics, "unified-plan");
}

TEST_F(PeerTest, MonitorOffersOneWayOpusAudioOnce) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    const auto offer = await(peer->startLocalMonitor());
    EXPECT_EQ(offer, testDescription(true, false));
    ASSERT_EQ(sdk->captures.size(), 1U);
    EXPECT_EQ(sdk->captures.front(), localCaptureConstraints(false));
    // The peer passes the default configuration on unchanged.
    EXPECT_EQ(sdk->configurations.front(), LocalPeerConfiguration{});
    // The scripted platform lists opus and PCMU; the preference keeps opus alone, so PCMU cannot
    // be negotiated.
    ASSERT_EQ(connection().preferences.size(), 1U);
    EXPECT_EQ(connection().preferences.front().second,
              (std::vector<RtpCodecCapability>{{"audio/opus", 48000, 2, {}}}));
    // A peer makes its offer once; a second start fails instead of renegotiating.
    expectFailure<StateError>(peer->startLocalMonitor(), "Local media already started");

    Peer listener = makePeer(LocalAudioRole::listener);
    expectFailure<StateError>(listener->startLocalMonitor(), "Peer does not own a capture");
    // Video needs the allowVideo option at construction. Its absence is an UnsupportedError, which
    // a caller can tell from the StateError of a wrong role or a repeated start.
    Peer noVideo = makePeer(LocalAudioRole::monitor);
    expectFailure<UnsupportedError>(noVideo->startLocalMonitor(true), "Local video unavailable");
}

TEST_F(PeerTest, PlatformFailuresOfTheOfferBecomeOfferFailures) {
    struct Case {
        const char* name;
        std::function<void(ScriptedConnection&)> script;
        LocalOfferFailure failure;
    };
    // The first two cases make the native call itself fail. In the last two the call succeeds, but
    // the direction or the type of the description is wrong, and both are reported as
    // invalidDescription.
    const std::vector<Case> cases{
        {"create refused", [](ScriptedConnection& c) { c.failCreateOffer = true; }, LocalOfferFailure::createOffer},
        {"set refused", [](ScriptedConnection& c) { c.failSetLocal = true; }, LocalOfferFailure::setLocalDescription},
        {"offer breaks the policy",
         [](ScriptedConnection& c) { c.offers = {{"offer", testDescription(false, false)}}; },
         LocalOfferFailure::invalidDescription},
        {"answer instead of offer",
         [](ScriptedConnection& c) { c.offers = {{"answer", testDescription(true, false)}}; },
         LocalOfferFailure::invalidDescription},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script must be in place before the connection is created, since the sdk applies it
        // at that moment.
        sdk->onConnection = c.script;
        Peer peer = makePeer(LocalAudioRole::monitor);
        // The failure kind is compared, not just the exception type, hence the explicit catch.
        try {
            await(peer->startLocalMonitor());
            ADD_FAILURE() << "offer made";
        } catch (const LocalOfferError& error) {
            EXPECT_EQ(error.failure(), c.failure);
        }
        await(peer->close());
    }
}

TEST_F(PeerTest, FinalVideoOfferMustKeepTheDraftBindings) {
    const auto draft = testDescription(true, true);
    struct Case {
        const char* name;
        std::string final;
        bool accepted;
    };
    // Both strings are 10 characters long, so the text keeps its length and layout and differs in
    // the first fingerprint alone.
    std::string movedFingerprint = draft;
    movedFingerprint.replace(movedFingerprint.find("sha-256 AB"), 10, "sha-256 CD");
    // The draft uses ufrag1 and mids 0 and 1. Embedded candidates are the one difference the peer
    // tolerates; a changed mid, ICE credential or fingerprint means that the final offer no longer
    // describes what the draft bound.
    const std::vector<Case> cases{
        {"same, with embedded candidates", testDescription(true, true, "ufrag1", {"0", "1"}, true), true},
        {"mid moved", testDescription(true, true, "ufrag1", {"0", "2"}), false},
        {"ICE credential moved", testDescription(true, true, "ufrag2"), false},
        {"fingerprint moved", movedFingerprint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdk->onConnection = [&](ScriptedConnection& connection) {
            // With video the peer calls createOffer twice, and the scripted connection hands these
            // out in turn: first the draft, then the final offer.
            connection.offers = {{"offer", draft}, {"offer", c.final}};
        };
        Peer peer = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
        if (c.accepted) {
            const auto offer = await(peer->startLocalMonitor(true));
            // The final offer carried candidates, yet the returned text equals the draft: they are
            // stripped from it.
            EXPECT_EQ(offer.find("a=candidate:"), std::string::npos);
            EXPECT_EQ(offer.find("a=end-of-candidates"), std::string::npos);
            EXPECT_EQ(offer, draft);
            EXPECT_TRUE(peer->hasVideo());
            // One preference call per kind, audio first. Of VP8 and H264 the video call keeps VP8.
            ASSERT_EQ(sdk->connections.back()->preferences.size(), 2U);
            EXPECT_EQ(sdk->connections.back()->preferences.back().second,
                      (std::vector<RtpCodecCapability>{{"video/VP8", 90000, 0, {}}}));
        } else {
            try {
                await(peer->startLocalMonitor(true));
                ADD_FAILURE() << "offer made";
            } catch (const LocalOfferError& error) {
                EXPECT_EQ(error.failure(), LocalOfferFailure::invalidDescription);
            }
        }
        await(peer->close());
    }
}

TEST_F(PeerTest, VideoSenderIdentifiersAreChecked) {
    struct Case {
        const char* name;
        // editAdded changes what addTransceiver hands back, editListed what transceivers() reports
        // later. Comparing the two is how the peer notices a sender or mid that does not belong to
        // it. A nullptr leaves that side unedited.
        std::function<void(NativeTransceiver&)> editAdded;
        std::function<void(std::vector<NativeTransceiver>&)> editListed;
        std::string message;
    };
    const std::vector<Case> cases{
        {"senders share an identifier", [](NativeTransceiver& t) { t.senderId = "same"; }, nullptr,
         "Original Apple media senders are unavailable"},
        {"a sender listed twice", nullptr,
         [](std::vector<NativeTransceiver>& list) { list.push_back(list.front()); },
         "Original Apple media sender is unavailable"},
        {"mid is not the transceiver identifier", nullptr,
         [](std::vector<NativeTransceiver>& list) { list.front().transceiverId = "other"; },
         "Original Apple media transceiver is unavailable"},
        {"kind swapped", nullptr,
         [](std::vector<NativeTransceiver>& list) { list.front().senderTrack->kind = "video"; },
         "Original Apple media transceiver is unavailable"},
        {"one mid for both", nullptr,
         [](std::vector<NativeTransceiver>& list) {
             // Mid and identifier are changed together, so each transceiver is still consistent by
             // itself and the clash between the two is what gets refused.
             for (auto& t : list) t.mid = t.transceiverId = "0";
         },
         "Original Apple media identifiers are ambiguous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdk->onConnection = [&](ScriptedConnection& connection) {
            connection.editAdded = c.editAdded;
            connection.editTransceivers = c.editListed;
        };
        Peer peer = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
        expectFailure<StateError>(peer->startLocalMonitor(true), c.message);
        await(peer->close());
    }
    // Without this reset the last case's edits would also be applied to the connections of the
    // peers below.
    sdk->onConnection = nullptr;
    sdk->videoCodecs = {{"video/H264", 90000, 0, {}}};
    Peer noVp8 = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
    expectFailure<UnsupportedError>(noVp8->startLocalMonitor(true), "Local VP8 unavailable");
    // The codec name is not enough: opus at 16000 Hz with one channel does not count as the 48000
    // Hz, two channel entry that is wanted.
    sdk->audioCodecs = {{"audio/opus", 16000, 1, {}}};
    Peer noOpus = makePeer(LocalAudioRole::monitor);
    expectFailure<UnsupportedError>(noOpus->startLocalMonitor(), "Local Opus codec unavailable");
}

TEST_F(PeerTest, ListenerAnswersAndChecksItsVideoReceivers) {
    Peer audio = makePeer(LocalAudioRole::listener);
    EXPECT_EQ(await(audio->acceptMonitorOffer(testDescription(true, false))), testDescription(false, false));
    // The listener adds its own audio transceiver before any other native call, so also before the
    // remote offer is applied.
    EXPECT_EQ(connection().calls.front(), "addTransceiver audio");
    // This offer is valid in itself but contains video that the listener was not allowed. The next
    // one is refused for its direction: a monitor offer has to send.
    expectFailure<FormatError>(makePeer(LocalAudioRole::listener)->acceptMonitorOffer(testDescription(true, true)),
                               "Invalid monitor offer");
    expectFailure<FormatError>(makePeer(LocalAudioRole::listener)->acceptMonitorOffer(testDescription(false, false)),
                               "Invalid monitor offer");

    struct Case {
        const char* name;
        std::function<void(std::vector<NativeTransceiver>&)> edit;
        std::string message;
    };
    // An unedited list holds two receivers, audio and video. The first case adds a copy to make
    // three and gives it a mid of its own, so that the count is refused and not a repeated mid.
    // The last case gives a receiver a sender track, which a listener must not have.
    const std::vector<Case> cases{
        {"three receivers", [](std::vector<NativeTransceiver>& l) { l.push_back(l.back()); l.back().mid = "x"; },
         "Original Apple video receivers are unavailable"},
        {"one mid twice", [](std::vector<NativeTransceiver>& l) { l.back().mid = l.front().mid; },
         "Original Apple video receiver is ambiguous"},
        {"transceiver identifier differs", [](std::vector<NativeTransceiver>& l) { l.front().transceiverId = "9"; },
         "Original Apple video receiver is unavailable"},
        {"a receiver that sends", [](std::vector<NativeTransceiver>& l) { l.back().senderTrack = l.back().receiverTrack; },
         "Original Apple video receiver is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdk->onConnection = [&](ScriptedConnection& connection) { connection.editTransceivers = c.edit; };
        Peer peer = makePeer(LocalAudioRole::listener, {.allowVideo = true});
        expectFailure<StateError>(peer->acceptMonitorOffer(testDescription(true, true)), c.message);
        await(peer->close());
    }
    // The default scripted answer has audio alone, so accepting a video offer needs an answer with
    // both sections.
    sdk->onConnection = [](ScriptedConnection& connection) {
        connection.answer = {"answer", testDescription(false, true)};
    };
    Peer video = makePeer(LocalAudioRole::listener, {.allowVideo = true});
    EXPECT_EQ(await(video->acceptMonitorOffer(testDescription(true, true))), testDescription(false, true));
    EXPECT_EQ(sdk->connections.back()->preferences.size(), 2U);
    // The answer made by the platform is checked too: one that sends breaks the one-way rule, even
    // though the offer was fine.
    sdk->onConnection = [](ScriptedConnection& connection) {
        connection.answer = {"answer", testDescription(true, false)};
    };
    Peer wrongAnswer = makePeer(LocalAudioRole::listener);
    expectFailure<FormatError>(wrongAnswer->acceptMonitorOffer(testDescription(true, false)),
                               "Invalid local audio description");
}

TEST_F(PeerTest, CandidatesBeforeTheAnswerWaitAndAreFlushedInOrder) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    await(peer->startLocalMonitor());
    // Until the answer is known there is no selected media to compare the mid with, so candidates
    // are kept. A candidate without a mid is accepted as well.
    await(peer->addCandidate(testCandidate(1), std::string("0")));
    await(peer->addCandidate(testCandidate(2), std::nullopt));
    EXPECT_TRUE(connection().added.empty());
    await(peer->acceptListenerAnswer(testDescription(false, false)));
    ASSERT_EQ(connection().added.size(), 2U);
    EXPECT_EQ(*connection().added[0].candidate, testCandidate(1));
    EXPECT_EQ(*connection().added[1].candidate, testCandidate(2));
    // Once the answer is applied the mid is checked at once, and a matching candidate goes
    // straight to the connection without waiting.
    expectFailure<FormatError>(peer->addCandidate(testCandidate(3), std::string("7")),
                               "ICE candidate does not match selected media");
    await(peer->addCandidate(testCandidate(4), std::string("0")));
    EXPECT_EQ(connection().added.size(), 3U);
    // The first answer is final; the same text is refused the second time.
    expectFailure<FormatError>(peer->acceptListenerAnswer(testDescription(false, false)), "Invalid listener answer");

    Peer mismatched = makePeer(LocalAudioRole::monitor);
    await(mismatched->startLocalMonitor());
    // The unknown mid is accepted into the queue here. The mismatch surfaces when the answer
    // arrives, so acceptListenerAnswer is the call that fails.
    await(mismatched->addCandidate(testCandidate(1), std::string("5")));
    expectFailure<FormatError>(mismatched->acceptListenerAnswer(testDescription(false, false)),
                               "ICE candidate does not match selected media");
}

TEST_F(PeerTest, RemoteCandidatesAreCheckedAndBudgeted) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    struct Case {
        const char* name;
        std::string candidate;
        std::optional<std::string> mid;
        int mediaLine;
    };
    // These are refused before they are queued, although the peer has not been started. They take
    // no room either: 16 good candidates still fit afterwards.
    const std::vector<Case> refused{
        {"media line 1 without video", testCandidate(), std::nullopt, 1},
        {"public address", testCandidate(1, "8.8.8.8"), std::nullopt, 0},
        {"mid with a space", testCandidate(), std::string("a b"), 0},
        {"mid of 257", testCandidate(), std::string(257, 'm'), 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectFailure<FormatError>(peer->addCandidate(c.candidate, c.mid, c.mediaLine), "Invalid local ICE candidate");
    }
    // Foundations 1 to 16 fill the queue, and the 17th candidate is refused.
    for (int n = 0; n < 16; ++n) await(peer->addCandidate(testCandidate(n + 1), std::nullopt));
    expectFailure<StateError>(peer->addCandidate(testCandidate(17), std::nullopt), "Local ICE candidate queue full");
    await(peer->close());

    // The byte budget: the policy admits padding around a candidate.
    Peer bytes = makePeer(LocalAudioRole::monitor);
    // The padding makes this candidate 65536 - 60 = 65476 bytes. The next one has 40 bytes, for a
    // total of 65516, which leaves 20. The third does not fit, and with two entries queued it is
    // the byte budget that refuses it, not the count.
    const std::string large = testCandidate(1) + std::string(65536 - 60 - testCandidate(1).size(), ' ');
    await(bytes->addCandidate(large, std::nullopt));
    await(bytes->addCandidate("candidate:2 1 udp 1 127.0.0.1 9 typ host", std::nullopt));
    expectFailure<StateError>(bytes->addCandidate(testCandidate(3), std::nullopt), "Local ICE candidate queue full");
    await(bytes->startLocalMonitor());
    await(bytes->acceptListenerAnswer(testDescription(false, false)));
    // Added to the connection, the candidates free the budget.
    await(bytes->addCandidate(testCandidate(3), std::nullopt));
    // Two flushed candidates and one added directly. Index 0 belongs to this peer because the
    // first peer was never started and so never asked for a connection.
    EXPECT_EQ(connection(0).added.size(), 3U);
}

TEST_F(PeerTest, RetirementFailsEveryOperationAndDropsEvents) {
    Peer peer = makePeer(LocalAudioRole::monitor, {.allowAudioSuspension = true});
    await(peer->startLocalMonitor());
    current = false;
    expectFailure<StateError>(peer->acceptListenerAnswer(testDescription(false, false)), "Local media purpose retired");
    expectFailure<StateError>(peer->addCandidate(testCandidate(), std::nullopt), "Local media purpose retired");
    // The gesture still holds, so the failure comes from the purpose alone.
    expectFailure<StateError>(peer->setAudioSending(false, [] { return true; }), "Local media purpose retired");
    // This peer has no video sender, yet retirement is what is reported: it is checked first.
    expectFailure<StateError>(peer->setVideoSending(false), "Local media purpose retired");
    // Events that arrive while retired are dropped and not kept for later: after the purpose holds
    // again, the count below is 1, from the second candidate.
    connection().events->iceCandidate({testCandidate(), std::string("0"), 0});
    connection().events->connectionState(NativeConnectionState::connected);
    EXPECT_TRUE(events.empty());
    // Outside live video the purpose may hold again.
    current = true;
    connection().events->iceCandidate({testCandidate(), std::string("0"), 0});
    EXPECT_EQ(count<LocalAudioCandidate>(), 1U);

    // A live video viewer treats retirement as final. The purpose is false just while hasVideo()
    // is asked, and the later offer still fails although the purpose holds again.
    auto viewer = LocalAudioPeer::liveVideoViewer(nullptr, [this] { return current; }, sdk, timers);
    current = false;
    EXPECT_FALSE(viewer->hasVideo());
    current = true;
    expectFailure<StateError>(viewer->acceptMonitorOffer(testDescription(true, true)), "Local media purpose retired");
    await(viewer->close());
    await(peer->close());
}

TEST_F(PeerTest, LocalCandidatesArePublishedOnlyWhenTheyPass) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    await(peer->startLocalMonitor());
    auto* handlers = connection().events;
    handlers->iceCandidate({std::nullopt, std::nullopt, 0});
    handlers->iceCandidate({std::string(), std::nullopt, 0});
    handlers->iceCandidate({testCandidate(), std::nullopt, std::nullopt});
    handlers->iceCandidate({testCandidate(), std::nullopt, 1});
    handlers->iceCandidate({testCandidate(1, "8.8.8.8"), std::nullopt, 0});
    handlers->iceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ srflx", std::nullopt, 0});
    EXPECT_TRUE(events.empty());
    handlers->iceCandidate({testCandidate(), std::string("0"), 0});
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<LocalAudioCandidate>(events.front()).candidate, testCandidate());
    await(peer->close());
}

TEST_F(PeerTest, MonitorThatReceivesATrackFailsAndCloses) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    await(peer->startLocalMonitor());
    // A monitor just sends, so an incoming track breaks the one-way rule and is treated as fatal.
    connection().events->trackAdded(NativeTrackEvent{{"t", "audio", nullptr}, "r", {}, {}});
    EXPECT_EQ(failures(), std::vector<std::string>{"Unexpected incoming media"});
    // The peer closes itself after reporting the failure, and that release runs asynchronously.
    // The event loop has to turn before the released state can be read; the test never calls
    // close().
    settle();
    run(yieldToEventLoop());
    EXPECT_TRUE(peer->isReleased());
    EXPECT_TRUE(peer->eventsClosed());
    EXPECT_EQ(connection().disposed, 1);
}

TEST_F(PeerTest, AudioSuspensionIsConfirmedByReadingBack) {
    Peer peer = makePeer(LocalAudioRole::monitor, {.allowAudioSuspension = true});
    await(peer->startLocalMonitor());
    // Suspending takes the track off the sender, and resuming puts the audio track back on the
    // same transceiver.
    await(peer->setAudioSending(false, [] { return true; }));
    EXPECT_FALSE(connection().list.front().senderTrack);
    await(peer->setAudioSending(true, [] { return true; }));
    EXPECT_EQ(connection().list.front().senderTrack->kind, "audio");
    // The platform now accepts replaceTrack but changes nothing. The call reports success, so the
    // peer can notice this just by reading the sender back.
    connection().ignoreReplaceTrack = true;
    expectFailure<StateError>(peer->setAudioSending(false, [] { return true; }), "Monitor audio suspension unconfirmed");
    // With the gesture gone the message is the retired one, although the platform would still
    // ignore the call.
    expectFailure<StateError>(peer->setAudioSending(false, [] { return false; }), "Monitor audio suspension retired");
    // Without allowAudioSuspension the request is refused with the same message as a retired
    // gesture.
    Peer plain = makePeer(LocalAudioRole::monitor);
    await(plain->startLocalMonitor());
    expectFailure<StateError>(plain->setAudioSending(false, [] { return true; }), "Monitor audio suspension retired");
    expectFailure<StateError>(plain->setVideoSending(false), "No locally selected video sender");
}

TEST_F(PeerTest, VideoSendingTogglesEveryEncoding) {
    Peer peer = makePeer(LocalAudioRole::monitor, {.allowVideo = true});
    await(peer->startLocalMonitor(true));
    await(peer->setVideoSending(false));
    ASSERT_EQ(connection().appliedParameters.size(), 1U);
    EXPECT_FALSE(connection().appliedParameters.back().encodings.front().active);
    // The parameters applied are those read from the sender, with the active flag changed. WebRTC
    // expects the transaction id of the read to come back with the write.
    EXPECT_EQ(connection().appliedParameters.back().transactionId, "t1");
    await(peer->setVideoSending(true));
    EXPECT_TRUE(connection().appliedParameters.back().encodings.front().active);
    connection().refuseParameters = true;
    expectFailure<StateError>(peer->setVideoSending(false), "Video suspension unavailable");
    // Refusal is still switched on, so the different message shows that missing encodings are
    // noticed before anything is applied.
    connection().noEncodings = true;
    expectFailure<StateError>(peer->setVideoSending(false), "Video encoding unavailable");
}

TEST_F(PeerTest, CloseIsSharedRetriedAndBounded) {
    Peer peer = makePeer(LocalAudioRole::monitor);
    await(peer->startLocalMonitor());
    connection().disposeFailures = 1;
    // Holding the native close keeps the first attempt pending, so the second close() below meets
    // it while it runs and gets the same result.
    connection().holdCall = "close";
    auto first = peer->close();
    EXPECT_TRUE(first.sameAs(peer->close()));
    // Once let go, the close goes on to dispose, which fails this one time. A failed attempt
    // leaves the peer unreleased.
    connection().held.complete();
    expectFailure<StateError>(first, "dispose refused");
    EXPECT_FALSE(peer->isReleased());
    // After a failure close() starts a new attempt instead of repeating the stored error.
    auto second = peer->close();
    EXPECT_FALSE(second.sameAs(first));
    await(second);
    EXPECT_TRUE(peer->isReleased());
    // Stopped and disposed once over both attempts: the retry does not release the capture again.
    EXPECT_EQ(sdk->streams.front()->stopped, std::vector<std::string>{"capture0-audio"});
    EXPECT_EQ(sdk->streams.front()->disposed, 1);
    EXPECT_FALSE(peer->hasVideo());
    EXPECT_FALSE(peer->receivedVideo());
    // After the close this is reported as a retired purpose, no longer as media already started.
    expectFailure<StateError>(peer->startLocalMonitor(), "Local media purpose retired");

    // A native call that never answers: the close still releases within the bound.
    sdk->onConnection = [](ScriptedConnection& connection) { connection.holdCall = "createOffer"; };
    Peer stuck = makePeer(LocalAudioRole::monitor);
    auto offer = stuck->startLocalMonitor();
    // The offer has to reach the held createOffer before the close begins, or there would be no
    // native call to wait for.
    settle();
    auto closing = stuck->close();
    EXPECT_FALSE(closing.isFinished());
    // The close gives the outstanding call this long and then releases the connection and the
    // capture regardless.
    advance(kLocalNativeCallBound);
    await(closing);
    EXPECT_TRUE(stuck->isReleased());
    EXPECT_EQ(connection(1).disposed, 1);
    EXPECT_EQ(sdk->streams.back()->disposed, 1);
    // Disposing the connection fails the held call, so the caller waiting for the offer is not
    // left hanging.
    EXPECT_TRUE(offer.isFinished());
}

}  // namespace
}  // namespace ulvox::test
