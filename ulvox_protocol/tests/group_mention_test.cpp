// Group mentions: a received list is taken whole or not at all. Offsets are
// UTF-16 code units on grapheme cluster boundaries, labels follow white space
// (or start the text) and must read exactly "@" and the cleaned nickname of a
// member the engine names.
#include "ulvox_protocol/groups/group_mention.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ulvox::group_mention_cases {
namespace {

// Has the 44 characters that 32 bytes take in padded base64: 43 characters and one "=". Different
// fill characters give different members.
std::string commitment(char fill) { return std::string(43, fill) + "="; }

const std::string kAda = commitment('A');
const std::string kBo = commitment('B');
// Known to the group but not a member the lookup names (the author, someone
// not joined or blocked): the lookup gives none for them.
const std::string kAuthor = commitment('C');

// The map is moved into the returned function, which therefore does not depend on the caller's
// data. The view is turned into a string for the search, and a name that is not found gives
// nullopt, which the reader takes as "no such member".
GroupMention::NicknameLookup lookup(std::map<std::string, std::string> names) {
    return [names = std::move(names)](std::string_view member) -> std::optional<std::string> {
        const auto found = names.find(std::string(member));
        if (found == names.end()) return std::nullopt;
        return found->second;
    };
}

// Must stay below kAda and kBo: constants at namespace scope are initialized in the order they are
// written, and this one copies both.
const GroupMention::NicknameLookup kMembers = lookup({{kAda, "Ada"}, {kBo, "Bo\U0001F44B"}});

Value mentions(std::vector<GroupMention> list) {
    ValueList wire;
    for (const auto& mention : list) wire.push_back(mention.toWire());
    return Value(std::move(wire));
}

TEST(GroupMentionTest, ReadsEveryValidMentionInOrder) {
    // "@Bo👋" is five code units: the emoji is a surrogate pair.
    const std::string text = "@Ada and @Bo\U0001F44B, @Ada again";
    // Ends are exclusive. The last mention starts at 16 because the emoji counts as two units;
    // counted in UTF-8 bytes, where it takes four, it would start at 18. Naming the same member
    // twice is allowed.
    const std::vector<GroupMention> expected = {{0, 4, kAda}, {9, 14, kBo}, {16, 20, kAda}};
    EXPECT_EQ(GroupMention::read(mentions(expected), text, kMembers), expected);
}

TEST(GroupMentionTest, SixteenMentionsPassAndSeventeenGiveNone) {
    std::string text;
    std::vector<GroupMention> list;
    for (int i = 0; i < 17; ++i) {
        // The text is plain ASCII, so its byte size equals its length in UTF-16 units. Each round
        // adds 5, which puts the seventeenth mention at 80 to 84.
        const auto start = static_cast<std::int64_t>(text.size());
        text += "@Ada ";
        list.push_back({start, start + 4, kAda});
    }
    const std::vector<GroupMention> sixteen(list.begin(), list.begin() + 16);
    EXPECT_EQ(GroupMention::read(mentions(sixteen), text, kMembers), sixteen);
    // One mention too many drops all of them; the list is not cut to the first sixteen.
    EXPECT_TRUE(GroupMention::read(mentions(list), text, kMembers).empty());
}

TEST(GroupMentionTest, OneBadEntryEmptiesTheWholeList) {
    const std::string text = "hi @Ada and x@Ada and @Bo\U0001F44B\U0001F3FD @Ada";
    // "@Bo👋🏽": the skin tone joins the hand in one cluster, so a label that
    // ends after the hand ends inside a cluster.
    const GroupMention good{3, 7, kAda};
    // The numbers follow the text: the "@" at 13 comes right after the "x" at 12, the hand fills
    // 25 to 27 and its skin tone 27 to 29, and the text ends at 34, well before 48.
    const struct {
        const char* name;
        GroupMention mention;
    } cases[] = {
        {"after a letter", {13, 17, kAda}},
        {"ends inside an emoji cluster", {22, 27, kBo}},
        {"not its label", {3, 7, kBo}},
        {"the author", {3, 7, kAuthor}},
        {"a commitment of no member", {3, 7, commitment('Z')}},
        {"empty", {3, 3, kAda}},
        {"reversed", {7, 3, kAda}},
        {"past the text", {48, 52, kAda}},
        {"negative start", {-1, 3, kAda}},
    };
    for (const auto& entry : cases) {
        // The good mention always stands first, so an empty result shows that an entry already
        // read is given up when a later one fails.
        EXPECT_TRUE(GroupMention::read(mentions({good, entry.mention}), text, kMembers).empty()) << entry.name;
    }
    EXPECT_EQ(GroupMention::read(mentions({good}), text, kMembers), std::vector<GroupMention>{good});
    // Both spans are right on their own, as 30 to 34 is the last "@Ada" after a space. Only their
    // order is wrong, and the reader does not sort them.
    const std::vector<GroupMention> unsorted = {{30, 34, kAda}, good};
    EXPECT_TRUE(GroupMention::read(mentions(unsorted), text, kMembers).empty());
}

// The second label starts at 4, right after the "a" of the first, and so has no white space before
// it.
TEST(GroupMentionTest, AMentionRightAfterAnotherFailsTheWhiteSpaceRule) {
    const std::string text = "@Ada@Ada";
    const std::vector<GroupMention> adjacent = {{0, 4, kAda}, {4, 8, kAda}};
    EXPECT_TRUE(GroupMention::read(mentions(adjacent), text, kMembers).empty());
    // The first mention alone passes in the same text: the rule concerns what stands before a
    // label, not what follows it.
    EXPECT_EQ(GroupMention::read(mentions({{0, 4, kAda}}), text, kMembers).size(), 1U);
}

TEST(GroupMentionTest, LabelsUseTheCleanedShortenedNickname) {
    const std::string longName(90, 'n');
    const std::string label = GroupMention::label(longName);
    EXPECT_EQ(label, "@" + std::string(80, 'n'));
    // Cleaning drops the zero-width space, trims both ends and reduces the inner run of spaces to
    // one.
    EXPECT_EQ(GroupMention::label("  Ada\u200b  Lovelace "), "@Ada Lovelace");
    const auto names = lookup({{kAda, longName}});
    const std::string text = "hey " + label + "!";
    // The label is "@" and 80 letters, 81 units, so it runs from 4 to 4 + 81 = 85. The lookup
    // returns the full nickname of 90 letters, and the reader shortens it before comparing.
    const std::vector<GroupMention> shortened = {{4, 85, kAda}};
    EXPECT_EQ(GroupMention::read(mentions(shortened), text, names), shortened);
    const std::string full = "hey @" + longName;
    // The text spells out all 90 letters, 4 + 91 = 95, which is not the label even though it
    // matches the stored nickname.
    EXPECT_TRUE(GroupMention::read(mentions({{4, 95, kAda}}), full, names).empty());
}

TEST(GroupMentionTest, ValuesThatAreNoMentionListsGiveNone) {
    const std::string text = "@Ada";
    const Value entry = GroupMention{0, 4, kAda}.toWire();
    // An entry is exactly start, end and member, so one element more is refused as well as one
    // fewer. A real 0.0 does not pass for the integer 0, and a member must have its full 44
    // characters.
    const struct {
        const char* name;
        Value value;
    } cases[] = {
        {"empty list", Value(ValueList{})},
        {"not a list", Value("@Ada")},
        {"entry of two", Value(ValueList{Value(ValueList{Value(std::int64_t{0}), Value(std::int64_t{4})})})},
        {"entry of four", Value(ValueList{Value(ValueList{Value(std::int64_t{0}), Value(std::int64_t{4}), Value(kAda),
                                                          Value(std::int64_t{0})})})},
        {"start as real", Value(ValueList{Value(ValueList{Value(0.0), Value(std::int64_t{4}), Value(kAda)})})},
        {"member of 43", Value(ValueList{Value(ValueList{Value(std::int64_t{0}), Value(std::int64_t{4}),
                                                         Value(kAda.substr(1))})})},
        {"entry is a map", Value(ValueList{Value(ValueMap{{"start", std::int64_t{0}}})})},
    };
    for (const auto& entry_case : cases) {
        EXPECT_TRUE(GroupMention::read(entry_case.value, text, kMembers).empty()) << entry_case.name;
    }
    EXPECT_EQ(GroupMention::read(Value(ValueList{entry}), text, kMembers).size(), 1U);
    // The stray byte lies after the mention, but offsets can be counted only in valid UTF-8, so
    // the whole text must be well formed.
    EXPECT_TRUE(GroupMention::read(Value(ValueList{entry}), "@Ada\xff", kMembers).empty());
}

}  // namespace
}  // namespace ulvox::group_mention_cases
