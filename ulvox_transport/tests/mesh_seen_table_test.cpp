// The seen table drops frames older than a day by an index ordered by the
// time each was seen. The index must agree with the table through every way
// an entry changes: seen again at the same instant as another, its time
// refreshed, erased and seen anew, or pushed out by the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "ulvox_transport/mesh/mesh_frame_tables.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A fixed start keeps the cases repeatable. Step times are offsets from it, exact to the
// microsecond, which lets a case sit right on the edge of the lifetime.
const ProtocolTime kStart{std::chrono::microseconds{1'700'000'000'000'000}};
constexpr auto kDay = MeshFrameTables::kSeenLifetime;

// The frames made here share one origin, so the bound's choice between origins plays no part and
// order of arrival decides.
MeshFrameKey key(const std::string& id) { return MeshFrameKey{"s", id}; }

// Iterating the table gives frames in the order they came, not by the time seen, so the result
// also checks an entry's place.
std::vector<std::string> idsOf(const MeshSeenTable& seen) {
    std::vector<std::string> ids;
    for (const auto& [frame, at] : seen) ids.push_back(frame.id);
    return ids;
}

// One operation on the table. For a prune, the offset is the moment taken as now and the id is
// unused; for an erase, the offset is unused.
struct Step {
    enum class Kind { markSeen, assign, erase, prune } kind;
    std::string id;
    std::chrono::microseconds at;
};

struct PruneCase {
    const char* name;
    std::vector<Step> steps;
    // The frames left after the last step, in the order they came.
    std::vector<std::string> kept;
};

class MeshSeenTablePruneTest : public ::testing::TestWithParam<PruneCase> {};

TEST_P(MeshSeenTablePruneTest, KeepsExactlyTheFramesSeenWithinADay) {
    MeshFrameTables tables;
    for (const auto& step : GetParam().steps) {
        const auto at = kStart + step.at;
        switch (step.kind) {
        // The two ways of adding differ for a frame already held: markSeen keeps its first time,
        // while assign overwrites the time but leaves the frame in its place.
        case Step::Kind::markSeen: tables.markSeen(key(step.id), at); break;
        case Step::Kind::assign: tables.seen().assign(key(step.id), at); break;
        case Step::Kind::erase: tables.seen().erase(key(step.id)); break;
        case Step::Kind::prune: tables.pruneSeen(at); break;
        }
    }
    // The comparison is of ordered lists, so a right set of frames in the wrong order fails too.
    EXPECT_EQ(idsOf(tables.seen()), GetParam().kept);
}

using K = Step::Kind;

// The edge is exact: a frame seen at 0us stays when pruned at one day and leaves at one day + 1us.
// Refreshing moves the time both ways: "b" set from 2h back to 0us leaves before "a" at 1h, though
// "a" came first. Erasing must clear the index as well, or a later prune would meet an entry for a
// frame that is gone or has been seen anew.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshSeenTablePruneTest,
    ::testing::Values(
        PruneCase{"SameInstantStayForTheWholeDay",
                  {{K::markSeen, "a", 0us}, {K::markSeen, "b", 0us}, {K::markSeen, "c", 1us}, {K::prune, "", kDay}},
                  {"a", "b", "c"}},
        PruneCase{"SameInstantLeaveTogether",
                  {{K::markSeen, "a", 0us},
                   {K::markSeen, "b", 0us},
                   {K::markSeen, "c", 1us},
                   {K::prune, "", kDay + 1us}},
                  {"c"}},
        PruneCase{"SeenAgainKeepsTheFirstTime",
                  {{K::markSeen, "a", 0us}, {K::markSeen, "a", 1h}, {K::prune, "", kDay + 1us}},
                  {}},
        PruneCase{"RefreshedBeforeItExpiresStaysAndKeepsItsPlace",
                  {{K::assign, "a", 0us},
                   {K::assign, "b", 1us},
                   {K::assign, "a", 1h},
                   {K::prune, "", kDay + 1us}},
                  {"a", "b"}},
        PruneCase{"RefreshedLeavesADayAfterItsNewTime",
                  {{K::assign, "a", 0us},
                   {K::assign, "a", 1h},
                   {K::prune, "", kDay + 1us},
                   {K::prune, "", kDay + 1h + 1us}},
                  {}},
        PruneCase{"RefreshedBackToAnEarlierTimeLeavesEarlier",
                  {{K::assign, "a", 1h}, {K::assign, "b", 2h}, {K::assign, "b", 0us}, {K::prune, "", kDay + 1us}},
                  {"a"}},
        PruneCase{"ErasedAndSeenAnewGoesToTheEndWithItsNewTime",
                  {{K::markSeen, "a", 0us},
                   {K::markSeen, "b", 1us},
                   {K::erase, "a", 0us},
                   {K::markSeen, "a", 2h},
                   {K::prune, "", kDay + 1h}},
                  {"a"}},
        PruneCase{"ErasedIsNotDroppedTwice",
                  {{K::markSeen, "a", 0us},
                   {K::erase, "a", 0us},
                   {K::markSeen, "b", 1us},
                   {K::prune, "", kDay},
                   {K::prune, "", kDay + 2us}},
                  {}},
        PruneCase{"AnOlderFrameThatCameLaterStillLeavesFirst",
                  {{K::assign, "new", 2h}, {K::assign, "old", 0us}, {K::prune, "", kDay + 1h}},
                  {"new"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeshSeenTableTest, TheBoundDropsByArrivalAndTheIndexFollows) {
    MeshFrameTables tables;
    // The first to come is the newest: the bound drops it all the same, and
    // the day's pruning after it must not reach the entry it dropped.
    tables.seen().assign(key("first"), kStart + 2h);
    // With "first" this makes one frame more than the limit. Frame i is seen i microseconds after
    // the start, so a prune time later picks out an exact number of them.
    for (std::size_t i = 0; i < MeshFrameTables::kSeenLimit; ++i) {
        tables.markSeen(key(std::to_string(i)), kStart + std::chrono::microseconds(i));
    }
    // Nothing is a day old at this moment, so this prune can only enforce the bound, and it drops
    // one frame.
    tables.pruneSeen(kStart);
    EXPECT_EQ(tables.seen().size(), MeshFrameTables::kSeenLimit);
    EXPECT_FALSE(tables.seen().contains(key("first")));

    // Frames 0 to 9 are now more than a day old, frame 9 by 1us. Frame 10 is exactly a day old and
    // stays, so ten leave.
    tables.pruneSeen(kStart + kDay + 10us);
    EXPECT_EQ(tables.seen().size(), MeshFrameTables::kSeenLimit - 10);
    EXPECT_FALSE(tables.seen().contains(key("9")));
    EXPECT_TRUE(tables.seen().contains(key("10")));
    // By now "first" would have expired too. Its index entry must have gone with it when the bound
    // dropped it, or this prune would reach for a frame no longer in the table.
    tables.pruneSeen(kStart + kDay + 3h);
    EXPECT_TRUE(tables.seen().empty());
}

// A flood from one origin pushes out that origin's own frames: an origin
// holding fewer keeps every frame, seen or delivered, however many came after.
TEST(MeshSeenTableTest, TheBoundTakesTheOldestOfTheBusiestOrigin) {
    MeshFrameTables tables;
    // These three frames are both the earliest to arrive and the oldest by time, so a bound that
    // went by either alone would drop them first.
    tables.markSeen(MeshFrameKey{"honest", "a"}, kStart);
    tables.markSeen(MeshFrameKey{"quiet", "a"}, kStart);
    tables.markSeen(MeshFrameKey{"quiet", "b"}, kStart);
    tables.markDelivered(MeshFrameKey{"honest", "a"}, {});
    for (std::size_t i = 0; i < MeshFrameTables::kSeenLimit + 50; ++i) {
        const MeshFrameKey flood{"flooder", std::to_string(i)};
        tables.markSeen(flood, kStart + 1s);
        tables.markDelivered(flood, {});
    }
    tables.pruneSeen(kStart + 2s);
    const auto& seen = tables.seen();
    EXPECT_EQ(seen.size(), MeshFrameTables::kSeenLimit);
    EXPECT_TRUE(seen.contains(MeshFrameKey{"honest", "a"}));
    EXPECT_EQ(seen.originCount("quiet"), 2u);
    // In all, limit + 53 frames were marked, so 53 have to go. All come from the flooder, ids 0 to
    // 52, which leaves it the limit less the three frames of the others.
    EXPECT_EQ(seen.originCount("flooder"), MeshFrameTables::kSeenLimit - 3);
    EXPECT_FALSE(seen.contains(MeshFrameKey{"flooder", "52"}));
    EXPECT_TRUE(seen.contains(MeshFrameKey{"flooder", "53"}));
    // The delivered table got limit + 51 entries, one of them from "honest". Dropping 51 takes
    // flood ids 0 to 50, so 51 is the first left. These numbers hold because the two limits are
    // equal.
    EXPECT_EQ(tables.delivered().size(), MeshFrameTables::kDeliveredLimit);
    EXPECT_TRUE(tables.delivered().contains(MeshFrameKey{"honest", "a"}));
    EXPECT_FALSE(tables.delivered().contains(MeshFrameKey{"flooder", "50"}));
    EXPECT_TRUE(tables.delivered().contains(MeshFrameKey{"flooder", "51"}));

    // Two origins holding equally many both give, by turns.
    MeshSeenTable even;
    // Both origins get three frames at the same instant, so neither time nor count favours one of
    // them at the start.
    for (const auto* origin : {"x", "y"}) {
        for (int i = 0; i < 3; ++i) even.assign(MeshFrameKey{origin, std::to_string(i)}, kStart);
    }
    // After one pop the counts are 3 and 2, so the second pop must take from the other origin.
    // Each gives up its earliest frame, "0".
    even.popBusiest();
    even.popBusiest();
    EXPECT_EQ(even.originCount("x"), 2u);
    EXPECT_EQ(even.originCount("y"), 2u);
    EXPECT_FALSE(even.contains(MeshFrameKey{"x", "0"}));
    EXPECT_FALSE(even.contains(MeshFrameKey{"y", "0"}));
    // Time pruning keeps the origins' counts right.
    even.dropOlderThan(kStart + kDay + 1us, kDay);
    EXPECT_TRUE(even.empty());
    EXPECT_EQ(even.originCount("x"), 0u);
    // An empty table has no busiest origin, and the pop answers with an empty optional.
    EXPECT_FALSE(even.popBusiest().has_value());
}

TEST(MeshSeenTableTest, ACopyPrunesApartFromItsOriginal) {
    MeshSeenTable original;
    original.assign(key("a"), kStart);
    original.assign(key("b"), kStart + 1h);
    // The copy needs an index over its own entries. If it still pointed into the original, pruning
    // one table would disturb the other.
    MeshSeenTable copy = original;
    copy.dropOlderThan(kStart + kDay + 1us, kDay);
    // This refresh comes after the copy was taken. The last prune then drops "b", seen at 1h, from
    // both tables, while "a" at its new time of 2h stays in the original.
    original.assign(key("a"), kStart + 2h);
    copy.dropOlderThan(kStart + kDay + 1h + 1us, kDay);
    original.dropOlderThan(kStart + kDay + 1h + 1us, kDay);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(idsOf(original), (std::vector<std::string>{"a"}));
}

// The expiry sweep keeps an entry while its frame is held (queued or being
// retained), or while it has not passed and the frame is still seen,
// delivered, being received or admitted; every other entry goes.
TEST(MeshFrameTablesTest, TheExpirySweepKeepsWhatSomethingStillNeeds) {
    // One frame with the reasons that could keep it. The id names the combination and is printed
    // when the row fails.
    struct Row {
        const char* id;
        bool passed;
        bool held, seen, delivered, receiving, admitted;
        bool kept;
    };
    // Each reason is tried with the expiry ahead and with it passed. The last row shows that being
    // held wins over a passed expiry even when the frame is also seen.
    const std::vector<Row> rows = {
        {"nothing", false, false, false, false, false, false, false},
        {"nothing-passed", true, false, false, false, false, false, false},
        {"held", false, true, false, false, false, false, true},
        {"held-passed", true, true, false, false, false, false, true},
        {"seen", false, false, true, false, false, false, true},
        {"seen-passed", true, false, true, false, false, false, false},
        {"delivered", false, false, false, true, false, false, true},
        {"delivered-passed", true, false, false, true, false, false, false},
        {"receiving", false, false, false, false, true, false, true},
        {"receiving-passed", true, false, false, false, true, false, false},
        {"admitted", false, false, false, false, false, true, true},
        {"admitted-passed", true, false, false, false, false, true, false},
        {"seen-held-passed", true, true, true, false, false, false, true},
    };
    MeshFrameTables tables;
    const ProtocolTime now = kStart + 1h;
    std::set<std::string> held;
    std::set<std::string> admitted;
    for (const Row& row : rows) {
        // A passed expiry is set to exactly now, so the sweep has to treat an expiry equal to now
        // as passed.
        tables.expiry()[key(row.id)] = row.passed ? now : now + 1s;
        if (row.held) held.insert(row.id);
        if (row.seen) tables.markSeen(key(row.id), kStart);
        if (row.delivered) tables.markDelivered(key(row.id), {});
        if (row.receiving) tables.receiving().insert(key(row.id));
        if (row.admitted) admitted.insert(row.id);
    }
    // The tables know by themselves what is seen, delivered or being received. What is held and
    // what is admitted is known to the caller, hence the two predicates, held first.
    tables.pruneExpiry(
        now, [&](const MeshFrameKey& frame) { return held.contains(frame.id); },
        [&](const MeshFrameKey& frame) { return admitted.contains(frame.id); });
    for (const Row& row : rows) EXPECT_EQ(tables.expiry().contains(key(row.id)), row.kept) << row.id;
}

}  // namespace
}  // namespace ulvox::test
