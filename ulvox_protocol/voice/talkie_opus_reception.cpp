/*
 * Collects one clip's packets in a sparse map and turns them back into the sender's archive.
 * Packets and the announced end may come in either order: add and markEnd each check against what
 * the other recorded, so no stored packet lies past the announced count. The gaps are derived from
 * the map when asked for, and the archive is rebuilt only when there are none. close is final and
 * empties everything.
 */
#include "ulvox_protocol/voice/talkie_opus_reception.h"

#include <algorithm>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {

namespace {

constexpr std::size_t kReceptionDigestBytes = 32;

}  // namespace

TalkieOpusReception::TalkieOpusReception(std::int64_t maxPacketSize, std::int64_t slots, std::int64_t maximumSamples)
    : m_maxPacketSize(maxPacketSize), m_slots(slots), m_maximumSamples(maximumSamples) {
    if (maxPacketSize < 1 || maxPacketSize > static_cast<std::int64_t>(kTalkieOpusMaxPacketBytes) || slots < 1 ||
        maximumSamples < 1) {
        throw ArgumentError("Invalid talkie reception bounds");
    }
}

bool TalkieOpusReception::add(std::int64_t first, std::span<const ByteView> packets) {
    if (m_closed || first < 0 || packets.empty()) return false;
    const std::int64_t limit = m_end ? m_end->count : m_slots;
    const auto count = static_cast<std::int64_t>(packets.size());
    // Subtracting from the limit rather than adding to first keeps a huge first from overflowing.
    // With 10 slots, first 8 takes 2 packets but not 3.
    if (first > limit || count > limit - first) return false;
    std::int64_t added = 0;
    // This pass only checks and sums up the new bytes, so a refusal partway leaves the map
    // untouched. A repeated packet costs nothing against the byte cap.
    for (std::int64_t i = 0; i < count; ++i) {
        const ByteView packet = packets[static_cast<std::size_t>(i)];
        if (packet.empty() || static_cast<std::int64_t>(packet.size()) > m_maxPacketSize) return false;
        const auto stored = m_packets.find(first + i);
        if (stored != m_packets.end()) {
            if (!sameBytes(*stored->second, packet)) return false;
        } else {
            added += static_cast<std::int64_t>(packet.size());
        }
    }
    if (m_storedBytes + added > kMaxStoredBytes) return false;
    for (std::int64_t i = 0; i < count; ++i) {
        auto& slot = m_packets[first + i];
        // A filled slot keeps its object, which snapshots and callers of packet may share; a new
        // index starts as a null pointer.
        if (slot) continue;
        const ByteView packet = packets[static_cast<std::size_t>(i)];
        slot = std::make_shared<const Bytes>(packet.begin(), packet.end());
    }
    m_storedBytes += added;
    m_receivedEnd = std::max(m_receivedEnd, first + count);
    return true;
}

bool TalkieOpusReception::add(std::int64_t first, std::span<const Bytes> packets) {
    const std::vector<ByteView> views(packets.begin(), packets.end());
    return add(first, std::span<const ByteView>(views));
}

bool TalkieOpusReception::markEnd(std::int64_t count, int lookahead48k, ByteView digest, std::int64_t samples) {
    // A count below the received end would leave stored packets past the clip's end.
    if (m_closed || count < m_receivedEnd || count < 1 || count > m_slots) return false;
    if (samples < 1 || samples > m_maximumSamples) return false;
    // Beyond these no clip can be stored (the byte cap holds far fewer
    // packets), and the position arithmetic below stays exact.
    if (count > kMaxStoredBytes || samples > kMaxStoredBytes * kTalkieOpusSamplesPerPacket) return false;
    if (lookahead48k < 0 || lookahead48k > kTalkieOpusMaxLookahead48k || lookahead48k % 3 != 0) return false;
    const std::int64_t end = samples + lookahead48k / 3;
    // The clip's end must fall inside the last packet. For 1000 samples and lookahead 312, end is
    // 1000 + 104 = 1104, so only count 4 fits: 960 < 1104 <= 1280.
    if (!((count - 1) * kTalkieOpusSamplesPerPacket < end && end <= count * kTalkieOpusSamplesPerPacket)) return false;
    if (digest.size() != kReceptionDigestBytes) return false;
    // The first announced end stays; a conflicting one is refused without replacing it.
    if (m_end) {
        return m_end->count == count && m_end->samples == samples && m_end->lookahead48k == lookahead48k &&
               sameBytes(*m_end->digest, digest);
    }
    m_end = End{count, lookahead48k, std::make_shared<const Bytes>(digest.begin(), digest.end()), samples};
    return true;
}

std::vector<TalkieOpusRange> TalkieOpusReception::missing() const {
    std::vector<TalkieOpusRange> ranges;
    if (m_closed || !m_end) return ranges;
    // The gaps between the filled slots below the announced count.
    std::int64_t next = 0;
    for (const auto& [index, packet] : m_packets) {
        if (index >= m_end->count) break;
        if (index > next) ranges.push_back({next, index - next});
        next = index + 1;
    }
    // The run after the last stored packet. With count 6 and slots 1, 2 and 4 filled, the loop
    // gives {0, 1} and {3, 1}, and this adds {5, 1}.
    if (next < m_end->count) ranges.push_back({next, m_end->count - next});
    return ranges;
}

std::optional<Bytes> TalkieOpusReception::archive() const {
    // missing is also empty before an end is announced, so m_end must be tested as well.
    if (m_closed || !m_end || !missing().empty()) return std::nullopt;
    std::vector<ByteView> packets;
    packets.reserve(static_cast<std::size_t>(m_end->count));
    for (std::int64_t index = 0; index < m_end->count; ++index) packets.emplace_back(*m_packets.at(index));
    // markEnd and add checked the writer's bounds already, so it cannot refuse.
    const Bytes bytes = archiveTalkieOpus(std::span<const ByteView>(packets), m_end->lookahead48k, m_end->samples);
    if (static_cast<std::int64_t>(bytes.size()) > kMaxStoredBytes ||
        !sameBytes(crypto::sha256(bytes), *m_end->digest)) {
        throw FormatError("Talkie archive differs from the original");
    }
    return bytes;
}

std::shared_ptr<const Bytes> TalkieOpusReception::packet(std::int64_t index) const {
    if (m_closed || index < 0 || index >= m_receivedEnd) return nullptr;
    const auto found = m_packets.find(index);
    return found != m_packets.end() ? found->second : nullptr;
}

// Each reception has its own map, while the packets behind it are immutable and shared, so adding
// to or closing one leaves the other unchanged.
TalkieOpusReception TalkieOpusReception::snapshot() const {
    TalkieOpusReception copy(m_maxPacketSize, m_slots, m_maximumSamples);
    if (m_closed) return copy;
    copy.m_packets = m_packets;
    copy.m_receivedEnd = m_receivedEnd;
    copy.m_storedBytes = m_storedBytes;
    copy.m_end = m_end;
    return copy;
}

void TalkieOpusReception::close() {
    m_closed = true;
    m_packets.clear();
    m_end.reset();
    m_storedBytes = 0;
    m_receivedEnd = 0;
}

}  // namespace ulvox
