// Polls of group posts between engines on the in-memory network: when a
// poll may be made, votes and their toggling, closing with the held votes,
// the refusals of received controls, the carriage rule and the end of a
// poll at an epoch change; and a vote checked against PyNaCl.
#include "ulvox_transport/groups/group_polls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

// Adds nothing to the fixture. The separate name keeps these tests in a suite of their own, while
// PollToggling takes the same fixture together with a parameter.
class GroupPollsTest : public GroupFeaturesFixture {};

// One silent member is enough to forbid a poll. Device 0 first has no announcements, then device
// 1's only, and the answer stays false until a post of device 2 has arrived as well.
TEST_F(GroupPollsTest, CreationWaitsUntilEveryOtherJoinedMemberAnnouncedPolls) {
    form(3);
    EXPECT_FALSE(network.engine(0).polls().canCreatePoll(groupId));
    // Device 2 is away: its receipt cannot tell anyone it takes polls.
    runTask(network.takeDown(2), kLimit);
    runTask(post(1, "one"), kLimit);
    runTask(network.settle(), kLimit);
    // Device 1's announcement did arrive, so the refusal that follows is owed to device 2 alone
    // and not to a network that delivered nothing.
    EXPECT_TRUE(groupListHas(group(0)->pollMembers, profile(1).id));
    EXPECT_FALSE(network.engine(0).polls().canCreatePoll(groupId));
    EXPECT_FALSE(network.engine(0).polls().capturePollCreation(groupId).has_value());
    runTask(network.bringUp(2), kLimit);
    runTask(post(2, "two"), kLimit);
    runTask(network.settle(), kLimit);
    EXPECT_TRUE(network.engine(0).polls().canCreatePoll(groupId));
    // The capture is an optional holding a callable that looks at the present state on each call.
    // The same object answers true here and false once a member is blocked, so a caller can ask it
    // again right before acting instead of relying on an earlier answer.
    const auto creation = network.engine(0).polls().capturePollCreation(groupId);
    ASSERT_TRUE(creation.has_value());
    EXPECT_TRUE((*creation)());
    // Blocking one voter ends the captured authority.
    network.device(0).blocked.insert(profile(2).id);
    EXPECT_FALSE((*creation)());
    EXPECT_FALSE(network.engine(0).polls().canCreatePoll(groupId));
}

// The poll must be allowed before device 1 leaves. Otherwise the later refusal could come from a
// missing announcement rather than from device 0 being alone.
TEST_F(GroupPollsTest, ALoneMemberCannotCreateAPoll) {
    form(2);
    announce();
    ASSERT_TRUE(network.engine(0).polls().canCreatePoll(groupId));
    runTask(network.engine(1).leave(groupId), kLimit);
    runTask(network.settle(), kLimit);
    EXPECT_FALSE(network.engine(0).polls().canCreatePoll(groupId));
    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "Anyone?";
    request.poll = GroupPoll::create({"yes", "no"}, false);
    // The post checks the rule itself, so a caller that skips canCreatePoll is still cancelled.
    expectCancelled([&] { runTask(network.engine(0).post(request), kLimit); });
}

TEST_F(GroupPollsTest, APollPostReachesEveryMemberAsALivePoll) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Lunch?", {"pizza", "soup"}, false), kLimit);
    runTask(network.settle(), kLimit);
    // The loop includes device 0, the author: its own stored copy has to answer pollFor just as
    // the received copies do.
    for (std::size_t device = 0; device < 3; ++device) {
        const auto view = network.engine(device).polls().pollFor(groupId, id);
        ASSERT_TRUE(view.has_value()) << device;
        EXPECT_EQ(view->poll.options(), (std::vector<std::string>{"pizza", "soup"}));
        EXPECT_FALSE(view->closed);
        EXPECT_TRUE(view->votes.empty());
    }
}

