// Sealing and opening for one recipient against the bound of the work they
// cannot avoid, straight through the libraries on buffers made beforehand.
// Sealing: a fresh ephemeral key (random scalar and one fixed-base X25519),
// one X25519 agreement, one HKDF-SHA256 and the ChaCha20-Poly1305
// encryption. Opening: the agreement, the HKDF and the decryption. What ours
// adds on top is the base64 of the sealed map, the key checks and the
// buffers it returns.
//
// The raw HKDF is HMAC-SHA256 over OpenSSL's SHA-256 with the algorithm
// fetched and the digest context made once, the fastest form measured here
// (libsodium's HMAC and OpenSSL's EVP_KDF take two to three times as long).
//
// The largest plaintext a private seal takes is 16 KiB, so the sizes are
// 1 KiB and 16 KiB; a 64 KiB payload is refused with "Sealed packet too large"
// and travels as several sealed packets.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::MeshIdentity;
using ulvox::SealedPayload;

constexpr const char* kContext = "ulvox/bench/context";
constexpr const char* kLabel = "ulvox/bench/label";

// RFC 5869 with 32 bytes out (one expand block), as the seal derives its key.
class RawHkdf {
public:
    RawHkdf() : m_algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_context(EVP_MD_CTX_new()) {
        if (m_algorithm == nullptr || m_context == nullptr) throw std::runtime_error("SHA-256 unavailable");
    }
    ~RawHkdf() {
        EVP_MD_CTX_free(m_context);
        EVP_MD_free(m_algorithm);
    }
    RawHkdf(const RawHkdf&) = delete;
    RawHkdf& operator=(const RawHkdf&) = delete;

    void derive(unsigned char* out, ByteView ikm, ByteView salt, ByteView info) {
        unsigned char prk[32];
        hmac(prk, salt, {ikm, {}, {}});
        const unsigned char one = 1;
        hmac(out, ByteView(prk, sizeof prk), {info, ByteView(&one, 1), {}});
        sodium_memzero(prk, sizeof prk);
    }

private:
    void hmac(unsigned char* out, ByteView key, std::initializer_list<ByteView> parts) {
        unsigned char inner[64] = {};
        unsigned char outer[64];
        std::memcpy(inner, key.data(), std::min<std::size_t>(key.size(), 64));  // keys here are at most 64 bytes
        for (int i = 0; i < 64; ++i) {
            outer[i] = inner[i] ^ 0x5C;
            inner[i] ^= 0x36;
        }
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestInit_ex(m_context, m_algorithm, nullptr);
        EVP_DigestUpdate(m_context, inner, sizeof inner);
        for (const auto part : parts) EVP_DigestUpdate(m_context, part.data(), part.size());
        EVP_DigestFinal_ex(m_context, digest, &length);
        EVP_DigestInit_ex(m_context, m_algorithm, nullptr);
        EVP_DigestUpdate(m_context, outer, sizeof outer);
        EVP_DigestUpdate(m_context, digest, sizeof digest);
        EVP_DigestFinal_ex(m_context, out, &length);
    }

    EVP_MD* m_algorithm;
    EVP_MD_CTX* m_context;
};

struct SealFixture {
    explicit SealFixture(std::size_t size)
        : recipient(MeshIdentity::create()), keys(recipient.publicKeys()), plaintext(size, 0x5A) {
        ulvox::crypto::ensureInitialized();
        const Bytes publicKey = ulvox::base64Decode(keys.get("recipient").asText());
        std::memcpy(recipientPublic, publicKey.data(), sizeof recipientPublic);
        const auto& secret = recipient.recipientKeyPair().privateKey;
        std::memcpy(recipientSecret, secret.data(), sizeof recipientSecret);
        sealedOut.resize(plaintext.size() + crypto_aead_chacha20poly1305_ietf_NPUBBYTES +
                         crypto_aead_chacha20poly1305_ietf_ABYTES);
        openedOut.resize(plaintext.size());
    }
    ~SealFixture() { sodium_memzero(recipientSecret, sizeof recipientSecret); }

