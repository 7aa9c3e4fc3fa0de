// The group engine's journalled tables: a failed change puts every entry
// back at its place with its value, the differences since the last commit
// are exactly the keys whose value moved, and expired entries go however
// the table got them.
#include "ulvox_transport/groups/group_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulvox {
namespace {

// Tells the table when a value expires. Here the value is its own expiry time, so the entry "a"
// with 10 expires at 10 and the tests need no separate clock data.
struct ValueIsExpiry {
    static std::optional<std::int64_t> of(std::int64_t value) { return value; }
};
using Table = GroupTable<std::int64_t, ValueIsExpiry>;
using Contents = std::vector<std::pair<std::string, std::int64_t>>;

// Copies the entries in iteration order into a vector, so that comparing two results also compares
// the places of the entries.
Contents contents(const Table& table) {
    Contents out;
    for (const auto& [key, value] : table) out.emplace_back(key, value);
    return out;
}

// What the table reports as written (a value) or removed (none).
std::map<std::string, std::optional<std::int64_t>> differences(const Table& table) {
    std::map<std::string, std::optional<std::int64_t>> out;
    table.forEachDifference([&out](const std::string& key, const std::int64_t* value) {
        // A null pointer stands for a removed key. The value is copied out because the result
        // outlives the walk.
        out[key] = value != nullptr ? std::optional<std::int64_t>(*value) : std::nullopt;
    });
    return out;
}

// Starts from a committed state, so a later difference can come only from the edit under test.
Table committedABC() {
    Table table;
    table.assign("a", 10);
    table.assign("b", 20);
    table.assign("c", 30);
    table.markCommitted();
    return table;
}

// One edit with its two expected results: after is compared in order, while written is compared by
// key, with no value for a removal.
struct Edits {
    const char* name;
    std::function<void(Table&)> edit;
    Contents after;
    std::map<std::string, std::optional<std::int64_t>> written;
};

class GroupTableEditsTest : public ::testing::TestWithParam<Edits> {};

// Runs the same edit twice on one table, first rolled back and then kept. The second run also
// shows that the rollback left the table fit for further changes.
TEST_P(GroupTableEditsTest, ARollbackRestoresOrderAndValuesAndACommitReportsOnlyWhatMoved) {
    const Edits& edits = GetParam();
    Table table = committedABC();
    table.beginChange();
    edits.edit(table);
    EXPECT_EQ(contents(table), edits.after);
    table.rollBack();
    EXPECT_EQ(contents(table), (Contents{{"a", 10}, {"b", 20}, {"c", 30}}));
    // Equal contents are not enough: a rollback must also leave nothing for the next commit to
    // write.
    EXPECT_TRUE(differences(table).empty());

    table.beginChange();
    edits.edit(table);
    table.endChange();
    EXPECT_EQ(differences(table), edits.written);
    // Until markCommitted, committed() still answers with the value of the last commit, even for a
    // key that was erased or replaced. A new key such as "e" has none.
    for (const auto& [key, value] : edits.written) {
        const std::int64_t* committed = table.committed(key);
        const std::optional<std::int64_t> before =
            key == "a" ? 10 : key == "b" ? 20 : key == "c" ? 30 : std::optional<std::int64_t>();
        EXPECT_EQ(committed != nullptr ? std::optional<std::int64_t>(*committed) : std::nullopt, before) << key;
    }
    table.markCommitted();
    EXPECT_TRUE(differences(table).empty());
    EXPECT_EQ(contents(table), edits.after);
}

// In the last case eraseExpired(20) takes "a" at 10 and "b" at 20 but leaves "c" at 30, so an
// entry whose expiry equals the given time counts as expired.
INSTANTIATE_TEST_SUITE_P(
    Edits, GroupTableEditsTest,
    ::testing::Values(
        Edits{"EraseTheMiddle", [](Table& t) { t.erase("b"); }, {{"a", 10}, {"c", 30}}, {{"b", std::nullopt}}},
        Edits{"EraseThenInsertAgainMovesToTheEnd",
              [](Table& t) {
                  // The key moves behind "c", yet the difference is a single write of 11 and not a
                  // removal followed by an insert.
                  t.erase("a");
                  t.assign("a", 11);
              },
              {{"b", 20}, {"c", 30}, {"a", 11}},
              {{"a", 11}}},
        Edits{"ReplaceKeepsThePlace", [](Table& t) { t.assign("b", 21); }, {{"a", 10}, {"b", 21}, {"c", 30}},
              {{"b", 21}}},
        Edits{"ReplaceWithTheSameValueIsNoDifference", [](Table& t) { t.assign("b", 20); },
              {{"a", 10}, {"b", 20}, {"c", 30}}, {}},
        Edits{"InsertAndEraseInOneChangeLeavesNothing",
              [](Table& t) {
                  // "d" was never committed, so its removal is not reported either.
                  t.assign("d", 40);
                  t.erase("d");
              },
              {{"a", 10}, {"b", 20}, {"c", 30}},
              {}},
        Edits{"EraseNeighboursInAnyOrder",
              [](Table& t) {
                  // All three original entries are gone before "e" arrives, so the rollback has to
                  // rebuild their order with no original neighbour left in the table.
                  t.erase("b");
                  t.erase("c");
                  t.erase("a");
                  t.assign("e", 50);
              },
              {{"e", 50}},
              {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}, {"e", 50}}},
        Edits{"ClearAndPopFront",
              [](Table& t) {
                  // popFront takes "a", and clear takes "b", "c" and the new "d". "b" then returns
                  // as 22 and is reported as a write, while "d" leaves no trace.
                  t.popFront();
                  t.assign("d", 40);
                  t.clear();
                  t.assign("b", 22);
              },
              {{"b", 22}},
              {{"a", std::nullopt}, {"b", 22}, {"c", std::nullopt}}},
        Edits{"EraseExpired", [](Table& t) { t.eraseExpired(20); }, {{"c", 30}},
              {{"a", std::nullopt}, {"b", std::nullopt}}}),
    [](const ::testing::TestParamInfo<Edits>& info) { return std::string(info.param.name); });