// A poll post that comes through the tunnel is stored as an ordinary post. Both the poll in its
// content and the sender's claim to support polls are ignored, even though the packet is signed,
// correctly sealed and admitted.
TEST_F(GroupPollsTest, APollPostOverTheTunnelYieldsNoPoll) {
    form(2);
    announce();
    // Bob's poll post sealed for Alice, delivered as the tunnel would.
    const std::string messageId = publicId(1) + ":" + newToken();
    // The parcel id is group, message and recipient joined by colons. It serves as the body's id
    // and also goes into the sealing context below, so the two uses must stay the same string or
    // the recipient cannot open the content.
    const std::string parcelId = groupId + ":" + messageId + ":" + profile(0).id;
    ValueMap content{{"message", messageId}, {"text", "Tunnel?"},
                     {"poll", GroupPoll::create({"a", "b"}, false)->toWire()}, {"contentType", "text"}};
    ValueMap body;
    body.append("id", parcelId);
    body.append("kind", "post");
    body.append("group", groupId);
    body.append("epoch", epoch(1));
    body.append("author", profile(1).id);
    body.append("target", profile(0).id);
    body.append("sequence", 1000);
    body.append("message", messageId);
    body.append("sealed", Value(SealedPayload::seal(*profile(0).identity, toJsonText(Value(content)),
                                                    groupPostContext(groupId, epoch(1), parcelId))));
    body.append("supportsPrivateReactions", true);
    // The body claims poll support in plain sight. That makes the last expectation meaningful: the
    // sender stays out of pollMembers because of the route, not because the claim is absent.
    body.append("supportsGroupPolls", true);
    // Learned polls are forgotten at the next membership change; start clean.
    std::function<QCoro::Task<void>()> forget = [this]() -> QCoro::Task<void> {
        // announce() has already listed device 1 here. Without this clearing, the final check on
        // pollMembers would find the old entry and could not tell whether the tunnel post had
        // added one.
        network.engine(0).state().editGroup(groupId)->pollMembers.clear();
        co_return;
    };
    runTask(network.engine(0).change(std::move(forget)), kLimit);
    GroupReceiveRoute route;
    // Setting an admission marks the route as the tunnel's, and its answer of true lets the post
    // in. What is missing afterwards is therefore due to the carriage and not to a refusal.
    route.tunnelAdmission = [] { return true; };
    EXPECT_EQ(deliver(1, 0, signedPacket(1, std::move(body)), std::move(route)), "");
    const GroupEntry stored = entry(0, messageId);
    // The entry must exist before its missing poll says anything, since a dropped post would have
    // no poll either.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("poll"));
    EXPECT_FALSE(network.engine(0).polls().pollFor(groupId, messageId).has_value());
    EXPECT_FALSE(groupListHas(group(0)->pollMembers, profile(1).id));
}

// One row of the toggling table: the options device 1 picks, in order, and the choices that must
// be held at the end.
struct ToggleCase {
    const char* name;
    bool multiple;
    std::vector<std::size_t> picks;
    // A bit mask in which bit i stands for option i, so 0b101 means options 0 and 2. Zero is a
    // withdrawn vote.
    std::int64_t choices;
};

class PollToggling : public GroupFeaturesFixture, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(PollToggling, EveryDeviceHoldsTheVotersLastChoices) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b", "c"}, GetParam().multiple), kLimit);
    runTask(network.settle(), kLimit);
    // The votes follow one another without a settle, so each pick builds on the choices device 1
    // itself holds and not on an answer from the network. With picks 0, 2, 0 in a multiple poll
    // the mask goes 001, 101, 100.
    for (const std::size_t pick : GetParam().picks) {
        runTask(network.engine(1).vote(groupId, id, {}, epoch(1), pick), kLimit);
    }
    runTask(network.settle(), kLimit);
    for (std::size_t device = 0; device < 3; ++device) {
        const auto view = network.engine(device).polls().pollFor(groupId, id);
        ASSERT_TRUE(view.has_value());
        // The count is one even when the vote was withdrawn: the voter keeps an entry with choices
        // 0 rather than vanishing from the map. Asserting it first also keeps at() from throwing.
        ASSERT_EQ(view->votes.count(profile(1).id), 1U) << device;
        EXPECT_EQ(view->votes.at(profile(1).id), GetParam().choices) << device;
    }
}

