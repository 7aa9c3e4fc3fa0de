// The primitives of crypto.h against public test vectors, one table-driven
// runner per vector file. Each runner counts the cases it ran and compares the
// count with the number the file announces, so a parsing slip cannot pass.
#include "ulvox_protocol/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>

#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

namespace ulvox {
namespace {

using nlohmann::json;
using test::hex;

template <typename Error>
void expectThrows(const std::function<void()>& operation, const char* what) {
    EXPECT_THROW(operation(), Error) << what;
}

// Wycheproof files (C2SP/wycheproof testvectors_v1, Apache-2.0).
class WycheproofTest : public ::testing::Test {
protected:
    using CaseRunner = std::function<void(const json& group, const json& testCase)>;

    // Runs every case of a file; failures name the case's tcId.
    static void runFile(const std::string& name, const CaseRunner& runCase) {
        const json file = test::readVectors("wycheproof/" + name);
        std::size_t ran = 0;
        for (const auto& group : file.at("testGroups")) {
            for (const auto& testCase : group.at("tests")) {
                SCOPED_TRACE(name + " tcId " + std::to_string(testCase.at("tcId").get<int>()) + " (" +
                             testCase.at("result").get<std::string>() + ")");
                runCase(group, testCase);
                ++ran;
            }
        }
        EXPECT_EQ(ran, file.at("numberOfTests").get<std::size_t>()) << name;
    }

    static Bytes field(const json& testCase, const char* name) { return hex(testCase.at(name).get<std::string>()); }
    static std::string result(const json& testCase) { return testCase.at("result").get<std::string>(); }
    static bool hasFlag(const json& testCase, const char* flag) {
        for (const auto& f : testCase.at("flags")) {
            if (f == flag) return true;
        }
        return false;
    }
};

// The key agreement refuses an all-zero X25519 shared secret, so that rule decides
// every "acceptable" case: those flagged ZeroSharedSecret (low-order public
// keys) must come out all zero, which callers refuse; the others (twist
// points, non-canonical encodings) are accepted and must match the expected
// secret. The file holds no "invalid" cases.
TEST_F(WycheproofTest, X25519) {
    std::size_t refused = 0;
    runFile("x25519_test.json", [&](const json&, const json& c) {
        const auto shared = crypto::x25519(field(c, "private"), field(c, "public"));
        const bool accepted = !crypto::isAllZero(shared.view());
        EXPECT_EQ(Bytes(shared.view().begin(), shared.view().end()), field(c, "shared"));
        if (result(c) == "valid") {
            EXPECT_TRUE(accepted);
        } else {
            ASSERT_EQ(result(c), "acceptable");
            EXPECT_EQ(accepted, !hasFlag(c, "ZeroSharedSecret"));
        }
        if (!accepted) ++refused;
    });
    EXPECT_GT(refused, 0u);
}

TEST_F(WycheproofTest, Ed25519Verify) {
    runFile("ed25519_test.json", [](const json& group, const json& c) {
        const Bytes publicKey = hex(group.at("publicKey").at("pk").get<std::string>());
        const bool verified = crypto::ed25519Verify(field(c, "sig"), field(c, "msg"), publicKey);
        EXPECT_EQ(verified, result(c) == "valid");
    });
}

// Wrong nonce sizes never reach the cipher: the API refuses them with an
// ArgumentError, which stands for the vectors' "invalid".
void runAead(const json& c, std::size_t nonceSize,
             const std::function<Bytes(ByteView, ByteView, ByteView, ByteView)>& encrypt,
             const std::function<Bytes(ByteView, ByteView, ByteView, ByteView)>& decrypt) {
    const Bytes key = hex(c.at("key").get<std::string>());
    const Bytes nonce = hex(c.at("iv").get<std::string>());
    const Bytes aad = hex(c.at("aad").get<std::string>());
    const Bytes message = hex(c.at("msg").get<std::string>());
    const Bytes sealed = concat({hex(c.at("ct").get<std::string>()), hex(c.at("tag").get<std::string>())});
    const std::string result = c.at("result").get<std::string>();
    if (nonce.size() != nonceSize) {
        EXPECT_EQ(result, "invalid");
        expectThrows<ArgumentError>([&] { encrypt(key, nonce, message, aad); }, "encrypt");
        expectThrows<ArgumentError>([&] { decrypt(key, nonce, sealed, aad); }, "decrypt");
        return;
    }
    if (result == "valid") {
        EXPECT_EQ(encrypt(key, nonce, message, aad), sealed);
        EXPECT_EQ(decrypt(key, nonce, sealed, aad), message);
    } else {
        ASSERT_EQ(result, "invalid");
        expectThrows<AuthenticationError>([&] { decrypt(key, nonce, sealed, aad); }, "decrypt");
    }
}

TEST_F(WycheproofTest, ChaCha20Poly1305) {
    runFile("chacha20_poly1305_test.json", [](const json&, const json& c) {
        runAead(c, crypto::kNonceSize, crypto::chachaEncrypt, crypto::chachaDecrypt);
        if (c.at("result") == "valid") {
            const Bytes message = field(c, "msg");
            Bytes out(message.size() + crypto::kTagSize);
            crypto::chachaEncryptInto(out, field(c, "key"), field(c, "iv"), message, field(c, "aad"));
            EXPECT_EQ(out, concat({field(c, "ct"), field(c, "tag")})) << "chachaEncryptInto";
        }
    });
}

TEST_F(WycheproofTest, XChaCha20Poly1305) {
    runFile("xchacha20_poly1305_test.json", [](const json&, const json& c) {
        runAead(c, crypto::kXNonceSize, crypto::xchachaEncrypt, crypto::xchachaDecrypt);
        const Bytes key = field(c, "key");
        const Bytes nonce = field(c, "iv");
        if (key.size() != crypto::kKeySize || nonce.size() != crypto::kXNonceSize) return;
        // Sealed and opened in place, as file records are.
        const Bytes message = field(c, "msg");
        const Bytes sealed = concat({field(c, "ct"), field(c, "tag")});
        Bytes buffer = sealed;
        if (result(c) == "valid") {
            std::copy(message.begin(), message.end(), buffer.begin());
            crypto::xchachaEncryptInto(buffer, key, nonce, ByteView(buffer).first(message.size()), field(c, "aad"));
            EXPECT_EQ(buffer, sealed) << "xchachaEncryptInto";
            crypto::xchachaDecryptInto(std::span(buffer).first(message.size()), key, nonce, buffer, field(c, "aad"));
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(message.size())), message)
                << "xchachaDecryptInto";
        } else if (sealed.size() >= crypto::kTagSize) {
            // A refused record leaves nothing of its would-be plaintext behind.
            Bytes out(sealed.size() - crypto::kTagSize, 0xAA);
            expectThrows<AuthenticationError>(
                [&] { crypto::xchachaDecryptInto(out, key, nonce, sealed, field(c, "aad")); }, "xchachaDecryptInto");
            EXPECT_EQ(out, Bytes(out.size(), 0)) << "xchachaDecryptInto wipes";
        }
    });
}

