/*
 * Turns one received packet into a verdict on repeating it, with TTL, delay range and links, and
 * separately judges whether its signature lets it be carried. classify settles what it can without
 * keys; when it answers signature, signatureHolds has the last word, and it relies on classify
 * having matched an announcement to its sender first. Board posts take another path: their records
 * are rebuilt into the signed message and checked with the key they carry. Nothing is kept between
 * calls, so clock, link count and held keys come in as arguments.
 */
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <string_view>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

namespace {

constexpr int kMaximumTtl = 7;

bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// True for any packet with a single recipient, this device included; decide therefore tests
// separately whether the recipient is the local peer.
bool addressedElsewhere(const BitchatFrame& frame) { return frame.hasRecipient() && !frame.isBroadcast(); }

struct DelayRange {
    std::int64_t minimum;
    std::int64_t maximum;
};

DelayRange broadcastDelay(std::int64_t links) {
    if (links <= 2) return {10, 40};
    if (links <= 5) return {60, 150};
    if (links <= 9) return {80, 180};
    return {100, 220};
}

}  // namespace

std::optional<Bytes> BitchatRelayDecision::bytes() const {
    if (!relay) return std::nullopt;
    return frame.relayBytes(ttl);
}

std::int64_t BitchatRelayDecision::delay(const std::function<std::int64_t(std::int64_t)>& uniform) const {
    const std::int64_t span = maximumDelay - minimumDelay;
    if (span <= 0) return minimumDelay;
    // The clamp keeps the delay in range even when uniform answers outside 0 to span: for 10 to
    // 40, an answer of 12 gives 22 and one of 99 gives 40.
    return minimumDelay + std::clamp<std::int64_t>(uniform(span), 0, span);
}

BitchatRelayDecision BitchatRelayPolicy::decide(std::int64_t count, const BitchatFrame& frame, ByteView localPeerId) {
    if (count < 0 || localPeerId.size() != kBitchatPeerIdSize) throw FormatError(kInvalidContext);
    const int type = frame.type();
    const int capped = std::min(frame.ttl(), kMaximumTtl);
    BitchatRelayDecision decision{frame, false, capped, 0, 0};
    const auto recipient = frame.recipient();
    // A TTL of 1 would leave as 0, so such a packet ends here, as do our own packets coming back
    // and those addressed to this device.
    if (type == 33 || type == static_cast<int>(BitchatType::publicTunnel) || frame.ttl() <= 1 ||
        sameBytes(frame.sender(), localPeerId) ||
        (addressedElsewhere(frame) && recipient && sameBytes(*recipient, localPeerId))) {
        return decision;
    }
    auto repeat = [&decision](int ttl, std::int64_t minimum, std::int64_t maximum) {
        decision.relay = true;
        decision.ttl = ttl;
        decision.minimumDelay = minimum;
        decision.maximumDelay = maximum;
        return decision;
    };
    if (type == static_cast<int>(BitchatType::noiseHandshake)) return repeat(capped - 1, 10, 35);
    if (addressedElsewhere(frame) &&
        (type == static_cast<int>(BitchatType::noiseEncrypted) || type == static_cast<int>(BitchatType::fragment))) {
        return repeat(capped - 1, 20, 60);
    }
    // Fragments that reach this line have no single recipient, while type 41 comes here either
    // way. With TTL 7 they leave with 6 at 5 links and with 4 at 6 links.
    if (type == static_cast<int>(BitchatType::fragment) || type == 41) {
        return repeat(std::min(capped, count < 6 ? 7 : 5) - 1, 8, 25);
    }
    // More links mean fewer further hops. With TTL 7 at 4 links an announcement leaves with 6 and
    // another broadcast with 5; at 6 links both leave with 4.
    int cap = kMaximumTtl;
    if (count >= 6) {
        cap = 5;
    } else if (count >= 3) {
        cap = type == static_cast<int>(BitchatType::announcement) ? 7 : 6;
    }
    const DelayRange range = broadcastDelay(count);
    return repeat(std::min(capped, cap) - 1, range.minimum, range.maximum);
}

