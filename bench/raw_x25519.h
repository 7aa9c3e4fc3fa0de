// The bound of the handshake benchmarks: the raw libsodium X25519 work of a
// handshake, on scalars and points made beforehand. Fixed-base operations
// make the ephemeral public keys (with their scalars drawn first when the
// handshake measured generates its keys too), variable-base ones are the
// agreements.
#pragma once

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "ulvox_protocol/crypto.h"

namespace ulvox::bench {

class RawX25519 {
public:
    RawX25519() {
        ulvox::crypto::ensureInitialized();
        for (int i = 0; i < 4; ++i) {
            randombytes_buf(m_scalars[i], 32);
            crypto_scalarmult_curve25519_base(m_points[i], m_scalars[i]);
        }
    }
    ~RawX25519() { sodium_memzero(m_scalars, sizeof m_scalars); }
    RawX25519(const RawX25519&) = delete;
    RawX25519& operator=(const RawX25519&) = delete;

    // At most two fixed-base operations.
    void run(int fixedBase, int variableBase, bool drawScalars = false) {
        for (int i = 0; i < fixedBase; ++i) {
            if (drawScalars) randombytes_buf(m_scalars[2 + i], 32);
            crypto_scalarmult_curve25519_base(m_points[2 + i], m_scalars[2 + i]);
        }
        for (int i = 0; i < variableBase; ++i) {
            benchmark::DoNotOptimize(crypto_scalarmult_curve25519(m_shared, m_scalars[i % 4], m_points[(i + 1) % 4]));
        }
        benchmark::ClobberMemory();
    }

private:
    unsigned char m_scalars[4][32];
    unsigned char m_points[4][32];
    unsigned char m_shared[32];
};

}  // namespace ulvox::bench