// The only invalid cases ask for more than 255 * 32 bytes of output.
TEST_F(WycheproofTest, HkdfSha256) {
    runFile("hkdf_sha256_test.json", [](const json&, const json& c) {
        const Bytes ikm = field(c, "ikm");
        const Bytes salt = field(c, "salt");
        const Bytes info = field(c, "info");
        const auto size = c.at("size").get<std::size_t>();
        if (result(c) == "invalid") {
            ASSERT_TRUE(hasFlag(c, "SizeTooLarge"));
            expectThrows<ArgumentError>([&] { crypto::hkdfSha256(ikm, salt, info, size); }, "hkdfSha256");
            const auto prk = crypto::hkdfExtract(salt, ikm);
            expectThrows<ArgumentError>([&] { crypto::hkdfExpand(prk.view(), info, size); }, "hkdfExpand");
            return;
        }
        const Bytes okm = field(c, "okm");
        EXPECT_TRUE(sameBytes(crypto::hkdfSha256(ikm, salt, info, size).view(), okm));
        const auto prk = crypto::hkdfExtract(salt, ikm);
        EXPECT_TRUE(sameBytes(crypto::hkdfExpand(prk.view(), info, size).view(), okm)) << "extract then expand";
    });
}

// Some groups truncate the tag to 128 bits: the tag is compared with the
// prefix of the full HMAC.
TEST_F(WycheproofTest, HmacSha256) {
    runFile("hmac_sha256_test.json", [](const json& group, const json& c) {
        const Bytes tag = field(c, "tag");
        ASSERT_EQ(tag.size() * 8, group.at("tagSize").get<std::size_t>());
        const Bytes mac = crypto::hmacSha256(field(c, "key"), field(c, "msg"));
        ASSERT_EQ(mac.size(), 32u);
        EXPECT_EQ(sameBytes(ByteView(mac).first(tag.size()), tag), result(c) == "valid");
    });
}

// RFC 5869 Appendix A.1-A.3 (the file adds each case's extract output, PRK).
TEST(Rfc5869, ExtractAndExpandSeparately) {
    const json file = test::readVectors("hkdf/rfc5869_sha256.json");
    std::size_t ran = 0;
    for (const auto& c : file.at("tests")) {
        SCOPED_TRACE(c.at("rfc5869_case").get<std::string>());
        const Bytes ikm = hex(c.at("ikm").get<std::string>());
        const Bytes salt = hex(c.at("salt").get<std::string>());
        const Bytes info = hex(c.at("info").get<std::string>());
        const Bytes prk = hex(c.at("prk").get<std::string>());
        const Bytes okm = hex(c.at("okm").get<std::string>());
        const auto length = c.at("L").get<std::size_t>();
        EXPECT_TRUE(sameBytes(crypto::hkdfExtract(salt, ikm).view(), prk)) << "extract";
        EXPECT_TRUE(sameBytes(crypto::hkdfExpand(prk, info, length).view(), okm)) << "expand";
        EXPECT_TRUE(sameBytes(crypto::hkdfSha256(ikm, salt, info, length).view(), okm)) << "extract and expand";
        ++ran;
    }
    EXPECT_EQ(ran, 3u);
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

TEST(X25519Canonical, AcceptsOnlyTheEncodingBelowThePrimeWithTheTopBitClear) {
    struct Case {
        const char* name;
        Bytes key;
        bool canonical;
    };
    Bytes pMinusOne(32, 0xFF);
    pMinusOne[0] = 0xEC;
    pMinusOne[31] = 0x7F;
    Bytes p = pMinusOne;
    p[0] = 0xED;
    Bytes topBit(32, 0);
    topBit[31] = 0x80;
    const Case cases[] = {
        {"zero", Bytes(32, 0), true},        {"p - 1", pMinusOne, true},    {"p", p, false},
        {"top bit set", topBit, false},     {"31 bytes", Bytes(31, 1), false},
        {"generated", crypto::X25519KeyPair::generate().publicKey, true},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::isCanonicalX25519PublicKey(c.key), c.canonical) << c.name;
}

}  // namespace
}  // namespace ulvox
