/*
 * Pins the stored text of a consent decision for one account, local persona and peer, in both
 * directions. Hand-written texts for acceptance and refusal are checked against the writer, then
 * fed back through the reader. Altered copies of them, along with a few malformed texts, must then
 * be refused, each with its expected message. The shared pair and texts are constants, so the
 * tests need no order.
 */
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

using test::expectError;

// Three different letters make a swapped field visible and let replaced() hit exactly the one
// meant.
const std::string kAccount(64, 'a');
const std::string kLocal(64, 'b');
const std::string kRemote(64, 'c');
const BitchatConsentPair kPair{kAccount, kLocal, kRemote};

// Written by hand, so that the writer cannot agree with itself.
const std::string kAcceptedText = R"({"version":1,"account":")" + kAccount + R"(","localNoise":")" + kLocal +
                                  R"(","remoteNoise":")" + kRemote + R"(","accepted":true})";
// One byte longer than the accepted text, since "false" has five letters and "true" four; the size
// cases below build on this.
const std::string kRefusedText = R"({"version":1,"account":")" + kAccount + R"(","localNoise":")" + kLocal +
                                 R"(","remoteNoise":")" + kRemote + R"(","accepted":false})";

TEST(BitchatConsentRecord, WritesTheCompactTextOfThePair) {
    EXPECT_EQ(BitchatConsentRecord::encode(kPair, true), kAcceptedText);
    EXPECT_EQ(BitchatConsentRecord::encode(kPair, false), kRefusedText);
    // The peer is missing from the namespace and serves as the record id, so one persona's records
    // for different peers share a namespace.
    EXPECT_EQ(BitchatConsentRecord::nameSpace(kPair), "bitchat_private_consent_v1:" + kAccount + ":" + kLocal);
    EXPECT_EQ(BitchatConsentRecord::recordId(kPair), kRemote);
    EXPECT_TRUE(BitchatConsentRecord::decode(kPair, kAcceptedText));
    // A stored refusal is a valid record: it reads as false and does not throw.
    EXPECT_FALSE(BitchatConsentRecord::decode(kPair, kRefusedText));
}

struct RefusedRecord {
    const char* name;
    std::string text;
    const char* message;
};

// Changes the first match only. If `from` is absent, find gives npos and replace throws
// std::out_of_range, so a mistyped case cannot pass unaltered.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(BitchatConsentRecord, RefusesEveryTextThatIsNotExactlyThePairsRecord) {
    // Length separates similar cases: the added space brings the accepted text just to the
    // refusal's length, giving kUnknown, while the extra member adds six bytes, five past it,
    // giving kOversized.
    const std::vector<RefusedRecord> cases{
        {"another local persona", replaced(kAcceptedText, kLocal, std::string(64, 'd')),
         BitchatConsentRecord::kUnknown},
        {"another peer", replaced(kAcceptedText, kRemote, std::string(64, 'e')), BitchatConsentRecord::kUnknown},
        {"another account", replaced(kAcceptedText, kAccount, std::string(64, 'f')),
         BitchatConsentRecord::kUnknown},
        {"accepted written as 1", replaced(kAcceptedText, "true", "1"), BitchatConsentRecord::kUnavailable},
        {"accepted written as a text", replaced(kAcceptedText, "true", "\"t\""),
         BitchatConsentRecord::kUnavailable},
        {"no accepted member", replaced(kAcceptedText, R"(,"accepted":true)", ""),
         BitchatConsentRecord::kUnavailable},
        {"members reordered",
         R"({"accepted":true,"version":1,"account":")" + kAccount + R"(","localNoise":")" + kLocal +
             R"(","remoteNoise":")" + kRemote + R"("})",
         BitchatConsentRecord::kUnknown},
        {"another version", replaced(kAcceptedText, R"("version":1)", R"("version":2)"),
         BitchatConsentRecord::kUnknown},
        {"spacing", replaced(kAcceptedText, R"("accepted":true)", R"("accepted": true)"),
         BitchatConsentRecord::kUnknown},
        {"another member for the version", replaced(kAcceptedText, R"("version":1)", R"("versiom":1)"),
         BitchatConsentRecord::kUnknown},
        {"an extra member", replaced(kAcceptedText, R"({"version")", R"({"x":0,"version")"),
         BitchatConsentRecord::kOversized},
        {"one byte longer than the refusal", kRefusedText + " ", BitchatConsentRecord::kOversized},
        {"oversized junk", std::string(4096, '{'), BitchatConsentRecord::kOversized},
        {"not JSON", "{\"accepted\":true", BitchatConsentRecord::kUnavailable},
        {"an array", "[true]", BitchatConsentRecord::kUnavailable},
        {"empty", "", BitchatConsentRecord::kUnavailable},
    };
    for (const auto& refused : cases) {
        // The cases share one assertion line, so the trace tells which one failed.
        SCOPED_TRACE(refused.name);
        expectError<FormatError>([&] { BitchatConsentRecord::decode(kPair, refused.text); }, refused.message);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
