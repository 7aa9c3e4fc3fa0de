#include "ulvox_protocol/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // A URL-safe character anywhere in a longer text, in the part read eight
    // characters at a time and in the rest after it.
    const std::string standard = base64Encode(Bytes(30, 0xFB));
    ASSERT_TRUE(decodeCanonicalBase64(standard));
    for (std::size_t at = 0; at < standard.size(); ++at) {
        for (const char urlSafe : {'-', '_'}) {
            std::string text = standard;
            text[at] = urlSafe;
            EXPECT_FALSE(decodeCanonicalBase64(text)) << text;
        }
    }
}

// The exact set of texts the decoders take, and what they make of them.
// Every case here is a decision a faster decoder could silently change.
TEST(Base64, TrickyTextsDecodeExactlyAsBefore) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;  // none: refused
        bool canonical;              // decodeCanonicalBase64 takes it too
    };
    const std::optional<Bytes> refused;
    const Case cases[] = {
        {"", Bytes{}, true},
        {"Zg==", Bytes{'f'}, true},
        {"Zm8=", Bytes{'f', 'o'}, true},
        {"Zm9v", Bytes{'f', 'o', 'o'}, true},
        {"Zm9vYmFy", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}, true},
        // Padding: only at the end, never more than two, and only to fill a group.
        {"Zg", refused, false},
        {"Zg=", refused, false},
        {"Zg===", refused, false},
        {"Z===", refused, false},
        {"====", refused, false},
        {"=Zg=", refused, false},
        {"Zg=A", refused, false},
        {"Z=g=", refused, false},
        {"Zg==Zg==", refused, false},
        {"AAAA====", refused, false},
        {"Zm9v=", refused, false},
        // Leftover bits of a padded group must be zero.
        {"Zh==", refused, false},
        {"Zm9=", refused, false},
        {"AB==", refused, false},
        {"AQ==", Bytes{0x01}, true},
        {"AAE=", Bytes{0x00, 0x01}, true},
        {"AAF=", refused, false},
        {"//8=", Bytes{0xFF, 0xFF}, true},
        {"//9=", refused, false},
        // Both alphabets, even mixed; only the standard one is canonical.
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}, true},
        {"-_-_", Bytes{0xFB, 0xFF, 0xBF}, false},
        {"+_-/", Bytes{0xFB, 0xFF, 0xBF}, false},
        {"__8=", Bytes{0xFF, 0xFF}, false},
        {"AAAAAAAAAAAAAAAAAAAA-w==", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB}, false},
        // No whitespace, line breaks or other characters anywhere.
        {" Zm9v", refused, false},
        {" Zm9", refused, false},
        {"Zm9 ", refused, false},
        {"Zm9v ", refused, false},
        {"Zm 9", refused, false},
        {"Zm9v\n", refused, false},
        {"Zm9\n", refused, false},
        {"Zm9v\r\nYm", refused, false},
        {"Zm\t9", refused, false},
        {std::string("Zm\0v", 4), refused, false},
        {"Zm9.", refused, false},
        {"Zm9*", refused, false},
        {"Zm9\xC3", refused, false},
        {"Zm9\xFF", refused, false},
        {"Zm9vYmFyZm9vYmFy\x80" "AAA", refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tryBase64Decode(c.text), c.bytes);
        EXPECT_EQ(decodeCanonicalBase64(c.text), c.canonical ? c.bytes : refused);
        const auto secret = tryBase64DecodeSecret(c.text);
        EXPECT_EQ(secret ? std::optional<Bytes>(Bytes(secret->view().begin(), secret->view().end())) : refused,
                  c.bytes);
        if (c.bytes) {
            EXPECT_EQ(base64Decode(c.text), *c.bytes);
        } else {
            test::expectError<FormatError>([&] { base64Decode(c.text); }, "Invalid base64");
        }
    }
}

// A decoder that reads in blocks must refuse a bad character in any
// position of a long text, not only in its tail.
TEST(Base64, RefusesAForeignCharacterAtEveryPosition) {
    Bytes bytes(150);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 89 + 3);
    const std::string valid = base64Encode(bytes);
    ASSERT_EQ(tryBase64Decode(valid), bytes);
    for (const char foreign : {' ', '\n', '.', '*', ':', '@', '[', '`', '{', '\x7F', '\x80', '\xFF', '\0'}) {
        for (std::size_t position = 0; position < valid.size(); ++position) {
            std::string text = valid;
            text[position] = foreign;
            EXPECT_FALSE(tryBase64Decode(text)) << "character " << int(foreign) << " at " << position;
        }
    }
    // Padding inside the text is refused wherever it stands.
    for (std::size_t position = 0; position + 2 < valid.size(); ++position) {
        std::string text = valid;
        text[position] = '=';
        EXPECT_FALSE(tryBase64Decode(text)) << "padding at " << position;
    }
}