// In a single-choice poll another option replaces the mask, so picks 1, 2 go from 010 to 100,
// while the same option again clears it, so picks 2, 2 go from 100 to 0. A multiple poll flips
// just the picked bit.
INSTANTIATE_TEST_SUITE_P(Table, PollToggling,
                         ::testing::Values(ToggleCase{"SingleOne", false, {1}, 0b010},
                                           ToggleCase{"SingleOtherReplaces", false, {1, 2}, 0b100},
                                           ToggleCase{"SingleSameWithdraws", false, {2, 2}, 0},
                                           ToggleCase{"MultipleAdds", true, {0, 2}, 0b101},
                                           ToggleCase{"MultipleTogglesOff", true, {0, 2, 0}, 0b100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupPollsTest, OptionOutOfRangeAndACloseByAnotherMemberAreCancelled) {
    form(2);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    // Two options have the indexes 0 and 1, which makes 2 the first one out of range.
    expectCancelled([&] { runTask(network.engine(1).vote(groupId, id, {}, epoch(1), 2), kLimit); });
    expectCancelled([&] { runTask(network.engine(1).closePoll(groupId, id, {}, epoch(1)), kLimit); });
    // Option 0 is valid here, so the cancellation comes from the callable that answers false. The
    // empty one passed elsewhere sets no such condition.
    expectCancelled(
        [&] { runTask(network.engine(1).vote(groupId, id, [] { return false; }, epoch(1), 0), kLimit); });
}

TEST_F(GroupPollsTest, TheLastRevisionCannotBeExceeded) {
    form(2);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    const auto poll = *GroupPoll::create({"a", "b"}, false);
    // The context ties a signature to the group, epoch, message and question, as well as to the
    // poll. The question and options must therefore repeat exactly what was posted above.
    const std::string context = poll.voteContext(groupId, epoch(1), id, "Which?");
    const GroupPollVote last =
        GroupPollVote::sign(*network.device(1).identity, context, commitment(1), GroupPollVote::kMaxRevision, 1);
    // Puts a vote with the highest revision straight into device 1's stored message, a state that
    // could not be reached in a test by voting one revision at a time.
    std::function<QCoro::Task<void>()> install = [this, id, last]() -> QCoro::Task<void> {
        PrivateGroup* edited = network.engine(1).state().editGroup(groupId);
        for (const auto& held : edited->messages) {
            if (held->get("id") != Value(id)) continue;
            network.engine(1).state().editMessage(*edited, held).set("pollVotes",
                                                                     Value(ValueMap{{profile(1).id, last.toWire()}}));
            // Leaving the loop right after the edit means that neither `held` nor the iteration
            // has to remain valid once editMessage has worked on the group.
            break;
        }
        // The body awaits nothing, so this statement is what makes the lambda a coroutine that
        // yields a task.
        co_return;
    };
    runTask(network.engine(1).change(std::move(install)), kLimit);
    // Confirms that the installed vote is the one in force, with mask 1 for option 0. The closing
    // check for 1 then shows that the refused vote for option 1, mask 2, left no trace.
    ASSERT_EQ(network.engine(1).polls().pollFor(groupId, id)->votes.at(profile(1).id), 1);
    // Taken before the attempt, to show that the failure comes before any parcel of the vote is
    // queued.
    const std::size_t queued = network.engine(1).state().tables.queue.size();
    expectError<StateError>([&] { runTask(network.engine(1).vote(groupId, id, {}, epoch(1), 1), kLimit); },
                            "Poll vote revision exhausted");
    EXPECT_EQ(network.engine(1).state().tables.queue.size(), queued);
    EXPECT_EQ(network.engine(1).polls().pollFor(groupId, id)->votes.at(profile(1).id), 1);
}

TEST_F(GroupPollsTest, ACloseShowsTheAuthorsVotesEverywhereAndEndsVoting) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    runTask(network.engine(1).vote(groupId, id, {}, epoch(1), 0), kLimit);
    runTask(network.engine(2).vote(groupId, id, {}, epoch(2), 1), kLimit);
    // The author closes with the votes it holds, so both must have reached device 0 before
    // closePoll runs.
    runTask(network.settle(), kLimit);
    runTask(network.engine(0).closePoll(groupId, id, {}, epoch(0)), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t device = 0; device < 3; ++device) {
        const auto view = network.engine(device).polls().pollFor(groupId, id);
        ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(view->closed) << device;
        // Compares the whole map: option 0 gives mask 1, option 1 gives mask 2, and device 0,
        // which did not vote, has no entry.
        EXPECT_EQ(view->votes, (std::map<std::string, std::int64_t>{{profile(1).id, 1}, {profile(2).id, 2}}));
    }
    expectCancelled([&] { runTask(network.engine(1).vote(groupId, id, {}, epoch(1), 1), kLimit); });
}

TEST_F(GroupPollsTest, AReceivedCloseIsRefusedWhole) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    const auto poll = *GroupPoll::create({"a", "b"}, false);
    const std::string context = poll.voteContext(groupId, epoch(1), id, "Which?");
    // The entries are plain numbers and not votes, yet the answer speaks of the votes as a list.
    // The length is thus refused before a single entry is read.
    Value::List seventeen(17, Value(1));
    EXPECT_EQ(deliver(0, 1, pollControl(0, 1, "pollClose", id, Value(seventeen))), "Invalid closing votes");

    auto first = GroupPollVote::sign(*network.device(1).identity, context, commitment(1), 1, 1);
    auto second = GroupPollVote::sign(*network.device(2).identity, context, commitment(2), 1, 2);
    // Which of the two ids sorts first depends on the identities. After the swap `first` has the
    // lower one, so the list built next is descending for certain.
    if (first.member > second.member) std::swap(first, second);
    const Value descending(Value::List{second.toWire(), first.toWire()});
    EXPECT_EQ(deliver(0, 1, pollControl(0, 1, "pollClose", id, descending)), "Invalid closing vote");
    // Signed by device 2 but carrying device 1's commitment: a member cannot be given a vote that
    // its own key did not sign.
    const Value forged(Value::List{GroupPollVote::sign(*network.device(2).identity, context, commitment(1), 1, 1).toWire()});
    EXPECT_EQ(deliver(0, 1, pollControl(0, 1, "pollClose", id, forged)), "Invalid closing vote");
    EXPECT_EQ(deliver(2, 1, pollControl(2, 1, "pollClose", id, Value(Value::List{}))),
              "Only the original author can close a poll");
    // None of the refused controls may leave a part of itself behind: the poll is still open and
    // holds no votes.
    const auto view = network.engine(1).polls().pollFor(groupId, id);
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->closed);
    EXPECT_TRUE(view->votes.empty());

    // The same two votes as in the descending list, now ascending, are accepted. Their order alone
    // made the difference.
    EXPECT_EQ(deliver(0, 1, pollControl(0, 1, "pollClose", id, Value(Value::List{first.toWire(), second.toWire()}))), "");
    EXPECT_TRUE(network.engine(1).polls().pollFor(groupId, id)->closed);
    EXPECT_EQ(network.engine(1).polls().pollFor(groupId, id)->votes.size(), 2U);
}

