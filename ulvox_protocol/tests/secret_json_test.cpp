/*
 * Compares the JSON reader and writer that keep chosen members apart as secrets with the general
 * JSON functions. A path test picks the members; the reader returns the value with null in their
 * places and a list of secrets with their paths, and the writer joins the two again. The general
 * reader and writer serve as the reference for accepted input, refused input and written text. The
 * last test covers the helpers that move secrets between path prefixes.
 */
#include "ulvox_protocol/secret_json.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

SecretBytes secretOf(std::string_view text) { return SecretBytes(asBytes(text)); }

// Copies by pointer and size, so the text needs no terminating NUL and may contain one.
std::string textOf(const SecretBytes& secret) {
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

// Selects paths such as keys, 2, key. List positions appear in a path as decimal text, and the
// middle part may be anything. The size is tested first, because the indexing relies on three
// parts.
bool keyOfAnEntry(const SecretPath& path) { return path.size() == 3 && path[0] == "keys" && path[2] == "key"; }

// The secret reader reads what the general reader reads, member for member,
// and refuses what it refuses.
TEST(SecretJson, ReadsWhatTheGeneralReaderReads) {
    const char* texts[] = {
        R"({"a":1,"b":[true,false,null],"c":"x"})",
        "\xEF\xBB\xBF {\"bom\" : 1 }\r\n\t",
        R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0000"])",
        "[\"gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80\"]",
        R"([0,-0,1.5,-2e3,1E+2,9223372036854775807,-9223372036854775808,18446744073709551616])",
        R"({"a":1,"b":2,"a":3})",
        R"("text")",
        "  42  ",
        "[]",
        "{}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const SecretJsonDocument read = parseSecretJson(text, keyOfAnEntry);
        EXPECT_EQ(read.value, parseJson(text));
        // None of the samples has a member on a keys, entry, key path, so no secret may be
        // reported.
        EXPECT_TRUE(read.secrets.empty());
    }
    // The general reader ends the input at a NUL byte between tokens.
    for (const std::string_view text : {std::string_view("1\0?8", 4), std::string_view("{} \0{", 5)}) {
        // The views are given explicit lengths, 4 and 5, so that the bytes after the NUL reach
        // both readers; a plain C string would end before them.
        EXPECT_EQ(parseSecretJson(text, keyOfAnEntry).value, parseJson(text));
    }
    // Besides broken syntax, the list holds a number beyond the range of a double, lone surrogate
    // escapes and an unescaped control character. The invalid UTF-8 is an overlong form, an
    // encoded surrogate, a code point above U+10FFFF and a cut sequence.
    const char* refused[] = {
        "",
        "{",
        "[1,]",
        R"({"a" 1})",
        R"({"a":1,})",
        "[01]",
        "[1e400]",
        "[+1]",
        "[.5]",
        "[tru]",
        "[1]x",
        "\"\\x\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\u12\"",
        "\"a\x01\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\"",
        "\"open",
        "[1] [2]",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { parseJson(text); }, "Invalid JSON");
        test::expectError<FormatError>([&] { parseSecretJson(text, keyOfAnEntry); }, "Invalid JSON");
    }
}

TEST(SecretJson, NestsAsDeepAsTheGeneralReader) {
    // A depth of 2 gives "[[]]". The limit itself must be accepted and one level more refused.
    const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') +
                                               std::string(static_cast<std::size_t>(depth), ']'); };
    EXPECT_EQ(parseSecretJson(nested(kMaxJsonDepth), keyOfAnEntry).value, parseJson(nested(kMaxJsonDepth)));
    test::expectError<FormatError>([&] { parseSecretJson(nested(kMaxJsonDepth + 1), keyOfAnEntry); },
                                   "Invalid JSON");
}

