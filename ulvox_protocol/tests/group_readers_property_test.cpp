// The group readers that give none for what they cannot take (polls, votes,
// mentions, reactions) never raise, whatever nesting of values a peer sends,
// and what they do take writes back to the value they read.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace ulvox::group_readers_property_cases {
namespace {

// Forty-three characters and one pad are the Base64 length of 32 bytes, and the 86 with two pads
// below that of 64. Both letters leave the unused low bits of the last character zero, so a strict
// decoder takes them; 'B' would not do.
const std::string kMember = std::string(43, 'M') + "=";
const std::string kSignature = std::string(86, 'A') + "==";

class RandomValues {
public:
    explicit RandomValues(std::uint64_t seed) : m_random(seed) {}

    // Each level of nesting passes on depth - 1 and depth 0 yields an atom, so the recursion ends.
    // A quarter of the picks are atoms higher up too, which keeps shallow values in the mix.
    Value next(int depth) {
        const auto pick = m_random() % 4;
        if (depth == 0 || pick == 0) return atom();
        if (pick == 1) return Value(wireLike(depth));
        if (pick == 2) return Value(list(depth));
        ValueMap map;
        static const char* const kKeys[] = {"options", "multiple", "type", "payload"};
        for (auto n = m_random() % 3; n > 0; --n) map.set(Value(kKeys[m_random() % 4]), next(depth - 1));
        return Value(std::move(map));
    }

private:
    Value atom() { return m_atoms[m_random() % m_atoms.size()]; }

    ValueList list(int depth) {
        ValueList items;
        for (auto n = m_random() % 18; n > 0; --n) items.push_back(next(depth - 1));
        return items;
    }

    // Lists shaped like the wire lists, with one field at random replaced, so
    // the readers get past their first checks.
    ValueList wireLike(int depth) {
        ValueList items = {Value(kMember), Value(std::int64_t(m_random() % 5)), Value(std::int64_t(m_random() % 9)),
                           Value(kSignature)};
        // Half the lists lose the signature here. The shrinking comes before the pick, so the
        // replaced field is always one that stays. The replacement may happen to fit, which leaves
        // a list the readers can take.
        items.resize(3 + m_random() % 2);
        items[m_random() % items.size()] = next(depth - 1);
        return items;
    }

    std::mt19937_64 m_random;
    std::vector<Value> m_atoms = {Value(),
                                  Value(false),
                                  Value(std::int64_t{-1}),
                                  Value(std::int64_t{0}),
                                  Value(std::int64_t{3}),
                                  Value(std::int64_t{1} << 53),
                                  Value(std::int64_t{INT64_MAX}),
                                  Value(std::int64_t{INT64_MIN}),
                                  Value(0.5),
                                  Value(""),
                                  Value("\xff\xfe"),
                                  Value("\xed\xa0\x80"),
                                  Value(kMember),
                                  Value(kSignature),
                                  Value(Bytes{1, 2}),
                                  Value("@Ada"),
                                  Value(std::string(300, 'x'))};
};

TEST(GroupReadersPropertyTest, RandomValuesNeverMakeAReaderRaise) {
    RandomValues values(74);
    const auto poll = GroupPoll::fromOptions({"a", "b", "c"}, false);
    ASSERT_TRUE(poll);
    const GroupMention::NicknameLookup names = [](std::string_view member) -> std::optional<std::string> {
        if (member == kMember) return std::string("Ada");
        return std::nullopt;
    };
    // The emoji with its skin tone makes the ways of counting disagree: '@' comes after 11 UTF-8
    // bytes, 7 UTF-16 units or 5 code points. The second text is not valid UTF-8 before the
    // mention.
    const std::string texts[] = {"@Ada", "\xff@Ada", "a \U0001F44B\U0001F3FD @Ada", ""};
    for (int i = 0; i < 5000; ++i) {
        const Value value = values.next(3);
        ASSERT_NO_THROW({
            if (const auto read = GroupPoll::parse(value)) {
                // A poll is checked by its number of wire entries alone, while votes and reactions
                // below must equal the value they were read from.
                EXPECT_EQ(read->toWire().map()->size(), 2U);
            }
            if (const auto vote = GroupPollVote::parse(value, *poll)) {
                EXPECT_EQ(vote->toWire(), value);
            }
            for (const auto& text : texts) (void)GroupMention::read(value, text, names);
            if (const auto reaction = PrivateReaction::parse(value)) {
                EXPECT_EQ(reaction->toWire(), value);
            }
        }) << value.debugString();
    }
}

}  // namespace
}  // namespace ulvox::group_readers_property_cases
