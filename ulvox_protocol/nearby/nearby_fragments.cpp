// The Nearby session fragment format and its in-order reassembly.
#include "ulvox_protocol/nearby/nearby_fragments.h"

#include <algorithm>
#include <cstring>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr std::uint8_t kNearbyFragmentMagic[4] = {'N', 'S', 'C', '1'};

std::uint32_t nearbyFragmentU32(ByteView bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::uint16_t nearbyFragmentU16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::uint16_t NearbyFragments::countFor(std::size_t frameSize) {
    return static_cast<std::uint16_t>((frameSize + kMaxPayload - 1) / kMaxPayload);
}

Bytes NearbyFragments::fragment(std::uint32_t sequence, ByteView frame, std::uint16_t index) {
    if (frame.empty() || frame.size() > kMaxFrame) throw ArgumentError("Invalid Nearby frame size");
    const std::uint16_t count = countFor(frame.size());
    if (index >= count) throw ArgumentError("Invalid Nearby fragment index");
    const std::size_t offset = static_cast<std::size_t>(index) * kMaxPayload;
    const std::size_t length = std::min(kMaxPayload, frame.size() - offset);
    Bytes out(kHeaderSize + length);
    std::memcpy(out.data(), kNearbyFragmentMagic, 4);
    out[4] = static_cast<std::uint8_t>(sequence >> 24);
    out[5] = static_cast<std::uint8_t>(sequence >> 16);
    out[6] = static_cast<std::uint8_t>(sequence >> 8);
    out[7] = static_cast<std::uint8_t>(sequence);
    out[8] = static_cast<std::uint8_t>(index >> 8);
    out[9] = static_cast<std::uint8_t>(index);
    out[10] = static_cast<std::uint8_t>(count >> 8);
    out[11] = static_cast<std::uint8_t>(count);
    std::memcpy(out.data() + kHeaderSize, frame.data() + offset, length);
    return out;
}

void NearbyFragmentAssembler::receive(ByteView fragment) {
    if (fragment.size() < NearbyFragments::kMinFragmentSize || fragment.size() > NearbyFragments::kMaxFragmentSize) {
        throw FormatError(kInvalidNearbyFragment);
    }
    NearbyFragmentHeader header;
    header.sequence = nearbyFragmentU32(fragment, 4);
    header.index = nearbyFragmentU16(fragment, 8);
    header.count = nearbyFragmentU16(fragment, 10);
    if (std::memcmp(fragment.data(), kNearbyFragmentMagic, 4) != 0 || header.count == 0 ||
        header.count > NearbyFragments::kMaxCount || header.index >= header.count ||
        header.sequence >= m_nextIncoming + NearbyFragments::kWindow) {
        throw FormatError(kInvalidNearbySequence);
    }
    const std::uint64_t sequence = header.sequence;
    if (sequence < m_nextIncoming) return;
    const auto [count, fresh] = m_counts.try_emplace(sequence, header.count);
    if (!fresh && count->second != header.count) throw FormatError(kConflictingNearbyFragments);
    const ByteView payload = fragment.subspan(NearbyFragments::kHeaderSize);
    auto& stored = m_fragments[sequence];
    if (const auto existing = stored.find(header.index); existing != stored.end()) {
        if (!std::equal(existing->second.begin(), existing->second.end(), payload.begin(), payload.end())) {
            throw FormatError(kConflictingNearbyFragmentBytes);
        }
    }
    stored[header.index] = Bytes(payload.begin(), payload.end());
    std::size_t total = 0;
    for (const auto& [index, bytes] : stored) total += bytes.size();
    if (total > NearbyFragments::kMaxFrame) throw FormatError(kNearbyFrameTooLarge);
}

std::optional<Bytes> NearbyFragmentAssembler::takeNext() {
    const auto stored = m_fragments.find(m_nextIncoming);
    if (stored == m_fragments.end()) return std::nullopt;
    const auto count = m_counts.find(m_nextIncoming);
    if (count == m_counts.end() || stored->second.size() < count->second) return std::nullopt;
    std::size_t total = 0;
    for (const auto& [index, bytes] : stored->second) total += bytes.size();
    Bytes frame;
    frame.reserve(total);
    // Indices are below the count and unique, so the map holds 0..count-1.
    for (const auto& [index, bytes] : stored->second) frame.insert(frame.end(), bytes.begin(), bytes.end());
    m_fragments.erase(stored);
    m_counts.erase(count);
    ++m_nextIncoming;
    return frame;
}

void NearbyFragmentAssembler::clear() {
    m_fragments.clear();
    m_counts.clear();
}

std::size_t NearbyFragmentAssembler::storedBytes() const {
    std::size_t total = 0;
    for (const auto& [sequence, stored] : m_fragments) {
        for (const auto& [index, bytes] : stored) total += bytes.size();
    }
    return total;
}

}  // namespace ulvox
