// The second try of an own arrival check-in post: resealed for the members
// whose delivery failed under the same parcel id and sequence, refused as a
// whole when one of them no longer stands, and bounded by the queue.
#include "ulvox_transport/groups/group_arrival_retry.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

// Device 0 posts and retries in these tests, and its own record of the post supplies the delivery
// states. A test calls form() first, which gives the helpers their group.
class GroupArrivalRetryTest : public GroupFeaturesFixture {
public:
    QCoro::Task<std::string> postArrival(std::size_t device) {
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = "On my way";
        request.arrival = ArrivalCheckIn(newToken(), 0, ArrivalState::active, 600);
        auto posting = network.engine(device).post(std::move(request));
        std::string id = co_await posting;
        co_return id;
    }

    // Marks the members' deliveries of the post failed and drops their
    // parcels, as an expiry would have.
    void fail(std::size_t device, const std::string& messageId, std::vector<std::size_t> members) {
        // Id and member list are captured by value, so the coroutine does not depend on the
        // arguments of fail().
        std::function<QCoro::Task<void>()> failing = [this, device, messageId, members]() -> QCoro::Task<void> {
            auto& engine = network.engine(device);
            PrivateGroup* edited = engine.state().editGroup(groupId);
            for (const auto& held : edited->messages) {
                if (held->get("id") != Value(messageId)) continue;
                // A copy is changed and written back whole through editMessage(), so the held
                // entry itself is not altered in place.
                ValueMap statuses = held->get("status").asMap();
                for (const std::size_t member : members) {
                    statuses.set(profile(member).id, "failed");
                    // A parcel is keyed by group, message and member, joined by colons. A post to
                    // two members thus has two parcels, and one can be dropped without the other.
                    engine.state().tables.queue.erase(groupId + ":" + messageId + ":" + profile(member).id);
                }
                engine.state().editMessage(*edited, held).set("status", Value(std::move(statuses)));
                // Leaves at once, so the loop does not go on over a list that the edit may have
                // touched.
                break;
            }
            co_return;
        };
        runTask(network.engine(device).change(std::move(failing)), kLimit);
    }

    // Reads the state from the given device's own copy of the post, so pass the sender to learn
    // how a delivery went.
    std::string status(std::size_t device, const std::string& messageId, std::size_t member) {
        return entry(device, messageId)->get("status").asMap().get(profile(member).id).asText();
    }
};

TEST_F(GroupArrivalRetryTest, FailedRecipientsGetTheSameParcelAgain) {
    form(3);
    // Device 1 is away the whole time its parcel could have gone.
    runTask(network.takeDown(1), kLimit);
    const std::string id = runTask(postArrival(0), kLimit);
    const std::string parcelId = groupId + ":" + id + ":" + profile(1).id;
    // Read now, because fail() erases this parcel and the first sequence could not be compared
    // later.
    const auto firstBody = queuedPacketBody(**network.engine(0).state().tables.queue.find(parcelId));
    runTask(network.settle(), kLimit);
    // Only member 1 is marked. Member 2 was reachable and keeps "delivered", so the retry must
    // leave that state alone.
    fail(0, id, {1});
    ASSERT_EQ(status(0, id, 1), "failed");
    runTask(network.engine(0).retryArrival(groupId, id, epoch(0)), kLimit);
    const GroupEntry* queued = network.engine(0).state().tables.queue.find(parcelId);
    ASSERT_NE(queued, nullptr);
    const auto body = queuedPacketBody(**queued);
    // With the id and sequence unchanged, the new parcel takes the place of the first and is not a
    // second post.
    EXPECT_EQ(body->get("sequence"), firstBody->get("sequence"));
    EXPECT_EQ(body->get("message"), Value(id));
    EXPECT_EQ((*queued)->get("_localPriority"), Value("control"));
    EXPECT_EQ(status(0, id, 1), "pending");
    EXPECT_EQ(status(0, id, 2), "delivered");
    // The queued parcel can go out only now, which takes the state from "pending" to "delivered".
    runTask(network.bringUp(1), kLimit);
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(entry(1, id));
    EXPECT_TRUE(entry(1, id)->get("arrival").isMap());
    EXPECT_EQ(status(0, id, 1), "delivered");
}

