// The small values that travel inside private and group conversations:
// translation requests, reactions and express codes, read leniently (a value
// that does not fit gives none) and written back in their wire lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/groups/group_media_ack_state.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/groups/translation_request.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

// A tag is two or three lower-case letters, then optionally a script such as Arab and a region of
// two capitals. The longest form, fil-Arab-PK, has 3 + 1 + 4 + 1 + 2 = 11 characters.
TEST(TranslationRequestTest, LanguageTagsFollowTheirPatternWithinElevenCharacters) {
    for (const char* tag : {"en", "fil", "pt-BR", "pa-Arab-PK", "zh-Hant", "fil-Arab-PK"}) {
        EXPECT_TRUE(TranslationRequest::isLanguageTag(tag)) << tag;
    }
    // pa-Arab-PKX also has 11 characters, so it is the three-letter region that rules it out and
    // not the length.
    for (const char* tag : {"EN", "En", "engl", "e", "pt-BRA", "pt_BR", "en-br", "pa-arab-PK", "pa-Arab-PKX", "en-",
                            "-en", "en-US ", ""}) {
        EXPECT_FALSE(TranslationRequest::isLanguageTag(tag)) << tag;
    }
}

// The version runs from 1 to 9999999999 and must be a JSON integer; 1.5 and "1" give none. A
// request from a language to itself is refused too, even though both tags are valid.
TEST(TranslationRequestTest, ReadsOnlyValidWireLists) {
    EXPECT_EQ(TranslationRequest::fromWire(parseJson(R"(["en","de",9999999999])")),
              (TranslationRequest{"en", "de", 9'999'999'999}));
    EXPECT_EQ(TranslationRequest::fromWire(parseJson(R"(["pa-Arab-PK","en",1])")),
              (TranslationRequest{"pa-Arab-PK", "en", 1}));
    EXPECT_EQ(toJsonText(TranslationRequest{"en", "de", 2}.toWire()), R"(["en","de",2])");
    for (const char* bad :
         {R"(["en","de",0])", R"(["en","de",10000000000])", R"(["en","en",1])", R"(["en","de"])", R"(["en","de",1.5])",
          R"(["en","de","1"])", R"(["EN","de",1])", R"({"source":"en"})", R"(["en","de",1,2])", "null"}) {
        EXPECT_FALSE(TranslationRequest::fromWire(parseJson(bad))) << bad;
    }
}

// The number in the middle runs from 1 to 2^53 - 1, and the choice from 0 to 5, where 5 is thanks.
// A null choice is valid and reads as nullopt, but leaving the item out is not.
TEST(PrivateReactionTest, ParsesWireListsWithinTheirBounds) {
    EXPECT_EQ(PrivateReaction::parse(parseJson(R"(["m",9007199254740991,5])")),
              (PrivateReaction{"m", 9'007'199'254'740'991, PrivateReactionChoice::thanks}));
    EXPECT_EQ(PrivateReaction::parse(parseJson(R"(["m",1,null])")), (PrivateReaction{"m", 1, std::nullopt}));
    // The message id may have up to 128 characters, so this one passes and the one below, with
    // 129, gives none.
    const std::string longest = "[\"" + std::string(128, 'm') + "\",1,0]";
    EXPECT_TRUE(PrivateReaction::parse(parseJson(longest)));
    const std::string tooLong = "[\"" + std::string(129, 'm') + "\",1,0]";
    // The 1.0 at the end is refused although it equals 1, because a number with a fraction part is
    // not read as an integer.
    for (const std::string& bad :
         {std::string(R"(["m",0,1])"), std::string(R"(["m",9007199254740992,1])"), std::string(R"(["m",1,6])"),
          std::string(R"(["m",1,-1])"), std::string(R"(["",1,1])"), tooLong, std::string(R"(["m",1])"),
          std::string(R"(["m",1,1,1])"), std::string(R"(["m","1",1])"), std::string(R"(["m",1,1.0])")}) {
        EXPECT_FALSE(PrivateReaction::parse(parseJson(bad))) << bad;
    }
    EXPECT_EQ(toJsonText(PrivateReaction{"m", 2, std::nullopt}.toWire()), R"(["m",2,null])");
}

// The codes run from 1 to 12 with no value for 0, so an index that starts at zero cannot stand in
// for a code.
TEST(ExpressMessageTest, ReadsKnownIntegerCodesOnly) {
    EXPECT_EQ(expressMessageFromCode(parseJson("12")), ExpressMessage::no);
    EXPECT_EQ(expressMessageFromCode(parseJson("1")), ExpressMessage::safe);
    EXPECT_EQ(expressMessageCode(ExpressMessage::where), 5);
    EXPECT_EQ(expressMessageCode(ExpressMessage::coming), 7);
    for (const char* bad : {"0", "13", "-1", "\"1\"", "1.0", "null"}) {
        EXPECT_FALSE(expressMessageFromCode(parseJson(bad))) << bad;
    }
}

// Each entry differs from the request in one field, apart from the swapped tags, which would slip
// through if equality treated the two languages as an unordered pair.
TEST(TranslationRequestTest, EqualAndHashedOnAllThreeFields) {
    const TranslationRequest request{"en", "de", 3};
    const struct {
        const char* name;
        TranslationRequest other;
    } differing[] = {
        {"version", {"en", "de", 4}},
        {"source", {"fr", "de", 3}},
        {"target", {"en", "fr", 3}},
        {"tags swapped", {"de", "en", 3}},
    };
    // Lookups need both the hash and equality. The misses below would hold even if two hashes
    // collided, so unequal hashes are not demanded; equal requests, however, must hash alike or
    // the set could not find them.
    std::unordered_set<TranslationRequest> set{request};
    for (const auto& entry : differing) {
        EXPECT_NE(entry.other, request) << entry.name;
        EXPECT_FALSE(set.contains(entry.other)) << entry.name;
    }
    EXPECT_TRUE(set.contains(TranslationRequest{"en", "de", 3}));
    EXPECT_EQ(std::hash<TranslationRequest>{}(request), std::hash<TranslationRequest>{}({"en", "de", 3}));
}

// These strings carry the name of the enumeration before the value, so renaming either one changes
// the text and fails here.
TEST(ConversationEnumerationsTest, TextFormsNameTheEnumerationAndTheValue) {
    EXPECT_EQ(privateReactionChoiceText(PrivateReactionChoice::thumbsUp), "PrivateReactionChoice.thumbsUp");
    EXPECT_EQ(privateReactionChoiceText(PrivateReactionChoice::heart), "PrivateReactionChoice.heart");
    EXPECT_EQ(privateReactionChoiceText(PrivateReactionChoice::thanks), "PrivateReactionChoice.thanks");
    EXPECT_EQ(expressMessageText(ExpressMessage::safe), "ExpressMessage.safe");
    EXPECT_EQ(expressMessageText(ExpressMessage::meeting), "ExpressMessage.meeting");
    EXPECT_EQ(expressMessageText(ExpressMessage::no), "ExpressMessage.no");
    EXPECT_EQ(groupMediaAckStateText(GroupMediaAckState::stored), "GroupMediaAckState.stored");
    EXPECT_EQ(groupMediaAckStateText(GroupMediaAckState::delivered), "GroupMediaAckState.delivered");
    EXPECT_EQ(groupMediaAckStateText(GroupMediaAckState::read), "GroupMediaAckState.read");
}

// A withdrawn reaction keeps its id and number and writes an explicit null in third place, so the
// list still has three items and parses back to an equal value.
TEST(PrivateReactionTest, WithdrawnAndThanksWriteTheirWireLists) {
    const PrivateReaction withdrawn{"m-1", 4, std::nullopt};
    EXPECT_EQ(withdrawn.toWire(), Value(ValueList{Value("m-1"), Value(std::int64_t{4}), Value()}));
    EXPECT_EQ(PrivateReaction::parse(withdrawn.toWire()), withdrawn);
    // The two fives are unrelated: the first is the number of the reaction, the second the code of
    // thanks.
    const PrivateReaction thanks{"m-1", 5, PrivateReactionChoice::thanks};
    EXPECT_EQ(thanks.toWire(), Value(ValueList{Value("m-1"), Value(std::int64_t{5}), Value(std::int64_t{5})}));
}

}  // namespace
}  // namespace ulvox