    // The raw seal: ephemeral key, agreement, HKDF, nonce and AEAD.
    void rawSeal() {
        unsigned char ephemeralSecret[32];
        unsigned char ephemeralPublic[32];
        unsigned char shared[32];
        unsigned char key[32];
        randombytes_buf(ephemeralSecret, sizeof ephemeralSecret);
        crypto_scalarmult_curve25519_base(ephemeralPublic, ephemeralSecret);
        benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, ephemeralSecret, recipientPublic));
        hkdf.derive(key, ByteView(shared, sizeof shared), ulvox::asBytes(kContext), ulvox::asBytes(kLabel));
        unsigned char* nonce = sealedOut.data();
        randombytes_buf(nonce, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(
            nonce + crypto_aead_chacha20poly1305_ietf_NPUBBYTES, &written, plaintext.data(), plaintext.size(),
            reinterpret_cast<const unsigned char*>(kContext), std::strlen(kContext), nullptr, nonce, key);
        benchmark::DoNotOptimize(sealedOut.data());
        benchmark::DoNotOptimize(ephemeralPublic);
        benchmark::ClobberMemory();
        sodium_memzero(ephemeralSecret, sizeof ephemeralSecret);
        sodium_memzero(shared, sizeof shared);
        sodium_memzero(key, sizeof key);
    }

    // The raw opening of what rawSeal wrote, given the ephemeral public key.
    void rawOpen(const unsigned char* ephemeralPublic) {
        unsigned char shared[32];
        unsigned char key[32];
        benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, recipientSecret, ephemeralPublic));
        hkdf.derive(key, ByteView(shared, sizeof shared), ulvox::asBytes(kContext), ulvox::asBytes(kLabel));
        const unsigned char* nonce = sealedOut.data();
        unsigned long long written = 0;
        const int failed = crypto_aead_chacha20poly1305_ietf_decrypt(
            openedOut.data(), &written, nullptr, nonce + crypto_aead_chacha20poly1305_ietf_NPUBBYTES,
            sealedOut.size() - crypto_aead_chacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(kContext), std::strlen(kContext), nonce, key);
        benchmark::DoNotOptimize(failed);
        benchmark::DoNotOptimize(openedOut.data());
        benchmark::ClobberMemory();
        sodium_memzero(shared, sizeof shared);
        sodium_memzero(key, sizeof key);
    }

    MeshIdentity recipient;
    ulvox::ValueMap keys;
    Bytes plaintext;
    unsigned char recipientPublic[32];
    unsigned char recipientSecret[32];
    Bytes sealedOut;
    Bytes openedOut;
    RawHkdf hkdf;
};

void BM_SealAgainstBound(benchmark::State& state) {
    SealFixture fixture(static_cast<std::size_t>(state.range(0)));
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(SealedPayload::sealBytes(fixture.keys, fixture.plaintext, kContext)); },
        [&] { fixture.rawSeal(); });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenAgainstBound(benchmark::State& state) {
    SealFixture fixture(static_cast<std::size_t>(state.range(0)));
    const auto sealed = SealedPayload::sealBytes(fixture.keys, fixture.plaintext, kContext);
    // The raw side opens a sealing of its own with a key pair made here.
    unsigned char ephemeralSecret[32];
    unsigned char ephemeralPublic[32];
    unsigned char shared[32];
    unsigned char key[32];
    randombytes_buf(ephemeralSecret, sizeof ephemeralSecret);
    crypto_scalarmult_curve25519_base(ephemeralPublic, ephemeralSecret);
    if (crypto_scalarmult_curve25519(shared, ephemeralSecret, fixture.recipientPublic) != 0) {
        state.SkipWithError("X25519 failed");
        return;
    }
    fixture.hkdf.derive(key, ByteView(shared, sizeof shared), ulvox::asBytes(kContext), ulvox::asBytes(kLabel));
    unsigned char* nonce = fixture.sealedOut.data();
    randombytes_buf(nonce, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(nonce + crypto_aead_chacha20poly1305_ietf_NPUBBYTES, &written,
                                              fixture.plaintext.data(), fixture.plaintext.size(),
                                              reinterpret_cast<const unsigned char*>(kContext), std::strlen(kContext),
                                              nullptr, nonce, key);
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(SealedPayload::openBytes(fixture.recipient, sealed, kContext)); },
        [&] { fixture.rawOpen(ephemeralPublic); });
    if (fixture.openedOut != fixture.plaintext) state.SkipWithError("the raw opening did not give the plaintext");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HkdfAgainstRaw(benchmark::State& state) {
    const Bytes ikm(32, 7);
    const Bytes salt = ulvox::toBytes(kContext);
    const Bytes info = ulvox::toBytes(kLabel);
    RawHkdf raw;
    unsigned char out[32];
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(ulvox::crypto::hkdfSha256(ikm, salt, info, 32)); },
        [&] {
            raw.derive(out, ikm, salt, info);
            benchmark::DoNotOptimize(out);
        },
        16);
}

void BM_Seal(benchmark::State& state) {
    const auto recipient = MeshIdentity::create();
    const auto keys = recipient.publicKeys();
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(SealedPayload::sealBytes(keys, plaintext, kContext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state) {
    const auto recipient = MeshIdentity::create();
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    const auto sealed = SealedPayload::sealBytes(recipient.publicKeys(), plaintext, kContext);
    for (auto _ : state) benchmark::DoNotOptimize(SealedPayload::openBytes(recipient, sealed, kContext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SealAgainstBound)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpenAgainstBound)->Arg(1024)->Arg(16384);
BENCHMARK(BM_HkdfAgainstRaw);
BENCHMARK(BM_Seal)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Open)->Arg(1024)->Arg(16384);
