#include "ulvox_protocol/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "ulvox_protocol/errors.h"

namespace ulvox::crypto {
namespace {

void requireSize(ByteView bytes, std::size_t size, const char* what) {
    if (bytes.size() != size) throw ArgumentError(std::string("Invalid ") + what + " length");
}

// OpenSSL's HKDF in one of its three modes; the key-derivation context is
// released on every path.
SecretBytes runHkdf(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * 32) throw ArgumentError("Invalid HKDF length");
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) throw std::runtime_error("HKDF unavailable");
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (context == nullptr) throw std::runtime_error("HKDF unavailable");

    static const std::uint8_t kEmpty = 0;
    auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &kEmpty : v.data()); };
    char digest[] = "SHA256";
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
    params[n] = OSSL_PARAM_construct_end();

    SecretBytes out(length);
    const int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context);
    if (ok != 1) throw std::runtime_error("HKDF failed");
    return out;
}

}  // namespace

void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    });
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomFill(out);
    return out;
}

void randomFill(std::span<std::uint8_t> out) {
    ensureInitialized();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new()) {
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context)); }

void Sha256Stream::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

Bytes Sha256Stream::finish() {
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

Bytes sha256(ByteView data) {
    ensureInitialized();
    Bytes out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Bytes sha512(ByteView data) {
    ensureInitialized();
    Bytes out(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    ensureInitialized();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    Bytes out(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, length);
}

SecretBytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial) {
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, 32);
}

SecretBytes hkdfExpand(ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    return runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudoRandomKey, {}, info, length);
}

bool isAllZero(ByteView bytes) {
    ensureInitialized();
    return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

X25519KeyPair X25519KeyPair::generate() {
    SecretBytes secret(crypto_scalarmult_curve25519_SCALARBYTES);
    randomFill(secret.span());
    return fromPrivateKey(secret.view());
}

X25519KeyPair X25519KeyPair::fromPrivateKey(ByteView privateKey) {
    requireSize(privateKey, 32, "X25519 private key");
    ensureInitialized();
    X25519KeyPair pair{SecretBytes(privateKey), Bytes(32)};
    crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.privateKey.data());
    return pair;
}

bool isCanonicalX25519PublicKey(ByteView publicKey) {
    if (publicKey.size() != 32 || (publicKey[31] & 0x80) != 0) return false;
    // Little-endian: the value is at least p = 2^255 - 19 only when bytes 1..30
    // are all 0xFF, byte 31 is 0x7F and byte 0 is at least 0xED.
    if (publicKey[31] != 0x7F || publicKey[0] < 0xED) return true;
    for (std::size_t i = 1; i < 31; ++i) {
        if (publicKey[i] != 0xFF) return true;
    }
    return false;
}

SecretBytes x25519(ByteView privateKey, ByteView publicKey) {
    requireSize(privateKey, 32, "X25519 private key");
    requireSize(publicKey, 32, "X25519 public key");
    ensureInitialized();
    SecretBytes shared(32);
    // libsodium refuses low-order points and all-zero results; both are the
    // all-zero secret of RFC 7748, which callers reject by their own rule.
    if (crypto_scalarmult_curve25519(shared.data(), privateKey.data(), publicKey.data()) != 0) {
        sodium_memzero(shared.data(), shared.size());
    }
    return shared;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
    SecretBytes seed(crypto_sign_SEEDBYTES);
    randomFill(seed.span());
    return fromSeed(seed.view());
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(ByteView seed) {
    requireSize(seed, crypto_sign_SEEDBYTES, "Ed25519 seed");
    ensureInitialized();
    Ed25519KeyPair pair{SecretBytes(seed), SecretBytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
    crypto_sign_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), pair.seed.data());
    return pair;
}

Bytes ed25519Sign(const Ed25519KeyPair& keyPair, ByteView message) {
    ensureInitialized();
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), keyPair.secretKey.data());
    return signature;
}

bool ed25519Verify(ByteView signature, ByteView message, ByteView publicKey) {
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    ensureInitialized();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

void chachaEncryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                       ByteView aad) {
    requireSize(key, kKeySize, "ChaCha20-Poly1305 key");
    requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce");
    if (out.size() != plaintext.size() + kTagSize) throw ArgumentError("Invalid ChaCha20-Poly1305 output length");
    ensureInitialized();
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                              aad.data(), aad.size(), nullptr, nonce.data(), key.data());
}

Bytes chachaEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + kTagSize);
    chachaEncryptInto(out, key, nonce, plaintext, aad);
    return out;
}

void chachaDecryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                       ByteView aad) {
    requireSize(key, kKeySize, "ChaCha20-Poly1305 key");
    requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce");
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    if (out.size() != ciphertextAndTag.size() - kTagSize) {
        throw ArgumentError("Invalid ChaCha20-Poly1305 output length");
    }
    ensureInitialized();
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertextAndTag.data(),
                                                  ciphertextAndTag.size(), aad.data(), aad.size(), nonce.data(),
                                                  key.data()) != 0) {
        throw AuthenticationError();
    }
}

Bytes chachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    requireSize(key, kKeySize, "ChaCha20-Poly1305 key");
    requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce");
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    Bytes out(ciphertextAndTag.size() - kTagSize);
    chachaDecryptInto(out, key, nonce, ciphertextAndTag, aad);
    return out;
}

Bytes xchachaEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    requireSize(key, kKeySize, "XChaCha20-Poly1305 key");
    requireSize(nonce, kXNonceSize, "XChaCha20-Poly1305 nonce");
    ensureInitialized();
    Bytes out(plaintext.size() + kTagSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                               aad.data(), aad.size(), nullptr, nonce.data(), key.data());
    return out;
}

Bytes xchachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    requireSize(key, kKeySize, "XChaCha20-Poly1305 key");
    requireSize(nonce, kXNonceSize, "XChaCha20-Poly1305 nonce");
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    ensureInitialized();
    Bytes out(ciphertextAndTag.size() - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertextAndTag.data(),
                                                   ciphertextAndTag.size(), aad.data(), aad.size(), nonce.data(),
                                                   key.data()) != 0) {
        throw AuthenticationError();
    }
    return out;
}

SecretBytes xchachaDecryptSecret(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    requireSize(key, kKeySize, "XChaCha20-Poly1305 key");
    requireSize(nonce, kXNonceSize, "XChaCha20-Poly1305 nonce");
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    ensureInitialized();
    SecretBytes out(ciphertextAndTag.size() - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertextAndTag.data(),
                                                   ciphertextAndTag.size(), aad.data(), aad.size(), nonce.data(),
                                                   key.data()) != 0) {
        throw AuthenticationError();
    }
    return out;
}

}  // namespace ulvox::crypto
