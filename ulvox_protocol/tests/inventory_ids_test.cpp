/*
 * Checks the compact text forms of identifiers and labels: packed inventories, pairing session
 * ids, tokens and domain labels. An inventory packs up to 24 identifiers of 18 bytes each into one
 * base64 text, and unpacking must return the same list or raise a FormatError. The inventory tests
 * build on deterministic identifiers, while session ids and tokens are freshly generated and
 * checked for form and difference. The label tests rebuild the constants from their parts, so a
 * constant and its description cannot drift apart unnoticed.
 */
#include "ulvox_protocol/inventory_ids.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/domain_labels.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

using test::expectError;

// Identifier number n: 18 distinct bytes, so a swapped or dropped one shows.
std::string inventoryId(std::size_t n) {
    Bytes bytes(InventoryIds::kIdBytes);
    // The cast keeps the low 8 bits: number 0 starts F0, F7, FE, 05, and number 1 starts with 0F.
    // Steps of 7 do not repeat a value within 18 bytes, and the factor 31 shifts the whole row for
    // the next identifier.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + 0xF0);
    return base64UrlEncode(bytes);
}

std::vector<std::string> inventoryIds(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < count; ++n) ids.push_back(inventoryId(n));
    return ids;
}

TEST(InventoryIds, RecognisesTheIdentifierForm) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Exactly 24 characters are needed, so 23 and 25 fail. The other near misses have the right
    // length and differ only in a last character outside the URL-safe alphabet.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWX", true},  {"abcdefghijklmnopqrstuvwx", true},
        {"0123456789_-0123456789_-", true},  {"ABCDEFGHIJKLMNOPQRSTUVW", false},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", false}, {"ABCDEFGHIJKLMNOPQRSTUVW+", false},
        {"ABCDEFGHIJKLMNOPQRSTUVW/", false}, {"ABCDEFGHIJKLMNOPQRSTUVW=", false},
        {"ABCDEFGHIJKLMNOPQRSTUVW ", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(InventoryIds::isValid(c.text), c.valid) << c.text;
}

TEST(InventoryIds, PacksTheLargestInventoryIntoItsLargestText) {
    const auto packed = InventoryIds::pack(inventoryIds(24));
    // 24 identifiers of 18 bytes are 432 bytes, and base64 turns each 3 bytes into 4 characters:
    // 576. As 432 is divisible by 3, no padding appears.
    EXPECT_EQ(packed.size(), 576u);
    EXPECT_EQ(packed.find('='), std::string::npos);
    EXPECT_TRUE(decodeCanonicalBase64(packed));
}

TEST(InventoryIds, PackingRefusesTooManyOrMalformedIdentifiers) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        const char* message;
    };
    // The bad identifier is placed between two good ones, so a check of just the first or last
    // entry would miss it.
    auto withBad = [](std::string bad) {
        auto ids = inventoryIds(3);
        ids[1] = std::move(bad);
        return ids;
    };
    // The "+" and "==" cases are cut so that they still have 24 characters; they fail by their
    // alphabet and not by their length.
    const Case cases[] = {
        {"25 identifiers", inventoryIds(25), "Inventory limit exceeded"},
        {"23 characters", withBad(inventoryId(1).substr(1)), "Invalid inventory ID"},
        {"contains +", withBad("+" + inventoryId(1).substr(1)), "Invalid inventory ID"},
        {"padded", withBad(inventoryId(1).substr(2) + "=="), "Invalid inventory ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { InventoryIds::pack(c.ids); }, c.message);
    }
}

