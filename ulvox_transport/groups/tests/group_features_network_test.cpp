// Polls, reactions and the talkie floor in a group of five on the in-memory
// network that loses, duplicates and reorders deliveries: every member ends
// with the same result, and a floor claim crosses members in range only.
#include <gtest/gtest.h>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

class GroupFeaturesNetwork : public GroupFeaturesFixture {
public:
    void formUnreliable() {
        form(5);
        announce();
        network.faults = GroupNetworkFaults{15, 15, 4};
    }
    QCoro::Task<void> idle(std::size_t device) {
        while (network.engine(device).state().inChange()) co_await yieldToEventLoop();
    }
    // A round may lose everything it sends: settle until three rounds in a
    // row commit nothing.
    void settleFully() {
        int quiet = 0;
        for (int attempt = 0; attempt < 30 && quiet < 3; ++attempt) {
            quiet = runTask(network.settle(), kLimit) == 1 ? quiet + 1 : 0;
        }
    }
};

TEST_F(GroupFeaturesNetwork, APollWithFourVotersAndACloseShowsOneResultEverywhere) {
    formUnreliable();
    const std::string id = runTask(postPoll(0, "When?", {"morning", "noon", "evening"}, true), kLimit);
    settleFully();
    for (std::size_t voter = 1; voter < 5; ++voter) {
        runTask(network.engine(voter).vote(groupId, id, {}, epoch(voter), voter % 3), kLimit);
        if (voter % 2 == 0) runTask(network.engine(voter).vote(groupId, id, {}, epoch(voter), 0), kLimit);
    }
    settleFully();
    runTask(network.engine(0).closePoll(groupId, id, {}, epoch(0)), kLimit);
    settleFully();
    const auto result = network.engine(0).polls().pollFor(groupId, id);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->closed);
    EXPECT_EQ(result->votes.size(), 4U);
    for (std::size_t device = 1; device < 5; ++device) {
        const auto view = network.engine(device).polls().pollFor(groupId, id);
        ASSERT_TRUE(view.has_value()) << device;
        EXPECT_TRUE(view->closed) << device;
        EXPECT_EQ(view->votes, result->votes) << device;
    }
}

TEST_F(GroupFeaturesNetwork, ReactionsConvergeAfterReordering) {
    formUnreliable();
    const std::string id = runTask(post(2, "news"), kLimit);
    settleFully();
    const PrivateReactionChoice choices[] = {PrivateReactionChoice::heart, PrivateReactionChoice::laugh,
                                             PrivateReactionChoice::thanks};
    for (int round = 0; round < 3; ++round) {
        for (std::size_t device = 0; device < 5; ++device) {
            if (device == 2) continue;
            // A reaction is offered while no change of the group is under
            // way, as the screen offers it.
            runTask(idle(device), kLimit);
            runTask(network.engine(device).react(groupId, id, choices[(device + static_cast<std::size_t>(round)) % 3], {}, epoch(device)), kLimit);
        }
    }
    settleFully();
    const auto expected = network.engine(2).reactions().reactionsFor(groupId, id);
    EXPECT_EQ(expected.size(), 4U);
    for (std::size_t device = 0; device < 5; ++device) {
        EXPECT_EQ(network.engine(device).reactions().reactionsFor(groupId, id), expected) << device;
    }
    EXPECT_EQ(expected.at(profile(0).id), choices[2]);
}

TEST_F(GroupFeaturesNetwork, AFloorClaimCrossesMembersInRangeOnly) {
    form(5);
    // 0 - 1 - 2, 3 beside 1, 4 out of everyone's range.
    for (const auto& [a, b] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {0, 3}, {2, 3}}) {
        network.separate(a, b);
    }
    for (std::size_t other = 0; other < 4; ++other) network.separate(4, other);
    const std::int64_t start = network.nowMs;
    runTask(network.engine(0).sendTalkieFloor(groupId, TalkieFloorSignal(newToken(), true), {}), kLimit);
    EXPECT_LT(network.nowMs - start, 20'000);
    for (std::size_t device = 1; device < 4; ++device) {
        ASSERT_EQ(network.device(device).observed.size(), 1U) << device;
        EXPECT_EQ(network.device(device).observed.front().author, profile(0).id);
    }
    EXPECT_TRUE(network.device(4).observed.empty());
    for (const auto& send : network.transientSends) EXPECT_NE(send.to, profile(4).id);
}

}  // namespace
}  // namespace ulvox::test
