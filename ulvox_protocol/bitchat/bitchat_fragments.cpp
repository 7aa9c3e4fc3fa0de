/*
 * Cuts a whole encoded packet into type-32 packets that each fit one link write, and collects
 * received fragments until the whole packet can be decoded again. Received data enters through
 * append, which checks the alive callback and the clock, drops timed-out assemblies, decodes the
 * fragment, compares it with the assembly held for its sender and stream id, and then stores the
 * slice or completes the packet. m_bufferedBytes equals the sum of the stored slices, so code that
 * removes an assembly must lower it too. Hooks run in the middle of this work and may call close,
 * so m_closed is read again before the work goes on.
 */
#include "ulvox_protocol/bitchat/bitchat_fragments.h"

#include <algorithm>
#include <limits>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

// Bytes a v1 fragment packet spends before its slice: 14 of header, 8 of sender, 8 of recipient
// and 13 of fragment header make 43. Without the recipient it is 35.
constexpr std::size_t kFragmentOverheadWithRecipient = 43;
constexpr std::size_t kFragmentOverheadBroadcast = 35;
// 512 - 43 = 469. A broadcast fragment would have room for 477 but is held to the same size.
constexpr std::size_t kMaxChunk = 469;
constexpr std::size_t kMinChunk = 64;
constexpr std::size_t kMaxFragments = 256;
constexpr int kMaxDecodedTotal = 10000;
constexpr std::size_t kLargestReassembly = 1179760;
constexpr std::size_t kLargestPublicMessageReassembly = 65884;

// Slice size for one link: a packet length of 185 with a recipient gives 185 - 43 = 142. The
// arithmetic is signed so that a length below the overhead clamps to 0, meaning no room, instead
// of wrapping to a huge size.
std::size_t chunkFor(bool hasRecipient, std::int64_t packetLength) {
    const std::int64_t link = std::min<std::int64_t>(packetLength, static_cast<std::int64_t>(kBitchatLinkWrite));
    const std::int64_t overhead =
        static_cast<std::int64_t>(hasRecipient ? kFragmentOverheadWithRecipient : kFragmentOverheadBroadcast);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(link - overhead, 0, static_cast<std::int64_t>(kMaxChunk)));
}

// Big-endian: 0x01 0x2C reads as 300. The caller must have checked that at + 1 lies inside bytes.
std::uint16_t readU16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void appendU16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// "" for a broadcast packet, else the recipient in hexadecimal: fragments
// of one whole packet all travel to the same place.
std::string recipientKey(const BitchatFrame& frame) {
    // A recipient of all 0xFF bytes also counts as broadcast, so it gets the same key as a missing
    // recipient and the two match each other.
    if (frame.isBroadcast()) return {};
    return hexEncode(*frame.recipient());
}

// Marks the assembler busy for one operation, whatever its outcome.
class BusyMark {
public:
    // The flag must be clear when a mark is made, because the destructor clears it without
    // restoring an earlier value; append and prune test it first. The destructor also runs when
    // alive or now throws.
    explicit BusyMark(bool& busy) : m_busy(busy) { m_busy = true; }
    ~BusyMark() { m_busy = false; }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    bool& m_busy;
};

}  // namespace

std::size_t BitchatFragmentLimits::assemblyBytes(int type) {
    switch (type) {
        case 1:
        case 3:
        case 16:
        case 33: return BitchatLimits::frameCeiling(type);
        // The frame ceiling of type 2 is 131072 + 2396 = 133468, so the constant of 65884 decides.
        case 2: return std::min(BitchatLimits::frameCeiling(type), kLargestPublicMessageReassembly);
        case 17:
        case 34: return kLargestReassembly;
        default: return 0;
    }
}

