/*
 * Exercises MeshIdentity through fixed seeds, so that identifiers, keys and exported texts can be
 * compared exactly. An identity is built from a signing seed and a recipient key; its identifier
 * and public key map derive from these, while metadata is a separate map that travels with the
 * exported secret. The tests follow that material through signing and verification, through export
 * to JSON text and back, and through copies and moves. Failures come in two styles: verifyBytes
 * answers false, whereas construction, restore and publicId throw typed errors whose messages are
 * checked too.
 */
#include "ulvox_protocol/mesh_identity.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

using test::expectError;
using test::errorOf;
using test::flipBit;

// Counts upward from first, one step per byte, so pattern(32, 0x10) gives 0x10 to 0x2f. The cast
// wraps past 0xff back to 0. Neighbouring start values give patterns that differ in every
// position.
Bytes pattern(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// GoogleTest builds a new fixture object for each TEST_F, so a test may change the metadata of
// m_identity or move from it without affecting the others.
class MeshIdentityTest : public ::testing::Test {
protected:
    const Bytes m_seed = pattern(32, 0x10);
    const Bytes m_recipientKey = pattern(32, 0x80);
    // Must stay declared after the two byte members: C++ initialises members in declaration order,
    // and this initialiser reads both.
    MeshIdentity m_identity = MeshIdentity::fromPrivateSeeds(m_seed, m_recipientKey);
};

TEST_F(MeshIdentityTest, IdentifierIsTheSha256OfTheSigningKey) {
    // SHA-256 of the bytes 0x00..0x1f, computed outside this code base.
    const ValueMap keys{{"signing", base64Encode(pattern(32, 0))}, {"recipient", base64Encode(pattern(32, 0))}};
    EXPECT_EQ(MeshIdentity::publicId(keys), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");

    // An identifier computed from the public map alone must equal the one the identity reports, so
    // a holder of the public keys can derive it without any private part.
    EXPECT_EQ(MeshIdentity::publicId(m_identity.publicKeys()), m_identity.id());
    EXPECT_EQ(m_identity.id(), hexEncode(crypto::sha256(m_identity.signingKeyPair().publicKey)));
    EXPECT_EQ(m_identity.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    // A 32-byte digest at two hex digits per byte gives 64 characters.
    EXPECT_EQ(m_identity.id().size(), 64u);
}

TEST_F(MeshIdentityTest, PublicKeysAreTheBase64OfBothPublicKeys) {
    const auto keys = m_identity.publicKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(base64Decode(keys.get("signing").asText()), m_identity.signingKeyPair().publicKey);
    EXPECT_EQ(base64Decode(keys.get("recipient").asText()), m_identity.recipientKeyPair().publicKey);
    // Padded base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11
    // groups, hence 44.
    EXPECT_EQ(keys.get("signing").asText().size(), 44u);
    EXPECT_EQ(keys.get("recipient").asText().size(), 44u);
}

TEST_F(MeshIdentityTest, PrivateSeedsDetermineTheIdentity) {
    const auto again = MeshIdentity::fromPrivateSeeds(m_seed, m_recipientKey);
    EXPECT_EQ(again.id(), m_identity.id());
    EXPECT_EQ(again.publicKeys(), m_identity.publicKeys());
    // Only the recipient key changes here. The identifier hashes the signing key alone, so it
    // stays the same while the public key map differs.
    const auto otherRecipient = MeshIdentity::fromPrivateSeeds(m_seed, pattern(32, 0x81));
    EXPECT_EQ(otherRecipient.id(), m_identity.id());
    EXPECT_NE(otherRecipient.publicKeys(), m_identity.publicKeys());
    EXPECT_NE(MeshIdentity::fromPrivateSeeds(pattern(32, 0x11), m_recipientKey).id(), m_identity.id());
}

TEST_F(MeshIdentityTest, FromPrivateSeedsRefusesOtherSizes) {
    // All pairs but the last two vary by one byte from 32 in a single position; the last two try
    // an empty and a doubled seed. The other half always has the right size, so the refusal can
    // come only from the odd one.
    const std::pair<std::size_t, std::size_t> sizes[] = {{31, 32}, {32, 31}, {33, 32}, {32, 33}, {0, 32}, {64, 32}};
    for (const auto& [seedSize, recipientSize] : sizes) {
        SCOPED_TRACE(std::to_string(seedSize) + " / " + std::to_string(recipientSize));
        // The init captures give the structured bindings names of their own, since C++17 does not
        // let a lambda capture a structured binding directly.
        expectError<FormatError>(
            [&seedSize = seedSize, &recipientSize = recipientSize] {
                MeshIdentity::fromPrivateSeeds(pattern(seedSize, 1), pattern(recipientSize, 2));
            },
            "Invalid identity");
    }
}

TEST_F(MeshIdentityTest, CreateMakesFreshIdentitiesWithEmptyMetadata) {
    const auto first = MeshIdentity::create();
    const auto second = MeshIdentity::create();
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(first.publicKeys().get("recipient"), second.publicKeys().get("recipient"));
    EXPECT_TRUE(first.metadata().empty());
    EXPECT_TRUE(MeshIdentity::verify("hello", first.sign("hello"), first.publicKeys()));
}

TEST_F(MeshIdentityTest, SignAndSignBytesAgreeAndBothVerify) {
    // UTF-8 with two-byte and four-byte characters, so the text and byte routes must agree on more
    // than ASCII. The space after \x9F also ends that escape; a d directly behind it would be read
    // as another hex digit.
    const std::string text = "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x91\x8B";
    const auto textSignature = m_identity.sign(text);
    const auto byteSignature = m_identity.signBytes(asBytes(text));
    // A 64-byte signature fills 21 groups of 3 and starts a 22nd, so its base64 has 22 * 4 = 88
    // characters.
    EXPECT_EQ(textSignature.size(), 88u);
    EXPECT_EQ(base64Decode(textSignature).size(), 64u);
    // Ed25519 is deterministic: both name the same bytes, so they are equal.
    EXPECT_EQ(textSignature, byteSignature);
    const auto keys = m_identity.publicKeys();
    for (const auto& signature : {textSignature, byteSignature}) {
        EXPECT_TRUE(MeshIdentity::verify(text, signature, keys));
        EXPECT_TRUE(MeshIdentity::verifyBytes(asBytes(text), signature, keys));
    }
}

TEST_F(MeshIdentityTest, VerifyBytesAnswersFalseForEveryFailure) {
    const Bytes message = toBytes("message");
    const auto signature = m_identity.signBytes(message);
    const auto keys = m_identity.publicKeys();
    // Works on a copy of the key map, so each case replaces the signing entry without disturbing
    // keys, which later cases use unchanged.
    auto withSigning = [&](Value signing) {
        ValueMap changed = keys;
        changed.set("signing", std::move(signing));
        return changed;
    };
    const auto signatureBytes = base64Decode(signature);
    struct Case {
        const char* name;
        std::string signature;
        ValueMap keys;
        Bytes message;
    };
    // Each case spoils one input and keeps the rest valid. The raw-bytes key is the right key in
    // the wrong kind of value, and the 65-byte signature is the valid one plus a zero byte, so a
    // check that merely cut it to 64 bytes would wrongly accept it.
    const Case cases[] = {
        {"no signing key", signature, ValueMap{{"recipient", keys.get("recipient")}}, message},
        {"signing key of 33 bytes", signature, withSigning(base64Encode(pattern(33, 1))), message},
        {"signing key of 31 bytes", signature, withSigning(base64Encode(pattern(31, 1))), message},
        {"signing key not a text", signature, withSigning(Value(m_identity.signingKeyPair().publicKey)), message},
        {"signing key not base64", signature, withSigning("not base64!"), message},
        {"someone else's key", signature, MeshIdentity::create().publicKeys(), message},
        {"signature not base64", "***", keys, message},
        {"signature of 63 bytes", base64Encode(ByteView(signatureBytes).first(63)), keys, message},
        {"signature of 65 bytes", base64Encode(concat({signatureBytes, Bytes{0}})), keys, message},
        {"empty signature", "", keys, message},
        {"signature over other bytes", m_identity.signBytes(toBytes("massage")), keys, message},
        {"message altered", signature, keys, toBytes("message!")},
    };
    // The untouched inputs have to verify first; otherwise a verifyBytes that always answered
    // false would pass every case below.
    ASSERT_TRUE(MeshIdentity::verifyBytes(message, signature, keys));
    for (const auto& c : cases) {
        EXPECT_FALSE(MeshIdentity::verifyBytes(c.message, c.signature, c.keys)) << c.name;
    }
}

TEST_F(MeshIdentityTest, RestoreOfTheExportGivesTheSameIdentity) {
    m_identity.metadata().set("groupCapabilities", ValueMap{{"version", 2}, {"media", ValueList{"photo", "voice"}}});
    m_identity.metadata().set("browserOriginContact", "https://example.test");
    // Mixes a fraction, a negative integer, a boolean and a null, so the round trip must preserve
    // the kind of each value as well as nested maps and lists.
    m_identity.metadata().set("weights", ValueList{1.5, -3, true, nullptr});

    const auto restored = MeshIdentity::restore(m_identity.exportSecret());
    EXPECT_EQ(restored.id(), m_identity.id());
    EXPECT_EQ(restored.publicKeys(), m_identity.publicKeys());
    EXPECT_EQ(restored.metadata(), m_identity.metadata());
    // Signing with the restored identity and verifying with the original's keys shows that the
    // private signing half came back, which comparing public keys would not.
    EXPECT_TRUE(MeshIdentity::verify("after restore", restored.sign("after restore"), m_identity.publicKeys()));
    EXPECT_TRUE(sameBytes(restored.recipientKeyPair().privateKey.view(), m_recipientKey));
}

TEST_F(MeshIdentityTest, ExportedSecretHasExactlyItsThreeMembersInOrder) {
    m_identity.metadata().set("own", 1);
    // ordered_json keeps members as they stand in the text, while the default nlohmann::json sorts
    // them by key and would hide a wrong order. Naming b before a makes sorting visible in the
    // metadata as well.
    const auto secret = nlohmann::ordered_json::parse(m_identity.exportSecretWithMetadata({{"b", 1}, {"a", "x"}}));
    ASSERT_TRUE(secret.is_object());
    std::vector<std::string> members;
    for (auto it = secret.begin(); it != secret.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"signing", "recipient", "metadata"}));
    // The secret carries the private seed itself, from which the public key is derived again on
    // restore.
    EXPECT_EQ(secret["signing"].get<std::string>(), base64Encode(m_seed));
    EXPECT_EQ(secret["recipient"].get<std::string>(), base64Encode(m_recipientKey));
    // The given map, in its own order, not the identity's metadata.
    EXPECT_EQ(secret["metadata"].dump(), R"({"b":1,"a":"x"})");
    // The text is what a JSON writer makes of the same tree.
    nlohmann::ordered_json expected;
    expected["signing"] = base64Encode(m_seed);
    expected["recipient"] = base64Encode(m_recipientKey);
    expected["metadata"] = nlohmann::ordered_json{{"own", 1}};
    // Compares whole texts, so spacing and member order count. It also shows that the earlier
    // export with a given map left the identity's own metadata in place.
    EXPECT_EQ(m_identity.exportSecret(), expected.dump());
}

TEST_F(MeshIdentityTest, ExportWithEmptyMetadataWritesAnEmptyObject) {
    const auto secret = nlohmann::ordered_json::parse(m_identity.exportSecret());
    // Checked separately because empty() is also true for a JSON null.
    EXPECT_TRUE(secret["metadata"].is_object());
    EXPECT_TRUE(secret["metadata"].empty());
}

TEST_F(MeshIdentityTest, ExportRefusesMetadataWithoutAJsonForm) {
    // Raw bytes are a valid metadata value in memory but have no JSON counterpart, so the export
    // throws instead of choosing an encoding.
    expectError<ArgumentError>([&] { m_identity.exportSecretWithMetadata({{"raw", Bytes{1, 2}}}); },
                               "Cannot convert bytes to JSON");
}

TEST_F(MeshIdentityTest, RestoreIgnoresMetadataThatIsNotAnObject) {
    const auto base = nlohmann::ordered_json::parse(m_identity.exportSecret());
    const nlohmann::ordered_json notObjects[] = {nlohmann::ordered_json::array({1, 2}), "text", 7, nullptr, true};
    for (const auto& metadata : notObjects) {
        // A fresh copy each time, so only the metadata member differs from a valid export.
        auto secret = base;
        secret["metadata"] = metadata;
        const auto restored = MeshIdentity::restore(secret.dump());
        EXPECT_TRUE(restored.metadata().empty()) << metadata.dump();
        EXPECT_EQ(restored.id(), m_identity.id());
    }
    auto secret = base;
    // A missing member is treated like one of the wrong kind: the metadata is empty and the keys
    // still load.
    secret.erase("metadata");
    const auto restored = MeshIdentity::restore(secret.dump());
    EXPECT_TRUE(restored.metadata().empty());
    EXPECT_EQ(restored.publicKeys(), m_identity.publicKeys());
}

// Texts of another shape than the exported one read as a JSON reader reads
// them: spaced out, members reordered, or a key named again after the
// metadata (the last one counts).
TEST_F(MeshIdentityTest, RestoreReadsOtherShapesAsJsonDoes) {
    const MeshIdentity other = MeshIdentity::fromPrivateSeeds(pattern(32, 7), pattern(32, 8));
    const std::string seed = base64Encode(m_seed);
    const std::string recipient = base64Encode(m_recipientKey);
    const std::string otherSeed = base64Encode(pattern(32, 7));
    const std::string otherRecipient = base64Encode(pattern(32, 8));
    struct Case {
        const char* name;
        std::string secret;
        std::string id;
        ValueMap metadata;
    };
    // In the repeated-keys case both later values win, so the identifier is that of other, while
    // the metadata read in between stays {"a":1}. Metadata named twice is replaced, not merged:
    // the result holds b and no a.
    const Case cases[] = {
        {"as exported", m_identity.exportSecretWithMetadata({{"a", 1}}), m_identity.id(), {{"a", 1}}},
        {"spaced out", "{ \"signing\" : \"" + seed + "\" , \"recipient\":\"" + recipient + "\", \"metadata\":{\"a\":1} }",
         m_identity.id(), {{"a", 1}}},
        {"recipient first", R"({"recipient":")" + recipient + R"(","signing":")" + seed + R"("})", m_identity.id(), {}},
        {"keys again after the metadata",
         R"({"signing":")" + seed + R"(","recipient":")" + recipient + R"(","metadata":{"a":1},"signing":")" +
             otherSeed + R"(","recipient":")" + otherRecipient + R"("})",
         other.id(), {{"a", 1}}},
        {"metadata named twice",
         R"({"signing":")" + seed + R"(","recipient":")" + recipient + R"(","metadata":{"a":1},"metadata":{"b":2}})",
         m_identity.id(), {{"b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto restored = MeshIdentity::restore(c.secret);
        EXPECT_EQ(restored.id(), c.id);
        EXPECT_EQ(restored.metadata(), c.metadata);
    }
}

TEST_F(MeshIdentityTest, RestoreRefusesMalformedSecrets) {
    const std::string seed = base64Encode(m_seed);
    const std::string recipient = base64Encode(m_recipientKey);
    struct Case {
        const char* name;
        std::string secret;
        // std::function gives one type to the closures from format and type, which otherwise have
        // distinct types and could not share a field.
        std::function<void(const std::string&)> expect;
    };
    // The message is captured by value because the returned closure outlives this call and its
    // parameter.
    auto format = [](std::string message) {
        return [message](const std::string& secret) {
            expectError<FormatError>([&] { MeshIdentity::restore(secret); }, message);
        };
    };
    auto type = [](std::string message) {
        return [message](const std::string& secret) {
            expectError<TypeError>([&] { MeshIdentity::restore(secret); }, message);
        };
    };
    // FormatError covers text that does not parse, does not decode or has the wrong key size;
    // TypeError covers valid JSON holding the wrong kind of value, where an absent member reads as
    // null. The 200 brackets are balanced, so depth alone causes that refusal, and 1e999 fails
    // while parsing, before the absent recipient matters. The four exclamation marks have a proper
    // base64 length, leaving the alphabet as the fault.
    const Case cases[] = {
        {"not JSON", R"({"signing":")" + seed, format("Invalid JSON")},
        {"empty text", "", format("Invalid JSON")},
        {"number beyond a double", R"({"signing":1e999})", format("Invalid JSON")},
        {"metadata nested too deeply",
         R"({"signing":")" + seed + R"(","recipient":")" + recipient + R"(","metadata":)" + std::string(200, '[') +
             std::string(200, ']') + "}",
         format("Invalid JSON")},
        {"a list", R"(["a"])", type("Expected map, got list")},
        {"a text", R"("secret")", type("Expected map, got text")},
        {"no signing", R"({"recipient":")" + recipient + R"("})", type("Expected text, got null")},
        {"no recipient", R"({"signing":")" + seed + R"("})", type("Expected text, got null")},
        {"numeric recipient", R"({"signing":")" + seed + R"(","recipient":5})", type("Expected text, got integer")},
        {"signing not base64", R"({"signing":"!!!!","recipient":")" + recipient + R"("})", format("Invalid base64")},
        {"31-byte seed",
         R"({"signing":")" + base64Encode(pattern(31, 1)) + R"(","recipient":")" + recipient + R"("})",
         format("Invalid identity")},
        {"33-byte recipient key",
         R"({"signing":")" + seed + R"(","recipient":")" + base64Encode(pattern(33, 1)) + R"("})",
         format("Invalid identity")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.expect(c.secret);
    }
}

TEST_F(MeshIdentityTest, PublicIdNeedsADecodableSigningText) {
    // Unlike verifyBytes, which answers false for an absent or undecodable signing key, publicId
    // has no such answer to give and throws.
    expectError<TypeError>([] { MeshIdentity::publicId(ValueMap{}); }, "Expected text, got null");
    expectError<FormatError>([] { MeshIdentity::publicId(ValueMap{{"signing", "?"}}); }, "Invalid base64");
}

TEST_F(MeshIdentityTest, CopyIsIndependentAndMovesKeepTheIdentity) {
    m_identity.metadata().set("a", 1);
    auto duplicate = m_identity.copy();
    EXPECT_EQ(duplicate.id(), m_identity.id());
    EXPECT_EQ(duplicate.metadata(), m_identity.metadata());
    // Changing the duplicate must leave the original at 1, which fails if both share one metadata
    // map.
    duplicate.metadata().set("a", 2);
    EXPECT_EQ(m_identity.metadata().get("a"), Value(1));
    EXPECT_EQ(duplicate.sign("x"), m_identity.sign("x"));

    // Taken as a copy before the move, since m_identity is not to be read afterwards.
    const auto id = m_identity.id();
    MeshIdentity moved = std::move(m_identity);
    EXPECT_EQ(moved.id(), id);
    // Move assignment onto an identity that already holds keys and metadata, in contrast to the
    // move construction above. The signature check then confirms that the private key survived
    // both moves.
    duplicate = std::move(moved);
    EXPECT_EQ(duplicate.id(), id);
    EXPECT_TRUE(MeshIdentity::verify("y", duplicate.sign("y"), duplicate.publicKeys()));
}

}  // namespace
}  // namespace ulvox
