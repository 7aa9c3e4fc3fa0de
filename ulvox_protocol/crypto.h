// The cryptographic primitives of the protocol over libsodium and OpenSSL:
// random bytes, SHA-2, HMAC, HKDF, X25519, Ed25519 and the ChaCha20-Poly1305
// AEADs. Secret outputs are SecretBytes; failed AEAD checks throw
// AuthenticationError.
#pragma once

#include <cstddef>

#include "ulvox_protocol/bytes.h"

namespace ulvox::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kSignatureSize = 64;

// Idempotent; every entry point calls it, so callers need not.
void ensureInitialized();

Bytes randomBytes(std::size_t count);
void randomFill(std::span<std::uint8_t> out);

Bytes sha256(ByteView data);

// SHA-256 over content that arrives in pieces (files, streams), so that it
// never has to be held whole. finish() may be called once.
class Sha256Stream {
public:
    Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    ~Sha256Stream();

    void update(ByteView data);
    Bytes finish();

private:
    void* m_context;
};

Bytes sha512(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// RFC 5869 with SHA-256. length is at most 255 * 32.
SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
SecretBytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial);
SecretBytes hkdfExpand(ByteView pseudoRandomKey, ByteView info, std::size_t length);

// True when every byte is zero; runs in time independent of the contents.
bool isAllZero(ByteView bytes);

struct X25519KeyPair {
    SecretBytes privateKey;
    Bytes publicKey;

    static X25519KeyPair generate();
    // Throws ArgumentError unless the private key holds 32 bytes.
    static X25519KeyPair fromPrivateKey(ByteView privateKey);
    X25519KeyPair copy() const { return {privateKey.copy(), publicKey}; }
};

// True for the one canonical encoding of a curve point: below 2^255 - 19 with
// the top bit clear, as every X25519 key generator writes it. X25519 itself
// ignores the top bit, so a reader that must not accept two spellings of one
// key checks this first.
bool isCanonicalX25519PublicKey(ByteView publicKey);

// The raw X25519 function. A low-order public key yields all zero bytes, so
// callers test the result with isAllZero and raise their own error. Throws
// ArgumentError unless both inputs hold 32 bytes.
SecretBytes x25519(ByteView privateKey, ByteView publicKey);

struct Ed25519KeyPair {
    SecretBytes seed;       // 32 bytes
    SecretBytes secretKey;  // 64 bytes: seed followed by the public key
    Bytes publicKey;        // 32 bytes

    static Ed25519KeyPair generate();
    // Throws ArgumentError unless the seed holds 32 bytes.
    static Ed25519KeyPair fromSeed(ByteView seed);
};

Bytes ed25519Sign(const Ed25519KeyPair& keyPair, ByteView message);
// False for any malformed input rather than an exception.
bool ed25519Verify(ByteView signature, ByteView message, ByteView publicKey);

// ChaCha20-Poly1305 of RFC 8439: ciphertext followed by the 16-byte tag.
Bytes chachaEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes chachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);
// Writes into out (plaintext.size() + 16 bytes) without allocating. The
// plaintext may start where out starts: the record is then sealed in place.
void chachaEncryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                       ByteView aad);
// Opens into out (ciphertextAndTag.size() - 16 bytes) without allocating;
// AuthenticationError as chachaDecrypt.
void chachaDecryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                       ByteView aad);

// XChaCha20-Poly1305 with a 24-byte nonce.
// Writes into out (plaintext.size() + 16 bytes) without allocating; the
// plaintext may start where out starts.
void xchachaEncryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                        ByteView aad);
// Opens into out (ciphertextAndTag.size() - 16 bytes) without allocating; the
// ciphertext may start where out starts. AuthenticationError when the tag
// does not match, with out wiped.
void xchachaDecryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                        ByteView aad);
Bytes xchachaEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes xchachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);
// The same, opening straight into wipeable memory: for a wrapped key.
SecretBytes xchachaDecryptSecret(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

}  // namespace ulvox::crypto
