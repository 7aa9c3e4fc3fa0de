// Delivering the group queue: passes of different priorities side by side,
// a second flush joining the running pump, flushes asked for together sharing
// one purge, a send past its time limit
// costing only the attempt, a failed send not tried again in the same run, tunnelled posts sent until receipted, the purge of expired,
// blocked, revoked and relayed live-only work and of the remembered records past their bounds, the
// resumption after a lost session, and what members reached only over the mesh carry.
#include "ulvox_transport/groups/group_delivery.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"

namespace ulvox::group_delivery_cases {
namespace {

using test::runTask;

class GroupDeliveryTest : public test::GroupNetworkFixture {
public:
    void SetUp() override { form(3); }

    QCoro::Task<void> turns(int count) {
        for (int i = 0; i < count; ++i) co_await yieldToEventLoop();
    }

    std::size_t deliveriesOf(const std::string& kind, const std::string& to) const {
        std::size_t count = 0;
        for (const auto& delivery : network.deliveries) count += delivery.kind == kind && delivery.to == to ? 1 : 0;
        return count;
    }

    QCoro::Task<std::string> sos(std::size_t device) {
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = "help";
        request.sos = true;
        auto posting = network.engine(device).post(std::move(request));
        std::string id = co_await posting;
        co_return id;
    }

