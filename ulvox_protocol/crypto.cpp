/*
 * Checks sizes, then hands each primitive to one of two libraries: libsodium for randomness,
 * SHA-512, the curves and the 12-byte-nonce AEAD, OpenSSL for SHA-256 and the 24-byte-nonce AEAD.
 * One-shot hashes, HMAC and HKDF run on a digest context that belongs to the thread, and
 * XChaCha20-Poly1305 on a cipher context of the same kind, so only one user of each may be live on
 * a thread at a time. Helpers therefore receive the digest context by reference instead of making
 * their own. Wrong argument sizes raise ArgumentError, library failures runtime_error, and a
 * ciphertext that is too short or fails its tag AuthenticationError.
 */
#include "ulvox_protocol/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "ulvox_protocol/crypto_thread_state.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::crypto {
namespace {

// Guards the library calls below, which take bare pointers and read a fixed number of bytes
// whatever the view really holds.
void requireSize(ByteView bytes, std::size_t size, const char* what) {
    if (bytes.size() != size) throw ArgumentError(std::string("Invalid ") + what + " length");
}

// SHA-256 comes from OpenSSL, which uses the processor's SHA extensions where
// they exist (several times libsodium's portable code). The algorithm is
// fetched once: an implicit fetch on every digest costs more than hashing a
// key block.
const EVP_MD* sha256Algorithm() {
    // The static is set once, even when threads race to the first call, and is kept for the life
    // of the process. A failed fetch is remembered too: the null stays and each later call throws.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("SHA-256 unavailable");
    return algorithm;
}

// The digest size and the input block size of SHA-256. HMAC pads its keys to the second, and HKDF
// produces its output in steps of the first.
constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kSha256BlockSize = 64;

// One digest context for every hash of an HMAC or HKDF run. The context
// itself is the thread's own, made once: allocating and freeing one per
// derivation cost a quarter of an HKDF. Resetting it when the run ends
// wipes the hash state it held.
class Sha256Context {
public:
    // A second object on the same thread would get the same underlying context, restart its hash
    // and reset it on destruction. Code that needs several hashes passes one object along and runs
    // them one after another.
    Sha256Context() : m_context(threadContext()) {}
    ~Sha256Context() { EVP_MD_CTX_reset(m_context); }
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    // Starting again drops whatever the context held, which lets one object run any number of
    // hashes in turn.
    void start() {
        if (EVP_DigestInit_ex(m_context, sha256Algorithm(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    }
    // An empty view may carry a null pointer, so zero bytes never reach OpenSSL; the digest is the
    // same either way.
    void update(const std::uint8_t* data, std::size_t size) {
        if (size != 0 && EVP_DigestUpdate(m_context, data, size) != 1) throw std::runtime_error("SHA-256 failed");
    }
    // Writes 32 bytes, so out must have that much room. The context is then spent until the next
    // start().
    void finish(std::uint8_t* out) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context, out, &length) != 1 || length != kSha256Size) {
            throw std::runtime_error("SHA-256 failed");
        }
    }

private:
    static EVP_MD_CTX* threadContext() {
        struct Holder {
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            ~Holder() { EVP_MD_CTX_free(context); }
        };
        // Built on a thread's first use and freed when that thread ends. If the allocation failed,
        // the null remains and each call on that thread throws.
        thread_local Holder holder;
        if (holder.context == nullptr) throw std::runtime_error("SHA-256 unavailable");
        return holder.context;
    }

