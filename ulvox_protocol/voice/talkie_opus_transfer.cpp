/*
 * Converts the clip repair commands to and from one CBOR array: version, id bytes, digest, kind,
 * then the items the subclass appends. encode is shared and asks the subclass for its kind and
 * items; decode reads the same positions and builds the matching command through its constructor,
 * which refuses bad values. The two must stay in step, because decode accepts a command only if
 * encoding it again gives the input bytes.
 */
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

constexpr std::int64_t kTransferVersion = 1;
constexpr std::size_t kTransferDigestBytes = 32;
constexpr const char* kInvalidCommand = "Invalid Opus transfer command";
constexpr const char* kTooLarge = "Opus transfer command too large";

// Null when the item is not an integer. The index is not checked here, so callers must first know
// that the list is long enough.
const std::int64_t* integerAt(const ValueList& items, std::size_t index) { return items[index].integer(); }

}  // namespace

TalkieOpusTransfer::TalkieOpusTransfer(std::string transferId, ByteView digest)
    : m_transferId(std::move(transferId)), m_digest(digest.begin(), digest.end()) {
    if (!InventoryIds::isValid(m_transferId) || m_digest.size() != kTransferDigestBytes) {
        throw FormatError("Invalid Opus file identity");
    }
}

Bytes TalkieOpusTransfer::encode() const {
    ValueList items;
    items.reserve(8);
    items.emplace_back(kTransferVersion);
    items.emplace_back(base64Decode(m_transferId));
    items.emplace_back(m_digest);
    items.emplace_back(kind());
    appendItems(items);
    Bytes bytes = CanonicalCbor::encode(Value(std::move(items)));
    // A valid command can still be too large: 24 packets of 1276 bytes pass the constructor but
    // hold 30624 bytes, so whoever splits packets into commands must also watch their total size.
    if (bytes.size() > kMaxEncodedBytes) throw FormatError(kTooLarge);
    return bytes;
}

bool TalkieOpusTransfer::sameFile(const TalkieOpusTransfer& other) const {
    return m_transferId == other.m_transferId && sameBytes(m_digest, other.m_digest);
}

TalkieOpusCommand TalkieOpusTransfer::decode(ByteView bytes) {
    if (bytes.size() > kMaxEncodedBytes) throw FormatError(kTooLarge);
    const Value value = CanonicalCbor::decode(bytes);
    const auto* items = value.list();
    if (items == nullptr || items->size() < 3 || (*items)[0] != Value(kTransferVersion))
        throw FormatError(kInvalidCommand);
    const auto* idBytes = (*items)[1].bytes();
    const auto* digest = (*items)[2].bytes();
    if (idBytes == nullptr || idBytes->size() != InventoryIds::kIdBytes || digest == nullptr) {
        throw FormatError(kInvalidCommand);
    }
    std::string transferId = base64UrlEncode(*idBytes);
    // Counts the kind and its items: an offer has 8 items in all, so rest is 5; a packets command
    // has 6, so rest is 3.
    const std::size_t rest = items->size() - 3;
    const std::int64_t* kind = rest >= 1 ? integerAt(*items, 3) : nullptr;

    // Encodes the built command again and compares it with the input, so a byte form other than
    // the one encode writes is refused, whatever the CBOR decoder tolerated.
    auto checked = [&](auto command) -> TalkieOpusCommand {
        if (!sameBytes(command.encode(), bytes)) throw FormatError(kInvalidCommand);
        return command;
    };

    if (kind != nullptr && *kind == 0 && rest == 5) {
        const auto* size = integerAt(*items, 4);
        const auto* count = integerAt(*items, 5);
        const auto* samples = integerAt(*items, 6);
        const auto* lookahead = integerAt(*items, 7);
        if (size != nullptr && count != nullptr && samples != nullptr && lookahead != nullptr) {
            return checked(TalkieOpusOffer(std::move(transferId), *digest, *size, *count, *samples, *lookahead));
        }
    } else if (kind != nullptr && *kind == 1) {
        std::vector<TalkieOpusRange> ranges;
        // rest is at least 1 here, since a kind was found, so the subtraction cannot wrap. A
        // command without ranges is refused by the constructor.
        ranges.reserve(rest - 1);
        for (std::size_t i = 4; i < items->size(); ++i) {
            const auto* pair = (*items)[i].list();
            if (pair == nullptr || pair->size() != 2 || !(*pair)[0].isInteger() || !(*pair)[1].isInteger()) {
                throw FormatError("Invalid Opus packet range");
            }
            ranges.push_back({*(*pair)[0].integer(), *(*pair)[1].integer()});
        }
        return checked(TalkieOpusMissing(std::move(transferId), *digest, std::move(ranges)));
    } else if (kind != nullptr && *kind == 2 && rest == 3) {
        const auto* first = integerAt(*items, 4);
        const auto* list = (*items)[5].list();
        if (first != nullptr && list != nullptr) {
            std::vector<Bytes> packets;
            packets.reserve(list->size());
            for (const auto& item : *list) {
                const auto* packet = item.bytes();
                if (packet == nullptr) throw FormatError(kInvalidCommand);
                packets.push_back(*packet);
            }
            return checked(TalkieOpusPackets(std::move(transferId), *digest, *first, std::move(packets)));
        }
    }
    throw FormatError(kInvalidCommand);
}

