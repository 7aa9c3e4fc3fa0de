#include "ulvox_protocol/json_plain_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The quick reader takes its plain subset and answers what the general
// reader answers, member order included.
TEST(JsonPlainReader, TakesThePlainSubsetAsTheGeneralReaderReadsIt) {
    const std::vector<std::string> texts = {
        R"({"type":"text","payload":{"uniqueId":"a1","message":"hi","count":3,"seen":false,"gone":null}})",
        " \t\r\n{ \"b\" : [ 1 , -2 , 0 , -0 , true , [ ] , { } ] , \"a\" : \"\" } \n",
        R"(["esc \" \\ \/ \b \f \n \r \t end"])",
        "\"gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80 and a long run of plain text past a word\"",
        "123456789012345678",
        "-123456789012345678",
        "true",
        "null",
        R"({"z":1,"y":2,"x":{"w":[{"v":"u"}]}})",
        "[\"" + std::string(100, 'x') + "\\n" + std::string(9, 'y') + "\xC3\xA9\"]",
        nested(32),
    };
    for (const auto& text : texts) {
        const auto quick = readPlainJson(text);
        ASSERT_TRUE(quick.has_value()) << text;
        EXPECT_EQ(*quick, parseJson(text)) << text;
    }
}

// Whatever lies outside the subset is left to the general reader, so that
// every refusal and every subtle rule is the general reader's own.
TEST(JsonPlainReader, LeavesEverythingElseToTheGeneralReader) {
    const std::vector<std::string> texts = {
        // The general reader takes these, by rules of its own.
        "1.5", "1e3", "-0.0", "1234567890123456789", "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
        R"({"a":1,"a":2})", "\xEF\xBB\xBF{}", nested(33),
        // And refuses these.
        "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "-", "+1", "1x", "tru", "nul",
        "\"open", "\"tab\there\"", std::string("\"nul\0byte\"", 10), "\"\\x\"", "\"\xC3\"", "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "[] []", "{} x", nested(70),
        "\"" + std::string(20, 'a') + "\xFF" + std::string(20, 'b') + "\"",
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(readPlainJson(text).has_value()) << text;
        std::optional<Value> general;
        std::string refusal;
        try {
            general = parseJson(text);
        } catch (const FormatError& error) {
            refusal = error.what();
        }
        if (general) {
            EXPECT_EQ(parseJsonQuickly(text), *general) << text;
        } else {
            expectError<FormatError>([&] { (void)parseJsonQuickly(text); }, refusal);
        }
    }
}

}  // namespace
}  // namespace ulvox