std::optional<std::vector<BitchatFrame>> BitchatFragments::split(const BitchatFrame& frame, std::size_t maximumBytes,
                                                                 std::int64_t packetLength, ByteView fragmentId) {
    if (fragmentId.size() != kBitchatFragmentIdSize) throw FormatError("Invalid Bitchat fragment ID");
    const ByteView whole = frame.bytes();
    if (maximumBytes == 0 || whole.size() > maximumBytes) return std::nullopt;
    const std::size_t chunk = chunkFor(frame.hasRecipient(), packetLength);
    if (chunk == 0) return std::nullopt;
    // The receiver refuses a slice under 64 bytes unless it is the last one, so a link this narrow
    // can only carry a packet that fits in a single fragment.
    if (chunk < kMinChunk && whole.size() > chunk) return std::nullopt;
    // Rounds up: 1000 bytes in chunks of 469 give (1000 + 468) / 469 = 3 fragments, holding 469,
    // 469 and 62 bytes.
    const std::size_t count = (whole.size() + chunk - 1) / chunk;
    if (count > kMaxFragments) return std::nullopt;
    // A fragment repeats the whole packet's timestamp, which the writer
    // takes as a signed value; a received packet stamped beyond that cannot
    // be cut.
    if (frame.timestampMilliseconds() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    // Sender and recipient are repeated on every fragment because complete refuses a rebuilt
    // packet whose own sender or recipient differs from that of its fragments.
    BitchatFrame::V1Options options;
    if (const auto to = frame.recipient()) options.recipient = Bytes(to->begin(), to->end());
    options.isRsr = frame.isRsr();
    std::vector<BitchatFrame> fragments;
    fragments.reserve(count);
    Bytes payload;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * chunk;
        const std::size_t end = std::min(start + chunk, whole.size());
        payload.clear();
        payload.reserve(kBitchatFragmentHeader + (end - start));
        payload.insert(payload.end(), fragmentId.begin(), fragmentId.end());
        appendU16(payload, i);
        appendU16(payload, count);
        // The outer type is 32 on every fragment, so the whole packet's type travels here; the
        // receiver needs it to choose a size ceiling before the packet is rebuilt.
        payload.push_back(static_cast<std::uint8_t>(frame.type()));
        payload.insert(payload.end(), whole.begin() + static_cast<std::ptrdiff_t>(start),
                       whole.begin() + static_cast<std::ptrdiff_t>(end));
        fragments.push_back(BitchatFrame::v1(payload, frame.sender(),
                                             static_cast<std::int64_t>(frame.timestampMilliseconds()), frame.ttl(),
                                             static_cast<int>(BitchatType::fragment), options));
    }
    return fragments;
}

std::optional<std::vector<BitchatFrame>> BitchatFragments::splitRelay(const BitchatFrame& frame,
                                                                      std::int64_t packetLength,
                                                                      ByteView fragmentId) {
    const int type = frame.type();
    if (type == 32 || type == 33 || type == 160) return std::nullopt;
    // The bound applies to the whole packet, not to a slice: a relay cuts packets of up to 512
    // bytes for narrower links and gets none for longer ones.
    return split(frame, kBitchatLinkWrite, packetLength, fragmentId);
}

std::size_t BitchatFragments::maximumOriginalBytes(bool hasRecipient, std::int64_t packetLength) {
    const std::size_t chunk = chunkFor(hasRecipient, packetLength);
    // With the full chunk this is 469 * 256 = 120064. Below 64 bytes split allows one fragment
    // only, so the chunk itself is the limit, and it may be 0.
    return chunk >= kMinChunk ? chunk * kMaxFragments : chunk;
}

std::optional<BitchatFragment> BitchatFragment::tryDecode(const BitchatFrame& frame) {
    if (frame.bytes().size() > kBitchatLinkWrite || frame.type() != static_cast<int>(BitchatType::fragment) ||
        frame.hasSignature()) {
        return std::nullopt;
    }
    std::optional<Bytes> payload = BitchatPayload::tryDecode(frame);
    // At least 13 bytes must be present before the reads at offsets 8, 10 and 12.
    if (!payload || payload->size() < kBitchatFragmentHeader) return std::nullopt;
    const int index = readU16(*payload, 8);
    const int total = readU16(*payload, 10);
    // Later steps rely on index < total: appendLocked counts distinct indexes to see that a packet
    // is complete, and complete looks up each one from 0 to total - 1.
    if (total < 1 || total > kMaxDecodedTotal || index >= total) return std::nullopt;
    if (index + 1 < total && payload->size() < kBitchatFragmentHeader + kMinChunk) return std::nullopt;
    const int type = (*payload)[12];
    return BitchatFragment(index, total, type, std::move(*payload));
}

// --- assembler ----------------------------------------------------------------

BitchatFragmentAssembler::BitchatFragmentAssembler(Alive alive, ProtocolClockFunction now,
                                                   FragmentSyntaxHook onFragmentSyntax,
                                                   BitchatRejectionHook onRejected)
    : m_alive(std::move(alive)),
      m_now(std::move(now)),
      m_onFragmentSyntax(std::move(onFragmentSyntax)),
      m_onRejected(std::move(onRejected)) {}

std::optional<BitchatReassembledFrame> BitchatFragmentAssembler::append(const BitchatFrame& frame) {
    if (m_closed || m_busy) return std::nullopt;
    const BusyMark mark(m_busy);
    return appendLocked(frame);
}