    EVP_MD_CTX* m_context;
};

// HMAC-SHA256 of RFC 2104 over one Sha256Context. The padded key blocks are
// kept, so one key can authenticate several messages (HKDF-Expand's blocks).
class HmacSha256Key {
public:
    // Brings the key to exactly 64 bytes: a 20-byte key gains 44 zeros, a 64-byte key is used as
    // it is, and a 65-byte key becomes its 32-byte digest and 32 zeros. Hashing a long key uses
    // the shared context, so no other hash may be under way on it here.
    HmacSha256Key(Sha256Context& context, ByteView key) : m_context(context) {
        std::uint8_t block[kSha256BlockSize] = {};
        if (key.size() > kSha256BlockSize) {
            context.start();
            context.update(key.data(), key.size());
            context.finish(block);
        } else if (!key.empty()) {
            std::memcpy(block, key.data(), key.size());
        }
        for (std::size_t i = 0; i < kSha256BlockSize; ++i) {
            // The two constants are the inner and outer pads of HMAC. A zero padding byte of the
            // key turns into 0x36 in one block and 0x5C in the other.
            m_inner[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
            m_outer[i] = static_cast<std::uint8_t>(block[i] ^ 0x5C);
        }
        sodium_memzero(block, sizeof block);
    }
    // Either padded block gives the key back by a plain XOR, so both are wiped like the key
    // itself.
    ~HmacSha256Key() {
        sodium_memzero(m_inner, sizeof m_inner);
        sodium_memzero(m_outer, sizeof m_outer);
    }
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;

    // Begins the inner hash with its padded key block. Calling it again after finish()
    // authenticates a new message under the same key.
    void start() {
        m_context.start();
        m_context.update(m_inner, sizeof m_inner);
    }
    void update(ByteView data) { m_context.update(data.data(), data.size()); }
    // The inner digest must be taken out before the context restarts for the outer hash, as both
    // share it. out is written last, so it may be a buffer that was already passed to update(), as
    // HKDF-Expand does with its block.
    void finish(std::uint8_t* out) {
        std::uint8_t inner[kSha256Size];
        m_context.finish(inner);
        m_context.start();
        m_context.update(m_outer, sizeof m_outer);
        m_context.update(inner, sizeof inner);
        m_context.finish(out);
        sodium_memzero(inner, sizeof inner);
    }

private:
    // Borrowed, so the context has to outlive this object. Callers declare the context first, and
    // destruction in reverse order then wipes the key blocks before the context is reset.
    Sha256Context& m_context;
    std::uint8_t m_inner[kSha256BlockSize];
    std::uint8_t m_outer[kSha256BlockSize];
};

// The block counter of HKDF-Expand is a single byte that starts at 1, which allows 255 blocks of
// 32 bytes, 8160 in all. A request for zero bytes is refused as well.
void requireHkdfLength(std::size_t length) {
    if (length == 0 || length > 255 * kSha256Size) throw ArgumentError("Invalid HKDF length");
}

// RFC 5869 2.2: PRK = HMAC(salt, IKM). An empty salt is the same HMAC key as
// the 32 zero bytes the RFC prescribes, since HMAC pads keys with zeros.
void hkdfExtractInto(Sha256Context& context, ByteView salt, ByteView inputKeyMaterial, std::uint8_t* out) {
    // The salt takes the place of the HMAC key and the input key material that of the message; the
    // two are easily swapped.
    HmacSha256Key key(context, salt);
    key.start();
    key.update(inputKeyMaterial);
    key.finish(out);
}

// RFC 5869 2.3: T(i) = HMAC(PRK, T(i-1) | info | i), the first length bytes
// of T(1) | T(2) | ...
SecretBytes hkdfExpandWith(Sha256Context& context, ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    SecretBytes out(length);
    HmacSha256Key key(context, pseudoRandomKey);
    std::uint8_t block[kSha256Size];
    std::size_t written = 0;
    // Relies on the callers having run requireHkdfLength. At the full 8160 bytes the counter
    // reaches 255 and then wraps to 0, but written equals length by then and the loop ends.
    for (std::uint8_t counter = 1; written < length; ++counter) {
        key.start();
        // The first block has no predecessor, and the buffer is still uninitialised at that point,
        // so it is fed in only from the second round on.
        if (counter > 1) key.update(ByteView(block, sizeof block));
        key.update(info);
        key.update(ByteView(&counter, 1));
        key.finish(block);
        // Only the last block may be cut short: for a length of 42 the first round copies 32 bytes
        // and the second 10.
        const std::size_t take = std::min(sizeof block, length - written);
        std::memcpy(out.data() + written, block, take);
        written += take;
    }
    sodium_memzero(block, sizeof block);
    return out;
}

}  // namespace

// Concurrent first callers wait for the one that runs the setup. If it throws, the flag stays
// unset and the next call tries again.
void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A return of 1 means that the library was already set up elsewhere, so only negative
        // values count as failure.
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    });
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomFill(out);
    return out;
}

// Frees the state OpenSSL keeps for the calling thread alone; other threads are not affected.
void releaseThreadState() { OPENSSL_thread_stop(); }