TEST_F(GroupPollsTest, AVoteCarryingAnotherMembersCommitmentIsRefused) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    const std::string context = GroupPoll::create({"a", "b"}, false)->voteContext(groupId, epoch(1), id, "Which?");
    const auto borrowed = GroupPollVote::sign(*network.device(1).identity, context, commitment(2), 1, 1);
    EXPECT_EQ(deliver(1, 0, pollControl(1, 0, "pollVote", id, borrowed.toWire())), "Invalid signed group vote");
    // Revision 2 is accepted although device 0 has seen no revision 1, so a lost vote does not
    // block the ones after it.
    const auto own = GroupPollVote::sign(*network.device(1).identity, context, commitment(1), 2, 2);
    EXPECT_EQ(deliver(1, 0, pollControl(1, 0, "pollVote", id, own.toWire())), "");
    // An older revision arriving late changes nothing.
    const auto older = GroupPollVote::sign(*network.device(1).identity, context, commitment(1), 1, 1);
    // The empty answer means the late packet is no error. Its choice of mask 1 is simply passed
    // over, and the held vote stays at 2.
    EXPECT_EQ(deliver(1, 0, pollControl(1, 0, "pollVote", id, older.toWire())), "");
    EXPECT_EQ(network.engine(0).polls().pollFor(groupId, id)->votes.at(profile(1).id), 2);
    EXPECT_EQ(deliver(1, 0, pollControl(1, 0, "pollVote", "no-message", own.toWire())), "Invalid group poll control");
}

