// MeshWire: the codec of the mesh envelope, the signed frame every mesh
// router sends, forwards, stores and receives.
//
// A frame is a map with text keys: "body" (the body map as JSON text, always
// rendered from the canonical body bytes), "signature" (base64 Ed25519 over
// the mesh domain label and those bytes), the routing fields that change from
// hop to hop ("hops", "hopLimit", "remainingMs", "highPath", "testPath",
// "testSteps") and local keys beginning with "_" that never reach the wire:
// "_canonicalBody" (base64 of the canonical body bytes, the source of truth),
// "_wireType" (the binary frame type, 4 when absent) and the storable local
// keys the router keeps with a queued or retained frame.
//
// The wire form is one binary frame whose payload is the packed map of the
// frame's non-local keys, with "body" as the canonical body bytes. Stateless:
// every operation is static and pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

class MeshWire {
public:
    static constexpr int kEnvelopeType = 4;
    // A frame travels at most this many hops; also the limit when "hopLimit" is absent.
    static constexpr int kMaximumHops = 7;
    // The largest wire form a router writes or accepts.
    static constexpr std::size_t kMaximumWireSize = 23552;
    static constexpr std::int64_t kMaximumLifetimeMs = 86400000;
    static constexpr std::size_t kMaximumIdLength = 128;

    // The signature's domain label, "ulvox/mesh/cbor/v4:".
    static ByteView domain();

    // Signs a body given as JSON text (FormatError "Invalid JSON", or
    // "Invalid mesh body" unless it is an object whose canonical form JSON
    // can render). The frame holds "body", "signature", "_canonicalBody" and
    // "hops" 0, nothing else.
    static ValueMap sign(std::string_view bodyJson, const MeshIdentity& identity);
    static ValueMap sign(const ValueMap& body, const MeshIdentity& identity);

    // The wire form. FormatError "Invalid mesh body" without a base64
    // "_canonicalBody"; ArgumentError "Invalid mesh envelope" for a
    // "_wireType" that is no envelope type.
    static Bytes encode(const ValueMap& frame);

    // Parses a wire form into a frame with "body" as JSON text and
    // "_wireType" and "_canonicalBody" set; "_" keys of the payload are
    // dropped. FormatError "Update required: incompatible mesh protocol",
    // "Invalid mesh envelope", "Invalid mesh body", or the binary codec's own.
    static ValueMap decode(ByteView bytes);

    // Whether "body" is the rendering of "_canonicalBody" and "signature"
    // verifies with the "signing" key of publicKeys. Never throws.
    static bool verify(const ValueMap& frame, const ValueMap& publicKeys) noexcept;

    // Re-normalises a frame stored as JSON text, keeping its local keys.
    // FormatError for text that is no object or whose canonical body does not
    // decode ("Invalid stored mesh frame" or the decoder's own).
    static ValueMap restore(std::string_view storedJson);

    // The stored form: the frame's JSON text.
    static std::string storedText(const ValueMap& frame);

    // The body map of a frame; FormatError "Invalid mesh body" when "body" is
    // no JSON object text.
    static ValueMap body(const ValueMap& frame);
    // "hopLimit", or kMaximumHops when absent or no integer.
    static std::int64_t hopLimit(const ValueMap& frame);
    static bool isLocalKey(std::string_view key) { return !key.empty() && key.front() == '_'; }
    // Whether a frame type carries mesh envelopes: 4, or 9 to 255.
    static bool isEnvelopeType(std::int64_t type) { return type == kEnvelopeType || (type >= 9 && type <= 255); }
};

}  // namespace ulvox