// The TTL is left out, so copies that came over paths of different length give the same key.
std::string BitchatRelayPolicy::relayKey(const BitchatFrame& frame, ByteView decodedPayload) {
    const Bytes digest = crypto::sha256(decodedPayload);
    return hexEncode(frame.sender()) + "-" + std::to_string(frame.timestampMilliseconds()) + "-" +
           std::to_string(frame.type()) + "-" + hexEncode(ByteView(digest).first(4));
}

// Grows with the logarithm of the count: 3 links give 3, 5 give 4, 9 give 5 and 100 give 8. The
// minimum keeps the result within the count, which select needs to index its ranking.
std::size_t BitchatRelayPolicy::subsetSize(std::size_t count) {
    if (count <= 2) return count;
    const auto bits = static_cast<std::size_t>(std::bit_width(count - 1));
    return std::min(count, bits + 1);
}

std::vector<std::size_t> BitchatRelayPolicy::select(const std::vector<BitchatRelayCandidate>& candidates,
                                                    const BitchatFrame& frame, const std::string& relayKey) {
    std::vector<std::size_t> chosen;
    const int type = frame.type();
    if (addressedElsewhere(frame) || type == static_cast<int>(BitchatType::announcement) ||
        type == static_cast<int>(BitchatType::fragment)) {
        for (std::size_t i = 0; i < candidates.size(); ++i) chosen.push_back(i);
        return chosen;
    }
    for (const bool central : {true, false}) {
        std::vector<std::pair<std::string, std::size_t>> ranked;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].central != central) continue;
            ranked.emplace_back(hexEncode(crypto::sha256(asBytes(relayKey + "::" + candidates[i].device))), i);
        }
        std::sort(ranked.begin(), ranked.end(), [&candidates](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return candidates[a.second].device < candidates[b.second].device;
        });
        const std::size_t take = subsetSize(ranked.size());
        for (std::size_t i = 0; i < take; ++i) chosen.push_back(ranked[i].second);
    }
    return chosen;
}

// --- authentication ---------------------------------------------------------------

bool BitchatRelayAuthenticationPolicy::signedType(int type) {
    return type == 1 || type == 2 || type == 3 || type == 34 || type == 41;
}

BitchatRelayAuthenticationPolicy::Check BitchatRelayAuthenticationPolicy::classify(const BitchatFrame& frame,
                                                                                   std::int64_t nowMs) noexcept {
    try {
        const int type = frame.type();
        if (type == static_cast<int>(BitchatType::fragment)) {
            // A fragment names the type of the packet it is part of. decide looks only at the
            // outer type, so a type it declines when whole, such as 33, has to be stopped here.
            const auto fragment = BitchatFragment::tryDecode(frame);
            if (!fragment) return Check::refuse;
            const int carried = fragment->packetType();
            if (carried == 32 || carried == 33 || carried == static_cast<int>(BitchatType::publicTunnel)) {
                return Check::refuse;
            }
            return Check::carry;
        }
        // Board posts carry their signature in the payload and are not among the signed types, so
        // without this branch the next test would carry them unverified.
        if (type == static_cast<int>(BitchatType::boardPost)) {
            const auto payload = BitchatPayload::tryDecode(frame);
            return payload && BitchatBoardPost::verify(*payload) ? Check::carry : Check::refuse;
        }
        if (!signedType(type)) return Check::carry;
        // With a negative clock refused here and a stamp above INT64_MAX refused below, the
        // subtraction that follows cannot overflow.
        if (!frame.hasSignature() || nowMs < 0) return Check::refuse;
        const auto stamp = frame.timestampMilliseconds();
        // A stamp beyond the signed range cannot be within the window.
        if (stamp > static_cast<std::uint64_t>(INT64_MAX)) return Check::refuse;
        const std::int64_t delta = static_cast<std::int64_t>(stamp) - nowMs;
        if (delta < -kClockWindowMilliseconds || delta > kClockWindowMilliseconds) return Check::refuse;
        // Type 41 gets a tighter limit for the past only: 30001 ms old is refused, while a stamp
        // ahead of the clock still has the full 120000 ms.
        if (type == 41 && (!frame.isBroadcast() || delta < -kType41MaximumAgeMilliseconds)) return Check::refuse;
        if (type == static_cast<int>(BitchatType::announcement)) {
            const auto payload = BitchatPayload::tryDecode(frame);
            if (!payload) return Check::refuse;
            const auto announcement = BitchatAnnouncement::tryDecode(*payload);
            if (!announcement || !announcement->matchesPeerId(frame.sender())) return Check::refuse;
        }
        return Check::signature;
    } catch (...) {
        return Check::refuse;
    }
}

