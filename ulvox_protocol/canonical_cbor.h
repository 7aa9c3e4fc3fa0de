// Canonical CBOR: the one byte form of a value tree that devices sign, seal
// and send. A strict subset of CBOR with definite lengths, shortest heads,
// map keys in (length, bytes) order, 64-bit floats only for non-integral
// numbers, tags 22 and 23 around byte strings, and hard limits on depth,
// item count, container sizes and total size. The decoder refuses every
// input the encoder would not have produced, so decode then encode gives
// the input back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class CanonicalCbor {
public:
    // Largest encoding either direction handles.
    static constexpr std::size_t kMaxBytes = 65535;
    // The top item is at depth 0; nothing may sit deeper than this.
    static constexpr int kMaxDepth = 16;
    // Every value, every map key and every tag counts as one item.
    static constexpr int kMaxItems = 4096;
    static constexpr std::size_t kMaxListSize = 256;
    static constexpr std::size_t kMaxMapSize = 256;
    // Largest magnitude that a binary64 holds exactly (2^53 - 1).
    static constexpr std::int64_t kMaxExactInteger = 9007199254740991;
    static constexpr std::uint64_t kTagBase64Bytes = 22;
    static constexpr std::uint64_t kTagIdentityBytes = 23;

    // Throws FormatError for values the canonical form cannot carry.
    static Bytes encode(const Value& value);
    // Maps keep their wire order; keys are text or integer values. Throws
    // FormatError for anything that is not canonical.
    static Value decode(ByteView bytes);
};

}  // namespace ulvox
