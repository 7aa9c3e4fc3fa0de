#include "ulvox_protocol/encoding.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

TEST(Base64, RoundTripsEveryRemainderLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
        const auto text = base64Encode(bytes);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes);
        EXPECT_EQ(base64Decode(base64UrlEncode(bytes, true)), bytes);
        // The secret forms write and read the same texts.
        const auto secretText = base64EncodeSecret(bytes);
        EXPECT_EQ(toString(secretText.view()), text);
        const auto secret = base64DecodeSecret(text);
        EXPECT_EQ(Bytes(secret.view().begin(), secret.view().end()), bytes);
    }
}

TEST(Base64, RefusesMalformedText) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},      {"YQ==", true},  {"YWI=", true},   {"-_-_", true},  {"YQ", false},
        {"YQ=", false},  {"Y===", false}, {"YR==", false},  {"Y Q=", false}, {"=YQ=", false},
        {"YQ==YQ==", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tryBase64Decode(c.text).has_value(), c.valid) << c.text;
        EXPECT_EQ(tryBase64DecodeSecret(c.text).has_value(), c.valid) << c.text;
    }
    test::expectError<FormatError>([] { base64Decode("YQ"); }, "Invalid base64");
    test::expectError<FormatError>([] { base64DecodeSecret("YR=="); }, "Invalid base64");
}

TEST(Base64, CanonicalDecodingRequiresTheStandardForm) {
    EXPECT_TRUE(decodeCanonicalBase64("+/8="));
    EXPECT_FALSE(decodeCanonicalBase64("-_8="));
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0xAB, 0xFF};
    EXPECT_EQ(hexEncode(bytes), "00abff");
    EXPECT_EQ(hexDecode("00ABff"), bytes);
    EXPECT_FALSE(hexDecode("0"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(Utf8, ValidatesAndCountsCodeUnits) {
    EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_EQ(utf16Length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
}

TEST(ValueMap, KeepsInsertionOrderAndReplacesInPlace) {
    ValueMap map{{"b", 1}, {"a", 2}};
    map.set("b", 3);
    map.set(7, "seven");
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.entries()[0].second, Value(3));
    EXPECT_EQ(map.get("a"), Value(2));
    EXPECT_TRUE(map.get("missing").isNull());
    EXPECT_EQ(*map.find(Value(7)), Value("seven"));
    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.contains("a"));
}

// Wire flags hold only for the boolean true itself: a peer that sends 1 or
// "true" has not set the flag.
TEST(Value, IsTrueOnlyForTheBooleanTrue) {
    EXPECT_TRUE(Value(true).isTrue());
    for (const Value& other : {Value(false), Value(std::int64_t{1}), Value(std::string("true")), Value()}) {
        EXPECT_FALSE(other.isTrue());
    }
}

TEST(Value, CheckedAccessorsNameTheExpectedKind) {
    const Value value("text");
    EXPECT_EQ(value.asText(), "text");
    try {
        (void)value.asInteger();
        FAIL();
    } catch (const TypeError& error) {
        EXPECT_STREQ(error.what(), "Expected integer, got text");
    }
}

}  // namespace
}  // namespace ulvox
