// The Nearby session fragment format and its in-order reassembly.
#include "ulvox_protocol/nearby/nearby_fragments.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr std::uint8_t kNearbyFragmentMagic[4] = {'N', 'S', 'C', '1'};

// Each byte is widened to unsigned 32 bits before the shift, so a high first byte never passes
// through a signed int. The caller must make sure that four bytes exist from this position.
std::uint32_t nearbyFragmentU32(ByteView bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::uint16_t nearbyFragmentU16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

// 24000 bytes give 1, 24001 give 2 and 65536 give 3. The result is cut to 16 bits, so fragment
// checks the frame's size before relying on it.
std::uint16_t NearbyFragments::countFor(std::size_t frameSize) {
    return static_cast<std::uint16_t>((frameSize + kMaxPayload - 1) / kMaxPayload);
}

Bytes NearbyFragments::fragment(std::uint32_t sequence, ByteView frame, std::uint16_t index) {
    if (frame.empty() || frame.size() > kMaxFrame) throw ArgumentError("Invalid Nearby frame size");
    const std::uint16_t count = countFor(frame.size());
    if (index >= count) throw ArgumentError("Invalid Nearby fragment index");
    const std::size_t offset = static_cast<std::size_t>(index) * kMaxPayload;
    // A frame of 50000 bytes yields 24000, 24000 and, at offset 48000, the remaining 2000.
    const std::size_t length = std::min(kMaxPayload, frame.size() - offset);
    // Built by appending, so the payload's bytes are written once rather
    // than zeroed first and then copied over.
    Bytes out;
    out.reserve(kHeaderSize + length);
    out.insert(out.end(), std::begin(kNearbyFragmentMagic), std::end(kNearbyFragmentMagic));
    const std::uint8_t header[8] = {
        static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
        static_cast<std::uint8_t>(sequence >> 8),  static_cast<std::uint8_t>(sequence),
        static_cast<std::uint8_t>(index >> 8),     static_cast<std::uint8_t>(index),
        static_cast<std::uint8_t>(count >> 8),     static_cast<std::uint8_t>(count)};
    out.insert(out.end(), std::begin(header), std::end(header));
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
               frame.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return out;
}

void NearbyFragmentAssembler::receive(ByteView fragment) {
    // This must come before the header is read, since those reads reach byte 11 without a check of
    // their own.
    if (fragment.size() < NearbyFragments::kMinFragmentSize || fragment.size() > NearbyFragments::kMaxFragmentSize) {
        throw FormatError(kInvalidNearbyFragment);
    }
    NearbyFragmentHeader header;
    header.sequence = nearbyFragmentU32(fragment, 4);
    header.index = nearbyFragmentU16(fragment, 8);
    header.count = nearbyFragmentU16(fragment, 10);
    // The window sum is formed in 64 bits, so it does not wrap near the top of the 32-bit sequence
    // range. With 5 expected next, sequences up to 12 are taken.
    if (std::memcmp(fragment.data(), kNearbyFragmentMagic, 4) != 0 || header.count == 0 ||
        header.count > NearbyFragments::kMaxCount || header.index >= header.count ||
        header.sequence >= m_nextIncoming + NearbyFragments::kWindow) {
        throw FormatError(kInvalidNearbySequence);
    }
    const std::uint64_t sequence = header.sequence;
    // Must precede the insertion below: an entry for a frame already handed out would never be
    // taken and would stay in the map.
    if (sequence < m_nextIncoming) return;
    // The first fragment to arrive for a sequence, whatever its index, fixes the count that the
    // others must repeat.
    auto [entry, fresh] = m_fragments.try_emplace(sequence);
    PendingFrame& frame = entry->second;
    if (fresh) {
        frame.count = header.count;
        // Room for the whole frame at once, so no later fragment moves it;
        // a frame of one fragment is exactly that fragment.
        frame.bytes.reserve(header.count == 1 ? fragment.size() - NearbyFragments::kHeaderSize
                                              : header.count * NearbyFragments::kMaxPayload);
    } else if (frame.count != header.count) {
        throw FormatError(kConflictingNearbyFragments);
    }
    const ByteView payload = fragment.subspan(NearbyFragments::kHeaderSize);
    const std::size_t offset = static_cast<std::size_t>(header.index) * NearbyFragments::kMaxPayload;
    std::uint16_t& length = frame.lengths[header.index];
    if (length != 0) {
        const ByteView existing = ByteView(frame.bytes).subspan(offset, length);
        // A repeat that differs in length alone also counts as a conflict.
        if (!std::equal(existing.begin(), existing.end(), payload.begin(), payload.end())) {
            throw FormatError(kConflictingNearbyFragmentBytes);
        }
    } else {
        const std::size_t end = offset + payload.size();
        // In-order arrival appends and writes each byte once. Otherwise the buffer is stretched
        // first: if index 2 with 2000 bytes comes first, it grows to 50000 with a zeroed gap that
        // indexes 0 and 1 fill later.
        if (frame.bytes.size() == offset) {
            frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
        } else {
            if (frame.bytes.size() < end) frame.bytes.resize(end);
            std::memcpy(frame.bytes.data() + offset, payload.data(), payload.size());
        }
        length = static_cast<std::uint16_t>(payload.size());
        ++frame.received;
    }
    // Three full payloads would make 72000 bytes, so the count limit alone does not keep a frame
    // within 65536.
    std::size_t total = 0;
    for (const std::uint16_t stored : frame.lengths) total += stored;
    if (total > NearbyFragments::kMaxFrame) throw FormatError(kNearbyFrameTooLarge);
}

std::optional<Bytes> NearbyFragmentAssembler::takeNext() {
    const auto entry = m_fragments.find(m_nextIncoming);
    // Repeats do not raise the received number, so it equals the count only when each index has
    // arrived.
    if (entry == m_fragments.end() || entry->second.received < entry->second.count) return std::nullopt;
    PendingFrame& frame = entry->second;
    // Fragments before the last normally fill their 24000 bytes and the
    // frame is already whole; shorter ones are closed up in place.
    std::size_t written = 0;
    // For lengths 100 and 50, the second payload moves from 24000 down to 100 and the frame ends
    // at 150. Going upwards is essential: the write position never passes the read offset, so no
    // payload is overwritten before it has been moved.
    for (std::uint16_t index = 0; index < frame.count; ++index) {
        const std::size_t offset = static_cast<std::size_t>(index) * NearbyFragments::kMaxPayload;
        if (offset != written)
            std::memmove(frame.bytes.data() + written, frame.bytes.data() + offset, frame.lengths[index]);
        written += frame.lengths[index];
    }
    frame.bytes.resize(written);
    // The buffer is moved out before the erase, which destroys the entry that the frame reference
    // points into.
    std::optional<Bytes> whole(std::move(frame.bytes));
    m_fragments.erase(entry);
    ++m_nextIncoming;
    return whole;
}

// Fragments of the next expected frame must then all arrive again before takeNext can return
// anything.
void NearbyFragmentAssembler::clear() { m_fragments.clear(); }

// Adds up the received payload lengths, not buffer sizes, so gaps and reserved room are not
// counted.
std::size_t NearbyFragmentAssembler::storedBytes() const {
    std::size_t total = 0;
    for (const auto& [sequence, frame] : m_fragments) {
        for (const std::uint16_t length : frame.lengths) total += length;
    }
    return total;
}

}  // namespace ulvox
