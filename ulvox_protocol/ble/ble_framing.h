// The own mesh protocol's Bluetooth fragment format, and the fragmenter.
//
// Every byte the own protocol puts on a Bluetooth Low Energy connection is
// a fragment of a frame (a hello, a mesh envelope or a close notice). One
// fragment is one write or one notification; its 11-byte header (all
// integers big-endian) is followed by at least one payload byte:
//
//   offset 0  1 byte   bit 7 set (this framing's marker), bits 0-6 the kind
//   offset 1  4 bytes  opening nonce of the connection (never 0)
//   offset 5  4 bytes  frame sequence within the sender's queue
//   offset 9  2 bytes  fragment index (bits 0-14); bit 15 on the last only
//
// BleFraming::fragment cuts a frame lazily: a queue asks for the next
// fragment only when it may write it, so a frame waiting behind others
// costs no fragment memory. BleReassembler (ble_reassembler.h) reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr const char* kInvalidBleFrameSize = "Invalid BLE frame size";

// The kinds of frame the link protocol carries.
enum class BleFrameKind : std::uint8_t { hello = 1, meshEnvelope = 2, closeNotice = 3 };

struct BleFraming {
    static constexpr std::size_t kHeaderSize = 11;
    static constexpr std::size_t kMaximumFrameSize = 23552;
    static constexpr int kMinimumPacketLength = 20;
    static constexpr int kMaximumPacketLength = 512;
    static constexpr std::size_t kMaximumFragmentSize = kMaximumPacketLength;
    static constexpr std::size_t kMinimumFragmentSize = kHeaderSize + 1;
    // Indices 0 to 3364: whatever packet length a peer uses, no more.
    static constexpr std::size_t kMaximumFragments = 3365;
    static constexpr std::uint8_t kMarker = 0x80;
    static constexpr std::uint16_t kLastFlag = 0x8000;

    // A packet length brought into 20..512.
    static int clampPacketLength(std::int64_t packetLength);
    // The number of fragments a frame of `frameSize` bytes is cut into.
    static std::size_t fragmentCount(std::size_t frameSize, std::int64_t packetLength);

    class Fragments;
    // The fragments of `frame`, produced one at a time. A frame of 0 or more
    // than 23552 bytes is refused with ArgumentError "Invalid BLE frame
    // size" when the first fragment is asked for.
    static Fragments fragment(Bytes frame, std::uint32_t nonce, std::uint32_t sequence, int kind,
                              std::int64_t packetLength);
};

// A lazy sequence of the fragments of one frame; it owns the frame's bytes.
class BleFraming::Fragments {
public:
    // The next fragment, or none after the last one.
    std::optional<Bytes> next();
    // The same, written into `out` (its capacity reused); false after the last.
    bool nextInto(Bytes& out);
    // Whether a fragment remains (refuses an invalid frame like next()).
    bool hasNext();
    std::size_t count() const { return m_count; }
    std::size_t produced() const { return m_index; }

private:
    friend struct BleFraming;
    Fragments(Bytes frame, std::uint32_t nonce, std::uint32_t sequence, int kind, std::int64_t packetLength);
    void check() const;

    Bytes m_frame;
    std::uint32_t m_nonce;
    std::uint32_t m_sequence;
    std::uint8_t m_kind;
    std::size_t m_room;
    std::size_t m_count;
    std::size_t m_index = 0;
};

}  // namespace ulvox
