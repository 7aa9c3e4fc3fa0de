// Group conversations between whole devices of the bed: the first device
// creates a group with every other one as it finds them among its group
// contacts, each accepts the invitation as it arrives, and the posts of the
// author reach every member exactly once while every member's receipt
// comes back to the author. Over LAN with no radio between them, and on
// the air only with the devices in a line, the members between carrying
// the parcels of those at the ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/transport_service/testing/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

enum class Reach { lan, airLine };

struct GroupRoad {
    const char* name;
    std::size_t devices;
    Reach reach;
    int posts;
};

std::ostream& operator<<(std::ostream& out, const GroupRoad& road) { return out << road.name; }

QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId, std::string text) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(text);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

class GroupConversationsBedTest : public ::testing::TestWithParam<GroupRoad> {
protected:
    void SetUp() override {
        const GroupRoad& road = GetParam();
        for (std::size_t i = 0; i < road.devices; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
        bed.addDevices(names);
        // Over LAN no radio reaches; on the air there is no LAN at all, and
        // each device hears only its neighbours.
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) {
                if (road.reach == Reach::lan) {
                    bed.setInRange(names[a], names[b], false);
                } else {
                    bed.setLanCut(names[a], names[b], true);
                    if (b > a + 1) bed.setInRange(names[a], names[b], false);
                }
            }
        }
        for (const auto& name : names) bed.start(bed.device(name));
    }

    void TearDown() override { bed.shutdownAll(); }

    PrivateGroupEngine& engine(std::size_t index) { return bed.device(names[index]).transport().groupEngine(); }
    transport::TransportService& transport(std::size_t index) { return bed.device(names[index]).transport(); }
    std::string id(std::size_t index) { return bed.device(names[index]).identity().id(); }

    GroupRecord groupOn(std::size_t index) {
        for (const auto& group : engine(index).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    bool reachable(std::size_t from, std::size_t to) {
        return transport(from).isSecureReady(id(to)) || transport(from).canQueueSealed(id(to));
    }

    // The owner invites every other device once it can reach each; each
    // accepts once the invitation is there, and the owner holds all joined.
    void formGroup() {
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (!reachable(0, i) || !reachable(i, 0)) return false;
                }
                return true;
            },
            120s))
            << "the owner never reached every device";
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) members.push_back(contact);
        ASSERT_EQ(members.size(), names.size() - 1) << "every other device is a group contact of the owner";
        groupId = bed.run(engine(0).create("Friends", members))->id();
        for (std::size_t i = 1; i < names.size(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOn(i) != nullptr; }, 120s))
                << names[i] << " never received the invitation";
            bed.run(engine(i).decide(groupId, true));
        }
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const GroupRecord group = groupOn(i);
                    if (!group || group->joined.size() != names.size()) return false;
                }
                return true;
            },
            120s))
            << "not every member saw every other join";
    }

    std::map<std::string, int> postCounts(std::size_t index) {
        std::map<std::string, int> counts;
        const GroupRecord group = groupOn(index);
        if (!group) return counts;
        for (const auto& entry : group->messages) ++counts[entry->get("id").asText()];
        return counts;
    }

    bool everyPostEverywhere(const std::vector<std::string>& posts) {
        for (std::size_t i = 1; i < names.size(); ++i) {
            const auto counts = postCounts(i);
            for (const auto& post : posts) {
                if (!counts.contains(post)) return false;
            }
        }
        return true;
    }

    // Whether the author holds a "delivered" receipt of every other member
    // for each post.
    bool everyReceiptBack(const std::vector<std::string>& posts) {
        const GroupRecord group = groupOn(0);
        if (!group) return false;
        std::size_t settled = 0;
        for (const auto& entry : group->messages) {
            bool mine = false;
            for (const auto& post : posts) mine = mine || entry->get("id").asText() == post;
            if (!mine) continue;
            const ValueMap& statuses = entry->get("status").asMap();
            for (std::size_t i = 1; i < names.size(); ++i) {
                if (statuses.get(id(i)) != Value("delivered")) return false;
            }
            ++settled;
        }
        return settled == posts.size();
    }

    TransportTestbed bed;
    std::vector<std::string> names;
    std::string groupId;
};

TEST_P(GroupConversationsBedTest, EveryMemberGetsEveryPostOnceAndTheReceiptsReachTheAuthor) {
    ASSERT_NO_FATAL_FAILURE(formGroup());
    std::vector<std::string> posts;
    for (int i = 0; i < GetParam().posts; ++i) {
        posts.push_back(bed.run(postText(engine(0), groupId, "post " + std::to_string(i))));
    }
    ASSERT_TRUE(bed.advanceUntil([&] { return everyPostEverywhere(posts); }, 120s)) << "a post never arrived";
    ASSERT_TRUE(bed.advanceUntil([&] { return everyReceiptBack(posts); }, 120s)) << "a receipt never came back";
    // Later flushes, relays and answers change nothing.
    bed.advance(60s, 500ms);
    for (std::size_t i = 1; i < names.size(); ++i) {
        const auto counts = postCounts(i);
        EXPECT_EQ(counts.size(), posts.size()) << names[i];
        for (const auto& [post, count] : counts) EXPECT_EQ(count, 1) << names[i] << " holds " << post;
    }
    EXPECT_TRUE(everyReceiptBack(posts));
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupConversationsBedTest,
                         ::testing::Values(GroupRoad{"ThreeOverLan", 3, Reach::lan, 3},
                                           GroupRoad{"FiveInALineOnTheAir", 5, Reach::airLine, 3}),
                         [](const ::testing::TestParamInfo<GroupRoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvox
