// Group polls and votes: the option and question rules (trimming only when a
// poll is created, limits in grapheme clusters, no line breaks), the strict
// readers of poll maps and vote lists, and votes that verify only under the
// exact poll, group epoch and post they were cast for.
#include "ulvox_protocol/groups/group_poll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::group_poll_cases {
namespace {

const std::string kMember = std::string(43, 'M') + "=";
const std::string kGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";

// Takes a unit of several bytes, which the fill constructor of std::string cannot repeat.
std::string repeat(std::string_view unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

const MeshIdentity& voter() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x12));
    return identity;
}

// For options known to be valid, as the result is dereferenced in any case. It goes through
// fromOptions, so nothing is trimmed.
GroupPoll poll(std::vector<std::string> options, bool multiple) {
    auto made = GroupPoll::fromOptions(std::move(options), multiple);
    EXPECT_TRUE(made);
    return *made;
}

TEST(GroupPollTest, CreateTrimsOptionsButAReceivedMapIsTakenAsItIs) {
    const auto created = GroupPoll::create({" Tea ", "\u00a0Coffee\ufeff"}, false);
    ASSERT_TRUE(created);
    // Trimming covers more than plain spaces: the no-break space before "Coffee" and the
    // byte-order mark after it are removed too.
    EXPECT_EQ(created->options(), (std::vector<std::string>{"Tea", "Coffee"}));
    // Duplicates are looked for after trimming, so these two options become the same.
    EXPECT_EQ(GroupPoll::create({" Tea", "Tea"}, false), std::nullopt);
    EXPECT_EQ(GroupPoll::parse(parseJson(R"({"options":[" Tea","Tea"],"multiple":false})")), std::nullopt);
    // The options differ here, so the refusal comes from the leading space alone. A reader that
    // trimmed would show options other than those the sender's votes were signed over.
    EXPECT_EQ(GroupPoll::parse(parseJson(R"({"options":[" Tea","Coffee"],"multiple":false})")), std::nullopt);
}

TEST(GroupPollTest, OptionsAndQuestionsCountGraphemeClusters) {
    // A flag is four code units and eight bytes; a waving hand with a skin
    // tone two code points: each is one cluster.
    const std::string flag = "\U0001F1E9\U0001F1EA";
    const std::string hand = "\U0001F44B\U0001F3FD";
    // The limits are 100 clusters for an option and 255 for a question, each tested on both sides.
    // A hundred flags take 800 bytes and still pass. Of the separators inside a text, the line
    // feed and the carriage return are refused, while the tab and U+2028 are let through.
    const struct {
        const char* name;
        std::string text;
        std::size_t limit;
        bool accepted;
    } cases[] = {
        {"100 flags", repeat(flag, 100), GroupPoll::kMaxOptionClusters, true},
        {"101 flags", repeat(flag, 101), GroupPoll::kMaxOptionClusters, false},
        {"100 toned hands", repeat(hand, 100), GroupPoll::kMaxOptionClusters, true},
        {"101 toned hands", repeat(hand, 101), GroupPoll::kMaxOptionClusters, false},
        {"255 letters with accents", repeat("e\u0301", 255), GroupPoll::kMaxQuestionClusters, true},
        {"256 letters", std::string(256, 'q'), GroupPoll::kMaxQuestionClusters, false},
        {"tab between words", "left\tright", GroupPoll::kMaxOptionClusters, true},
        {"line feed", "left\nright", GroupPoll::kMaxOptionClusters, false},
        {"carriage return", "left\rright", GroupPoll::kMaxOptionClusters, false},
        {"line separator inside", "left\u2028right", GroupPoll::kMaxOptionClusters, true},
        {"empty", "", GroupPoll::kMaxOptionClusters, false},
        {"trailing space", "Tea ", GroupPoll::kMaxOptionClusters, false},
        {"leading byte-order mark", "\ufeffTea", GroupPoll::kMaxOptionClusters, false},
        {"not UTF-8", "T\xff", GroupPoll::kMaxOptionClusters, false},
    };
    // Each text is checked twice, by the shared rule and by the function that applies it, so that
    // the two cannot drift apart.
    for (const auto& entry : cases) {
        EXPECT_EQ(GroupPoll::validField(entry.text, entry.limit), entry.accepted) << entry.name;
        if (entry.limit == GroupPoll::kMaxQuestionClusters) {
            EXPECT_EQ(GroupPoll::acceptsQuestion(entry.text), entry.accepted) << entry.name;
        } else {
            // A poll needs two different options, so a second one that is always valid is added
            // and the text under test decides the result.
            EXPECT_EQ(GroupPoll::fromOptions({entry.text, "other"}, true).has_value(), entry.accepted) << entry.name;
        }
    }
}

