// The binary frame of the protocol ("UX", version 4, type, 32-bit length,
// payload) and the packed map: canonical CBOR in which the protocol's
// well-known keys travel as small integer ids and well-known byte fields
// (base64 or hexadecimal text in the application) travel as tagged byte
// strings. Stateless; every failure is thrown to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Assigned frame types; the codec itself accepts every type from 1 to 255.
enum class BinaryFrameType : std::uint8_t {
    sessionControl = 1,
    noiseHandshake = 2,
    sessionRecord = 3,
    meshEnvelope = 4,
    committedMessage = 5,
    applicationFrame = 6,
    pairingExchange = 7,
    sessionDatagram = 8,
    signedSealed = 9,
};

// A parsed frame. The payload is a view into the parsed input, which must
// outlive it.
struct ParsedFrame {
    ByteView payload;
    int type;
};

class BinaryCodec {
public:
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::uint8_t kVersion = 4;
    static constexpr std::size_t kMaxPayloadSize = 65535;
    static constexpr int kInternedKeyCount = 135;

    // Throws ArgumentError "Invalid binary frame" for a type outside 1 to 255
    // or a payload above 65535 bytes.
    static Bytes frame(int type, ByteView payload);
    static Bytes frame(BinaryFrameType type, ByteView payload);
    // Appends the header of a frame whose payload of `payloadSize` bytes the
    // caller appends next, so that a payload can be written (and sealed) in
    // its frame's own buffer. The same errors as frame().
    static void appendHeader(Bytes& out, BinaryFrameType type, std::size_t payloadSize);
    // Throws FormatError for a bad header, version, type or length.
    static ParsedFrame parse(ByteView bytes);
    // Only looks at the "UX" magic, to tell a frame from other input.
    static bool isBinary(ByteView bytes);

    // Map keys must be texts. Byte and identity fields holding canonical
    // base64 or 64 lower-case hex digits travel as tags 22 and 23.
    static Bytes encodeMap(const ValueMap& map);
    // frame(type, encodeMap(map)) written in one buffer: the map is packed
    // straight after the header, with encodeMap's errors.
    static Bytes frameMap(BinaryFrameType type, const ValueMap& map);
    // Gives a map with text keys in wire order; tagged fields come back as
    // base64 or hex text, except tag 22 "fileSegment" values, which come back
    // as raw bytes when fileSegmentsAsBytes is set.
    static ValueMap decodeMap(ByteView payload, bool fileSegmentsAsBytes = false);

    // The wire id of a key name, when the name is in the interned table.
    static std::optional<int> internedKeyId(std::string_view name);
    // The key name of a wire id 0 to 134; empty for any other id.
    static std::string_view internedKeyName(int id);
};

}  // namespace ulvox