std::optional<BitchatReassembledFrame> BitchatFragmentAssembler::appendLocked(const BitchatFrame& frame) {
    const std::optional<ProtocolTime> now = time();
    if (!now) return std::nullopt;
    // Expiry comes before the lookup, so a late slice cannot join an assembly that is past its
    // age. Its reports may close the assembler, hence the live check that follows.
    expire(*now);
    if (!live()) return std::nullopt;

    const std::optional<BitchatFragment> fragment = BitchatFragment::tryDecode(frame);
    if (!fragment) {
        if (m_onFragmentSyntax) {
            try {
                m_onFragmentSyntax(frame.flags(), frame.bytes().size(), frame.uncompressedSize());
            } catch (...) {
                // An observer's failure does not change the refusal.
            }
        }
        reject(BitchatIngressRejection::fragmentSyntax);
        return std::nullopt;
    }
    const std::size_t ceiling = BitchatFragmentLimits::assemblyBytes(fragment->packetType());
    // All slices but the last hold at least 64 bytes, so an impossible total is refused at the
    // first fragment. Type 1 has a ceiling of 6492: a total of 102 passes with 101 * 64 = 6464,
    // while 103 needs 6528 and fails.
    if (ceiling == 0 || ceiling < static_cast<std::size_t>(fragment->total() - 1) * kMinChunk) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }
    // The sender comes first in the key, so the map keeps one sender's assemblies next to each
    // other, which the count per sender below depends on.
    Key key{hexEncode(frame.sender()), hexEncode(fragment->streamId())};
    const std::string recipient = recipientKey(frame);
    const ByteView data = fragment->data();

    const auto found = m_assemblies.find(key);
    Assembly* assembly = found == m_assemblies.end() ? nullptr : &found->second;
    if (assembly) {
        // On a conflict only the new fragment is refused; the assembly stays and can still
        // complete.
        if (assembly->total != fragment->total() || assembly->packetType != fragment->packetType() ||
            assembly->recipient != recipient) {
            reject(BitchatIngressRejection::fragmentConflict);
            return std::nullopt;
        }
        if (const auto piece = assembly->pieces.find(fragment->index()); piece != assembly->pieces.end()) {
            // The same slice twice is the radio repeating itself, not a fault.
            if (!std::equal(piece->second.begin(), piece->second.end(), data.begin(), data.end())) {
                reject(BitchatIngressRejection::fragmentConflict);
            }
            return std::nullopt;
        }
    }
    const std::size_t held = assembly ? assembly->bytes : 0;
    if (held + data.size() > ceiling) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }
    const std::size_t piecesHeld = assembly ? assembly->pieces.size() : 0;
    // Held indexes are distinct and this one is not among them, so total - 1 pieces means that
    // only this one was missing. It goes straight to complete without being stored, and a packet
    // with a total of 1 never enters the map.
    if (piecesHeld + 1 == static_cast<std::size_t>(fragment->total())) {
        return complete(key, *fragment, frame, recipient);
    }
    if (!assembly) {
        const auto& sender = key.first;
        std::size_t fromSender = 0;
        for (auto it = m_assemblies.lower_bound(Key{sender, std::string()});
             it != m_assemblies.end() && it->first.first == sender; ++it) {
            ++fromSender;
        }
        // A single drop is enough for both limits, since removing one of the sender's own
        // assemblies also frees a place in the whole map.
        if (fromSender >= kMaxAssembliesPerSender) {
            dropOldest(sender, key);
        } else if (m_assemblies.size() >= kMaxAssemblies) {
            dropOldest(std::nullopt, key);
        }
        // The report of a drop may have closed the assembler.
        if (m_closed) return std::nullopt;
    }
    // One large slice may need several drops. The assembly being extended is passed as the one to
    // keep, and erasing other map entries leaves the assembly pointer valid.
    while (m_bufferedBytes + data.size() > kMaxBufferedBytes) {
        if (!dropOldest(std::nullopt, key)) {
            reject(BitchatIngressRejection::fragmentCapacity);
            return std::nullopt;
        }
        // close empties the map, which would leave the assembly pointer dangling, so nothing may
        // touch it after this.
        if (m_closed) return std::nullopt;
    }
    if (!assembly) {
        Assembly fresh;
        fresh.total = fragment->total();
        fresh.packetType = fragment->packetType();
        fresh.recipient = recipient;
        // Set by the first fragment and not renewed by later ones, so a slow trickle of slices
        // cannot extend an assembly's life.
        fresh.startedAt = *now;
        assembly = &m_assemblies.emplace(std::move(key), std::move(fresh)).first->second;
    }
    assembly->pieces.emplace(fragment->index(), Bytes(data.begin(), data.end()));
    assembly->bytes += data.size();
    m_bufferedBytes += data.size();
    return std::nullopt;
}