void randomFill(std::span<std::uint8_t> out) {
    ensureInitialized();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

// Owns its context instead of borrowing the thread's, so a stream can stay open across calls while
// other hashes run on the same thread, and several streams can be open at once.
Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new()) {
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released by
        // hand. Freeing a null one does nothing.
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

// The context is not started again afterwards, so one object yields one digest.
Bytes Sha256Stream::finish() {
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

// Empty input skips the update and gives the digest of the empty message.
Bytes sha256(ByteView data) {
    Sha256Context context;
    context.start();
    context.update(data.data(), data.size());
    Bytes out(kSha256Size);
    context.finish(out.data());
    return out;
}

Bytes sha512(ByteView data) {
    ensureInitialized();
    Bytes out(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

// The result is 32 bytes whatever the key length. An empty key is accepted and acts as a block of
// zeros.
Bytes hmacSha256(ByteView key, ByteView data) {
    Sha256Context context;
    HmacSha256Key hmacKey(context, key);
    hmacKey.start();
    hmacKey.update(data);
    Bytes out(kSha256Size);
    hmacKey.finish(out.data());
    return out;
}

SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    // Checked before any hashing, so a bad length costs no work and leaves no key on the stack.
    requireHkdfLength(length);
    Sha256Context context;
    std::uint8_t prk[kSha256Size];
    hkdfExtractInto(context, salt, inputKeyMaterial, prk);
    SecretBytes out = hkdfExpandWith(context, ByteView(prk, sizeof prk), info, length);
    // The intermediate key would allow output for any other info to be derived, so it is wiped
    // once the expansion is done.
    sodium_memzero(prk, sizeof prk);
    return out;
}

// The result serves as the key for hkdfExpand. The two steps together give the bytes of
// hkdfSha256, and one extraction can be expanded with several info values.
SecretBytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial) {
    Sha256Context context;
    SecretBytes out(kSha256Size);
    hkdfExtractInto(context, salt, inputKeyMaterial, out.data());
    return out;
}

SecretBytes hkdfExpand(ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    requireHkdfLength(length);
    Sha256Context context;
    return hkdfExpandWith(context, pseudoRandomKey, info, length);
}

// An empty view counts as all zero, so a caller that rejects zero secrets also rejects a missing
// one.
bool isAllZero(ByteView bytes) {
    ensureInitialized();
    return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

// The random bytes are kept as drawn. X25519 fixes the special bits of the scalar inside each
// multiplication, so nothing has to be adjusted here.
X25519KeyPair X25519KeyPair::generate() {
    SecretBytes secret(crypto_scalarmult_curve25519_SCALARBYTES);
    randomFill(secret.span());
    return fromPrivateKey(secret.view());
}

// The public key is computed from the private one and never taken from the caller, so the two
// halves match.
X25519KeyPair X25519KeyPair::fromPrivateKey(ByteView privateKey) {
    requireSize(privateKey, 32, "X25519 private key");
    ensureInitialized();
    X25519KeyPair pair{SecretBytes(privateKey), Bytes(32)};
    crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.privateKey.data());
    return pair;
}

// Judges only the spelling of the number, not the order of the point. With bytes 1 to 30 at 0xFF
// and byte 31 at 0x7F, a first byte of 0xEC spells p - 1 and passes, while 0xED spells p itself
// and is refused.
bool isCanonicalX25519PublicKey(ByteView publicKey) {
    if (publicKey.size() != 32 || (publicKey[31] & 0x80) != 0) return false;
    // Little-endian: the value is at least p = 2^255 - 19 only when bytes 1..30
    // are all 0xFF, byte 31 is 0x7F and byte 0 is at least 0xED.
    if (publicKey[31] != 0x7F || publicKey[0] < 0xED) return true;
    for (std::size_t i = 1; i < 31; ++i) {
        // Byte 31 is at its maximum here, so a single lower byte in between already brings the
        // value below p.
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
        // Clears whatever the failed call may have left in the buffer, so that isAllZero is
        // certain to recognise the result.
        sodium_memzero(shared.data(), shared.size());
    }
    return shared;
}

// The 32 random bytes are the seed, from which the whole pair can be rebuilt with fromSeed.
Ed25519KeyPair Ed25519KeyPair::generate() {
    SecretBytes seed(crypto_sign_SEEDBYTES);
    randomFill(seed.span());
    return fromSeed(seed.view());
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(ByteView seed) {
    requireSize(seed, crypto_sign_SEEDBYTES, "Ed25519 seed");
    ensureInitialized();
    // The seed is copied in, while the other two buffers only have their sizes until the next call
    // fills them.
    Ed25519KeyPair pair{SecretBytes(seed), SecretBytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
    crypto_sign_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), pair.seed.data());
    return pair;
}

Bytes ed25519Sign(const Ed25519KeyPair& keyPair, ByteView message) {
    ensureInitialized();
    Bytes signature(crypto_sign_BYTES);
    // Signing reads the 64-byte secret key, not the seed. The null stands for the length output,
    // which a signature of fixed size does not need.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), keyPair.secretKey.data());
    return signature;
}

bool ed25519Verify(ByteView signature, ByteView message, ByteView publicKey) {
    // libsodium reads 64 and 32 bytes from these pointers without knowing their real sizes, so
    // wrong lengths are turned away first.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    ensureInitialized();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

// A nonce must not be used twice under one key. Nothing here keeps track of that, so it is up to
// the caller.
void chachaEncryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                       ByteView aad) {
    requireSize(key, kKeySize, "ChaCha20-Poly1305 key");
    requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce");
    // The library writes the ciphertext and then the tag with no bound of its own: 100 bytes of
    // plaintext need exactly 116 of output.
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
    // Comes before the subtraction below, which is unsigned: 10 bytes less a tag of 16 would wrap
    // to a huge size.
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    if (out.size() != ciphertextAndTag.size() - kTagSize) {
        throw ArgumentError("Invalid ChaCha20-Poly1305 output length");
    }
    ensureInitialized();
    unsigned long long written = 0;
    // libsodium verifies the tag before it decrypts, so no unverified plaintext is handed out when
    // this fails.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertextAndTag.data(),
                                                  ciphertextAndTag.size(), aad.data(), aad.size(), nonce.data(),
                                                  key.data()) != 0) {
        throw AuthenticationError();
    }
}