    GroupEntryMap entryOf(std::size_t device, const std::string& id) {
        for (const auto& entry : group(device)->messages) {
            if (entry->get("id") == Value(id)) return entry;
        }
        return nullptr;
    }
};

TEST_F(GroupDeliveryTest, AnEmergencyPostIsNotHeldBehindAWaitingMessage) {
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    runTask(post(0, "plain"), kLimit);
    runTask(turns(20), kLimit);
    const std::string id = runTask(sos(0), kLimit);
    runTask(turns(40), kLimit);
    EXPECT_TRUE(entryOf(1, id)) << "the SOS waited behind the held message";
    EXPECT_TRUE(entryOf(2, id));
    network.gate.complete();
    runTask(network.settle(), kLimit);
}

TEST_F(GroupDeliveryTest, ASecondFlushJoinsTheRunningPump) {
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    auto& delivery = network.engine(0).delivery();
    runTask(post(0, "plain"), kLimit);
    runTask(turns(20), kLimit);
    const std::size_t running = delivery.runningPumps();
    EXPECT_GT(running, 0U);
    const auto sends = network.sends;
    auto second = SharedResult<void>::fromTask(network.engine(0).flush());
    runTask(turns(20), kLimit);
    EXPECT_EQ(delivery.runningPumps(), running);
    EXPECT_EQ(network.sends, sends);
    EXPECT_FALSE(second.isFinished());
    network.gate.complete();
    runTask(second.wait({}), kLimit);
    runTask(network.settle(), kLimit);
}

// Flushes asked for while the engine is busy with a change share the one
// purge that runs after them: a fan-out to many members asks for a flush at
// each receipt.
TEST_F(GroupDeliveryTest, FlushesAskedForTogetherShareOnePurge) {
    auto& state = network.engine(0).state();
    SharedResult<void> held;
    std::function<QCoro::Task<void>()> holding = [held]() -> QCoro::Task<void> { co_await held; };
    auto busy = SharedResult<void>::fromTask(state.change(std::move(holding)));
    const std::uint64_t before = state.changesQueued();
    std::vector<SharedResult<void>> flushes;
    for (int i = 0; i < 10; ++i) flushes.push_back(SharedResult<void>::fromTask(network.engine(0).flush()));
    EXPECT_EQ(state.changesQueued() - before, 1U) << "each flush queued a purge of its own";
    held.complete();
    for (const auto& flush : flushes) runTask(flush.wait({}), kLimit);
    runTask(busy.wait({}), kLimit);
    // Once it ran, the next flush purges again.
    const std::uint64_t after = state.changesQueued();
    runTask(network.engine(0).flush(), kLimit);
    EXPECT_EQ(state.changesQueued() - after, 1U);
    runTask(network.settle(), kLimit);
}

// Sends to several members that end together are marked sent in one
// commit, not one commit per member, and that commit leaves its sync to the
// next.
TEST_F(GroupDeliveryTest, SendsThatEndTogetherAreMarkedInOneCommit) {
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    runTask(post(0, "together"), kLimit);
    runTask(turns(20), kLimit);
    auto& store = *network.device(0).store;
    // The members each marked in the first commit of the author's that
    // marks any.
    const auto marksOfLastCommit = [&store] {
        std::set<std::string> members;
        for (const auto& [key, text] : store.lastUpserts()) {
            if (!key.starts_with("queue|")) continue;
            const Value entry = parseJson(text);
            if (const ValueMap* sent = entry.asMap().get("sent").map()) {
                for (const auto& [member, flag] : *sent) members.insert(member.asText());
            }
        }
        return members;
    };
    network.gate.complete();
    std::set<std::string> marked;
    std::size_t seen = store.commits();
    for (int turn = 0; turn < 400 && marked.empty(); ++turn) {
        runTask(turns(1), kLimit);
        if (store.commits() == seen) continue;
        seen = store.commits();
        marked = marksOfLastCommit();
    }
    EXPECT_EQ(marked, (std::set<std::string>{profile(1).id, profile(2).id}));
    // A mark lost in a power cut only sends the parcel again.
    EXPECT_TRUE(store.lastCommitLeftSync());
    runTask(network.settle(), kLimit);
}

TEST_F(GroupDeliveryTest, ASendPastItsTimeLimitCostsOnlyTheAttemptAndTheNextFlushSendsItAgain) {
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    auto& delivery = network.engine(0).delivery();
    const std::string id = runTask(post(0, "slow"), kLimit);
    runTask(turns(20), kLimit);
    ASSERT_GT(delivery.runningPumps(), 0U);
    // Each member's pump offers two parcels in turn: the post addressed to
    // it and the one to the other member, which it would carry on.
    network.timers.advance(2 * kGroupSendLimit);
    runTask(turns(20), kLimit);
    EXPECT_EQ(delivery.runningPumps(), 0U) << "the pumps still wait for their held sends";
    EXPECT_FALSE(entryOf(1, id));
    // The held sends stay held; the parcel goes again at the next flush.
    network.heldPriority.reset();
    auto again = SharedResult<void>::fromTask(network.engine(0).flush());
    runTask(turns(60), kLimit);
    EXPECT_TRUE(entryOf(1, id)) << "the next flush joined a pump stuck on its send";
    EXPECT_TRUE(entryOf(2, id));
    network.gate.complete();
    runTask(again.wait({}), kLimit);
    runTask(network.settle(), kLimit);
    // The late copies arrived as duplicates.
    EXPECT_EQ(group(1)->messages.size(), 1U);
    EXPECT_EQ(group(2)->messages.size(), 1U);
}

TEST_F(GroupDeliveryTest, AFailedSendIsNotTriedAgainInTheSameRun) {
    runTask(network.settle(), kLimit);
    network.faults.loss = 100;
    runTask(post(0, "lost"), kLimit);
    runTask(turns(50), kLimit);
    const auto lost = network.sends;
    runTask(network.engine(0).flush(), kLimit);
    // One offer per peer and parcel in the run, none again.
    EXPECT_EQ(network.sends - lost, 4U);
    network.faults.loss = 0;
    runTask(network.settle(), kLimit);
    EXPECT_EQ(group(1)->messages.size(), 1U);
}

TEST_F(GroupDeliveryTest, ATunnelledPostGoesAgainUntilItsReceiptArrives) {
    network.tunnel = true;
    network.partition(1, 0);
    network.partition(1, 2);
    network.partition(2, 1);
    network.partition(0, 2);
    const std::string id = runTask(post(0, "through the tunnel"), kLimit);
    runTask(network.settle(3), kLimit);
    const auto first = network.tunnelSends;
    EXPECT_GE(first, 1U);
    runTask(network.engine(0).flush(), kLimit);
    EXPECT_GT(network.tunnelSends, first);
    network.heal();
    runTask(network.settle(), kLimit);
    EXPECT_FALSE(network.engine(0).state().tables.queue.contains(groupId + ":" + id + ":d1"));
    const auto settled = network.tunnelSends;
    runTask(network.engine(0).flush(), kLimit);
    EXPECT_EQ(network.tunnelSends, settled);
    EXPECT_EQ(entryOf(0, id)->get("status").asMap().get("d1"), Value("delivered"));
}

TEST_F(GroupDeliveryTest, ThePurgeFailsExpiredAndBlockedRecipients) {
    network.partition(0, 1);
    network.partition(0, 2);
    network.partition(2, 1);
    const std::string expiring = runTask(post(0, "expiring"), kLimit);
    runTask(network.settle(2), kLimit);
    network.device(0).blocked.insert("d2");
    runTask(network.engine(0).flush(), kLimit);
    EXPECT_EQ(entryOf(0, expiring)->get("status").asMap().get("d2"), Value("failed"));
    EXPECT_EQ(entryOf(0, expiring)->get("status").asMap().get("d1"), Value("pending"));
    network.nowMs += 86'400'000;
    runTask(network.engine(0).flush(), kLimit);
    EXPECT_EQ(entryOf(0, expiring)->get("status").asMap().get("d1"), Value("failed"));
    for (const auto& [key, entry] : network.engine(0).state().tables.queue) {
        EXPECT_EQ(key.find(expiring), std::string::npos) << key;
    }
    network.heal();
}

// What the purge takes out of the queue of d1, a member between the owner d0
// and d2: expired entries, live content by or for a blocked member, live
// content for a member whose protected access was revoked, and live-only
// packets (stored nowhere, or any live content while access is restricted)
// that another member wrote.
struct QueuePurge {
    const char* name;
    const char* kind;
    const char* author;
    const char* target;
    bool noStore;
    std::int64_t expiresInMs;
    const char* blocked;
    bool restricted;
    const char* unauthorized;
    bool purged;
};

std::ostream& operator<<(std::ostream& out, const QueuePurge& row) { return out << row.name; }

class GroupQueuePurge : public GroupDeliveryTest, public ::testing::WithParamInterface<QueuePurge> {};

TEST_P(GroupQueuePurge, TakesOutOnlyWhatCanNoLongerBeDelivered) {
    const QueuePurge& c = GetParam();
    auto& device = network.device(1);
    PrivateGroupEngine& engine = network.engine(1);
    const std::string key = "p-" + std::string(c.name);
    ValueMap body{{"kind", c.kind}, {"id", key}, {"group", groupId}, {"author", c.author}, {"target", c.target}};
    if (c.noStore) body.set("noStore", true);
    const std::string text = toJsonText(Value(body));
    ValueMap entry{{"_localQueueOrder", 1},
                   {"_localPriority", "message"},
                   {"packet", Value(ValueMap{{"body", text}, {"signature", "s"}})},
                   {"group", groupId},
                   {"expires", network.nowMs + c.expiresInMs},
                   {"sent", Value(ValueMap{})}};
    auto& tables = engine.state().tables;
    std::function<QCoro::Task<void>()> queueing = [&tables, &key, &entry]() -> QCoro::Task<void> {
        tables.queue.assign(key, std::make_shared<const ValueMap>(entry));
        co_return;
    };
    runTask(engine.change(std::move(queueing)), kLimit);
    if (c.blocked != nullptr) device.blocked.insert(c.blocked);
    device.restricted = c.restricted;
    if (c.unauthorized != nullptr) device.unauthorized.insert(c.unauthorized);
    std::function<QCoro::Task<void>()> purging = [&engine]() -> QCoro::Task<void> {
        engine.purge();
        co_return;
    };
    runTask(engine.change(std::move(purging)), kLimit);
    EXPECT_EQ(!tables.queue.contains(key), c.purged);
    device.blocked.clear();
    device.restricted = false;
    device.unauthorized.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupQueuePurge,
    ::testing::Values(
        QueuePurge{"AtItsExpiry", "post", "d0", "d2", false, 0, nullptr, false, nullptr, true},
        QueuePurge{"BeforeItsExpiry", "post", "d0", "d2", false, 1, nullptr, false, nullptr, false},
        QueuePurge{"ABlockedAuthor", "post", "d0", "d2", false, 60'000, "d0", false, nullptr, true},
        QueuePurge{"ABlockedTarget", "post", "d0", "d2", false, 60'000, "d2", false, nullptr, true},
        QueuePurge{"AMembershipForABlockedTarget", "membership", "d0", "d2", false, 60'000, "d2", false, nullptr,
                   true},
        QueuePurge{"AnotherMemberBlocked", "post", "d0", "d2", false, 60'000, "d3", false, nullptr, false},
        QueuePurge{"OwnReceiptToARevokedRecipient", "receipt", "d1", "d0", false, 60'000, nullptr, true, "d0", true},
        QueuePurge{"OwnPostToARevokedRecipient", "post", "d1", "d2", false, 60'000, nullptr, true, "d2", true},
        QueuePurge{"OwnPostToAnAuthorizedRecipient", "post", "d1", "d2", false, 60'000, nullptr, true, "d0", false},
        QueuePurge{"AMembershipForARevokedRecipient", "membership", "d1", "d2", false, 60'000, nullptr, true, "d2",
                   false},
        QueuePurge{"ARevokedRecipientWhileAccessIsOpen", "post", "d1", "d2", false, 60'000, nullptr, false, "d2",
                   false},
        QueuePurge{"ARelayedLiveOnlyPost", "post", "d0", "d2", true, 60'000, nullptr, false, nullptr, true},
        QueuePurge{"ARelayedLiveOnlyReceipt", "receipt", "d2", "d0", true, 60'000, nullptr, false, nullptr, true},
        QueuePurge{"OwnLiveOnlyPost", "post", "d1", "d2", true, 60'000, nullptr, false, nullptr, false},
        QueuePurge{"ARelayedPostWhileAccessIsRestricted", "post", "d0", "d2", false, 60'000, nullptr, true, nullptr,
                   true},
        QueuePurge{"ARelayedPostWhileAccessIsOpen", "post", "d0", "d2", false, 60'000, nullptr, false, nullptr, false},
        QueuePurge{"ARelayedMembershipWhileAccessIsRestricted", "membership", "d0", "d2", false, 60'000, nullptr, true,
                   nullptr, false},
        QueuePurge{"ARelayedMembershipMarkedNoStore", "membership", "d0", "d2", true, 60'000, nullptr, false, nullptr,
                   false}),
    [](const ::testing::TestParamInfo<QueuePurge>& info) { return std::string(info.param.name); });

// The purge keeps the remembered parcels and receipts within their bounds:
// what expired goes, and beyond 4096 seen parcels or 2048 receipts the
// oldest go first.
struct RecordPurge {
    const char* name;
    bool receipts;
    std::size_t fresh;
    std::size_t expired;
    std::size_t kept;
};

class GroupRecordPurge : public GroupDeliveryTest, public ::testing::WithParamInterface<RecordPurge> {};

TEST_P(GroupRecordPurge, KeepsTheNewestWithinTheBound) {
    const RecordPurge& c = GetParam();
    auto& tables = network.engine(0).state().tables;
    const std::int64_t now = network.nowMs;
    std::function<QCoro::Task<void>()> filling = [&tables, &c, now]() -> QCoro::Task<void> {
        tables.seen.clear();
        tables.receipts.clear();
        for (std::size_t i = 0; i < c.expired + c.fresh; ++i) {
            const std::string key = "g:m" + std::to_string(i) + ":d1";
            const std::int64_t expires = i < c.expired ? now : now + 60'000;
            if (c.receipts) {
                tables.receipts.assign(key, std::make_shared<const ValueMap>(ValueMap{{"expires", expires}}));
            } else {
                tables.seen.assign(key, expires);
            }
        }
        co_return;
    };
    runTask(network.engine(0).change(std::move(filling)), kLimit);
    runTask(network.engine(0).flush(), kLimit);
    std::vector<std::string> keys;
    if (c.receipts) {
        for (const auto& [key, entry] : tables.receipts) keys.push_back(key);
    } else {
        for (const auto& [key, entry] : tables.seen) keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), c.kept);
    // The newest stay, in their order.
    const std::size_t total = c.expired + c.fresh;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i], "g:m" + std::to_string(total - c.kept + i) + ":d1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, GroupRecordPurge,
    ::testing::Values(RecordPurge{"SeenExpired", false, 3, 2, 3}, RecordPurge{"SeenAtTheBound", false, 4096, 0, 4096},
                      RecordPurge{"SeenPastTheBound", false, 4099, 1, 4096},
                      RecordPurge{"ReceiptsExpired", true, 3, 2, 3},
                      RecordPurge{"ReceiptsAtTheBound", true, 2048, 0, 2048},
                      RecordPurge{"ReceiptsPastTheBound", true, 2051, 1, 2048}),
    [](const ::testing::TestParamInfo<RecordPurge>& info) { return std::string(info.param.name); });

TEST_F(GroupDeliveryTest, AResumptionWaitsForTheMembersPumpsThenFlushes) {
    network.heldPriority = TransmissionPriority::message;
    network.gate = SharedResult<void>();
    runTask(post(0, "plain"), kLimit);
    runTask(turns(20), kLimit);
    auto resumed = SharedResult<void>::fromTask(network.engine(0).resumeAfterSessionLoss("d1"));
    runTask(turns(20), kLimit);
    EXPECT_FALSE(resumed.isFinished());
    network.gate.complete();
    runTask(resumed.wait({}), kLimit);
    // Its own parcel and the one it may carry to d2, each once.
    EXPECT_EQ(deliveriesOf("post", "d1"), 2U);
    runTask(network.settle(), kLimit);
}

TEST_F(GroupDeliveryTest, UnderRestrictedAccessAPostGoesOnlyFromItsAuthorToItsTarget) {
    network.device(0).restricted = true;
    network.deliveries.clear();
    const std::string id = runTask(post(0, "only for you"), kLimit);
    runTask(network.settle(2), kLimit);
    EXPECT_EQ(deliveriesOf("post", "d1"), 1U);
    EXPECT_EQ(deliveriesOf("post", "d2"), 1U);
    ASSERT_TRUE(entryOf(1, id));
    EXPECT_TRUE(entryOf(1, id)->get("noStore").isTrue());
    // A live-only parcel for another member is never carried on.
    for (const auto& [key, entry] : network.engine(1).state().tables.queue) {
        EXPECT_EQ(key.find(id + ":d2"), std::string::npos) << key;
    }
}

// Who takes a queued post parcel or receipt: over a session every
// reachable member carries the others' too; a member reached only by a
// sealed mesh send takes only what is addressed to it, since the mesh
// itself floods, stores and retries each towards its target. Other kinds
// go to such a member as before.
struct MeshOnlyCarriage {
    const char* name;
    std::size_t holder;
    const char* kind;
    const char* target;
    std::size_t peer;
    bool meshOnly;
    bool eligible;
};

std::ostream& operator<<(std::ostream& out, const MeshOnlyCarriage& row) { return out << row.name; }

class GroupMeshOnlyCarriage : public GroupDeliveryTest, public ::testing::WithParamInterface<MeshOnlyCarriage> {};

TEST_P(GroupMeshOnlyCarriage, AMeshOnlyMemberTakesOnlyWhatIsAddressedToIt) {
    const MeshOnlyCarriage& row = GetParam();
    // The receipts wait at their send, so the author's parcels and the
    // members' receipts stay queued.
    network.heldPriority = TransmissionPriority::control;
    network.gate = SharedResult<void>();
    runTask(post(0, "hello"), kLimit);
    runTask(turns(60), kLimit);
    GroupEntry found;
    for (const auto& [key, entry] : network.engine(row.holder).state().tables.queue) {
        const auto body = network.engine(row.holder).state().packetBody(entry);
        if (body && body->get("kind") == Value(row.kind) &&
            (row.target == nullptr || body->get("target") == Value(row.target))) {
            found = entry;
        }
    }
    if (row.meshOnly) network.device(row.holder).meshOnly.insert(profile(row.peer).id);
    if (found) {
        EXPECT_EQ(network.engine(row.holder).delivery().eligible(found, profile(row.peer)), row.eligible);
    } else {
        ADD_FAILURE() << "d" << row.holder << " queues no " << row.kind;
    }
    network.gate.complete();
    runTask(network.settle(), kLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Reach, GroupMeshOnlyCarriage,
    ::testing::Values(MeshOnlyCarriage{"OwnPostOverTheMesh", 0, "post", "d1", 1, true, true},
                      MeshOnlyCarriage{"OthersPostOverTheMesh", 0, "post", "d2", 1, true, false},
                      MeshOnlyCarriage{"OthersPostOverASession", 0, "post", "d2", 1, false, true},
                      MeshOnlyCarriage{"OwnReceiptOverTheMesh", 1, "receipt", "d0", 0, true, true},
                      MeshOnlyCarriage{"OthersReceiptOverTheMesh", 1, "receipt", "d0", 2, true, false},
                      MeshOnlyCarriage{"OthersReceiptOverASession", 1, "receipt", "d0", 2, false, true},
                      MeshOnlyCarriage{"MembershipOverTheMesh", 0, "membership", "d1", 1, true, true}),
    [](const ::testing::TestParamInfo<MeshOnlyCarriage>& info) { return std::string(info.param.name); });

TEST_F(GroupDeliveryTest, MembersReachedOnlyOverTheMeshGetOnlyTheirOwnParcelsAndTheAuthorItsReceipts) {
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            if (i != j) network.device(i).meshOnly.insert(profile(j).id);
        }
    }
    network.deliveries.clear();
    const std::string id = runTask(post(0, "over the mesh"), kLimit);
    runTask(network.settle(), kLimit);
    EXPECT_EQ(deliveriesOf("post", "d1"), 1U);
    EXPECT_EQ(deliveriesOf("post", "d2"), 1U);
    EXPECT_EQ(deliveriesOf("receipt", "d0"), 2U);
    EXPECT_EQ(deliveriesOf("receipt", "d1"), 0U);
    EXPECT_EQ(deliveriesOf("receipt", "d2"), 0U);
    ASSERT_TRUE(entryOf(1, id));
    ASSERT_TRUE(entryOf(2, id));
    EXPECT_EQ(entryOf(0, id)->get("status").asMap().get("d1"), Value("delivered"));
    EXPECT_EQ(entryOf(0, id)->get("status").asMap().get("d2"), Value("delivered"));
}

TEST_F(GroupDeliveryTest, AnEpochChangeRebuildsAPendingParcelWithItsIdAndSequence) {
    network.partition(0, 1);
    network.partition(2, 1);
    const std::string id = runTask(post(0, "waiting"), kLimit);
    runTask(network.settle(2), kLimit);
    const std::string parcel = groupId + ":" + id + ":d1";
    const auto bodyOf = [&] {
        const GroupEntry* entry = network.engine(0).state().tables.queue.find(parcel);
        return entry == nullptr ? ValueMap{} : parseJson((*entry)->get("packet").asMap().get("body").asText()).asMap();
    };
    const ValueMap before = bodyOf();
    ASSERT_EQ(before.get("epoch"), Value(group(0)->epoch()));
    // The owner removes d2: the next epoch.
    std::function<QCoro::Task<void>()> removing = [this]() -> QCoro::Task<void> {
        PrivateGroup* edited = network.engine(0).state().editGroup(groupId);
        network.engine(0).membership().membership(*edited, {profile(0), profile(1)}, {});
        co_return;
    };
    runTask(network.engine(0).change(std::move(removing)), kLimit);
    const ValueMap after = bodyOf();
    EXPECT_EQ(after.get("epoch"), Value(group(0)->epoch()));
    EXPECT_NE(after.get("epoch"), before.get("epoch"));
    EXPECT_EQ(after.get("sequence"), before.get("sequence"));
    EXPECT_EQ(entryOf(0, id)->get("status").asMap().get("d2"), Value("delivered"));
    network.heal();
    runTask(network.settle(), kLimit);
    EXPECT_EQ(entryOf(0, id)->get("status").asMap().get("d1"), Value("delivered"));
}

}  // namespace
}  // namespace ulvox::group_delivery_cases
