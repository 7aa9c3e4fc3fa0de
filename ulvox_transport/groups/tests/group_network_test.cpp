// Group conversations between engines on the in-memory network: forming a
// group through invitations and decisions, and posts that every member
// holds exactly once with the author's statuses settled, over seeds that
// lose, duplicate and delay deliveries, with partitions and restarts.
#include "ulvox_transport/groups/testing/group_network.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/groups/private_group.h"

namespace ulvox::group_network_cases {
namespace {

using test::GroupNetwork;
using test::GroupNetworkFaults;
using test::runTask;

// Passed to each runTask call separately, so it bounds one step and not a whole test.
constexpr auto kLimit = std::chrono::seconds(60);

// Device 0 creates a group with every other device, each accepts.
std::string formGroup(GroupNetwork& network) {
    // Needs every device added and up. The settle between creating and deciding brings the
    // invitations to the members; deciding earlier would refer to a group they do not hold yet.
    std::vector<PeerProfile> members;
    for (std::size_t i = 1; i < network.size(); ++i) members.push_back(network.device(i).profile);
    const GroupRecord group = runTask(network.engine(0).create("Friends", members), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t i = 1; i < network.size(); ++i) runTask(network.engine(i).decide(group->id(), true), kLimit);
    runTask(network.settle(), kLimit);
    return group->id();
}

// Searches the engine's present groups on each call and gives null if the device lacks the group.
// Tests call it again after settling, because the manifest, messages and statuses move on.
GroupRecord groupOn(GroupNetwork& network, std::size_t index, const std::string& id) {
    for (const auto& group : network.engine(index).groups()) {
        if (group->id() == id) return group;
    }
    return nullptr;
}

// Counting by id separates two failures: a lost post makes the map smaller, while a duplicate
// leaves its size alone and raises a count to 2.
std::map<std::string, int> postCounts(const PrivateGroup& group) {
    std::map<std::string, int> counts;
    for (const auto& entry : group.messages) ++counts[entry->get("id").asText()];
    return counts;
}

// The strings are taken by value so that they live in the coroutine across its suspension. The
// engine is only referenced and must outlive the task.
QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId, std::string text) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(text);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

// Meant for an empty network, as it brings up indexes from 0. All devices are added before the
// first one comes up.
void bringUpAll(GroupNetwork& network, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) network.addDevice();
    for (std::size_t i = 0; i < count; ++i) runTask(network.bringUp(i), kLimit);
}

TEST(GroupNetworkTest, InvitedMembersJoinAndEveryoneHoldsTheSameManifest) {
    GroupNetwork network(1);
    bringUpAll(network, 4);
    const std::string id = formGroup(network);
    const GroupRecord owner = groupOn(network, 0, id);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->members().size(), 4U);
    // The epoch moves with each join: three joins on top of a first epoch of 1 give 4, the same as
    // the member count.
    EXPECT_EQ(owner->epoch(), 4);
    EXPECT_TRUE(owner->invited.empty());
    for (std::size_t i = 1; i < 4; ++i) {
        const GroupRecord member = groupOn(network, i, id);
        ASSERT_TRUE(member) << i;
        EXPECT_TRUE(member->accepted);
        EXPECT_EQ(member->manifest(), owner->manifest()) << i;
        EXPECT_EQ(member->joined.size(), 4U);
        EXPECT_TRUE(member->fixedRouteKey.has_value());
    }
    runTask(network.closeAll(), kLimit);
}

// Fifteen invitees accepting while the owner's epoch moves with each join
// it takes: every decision leaves from an epoch the owner has passed, and
// the deliveries are reordered and duplicated. Each member still ends in
// the owner's last epoch with every other member joined.
struct JoinRace {
    std::uint64_t seed;
    GroupNetworkFaults faults;
};

class GroupJoinRaceTest : public ::testing::TestWithParam<JoinRace> {};

