// Group live video between Alice hosting on 127.0.0.2 and Bob watching from
// 127.0.0.3, both members of one group as a fake talkie binding fixes it:
// one hosted video at a time, the invitation posted once, a failed close
// run again, the bounded table of pending offers, and a viewer admitted
// over loopback with a valid proof while a proof for another video is
// refused.
#include "ulvoxen_app/live_video/transport_group_live_video.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/transport_public_live_video.h"
#include "ulvoxen_app/live_video/testing/group_live_video_member.h"

namespace ulvox::test {
namespace {

using transport::GroupLiveVideoHost;
using transport::TransportGroupLiveVideo;

constexpr const char* kGroup = kMemberGroup;
using Posted = GroupLiveVideoPost;
using Member = GroupLiveVideoMember;

// Alice and Bob share one roster and one way of making bindings. A test steers admission through
// two fields: rosterEpoch ends the bindings captured so far, and everyone lets in profiles outside
// the roster.
class GroupLiveVideoTest : public AsyncTest {
protected:
    void SetUp() override {
        // Both callables are made before Alice and Bob exist and look them up at each call. They
        // must not be called until both members are built, nor after either is reset.
        roster = [this] {
            return std::vector<PeerProfile>{alice->lan.device.privateProfile, bob->lan.device.privateProfile};
        };
        binding = [this] {
            GroupTalkieBinding captured;
            captured.groupId = kGroup;
            // The digest and the epoch are fixed values. The admission test repeats them by hand
            // in its own watch context, so a change here must be made there too.
            captured.rosterDigest = std::string(64, 'd');
            captured.epoch = 3;
            // A binding stands until the roster moves on.
            captured.current = [this, at = rosterEpoch] { return rosterEpoch == at; };
            // Membership is looked up at each call, not frozen with the binding, so setting
            // everyone also reaches bindings captured earlier.
            captured.memberCurrent = [this](const std::string& id) { return everyone || members().contains(id); };
            captured.allows = [this](const PeerProfile& profile) { return everyone || members().contains(profile.id); };
            return captured;
        };
        alice = std::make_unique<Member>(timers, "Alice", "127.0.0.2", roster, binding);
        bob = std::make_unique<Member>(timers, "Bob", "127.0.0.3", roster, binding);
        // Only Alice's transport listens, because Bob just dials out to her. It has to be hosting
        // before a test opens a group video on it.
        run(alice->lan.transport->host());
    }

    void TearDown() override {
        // The order matters. Running work is cancelled first, then the held peers and the videos
        // go, and then the transports are disposed of. The members come last, because the roster
        // and the binding read both of them, so neither may go while a port could still be called.
        alice->tasks.cancel();
        bob->tasks.cancel();
        accepted.clear();
        atHost.clear();
        alice->video.reset();
        bob->video.reset();
        run(alice->lan.transport->dispose());
        run(bob->lan.transport->dispose());
        alice.reset();
        bob.reset();
        AsyncTest::TearDown();
    }

    std::set<std::string> members() const {
        return {alice->lan.device.privateProfile.id, bob->lan.device.privateProfile.id};
    }

    // Opens Alice's video and collects what reaches it. The signal handler is connected inside the
    // accept handler, so it is in place before the test can use the peer. The list of accepted
    // peers holds them, which keeps them alive after the handler returns.
    std::shared_ptr<GroupLiveVideoHost> open(const std::string& videoId = newToken()) {
        auto host = run(alice->video->openGroupLiveVideo(kGroup, videoId, {}, [] { return true; }));
        QObject::connect(host->host().get(), &LanLiveVideoHost::peerAccepted,
                         [this](std::shared_ptr<LanLiveVideoPeer> peer) {
                             QObject::connect(peer.get(), &LanLiveVideoPeer::signalReceived,
                                              [this](const LiveVideoSignal& signal) { atHost.push_back(signal); });
                             accepted.push_back(peer);
                         });
        return host;
    }

    // An invitation to a video hosted on 127.0.0.2.
    static GroupLiveVideoInvitation invitation(const std::string& alias) {
        // Each call makes a new session, used both as the invitation's session and as the end of
        // its address. Two calls therefore never give the same invitation, which the replacement
        // check relies on.
        const std::string session = newToken();
        return GroupLiveVideoInvitation(alias, session, "ws://127.0.0.2:45000/ulvox/v1/" + session);
    }

