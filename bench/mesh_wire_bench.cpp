// The mesh envelope against its bound: signing and encoding a data frame of
// about 1 KiB on the wire, and decoding and verifying it, each beside raw
// Ed25519 signing or verifying of the same signature input (the domain label
// and the canonical body) through libsodium. What ours adds on top is the
// canonical CBOR of the body, its JSON rendering (made once when signing and
// again to check it when verifying), base64 and the binary frame.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <stdexcept>

#include "bound_ratio.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"

namespace {

using ulvox::Bytes;
using ulvox::MeshIdentity;
using ulvox::MeshWire;
using ulvox::ValueMap;

const MeshIdentity& benchSender() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x12));
    return identity;
}

// A data body whose signed frame is about 1 KiB on the wire.
ValueMap benchDataBody() {
    const auto& sender = benchSender();
    return ValueMap{{"version", 4},
                    {"kind", "data"},
                    {"id", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                    {"profile", ValueMap{{"id", sender.id()}, {"name", "bench"}, {"identity", sender.publicKeys()}}},
                    {"lifetimeMs", 3600000},
                    {"to", std::string(64, 'b')},
                    {"data", ulvox::base64Encode(Bytes(786, 0x5a))}};
}

Bytes benchSignatureInput(const ValueMap& frame) {
    const Bytes canonical = ulvox::base64Decode(frame.get("_canonicalBody").asText());
    Bytes input(MeshWire::domain().begin(), MeshWire::domain().end());
    input.insert(input.end(), canonical.begin(), canonical.end());
    return input;
}

void SignAndEncodeDataFrame(benchmark::State& state) {
    const auto body = benchDataBody();
    const auto& sender = benchSender();
    auto sample = MeshWire::sign(body, sender);
    sample.set("remainingMs", 3600000);
    const Bytes input = benchSignatureInput(sample);
    unsigned char signature[crypto_sign_BYTES];
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            auto frame = MeshWire::sign(body, sender);
            frame.set("remainingMs", 3600000);
            benchmark::DoNotOptimize(MeshWire::encode(frame));
        },
        [&] {
            crypto_sign_detached(signature, nullptr, input.data(), input.size(),
                                 sender.signingKeyPair().secretKey.data());
            benchmark::DoNotOptimize(signature);
        });
    state.counters["wire_bytes"] = static_cast<double>(MeshWire::encode(sample).size());
}

void DecodeAndVerifyDataFrame(benchmark::State& state) {
    const auto& sender = benchSender();
    auto frame = MeshWire::sign(benchDataBody(), sender);
    frame.set("remainingMs", 3600000);
    const Bytes wire = MeshWire::encode(frame);
    const Bytes input = benchSignatureInput(frame);
    const Bytes signature = ulvox::base64Decode(frame.get("signature").asText());
    const auto keys = sender.publicKeys();
    const auto& publicKey = sender.signingKeyPair().publicKey;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            const auto decoded = MeshWire::decode(wire);
            if (!MeshWire::verify(decoded, keys)) throw std::runtime_error("frame does not verify");
        },
        [&] {
            if (crypto_sign_verify_detached(signature.data(), input.data(), input.size(), publicKey.data()) != 0) {
                throw std::runtime_error("signature does not verify");
            }
        });
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

}  // namespace

BENCHMARK(SignAndEncodeDataFrame);
BENCHMARK(DecodeAndVerifyDataFrame);
