// The sender's stored records: what a load takes and what it refuses (each
// refusal counted once, the plan's marking the plan unreadable), and the
// stored forms reading back as what was written.
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/json.h"

namespace ulvox::arrival::records_cases {
namespace {

using std::chrono::seconds;

const std::string kOwner = "member-me";
// 24 characters, the same length as the tokens made below.
const std::string kCheckInId = "Abc_def-0123456789ABCDEF";
const ProtocolTime kNow = ProtocolTime(seconds(1'800'000'000));

std::string token(int number) {
    auto digits = std::to_string(number);
    // Pads the number so that every token has 24 characters: token(1001) is t, 19 zeros and 1001.
    return "t" + std::string(23 - digits.size(), '0') + digits;
}

// The argument becomes the delivery's token. A load compares it with the record id, so a valid
// record needs the same value in both places.
ArrivalDelivery delivery(const std::string& id) {
    return ArrivalDelivery(id, PrivateTarget("c1", "Bo"), ArrivalCheckIn(kCheckInId, 0, ArrivalState::active, 600),
                           "text", kNow, "Ann", ArrivalDeliveryState::pending);
}

FeatureRecord record(const std::string& id, const std::string& data) {
    return FeatureRecord{"arrival_sender", id, data, 0};
}

// Carries a notification token and its action, which a load accepts only as a pair.
OutgoingArrival plan(std::vector<PrivateTarget> targets) {
    return OutgoingArrival(ArrivalWatch::receive(ArrivalCheckIn(kCheckInId, 2, ArrivalState::active, 600), kNow),
                           std::move(targets), token(9), "extend:900");
}

// A stored plan with the given targets JSON and extra keys.
std::string planText(const std::string& targets, const std::string& extra = "") {
    // The checkpoint is taken at the moment the watch starts, so the full 600 seconds are stored
    // as left.
    const auto watch = toJsonText(
        ArrivalWatch::receive(ArrivalCheckIn(kCheckInId, 0, ArrivalState::active, 600), kNow).checkpoint(kNow));
    // The pieces are joined as raw text so that a test can write what savedPlan() would not. A
    // non-empty extra has to begin with its own comma.
    return R"({"owner":"member-me","watch":)" + watch + R"(,"targets":)" + targets + extra + "}";
}

std::string targetsJson(int count, bool repeat = false) {
    std::string text = "[";
    for (int index = 0; index < count; ++index) {
        // No comma before the first entry, so that the list stays valid JSON and a refusal is
        // about its content.
        if (index) text += ",";
        // With repeat every entry has the id c0 and so the same target key.
        text += R"({"id":"c)" + std::to_string(repeat ? 0 : index) + R"(","name":"n"})";
    }
    return text + "]";
}

TEST(ArrivalSenderRecordsTest, StoredFormsReadBack) {
    // One contact and one group with an epoch, so that both forms of a target are read back.
    const auto stored = plan({PrivateTarget("c1", "Bo"), PrivateTarget("g1", "Hikers", 3)});
    const auto loaded = readArrivalRecords(
        {record(kPlanRecord, savedPlan(stored, kOwner, kNow)), record(token(1), savedJob(delivery(token(1)), kOwner))},
        kOwner, kNow + seconds(100));
    EXPECT_TRUE(loaded.refused.empty());
    ASSERT_TRUE(loaded.plan.has_value());
    EXPECT_EQ(loaded.plan->targets(), stored.targets());
    EXPECT_EQ(loaded.plan->notificationToken(), stored.notificationToken());
    EXPECT_EQ(loaded.plan->notificationAction(), stored.notificationAction());
    // The countdown goes on from the load: 600 s after the load's moment.
    EXPECT_EQ(loaded.plan->watch().deadline(), kNow + seconds(700));
    ASSERT_EQ(loaded.deliveries.size(), 1U);
    EXPECT_EQ(loaded.deliveries[0], delivery(token(1)));
    // Pins the beginning of the stored text, its first 40 characters. Reading back alone would not
    // notice a changed order of keys.
    EXPECT_EQ(savedJob(delivery(token(1)), kOwner).substr(0, 40), R"({"owner":"member-me","delivery":{"token")");
}

TEST(ArrivalSenderRecordsTest, RefusedRecordsAreCountedWithWhy) {
    struct Case {
        const char* name;
        FeatureRecord record;
        const char* reason;
        // Whether the refusal also marks the plan invalid. A refused delivery must not, or it
        // would block new trips.
        bool plan;
    };
    // The owner is checked before the content: a plan with nothing but another owner is refused
    // for the owner, not for its missing watch. A missing owner counts as a wrong one, while text
    // that is not JSON is an invalid delivery.
    const std::vector<Case> cases{
        {"token differs from the record id", record(token(2), savedJob(delivery(token(1)), kOwner)), kInvalidDelivery,
         false},
        {"another owner", record(token(1), savedJob(delivery(token(1)), "member-other")), kWrongOwner, false},
        {"no owner", record(token(1), R"({"delivery":{}})"), kWrongOwner, false},
        {"not JSON", record(token(1), "{"), kInvalidDelivery, false},
        {"delivery unreadable", record(token(1), R"({"owner":"member-me","delivery":{"token":"x"}})"), kInvalidDelivery,
         false},
        {"plan of another owner", record(kPlanRecord, R"({"owner":"member-other"})"), kWrongOwner, true},
        {"plan without targets", record(kPlanRecord, planText("[]")), kInvalidPlan, true},
        {"plan of 1001 targets", record(kPlanRecord, planText(targetsJson(1001))), kInvalidPlan, true},
        {"plan with a repeated key", record(kPlanRecord, planText(targetsJson(2, true))), kInvalidPlan, true},
        {"plan with a target unreadable", record(kPlanRecord, planText(R"([{"id":""}])")), kInvalidPlan, true},
        {"plan without a watch", record(kPlanRecord, R"({"owner":"member-me","targets":[{"id":"c","name":""}]})"),
         kInvalidPlan, true},
        {"plan of another action",
         record(kPlanRecord, planText(targetsJson(1), R"(,"notificationToken":")" + token(5) +
                                                          R"(","notificationAction":"extend:60")")),
         kInvalidNotificationAction, true},
        {"plan with a token alone",
         record(kPlanRecord, planText(targetsJson(1), R"(,"notificationToken":")" + token(5) + R"(")")),
         kInvalidNotificationAction, true},
        {"plan with a malformed token",
         record(kPlanRecord,
                planText(targetsJson(1), R"(,"notificationToken":"short","notificationAction":"confirm")")),
         kInvalidNotificationAction, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each record is loaded alone, so the single refusal and its reason can only come from
        // this case.
        const auto loaded = readArrivalRecords({testCase.record}, kOwner, kNow);
        ASSERT_EQ(loaded.refused.size(), 1U);
        EXPECT_EQ(loaded.refused[0].second, testCase.reason);
        EXPECT_EQ(loaded.planInvalid, testCase.plan);
        // A plan is refused as a whole; one bad target or a bad notification pair does not leave a
        // reduced plan behind.
        EXPECT_FALSE(loaded.plan.has_value());
        EXPECT_TRUE(loaded.deliveries.empty());
    }
    // The counterpart to the case of 1001 targets: the same generated JSON with 1000 is accepted,
    // so the count made the difference.
    const auto valid = readArrivalRecords({record(kPlanRecord, planText(targetsJson(1000)))}, kOwner, kNow);
    ASSERT_TRUE(valid.plan.has_value());
    EXPECT_EQ(valid.plan->targets().size(), 1000U);
}

TEST(ArrivalSenderRecordsTest, TheThousandAndFirstDeliveryIsRefused) {
    std::vector<FeatureRecord> records;
    // All of them go to the same contact. The limit per recipient that refuses a new trip does not
    // apply to a load, just the total of 1000.
    for (int index = 1; index <= 1001; ++index)
        records.push_back(record(token(index), savedJob(delivery(token(index)), kOwner)));
    const auto loaded = readArrivalRecords(records, kOwner, kNow);
    EXPECT_EQ(loaded.deliveries.size(), 1000U);
    ASSERT_EQ(loaded.refused.size(), 1U);
    // Records are taken in the order given, so the last one is the one left over.
    EXPECT_EQ(loaded.refused[0].first, token(1001));
    EXPECT_FALSE(loaded.planInvalid);
}

}  // namespace
}  // namespace ulvox::arrival::records_cases