TEST(GroupPollTest, ReadsOnlyPollMapsOfTwoToTenDistinctTextOptions) {
    const auto parsed = GroupPoll::parse(parseJson(R"({"multiple":true,"options":["a","b","c"]})"));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->multiple());
    // The input had "multiple" first; writing puts "options" first whatever the order read.
    EXPECT_EQ(toJsonText(parsed->toWire()), R"({"options":["a","b","c"],"multiple":true})");
    // Both keys are required and typed strictly: the text "false" is not a boolean, and a missing
    // "multiple" gets no default. One bad option refuses the whole poll, and each refusal is an
    // empty result, not an exception.
    for (const char* bad : {
             R"({"options":["a"],"multiple":false})",
             R"({"options":["1","2","3","4","5","6","7","8","9","10","11"],"multiple":false})",
             R"({"options":["a",2],"multiple":false})",
             R"({"options":["a","a"],"multiple":false})",
             R"({"options":["a","b"],"multiple":"false"})",
             R"({"options":["a","b"]})",
             R"({"options":"a,b","multiple":false})",
             R"(["a","b"])",
             "null",
         }) {
        EXPECT_EQ(GroupPoll::parse(parseJson(bad)), std::nullopt) << bad;
    }
    // Ten is the upper bound that still passes, against the eleven refused above.
    EXPECT_TRUE(GroupPoll::parse(parseJson(R"({"options":["1","2","3","4","5","6","7","8","9","10"],"multiple":false})")));
}

// The comparison is exact, so another letter case or a trailing space makes an ordinary kind. The
// poll itself is not a control post.
TEST(GroupPollTest, OnlyVotesAndClosingsAreControlPosts) {
    for (const char* kind : {"pollVote", "pollClose"}) EXPECT_TRUE(GroupPoll::isControl(kind)) << kind;
    for (const char* kind : {"poll", "text", "PollVote", "pollVote ", ""}) EXPECT_FALSE(GroupPoll::isControl(kind)) << kind;
}

TEST(GroupPollVoteTest, ChoicesFitTheOptionsAndSingleChoicePollsTakeOneBit) {
    const GroupPoll single = poll({"a", "b", "c"}, false);
    const GroupPoll multiple = poll({"a", "b", "c"}, true);
    // Made for choice 1 and an arbitrary context, then reused for all choices below. That works
    // because parse checks only the form of a signature; whether it fits is decided by verify.
    const std::string signature = GroupPollVote::sign(voter(), "context", kMember, 1, 1).signature;
    // Choices are a bit set in which bit 0 is the first option. Three options allow 0 to 7, so 8
    // names a fourth that does not exist. A single-choice poll takes at most one bit: 4 is the
    // third option alone, while 3 and 5 have two bits set. 0 is valid in both and chooses nothing.
    const struct {
        const GroupPoll* poll;
        std::int64_t choices;
        bool accepted;
    } cases[] = {
        {&single, 0, true},    {&single, 1, true},    {&single, 2, true},  {&single, 4, true},
        {&single, 3, false},   {&single, 5, false},   {&single, 8, false}, {&single, -1, false},
        {&multiple, 7, true},  {&multiple, 0, true},  {&multiple, 8, false},
    };
    for (const auto& entry : cases) {
        const Value wire(ValueList{Value(kMember), Value(std::int64_t{1}), Value(entry.choices), Value(signature)});
        EXPECT_EQ(GroupPollVote::parse(wire, *entry.poll).has_value(), entry.accepted)
            << entry.choices << (entry.poll->multiple() ? " of several" : " of one");
    }
}