Bytes chachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    // These checks are repeated in chachaDecryptInto, but the buffer is sized before that call.
    // Running them here keeps the same order of errors: bad key or nonce first, then input shorter
    // than a tag.
    requireSize(key, kKeySize, "ChaCha20-Poly1305 key");
    requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce");
    if (ciphertextAndTag.size() < kTagSize) throw AuthenticationError();
    Bytes out(ciphertextAndTag.size() - kTagSize);
    chachaDecryptInto(out, key, nonce, ciphertextAndTag, aad);
    return out;
}

namespace {

// XChaCha20-Poly1305 is HChaCha20 of the key and the nonce's first 16 bytes,
// used as the key of the IETF ChaCha20-Poly1305 under the nonce's last 8
// bytes after 4 zero bytes (the construction libsodium implements, so the
// bytes are the same). The AEAD itself comes from OpenSSL, whose vectorised
// ChaCha20 and Poly1305 run about twice libsodium's on processors with wide
// vector units: file records are sealed and opened by the megabyte.
const EVP_CIPHER* chachaPolyAlgorithm() {
    static EVP_CIPHER* const algorithm = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
    return algorithm;
}

// One cipher context per thread, reset (and so wiped) after every use.
class XChaChaContext {
public:
    // Derives the subkey and short nonce and loads them into the thread's context, so a second
    // object on the thread would overwrite the first one's key. The sizes are checked first
    // because the derivation reads 32 key bytes and 24 nonce bytes unconditionally.
    XChaChaContext(ByteView key, ByteView nonce, bool encrypt) : m_context(threadContext()) {
        requireSize(key, kKeySize, "XChaCha20-Poly1305 key");
        requireSize(nonce, kXNonceSize, "XChaCha20-Poly1305 nonce");
        ensureInitialized();
        std::uint8_t subkey[kKeySize];
        std::uint8_t ietfNonce[kNonceSize] = {};
        crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
        // Nonce bytes 16 to 23 land in bytes 4 to 11, behind the four zeros; bytes 0 to 15 have
        // already gone into the subkey.
        std::memcpy(ietfNonce + 4, nonce.data() + 16, 8);
        const int initialised = EVP_CipherInit_ex2(m_context, chachaPolyAlgorithm(), subkey, ietfNonce,
                                                   encrypt ? 1 : 0, nullptr);
        // The context has taken in the key by now. Wiping before the result is looked at clears
        // the stack copy on failure too.
        sodium_memzero(subkey, sizeof subkey);
        if (initialised != 1) fail();
    }
    ~XChaChaContext() { EVP_CIPHER_CTX_reset(m_context); }
    XChaChaContext(const XChaChaContext&) = delete;
    XChaChaContext& operator=(const XChaChaContext&) = delete;