bool BitchatRelayAuthenticationPolicy::signatureHolds(const BitchatFrame& frame,
                                                      const std::optional<BitchatRelayKeys>& held) noexcept {
    try {
        std::optional<BitchatAnnouncement> announcement;
        if (frame.type() == static_cast<int>(BitchatType::announcement)) {
            const auto payload = BitchatPayload::tryDecode(frame);
            if (payload) announcement = BitchatAnnouncement::tryDecode(*payload);
            if (!announcement) return false;
        }
        // Held keys must hash to the sender's id, and an announcement may not replace either of
        // them: a changed Noise or signing key fails even if the new key signed the packet.
        if (held) {
            if (!sameBytes(bitchatPeerId(held->noiseKey), frame.sender())) return false;
            if (announcement && (!sameBytes(announcement->noiseKey(), held->noiseKey) ||
                                 !sameBytes(announcement->signingKey(), held->signingKey))) {
                return false;
            }
        }
        Bytes signingKey;
        if (announcement) {
            signingKey.assign(announcement->signingKey().begin(), announcement->signingKey().end());
        } else if (held) {
            signingKey = held->signingKey;
        } else {
            return false;
        }
        return BitchatSigning::verify(frame, signingKey);
    } catch (...) {
        return false;
    }
}

// --- board posts -------------------------------------------------------------

namespace {

// Each label opens the message of one kind after its length byte, 16 or 20, so a signature over a
// post cannot pass for one over a deletion.
constexpr std::string_view kBoardPostLabel = "bitchat-board-v1";
constexpr std::string_view kBoardDeletionLabel = "bitchat-board-del-v1";
constexpr std::string_view kGeohashAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";

// The length rule of a tag as it is read; none for tags without one.
std::optional<std::pair<std::size_t, bool>> boardLengthRule(int tag) {
    // true asks for exactly that many bytes, false for at most that many, so tag 3 may hold 0 to
    // 12. Tags 7, 8 and 11 have no rule here; signedMessage checks those it uses for 8 bytes.
    switch (tag) {
    case 1: return std::pair<std::size_t, bool>{1, true};
    case 2: return std::pair<std::size_t, bool>{16, true};
    case 3: return std::pair<std::size_t, bool>{12, false};
    case 4: return std::pair<std::size_t, bool>{512, false};
    case 5: return std::pair<std::size_t, bool>{32, true};
    case 6: return std::pair<std::size_t, bool>{64, false};
    case 9: return std::pair<std::size_t, bool>{1, true};
    case 10: return std::pair<std::size_t, bool>{64, true};
    default: return std::nullopt;
    }
}

std::optional<std::map<int, Bytes>> parseBoardRecords(ByteView payload) {
    std::map<int, Bytes> records;
    std::size_t at = 0;
    // A record is one tag byte, two length bytes with the high one first, and the value: 2, 0, 16
    // announces 16 bytes for tag 2. One or two bytes left at the end are ignored.
    while (payload.size() - at >= 3) {
        const int tag = payload[at];
        const std::size_t length = (static_cast<std::size_t>(payload[at + 1]) << 8) | payload[at + 2];
        at += 3;
        // Comparing with the rest, instead of adding length to at, cannot wrap, and it keeps at
        // within the payload for the next subtraction.
        if (length > payload.size() - at) return std::nullopt;
        const ByteView value = payload.subspan(at, length);
        at += length;
        if (tag == 0 || tag > 11) continue;
        if (const auto rule = boardLengthRule(tag)) {
            if (rule->second ? length != rule->first : length > rule->first) return std::nullopt;
        }
        // A repeated tag overwrites the earlier value, though each copy has to pass its length
        // rule.
        records[tag] = Bytes(value.begin(), value.end());
    }
    return records;
}

void appendLength(Bytes& out, std::size_t length) {
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
}

void appendLabel(Bytes& out, std::string_view label) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
}

