/*
 * Checks the conversions between Value, nlohmann's JSON trees and JSON text. The tree functions
 * are the yardstick: toJsonText must equal the dump of toOrderedJson, and parseJson must agree
 * with fromJson over parseJsonTree, both in what it reads and in what it refuses. Writing fails
 * with ArgumentError and reading with FormatError, and the tests look at the message too.
 * parseSignedJson adds the rule that one object may not name a key twice. The tests share no
 * state.
 */
#include "ulvox_protocol/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

TEST(Json, ConvertsEveryJsonKindBothWays) {
    // The members sit where a conversion could go wrong: the largest 64-bit integer would be
    // rounded by a detour through double, and 2.0 must not come back as the integer 2.
    const Value value(ValueMap{
        {"z", nullptr},
        {"flag", false},
        {"count", -42},
        {"large", std::numeric_limits<std::int64_t>::max()},
        {"ratio", 0.1},
        {"whole", 2.0},
        {"name", "gr\xC3\xBC\xC3\x9F\x65 \"quoted\"\n"},
        {"list", ValueList{1, "two", ValueList{}, ValueMap{}}},
        {"nested", ValueMap{{"b", true}, {"a", ValueList{nullptr}}}},
    });
    // Member order survives the ordered form and the text form.
    EXPECT_EQ(fromJson(toOrderedJson(value)), value);
    EXPECT_EQ(parseJson(toJsonText(value)), value);
    // nlohmann::json sorts members at every level; the members themselves survive.
    const Value sorted = fromJson(toJson(value));
    ASSERT_TRUE(sorted.isMap());
    // "z" was put in first, so finding "count" in front shows that toJson sorted the members.
    EXPECT_EQ(sorted.map()->entries().front().first, Value("count"));
    EXPECT_EQ(sorted["nested"], Value(ValueMap{{"a", ValueList{nullptr}}, {"b", true}})) << sorted.debugString();
    for (const auto& [key, item] : *value.map()) {
        // toJson turned the order b, a inside "nested" into a, b, so this member was compared
        // above in its sorted form.
        if (key != Value("nested")) {
            EXPECT_EQ(sorted[key.asText()], item) << key.asText();
        }
    }
}