TEST(GroupTableTest, EditsOutsideAChangeAreWrittenByTheNextCommit) {
    Table table = committedABC();
    // Made before beginChange, so the rollback below undoes "e" but must not touch "d".
    table.assign("d", 40);
    table.beginChange();
    table.assign("e", 50);
    table.rollBack();
    EXPECT_EQ(differences(table), (std::map<std::string, std::optional<std::int64_t>>{{"d", 40}}));
}

TEST(GroupTableTest, AnEntryPutBackByARollbackStillExpires) {
    Table table;
    // The later expiry is inserted first, so the order of the entries is not the order in which
    // they expire.
    table.assign("late", 100);
    table.assign("early", 50);
    table.markCommitted();
    table.beginChange();
    // The walk leaves "late" and learns that nothing expires before 100.
    EXPECT_EQ(table.eraseExpired(60), 1U);
    table.rollBack();
    // "early" is back with expiry 50, below the 100 learned by the walk. If the rollback left that
    // bound standing, this call would stop early and remove nothing.
    EXPECT_EQ(table.eraseExpired(70), 1U);
    EXPECT_EQ(contents(table), (Contents{{"late", 100}}));
}

TEST(GroupTableTest, AReplacedValueThatExpiresSoonerIsFound) {
    Table table;
    table.assign("a", 100);
    // Nothing has expired yet, and the earliest expiry known after this walk is 100.
    EXPECT_EQ(table.eraseExpired(50), 0U);
    // The replacement brings the expiry forward to 40, so a bound of 100 kept from the walk would
    // hide the entry from the next call.
    table.assign("a", 40);
    EXPECT_EQ(table.eraseExpired(50), 1U);
    EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace ulvox
