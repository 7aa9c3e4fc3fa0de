// The Bluetooth fragmenter of the own mesh protocol.
#include "ulvox_protocol/ble/ble_framing.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

int BleFraming::clampPacketLength(std::int64_t packetLength) {
    // The clamp runs in 64 bits and the cast comes after it, so a huge or negative request ends at
    // 512 or 20 instead of being cut to an arbitrary int first.
    return static_cast<int>(std::clamp<std::int64_t>(packetLength, kMinimumPacketLength, kMaximumPacketLength));
}

std::size_t BleFraming::fragmentCount(std::size_t frameSize, std::int64_t packetLength) {
    const auto room = static_cast<std::size_t>(clampPacketLength(packetLength)) - kHeaderSize;
    // Division rounded up. The clamp leaves room between 9 and 501, so the divisor is never zero:
    // at packet length 20 a 10-byte frame gives (10 + 8) / 9 = 2 fragments.
    return (frameSize + room - 1) / room;
}

BleFraming::Fragments BleFraming::fragment(Bytes frame, std::uint32_t nonce, std::uint32_t sequence, int kind,
                                           std::int64_t packetLength) {
    return Fragments(std::move(frame), nonce, sequence, kind, packetLength);
}

// The initializers depend on the order in which the members are declared: the parameter is emptied
// into m_frame first, so m_count must take its size from m_frame.
BleFraming::Fragments::Fragments(Bytes frame, std::uint32_t nonce, std::uint32_t sequence, int kind,
                                 std::int64_t packetLength)
    : m_frame(std::move(frame)),
      m_nonce(nonce),
      m_sequence(sequence),
      m_kind(static_cast<std::uint8_t>(kind)),
      m_room(static_cast<std::size_t>(clampPacketLength(packetLength)) - kHeaderSize),
      m_count(fragmentCount(m_frame.size(), packetLength)) {}

void BleFraming::Fragments::check() const {
    if (m_frame.empty() || m_frame.size() > kMaximumFrameSize) throw ArgumentError(kInvalidBleFrameSize);
}

bool BleFraming::Fragments::hasNext() {
    // Checked here rather than in the constructor, so a bad frame can be held and counted, and
    // throws only once a fragment is asked for.
    check();
    return m_index < m_count;
}

bool BleFraming::Fragments::nextInto(Bytes& out) {
    if (!hasNext()) return false;
    const std::size_t start = m_index * m_room;
    const std::size_t length = std::min(m_room, m_frame.size() - start);
    out.resize(kHeaderSize + length);
    std::uint8_t* header = out.data();
    header[0] = static_cast<std::uint8_t>(m_kind | kMarker);
    putBigEndian32(header + 1, m_nonce);
    putBigEndian32(header + 5, m_sequence);
    auto index = static_cast<std::uint16_t>(m_index);
    // The second and last fragment of a two-fragment frame carries 0x8001. An accepted frame has
    // at most 2617 fragments (23552 bytes at 9 each), so an index never reaches the flag bit.
    if (m_index + 1 == m_count) index = static_cast<std::uint16_t>(index | kLastFlag);
    header[9] = static_cast<std::uint8_t>(index >> 8);
    header[10] = static_cast<std::uint8_t>(index);
    std::copy_n(m_frame.begin() + static_cast<std::ptrdiff_t>(start), length, out.begin() + kHeaderSize);
    ++m_index;
    return true;
}

std::optional<Bytes> BleFraming::Fragments::next() {
    Bytes fragment;
    if (!nextInto(fragment)) return std::nullopt;
    return fragment;
}

}  // namespace ulvox
