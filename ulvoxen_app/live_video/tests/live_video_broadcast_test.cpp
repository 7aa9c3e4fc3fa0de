// The live video broadcast on scripted WebRTC peers: the microphone lease,
// sixteen viewers and the seventeenth, one call per link, contacts invited
// directly (their early and proof-carrying watches ignored, one withdrawal
// per sent invitation), another owner of the microphone, and the viewer
// count of connected calls only.
#include "ulvoxen_app/live_video/live_video_broadcast.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_call.h"
#include "ulvoxen_app/live_video/testing/live_video_test_ports.h"
#include "ulvoxen_app/live_video/tests/live_video_fixture.h"

namespace ulvox::test {
namespace {

// Drives a broadcast from both sides: tests admit watchers or invite contacts through scripted
// ends, and read back what was sent to each end and which invitations were opened.
class LiveVideoBroadcastTest : public LiveVideoFixture {
protected:
    // Closes a broadcast the test left open while the ends, the recording service and the scripted
    // SDK still exist. One that is already closed is left alone.
    ~LiveVideoBroadcastTest() override {
        if (broadcast && !broadcast->closed()) run(awaitResult(broadcast->close()));
    }
    void begin() {
        broadcast = std::make_unique<LiveVideoBroadcast>(*recording, [this] { return wanted; }, sdk, timers);
        run(awaitResult(broadcast->start()));
        ASSERT_TRUE(broadcast->active());
    }
    // Takes the session from the running broadcast, so begin() has to come first.
    LiveVideoSignal watchOf(const std::string& viewer, std::optional<LiveVideoGroupProof> proof = std::nullopt) {
        return LiveVideoSignal(broadcast->sessionId(), LiveVideoMethod::watch, viewer, std::nullopt, std::nullopt,
                               std::nullopt, std::move(proof));
    }
    bool admit(ScriptedLiveVideoEnd& end, const std::string& viewer) {
        return broadcast->admitWatcher(end.port(), watchOf(viewer), [] { return true; });
    }
    // Invitations and withdrawals both go through open, so both land in the opened list, in the
    // order sent. An end that is no longer current, or a failed check, throws and leaves nothing
    // in the list.
    transport::LiveVideoContact contactOf(ScriptedLiveVideoEnd& end) {
        transport::LiveVideoContact contact;
        contact.port = end.port();
        contact.open = [this, &end](LiveVideoInvitation invitation, transport::LiveVideoPort::Check check)
            -> QCoro::Task<void> {
            if (!end.current || !check()) throw MessageAdmissionCancelled();
            opened.push_back(invitation);
            co_return;
        };
        return contact;
    }

    // The viewers' ends live as long as the fixture: the broadcast still
    // withdraws from them when the destructor closes it.
    ScriptedLiveVideoEnd& end() { return m_ends.emplace_back(); }