TEST_P(GroupJoinRaceTest, MembersAcceptingOnAnOlderEpochEndInTheCurrentOne) {
    const JoinRace& run = GetParam();
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    // One owner and fifteen invitees. The same number serves below as the expected member count,
    // joined count and final epoch.
    constexpr std::size_t kDevices = 16;
    GroupNetwork network(run.seed);
    bringUpAll(network, kDevices);
    std::vector<PeerProfile> members;
    for (std::size_t i = 1; i < kDevices; ++i) members.push_back(network.device(i).profile);
    const std::string id = runTask(network.engine(0).create("Friends", members), kLimit)->id();
    // Invitations are delivered before the faults are switched on, so the faults strike only the
    // decisions and what follows from them.
    runTask(network.settle(), kLimit);
    network.faults = run.faults;
    std::vector<SharedResult<void>> deciding;
    // Every decision is started before any is awaited. Awaiting them one at a time would let each
    // join finish first, and the decisions would no longer overlap.
    for (std::size_t i = 1; i < kDevices; ++i) {
        deciding.push_back(SharedResult<void>::fromTask(network.engine(i).decide(id, true)));
    }
    for (auto& decision : deciding) runTask(decision.wait({}), kLimit);
    // A bounded stretch runs with the faults still on. They are then cleared, and the last settle
    // lets the members catch up before anything is checked.
    runTask(network.settle(4), kLimit);
    network.faults = {};
    runTask(network.settle(), kLimit);
    const GroupRecord owner = groupOn(network, 0, id);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->members().size(), kDevices);
    EXPECT_EQ(owner->epoch(), static_cast<std::int64_t>(kDevices));
    EXPECT_TRUE(owner->invited.empty());
    for (std::size_t i = 1; i < kDevices; ++i) {
        const GroupRecord member = groupOn(network, i, id);
        ASSERT_TRUE(member) << i;
        EXPECT_EQ(member->epoch(), owner->epoch()) << "device " << i;
        // Equal epochs alone could hide different contents, so the whole manifest is compared with
        // the owner's.
        EXPECT_EQ(member->manifest(), owner->manifest()) << "device " << i;
        EXPECT_EQ(member->joined.size(), kDevices) << "device " << i;
        EXPECT_TRUE(member->fixedRouteKey.has_value()) << "device " << i;
    }
    runTask(network.closeAll(), kLimit);
}

// Seed 31 runs without faults, which shows whether the overlapping decisions alone break the join.
INSTANTIATE_TEST_SUITE_P(Seeds, GroupJoinRaceTest,
                         ::testing::Values(JoinRace{31, {}}, JoinRace{32, {0, 20, 6}}, JoinRace{33, {10, 20, 8}}));

// One run's settings. The seed drives both the network and the choice of authors, and the post
// count is the total over all devices, not per device.
struct Convergence {
    std::uint64_t seed;
    GroupNetworkFaults faults;
    std::size_t devices;
    int posts;
};

class GroupConvergenceTest : public ::testing::TestWithParam<Convergence> {};

TEST_P(GroupConvergenceTest, EveryMemberHoldsEveryPostOnceAndTheStatusesSettle) {
    const Convergence& run = GetParam();
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    GroupNetwork network(run.seed);
    bringUpAll(network, run.devices);
    const std::string id = formGroup(network);
    // Set only after the group has formed, so every run starts from a complete group and the
    // faults touch posts and their receipts.
    network.faults = run.faults;
    // A generator separate from the network's, so the order of authors depends on the seed alone
    // and not on how many deliveries took place.
    std::mt19937_64 random(run.seed);
    std::map<std::string, std::size_t> authors;
    for (int i = 0; i < run.posts; ++i) {
        const std::size_t author = random() % run.devices;
        const std::string message =
            runTask(postText(network.engine(author), id, "post " + std::to_string(i)), kLimit);
        // Keyed by post id, so the map's size is the number of distinct posts each device must
        // hold.
        authors[message] = author;
        // Settles briefly after posts 0, 3, 6 and so on, which lets the posts in between pile up.
        // With 6 posts, numbers 4 and 5 wait for the final settle.
        if (i % 3 == 0) runTask(network.settle(2), kLimit);
    }
    network.faults = {};
    const int rounds = runTask(network.settle(60), kLimit);
    EXPECT_LE(rounds, 60);
    for (std::size_t i = 0; i < run.devices; ++i) {
        const GroupRecord group = groupOn(network, i, id);
        ASSERT_TRUE(group);
        const auto counts = postCounts(*group);
        EXPECT_EQ(counts.size(), authors.size()) << "device " << i;
        for (const auto& [message, count] : counts) EXPECT_EQ(count, 1) << message;
        for (const auto& entry : group->messages) {
            // Statuses are checked only on the author's own device, so entries by other members
            // are skipped.
            if (entry->get("author") != Value(network.device(i).profile.id)) continue;
            for (const auto& [member, status] : entry->get("status").asMap()) {
                EXPECT_EQ(status, Value("delivered")) << "device " << i << " member " << member.asText();
            }
        }
    }
    runTask(network.closeAll(), kLimit);
}

// Seed 11 is the run without faults; the others add faults and raise the number of posts, and the
// last two also use larger groups.
INSTANTIATE_TEST_SUITE_P(Seeds, GroupConvergenceTest,
                         ::testing::Values(Convergence{11, {}, 3, 6}, Convergence{12, {20, 10, 3}, 3, 9},
                                           Convergence{13, {30, 20, 5}, 4, 10}, Convergence{14, {10, 30, 8}, 5, 12}));

}  // namespace
}  // namespace ulvox::group_network_cases

