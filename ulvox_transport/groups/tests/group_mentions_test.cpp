// Mentions in group posts between engines on the in-memory network: who may
// be mentioned, mentions read again against the group as it is now, the
// epoch they belong to, and whether a post mentions this device's member.
#include "ulvox_transport/groups/group_mentions.h"

#include <gtest/gtest.h>

#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

// Builds mention ranges while the post text grows, so the offsets in the request match the labels
// in the text. The tests form a group, let the network settle, and then ask each engine about the
// post. Those answers depend on the engine's present group and block list, so a test can change
// either one and ask again about the same post id.
class GroupMentionsTest : public GroupFeaturesFixture {
public:
    // "hi @Name" mentioning the member, posted by the author.
    QCoro::Task<std::string> mention(std::size_t author, std::vector<std::size_t> members, std::string lead = "hi") {
        GroupPostRequest request;
        request.groupId = groupId;
        std::string text = lead;
        // Each range is half-open and counted in bytes of the text. With the lead "hi" and a label
        // of 6 bytes, the space makes the text 3 long, so the first range is 3 to 9 and a second
        // label would start at 10.
        for (const std::size_t member : members) {
            const std::string label = GroupMention::label(profile(member).name);
            text += " ";
            const auto start = static_cast<std::int64_t>(text.size());
            text += label;
            request.mentions.push_back(GroupMention{start, static_cast<std::int64_t>(text.size()), commitment(member)});
        }
        request.text = text;
        auto posting = network.engine(author).post(std::move(request));
        std::string id = co_await posting;
        co_return id;
    }
};

// Of four devices only member 1 qualifies for device 0: member 0 is the device itself, member 2
// joined but is blocked, and member 3 never decided on the invitation.
TEST_F(GroupMentionsTest, MentionableMembersAreTheOtherJoinedUnblockedMembers) {
    for (int i = 0; i < 4; ++i) network.addDevice();
    for (std::size_t i = 0; i < 4; ++i) runTask(network.bringUp(i), kLimit);
    groupId = runTask(network.engine(0).create("Friends", {profile(1), profile(2), profile(3)}), kLimit)->id();
    runTask(network.settle(), kLimit);
    runTask(network.engine(1).decide(groupId, true), kLimit);
    runTask(network.engine(2).decide(groupId, true), kLimit);
    runTask(network.settle(), kLimit);
    // The block comes after member 2 has joined, so the block alone keeps that member out of the
    // result.
    network.device(0).blocked.insert(profile(2).id);
    const auto members = network.engine(0).mentions().mentionableMembers(groupId);
    ASSERT_EQ(members.size(), 1U);
    EXPECT_EQ(members.begin()->first, commitment(1));
    EXPECT_EQ(members.begin()->second.id, profile(1).id);
    // Capturing a selection follows the same rule as the list: it yields a value for member 1 and
    // none for the blocked or undecided member.
    EXPECT_TRUE(network.engine(0).mentions().captureMentionSelection(groupId, commitment(1)).has_value());
    EXPECT_FALSE(network.engine(0).mentions().captureMentionSelection(groupId, commitment(2)).has_value());
    EXPECT_FALSE(network.engine(0).mentions().captureMentionSelection(groupId, commitment(3)).has_value());
}

TEST_F(GroupMentionsTest, AMentionReachesTheMentionedMember) {
    form(3);
    announce();
    const std::string id = runTask(mention(0, {1}), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t device = 0; device < 3; ++device) {
        const auto mentions = network.engine(device).mentions().mentionsFor(groupId, id);
        ASSERT_EQ(mentions.size(), 1U) << device;
        EXPECT_EQ(mentions.front().member, commitment(1));
    }
    EXPECT_TRUE(network.engine(1).mentions().mentionsLocalMember(groupId, id));
    EXPECT_FALSE(network.engine(2).mentions().mentionsLocalMember(groupId, id));
    // The author holds the mention as well, yet gets false, because the question is whether the
    // device's own member is mentioned.
    EXPECT_FALSE(network.engine(0).mentions().mentionsLocalMember(groupId, id));
}

TEST_F(GroupMentionsTest, StoredMentionsAreReadAgainAgainstTheGroupNow) {
    form(3);
    announce();
    const std::string id = runTask(mention(0, {1, 2}), kLimit);
    runTask(network.settle(), kLimit);
    const auto selection = network.engine(1).mentions().captureMentionSelection(groupId, commitment(2));
    ASSERT_TRUE(selection.has_value());
    // The selection is a callable that checks again on each call. It is true here and turns false
    // after the block below, without being captured anew.
    EXPECT_TRUE((*selection)());
    ASSERT_EQ(network.engine(1).mentions().mentionsFor(groupId, id).size(), 2U);
    // One mentioned member is blocked here: the whole list goes.
    network.device(1).blocked.insert(profile(2).id);
    EXPECT_TRUE(network.engine(1).mentions().mentionsFor(groupId, id).empty());
    // Member 1 is mentioned in this post too, but that mention is lost with the list once member 2
    // is blocked.
    EXPECT_FALSE(network.engine(1).mentions().mentionsLocalMember(groupId, id));
    EXPECT_FALSE((*selection)());
}

// Member 3 is mentioned and then leaves. The mention of member 1, who stays, ends as well on every
// remaining device.
TEST_F(GroupMentionsTest, AMemberWhoLeftEndsTheMentionsOfTheOlderEpoch) {
    form(4);
    announce();
    const std::string id = runTask(mention(0, {1, 3}), kLimit);
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(network.engine(1).mentions().mentionsLocalMember(groupId, id));
    ASSERT_EQ(network.engine(2).mentions().mentionsFor(groupId, id).size(), 2U);
    runTask(network.engine(3).leave(groupId), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t device = 0; device < 3; ++device) {
        EXPECT_TRUE(network.engine(device).mentions().mentionsFor(groupId, id).empty()) << device;
    }
    EXPECT_FALSE(network.engine(1).mentions().mentionsLocalMember(groupId, id));
}

TEST_F(GroupMentionsTest, AListWithOneBrokenEntryCarriesNoMentions) {
    form(3);
    announce();
    // The second label follows a letter, not white space.
    GroupPostRequest request;
    request.groupId = groupId;
    // The text is put together by hand because mention() puts a space before every label and so
    // cannot produce this case.
    const std::string first = GroupMention::label(profile(1).name);
    const std::string second = GroupMention::label(profile(2).name);
    request.text = "hi " + first + " x" + second;
    const auto firstStart = std::int64_t{3};
    // The 3 covers "hi " and the 2 covers " x". With a first label of 6 bytes, the first range is
    // 3 to 9 and the second label starts at 11, so both ranges fit their labels exactly and only
    // the preceding letter is wrong.
    const auto secondStart = static_cast<std::int64_t>(3 + first.size() + 2);
    request.mentions = {GroupMention{firstStart, firstStart + static_cast<std::int64_t>(first.size()), commitment(1)},
                        GroupMention{secondStart, secondStart + static_cast<std::int64_t>(second.size()), commitment(2)}};
    const std::string id = runTask(network.engine(0).post(request), kLimit);
    runTask(network.settle(), kLimit);
    // The post itself goes through. The key is absent on the author's device as well as on the
    // receiver's, so the valid first mention is not kept alone.
    EXPECT_FALSE(entry(0, id)->contains("mentions"));
    EXPECT_FALSE(entry(1, id)->contains("mentions"));
    EXPECT_TRUE(network.engine(1).mentions().mentionsFor(groupId, id).empty());
}

}  // namespace
}  // namespace ulvox::test