// The table decoder the vectorised one replaced, kept as the reference of
// which texts decode and to what: one table per position of a group of
// four, each holding a character's six bits in place or a flag.
std::optional<Bytes> referenceBase64Decode(std::string_view text) {
    constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    constexpr std::uint32_t kInvalid = 0x80000000u;
    static const auto tables = [&] {
        std::array<std::array<std::uint32_t, 256>, 4> made{};
        for (std::size_t position = 0; position < 4; ++position) {
            made[position].fill(kInvalid);
            for (std::size_t i = 0; i < 64; ++i) {
                const auto value = static_cast<std::uint32_t>(i << (18 - 6 * position));
                made[position][static_cast<unsigned char>(kStandard[i])] = value;
                made[position][static_cast<unsigned char>(kUrl[i])] = value;
            }
        }
        return made;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const auto digits = text.substr(0, text.size() - padding);
    Bytes out(digits.size() * 6 / 8);
    const auto* in = reinterpret_cast<const unsigned char*>(digits.data());
    std::uint32_t seen = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < digits.size() / 4; ++i, in += 4, o += 3) {
        const std::uint32_t n = tables[0][in[0]] | tables[1][in[1]] | tables[2][in[2]] | tables[3][in[3]];
        seen |= n;
        out[o] = static_cast<std::uint8_t>(n >> 16);
        out[o + 1] = static_cast<std::uint8_t>(n >> 8);
        out[o + 2] = static_cast<std::uint8_t>(n);
    }
    const std::size_t rest = digits.size() % 4;
    if (rest != 0) {
        std::uint32_t n = tables[0][in[0]] | tables[1][in[1]];
        if (rest == 3) n |= tables[2][in[2]];
        seen |= n;
        if ((n & (rest == 3 ? 0xFFu : 0xFFFFu)) != 0) seen |= kInvalid;
        out[o] = static_cast<std::uint8_t>(n >> 16);
        if (rest == 3) out[o + 1] = static_cast<std::uint8_t>(n >> 8);
    }
    if ((seen & kInvalid) != 0) return std::nullopt;
    return out;
}

// The decoder takes 32 characters per step where it can and four at a time
// elsewhere: every byte value in every position of texts that span whole
// steps, a step and groups, and a padded tail must be judged and decoded as
// the reference does, by both the plain and the secret form.
TEST(Base64, DecodesEveryAlteredTextAsTheReference) {
    std::vector<std::string> texts;
    for (const std::size_t length : {std::size_t{24}, std::size_t{30}, std::size_t{48}, std::size_t{49}, std::size_t{50},
                                     std::size_t{72}}) {
        Bytes bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 73 + 11);
        texts.push_back(base64Encode(bytes));
        texts.push_back(base64UrlEncode(bytes, true));
    }
    std::size_t accepted = 0;
    std::size_t compared = 0;
    for (const auto& valid : texts) {
        for (std::size_t position = 0; position < valid.size(); ++position) {
            for (int value = 0; value < 256; ++value) {
                std::string text = valid;
                text[position] = static_cast<char>(value);
                const auto expected = referenceBase64Decode(text);
                const auto decoded = tryBase64Decode(text);
                const auto secret = tryBase64DecodeSecret(text);
                ASSERT_EQ(decoded, expected) << "byte " << value << " at " << position << " of " << valid;
                ASSERT_EQ(secret.has_value(), expected.has_value()) << "byte " << value << " at " << position;
                if (secret) {
                    ASSERT_EQ(Bytes(secret->view().begin(), secret->view().end()), *expected);
                }
                accepted += expected.has_value() ? 1u : 0u;
                ++compared;
            }
        }
    }
    // Both verdicts occur in numbers: the comparison is not of refusals alone.
    EXPECT_GT(accepted, compared / 5);
    EXPECT_LT(accepted, compared / 2);
}