TEST_F(GroupPollsTest, ACloseGoesToAMemberOnlyAfterItsReceiptForTheQuestion) {
    form(3);
    announce();
    // Cut off before the question is posted, so device 0 has no receipt for it from device 2 when
    // the poll is closed.
    network.partition(0, 2);
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    runTask(network.engine(0).closePoll(groupId, id, {}, epoch(0)), kLimit);
    // Read before the next settle, while the close parcels for both members are still queued.
    const auto& queue = network.engine(0).state().tables.queue;
    int closes = 0;
    for (const auto& [packetId, queued] : queue) {
        const auto body = queuedPacketBody(*queued);
        if (!body || body->get("kind") != Value("pollClose")) continue;
        ++closes;
        const bool forDevice2 = body->get("target") == Value(profile(2).id);
        // Each close is tested against the member it is addressed to. The one for device 1 may go,
        // and the one for device 2 must wait, since a close is of no use to a member without the
        // question.
        EXPECT_EQ(network.engine(0).delivery().eligible(queued, profile(forDevice2 ? 2 : 1)), !forDevice2);
    }
    // Without this count the loop would also pass on a queue that holds no close at all.
    EXPECT_EQ(closes, 2);
    network.heal();
    runTask(network.settle(), kLimit);
    const auto view = network.engine(2).polls().pollFor(groupId, id);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->closed);
}

// Carrying a parcel for another member does not depend on whether the carrier would take the vote
// itself: device 0 has already closed the poll, yet it queues device 1's vote for device 2.
TEST_F(GroupPollsTest, ARelayedVoteIsCarriedWhateverThePollsStateHere) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    runTask(network.engine(0).closePoll(groupId, id, {}, epoch(0)), kLimit);
    const std::string context = GroupPoll::create({"a", "b"}, false)->voteContext(groupId, epoch(1), id, "Which?");
    const auto vote = GroupPollVote::sign(*network.device(1).identity, context, commitment(1), 1, 1);
    // Device 1's vote for device 2 handed to device 0 to carry on.
    EXPECT_EQ(deliver(1, 0, pollControl(1, 2, "pollVote", id, vote.toWire())), "");
    int relayed = 0;
    for (const auto& [packetId, queued] : network.engine(0).state().tables.queue) {
        const auto body = queuedPacketBody(*queued);
        // Filtering by author and kind leaves out what device 0 has queued for itself, such as its
        // own closes.
        if (!body || body->get("author") != Value(profile(1).id) || body->get("kind") != Value("pollVote")) continue;
        ++relayed;
        EXPECT_TRUE(network.engine(0).delivery().eligible(queued, profile(2)));
    }
    EXPECT_EQ(relayed, 1);
}