    // With a null output OpenSSL takes the input as associated data. This has to happen before the
    // first byte of text, since the AEAD authenticates the two in that order.
    void authenticateOnly(ByteView aad) { process(nullptr, aad); }
    void process(std::uint8_t* out, ByteView in) {
        // OpenSSL counts in int: long inputs go in pieces.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB, and an empty one makes no call at
        // all. The cipher is a stream cipher, so each piece yields as many bytes as it takes and
        // the input offset serves for the output too.
        for (std::size_t done = 0; done < in.size(); done += kPiece) {
            const auto take = std::min(kPiece, in.size() - done);
            int written = 0;
            if (EVP_CipherUpdate(m_context, out == nullptr ? nullptr : out + done, &written, in.data() + done,
                                 static_cast<int>(take)) != 1) {
                fail();
            }
        }
    }
    // The tag exists only after the final step, so the order of the two calls matters. That step
    // yields no ciphertext for a stream cipher; the one-byte buffer just gives it a valid pointer.
    void sealTag(std::uint8_t* tag) {
        int written = 0;
        std::uint8_t none[1];
        if (EVP_CipherFinal_ex(m_context, none, &written) != 1 ||
            EVP_CIPHER_CTX_ctrl(m_context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
            fail();
        }
    }
    // The expected tag has to be set before the final step, which does the comparison. A mismatch
    // is returned rather than thrown, so the caller can wipe its output first.
    bool checkTag(const std::uint8_t* tag) {
        int written = 0;
        std::uint8_t none[1];
        if (EVP_CIPHER_CTX_ctrl(m_context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<std::uint8_t*>(tag)) != 1) {
            fail();
        }
        return EVP_CipherFinal_ex(m_context, none, &written) == 1;
    }

private:
    static EVP_CIPHER_CTX* threadContext() {
        struct Holder {
            EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
            ~Holder() { EVP_CIPHER_CTX_free(context); }
        };
        thread_local Holder holder;
        if (holder.context == nullptr) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
        return holder.context;
    }
    [[noreturn]] static void fail() { throw std::runtime_error("ChaCha20-Poly1305 failed"); }

    EVP_CIPHER_CTX* m_context;
};

}  // namespace

void xchachaEncryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                        ByteView aad) {
    if (out.size() != plaintext.size() + kTagSize) throw ArgumentError("Invalid XChaCha20-Poly1305 output length");
    // Associated data, text and tag must follow in this order. The context is reset when the
    // object goes out of scope, also when a step throws.
    XChaChaContext context(key, nonce, true);
    context.authenticateOnly(aad);
    context.process(out.data(), plaintext);
    context.sealTag(out.data() + plaintext.size());
}

void xchachaDecryptInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                        ByteView aad) {
    if (ciphertextAndTag.size() < kTagSize) {
        // No context is built for input this short, so its size checks are made here: a wrong key
        // or nonce length is reported as ArgumentError for short and long input alike.
        requireSize(key, kKeySize, "XChaCha20-Poly1305 key");
        requireSize(nonce, kXNonceSize, "XChaCha20-Poly1305 nonce");
        throw AuthenticationError();
    }
    const auto length = ciphertextAndTag.size() - kTagSize;
    if (out.size() != length) throw ArgumentError("Invalid XChaCha20-Poly1305 output length");
    // The tag is copied first: the ciphertext may be opened in place.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, ciphertextAndTag.data() + length, kTagSize);
    XChaChaContext context(key, nonce, false);
    context.authenticateOnly(aad);
    context.process(out.data(), ciphertextAndTag.first(length));
    if (!context.checkTag(tag)) {
        // Unlike the libsodium call above, process() writes plaintext before the tag is checked,
        // so it must be erased on a mismatch. When opening in place this destroys the ciphertext
        // as well.
        sodium_memzero(out.data(), out.size());
        throw AuthenticationError();
    }
}

Bytes xchachaEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + kTagSize);
    xchachaEncryptInto(out, key, nonce, plaintext, aad);
    return out;
}

Bytes xchachaDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    // Input shorter than a tag gets an empty buffer instead of a wrapped size, and the call below
    // then raises the proper error. An input of 28 bytes gives 12 of output.
    Bytes out(ciphertextAndTag.size() < kTagSize ? 0 : ciphertextAndTag.size() - kTagSize);
    xchachaDecryptInto(out, key, nonce, ciphertextAndTag, aad);
    return out;
}

SecretBytes xchachaDecryptSecret(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    // Sized as in xchachaDecrypt. The plaintext is written straight into this buffer, so no copy
    // passes through ordinary Bytes.
    SecretBytes out(ciphertextAndTag.size() < kTagSize ? 0 : ciphertextAndTag.size() - kTagSize);
    xchachaDecryptInto(out.span(), key, nonce, ciphertextAndTag, aad);
    return out;
}

}  // namespace ulvox::crypto
