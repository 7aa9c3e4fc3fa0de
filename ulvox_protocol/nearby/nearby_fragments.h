// The fragment format of a Nearby session and its reassembly.
//
// A Nearby bytes payload is small, so every frame of a session (at most
// 65536 bytes) travels as one to three fragments, each with a 12-byte header
// of its own (integers big-endian) and 1 to 24000 payload bytes:
//
//   offset 0   4 bytes  "NSC1"
//   offset 4   4 bytes  sequence of the frame, per channel and direction from 0
//   offset 8   2 bytes  index of the fragment in its frame, 0 to count - 1
//   offset 10  2 bytes  count of fragments in the frame, 1 to 3
//   offset 12  payload, the frame's bytes from index * 24000
//
// Every fragment but the last of a frame carries exactly 24000 bytes. The
// reassembler takes fragments in any order and repeated, within a window of
// eight frames past the next one it hands out, and hands out whole frames
// strictly in sequence order. It keeps at most eight frames of at most
// 65536 bytes. Each payload is copied once, straight to its place in its
// frame's buffer, which leaves as the frame itself: a frame costs one
// allocation on this side, not one per fragment and another to join them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr const char* kInvalidNearbyFragment = "Invalid Nearby session fragment";
inline constexpr const char* kInvalidNearbySequence = "Invalid Nearby session sequence";
inline constexpr const char* kConflictingNearbyFragments = "Conflicting Nearby session fragments";
inline constexpr const char* kConflictingNearbyFragmentBytes = "Conflicting Nearby fragment bytes";
inline constexpr const char* kNearbyFrameTooLarge = "Nearby session frame too large";

struct NearbyFragments {
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxPayload = 24000;
    static constexpr std::size_t kMaxFragmentSize = kHeaderSize + kMaxPayload;
    static constexpr std::size_t kMinFragmentSize = kHeaderSize + 1;
    static constexpr std::size_t kMaxFrame = 65536;
    static constexpr std::uint16_t kMaxCount = 3;
    // Sequences from the next expected one to 7 past it are taken.
    static constexpr std::uint64_t kWindow = 8;

    // ceil(frameSize / 24000): 0 for an empty frame, which has no fragment.
    static std::uint16_t countFor(std::size_t frameSize);
    // The fragment at `index` of `frame` (which must be 1 to 65536 bytes,
    // with index below countFor(frame.size()); ArgumentError otherwise).
    static Bytes fragment(std::uint32_t sequence, ByteView frame, std::uint16_t index);
};

// One fragment's header, read and checked against the format alone.
struct NearbyFragmentHeader {
    std::uint32_t sequence = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
};

class NearbyFragmentAssembler {
public:
    // Takes one received fragment. FormatError (checks in this order):
    // kInvalidNearbyFragment for a length outside 13..24012;
    // kInvalidNearbySequence for another magic, a count of 0 or above 3, an
    // index not below the count or a sequence 8 or more past the next
    // expected one; a fragment of a frame already handed out is ignored;
    // kConflictingNearbyFragments for a count other than the one stored for
    // its sequence; kConflictingNearbyFragmentBytes for an index stored with
    // other bytes (an identical repeat is taken again); kNearbyFrameTooLarge
    // when its frame's stored payloads pass 65536 bytes. What a failing call
    // stored before its failure stays stored.
    void receive(ByteView fragment);
    // The next frame in sequence once all its fragments are stored; none
    // while it is incomplete, even if later frames are complete.
    std::optional<Bytes> takeNext();
    // Forgets every stored fragment (the next expected sequence stays).
    void clear();

    std::uint64_t nextIncoming() const { return m_nextIncoming; }
    std::size_t pendingFrames() const { return m_fragments.size(); }
    std::size_t storedBytes() const;

private:
    // Fragment `index` sits at index * 24000 in `bytes`; a length of 0
    // marks an index not received yet (every payload has a byte or more).
    struct PendingFrame {
        std::uint16_t count = 0;
        std::uint16_t received = 0;
        std::array<std::uint16_t, NearbyFragments::kMaxCount> lengths{};
        Bytes bytes;
    };

    std::map<std::uint64_t, PendingFrame> m_fragments;
    std::uint64_t m_nextIncoming = 0;
};

}  // namespace ulvox
