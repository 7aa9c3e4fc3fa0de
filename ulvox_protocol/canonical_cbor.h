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
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Rewrites map keys and texts while a tree is encoded, so a caller that
// would copy a whole tree only to change some of them (the binary codec's
// interned keys and tagged byte fields) writes the changed form at once. A
// field is the rewriter's own number for where a value sits: the top value
// and every list element sit at kNoField, a map member where key() said.
class CborPacking {
public:
    static constexpr int kNoField = -1;

    struct Key {
        // Written as this integer instead of the text.
        std::optional<std::int64_t> id;
        // The field the member's value sits at.
        int field = kNoField;
    };

    virtual ~CborPacking() = default;
    virtual Key key(const std::string& name) const = 0;
    // A text at `field` that travels as tagged bytes instead; none keeps it text.
    virtual std::optional<CborBytesTag> text(const std::string& text, int field) const = 0;
};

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
    // Appends the encoding of a map, rewritten by `packing`, to `out`: the
    // bytes encode() gives for the rewritten tree, with the same errors and
    // limits (counted from where the map starts), without building that tree.
    static void encodeMap(Bytes& out, const ValueMap& map, const CborPacking& packing);
    // Maps keep their wire order; keys are text or integer values. Throws
    // FormatError for anything that is not canonical.
    static Value decode(ByteView bytes);
};

}  // namespace ulvox
