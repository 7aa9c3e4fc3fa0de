// The rules of the traveller's operations: which selections start a trip,
// how a notification command is told apart from a repeated or stale one,
// how an extension counts the time since the gesture, and the limits of the
// fallback text and of the delivery queue.
#include "ulvoxen_app/safety/arrival/arrival_plan_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::arrival::rules_cases {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Check-in ids and tokens here are 24 characters long: eight in "Abc_def-", ten digits and six
// letters. The malformed token case uses the five-letter "short" instead.
const std::string kCheckInId = "Abc_def-0123456789ABCDEF";
const std::string kCommand = "Cmd_def-0123456789ABCDEF";
// The rules take the current time as an argument, so a fixed instant makes each deadline and age
// below exact to the microsecond.
const ProtocolTime kNow = ProtocolTime(seconds(1'800'000'000));

// Pads the number with zeros to the same 24 characters: token(3) is "t", 22 zeros and "3". The
// number may have at most 23 digits, or the subtraction would wrap around; an int stays well below
// that.
std::string token(int number) {
    auto digits = std::to_string(number);
    return "t" + std::string(23 - digits.size(), '0') + digits;
}

std::optional<ArrivalDeliveryIssue> noIssue(const PrivateTarget&) { return std::nullopt; }

// Builds a running trip to one contact and one group at epoch 1. The remaining seconds count from
// "at", so a plan with 300 seconds and an "at" ten minutes back has a deadline five minutes in the
// past.
OutgoingArrival activePlan(std::int64_t remaining, std::int64_t revision = 0,
                           std::optional<std::string> notificationToken = std::nullopt,
                           std::optional<std::string> action = std::nullopt, ProtocolTime at = kNow) {
    return OutgoingArrival(
        ArrivalWatch::receive(ArrivalCheckIn(kCheckInId, revision, ArrivalState::active, remaining), at),
        {PrivateTarget("c1", "Bo"), PrivateTarget("g1", "Hikers", 1)}, std::move(notificationToken), std::move(action));
}

TEST(ArrivalPlanRulesTest, SelectionRules) {
    std::vector<PrivateTarget> many;
    // Contacts c0 to c1000 have distinct keys, so the count alone decides the two size cases: the
    // first 1000 pass and all 1001 fail.
    for (int index = 0; index < 1001; ++index) many.emplace_back("c" + std::to_string(index), "n");
    const std::vector<PrivateTarget> thousand(many.begin(), many.begin() + 1000);
    const PrivateTarget bo("c1", "Bo");
    const PrivateTarget blocked("c2", "Cy");
    const auto issueOf = [&](const PrivateTarget& target) -> std::optional<ArrivalDeliveryIssue> {
        // The thousand contacts include c2 under the name "n", and that selection is expected to
        // pass. The case therefore relies on the comparison telling it apart from c2 named "Cy".
        if (target == blocked) return ArrivalDeliveryIssue::consent;
        return std::nullopt;
    };
    struct Case {
        const char* name;
        bool communicate;
        microseconds duration;
        std::vector<PrivateTarget> targets;
        bool valid;
    };
    // Both ends of the duration range are inclusive: 60 and 86,400 seconds pass, one second less
    // or more fails. A target repeats by its key and not by its name, so c1 under another name is
    // refused, while a contact c1 and a group c1 have different keys and may go together.
    const std::vector<Case> cases{
        {"one minute", true, seconds(60), {bo}, true},
        {"59 seconds", true, seconds(59), {bo}, false},
        {"one day", true, seconds(86'400), {bo}, true},
        {"86401 seconds", true, seconds(86'401), {bo}, false},
        {"no target", true, minutes(10), {}, false},
        {"1000 targets", true, minutes(10), thousand, true},
        {"1001 targets", true, minutes(10), many, false},
        {"a repeated key", true, minutes(10), {bo, PrivateTarget("c1", "Other name")}, false},
        {"a contact and a group of one id", true, minutes(10), {bo, PrivateTarget("c1", "G", 1)}, true},
        {"a target with an issue", true, minutes(10), {bo, blocked}, false},
        {"no communication", false, minutes(10), {bo}, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto check = [&] { checkSelection(testCase.communicate, testCase.duration, testCase.targets, issueOf); };
        if (testCase.valid) {
            EXPECT_NO_THROW(check());
        } else {
            // The refused selections share one error text, so the trace with the case name is what
            // tells a failing row apart.
            ulvox::test::expectError<ArgumentError>(check, kInvalidSelection);
        }
    }
}

TEST(ArrivalPlanRulesTest, NotificationContext) {
    // The two plans differ only in what they remember of the last command. "applied" holds its
    // token and action, which is how a repeat can be recognised; "onScreen" holds neither.
    const auto applied = activePlan(600, 3, kCommand, "extend:900");
    const auto onScreen = activePlan(600, 3);
    const NotificationContext command{kNow - minutes(1), kCheckInId, 3, kCommand};
    // A row sets either "done" or "error". False means the command still has to be carried out,
    // true that the plan already contains it, and an empty "done" means the call must throw the
    // named error.
    struct Case {
        const char* name;
        std::optional<OutgoingArrival> plan;
        NotificationContext context;
        std::string action;
        std::optional<bool> done;
        const char* error;
    };
    // A gesture is refused from one microsecond in the future and from an age of exactly 24 hours,
    // while 24 hours less one microsecond still counts. An empty context stands for an operation
    // on screen and is not checked against the plan's revision or token.
    const std::vector<Case> cases{
        {"on screen", onScreen, {}, "extend:900", false, nullptr},
        {"a fresh command", onScreen, command, "extend:900", false, nullptr},
        {"the same command again", applied, command, "extend:900", true, nullptr},
        {"the same token with another action", applied, command, "confirm", std::nullopt, kNotificationContentChanged},
        {"an older revision",
         onScreen,
         {kNow - minutes(1), kCheckInId, 2, kCommand},
         "extend:900",
         std::nullopt,
         kTripChanged},
        {"another check-in",
         onScreen,
         {kNow - minutes(1), token(3), 3, kCommand},
         "extend:900",
         std::nullopt,
         kTripChanged},
        {"no plan", std::nullopt, command, "extend:900", std::nullopt, kTripChanged},
        {"a context without token",
         onScreen,
         {kNow, kCheckInId, 3, std::nullopt},
         "confirm",
         std::nullopt,
         kIncompleteNotificationContext},
        {"a token without context",
         onScreen,
         {std::nullopt, kCheckInId, 3, kCommand},
         "confirm",
         std::nullopt,
         kIncompleteNotificationContext},
        {"a malformed token",
         onScreen,
         {kNow, kCheckInId, 3, "short"},
         "confirm",
         std::nullopt,
         kInvalidNotificationContext},
        {"a gesture in the future",
         onScreen,
         {kNow + microseconds(1), kCheckInId, 3, kCommand},
         "confirm",
         std::nullopt,
         kInvalidNotificationContext},
        {"a gesture 24 hours old",
         onScreen,
         {kNow - hours(24), kCheckInId, 3, kCommand},
         "confirm",
         std::nullopt,
         kInvalidNotificationContext},
        {"a gesture just under 24 hours old",
         onScreen,
         {kNow - hours(24) + microseconds(1), kCheckInId, 3, kCommand},
         "confirm",
         false,
         nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto check = [&] { return notificationDone(testCase.plan, testCase.context, testCase.action, kNow); };
        // A row with a result has a null error, and a std::string must not be built from a null
        // pointer. Testing "done" first keeps the comparisons below to rows that name an error.
        if (testCase.done) {
            EXPECT_EQ(check(), *testCase.done);
        } else if (std::string(testCase.error) == kNotificationContentChanged ||
                   std::string(testCase.error) == kTripChanged) {
            // A well-formed command that no longer fits the plan is a StateError; a context that
            // is incomplete or out of range in itself is an ArgumentError. The texts are compared
            // as strings because comparing the pointers would not compare the contents.
            ulvox::test::expectError<StateError>(check, testCase.error);
        } else {
            ulvox::test::expectError<ArgumentError>(check, testCase.error);
        }
    }
}

TEST(ArrivalPlanRulesTest, ExtensionCountsFromTheGesture) {
    // Five minutes left at a gesture ten minutes back, fifteen added: ten
    // minutes remain from now.
    const ProtocolTime gesture = kNow - minutes(10);
    const auto plan = activePlan(300, 0, std::nullopt, std::nullopt, gesture);
    // The old deadline, five minutes before now, has already passed, and the extension still
    // succeeds because the time is added at the gesture: 300 + 900 - 600 = 600 seconds.
    const auto extended = extendedPlan(plan, minutes(15), {gesture, kCheckInId, 0, kCommand}, kNow);
    EXPECT_EQ(extended.watch().update().remainingSeconds(), 600);
    EXPECT_EQ(extended.watch().update().revision(), 1);
    EXPECT_EQ(extended.watch().deadline(), kNow + minutes(10));
    // The extended plan stores the token and the action, with the minutes turned into seconds: 15
    // minutes become "extend:900". This is the pair notificationDone compares when the same
    // command arrives again.
    EXPECT_EQ(extended.notificationToken(), kCommand);
    EXPECT_EQ(extended.notificationAction(), "extend:900");

    const auto onScreen = extendedPlan(activePlan(600), minutes(30), {}, kNow + microseconds(1));
    // 599.999999 s left plus 1,800 s, rounded up.
    EXPECT_EQ(onScreen.watch().update().remainingSeconds(), 2400);
    // An extension on screen has no command behind it, so no action is left in the plan for a
    // later command to be compared with.
    EXPECT_FALSE(onScreen.notificationAction().has_value());

    // A full day plus 15 minutes would be 87,300 seconds. This is refused with the check-in's own
    // error text, not with one of the plan rules' constants.
    ulvox::test::expectError<ArgumentError>([&] { extendedPlan(activePlan(86'400), minutes(15), {}, kNow); },
                                            "Invalid arrival check-in");
    // Twenty minutes is refused even though the trip is active, whereas 15 and 30 minutes are
    // accepted above and 60 minutes gets as far as the expiry error below.
    ulvox::test::expectError<StateError>([&] { extendedPlan(activePlan(600), minutes(20), {}, kNow); },
                                         kNoArrivalToExtend);
    ulvox::test::expectError<StateError>([&] { extendedPlan(std::nullopt, minutes(15), {}, kNow); },
                                         kNoArrivalToExtend);
    const auto finished = finishedPlan(activePlan(600), ArrivalState::confirmed, {}, kNow);
    ulvox::test::expectError<StateError>([&] { extendedPlan(finished, minutes(15), {}, kNow); }, kNoArrivalToExtend);
    // Sixty minutes from a gesture whose trip had one minute left, two hours back.
    ulvox::test::expectError<StateError>(
        [&] {
            // From the gesture the trip would have had 60 + 3,600 = 3,660 seconds, but 7,200 have
            // gone by. The new deadline would lie 59 minutes in the past, so the extension itself
            // has expired.
            extendedPlan(activePlan(60, 0, std::nullopt, std::nullopt, kNow - hours(2)), minutes(60),
                         {kNow - hours(2), kCheckInId, 0, kCommand}, kNow);
        },
        kExtensionExpired);
}

TEST(ArrivalPlanRulesTest, FinishEndsAnActiveTripOnce) {
    // Finishing raises the revision by one, here from 4 to 5, just as an extension does, and sets
    // the remaining time to zero.
    const auto confirmed = finishedPlan(activePlan(600, 4), ArrivalState::confirmed, {}, kNow);
    EXPECT_EQ(confirmed.watch().update().state(), ArrivalState::confirmed);
    EXPECT_EQ(confirmed.watch().update().revision(), 5);
    EXPECT_EQ(confirmed.watch().update().remainingSeconds(), 0);
    // The first ending stands: a confirmed trip cannot be cancelled afterwards. The next check
    // shows that "active" is not accepted as an ending either.
    ulvox::test::expectError<StateError>([&] { finishedPlan(confirmed, ArrivalState::cancelled, {}, kNow); },
                                         kNoArrivalToFinish);
    ulvox::test::expectError<StateError>([&] { finishedPlan(activePlan(600), ArrivalState::active, {}, kNow); },
                                         kNoArrivalToFinish);
}

TEST(ArrivalPlanRulesTest, FallbackTextLimits) {
    const std::vector<PrivateTarget> contactOnly{PrivateTarget("c1", "Bo")};
    const std::vector<PrivateTarget> withGroup{PrivateTarget("c1", "Bo"), PrivateTarget("g1", "G", 1)};
    struct Case {
        const char* name;
        std::string text;
        const std::vector<PrivateTarget>* targets;
        bool valid;
    };
    // The size is that of the JSON string, quotes included: 11,998 letters plus 2 make 12,000 and
    // pass. Each quote character is escaped to two bytes, so 6,000 of them make 12,002 and fail.
    // One group among the targets lowers the limit to 2,048 bytes for the whole selection.
    const std::vector<Case> cases{
        {"blank", " \n\t", &contactOnly, false},
        {"11998 bytes (12000 as JSON)", std::string(11'998, 'x'), &contactOnly, true},
        {"11999 bytes", std::string(11'999, 'x'), &contactOnly, false},
        {"quotes count escaped", std::string(6'000, '"'), &contactOnly, false},
        {"2048 bytes to a group", std::string(2048, 'x'), &withGroup, true},
        {"2049 bytes to a group", std::string(2049, 'x'), &withGroup, false},
        {"2049 bytes to contacts", std::string(2049, 'x'), &contactOnly, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto check = [&] { checkFallbackText(testCase.text, *testCase.targets); };
        if (testCase.valid) {
            EXPECT_NO_THROW(check());
        } else {
            ulvox::test::expectError<ArgumentError>(check, kInvalidFallbackText);
        }
    }
}

TEST(ArrivalPlanRulesTest, StagingSupersedesAndBoundsTheQueue) {
    const PrivateTarget bo("c1", "Bo");
    const PrivateTarget group("g1", "Hikers", 1);
    const ArrivalCheckIn older("Old_def-0123456789ABCDEF", 0, ArrivalState::active, 600);
    const auto plan = activePlan(600, 1);
    const auto make = [&](int number, const PrivateTarget& target, const ArrivalCheckIn& update,
                          ArrivalDeliveryState state) {
        // Only queued and delivered rows get a message id, since those have been handed to the
        // carrier; the other states are built without one.
        const bool carried = state == ArrivalDeliveryState::queued || state == ArrivalDeliveryState::delivered;
        return ArrivalDelivery(token(number), target, update, "t", kNow, "Ann", state, std::nullopt,
                               carried ? std::optional<std::string>("m") : std::nullopt);
    };
    // Row 1 belongs to the plan's own check-in, the others to an older one. Staging is expected to
    // supersede rows 1 to 3 and to leave the failed row 4 alone.
    std::vector<ArrivalDelivery> table{
        make(1, bo, plan.watch().update(), ArrivalDeliveryState::queued),
        make(2, bo, older, ArrivalDeliveryState::delivered),
        make(3, bo, older, ArrivalDeliveryState::abandoned),
        make(4, bo, older, ArrivalDeliveryState::failed),
    };
    // New tokens start at 100, apart from those of the hand-made rows 1 to 4, 200 to 299 and 400
    // to 1397.
    int next = 100;
    StagingInputs inputs;
    inputs.table = &table;
    inputs.text = "text";
    inputs.created = kNow;
    inputs.authorName = "Ann";
    // The group has an issue and the contact has none. Staging still adds a delivery for both, in
    // target order, but the group's starts as failed and carries the issue.
    inputs.issueOf = [&](const PrivateTarget& target) -> std::optional<ArrivalDeliveryIssue> {
        if (target.isGroup()) return ArrivalDeliveryIssue::changed;
        return std::nullopt;
    };
    inputs.newToken = [&] { return token(next++); };
    const auto staged = stagePlan(plan, inputs);
    EXPECT_EQ(staged.superseded, (std::vector<std::string>{token(1), token(2), token(3)}));
    ASSERT_EQ(staged.added.size(), 2U);
    EXPECT_EQ(staged.added[0].state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(staged.added[1].state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(staged.added[1].issue(), ArrivalDeliveryIssue::changed);

    // 100 open deliveries of an older check-in to one contact: full.
    std::vector<ArrivalDelivery> full;
    for (int index = 0; index < 100; ++index)
        full.push_back(make(200 + index, bo, older, ArrivalDeliveryState::pending));
    inputs.table = &full;
    inputs.issueOf = noIssue;
    // The new delivery counts towards the limit of 100 for one recipient: 100 + 1 is refused, and
    // after the pop 99 + 1 passes. The inputs hold a pointer to the table, so the second call sees
    // the shorter table without being set up again.
    ulvox::test::expectError<StateError>([&] { stagePlan(plan, inputs); }, kRecipientQueueFull);
    full.pop_back();
    EXPECT_NO_THROW(stagePlan(plan, inputs));
    // 998 open ones elsewhere, two targets and one unreadable record: 1,001.
    std::vector<ArrivalDelivery> crowded;
    // Each row has its own contact, so the limit for one recipient stays out of play and the total
    // decides: 998 + 2 = 1,000 passes, and one unreadable record takes it over.
    for (int index = 0; index < 998; ++index)
        crowded.push_back(
            make(400 + index, PrivateTarget("x" + std::to_string(index), "n"), older, ArrivalDeliveryState::pending));
    inputs.table = &crowded;
    EXPECT_NO_THROW(stagePlan(plan, inputs));
    inputs.unreadableRecords = 1;
    ulvox::test::expectError<StateError>([&] { stagePlan(plan, inputs); }, kWorkQueueFull);
}

}  // namespace
}  // namespace ulvox::arrival::rules_cases