TalkieOpusOffer::TalkieOpusOffer(std::string transferId, ByteView digest, std::int64_t archiveBytes,
                                 std::int64_t packetCount, std::int64_t samples, std::int64_t lookahead48k)
    : TalkieOpusTransfer(std::move(transferId), digest),
      m_archiveBytes(archiveBytes),
      m_packetCount(packetCount),
      m_samples(samples),
      m_lookahead48k(lookahead48k) {
    const bool sizes = packetCount < archiveBytes && archiveBytes <= kMaxArchiveBytes;
    const bool counts = packetCount >= 1 && packetCount <= kMaxPacketCount && samples >= 1 && samples <= kMaxSamples;
    const bool lookahead = lookahead48k >= 0 && lookahead48k <= 65535 && lookahead48k % 3 == 0;
    if (!sizes || !counts || !lookahead) throw FormatError("Invalid Opus final offer");
    // Computed only after the limits hold, so nothing overflows. At the top, 169024 samples with
    // lookahead 768 end at 169024 + 256 = 169280, exactly 529 packets of 320 samples.
    const std::int64_t end = samples + lookahead48k / 3;
    if (!((packetCount - 1) * 320 < end && end <= packetCount * 320)) throw FormatError("Invalid Opus final offer");
}

// The order must match the positions decode reads, 4 to 7.
void TalkieOpusOffer::appendItems(ValueList& items) const {
    items.emplace_back(m_archiveBytes);
    items.emplace_back(m_packetCount);
    items.emplace_back(m_samples);
    items.emplace_back(m_lookahead48k);
}

bool TalkieOpusOffer::sameOffer(const TalkieOpusOffer& other) const {
    return sameFile(other) && m_archiveBytes == other.m_archiveBytes && m_packetCount == other.m_packetCount &&
           m_samples == other.m_samples && m_lookahead48k == other.m_lookahead48k;
}

bool TalkieOpusOffer::belongsToGroupPost(std::string_view postId) const {
    const std::string& id = transferId();
    // The post id must be strictly longer than the transfer id, or the index of the character
    // before it would wrap below zero. A bare transfer id therefore does not match.
    return postId.size() > id.size() && postId.ends_with(id) && postId[postId.size() - id.size() - 1] == ':';
}

TalkieOpusMissing::TalkieOpusMissing(std::string transferId, ByteView digest, std::vector<TalkieOpusRange> ranges)
    : TalkieOpusTransfer(std::move(transferId), digest), m_ranges(std::move(ranges)) {
    if (m_ranges.empty() || static_cast<std::int64_t>(m_ranges.size()) > kMaxRanges) {
        throw FormatError("Invalid number of missing Opus ranges");
    }
    // Each range must start past the previous range's end plus one received
    // packet, so ranges ascend and never touch.
    std::int64_t nextFirst = 0;
    for (const auto& range : m_ranges) {
        // {0, 2} then {3, 1} passes, as nextFirst is 3 after the first range; {0, 2} then {2, 1}
        // is refused, since it is really the one run {0, 3}. Bounding count before the
        // subtraction, and first by its result, keeps the sums from overflowing.
        if (range.count < 1 || range.first < nextFirst || range.count > kMaxPacketCount ||
            range.first > kMaxPacketCount - range.count) {
            throw FormatError("Invalid missing Opus range");
        }
        nextFirst = range.first + range.count + 1;
    }
}

// Each range becomes its own item of the command's array, with no list around them all, so decode
// loops from position 4 to the end.
void TalkieOpusMissing::appendItems(ValueList& items) const {
    for (const auto& range : m_ranges) items.emplace_back(ValueList{range.first, range.count});
}

TalkieOpusPackets::TalkieOpusPackets(std::string transferId, ByteView digest, std::int64_t first,
                                     std::vector<Bytes> packets)
    : TalkieOpusTransfer(std::move(transferId), digest), m_first(first), m_packets(std::move(packets)) {
    const auto count = static_cast<std::int64_t>(m_packets.size());
    // Comparing first with the room left avoids overflow in first + count: 24 packets may start at
    // 505 at the latest.
    bool valid = first >= 0 && count >= 1 && count <= static_cast<std::int64_t>(kMaxPacketsPerCommand) &&
                 first <= kMaxPacketCount - count;
    for (const auto& packet : m_packets) {
        valid = valid && !packet.empty() && static_cast<std::int64_t>(packet.size()) <= kMaxPacketBytes;
    }
    if (!valid) throw FormatError("Invalid Opus file packets");
}

// Unlike ranges, the packets share one nested list, so the command has 6 items however many
// packets it carries.
void TalkieOpusPackets::appendItems(ValueList& items) const {
    items.emplace_back(m_first);
    ValueList packets;
    packets.reserve(m_packets.size());
    for (const auto& packet : m_packets) packets.emplace_back(packet);
    items.emplace_back(std::move(packets));
}

}  // namespace ulvox