    // A deque, because adding an end must not move the earlier ones: their ports capture their
    // addresses and tests keep references to them. It is declared before the broadcast, so it also
    // outlives it.
    std::deque<ScriptedLiveVideoEnd> m_ends;
    bool wanted = true;
    std::unique_ptr<LiveVideoBroadcast> broadcast;
    std::vector<LiveVideoInvitation> opened;
};

TEST_F(LiveVideoBroadcastTest, TheMicrophoneIsLeasedForTheBroadcast) {
    begin();
    EXPECT_FALSE(recording->acquireLease()) << "the broadcast holds the microphone";
    run(awaitResult(broadcast->close()));
    EXPECT_TRUE(broadcast->closed());
    EXPECT_TRUE(recording->acquireLease()) << "closing gave it back";

    // Without permission, or retired, the start fails and ends the broadcast.
    recorder->granted = false;
    LiveVideoBroadcast refused(*recording, [] { return true; }, sdk, timers);
    // No close is called on this one. The failed start ends it, and the settling below lets that
    // ending run before closed() is read.
    expectTaskError<StateError>(awaitResult(refused.start()), kLiveVideoMicrophoneUnavailable);
    settle();
    EXPECT_TRUE(refused.closed());
    LiveVideoBroadcast retired(*recording, [] { return false; }, sdk, timers);
    // The permission is still refused here, yet the error is the one for a retired broadcast, so
    // retirement is reported ahead of the missing microphone.
    expectTaskError<StateError>(awaitResult(retired.start()), kLiveVideoBroadcastRetired);
}

TEST_F(LiveVideoBroadcastTest, SixteenViewersThenTheSeventeenthIsRefusedUntilOneCloses) {
    begin();
    std::vector<ScriptedLiveVideoEnd*> ends;
    // Each viewer gets a link and a token of its own, so only the number of calls can stand in the
    // way of the next one.
    for (int n = 0; n < 16; ++n) {
        ends.push_back(&end());
        EXPECT_TRUE(admit(*ends.back(), SocialProfileControl::newToken()));
    }
    settle();
    EXPECT_EQ(broadcast->calls(), 16U);
    ScriptedLiveVideoEnd& late = end();
    EXPECT_FALSE(admit(late, SocialProfileControl::newToken()));
    // The same link twice is refused while its call exists.
    EXPECT_FALSE(admit(*ends.front(), SocialProfileControl::newToken()));
    // Another session's watch, or another method, changes nothing.
    EXPECT_FALSE(broadcast->admitWatcher(
        late.port(), LiveVideoSignal(SocialProfileControl::newToken(), LiveVideoMethod::watch,
                                     SocialProfileControl::newToken()),
        [] { return true; }));
    // The session is right here, so it is the method that is refused.
    EXPECT_FALSE(broadcast->admitWatcher(
        late.port(), LiveVideoSignal(broadcast->sessionId(), LiveVideoMethod::stop, SocialProfileControl::newToken()),
        [] { return true; }));

    // One viewer leaves: its call closes and is removed, and a new watch is taken.
    const auto viewer = ends.front()->sent.empty() ? std::string() : ends.front()->sent.front().viewer();
    // The loop did not keep the tokens, so the viewer's token is read from the first signal the
    // broadcast sent to that end. A wrong or empty token would not name the call to stop.
    ASSERT_FALSE(viewer.empty());
    // A stop has to name both the session and the viewer. The call is removed once the loop has
    // turned, which takes the count from 16 to 15.
    ends.front()->incoming.publish(LiveVideoSignal(broadcast->sessionId(), LiveVideoMethod::stop, viewer));
    settle();
    EXPECT_EQ(broadcast->calls(), 15U);
    // The same link was refused while the table was full, and that refusal does not count against
    // it now.
    EXPECT_TRUE(admit(late, SocialProfileControl::newToken()));
    EXPECT_FALSE(broadcast->failure());
}

TEST_F(LiveVideoBroadcastTest, ViewerCountCountsConnectedCallsOnly) {
    begin();
    ScriptedLiveVideoEnd& first = end();
    ScriptedLiveVideoEnd& second = end();
    ASSERT_TRUE(admit(first, SocialProfileControl::newToken()));
    ASSERT_TRUE(admit(second, SocialProfileControl::newToken()));
    settle();
    // Both calls exist by now, but neither connection has reported itself connected.
    EXPECT_EQ(broadcast->viewerCount(), 0U);
    ASSERT_EQ(sdk->connections.size(), 2U);
    // The test plays the network's part and reports the first viewer's connection as connected.
    sdk->connections.front()->events->connectionState(NativeConnectionState::connected);
    EXPECT_EQ(broadcast->viewerCount(), 1U);
    // A viewer whose port went is no longer counted, and synchronising ends it.
    first.current = false;
    // The count asks each port when it is read, so it drops to 0 before the call itself is gone.
    // Synchronising then removes that call, leaving one of the two.
    EXPECT_EQ(broadcast->viewerCount(), 0U);
    broadcast->synchronize();
    settle();
    EXPECT_EQ(broadcast->calls(), 1U);
}

TEST_F(LiveVideoBroadcastTest, AnInvitedContactsWatchIsAdmittedOnceWithoutAGroupProof) {
    begin();
    ScriptedLiveVideoEnd& contact = end();
    const std::string viewer = SocialProfileControl::newToken();
    // A watch before the invitation is nobody's.
    contact.incoming.publish(watchOf(viewer));
    run(awaitResult(broadcast->inviteContact(contactOf(contact))));
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_FALSE(opened.front().withdrawn());
    EXPECT_EQ(opened.front().session(), broadcast->sessionId());
    // Inviting opens no call. One starts only when the contact answers with a watch.
    EXPECT_EQ(broadcast->calls(), 0U);
    // A second invitation over the same session is refused.
    expectTaskError<StateError>(awaitResult(broadcast->inviteContact(contactOf(contact))),
                                kLiveVideoInvitationUnavailable);

    // A watch with a proof is passed over without using up the contact's one admission, as the
    // plain watch that follows is still taken.
    contact.incoming.publish(watchOf(viewer, LiveVideoGroupProof{"member", Bytes(64, 1)}));
    EXPECT_EQ(broadcast->calls(), 0U) << "a contact's watch carries no group proof";
    contact.incoming.publish(watchOf(viewer));
    // The call is counted as soon as the signal is published, with no turn of the loop between.
    EXPECT_EQ(broadcast->calls(), 1U);
    contact.incoming.publish(LiveVideoSignal(broadcast->sessionId(), LiveVideoMethod::stop, viewer));
    settle();
    EXPECT_EQ(broadcast->calls(), 0U);
    // The viewer token is new, so the watch is not refused as a repeat: the contact's single
    // admission is spent.
    contact.incoming.publish(watchOf(SocialProfileControl::newToken()));
    EXPECT_EQ(broadcast->calls(), 0U) << "later watches of an admitted contact are ignored";
}

TEST_F(LiveVideoBroadcastTest, OneWithdrawalPerSentInvitation) {
    begin();
    ScriptedLiveVideoEnd& told = end();
    ScriptedLiveVideoEnd& gone = end();
    run(awaitResult(broadcast->inviteContact(contactOf(told))));
    run(awaitResult(broadcast->inviteContact(contactOf(gone))));
    ASSERT_EQ(opened.size(), 2U);
    // From here on, opening anything to this contact would throw and fail the close. The broadcast
    // has to skip it instead.
    gone.current = false;
    run(awaitResult(broadcast->close()));
    run(awaitResult(broadcast->close()));
    // Two invitations and one withdrawal make three. The second close adds nothing.
    ASSERT_EQ(opened.size(), 3U) << "one withdrawal, none to a contact whose port is gone";
    EXPECT_TRUE(opened.back().withdrawn());
    EXPECT_EQ(broadcast->invitations(), 0U);
}

TEST_F(LiveVideoBroadcastTest, AFailedWithdrawalFailsTheCloseAndIsTriedAgain) {
    begin();
    ScriptedLiveVideoEnd& contact = end();
    int refusals = 1;
    auto invitee = contactOf(contact);
    // Copied before it is replaced, so the wrapper below calls the original and not itself.
    auto open = invitee.open;
    invitee.open = [&refusals, open](LiveVideoInvitation invitation,
                                     transport::LiveVideoPort::Check check) -> QCoro::Task<void> {
        // Only a withdrawal reaches the countdown, as the first condition fails for the
        // invitation. The first withdrawal finds 1 and throws, the second finds 0 and goes
        // through.
        if (invitation.withdrawn() && refusals-- > 0) throw StateError("refused");
        co_await open(invitation, check);
    };
    run(awaitResult(broadcast->inviteContact(invitee)));
    expectTaskError<StateError>(awaitResult(broadcast->close()), "refused");
    EXPECT_FALSE(broadcast->closed());
    EXPECT_FALSE(recording->acquireLease()) << "the microphone stays leased until the release succeeds";
    // A close that failed can be called again, and it takes up the withdrawal that is still owed.
    run(awaitResult(broadcast->close()));
    EXPECT_TRUE(broadcast->closed());
    // The invitation and the second withdrawal. The refused one threw before it could be kept.
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_TRUE(opened.back().withdrawn());
}

TEST_F(LiveVideoBroadcastTest, AnotherOwnerOfTheMicrophoneEndsTheBroadcast) {
    begin();
    ScriptedLiveVideoEnd& viewer = end();
    ASSERT_TRUE(admit(viewer, SocialProfileControl::newToken()));
    settle();
    // The recording service going takes the microphone from every lease.
    run(recording->onClose());
    // Losing the lease shows at once in current(), while the broadcast is closed only after
    // synchronize() has noticed it.
    EXPECT_FALSE(broadcast->current());
    broadcast->synchronize();
    settle();
    EXPECT_TRUE(broadcast->closed());
    // The viewer is told once that the video ended, even though the broadcast ended itself.
    EXPECT_EQ(viewer.count(LiveVideoMethod::stop), 1U);
    EXPECT_EQ(broadcast->calls(), 0U);
}

TEST_F(LiveVideoBroadcastTest, AViewerWithoutAnOfferIsRecordedAndTheBroadcastGoesOn) {
    begin();
    // Set before the watch is admitted, because the connection is made for the viewer and must
    // fail from its first offer.
    sdk->onConnection = [](ScriptedConnection& connection) { connection.failCreateOffer = true; };
    ScriptedLiveVideoEnd& viewer = end();
    ASSERT_TRUE(admit(viewer, SocialProfileControl::newToken()));
    settle();
    // One viewer's failure is kept for the caller to read, but it does not end the broadcast for
    // the others.
    EXPECT_TRUE(broadcast->failure());
    EXPECT_TRUE(broadcast->active());
}

}  // namespace
}  // namespace ulvox::test