TEST_F(GroupArrivalRetryTest, OneRecipientGoneRefusesEveryone) {
    form(4);
    // Devices 1 and 2 are cut off from the sender and device 3 is not, so there are exactly two
    // deliveries to mark as failed.
    network.partition(0, 1);
    network.partition(0, 2);
    const std::string id = runTask(postArrival(0), kLimit);
    runTask(network.settle(), kLimit);
    fail(0, id, {1, 2});
    // Only member 2 is blocked. Member 1 could still be served, which makes the untouched queue
    // and state below show that the refusal covers both.
    network.device(0).blocked.insert(profile(2).id);
    const std::size_t queued = network.engine(0).state().tables.queue.size();
    expectError<StateError>([&] { runTask(network.engine(0).retryArrival(groupId, id, epoch(0)), kLimit); },
                            "Arrival recipients changed");
    EXPECT_EQ(network.engine(0).state().tables.queue.size(), queued);
    EXPECT_EQ(status(0, id, 1), "failed");
    // With the block lifted the recipients stand again, so the next refusal comes from the epoch
    // alone, which is one too high.
    network.device(0).blocked.clear();
    expectError<StateError>([&] { runTask(network.engine(0).retryArrival(groupId, id, epoch(0) + 1), kLimit); },
                            "Arrival recipients changed");
    expectError<StateError>(
        [&] { runTask(network.engine(0).retryArrival(groupId, publicId(0) + ":" + newToken(), epoch(0)), kLimit); },
        "Original arrival unavailable");
}

TEST_F(GroupArrivalRetryTest, NothingFailedChangesNothing) {
    form(2);
    const std::string id = runTask(postArrival(0), kLimit);
    runTask(network.settle(), kLimit);
    const std::size_t commits = network.device(0).store->commits();
    const std::size_t queued = network.engine(0).state().tables.queue.size();
    runTask(network.engine(0).retryArrival(groupId, id, epoch(0)), kLimit);
    EXPECT_EQ(network.engine(0).state().tables.queue.size(), queued);
    EXPECT_EQ(status(0, id, 1), "delivered");
    // One commit more is allowed, so a retry may save once without anything to send; queue and
    // state have to stay as they were.
    EXPECT_LE(network.device(0).store->commits(), commits + 1);
}

TEST_F(GroupArrivalRetryTest, AFullQueueRefusesTheRetry) {
    form(3);
    network.partition(0, 1);
    network.partition(0, 2);
    const std::string id = runTask(postArrival(0), kLimit);
    runTask(network.settle(), kLimit);
    fail(0, id, {1, 2});
    std::function<QCoro::Task<void>()> filling = [this]() -> QCoro::Task<void> {
        auto& queue = network.engine(0).state().tables.queue;
        const ValueMap filler{{"group", "other"}, {"expires", std::int64_t{10000000000000}}, {"sent", Value(ValueMap{})}};
        // Fills up to 511 entries. A parcel each for members 1 and 2 would make 513, and the retry
        // is refused. The filler belongs to another group, so the bound is on the queue as a
        // whole.
        for (std::size_t i = queue.size(); i < 511; ++i) {
            queue.assign("filler" + std::to_string(i), std::make_shared<const ValueMap>(filler));
        }
        co_return;
    };
    runTask(network.engine(0).change(std::move(filling)), kLimit);
    expectError<StateError>([&] { runTask(network.engine(0).retryArrival(groupId, id, epoch(0)), kLimit); },
                            "Group queue full");
    // The refusal comes before any state is changed: member 1 does not end up "pending" with no
    // parcel behind it.
    EXPECT_EQ(status(0, id, 1), "failed");
}

}  // namespace
}  // namespace ulvox::test
