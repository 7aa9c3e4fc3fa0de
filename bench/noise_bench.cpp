// A full Noise XX handshake, both sides in one thread, against its bound: the
// X25519 operations the handshake cannot avoid, run raw through libsodium.
//
// XX has three DH tokens (ee, es, se) and each side computes every one of
// them, so a handshake costs 6 variable-base scalar multiplications. When
// create() generates the ephemeral keys, each side adds one fixed-base
// multiplication for its public key: 8 X25519 operations in all. The static
// keys are the devices' long-lived identities and are made outside the loop.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/noise_xx.h"

namespace {

using ulvox::Bytes;
using ulvox::NoiseXX;
using ulvox::crypto::X25519KeyPair;

struct Statics {
    X25519KeyPair initiator = X25519KeyPair::generate();
    X25519KeyPair responder = X25519KeyPair::generate();
    Bytes prologue = ulvox::toBytes("ulvox/noise/v4:0123456789012345678901234567890123456789012=");
};

void runHandshake(NoiseXX& initiator, NoiseXX& responder) {
    responder.readMessage(initiator.writeMessage());
    initiator.readMessage(responder.writeMessage());
    responder.readMessage(initiator.writeMessage());
    benchmark::DoNotOptimize(initiator.sendCipher());
    benchmark::DoNotOptimize(responder.sendCipher());
}

// create() generates both ephemeral key pairs: 6 DH + 2 fixed-base.
void BM_HandshakeGeneratingEphemerals(benchmark::State& state) {
    const Statics statics;
    for (auto _ : state) {
        auto initiator = NoiseXX::create(std::nullopt, true, statics.prologue, statics.initiator);
        auto responder = NoiseXX::create(std::nullopt, false, statics.prologue, statics.responder);
        runHandshake(*initiator, *responder);
    }
}
BENCHMARK(BM_HandshakeGeneratingEphemerals);

// The session's way: ephemerals made and committed to beforehand (outside the
// timed region), so the handshake does the 6 DH only.
void BM_HandshakeGivenEphemerals(benchmark::State& state) {
    const Statics statics;
    for (auto _ : state) {
        state.PauseTiming();
        auto initiatorEphemeral = X25519KeyPair::generate();
        auto responderEphemeral = X25519KeyPair::generate();
        state.ResumeTiming();
        auto initiator = NoiseXX::create(std::move(initiatorEphemeral), true, statics.prologue, statics.initiator);
        auto responder = NoiseXX::create(std::move(responderEphemeral), false, statics.prologue, statics.responder);
        runHandshake(*initiator, *responder);
    }
}
BENCHMARK(BM_HandshakeGivenEphemerals);

// Bound for BM_HandshakeGeneratingEphemerals: 2 fixed-base + 6 variable-base
// multiplications, straight into libsodium.
void BM_RawX25519Bound8(benchmark::State& state) {
    ulvox::crypto::ensureInitialized();
    unsigned char scalars[4][32];
    unsigned char points[4][32];
    unsigned char shared[32];
    for (int i = 0; i < 4; ++i) {
        randombytes_buf(scalars[i], 32);
        crypto_scalarmult_curve25519_base(points[i], scalars[i]);
    }
    for (auto _ : state) {
        crypto_scalarmult_curve25519_base(points[2], scalars[2]);
        crypto_scalarmult_curve25519_base(points[3], scalars[3]);
        for (int i = 0; i < 6; ++i) {
            benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, scalars[i % 4], points[(i + 1) % 4]));
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RawX25519Bound8);

// Bound for BM_HandshakeGivenEphemerals: 6 variable-base multiplications.
void BM_RawX25519Bound6(benchmark::State& state) {
    ulvox::crypto::ensureInitialized();
    unsigned char scalars[4][32];
    unsigned char points[4][32];
    unsigned char shared[32];
    for (int i = 0; i < 4; ++i) {
        randombytes_buf(scalars[i], 32);
        crypto_scalarmult_curve25519_base(points[i], scalars[i]);
    }
    for (auto _ : state) {
        for (int i = 0; i < 6; ++i) {
            benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, scalars[i % 4], points[(i + 1) % 4]));
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RawX25519Bound6);

// The same 6 multiplications through the project's wrapper, which returns
// each shared secret in a SecretBytes heap allocation wiped when it goes.
void BM_WrappedX25519Six(benchmark::State& state) {
    const X25519KeyPair a = X25519KeyPair::generate();
    const X25519KeyPair b = X25519KeyPair::generate();
    for (auto _ : state) {
        for (int i = 0; i < 6; ++i) {
            auto shared = ulvox::crypto::x25519(a.privateKey.view(), b.publicKey);
            benchmark::DoNotOptimize(shared.data());
        }
    }
}
BENCHMARK(BM_WrappedX25519Six);

}  // namespace