TEST_F(GroupPollsTest, AnEpochChangeHidesThePoll) {
    form(3);
    announce();
    const std::string id = runTask(postPoll(0, "Which?", {"a", "b"}, false), kLimit);
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(network.engine(1).polls().pollFor(groupId, id).has_value());
    runTask(network.engine(2).leave(groupId), kLimit);
    runTask(network.settle(), kLimit);
    EXPECT_FALSE(network.engine(0).polls().pollFor(groupId, id).has_value());
    EXPECT_FALSE(network.engine(1).polls().pollFor(groupId, id).has_value());
    // The epoch passed is read after the leave, so the vote is not refused merely for naming an
    // old one: the poll itself has ended.
    expectCancelled([&] { runTask(network.engine(1).vote(groupId, id, {}, epoch(1), 0), kLimit); });
}

TEST(GroupPollFits, QuestionLimits) {
    const auto poll = *GroupPoll::create({"a", "b"}, false);
    EXPECT_TRUE(groupPollFits(std::string(255, 'q'), poll));
    EXPECT_FALSE(groupPollFits(std::string(256, 'q'), poll));
    // 200 clusters of eleven bytes: few clusters, too many bytes.
    std::string heavy;
    // Each round adds one letter and five combining marks of two bytes, 11 bytes in one cluster.
    // The total is 2200 bytes in 200 clusters, so the byte limit refuses what the cluster limit
    // would allow.
    for (int i = 0; i < 200; ++i) heavy += "e\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85";
    EXPECT_FALSE(groupPollFits(heavy, poll));
    std::vector<std::string> wide;
    // The leading digit keeps the ten options distinct, and each has 100 characters, 1000 in all.
    // Long options do not count against the question.
    for (int i = 0; i < 10; ++i) wide.push_back(std::to_string(i) + std::string(99, 'w'));
    EXPECT_TRUE(groupPollFits("Wide?", *GroupPoll::create(wide, true)));
}

TEST(GroupPollVoteReference, SignsAndVerifiesAsPyNaCl) {
    // Written by group_poll_vote_reference.py with PyNaCl (libsodium).
    std::ifstream file(std::filesystem::path(ULVOX_VECTORS_DIR) / "groups" / "poll_vote_nacl.json");
    std::stringstream text;
    text << file.rdbuf();
    const ValueMap vector = parseJson(text.str()).asMap();
    std::vector<std::string> options;
    for (const auto& option : vector.get("options").asList()) options.push_back(option.asText());
    const auto poll = GroupPoll::create(options, vector.get("multiple").asBool());
    ASSERT_TRUE(poll.has_value());
    const std::string context =
        poll->voteContext(vector.get("group").asText(), vector.get("epoch").asInteger(),
                          vector.get("message").asText(), vector.get("question").asText());
    // The context, the signed body and the signature are compared in turn, so the first mismatch
    // shows at which stage the two implementations part.
    EXPECT_EQ(context, vector.get("context").asText());
    const std::string commitment = vector.get("commitment").asText();
    const std::int64_t revision = vector.get("revision").asInteger();
    const std::int64_t choices = vector.get("choices").asInteger();
    EXPECT_EQ(GroupPollVote::body(context, commitment, revision, choices), vector.get("body").asText());
    const auto seed = hexDecode(vector.get("seed").asText());
    const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(*seed, Bytes(32, 0x40));
    const GroupPollVote vote = GroupPollVote::sign(identity, context, commitment, revision, choices);
    // Ed25519 signatures are deterministic, which is why the text can be compared with the one
    // PyNaCl wrote instead of merely being verified.
    EXPECT_EQ(vote.signature, vector.get("signature").asText());
    ValueMap keys{{"signing", vector.get("signing")}};
    EXPECT_TRUE(vote.verify(context, keys));
    // The same vote under a context for epoch 4 must fail, so a signature cannot be carried over
    // to another epoch.
    EXPECT_FALSE(vote.verify(poll->voteContext(vector.get("group").asText(), 4, vector.get("message").asText(),
                                               vector.get("question").asText()),
                             keys));
    const auto read = GroupPollVote::parse(vote.toWire(), *poll);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, vote);
}

}  // namespace
}  // namespace ulvox::test