    std::function<std::vector<PeerProfile>()> roster;
    std::function<GroupTalkieBinding()> binding;
    // A binding remembers the value it was captured at. Raising this from 0 to 1 makes each
    // binding captured at 0 stale, while a new capture, taken at 1, is current.
    int rosterEpoch = 0;
    // Needed where a test invents senders such as "member-0", whose ids are not in the roster.
    bool everyone = false;
    std::unique_ptr<Member> alice;
    std::unique_ptr<Member> bob;
    std::vector<std::shared_ptr<LanLiveVideoPeer>> accepted;
    std::vector<LiveVideoSignal> atHost;
};

TEST_F(GroupLiveVideoTest, OneGroupVideoIsHostedAtATime) {
    EXPECT_TRUE(alice->video->canOpenGroupLiveVideo(kGroup));
    EXPECT_FALSE(alice->video->canOpenGroupLiveVideo("another")) << "a group the engine binds no roster for";
    const auto host = open();
    EXPECT_TRUE(host->current());
    // The group and the arguments are valid, so it is the video already open that refuses this
    // one.
    expectTaskError<StateError>(alice->video->openGroupLiveVideo(kGroup, newToken(), {}, [] { return true; }),
                                "Group live video unavailable");
    run(host->close());
    EXPECT_FALSE(host->current());
    EXPECT_EQ(alice->video->hostedGroupLiveVideo(), nullptr);
    const auto next = open();
    EXPECT_TRUE(next->current()) << "the slot is free again once closed";
    run(next->close());

    // The slot is free here, so the refusal comes from the device not being usable. The error is
    // the same as for a taken slot.
    alice->usable = false;
    expectTaskError<StateError>(alice->video->openGroupLiveVideo(kGroup, newToken(), {}, [] { return true; }),
                                "Group live video unavailable");
}

// A device on loopback alone (a network of its own with nothing else, or
// off Wi-Fi) hosts, but its host lists no address a member could reach: the
// invitation is not posted and the start says why, not that an admission
// was cancelled.
TEST_F(GroupLiveVideoTest, AHostWithNoLanAddressFailsItsInvitationForWantOfWifi) {
    Member lone(timers, "Lone", "127.0.0.1", roster, binding);
    run(lone.lan.transport->host());
    const auto host = run(lone.video->openGroupLiveVideo(kGroup, newToken(), {}, [] { return true; }));
    EXPECT_TRUE(run(host->host()->addresses()).empty()) << "loopback itself is never listed";
    // The failure comes before anything is posted, which the empty list below confirms.
    expectTaskError<StateError>(host->invite(), transport::kLiveVideoRequiresLocalWifi);
    EXPECT_TRUE(lone.posted.empty()) << "no invitation without an address";
    run(host->close());
    EXPECT_EQ(lone.video->hostedGroupLiveVideo(), nullptr);
    // The closing may post an ending invitation or nothing, and either is accepted. What must not
    // appear is a post with a destination.
    for (const Posted& posted : lone.posted) EXPECT_FALSE(posted.invitation.destination()) << "only an end";
    // TearDown knows only Alice and Bob, so this member is taken down here, in the same order,
    // before it leaves scope.
    lone.tasks.cancel();
    lone.video.reset();
    run(lone.lan.transport->dispose());
}

TEST_F(GroupLiveVideoTest, InvitingTwicePostsOnceAndClosingPostsTheEnd) {
    const std::string videoId = newToken();
    const auto host = open(videoId);
    run(host->invite());
    run(host->invite());
    // The second invite ends without an error and adds no post, so a caller may repeat it.
    ASSERT_EQ(alice->posted.size(), 1U);
    // This reference points into the vector, which the closing post may reallocate. It is not used
    // after the close, and the checks there index the vector again.
    const Posted& posted = alice->posted[0];
    EXPECT_EQ(posted.invitation.session(), videoId);
    EXPECT_EQ(posted.invitation.alias(), alice->lan.device.discovery->id());
    ASSERT_TRUE(posted.invitation.destination());
    // A host may list several addresses, and the invitation carries the first.
    EXPECT_EQ(*posted.invitation.destination(), run(host->host()->addresses()).front());
    EXPECT_TRUE(posted.currentAtPost);
    // The roster holds Alice and Bob, and the filter passes both, so the host herself is not left
    // out by it.
    EXPECT_EQ(posted.included.size(), 2U);

    run(host->close());
    ASSERT_EQ(alice->posted.size(), 2U);
    EXPECT_FALSE(alice->posted[1].invitation.destination()) << "the ending invitation";
    EXPECT_EQ(alice->posted[1].invitation.session(), videoId);
    // Once closed, a host cannot invite again, even though its earlier invitation had gone out.
    expectTaskError<MessageAdmissionCancelled>(host->invite(), "MessageAdmissionCancelled");
}

TEST_F(GroupLiveVideoTest, AFailedCloseRunsAgain) {
    const auto host = open();
    // The first closing post throws and the one after it goes through.
    alice->failPosts = 1;
    expectTaskError<StateError>(host->close(), "group engine closed");
    EXPECT_FALSE(host->current());
    EXPECT_EQ(alice->video->hostedGroupLiveVideo(), host) << "the slot stays until a close ends";
    run(host->close());
    // No invitation was ever sent here, so both posts come from closing: the one that threw, which
    // was kept first, and the one of the second close. Closing posts an end even for a video
    // nobody was invited to.
    EXPECT_EQ(alice->posted.size(), 2U) << "the ending invitation posted again";
    EXPECT_EQ(alice->video->hostedGroupLiveVideo(), nullptr);
}

TEST_F(GroupLiveVideoTest, PendingOffersAreBoundedAndEndOnlyWithTheirOwnVideo) {
    // The senders invented below are in no roster, so without this their offers would not pass the
    // binding's membership checks.
    everyone = true;
    const std::string hostAlias = alice->lan.device.discovery->id();
    const PeerProfile& host = alice->lan.device.privateProfile;
    const GroupLiveVideoInvitation offered = invitation(hostAlias);
    bob->video->receiveGroupLiveVideoInvitation(kGroup, host, offered, [] { return true; });
    ASSERT_EQ(bob->video->groupLiveVideoOffers(kGroup).size(), 1U);
    // The revision tells a reader whether the offers changed. It is compared below after a
    // repeated offer, where it must stand still, and after a withdrawal, where it must have grown.
    const std::int64_t revision = bob->video->offerRevision();

    bob->video->receiveGroupLiveVideoInvitation(kGroup, host, offered, [] { return true; });
    EXPECT_EQ(bob->video->offerRevision(), revision) << "the same offer again changes nothing";

    const MeshIdentity other = MeshIdentity::create();
    // An invitation without a destination is an end. This one names the right session but a
    // different host alias, so it must not match the offer held.
    bob->video->receiveGroupLiveVideoInvitation(kGroup, host, GroupLiveVideoInvitation(other.id(), offered.session()),
                                                [] { return true; });
    EXPECT_EQ(bob->video->pendingOffers(), 1U) << "an end from another host alias leaves the offer";
    bob->video->receiveGroupLiveVideoInvitation(kGroup, host, GroupLiveVideoInvitation(hostAlias, offered.session()),
                                                [] { return true; });
    EXPECT_EQ(bob->video->pendingOffers(), 0U);
    EXPECT_GT(bob->video->offerRevision(), revision);

    // The table is empty again after the withdrawal, so this fills it exactly. Each sender has its
    // own id, so each offer takes its own entry and none replaces another.
    for (std::size_t i = 0; i < TransportGroupLiveVideo::kMaxOffers; ++i) {
        PeerProfile sender;
        sender.id = "member-" + std::to_string(i);
        bob->video->receiveGroupLiveVideoInvitation(kGroup, sender, invitation(hostAlias), [] { return true; });
    }
    ASSERT_EQ(bob->video->pendingOffers(), TransportGroupLiveVideo::kMaxOffers);
    PeerProfile late;
    late.id = "member-late";
    // A full table drops the newcomer quietly: nothing is thrown and the earlier offers stay.
    bob->video->receiveGroupLiveVideoInvitation(kGroup, late, invitation(hostAlias), [] { return true; });
    EXPECT_EQ(bob->video->pendingOffers(), TransportGroupLiveVideo::kMaxOffers) << "the 513th offer is dropped";
    PeerProfile first;
    first.id = "member-0";
    const GroupLiveVideoInvitation replacement = invitation(hostAlias);
    // This sender already has an entry, so the new invitation takes its place and needs no free
    // room. It is therefore accepted where the late sender was not.
    bob->video->receiveGroupLiveVideoInvitation(kGroup, first, replacement, [] { return true; });
    EXPECT_EQ(bob->video->pendingOffers(), TransportGroupLiveVideo::kMaxOffers);
    bool replaced = false;
    for (const auto& offer : bob->video->groupLiveVideoOffers(kGroup)) {
        if (offer.host.id == "member-0") replaced = offer.invitation == replacement;
    }
    EXPECT_TRUE(replaced) << "an existing key takes the new invitation";

    // The offers held were taken at epoch 0, so their bindings stop being current. The late sender
    // was refused a moment ago, but now the stale offers are cleared first and the count goes from
    // 512 to 0 to 1. Checking the bound before clearing would drop this offer.
    ++rosterEpoch;
    bob->video->receiveGroupLiveVideoInvitation(kGroup, late, invitation(hostAlias), [] { return true; });
    EXPECT_EQ(bob->video->pendingOffers(), 1U) << "offers of the earlier roster go before a new one is taken";
}

TEST_F(GroupLiveVideoTest, AMemberIsAdmittedOverLoopbackWithAValidProofAndNotForAnotherVideo) {
    const std::string videoId = newToken();
    const auto host = open(videoId);
    run(host->invite());
    // The sendInvitation port only keeps what is posted, so the test carries Alice's invitation to
    // Bob itself. Both are in the roster, so everyone can stay false.
    bob->video->receiveGroupLiveVideoInvitation(kGroup, alice->lan.device.privateProfile,
                                                alice->posted.at(0).invitation, [] { return true; });
    const auto offers = bob->video->groupLiveVideoOffers(kGroup);
    ASSERT_EQ(offers.size(), 1U);

    const transport::GroupLiveVideoViewer viewer = bob->video->watchGroupLiveVideo(offers[0], [] { return true; });
    run(awaitResult(viewer.peer->opening()));
    // The opening above finishes on Bob's side. The host's side accepts on its own time, and
    // accepted[0] is used below, so the test waits for it too.
    ASSERT_TRUE(runTask(waitUntil(timers, [&] { return accepted.size() == 1 && accepted[0]->current(); })));

    const std::string viewerId = newToken();
    // The proof is made for this viewer id, and the watch that carries it must name the same one.
    const LiveVideoGroupProof proof = run(viewer.prove(viewerId));
    EXPECT_EQ(proof.member, bob->lan.device.privateProfile.id);

    // The same member's proof, but signed for another video.
    const LiveVideoWatchContext elsewhere{kGroup,
                                          3,
                                          std::string(64, 'd'),
                                          newToken(),
                                          viewerId,
                                          alice->lan.device.discovery->id(),
                                          bob->lan.device.discovery->id(),
                                          *viewer.peer->transcript()};
    // Signed with Bob's own identity, so the proof is genuine for its context. What is wrong is
    // the video id in that context, a fresh token.
    const LiveVideoGroupProof foreign = LiveVideoGroupProof::sign([] { return true; }, bob->lan.device.privateProfile,
                                                                  elsewhere, *bob->lan.device.device);
    // The signal itself names the real video and viewer, so the refusal has to come from the proof
    // it carries.
    const LiveVideoSignal forged(videoId, LiveVideoMethod::watch, viewerId, std::nullopt, std::nullopt, std::nullopt,
                                 foreign);
    EXPECT_FALSE(run(host->admit(accepted[0], forged))) << "a proof for another video id";

    const LiveVideoSignal watch(videoId, LiveVideoMethod::watch, viewerId, std::nullopt, std::nullopt, std::nullopt,
                                proof);
    // The true watch travels over the link, so the host is asked about the signal it received and
    // not about a local copy.
    run(awaitResult(viewer.peer->send(watch, [] { return true; })));
    ASSERT_TRUE(runTask(waitUntil(timers, [&] { return !atHost.empty(); })));
    // Admission gives back a check to be called again later, not a single yes or no. An empty
    // result means refused.
    const std::optional<GroupLiveVideoHost::Check> admitted = run(host->admit(accepted[0], atHost[0]));
    ASSERT_TRUE(admitted);
    EXPECT_TRUE((*admitted)());

    bob->blocked.clear();
    // The blocked port reads this set at each call, so the check handed out earlier turns false
    // without a new admission.
    alice->blocked.insert(bob->lan.device.privateProfile.id);
    EXPECT_FALSE((*admitted)()) << "the watcher's check follows the member's admission";
    // The very signal admitted above is now refused, so an earlier admission gives no lasting
    // right.
    EXPECT_FALSE(run(host->admit(accepted[0], atHost[0])));
    run(host->close());
}

}  // namespace
}  // namespace ulvox::test