// Secrets come out of the map, null in their places, and go back in when
// written: the text is the one the general writer makes with them in place.
TEST(SecretJson, SecretsLeaveTheMapAndComeBackInTheirPlaces) {
    const std::string text =
        R"({"generation":2,"keys":[{"key":"{\"signing\":\"AA==\"}","created":"t"},{"key":5},{"key":"b\u00e9"}]})";
    const SecretJsonDocument read = parseSecretJson(text, keyOfAnEntry);
    // The second entry matches the path but holds the number 5, so it stays in the value: only
    // text is taken out as a secret.
    const Value expected = parseJson(
        R"({"generation":2,"keys":[{"key":null,"created":"t"},{"key":5},{"key":null}]})");
    EXPECT_EQ(read.value, expected);
    ASSERT_EQ(read.secrets.size(), 2u);
    EXPECT_EQ(read.secrets[0].path, (SecretPath{"keys", "0", "key"}));
    // The secret is held unescaped, so its inner quotes have lost their backslashes; the writer
    // has to escape them again.
    EXPECT_EQ(read.secrets[0].view(), R"({"signing":"AA=="})");
    EXPECT_EQ(read.secrets[1].path, (SecretPath{"keys", "2", "key"}));
    EXPECT_EQ(read.secrets[1].view(), "b\xC3\xA9");

    EXPECT_EQ(textOf(toSecretJsonText(read.value, read.secrets)), toJsonText(parseJson(text)));
    // Without the secrets the writer leaves the nulls standing.
    EXPECT_EQ(textOf(toSecretJsonText(read.value, {})), toJsonText(expected));
}

TEST(SecretJson, AMemberNamedAgainTakesItsSecretsAlong) {
    const SecretJsonDocument read =
        parseSecretJson(R"({"keys":[{"key":"first"}],"keys":[{"key":"second"},{"key":1}]})", keyOfAnEntry);
    // The second "keys" replaces the first, and the secret found under the first must go with it.
    // Otherwise two secrets would claim the path keys, 0, key.
    ASSERT_EQ(read.secrets.size(), 1u);
    EXPECT_EQ(read.secrets[0].view(), "second");
    const SecretJsonDocument replaced = parseSecretJson(R"({"keys":[{"key":"first","key":7}]})", keyOfAnEntry);
    EXPECT_TRUE(replaced.secrets.empty());
    EXPECT_EQ(replaced.value, parseJson(R"({"keys":[{"key":7}]})"));
}

TEST(SecretJson, RefusesWhatHasNoJsonFormAndASecretWithoutAPlace) {
    const Value map(ValueMap{{"keys", ValueList{Value(ValueMap{{"key", Value()}})}}});
    SecretMembers astray;
    // The list has one entry, at position 0, so position 1 leads nowhere. The writer reports this
    // instead of dropping the secret silently.
    astray.emplace_back(SecretPath{"keys", "1", "key"}, secretOf("lost"));
    test::expectError<ArgumentError>([&] { toSecretJsonText(map, astray); }, "Secret member without a place");
    SecretMembers root;
    // An empty path would mean the whole document, which is not a place for a secret either.
    root.emplace_back(SecretPath{}, secretOf("root"));
    test::expectError<ArgumentError>([&] { toSecretJsonText(map, root); }, "Secret member without a place");
    test::expectError<ArgumentError>([&] { toSecretJsonText(Value(Bytes{1}), {}); }, "Cannot convert bytes to JSON");
    test::expectError<ArgumentError>([&] { toSecretJsonText(Value(std::string("\xFF")), {}); },
                                     "Cannot convert invalid UTF-8 text to JSON");
    test::expectError<ArgumentError>([&] { toSecretJsonText(Value(ValueMap{{Value(1), Value(2)}}), {}); },
                                     "Cannot convert a map with a non-text key to JSON");
}

TEST(SecretJson, PlacesMoveAndCopyWithTheirSecrets) {
    SecretMembers secrets;
    secrets.emplace_back(SecretPath{"discovery", "keys", "0", "key"}, secretOf("a"));
    secrets.emplace_back(SecretPath{"other", "x"}, secretOf("b"));
    const SecretMembers under = secretsUnder(secrets, {"discovery"});
    ASSERT_EQ(under.size(), 1u);
    EXPECT_EQ(under[0].path, (SecretPath{"keys", "0", "key"}));
    // secretsUnder strips the prefix and secretsAt puts it back, so the two together give the
    // original member.
    EXPECT_EQ(secretsAt(under, {"discovery"})[0], secrets[0]);
    SecretMembers fresh;
    // The new members carry their full path, prefix included, unlike those that secretsUnder
    // returns.
    fresh.emplace_back(SecretPath{"discovery", "keys", "0", "key"}, secretOf("c"));
    replaceSecretsUnder(secrets, {"discovery"}, std::move(fresh));
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(findSecret(secrets, {"other", "x"})->view(), "b");
    EXPECT_EQ(findSecret(secrets, {"discovery", "keys", "0", "key"})->view(), "c");
    const SecretMember copied = secrets[0];
    EXPECT_EQ(copied, secrets[0]);
    // A copy has a buffer of its own, so it does not depend on the life of the original.
    EXPECT_NE(copied.text.data(), secrets[0].text.data());
}

}  // namespace
}  // namespace ulvox