TEST(GroupPollVoteTest, RefusesListsOutsideTheirForm) {
    const GroupPoll choices = poll({"a", "b"}, false);
    const std::string signature = GroupPollVote::sign(voter(), "context", kMember, 1, 1).signature;
    // The last character before the padding of a 64-byte value carries four
    // bits that must be zero: "B" has one of them set.
    std::string strayBits = signature;
    // A 64-byte signature takes 86 characters and "==", so index 85 is the last one that carries
    // data. Refusing stray bits leaves one spelling for each signature.
    strayBits[85] = 'B';
    // Takes plain values, so that a case can put a wrong type in any place.
    const auto vote = [](Value member, Value revision, Value choice, Value sig) {
        return Value(ValueList{std::move(member), std::move(revision), std::move(choice), std::move(sig)});
    };
    const Value one(std::int64_t{1});
    // The two base64 texts use different alphabets: a member refuses "+", a signature refuses "_".
    // Both of those cases have the right length, so the alphabet is what fails. The revision
    // starts at 1 and ends below 2^53.
    const struct {
        const char* name;
        Value wire;
    } cases[] = {
        {"revision 0", vote(kMember, std::int64_t{0}, one, signature)},
        {"revision 2^53", vote(kMember, std::int64_t{9'007'199'254'740'992}, one, signature)},
        {"member with +", vote(std::string(42, 'M') + "+=", one, one, signature)},
        {"member without =", vote(std::string(44, 'M'), one, one, signature)},
        {"member of 45", vote(std::string(44, 'M') + "=", one, one, signature)},
        {"signature with stray bits", vote(kMember, one, one, strayBits)},
        {"url-safe signature", vote(kMember, one, one, std::string(86, '_') + "==")},
        {"signature of 87", vote(kMember, one, one, signature.substr(1))},
        {"revision as text", vote(kMember, "1", one, signature)},
        {"choices as real", vote(kMember, one, 1.0, signature)},
        {"three elements", Value(ValueList{Value(kMember), one, one})},
        {"five elements", Value(ValueList{Value(kMember), one, one, Value(signature), one})},
        {"a map", Value(ValueMap{{"member", kMember}})},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(GroupPollVote::parse(entry.wire, choices), std::nullopt) << entry.name;
    }
    // 2^53 - 1 is the highest revision accepted, one less than the case refused above. The
    // signature was made for revision 1, which again does not matter to parse.
    const Value good = vote(kMember, std::int64_t{9'007'199'254'740'991}, one, signature);
    const auto read = GroupPollVote::parse(good, choices);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toWire(), good);
}

TEST(GroupPollVoteTest, AVoteVerifiesOnlyUnderTheContextItWasCastFor) {
    const std::string question = "Where do we meet?";
    const GroupPoll cast = poll({"Gate", "Bridge"}, false);
    const std::string context = cast.voteContext(kGroup, 3, "post-1", question);
    // The last two arguments are the revision, 2, and the choices, 1, which stands for "Gate".
    const GroupPollVote vote = GroupPollVote::sign(voter(), context, kMember, 2, 1);
    ASSERT_TRUE(vote.verify(context, voter().publicKeys()));

    // Each entry changes one part of what the vote is bound to. The question counts to the last
    // character, as one trailing space is enough, and swapping the options matters because a bit
    // means a position and not a text.
    const struct {
        const char* name;
        std::string context;
    } changed[] = {
        {"question", cast.voteContext(kGroup, 3, "post-1", "Where do we meet? ")},
        {"option order", poll({"Bridge", "Gate"}, false).voteContext(kGroup, 3, "post-1", question)},
        {"an option", poll({"Gate", "Bridge!"}, false).voteContext(kGroup, 3, "post-1", question)},
        {"multiple", poll({"Gate", "Bridge"}, true).voteContext(kGroup, 3, "post-1", question)},
        {"epoch", cast.voteContext(kGroup, 4, "post-1", question)},
        {"post", cast.voteContext(kGroup, 3, "post-2", question)},
        {"group", cast.voteContext("HHHHHHHHHHHHHHHHHHHHHHHH", 3, "post-1", question)},
    };
    for (const auto& entry : changed) {
        EXPECT_NE(entry.context, context) << entry.name;
        EXPECT_FALSE(vote.verify(entry.context, voter().publicKeys())) << entry.name;
    }
    GroupPollVote other = vote;
    // 2 would be a valid choice in this poll, so only the signature can tell that the vote was
    // altered.
    other.choices = 2;
    EXPECT_FALSE(other.verify(context, voter().publicKeys()));
    // Starts again from the signed vote, so that the revision is the one difference.
    other = vote;
    other.revision = 3;
    EXPECT_FALSE(other.verify(context, voter().publicKeys()));
    const MeshIdentity stranger = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x21), Bytes(32, 0x22));
    EXPECT_FALSE(vote.verify(context, stranger.publicKeys()));
    // A context that is not UTF-8 cannot be written as JSON text; verify answers false for it and
    // does not throw.
    EXPECT_FALSE(vote.verify("\xff", voter().publicKeys()));
}

TEST(GroupPollVoteTest, ContextAndBodyAreCompactJsonInTheirOrder) {
    const GroupPoll cast = poll({"a\"b", "c"}, true);
    const std::string context = cast.voteContext(kGroup, 7, "p", "Q?");
    EXPECT_EQ(context.substr(0, 62), "[\"ulvox/group/poll/vote/v1\",\"GGGGGGGGGGGGGGGGGGGGGGGG\",7,\"p\",\"");
    // The parts are the 62 characters checked above, one element of 64 characters, and the closing
    // quote and bracket: 128 in all. Question and options have no place of their own in the text;
    // they enter through that fixed-length element, so the context does not grow with them.
    EXPECT_EQ(context.size(), 62 + 64 + 2);
    // The context is placed in the body as a JSON string, not as a nested list, which is why its
    // quotes are escaped. These are the bytes a signature depends on, so a space or another order
    // would break votes already cast.
    EXPECT_EQ(GroupPollVote::body("[\"x\"]", kMember, 1, 0), "[\"[\\\"x\\\"]\",\"" + kMember + "\",1,0]");
}

}  // namespace
}  // namespace ulvox::group_poll_cases