std::uint64_t bigEndian64(const Bytes& bytes) {
    std::uint64_t value = 0;
    for (const auto b : bytes) value = (value << 8) | b;
    return value;
}

bool validUtf8Bytes(const Bytes& bytes) { return isValidUtf8(toString(bytes)); }

}  // namespace

std::optional<Bytes> BitchatBoardPost::signedMessage(ByteView payload) noexcept {
    try {
        const auto parsed = parseBoardRecords(payload);
        if (!parsed) return std::nullopt;
        const auto& records = *parsed;
        const auto has = [&records](int tag) { return records.count(tag) != 0; };
        // Both kinds need these four tags. The parser admits tag 1 only with exactly one byte, so
        // front has something to read.
        if (!has(2) || !has(5) || !has(10) || !has(1)) return std::nullopt;
        const int kind = records.at(1).front();
        Bytes message;
        if (kind == 1) {
            if (!has(3) || !has(4) || !has(6) || !has(9) || !has(7) || !has(8)) return std::nullopt;
            const Bytes& geohash = records.at(3);
            const Bytes& content = records.at(4);
            const Bytes& text = records.at(6);
            const Bytes& first = records.at(7);
            const Bytes& second = records.at(8);
            if (content.empty() || first.size() != 8 || second.size() != 8) return std::nullopt;
            const std::uint64_t from = bigEndian64(first);
            const std::uint64_t until = bigEndian64(second);
            // The first test also keeps the unsigned subtraction from wrapping. The longest span
            // let through is exactly 604800000 ms, 7 days.
            if (until <= from || until - from > static_cast<std::uint64_t>(kMaximumValidityMilliseconds)) {
                return std::nullopt;
            }
            for (const auto c : geohash) {
                if (kGeohashAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
            }
            if (!validUtf8Bytes(content) || !validUtf8Bytes(text)) return std::nullopt;
            // The signature covers these exact bytes, so order and framing must not change. Fields
            // of variable size get a length in front, fixed ones go in bare; with tags 3 and 6
            // empty and one byte in tag 4 the message has 89 bytes.
            appendLabel(message, kBoardPostLabel);
            const Bytes& item = records.at(2);
            message.insert(message.end(), item.begin(), item.end());
            appendLength(message, geohash.size());
            message.insert(message.end(), geohash.begin(), geohash.end());
            appendLength(message, content.size());
            message.insert(message.end(), content.begin(), content.end());
            const Bytes& key = records.at(5);
            message.insert(message.end(), key.begin(), key.end());
            appendLength(message, text.size());
            message.insert(message.end(), text.begin(), text.end());
            message.insert(message.end(), first.begin(), first.end());
            message.insert(message.end(), second.begin(), second.end());
            const Bytes& flag = records.at(9);
            message.insert(message.end(), flag.begin(), flag.end());
            return message;
        }
        if (kind == 2) {
            if (!has(11) || records.at(11).size() != 8) return std::nullopt;
            // A deletion has no variable field and so no lengths: 21 bytes of label, 16 of tag 2
            // and 8 of tag 11 make 45.
            appendLabel(message, kBoardDeletionLabel);
            const Bytes& item = records.at(2);
            message.insert(message.end(), item.begin(), item.end());
            const Bytes& deleted = records.at(11);
            message.insert(message.end(), deleted.begin(), deleted.end());
            return message;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool BitchatBoardPost::verify(ByteView payload) noexcept {
    try {
        const auto message = signedMessage(payload);
        if (!message) return false;
        // A message exists only when parsing worked and tags 5 and 10 were there, so this second
        // parse holds a value and at finds both.
        const auto records = parseBoardRecords(payload);
        return crypto::ed25519Verify(records->at(10), *message, records->at(5));
    } catch (...) {
        return false;
    }
}

}  // namespace ulvox::bitchat
