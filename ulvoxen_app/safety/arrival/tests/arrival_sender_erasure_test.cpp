// The sender's share of a history erasure: which records an erasure of one
// message, one peer or everything removes, the plan that survives it, the
// refusal of a partial erasure while records are unreadable, and what the
// completion changes in memory once the deletion committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/arrival/arrival_plan_rules.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/tests/arrival_sender_fixture.h"

namespace ulvox::arrival::test {
namespace {

using std::chrono::minutes;
using ulvox::test::expectTaskError;

// Erasures are tested in two ways: share() computes what would be removed and leaves the service
// as it is, while prepareHistoryErasure goes through the service and its completion changes what
// the service holds.
class ArrivalErasureTest : public ArrivalSenderTest {
protected:
    // A trip to c1 and g1, sent: one queued delivery each.
    void startTrip() {
        makeService();
        run(service->create(minutes(30), "", {contact("c1"), groupTarget("g1")}, fallback()));
        run(ulvox::test::awaitResult(service->resume()));
    }
    // Looks the token up by target key, so a test need not know in which order tokens were handed
    // out. The result is empty when no delivery goes to that key.
    std::string tokenTo(const std::string& key) const {
        for (const auto& delivery : service->deliveries().value()) {
            if (delivery.target().key() == key) return delivery.token();
        }
        return {};
    }
    ErasureShare share(const std::optional<std::string>& messageId, const std::optional<std::string>& peerId,
                       bool unreadable = false) const {
        // The list of stored record ids is fixed and includes "stray", which belongs to no
        // delivery, so a full erasure can be seen to take it as well.
        return erasureShare(service->currentPlan().value(), service->deliveries().value(), messageId, peerId,
                            {"plan", "stray"}, unreadable, kMe, reach->now());
    }
};

TEST_F(ArrivalErasureTest, OnePeersHistoryKeepsTheGroupTarget) {
    startTrip();
    const auto bo = tokenTo("contact:c1");
    const auto hikers = tokenTo("group:g1");
    const auto peer = share(std::nullopt, "c1");
    // A delivery's record is stored under its token, so Bo's token is the one id to delete. The
    // plan record is not deleted but written again without c1.
    EXPECT_EQ(peer.deletes, (FeatureDeletes{bo}));
    ASSERT_EQ(peer.upserts.size(), 1U);
    EXPECT_EQ(peer.upserts[0].first, kPlanRecord);
    ASSERT_TRUE(peer.survivingPlan.has_value());
    EXPECT_EQ(peer.survivingPlan->targets(), (std::vector<PrivateTarget>{PrivateTarget("g1", "Group g1", 1)}));
    // The completion changes memory as the deletion did.
    const auto erasure = run(service->prepareHistoryErasure(std::nullopt, std::string("c1")));
    // The test calls the completion directly, without committing to the store first, because it
    // looks only at the service's memory.
    erasure.plan.complete();
    EXPECT_EQ(service->currentPlan().value()->targets().size(), 1U);
    EXPECT_FALSE(deliveryOf(bo).has_value());
    EXPECT_TRUE(deliveryOf(hikers).has_value());
    // The trip itself goes on: it is not cancelled towards the watchers.
    EXPECT_EQ(service->currentPlan().value()->watch().update().state(), ArrivalState::active);
}

TEST_F(ArrivalErasureTest, MessagesMatchByTokenMessageIdOrGroupPostKey) {
    startTrip();
    const auto bo = tokenTo("contact:c1");
    const auto hikers = tokenTo("group:g1");
    struct Case {
        const char* name;
        std::string messageId;
        FeatureDeletes deletes;
        bool planSurvives;
    };
    // The carrier names a group post "post-" plus the delivery's token, and history puts
    // "group:g1:" in front. Both forms must lead to the same delivery, and an unknown id must
    // delete none. Erasing one message leaves the trip running in each case.
    const std::vector<Case> cases{
        {"the private message's id", bo, {bo}, true},
        {"the group post as history names it", "group:g1:post-" + hikers, {hikers}, true},
        {"the bare post id", "post-" + hikers, {hikers}, true},
        {"another message", "other", {}, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto erased = share(testCase.messageId, std::nullopt);
        auto deletes = erased.deletes;
        // The plan record is taken out before the comparison, so the rows list deliveries alone;
        // whether the plan survives is checked separately.
        std::erase(deletes, std::string(kPlanRecord));
        EXPECT_EQ(deletes, testCase.deletes);
        EXPECT_EQ(erased.survivingPlan.has_value(), testCase.planSurvives);
    }
}

TEST_F(ArrivalErasureTest, TheOnlyTargetsHistoryEndsThePlan) {
    makeService();
    // The trip is created but not resumed: the erasure must end the plan even when its delivery
    // has not been sent.
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    const auto erased = share(std::nullopt, "c1");
    // Without c1 the plan would have no target left, so none survives and its record moves to the
    // deletes, unlike in the test with a remaining group.
    EXPECT_FALSE(erased.survivingPlan.has_value());
    EXPECT_NE(std::find(erased.deletes.begin(), erased.deletes.end(), kPlanRecord), erased.deletes.end());
    const auto erasure = run(service->prepareHistoryErasure(std::nullopt, std::string("c1")));
    erasure.plan.complete();
    EXPECT_FALSE(service->currentPlan().value().has_value());
    EXPECT_TRUE(service->deliveries().value().empty());
}

TEST_F(ArrivalErasureTest, UnreadableRecordsAllowOnlyAFullErasure) {
    // The record must be in the store before makeService, which waits until the service is ready;
    // it is then counted as unreadable.
    store->set("stray", R"({"owner":"member-other"})");
    makeService();
    run(service->create(minutes(30), "", {contact("c1")}, fallback()));
    EXPECT_EQ(service->unreadableRecords().value(), 1);
    // Both partial forms, by peer and by message, are refused while the count is 1. With neither
    // given the erasure is full and goes through below.
    expectTaskError<StateError>(service->prepareHistoryErasure(std::nullopt, std::string("c1")), kRecordsNeedRecovery);
    expectTaskError<StateError>(service->prepareHistoryErasure(std::string("m"), std::nullopt), kRecordsNeedRecovery);
    const auto full = share(std::nullopt, std::nullopt, true);
    EXPECT_TRUE(full.full);
    // Every stored record goes, the unreadable one and the plan too.
    EXPECT_NE(std::find(full.deletes.begin(), full.deletes.end(), "stray"), full.deletes.end());
    EXPECT_NE(std::find(full.deletes.begin(), full.deletes.end(), kPlanRecord), full.deletes.end());
    bool hookRan = false;
    // The hook is set before the erasure is prepared, and it must have run by the time the
    // returned prepare step finishes, which is before the completion.
    service->setBeforeHistoryErasure([&]() -> QCoro::Task<void> {
        hookRan = true;
        co_return;
    });
    auto erasure = run(service->prepareHistoryErasure(std::nullopt, std::nullopt));
    ASSERT_TRUE(static_cast<bool>(erasure.prepare));
    run(erasure.prepare());
    EXPECT_TRUE(hookRan);
    erasure.plan.complete();
    // A full erasure also resets the unreadable count, so the refusal above no longer has a cause.
    EXPECT_EQ(service->unreadableRecords().value(), 0);
    EXPECT_FALSE(service->currentPlan().value().has_value());
    EXPECT_TRUE(service->deliveries().value().empty());
}

}  // namespace
}  // namespace ulvox::arrival::test
