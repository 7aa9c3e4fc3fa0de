// The stored request and notice: what a damaged or foreign record does at
// the readers, the bounds a load keeps, and the per-group post token.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/status/safety_status_records.h"

namespace ulvox::test {
namespace {

using namespace ulvox::safety;

const std::string kToken = "tok1AAAAAAAAAAAAAAAAAAAA";

// Builds a stored request from raw JSON fragments, so a text has to bring its own quotes and a
// case can pass 5 where a string belongs. The names include zz, which no test here makes a target.
std::string request(const std::string& targets, const std::string& text = "\"safe\"",
                    const std::string& created = "\"2026-03-01T10:00:00.000Z\"",
                    const std::string& token = "\"" + kToken + "\"") {
    return "{\"owner\":\"me\",\"token\":" + token + ",\"created\":" + created + ",\"text\":" + text +
           ",\"targets\":" + targets + ",\"names\":{\"g1\":\"Family\",\"zz\":\"Other\"}}";
}

// targetsOf(2) gives {"g0":1,"g1":1}: distinct ids, so the number of entries is the number of
// targets.
std::string targetsOf(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::string("\"g") + std::to_string(i) + "\":1";
    return text + "}";
}

TEST(SafetyRecordsTest, ARequestReadsBackAsWrittenKeepingOnlyTheAddressedNames) {
    const SafetyRequest read = parseSafetyRequest(request("{\"g1\":3,\"g2\":0}"));
    EXPECT_EQ(read.owner, "me");
    EXPECT_EQ(read.text, "safe");
    ASSERT_EQ(read.targets.size(), 2u);
    EXPECT_EQ(read.targets[0], (SafetyTarget{"g1", 3}));
    // Epoch 0 is valid; the refused cases below start at -1.
    EXPECT_EQ(read.targets[1], (SafetyTarget{"g2", 0}));
    EXPECT_EQ(read.nameOf("g1"), "Family");
    EXPECT_EQ(read.nameOf("zz"), std::nullopt);
    // A restart has only the stored text to go on, so writing a request and parsing it again must
    // give an equal one.
    EXPECT_EQ(parseSafetyRequest(safetyRequestJson(read)), read);
}

TEST(SafetyRecordsTest, AnUnreadableRequestIsRefused) {
    const std::string longText = "\"" + std::string(2049, 'a') + "\"";
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"not JSON", "{"},
        {"a list", "[]"},
        {"no created", "{\"owner\":\"me\",\"token\":\"" + kToken + "\",\"text\":\"x\",\"targets\":{}}"},
        {"a created that is no time", request("{}", "\"safe\"", "\"yesterday\"")},
        {"a short token", request("{}", "\"safe\"", "\"2026-03-01T10:00:00Z\"", "\"abc\"")},
        {"a text of 2049 bytes", request("{}", longText)},
        {"a text that is a number", request("{}", "5")},
        {"33 targets", request(targetsOf(33))},
        {"a negative epoch", request("{\"g1\":-1}")},
        {"a real epoch", request("{\"g1\":1.5}")},
        {"targets as a list", request("[\"g1\"]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner catch checks the message and rethrows, so the outer check still sees the type.
        // An exception of another type passes the inner catch by and fails the outer check.
        EXPECT_THROW(
            {
                try {
                    parseSafetyRequest(c.json);
                } catch (const FormatError& error) {
                    EXPECT_STREQ(error.what(), kInvalidSavedRequest);
                    throw;
                }
            },
            FormatError);
    }
    // The bounds themselves load.
    EXPECT_EQ(parseSafetyRequest(request(targetsOf(32), "\"" + std::string(2048, 'a') + "\"")).targets.size(), 32u);
}

TEST(SafetyRecordsTest, ANoticeKeepsThirtyTwoTextsAndOnlyAnExactTrueExpiry) {
    // Forty texts and a number go in, and n0 to n31 come out: an overlong list is cut from the
    // end, where a request with 33 targets is refused whole. The string "true" does not count as
    // expired.
    std::string many = "{\"groups\":[";
    for (int i = 0; i < 40; ++i) many += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\"";
    many += ",5],\"expired\":\"true\"}";
    const SafetyNotice notice = parseSafetyNotice(many);
    EXPECT_EQ(notice.groups.size(), 32u);
    EXPECT_EQ(notice.groups.front(), "n0");
    EXPECT_FALSE(notice.expired);
    // A missing group list reads as empty, but one of the wrong type is refused.
    EXPECT_EQ(parseSafetyNotice("{\"expired\":true}"), (SafetyNotice{{}, true}));
    EXPECT_EQ(parseSafetyNotice(safetyNoticeJson({{"A", "B"}, true})), (SafetyNotice{{"A", "B"}, true}));
    EXPECT_THROW(parseSafetyNotice("{\"groups\":\"A\"}"), FormatError);
    EXPECT_THROW(parseSafetyNotice("null"), FormatError);
}

TEST(SafetyRecordsTest, TheGroupTokenIsTheDigestOfTheRequestTokenAndTheGroup) {
    // SHA-256("tok1AAAAAAAAAAAAAAAAAAAA:g1"), first 18 bytes, base64url.
    EXPECT_EQ(safetyGroupToken(kToken, "g1"), "Hwbokvrc-TLh5O8hkBq6hVCM");
    EXPECT_NE(safetyGroupToken(kToken, "g2"), safetyGroupToken(kToken, "g1"));
}

}  // namespace
}  // namespace ulvox::test
