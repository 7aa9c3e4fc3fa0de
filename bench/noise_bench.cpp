// A full Noise XX handshake, both sides in one thread, against its bound: the
// X25519 operations the handshake cannot avoid, run raw through libsodium.
//
// XX has three DH tokens (ee, es, se) and each side computes every one of
// them, so a handshake costs 6 variable-base scalar multiplications. When
// create() generates the ephemeral keys, each side adds one fixed-base
// multiplication for its public key: 8 X25519 operations in all. The static
// keys are the devices' long-lived identities and are made outside the loop.
//
// The *AgainstBound benchmarks run each handshake and its bound alternately
// in one benchmark and print ratio = bound / handshake.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <optional>

#include "bound_ratio.h"
#include "raw_x25519.h"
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

void BM_HandshakeGeneratingEphemeralsAgainstBound(benchmark::State& state) {
    const Statics statics;
    ulvox::bench::RawX25519 raw;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            auto initiator = NoiseXX::create(std::nullopt, true, statics.prologue, statics.initiator);
            auto responder = NoiseXX::create(std::nullopt, false, statics.prologue, statics.responder);
            runHandshake(*initiator, *responder);
        },
        [&] { raw.run(2, 6); });
}
BENCHMARK(BM_HandshakeGeneratingEphemeralsAgainstBound);

// The ephemerals are made before each pair of runs and kept out of both
// timings, as the session commits to them beforehand.
void BM_HandshakeGivenEphemeralsAgainstBound(benchmark::State& state) {
    const Statics statics;
    ulvox::bench::RawX25519 raw;
    std::optional<X25519KeyPair> initiatorEphemeral;
    std::optional<X25519KeyPair> responderEphemeral;
    auto handshake = [&] {
        if (!initiatorEphemeral) {
            initiatorEphemeral = X25519KeyPair::generate();
            responderEphemeral = X25519KeyPair::generate();
        }
        const auto start = std::chrono::steady_clock::now();
        auto initiator = NoiseXX::create(std::move(initiatorEphemeral), true, statics.prologue, statics.initiator);
        auto responder = NoiseXX::create(std::move(responderEphemeral), false, statics.prologue, statics.responder);
        initiatorEphemeral.reset();
        responderEphemeral.reset();
        runHandshake(*initiator, *responder);
        return std::chrono::steady_clock::now() - start;
    };
    std::chrono::steady_clock::duration oursTime{};
    std::chrono::steady_clock::duration boundTime{};
    for (auto _ : state) {
        oursTime += handshake();
        const auto start = std::chrono::steady_clock::now();
        raw.run(0, 6);
        boundTime += std::chrono::steady_clock::now() - start;
    }
    const auto micros = [&](std::chrono::steady_clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_us"] = micros(oursTime);
    state.counters["bound_us"] = micros(boundTime);
    state.counters["ratio"] = micros(boundTime) / micros(oursTime);
}
BENCHMARK(BM_HandshakeGivenEphemeralsAgainstBound);

// The same 6 multiplications through the project's wrapper, which returns
// each shared secret in a SecretBytes heap allocation wiped when it goes.
void BM_WrappedX25519SixAgainstBound(benchmark::State& state) {
    const X25519KeyPair a = X25519KeyPair::generate();
    const X25519KeyPair b = X25519KeyPair::generate();
    ulvox::bench::RawX25519 raw;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            for (int i = 0; i < 6; ++i) {
                auto shared = ulvox::crypto::x25519(a.privateKey.view(), b.publicKey);
                benchmark::DoNotOptimize(shared.data());
            }
        },
        [&] { raw.run(0, 6); });
}
BENCHMARK(BM_WrappedX25519SixAgainstBound);

}  // namespace
