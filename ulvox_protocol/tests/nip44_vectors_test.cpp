// NIP-44 version 2 against the public vector file (paulmillr/nip44,
// testdata/vectors/nip44), every valid and invalid case, with this system's
// plaintext limit: the long messages lie past it and are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/tests/private_internet_test_curve.h"

namespace ulvox {
namespace {

using nlohmann::json;
using private_internet::Nip44V2;
using test::hex;

// The file is read on the first call and kept for the rest of the run. Lookups go through at(),
// which throws on a missing key, so a changed file layout fails a test instead of passing
// unnoticed.
const json& vectors() {
    static const json file = test::readVectors("nip44/nip44.vectors.json").at("v2");
    return file;
}

std::string text(const json& value) { return value.get<std::string>(); }

TEST(Nip44Vectors, ConversationKeysOfValidPairs) {
    const Nip44V2 nip44(test::internetCurve());
    // The count guards against a loop that passes because it had nothing to do: a shortened or
    // empty list fails at the end. When the vector file is replaced, these totals have to be
    // brought in line with it.
    std::size_t ran = 0;
    for (const json& item : vectors().at("valid").at("get_conversation_key")) {
        SCOPED_TRACE(text(item.at("sec1")));
        const SecretBytes key = nip44.conversationKey(hex(text(item.at("sec1"))), hex(text(item.at("pub2"))));
        EXPECT_EQ(hexEncode(key.view()), text(item.at("conversation_key")));
        ++ran;
    }
    EXPECT_EQ(ran, 35u);
}

TEST(Nip44Vectors, ConversationKeysOfInvalidKeysAreRefused) {
    const Nip44V2 nip44(test::internetCurve());
    std::size_t ran = 0;
    for (const json& item : vectors().at("invalid").at("get_conversation_key")) {
        SCOPED_TRACE(text(item.at("note")));
        // One message covers all eight cases, whether the private or the public key is the bad
        // one.
        test::expectError<FormatError>(
            [&] { nip44.conversationKey(hex(text(item.at("sec1"))), hex(text(item.at("pub2")))); },
            private_internet::kInvalidCurveInput);
        ++ran;
    }
    EXPECT_EQ(ran, 8u);
}

TEST(Nip44Vectors, MessageKeys) {
    const json& set = vectors().at("valid").at("get_message_keys");
    const Bytes conversationKey = hex(text(set.at("conversation_key")));
    std::size_t ran = 0;
    for (const json& item : set.at("keys")) {
        SCOPED_TRACE(text(item.at("nonce")));
        const SecretBytes keys = Nip44V2::messageKeys(conversationKey, hex(text(item.at("nonce"))));
        // The 76 bytes are three keys laid end to end: 32 for the cipher, 12 for its nonce and 32
        // for the MAC. The size is asserted first because a subspan past the end would be
        // undefined behaviour.
        ASSERT_EQ(keys.size(), 76u);
        EXPECT_EQ(hexEncode(keys.view().subspan(0, 32)), text(item.at("chacha_key")));
        EXPECT_EQ(hexEncode(keys.view().subspan(32, 12)), text(item.at("chacha_nonce")));
        EXPECT_EQ(hexEncode(keys.view().subspan(44, 32)), text(item.at("hmac_key")));
        ++ran;
    }
    EXPECT_GT(ran, 0u);
}

TEST(Nip44Vectors, PaddedLengths) {
    for (const json& item : vectors().at("valid").at("calc_padded_len")) {
        // Each item is a pair of plaintext length and expected padded length. Zero has no padded
        // length and is refused below.
        EXPECT_EQ(Nip44V2::paddedLength(item.at(0).get<std::size_t>()), item.at(1).get<std::size_t>())
            << item.dump();
    }
    test::expectError<FormatError>([] { Nip44V2::paddedLength(0); }, private_internet::kInvalidNip44PlaintextLength);
}

TEST(Nip44Vectors, EncryptAndDecrypt) {
    const Nip44V2 nip44(test::internetCurve());
    const auto& curve = *test::internetCurve();
    std::size_t ran = 0;
    for (const json& item : vectors().at("valid").at("encrypt_decrypt")) {
        SCOPED_TRACE(text(item.at("payload")));
        const Bytes sec1 = hex(text(item.at("sec1")));
        const Bytes sec2 = hex(text(item.at("sec2")));
        // The vectors give two private keys here, so the public key of the second is derived
        // first. The swapped call further down has to reach the same key.
        const SecretBytes key = nip44.conversationKey(sec1, curve.publicKey(sec2));
        EXPECT_EQ(hexEncode(key.view()), text(item.at("conversation_key")));
        // Both sides arrive at the same key.
        EXPECT_EQ(hexEncode(nip44.conversationKey(sec2, curve.publicKey(sec1)).view()), hexEncode(key.view()));
        // The nonce is passed in, which makes the result repeatable and lets it be compared with
        // the published payload. Decryption starts from that published payload too, not from the
        // output of this call, so each direction is checked on its own.
        const std::string payload = nip44.encrypt(text(item.at("plaintext")), key.view(), hex(text(item.at("nonce"))));
        EXPECT_EQ(payload, text(item.at("payload")));
        EXPECT_EQ(nip44.decrypt(text(item.at("payload")), key.view()), text(item.at("plaintext")));
        ++ran;
    }
    EXPECT_EQ(ran, 10u);
}

TEST(Nip44Vectors, LongMessagesLieBeyondTheLimit) {
    const Nip44V2 nip44(test::internetCurve());
    std::size_t ran = 0;
    for (const json& item : vectors().at("valid").at("encrypt_decrypt_long_msg")) {
        std::string plaintext;
        for (int i = 0; i < item.at("repeat").get<int>(); ++i) plaintext += text(item.at("pattern"));
        // The hash proves that the repeated pattern gave the intended message, and the next
        // assertion that it is really too long. Only then does the refusal say something about the
        // limit.
        ASSERT_EQ(hexEncode(crypto::sha256(asBytes(plaintext))), text(item.at("plaintext_sha256")));
        ASSERT_GT(plaintext.size(), Nip44V2::kMaximumPlaintext);
        test::expectError<FormatError>(
            [&] { nip44.encrypt(plaintext, hex(text(item.at("conversation_key"))), hex(text(item.at("nonce")))); },
            private_internet::kNip44PayloadLimit);
        ++ran;
    }
    EXPECT_EQ(ran, 3u);
}

TEST(Nip44Vectors, InvalidMessageLengthsAreRefused) {
    const Nip44V2 nip44(test::internetCurve());
    // Key and nonce have the right size and stay the same, so the plaintext's length is the only
    // thing that can cause a refusal.
    const Bytes key(32, 1);
    const Bytes nonce(32, 2);
    for (const json& length : vectors().at("invalid").at("encrypt_msg_lengths")) {
        SCOPED_TRACE(length.dump());
        const std::string plaintext(length.get<std::size_t>(), 'a');
        test::expectError<FormatError>([&] { nip44.encrypt(plaintext, key, nonce); },
                                       private_internet::kNip44PayloadLimit);
    }
}

// Each note with the refusals it may give: a padding vector whose length
// prefix lies past this system's limit is refused for the limit.
TEST(Nip44Vectors, InvalidPayloadsAreRefused) {
    const Nip44V2 nip44(test::internetCurve());
    using Messages = std::vector<std::string>;
    // Several notes may share one message, and "invalid padding" has two, since the limit may be
    // hit before the padding is looked at.
    const std::map<std::string, Messages> messages = {
        {"unknown encryption version", {private_internet::kInvalidNip44Framing}},
        {"unknown encryption version 0", {private_internet::kInvalidNip44Framing}},
        {"invalid base64", {private_internet::kInvalidNip44Framing}},
        {"invalid MAC", {private_internet::kInvalidNip44Authentication}},
        {"invalid padding", {private_internet::kInvalidNip44Padding, private_internet::kNip44PayloadLimit}},
    };
    std::size_t ran = 0;
    for (const json& item : vectors().at("invalid").at("decrypt")) {
        const std::string note = text(item.at("note"));
        SCOPED_TRACE(note);
        const auto known = messages.find(note);
        // A note that is not in the table is expected to fail on the length of the encoded
        // payload. A new kind of vector that fails for another reason needs its own entry above.
        const Messages expected =
            known != messages.end() ? known->second : Messages{private_internet::kInvalidNip44EncodedLength};
        const auto message = test::errorOf<FormatError>(
            [&] { nip44.decrypt(text(item.at("payload")), hex(text(item.at("conversation_key")))); });
        // An empty result means that no FormatError was reported. This has to stop the test,
        // because the next line dereferences the message.
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(std::find(expected.begin(), expected.end(), *message), expected.end()) << *message;
        ++ran;
    }
    EXPECT_EQ(ran, 12u);
}

}  // namespace
}  // namespace ulvox