// Texts of every length up to three steps, of characters drawn from both
// alphabets, "=" and a few foreign ones, decide as the reference does.
TEST(Base64, DecodesMixedTextsOfEveryLengthAsTheReference) {
    constexpr char kDrawn[] = "ABZaz09+/-_=.\n\x80\xFF";
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (std::size_t length = 0; length <= 100; ++length) {
        for (int round = 0; round < 200; ++round) {
            std::string text(length, 'A');
            for (auto& c : text) {
                // Mostly digits of the alphabets, so that some texts decode.
                c = next() % 8 != 0 ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_"[next() % 66]
                                    : kDrawn[next() % (sizeof kDrawn - 1)];
            }
            if (length >= 2 && next() % 3 == 0) text[length - 1] = '=';
            if (length >= 2 && next() % 4 == 0) text[length - 2] = '=';
            ASSERT_EQ(tryBase64Decode(text), referenceBase64Decode(text)) << text;
        }
    }
}

TEST(Base64, EncodesEveryLengthInBothAlphabets) {
    struct Case {
        Bytes bytes;
        const char* standard;
        const char* url;
        const char* urlPadded;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{0xFB}, "+w==", "-w", "-w=="},
        {{0xFB, 0xFF}, "+/8=", "-_8", "-_8="},
        {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_", "-_-_"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg==", "Zm9vYg", "Zm9vYg=="},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F, 0x41, 0x14, 0x93, 0x51, 0x55,
          0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F, 0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2,
          0xDB, 0xAF, 0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF},
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64Encode(c.bytes), c.standard);
        EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
        EXPECT_EQ(base64UrlEncode(c.bytes, true), c.urlPadded);
    }
    // Long texts round-trip through every tail length.
    for (std::size_t n = 40; n < 200; ++n) {
        Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + n);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
        EXPECT_EQ(base64Decode(base64UrlEncode(bytes, true)), bytes) << n;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0xAB, 0xFF};
    EXPECT_EQ(hexEncode(bytes), "00abff");
    EXPECT_EQ(hexDecode("00ABff"), bytes);
    EXPECT_FALSE(hexDecode("0"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(Hex, TrickyTextsDecodeExactlyAsBefore) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const std::optional<Bytes> refused;
    const Case cases[] = {
        {"", Bytes{}},
        {"0123456789abcdefABCDEF", Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        {"aBcD", Bytes{0xAB, 0xCD}},
        {"0", refused},
        {"000", refused},
        // The neighbours of each digit range.
        {"/0", refused},
        {":0", refused},
        {"@0", refused},
        {"G0", refused},
        {"`0", refused},
        {"g0", refused},
        {"0x00", refused},
        {"+1", refused},
        {"-1", refused},
        {" 0", refused},
        {"00 ", refused},
        {"00\n", refused},
        {std::string("0\0", 2), refused},
        {"\xC3\xA9", refused},
        {"0\xB0", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexDecode(c.text), c.bytes);
    }
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string text = hexEncode(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
    EXPECT_EQ(hexDecode(text), all);
    for (std::size_t position = 0; position < text.size(); position += 7) {
        std::string broken = text;
        broken[position] = 'g';
        EXPECT_FALSE(hexDecode(broken)) << position;
    }
}

TEST(Utf8, ValidatesAndCountsCodeUnits) {
    EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_EQ(utf16Length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
}

// Long ASCII runs are checked in words: a sequence anywhere in a run, at
// every alignment and at the very end, is judged as it is alone.
TEST(Utf8, JudgesASequenceAtEveryPlaceInALongAsciiRun) {
    const struct {
        std::string_view sequence;
        bool valid;
    } cases[] = {
        {"\xC3\xA9", true},         {"\xF0\x9F\x98\x80", true}, {"\xC3", false},
        {"\xC0\xAF", false},        {"\xED\xA0\x80", false},     {"\xF4\x90\x80\x80", false},
        {"\x80", false},            {"\xFF", false},
    };
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 24; ++at) {
            const std::string text = std::string(at, 'a') + std::string(c.sequence) + std::string(24 - at, 'b');
            EXPECT_EQ(isValidUtf8(text), c.valid) << "at " << at;
            const std::string atEnd = std::string(at, 'a') + std::string(c.sequence);
            EXPECT_EQ(isValidUtf8(atEnd), c.valid) << "ending at " << at;
        }
    }
    EXPECT_TRUE(isValidUtf8(std::string(33, 'x')));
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
