// Arrival watches and origins: a watch follows a check-in in time and only
// newer revisions of an active check-in move it; its checkpoint keeps
// durations so that a restore goes on counting from where it was saved, and
// restore refuses every bound to the microsecond. Origins read back what
// they write and refuse empty identifiers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// 24 characters, the length the token test at the end expects of newToken.
const std::string kId = "Abc_def-0123456789ABCDEF";
// A fixed moment from which the tests derive the others, so no result depends on the real clock.
const ProtocolTime kStart = ProtocolTime(seconds(1'800'000'000));

// Updates built here share kId and so belong to one check-in; the case for a different id has to
// call the constructor itself.
ArrivalCheckIn checkIn(std::int64_t revision, ArrivalState state, std::int64_t remaining) {
    return ArrivalCheckIn(kId, revision, state, remaining);
}

TEST(ArrivalWatchTest, ReceiveSetsDeadlineAndAlertFromNow) {
    const auto watch = ArrivalWatch::receive(checkIn(0, ArrivalState::active, 600), kStart);
    EXPECT_EQ(watch.deadline(), kStart + seconds(600));
    // 600 s until due plus the 900 s of kAlertDelay.
    EXPECT_EQ(watch.alert(), kStart + seconds(1500));
    EXPECT_FALSE(watch.alertRecorded());
    EXPECT_EQ(watch.remaining(kStart + seconds(100)), seconds(500));
    EXPECT_EQ(watch.alertRemaining(kStart + seconds(100)), seconds(1400));
    // Past both moments: zero, never negative.
    EXPECT_EQ(watch.remaining(kStart + seconds(5000)), microseconds(0));
    EXPECT_EQ(watch.alertRemaining(kStart + seconds(5000)), microseconds(0));
    // Both moments are inclusive: one microsecond before gives false, the moment itself gives
    // true.
    EXPECT_FALSE(watch.needsConfirmation(kStart + seconds(600) - microseconds(1)));
    EXPECT_TRUE(watch.needsConfirmation(kStart + seconds(600)));
    EXPECT_FALSE(watch.needsAlert(kStart + seconds(1500) - microseconds(1)));
    EXPECT_TRUE(watch.needsAlert(kStart + seconds(1500)));
}

TEST(ArrivalWatchTest, ApplyMovesOnlyOnNewerRevisionsOfAnActiveCheckIn) {
    // Starting at revision 2 leaves room for a stale 1, an equal 2 and a newer 3.
    const auto watch = ArrivalWatch::receive(checkIn(2, ArrivalState::active, 600), kStart);
    const ProtocolTime later = kStart + seconds(60);
    struct Case {
        const char* name;
        ArrivalCheckIn update;
        bool moves;
    };
    // The active updates carry 900 s instead of the watch's 600, so one applied by mistake would
    // move the deadline from 600 s to 960 s after the start and show in the comparison.
    const std::vector<Case> cases{
        {"stale", checkIn(1, ArrivalState::active, 900), false},
        {"equal", checkIn(2, ArrivalState::active, 900), false},
        {"newer", checkIn(3, ArrivalState::active, 900), true},
        {"newer confirmation", checkIn(3, ArrivalState::confirmed, 0), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto applied = watch.apply(testCase.update, later);
        if (testCase.moves) {
            // Equality covers the update, both moments and the flag. A fresh watch is the right
            // match only because at 60 s the alert, set for 1500 s, is neither recorded nor due,
            // so apply has no alert to carry over.
            EXPECT_EQ(applied, ArrivalWatch::receive(testCase.update, later));
        } else {
            EXPECT_EQ(applied, watch);
        }
    }
    // Once cancelled, a check-in stays finished: even revision 9, far newer than 3, changes
    // nothing.
    const auto cancelled = watch.apply(checkIn(3, ArrivalState::cancelled, 0), later);
    EXPECT_EQ(cancelled.apply(checkIn(9, ArrivalState::active, 900), later + seconds(1)), cancelled);
    // Revision 3 would be newer here, so the id alone causes the refusal.
    test::expectError<ArgumentError>(
        [&] { watch.apply(ArrivalCheckIn("Zbc_def-0123456789ABCDEF", 3, ArrivalState::active, 5), later); },
        "Different arrival check-in");
}

TEST(ArrivalWatchTest, AlertPassedBeforeANewerRevisionStaysRecorded) {
    const auto watch = ArrivalWatch::receive(checkIn(0, ArrivalState::active, 60), kStart);
    // The exact alert moment, 960 s after the start, where the alert counts as due although nobody
    // recorded it.
    const ProtocolTime afterAlert = kStart + seconds(60 + 900);
    const auto applied = watch.apply(checkIn(1, ArrivalState::active, 600), afterAlert);
    EXPECT_TRUE(applied.alertRecorded());
    // The new alert lies 600 + 900 = 1500 s further on, so a recorded flag can stand beside an
    // alert moment still to come.
    EXPECT_GT(applied.alert(), afterAlert);
    const auto early = watch.apply(checkIn(1, ArrivalState::active, 600), afterAlert - microseconds(1));
    EXPECT_FALSE(early.alertRecorded());
    // Applied at the start, when no alert is due, so the flag can only come from the one recorded
    // before.
    const auto recorded = watch.withAlertRecorded(true).apply(checkIn(1, ArrivalState::active, 600), kStart);
    EXPECT_TRUE(recorded.alertRecorded());
}

TEST(ArrivalWatchTest, CheckpointCountsOnFromWhereItWasSaved) {
    const auto watch = ArrivalWatch::receive(checkIn(0, ArrivalState::active, 600), kStart);
    const auto saved = watch.checkpoint(kStart + seconds(100));
    // At 100 s, 500 s of the 600 and 1400 s of the 1500 are left, written in microseconds. The
    // update keeps the 600 it was sent with. Comparing text also fixes the order of the keys.
    EXPECT_EQ(toJsonText(saved),
              R"({"update":{"id":"Abc_def-0123456789ABCDEF","revision":0,"state":"active","remainingSeconds":600},)"
              R"("dueRemainingUs":500000000,"alertRemainingUs":1400000000,"alertRecorded":false})");
    // A day later, as after a restart: the countdown goes on from 500 s.
    const ProtocolTime restart = kStart + seconds(86'400);
    // Passing through text shows that the durations come back as integers, which restore requires.
    const auto restored = ArrivalWatch::restore(parseJson(toJsonText(saved)), restart);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->deadline(), restart + seconds(500));
    EXPECT_EQ(restored->alert(), restart + seconds(1400));
    EXPECT_EQ(restored->update(), watch.update());
}

TEST(ArrivalWatchTest, RestoreBoundsToTheMicrosecond) {
    const Value update = checkIn(0, ArrivalState::active, 600).toJson();
    // Builds a record with a readable update, so a refusal comes from the three values passed in.
    const auto stored = [&](Value due, Value alert, Value recorded) {
        return Value(ValueMap{{Value("update"), update},
                              {Value("dueRemainingUs"), std::move(due)},
                              {Value("alertRemainingUs"), std::move(alert)},
                              {Value("alertRecorded"), std::move(recorded)}});
    };
    // In microseconds, 900 s and one day; their sum, 87300000000, is the largest alert duration
    // allowed.
    const std::int64_t gap = 900'000'000;
    const std::int64_t day = 86'400'000'000;
    struct Case {
        const char* name;
        Value value;
        bool valid;
    };
    // Past one day, due and alert are equal, so only the due bound can refuse. An alert over its
    // own bound also breaks the 900 s gap, since due is at most a day. The real 5.0 is refused
    // although it is a whole number.
    const std::vector<Case> cases{
        {"gap of exactly 900 s", stored(Value(std::int64_t{5}), Value(5 + gap), Value(true)), true},
        {"gap one microsecond more", stored(Value(std::int64_t{5}), Value(5 + gap + 1), Value(true)), false},
        {"negative due", stored(Value(std::int64_t{-1}), Value(std::int64_t{5}), Value(false)), false},
        {"alert before due", stored(Value(std::int64_t{10}), Value(std::int64_t{9}), Value(false)), false},
        {"due of one day", stored(Value(day), Value(day + gap), Value(false)), true},
        {"due past one day", stored(Value(day + 1), Value(day + 1), Value(false)), false},
        {"alert past its bound", stored(Value(day), Value(day + gap + 1), Value(false)), false},
        {"real due", stored(Value(5.0), Value(std::int64_t{5}), Value(false)), false},
        {"recorded as number", stored(Value(std::int64_t{5}), Value(std::int64_t{5}), Value(std::int64_t{1})), false},
        {"update unreadable",
         Value(ValueMap{{Value("update"), Value("x")},
                        {Value("dueRemainingUs"), Value(std::int64_t{5})},
                        {Value("alertRemainingUs"), Value(std::int64_t{5})},
                        {Value("alertRecorded"), Value(false)}}),
         false},
        {"not a map", Value("watch"), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ArrivalWatch::restore(testCase.value, kStart).has_value(), testCase.valid);
    }
}

TEST(ArrivalOriginTest, RoundTripsAndRefusesEmptyIdentifiers) {
    const ArrivalOrigin contact{"author-1", "", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(toJsonText(contact.toJson()), R"({"author":"author-1","authorName":""})");
    EXPECT_EQ(ArrivalOrigin::parse(contact.toJson()), contact);
    // The empty group name is set, not absent, so it must be written and read back as empty text;
    // an empty group id is refused below.
    const ArrivalOrigin group{"author-1", "Ann", "group-1", "", "post-1"};
    EXPECT_EQ(toJsonText(group.toJson()),
              R"({"author":"author-1","authorName":"Ann","groupId":"group-1","groupName":"","contentId":"post-1"})");
    EXPECT_EQ(ArrivalOrigin::parse(group.toJson()), group);

    // Each text breaks one rule, and the long ones exceed their bounds of 128, 256 and 512 by a
    // single unit.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"empty author", R"({"author":"","authorName":"Ann"})"},
        {"author of 129", R"({"author":")" + std::string(129, 'a') + R"(","authorName":"Ann"})"},
        {"name of 257", R"({"author":"a","authorName":")" + std::string(257, 'n') + R"("})"},
        {"empty group id", R"({"author":"a","authorName":"Ann","groupId":""})"},
        {"group id a number", R"({"author":"a","authorName":"Ann","groupId":7})"},
        {"content id of 513", R"({"author":"a","authorName":"Ann","contentId":")" + std::string(513, 'c') + R"("})"},
        {"no name", R"({"author":"a"})"},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ArrivalOrigin::parse(parseJson(text)).has_value());
    }
    // Lengths count UTF-16 code units: 128 two-byte characters fit.
    std::string wide;
    // Each character is two bytes in UTF-8 but one UTF-16 unit, so the author has 256 bytes and a
    // byte count would refuse it.
    for (int index = 0; index < 128; ++index) wide += "\xC3\xA9";
    EXPECT_TRUE(
        ArrivalOrigin::parse(parseJson(R"({"author":")" + wide + R"(","authorName":"","groupId":null})")).has_value());
}

TEST(ArrivalTokenTest, TokensHaveTheCheckInIdForm) {
    for (int index = 0; index < 32; ++index) {
        const auto token = newToken();
        EXPECT_EQ(token.size(), 24U);
        EXPECT_TRUE(isToken(token));
        // A new token must be accepted as a check-in id, here with revision and remaining time
        // both at zero.
        EXPECT_NO_THROW(ArrivalCheckIn(token, 0, ArrivalState::active, 0));
    }
}

}  // namespace
}  // namespace ulvox