// The text form is written without building nlohmann's tree; it must stay
// the tree's compact dump byte for byte (stored frames and signed texts are
// compared as text), errors included.
TEST(Json, TextIsWrittenByteForByteAsTheTreeWritesIt) {
    std::string controls;
    // The bytes are pushed one by one because the first is NUL, which would end a string literal.
    for (int byte = 0; byte < 0x20; ++byte) controls.push_back(static_cast<char>(byte));
    ValueMap repeated;
    repeated.append(Value("a"), Value(1));
    repeated.append(Value("b"), Value(2));
    repeated.append(Value("a"), Value(3));
    ValueMap manyKeys;
    // The remainder makes 39 names out of 40 entries: k0 comes first with 0 and again at the end
    // with 39.
    for (int key = 0; key < 40; ++key) manyKeys.append(Value("k" + std::to_string(key % 39)), Value(key));
    struct Case {
        const char* name;
        Value value;
    };
    // The reals include negative zero, the smallest positive double and sizes that call for an
    // exponent. The multi-byte text holds the first and last code points of the two-, three- and
    // four-byte UTF-8 forms, from U+0080 to U+10FFFF. For the repeated keys the test names no
    // winner; it only wants the same outcome as the tree.
    const Case cases[] = {
        {"scalars", Value(ValueList{nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()})},
        {"reals", Value(ValueList{0.1, 2.0, -0.0, 1e300, 5e-324, -123456789.125, 1e21, 1e-7})},
        {"control characters", Value(controls)},
        {"escapes and plain punctuation", Value("\"quote\" back\\slash /slash \x7f")},
        {"multi-byte sequences", Value("\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF")},
        {"empty containers", Value(ValueMap{{"list", ValueList{}}, {"map", ValueMap{}}, {"", ""}})},
        {"nesting", Value(ValueList{ValueMap{{"a", ValueList{ValueMap{{"b", ValueList{1, "x"}}}}}}})},
        {"a key named twice", Value(repeated)},
        {"many keys, one named twice", Value(manyKeys)},
        {"a long text", Value(std::string(70000, 'q') + "\n" + std::string(3, '"'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(c.value), toOrderedJson(c.value).dump());
    }
    // Plain runs are scanned eight bytes at a time: a byte that needs a look
    // is found at every place in a word, and read back the same.
    for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xF0\x9D\x84\x9E"}) {
        // Eighteen offsets cover two whole words and the start of a third. At offset 7 a two-byte
        // character has its first byte at the end of one word and its second at the start of the
        // next, counted from the start of the text.
        for (std::size_t offset = 0; offset < 18; ++offset) {
            const Value text(std::string(offset, 'a') + special + std::string(20, 'b'));
            SCOPED_TRACE(testing::PrintToString(text.asText()));
            const auto written = toJsonText(text);
            EXPECT_EQ(written, toOrderedJson(text).dump());
            EXPECT_EQ(parseJson(written), text);
        }
    }
    // Text the tree refuses to write is refused with the same error.
    const char* invalid[] = {"\xC3",         "\x80",         "\xC0\x80",         "\xE0\x80\x80",
                             "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "ok\xE2\x82"};
    // In order: a lead byte alone, a continuation byte alone, two overlong forms, a surrogate
    // (U+D800), a code point just past U+10FFFF, a lead byte that UTF-8 never uses, and a sequence
    // cut short after good text.
    for (const char* text : invalid) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        const Value inMap(ValueMap{{"k", ValueList{text}}});
        // nlohmann checks UTF-8 only while dumping, so the tree can hold the bad bytes until then.
        EXPECT_THROW(toOrderedJson(inMap).dump(), nlohmann::ordered_json::type_error);
        test::expectError<ArgumentError>([&] { toJsonText(inMap); }, "Cannot convert invalid UTF-8 text to JSON");
        // Here the bad text is a key, which the writer must check just as it checks values.
        test::expectError<ArgumentError>([&] { toJsonText(Value(ValueMap{{Value(text), 1}})); },
                                         "Cannot convert invalid UTF-8 text to JSON");
    }
}

// Texts are read in one pass when they have the plain shape this system
// writes; every text must read exactly as the tree's parser reads it,
// refusals included.
TEST(Json, TextsReadAsTheTreeReadsThem) {
    std::string wide = "{";
    for (int key = 0; key < 40; ++key) wide += (key == 0 ? "\"k" : ",\"k") + std::to_string(key) + "\":" + std::to_string(key);
    wide += "}";
    // Texts with a NUL inside are given with their length, 10 and 5 bytes, as a plain literal
    // would be cut at the NUL. The runs of 18 and 19 digits lie on both sides of the length at
    // which an integer may stop fitting 64 bits.
    const std::string texts[] = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":[],"g":{}})",
        " \t\r\n[ 1 , -2 , 0 , -0 , 999999999999999999 , 9223372036854775807 , -9223372036854775808 ] \n",
        R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud834\udd1e", ")" "gr\xC3\xBC\xC3\x9F\x65 \xF0\x9D\x84\x9E \x7f" R"("])",
        R"([1.5, 2e3, -0.0, 18446744073709551615, 1E2])",
        R"({"a":1,"a":2,"b":3})",
        wide,
        "\xEF\xBB\xBF{\"bom\":1}",
        R"("top")",
        "12",
        std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
        R"({"type":"text","payload":{"uniqueId":"a1","message":"hi","count":3,"seen":false,"gone":null}})",
        R"({"z":1,"y":2,"x":{"w":[{"v":"u"}]}})",
        "[\"" + std::string(100, 'x') + "\\n" + std::string(9, 'y') + "\xC3\xA9\"]",
        "123456789012345678", "-123456789012345678", "1234567890123456789", "true", "null", "-0.0", "1e3",
        // Refused, here and by the tree.
        "{", "}", "{\"a\":1,}", "{a:1}", "+1", "\"tab\there\"", std::string("\"nul\0byte\"", 10), "\"\xC3\"",
        "{} x", "\"" + std::string(20, 'a') + "\xFF" + std::string(20, 'b') + "\"",
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
        "", " ", "[1,]", "{\"a\" 1}", "{1:2}", "01", "-", "1a", "tru", "nulls", "[1] [2]", "\"open",
        "\"bad \\x escape\"", "\"\x01\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "[\"\xE2\x82\"]",
        std::string("[1,\0]", 5),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Stays empty when the tree refuses the text. Only FormatError is caught, so any other
        // exception from the tree's reader fails the test.
        std::optional<Value> tree;
        try {
            tree = fromJson(parseJsonTree(text));
        } catch (const FormatError&) {
        }
        if (tree) {
            EXPECT_EQ(parseJson(text), *tree);
        } else {
            test::expectError<FormatError>([&] { parseJson(text); }, "Invalid JSON");
        }
    }
}

TEST(Json, KeepsRealsAndIntegersApart) {
    EXPECT_TRUE(parseJson("2").isInteger());
    EXPECT_TRUE(parseJson("2.0").isReal());
    // The written ".0" is what lets the number come back as a real, since a bare 2 reads as an
    // integer.
    EXPECT_EQ(toJsonText(Value(2.0)), "2.0");
    // The magnitude 9223372036854775808 is one more than the largest signed integer, so digits
    // gathered as a positive number and negated at the end would not fit.
    EXPECT_EQ(parseJson("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
    // Past the signed 64-bit range a number reads as a real.
    EXPECT_EQ(parseJson("18446744073709551615"), Value(18446744073709551615.0));
}

TEST(Json, SignedTextsNameEachKeyOnce) {
    // The repeats sit at the top, in a nested object, and in the second object of a list. In the
    // last text "x" returns after two inner objects have closed, so the names of the outer object
    // must be remembered across them.
    const char* duplicates[] = {
        R"({"a":1,"a":2})",
        R"({"a":1,"b":{"c":1,"c":1}})",
        R"([{"k":null},{"k":[],"k":[]}])",
        R"({"x":{"a":1},"y":{"a":1},"x":0})",
    };
    for (const char* text : duplicates) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { parseSignedJson(text); }, "Duplicate JSON object key");
        // Other readers keep their behaviour: the last member wins.
        EXPECT_NO_THROW(parseJson(text));
    }
    // One name in sibling or nested objects is no duplicate.
    EXPECT_EQ(parseSignedJson(R"({"a":{"a":{"a":1}},"b":[{"a":2},{"a":3}]})"),
              parseJson(R"({"a":{"a":{"a":1}},"b":[{"a":2},{"a":3}]})"));
    test::expectError<FormatError>([] { parseSignedJson(R"({"a":)"); }, "Invalid JSON");
    test::expectError<FormatError>([] { parseSignedJson(std::string(kMaxJsonDepth + 1, '[')); }, "Invalid JSON");
}

TEST(Json, RefusesValuesWithoutAJsonForm) {
    struct Case {
        const char* name;
        Value value;
        const char* message;
    };
    // The kind is refused whatever it contains and however deep it lies: "nested bytes" is an
    // empty byte string in a map in a list. The infinity is negative, so a check against positive
    // infinity alone would miss it.
    const Case cases[] = {
        {"bytes", Value(Bytes{1}), "Cannot convert bytes to JSON"},
        {"tag", Value(CborBytesTag{22, Bytes{1}}), "Cannot convert a tag to JSON"},
        {"nested bytes", Value(ValueList{ValueMap{{"k", Bytes{}}}}), "Cannot convert bytes to JSON"},
        {"NaN", Value(std::numeric_limits<double>::quiet_NaN()), "Cannot convert a non-finite real to JSON"},
        {"infinity", Value(-std::numeric_limits<double>::infinity()), "Cannot convert a non-finite real to JSON"},
        {"integer key", Value(ValueMap{{Value(1), Value(2)}}), "Cannot convert a map with a non-text key to JSON"},
        {"invalid UTF-8", Value("\xC3"), "Cannot convert invalid UTF-8 text to JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<ArgumentError>([&] { toJsonText(c.value); }, c.message);
    }
}

// 4e411088 and -1e999 are well-formed JSON, but read as infinity they would give a value that
// toJsonText refuses to write.
TEST(Json, ParseRefusesTextThatIsNotJson) {
    // Numbers past a double's range are refused with the syntax errors.
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"\xC3\"", "4e411088", "[-1e999]"}) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { parseJson(text); }, "Invalid JSON");
    }
}

TEST(Json, ParseBoundsNesting) {
    const auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, '[', ']')).isList());
    // Each level is an object with one member, and the innermost value is a plain 1, which does
    // not count as a level.
    const std::string deepestObject = [&] {
        std::string text;
        for (int level = 0; level < kMaxJsonDepth; ++level) text += "{\"a\":";
        return text + "1" + std::string(static_cast<std::size_t>(kMaxJsonDepth), '}');
    }();
    EXPECT_TRUE(parseJson(deepestObject).isMap());
    // One level more, and a depth that would exhaust the stack, are refused as any bad text.
    for (const auto& text : {nested(kMaxJsonDepth + 1, '[', ']'), "{\"a\":" + nested(kMaxJsonDepth, '[', ']') + "}",
                             nested(1'000'000, '[', ']')}) {
        // The second text puts kMaxJsonDepth lists inside one object, so objects and lists must be
        // counted together to notice the extra level.
        test::expectError<FormatError>([&] { parseJson(text); }, "Invalid JSON");
    }
}

}  // namespace
}  // namespace ulvox
