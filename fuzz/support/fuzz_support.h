// Shared pieces of the fuzz targets: the checks that stop a run on a fault,
// a reader that takes typed values off the fuzzer's bytes, and fixed
// identities and keys made from fixed seeds, so that the committed seeds
// sealed or signed with them keep opening from run to run. The seed writers
// build their seeds from the same identities.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::fuzz {

// Stops the run: a promise of the code under test did not hold.
inline void require(bool condition) {
    if (!condition) std::abort();
}

// Runs a reader and lets only the protocol's own errors pass: anything else
// (another exception type, a crash) reaches the fuzzer as a finding.
template <typename Read>
void refuseOnlyWithOwnErrors(Read&& read) {
    try {
        read();
    } catch (const Error&) {
    }
}

// Whether a reader refuses with the protocol's own errors; any other
// exception escapes.
template <typename Read>
bool refusedWithOwnError(Read&& read) {
    try {
        read();
    } catch (const Error&) {
        return true;
    }
    return false;
}

// Typed values taken off the front of the input; past its end every value
// reads as zero or empty.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_bytes(data, size) {}
    explicit FuzzInput(ByteView bytes) : m_bytes(bytes) {}

    std::uint8_t byte() {
        if (m_bytes.empty()) return 0;
        const auto value = m_bytes.front();
        m_bytes = m_bytes.subspan(1);
        return value;
    }
    std::uint64_t number() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        return value;
    }
    Bytes bytes(std::size_t length) {
        const auto taken = m_bytes.first(std::min(length, m_bytes.size()));
        m_bytes = m_bytes.subspan(taken.size());
        return Bytes(taken.begin(), taken.end());
    }
    std::string text(std::size_t length) { return toString(bytes(length)); }
    ByteView rest() const { return m_bytes; }

private:
    ByteView m_bytes;
};

// The parties of the fuzzed exchanges: the sender, the receiver, and a
// stranger whose keys no seed was made for.
enum class FuzzParty { alice, bob, mallory };

inline const MeshIdentity& fuzzIdentity(FuzzParty party) {
    static const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(Bytes(32, 0xa1), Bytes(32, 0xa2));
    static const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 0xb1), Bytes(32, 0xb2));
    static const MeshIdentity mallory = MeshIdentity::fromPrivateSeeds(Bytes(32, 0xc1), Bytes(32, 0xc2));
    switch (party) {
        case FuzzParty::alice: return alice;
        case FuzzParty::bob: return bob;
        case FuzzParty::mallory: return mallory;
    }
    return mallory;
}

// A fixed X25519 key pair per index (the deferred prekeys of the receiver).
inline crypto::X25519KeyPair fuzzKeyPair(std::uint8_t index) {
    return crypto::X25519KeyPair::fromPrivateKey(Bytes(32, static_cast<std::uint8_t>(0x40 + index)));
}

}  // namespace ulvox::fuzz
