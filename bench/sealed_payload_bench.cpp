// Sealing and opening for one recipient against the bound of raw
// ChaCha20-Poly1305 on the same buffers. Sealing adds one ephemeral X25519 key
// pair, one X25519 agreement and an HKDF per call (opening: the agreement and
// HKDF), plus base64 of the sealed bytes; the raw bound is the AEAD alone.
//
// The largest plaintext a private seal takes is 16 KiB, so the sizes are
// 1 KiB and 16 KiB; a 64 KiB payload is refused with "Sealed packet too large"
// and travels as several sealed packets.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace {

using ulvox::Bytes;
using ulvox::MeshIdentity;
using ulvox::SealedPayload;

constexpr const char* kContext = "ulvox/bench/context";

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

void BM_RawChachaEncrypt(benchmark::State& state) {
    const Bytes key = ulvox::crypto::randomBytes(32);
    const Bytes nonce = ulvox::crypto::randomBytes(12);
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    const Bytes aad = ulvox::toBytes(kContext);
    Bytes out(plaintext.size() + 16);
    for (auto _ : state) {
        ulvox::crypto::chachaEncryptInto(out, key, nonce, plaintext, aad);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawChachaDecrypt(benchmark::State& state) {
    const Bytes key = ulvox::crypto::randomBytes(32);
    const Bytes nonce = ulvox::crypto::randomBytes(12);
    const Bytes aad = ulvox::toBytes(kContext);
    const Bytes sealed =
        ulvox::crypto::chachaEncrypt(key, nonce, Bytes(static_cast<std::size_t>(state.range(0)), 0x5A), aad);
    for (auto _ : state) benchmark::DoNotOptimize(ulvox::crypto::chachaDecrypt(key, nonce, sealed, aad));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What a seal cannot avoid: the AEAD plus one fixed-base and one
// variable-base X25519 multiplication, straight through libsodium.
void BM_RawSealBound(benchmark::State& state) {
    ulvox::crypto::ensureInitialized();
    unsigned char recipientSecret[crypto_scalarmult_curve25519_SCALARBYTES];
    unsigned char recipientPublic[crypto_scalarmult_curve25519_BYTES];
    randombytes_buf(recipientSecret, sizeof recipientSecret);
    crypto_scalarmult_curve25519_base(recipientPublic, recipientSecret);
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    const Bytes aad = ulvox::toBytes(kContext);
    Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned char ephemeralSecret[crypto_scalarmult_curve25519_SCALARBYTES];
    unsigned char ephemeralPublic[crypto_scalarmult_curve25519_BYTES];
    unsigned char shared[crypto_scalarmult_curve25519_BYTES];
    for (auto _ : state) {
        randombytes_buf(ephemeralSecret, sizeof ephemeralSecret);
        crypto_scalarmult_curve25519_base(ephemeralPublic, ephemeralSecret);
        benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, ephemeralSecret, recipientPublic));
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), aad.data(),
                                                  aad.size(), nullptr, nonce, shared);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(ephemeralPublic);
        benchmark::ClobberMemory();
    }
    sodium_memzero(ephemeralSecret, sizeof ephemeralSecret);
    sodium_memzero(shared, sizeof shared);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Hkdf(benchmark::State& state) {
    const Bytes ikm(32, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ulvox::crypto::hkdfSha256(ikm, ulvox::toBytes(kContext), ulvox::toBytes("label"), 32));
    }
}

}  // namespace

BENCHMARK(BM_RawSealBound)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Hkdf);
BENCHMARK(BM_Seal)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawChachaEncrypt)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Open)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawChachaDecrypt)->Arg(1024)->Arg(16384);