TEST(InventoryIds, UnpackingRefusesAnythingButThePackedForm) {
    // Takes a correct packed text and swaps in the URL-safe characters. The first identifier
    // starts F0 F7 FE, which packs to "8Pf+" and becomes "8Pf-" here.
    const std::string urlSafe = [] {
        auto text = InventoryIds::pack(inventoryIds(2));
        for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    }();
    // If the sample held neither + nor /, the replacement would change nothing and the URL-safe
    // case below would test a valid text.
    ASSERT_NE(urlSafe, InventoryIds::pack(inventoryIds(2))) << "the sample must contain + or /";
    struct Case {
        const char* name;
        Value packed;
        const char* message;
    };
    // 577 is one character above the largest packed text. The 17 bytes are valid base64 but no
    // multiple of 18, so they fail at the length step. The URL-safe text is also expected to fail
    // there and not as invalid base64.
    const Case cases[] = {
        {"577 characters", Value(std::string(577, 'A')), "Invalid packed inventory"},
        {"a number", Value(42), "Invalid packed inventory"},
        {"null", Value(), "Invalid packed inventory"},
        {"bytes", Value(Bytes(18)), "Invalid packed inventory"},
        {"not base64", Value("A"), "Invalid base64"},
        {"base64 of 17 bytes", Value(base64Encode(Bytes(17, 0xAB))), "Invalid packed inventory length"},
        {"URL-safe alphabet", Value(urlSafe), "Invalid packed inventory length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { InventoryIds::unpack(c.packed); }, c.message);
    }
}

TEST(InventoryIds, RoundTripsOrderAndDuplicates) {
    // The third list repeats identifiers 3 and 1 out of order: packing must neither sort nor
    // merge, since the result is compared as a sequence.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {inventoryId(7)},
        {inventoryId(3), inventoryId(1), inventoryId(3), inventoryId(2), inventoryId(1)},
        inventoryIds(24),
    };
    for (const auto& ids : lists) {
        const auto packed = InventoryIds::pack(ids);
        EXPECT_EQ(InventoryIds::unpack(Value(packed)), ids) << packed;
    }
    EXPECT_EQ(InventoryIds::pack({}), "");
}

TEST(MeshPairing, SessionIdsAre32UrlSafeCharactersAndDiffer) {
    const auto first = MeshPairing::newSessionId();
    const auto second = MeshPairing::newSessionId();
    for (const auto& id : {first, second}) {
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << id;
        // 24 bytes fill 32 base64 characters exactly, which is why no padding has to be allowed
        // above.
        EXPECT_EQ(base64Decode(id).size(), 24u);
    }
    EXPECT_NE(first, second);
}

TEST(Tokens, NewTokensHaveTheTokenFormAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto token = newToken();
        EXPECT_TRUE(isToken(token)) << token;
        // A token also serves as an inventory identifier, so the two forms must stay compatible.
        EXPECT_TRUE(InventoryIds::isValid(token)) << token;
        EXPECT_EQ(base64Decode(token).size(), kTokenBytes);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);
    // A session id has 32 characters, so it cannot pass for a token even though it uses the same
    // alphabet.
    EXPECT_FALSE(isToken(MeshPairing::newSessionId()));
}

TEST(DomainLabels, ConstantsFollowTheLabelForm) {
    struct Case {
        std::string_view constant;
        const char* purpose;
        std::uint32_t version;
        bool followedByText;
    };
    // Versions and purposes are spelled out here, so raising the version of a constant requires
    // changing its row as well.
    const Case cases[] = {
        {labels::kPrivateSealed, "private/sealed", 4, false},
        {labels::kPrivateSigned, "private/signed", 4, true},
        {labels::kGroupSealed, "group/sealed", 1, false},
        {labels::kGroupMedia, "group/media", 1, false},
        {labels::kPrivateRoomRotationKey, "private-room/rotation/key", 1, false},
        {labels::kNoisePrologue, "noise", 4, true},
        {labels::kIdentityAssertion, "identity", 4, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labels::domainLabel(c.purpose, c.version, c.followedByText), c.constant);
    }
    // Spells out the whole form once: the prefix, the purpose, then "v" and the version, here with
    // two digits.
    EXPECT_EQ(labels::domainLabel("sos/point", 12), "ulvox/sos/point/v12");
}

TEST(DomainLabels, RefusesPurposesOfAnotherForm) {
    // Covers an empty purpose, empty segments, a hyphen at the end of a word, capitals, blanks and
    // colons. A hyphen inside a word is fine, as in "private-room/rotation/key" above.
    for (const char* purpose : {"", "/group", "group/", "group//media", "group-/media", "Group", "group media",
                                "group:media", "group/v1:"}) {
        SCOPED_TRACE(purpose);
        test::expectError<ArgumentError>([&] { labels::domainLabel(purpose, 1); }, "Invalid domain label purpose");
    }
}

}  // namespace
}  // namespace ulvox