// Joins the held slices with the arriving one in index order, whatever order they came in. The
// assembly is removed before decoding, so its memory is released even when the result is refused.
std::optional<BitchatReassembledFrame> BitchatFragmentAssembler::complete(const Key& key,
                                                                          const BitchatFragment& fragment,
                                                                          const BitchatFrame& frame,
                                                                          const std::string& recipient) {
    Bytes whole;
    if (const auto found = m_assemblies.find(key); found != m_assemblies.end()) {
        Assembly& assembly = found->second;
        whole.reserve(assembly.bytes + fragment.data().size());
        for (int index = 0; index < fragment.total(); ++index) {
            const ByteView piece = index == fragment.index() ? fragment.data() : ByteView(assembly.pieces.at(index));
            whole.insert(whole.end(), piece.begin(), piece.end());
        }
        m_bufferedBytes -= assembly.bytes;
        m_assemblies.erase(found);
    } else {
        whole.assign(fragment.data().begin(), fragment.data().end());
    }
    std::optional<BitchatFrame> rebuilt = BitchatFrame::tryDecode(whole);
    // The fragment headers are only claims. The rebuilt packet must carry the same type, which
    // chose the ceiling, and the same sender and recipient as the fragment that completed it.
    if (!rebuilt || rebuilt->type() != fragment.packetType() ||
        !std::ranges::equal(rebuilt->sender(), frame.sender()) || recipientKey(*rebuilt) != recipient) {
        reject(BitchatIngressRejection::fragmentReassembly);
        return std::nullopt;
    }
    return BitchatReassembledFrame{std::move(*rebuilt)};
}

bool BitchatFragmentAssembler::dropOldest(const std::optional<std::string>& sender, const Key& keep) {
    std::map<std::string, std::size_t> held;
    if (!sender) {
        for (const auto& [key, assembly] : m_assemblies) {
            if (key != keep) ++held[key.first];
        }
    }
    // The sender's own oldest, or the oldest of the senders holding most.
    auto victim = m_assemblies.end();
    std::size_t victimHeld = 0;
    for (auto it = m_assemblies.begin(); it != m_assemblies.end(); ++it) {
        if (it->first == keep || (sender && it->first.first != *sender)) continue;
        // With a sender given all counts are 0, so age alone decides. Otherwise the larger share
        // wins and age breaks ties: if one sender holds 5 and another 3, the oldest of the 5 goes,
        // even if one of the 3 is older.
        const std::size_t count = sender ? 0 : held[it->first.first];
        if (victim == m_assemblies.end() || count > victimHeld ||
            (count == victimHeld && it->second.startedAt < victim->second.startedAt)) {
            victim = it;
            victimHeld = count;
        }
    }
    if (victim == m_assemblies.end()) return false;
    m_bufferedBytes -= victim->second.bytes;
    m_assemblies.erase(victim);
    // Reported last, after the map and the byte count agree again, because the hook may call
    // close.
    reject(BitchatIngressRejection::fragmentCapacity);
    return true;
}

std::size_t BitchatFragmentAssembler::prune() {
    if (m_closed || m_busy) return 0;
    const BusyMark mark(m_busy);
    const std::optional<ProtocolTime> now = time();
    if (!now) return 0;
    return expire(*now);
}

// Final, since nothing sets m_closed back. Held assemblies go without a rejection report, and a
// second call changes nothing.
void BitchatFragmentAssembler::close() {
    m_closed = true;
    m_assemblies.clear();
    m_bufferedBytes = 0;
}

std::optional<ProtocolTime> BitchatFragmentAssembler::time() {
    if (!live()) return std::nullopt;
    ProtocolTime now;
    try {
        now = m_now();
    } catch (...) {
        close();
        throw;
    }
    // Ages are differences from startedAt and mean nothing once the clock runs backwards, so the
    // assembler closes. An equal time is accepted.
    if (m_lastTime && now < *m_lastTime) {
        close();
        return std::nullopt;
    }
    m_lastTime = now;
    return now;
}

bool BitchatFragmentAssembler::live() {
    if (m_closed) return false;
    bool alive = false;
    try {
        alive = m_alive();
    } catch (...) {
        close();
        throw;
    }
    // The callback may itself have called close, so m_closed is tested again even when it answered
    // true.
    if (!alive || m_closed) {
        close();
        return false;
    }
    return true;
}

std::size_t BitchatFragmentAssembler::expire(ProtocolTime now) {
    std::size_t removed = 0;
    for (auto it = m_assemblies.begin(); it != m_assemblies.end();) {
        // kMaxAge is one microsecond short of 30 seconds, so an assembly aged exactly 30 seconds
        // is removed.
        if (now - it->second.startedAt > kMaxAge) {
            m_bufferedBytes -= it->second.bytes;
            it = m_assemblies.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    // Reported once the map is settled: a hook may close the assembler.
    for (std::size_t i = 0; i < removed; ++i) reject(BitchatIngressRejection::fragmentExpired);
    return removed;
}

void BitchatFragmentAssembler::reject(BitchatIngressRejection rejection) const {
    reportBitchatIngressRejection(m_onRejected, rejection);
}

}  // namespace ulvox::bitchat