namespace ulvox::group_network_cases {
namespace {

// Members away and back, as the bed's devices are.
class GroupAbsenceTest : public ::testing::Test {
public:
    // The group is formed while all three devices are up, so an absence in a test concerns a
    // member who has already joined.
    void SetUp() override {
        bringUpAll(network, 3);
        id = formGroup(network);
    }
    void TearDown() override { runTask(network.closeAll(), kLimit); }

    GroupNetwork network{21};
    std::string id;
};

TEST_F(GroupAbsenceTest, AMemberDownForTenPostsGetsEachOnceAndTheAuthorItsReceipts) {
    runTask(network.takeDown(2), kLimit);
    std::vector<std::string> posts;
    for (int i = 0; i < 10; ++i) posts.push_back(runTask(postText(network.engine(0), id, "p" + std::to_string(i)), kLimit));
    // Gives the author a few rounds of sending while the member is down, before the clock moves.
    runTask(network.settle(3), kLimit);
    // The clock is in milliseconds and moved by hand: 2 * 3,600,000 is two hours, well inside the
    // day after which the next test expects failure.
    network.nowMs += 2 * 3'600'000;
    runTask(network.bringUp(2), kLimit);
    runTask(network.settle(), kLimit);
    const auto counts = postCounts(*groupOn(network, 2, id));
    EXPECT_EQ(counts.size(), 10U);
    for (const auto& [message, count] : counts) EXPECT_EQ(count, 1) << message;
    // The member's own copy is not enough: the author must also have learned of each delivery,
    // which shows in the status kept for that member.
    for (const auto& entry : groupOn(network, 0, id)->messages) {
        EXPECT_EQ(entry->get("status").asMap().get("d2"), Value("delivered")) << entry->get("id").asText();
    }
}

TEST_F(GroupAbsenceTest, AMemberAwayPastADayFails) {
    runTask(network.takeDown(2), kLimit);
    const std::string post = runTask(postText(network.engine(0), id, "too late"), kLimit);
    runTask(network.settle(2), kLimit);
    // 86,400,000 ms is 24 hours. The clock moves while the member is still down, and the settle
    // after it lets the author act on the elapsed day before the member returns.
    network.nowMs += 86'400'000;
    runTask(network.settle(2), kLimit);
    runTask(network.bringUp(2), kLimit);
    runTask(network.settle(), kLimit);
    for (const auto& entry : groupOn(network, 0, id)->messages) {
        if (entry->get("id") != Value(post)) continue;
        // Failure is kept per member: the same post is failed for d2 and delivered for d1, who was
        // up all along.
        EXPECT_EQ(entry->get("status").asMap().get("d2"), Value("failed"));
        EXPECT_EQ(entry->get("status").asMap().get("d1"), Value("delivered"));
    }
    // A failed post must not turn up late, so the returning member holds none even after a full
    // settle.
    EXPECT_TRUE(postCounts(*groupOn(network, 2, id)).empty());
}

TEST_F(GroupAbsenceTest, AnAuthorRestartedMidFlushDeliversEveryPostOnce) {
    // Holds back sends of message priority until the gate completes. It is set before the flush
    // starts, so that the flush runs into it.
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    std::vector<std::string> posts;
    for (int i = 0; i < 3; ++i) posts.push_back(runTask(postText(network.engine(0), id, "p" + std::to_string(i)), kLimit));
    // Started but not awaited, since its sends are held by the gate; waiting for it here would
    // stall the test.
    auto flushing = SharedResult<void>::fromTask(network.engine(0).flush());
    // Twenty turns of the event loop give the flush time to get under way before the engine is
    // taken down.
    for (int i = 0; i < 20; ++i) runTask(yieldToEventLoop(), kLimit);
    // The sends in flight end as the engine closes; the store is kept.
    auto closing = SharedResult<void>::fromTask(network.takeDown(0));
    // The gate opens only after the takedown has begun, so the held sends end while the engine is
    // closing. Waiting for the takedown first could block on those very sends.
    network.gate.complete();
    // Without this, message sends after the restart would still count as held.
    network.heldPriority.reset();
    runTask(closing.wait({}), kLimit);
    runTask(network.bringUp(0), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t member = 1; member < 3; ++member) {
        // The restarted author may send again what had already gone out, so each member must still
        // count every one of the three posts exactly once.
        const auto counts = postCounts(*groupOn(network, member, id));
        EXPECT_EQ(counts.size(), 3U) << member;
        for (const auto& [message, count] : counts) EXPECT_EQ(count, 1) << message;
    }
    for (const auto& entry : groupOn(network, 0, id)->messages) {
        for (const auto& [member, status] : entry->get("status").asMap()) EXPECT_EQ(status, Value("delivered"));
    }
}

}  // namespace
}  // namespace ulvox::group_network_cases
