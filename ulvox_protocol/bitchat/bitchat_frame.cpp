/*
 * Builds, parses, signs and relays Bitchat packets held as one byte string. The writers lay out
 * the bytes and hand them to parse through finishLocal, so a local packet meets the same
 * structural checks as a received one and differs only in its local mark. parse works out the
 * offsets of route, payload and signature once, and the getters slice the bytes by those offsets
 * without checking again. Signing and relaying leave the frame as it is and produce new bytes.
 */
#include "ulvox_protocol/bitchat/bitchat_frame.h"

#include <algorithm>
#include <array>
#include <limits>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kBitchatInvalidFrame = "Invalid Bitchat frame";
constexpr const char* kBitchatInvalidByteField = "Invalid Bitchat byte field";
constexpr const char* kBitchatInvalidField = "Invalid Bitchat field";
constexpr const char* kBitchatInvalidMediaField = "Invalid Bitchat media field";
constexpr const char* kBitchatInvalidPrivateFile = "Invalid Bitchat private file frame";
// Room on top of the payload ceiling for header, ids, route, signature and padding.
constexpr std::size_t kBitchatFrameAllowance = 2396;
// How far a declared uncompressed size may outgrow its DEFLATE data.
constexpr std::size_t kBitchatInflationRatio = 1032;
constexpr std::size_t kBitchatV1MaxPayload = 65535;
constexpr std::size_t kBitchatSmallPayload = 100;
constexpr std::size_t kBitchatMinPrivateFile = 20;
constexpr int kBitchatMediaTtl = 7;

// Big-endian. The caller must have checked that offset + width lies inside bytes, and width may be
// at most 8.
std::uint64_t readBitchatInteger(ByteView bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
    return value;
}

// Most significant byte first: 300 in a width of 2 gives 0x01 0x2C. Higher bytes that do not fit
// are dropped silently, so callers bound the value beforehand.
void appendBitchatInteger(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

bool bitchatPaddedType(int type) {
    return type == static_cast<int>(BitchatType::noiseHandshake) ||
           type == static_cast<int>(BitchatType::noiseEncrypted);
}

Bytes padBitchatType(Bytes bytes, int type) { return bitchatPaddedType(type) ? BitchatPadding::pad(bytes) : bytes; }

}  // namespace

// --- limits, padding, compression policy ----------------------------------------

std::size_t BitchatLimits::payloadCeiling(int type) {
    switch (type) {
        case 1:
        case 3:
        case 16:
        case 35:
        case 36:
        case 38:
        case 39:
        case 41:
        case 44: return 4096;
        case 4:
        case 40: return 65536;
        case 17:
        case 34: return kBitchatMaxPayload;
        case 32: return 1280;
        case 33: return 8192;
        // A type without a case of its own is not refused here but gets this general limit.
        default: return 131072;
    }
}

// Limits the encoded packet, while payloadCeiling limits the payload after decompression. Type 1
// gives 4096 + 2396 = 6492.
std::size_t BitchatLimits::frameCeiling(int type) { return payloadCeiling(type) + kBitchatFrameAllowance; }

std::int64_t BitchatPadding::targetSize(std::int64_t length) {
    if (length < 0) throw ArgumentError("Invalid argument: length");
    for (const std::int64_t block : {256, 512, 1024, 2048}) {
        // A block must leave at least 16 bytes to fill: 240 goes to 256, but 241 goes to 512. From
        // 2033 on no block fits and the length is returned unchanged.
        if (block >= length + 16) return block;
    }
    return length;
}

Bytes BitchatPadding::pad(ByteView bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t k = targetSize(length) - length;
    // Each padding byte holds the padding length, so it cannot exceed 255. A length of 100 gets
    // 156 bytes of value 156; a length of 241 would need 271 to reach 512 and stays unpadded.
    if (k < 1 || k > 255) k = 0;
    Bytes out;
    out.reserve(bytes.size() + static_cast<std::size_t>(k));
    out.assign(bytes.begin(), bytes.end());
    out.insert(out.end(), static_cast<std::size_t>(k), static_cast<std::uint8_t>(k));
    return out;
}

std::size_t BitchatCompressionPolicy::distinctBytes(ByteView payload) {
    std::array<bool, 256> seen{};
    std::size_t distinct = 0;
    for (const std::uint8_t byte : payload) {
        if (!seen[byte]) {
            seen[byte] = true;
            ++distinct;
        }
    }
    return distinct;
}

bool BitchatCompressionPolicy::shouldCompress(ByteView payload) {
    if (payload.size() < kBitchatSmallPayload) return false;
    const std::size_t distinct = distinctBytes(payload);
    // The divisor stops at 256 because there are no more byte values than that. For 300 bytes, 230
    // distinct values give 230 / 256 = 0.898 and compress, while 231 give 0.902 and do not.
    const double ratio =
        static_cast<double>(distinct) / static_cast<double>(std::min<std::size_t>(payload.size(), 256));
    return ratio < 0.9;
}

// --- writers ------------------------------------------------------------------

BitchatFrame BitchatFrame::v1(ByteView payload, ByteView sender, std::int64_t timestampMilliseconds, int ttl, int type,
                              V1Options options) {
    // Both values are written as single bytes below, where a cast would silently cut off anything
    // larger.
    if (type < 0 || type > 255 || ttl < 0 || ttl > 255) throw FormatError(kBitchatInvalidByteField);
    // A negative timestamp would turn into a huge unsigned one. The payload has two limits, as the
    // v1 length field has only 16 bits while some types allow more than 65535 bytes.
    if (timestampMilliseconds < 0 || sender.size() != kBitchatPeerIdSize ||
        (options.recipient && options.recipient->size() != kBitchatPeerIdSize) ||
        payload.size() > kBitchatV1MaxPayload || payload.size() > BitchatLimits::payloadCeiling(type)) {
        throw FormatError(kBitchatInvalidField);
    }
    std::uint8_t flags = 0;
    if (options.recipient) flags |= kBitchatFlagRecipient;
    if (options.isRsr) flags |= kBitchatFlagRsr;
    Bytes out;
    // 14 bytes of header plus 8 each for sender and recipient.
    out.reserve(30 + payload.size());
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(ttl));
    appendBitchatInteger(out, static_cast<std::uint64_t>(timestampMilliseconds), 8);
    out.push_back(flags);
    appendBitchatInteger(out, payload.size(), 2);
    out.insert(out.end(), sender.begin(), sender.end());
    if (options.recipient) out.insert(out.end(), options.recipient->begin(), options.recipient->end());
    out.insert(out.end(), payload.begin(), payload.end());
    // Padding goes on after the length field is written and is not counted in it, so a reader
    // finds the payload's end without looking at the padding.
    return finishLocal(padBitchatType(std::move(out), type));
}

BitchatFrame BitchatFrame::localMedia(ByteView payload, ByteView sender, std::int64_t timestampMilliseconds, int type,
                                      std::optional<ByteView> recipient) {
    // The v2 header is 16 bytes, two more than in v1, because its length field takes 4 bytes.
    // Subtracting the fixed part from the maximum keeps the whole packet before padding within
    // kBitchatMaxPayload, not just its payload.
    const std::size_t fixed = 16 + kBitchatPeerIdSize + (recipient ? kBitchatPeerIdSize : 0);
    if (timestampMilliseconds < 0 || sender.size() != kBitchatPeerIdSize ||
        (recipient && recipient->size() != kBitchatPeerIdSize) || payload.size() > kBitchatMaxPayload - fixed) {
        throw FormatError(kBitchatInvalidMediaField);
    }
    Bytes out;
    out.reserve(fixed + payload.size());
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(kBitchatMediaTtl));
    appendBitchatInteger(out, static_cast<std::uint64_t>(timestampMilliseconds), 8);
    out.push_back(recipient ? kBitchatFlagRecipient : 0);
    appendBitchatInteger(out, payload.size(), 4);
    out.insert(out.end(), sender.begin(), sender.end());
    if (recipient) out.insert(out.end(), recipient->begin(), recipient->end());
    out.insert(out.end(), payload.begin(), payload.end());
    return finishLocal(padBitchatType(std::move(out), type));
}

BitchatFrame BitchatFrame::fileTransfer(ByteView filePacket, ByteView sender, std::int64_t timestampMilliseconds) {
    return localMedia(filePacket, sender, timestampMilliseconds, static_cast<int>(BitchatType::fileTransfer),
                      std::nullopt);
}

BitchatFrame BitchatFrame::encryptedPrivateFile(ByteView ciphertext, ByteView recipient, ByteView sender,
                                                std::int64_t timestampMilliseconds) {
    // All 0xFF bytes address everyone, which a private file must not do. A recipient of the wrong
    // size passes this test and is refused by localMedia with the media field error.
    const bool broadcast = recipient.size() == kBitchatPeerIdSize &&
                           std::all_of(recipient.begin(), recipient.end(), [](std::uint8_t b) { return b == 0xFF; });
    if (broadcast || ciphertext.size() < kBitchatMinPrivateFile) throw FormatError(kBitchatInvalidPrivateFile);
    return localMedia(ciphertext, sender, timestampMilliseconds, static_cast<int>(BitchatType::noiseEncrypted),
                      recipient);
}

BitchatFrame BitchatFrame::finishLocal(Bytes bytes) { return parse(std::move(bytes), true); }

// --- readers ------------------------------------------------------------------

BitchatFrame BitchatFrame::parse(Bytes bytes, bool local) {
    // Layout: version at 0, type at 1, TTL at 2, timestamp at 3 to 10, flags at 11, length from
    // 12, then sender, optional recipient, optional route, payload, optional signature and
    // padding. Each check must come before the reads that depend on it.
    const std::size_t size = bytes.size();
    // 1
    if (size < kBitchatMinFrame || (bytes[0] != 1 && bytes[0] != 2) || size > BitchatLimits::frameCeiling(bytes[1])) {
        throw FormatError(kBitchatInvalidFrame);
    }
    const bool v1 = bytes[0] == 1;
    const std::size_t header = v1 ? 14 : 16;
    // 2
    if (size < header + kBitchatPeerIdSize) throw FormatError(kBitchatInvalidFrame);
    // 3
    const std::size_t length = readBitchatInteger(bytes, 12, v1 ? 2 : 4);
    // The 4-byte field of v2 can claim up to 4294967295, so the value is bounded before it is
    // added to an offset.
    if (length > kBitchatMaxPayload) throw FormatError(kBitchatInvalidFrame);
    // 4
    const std::uint8_t flags = bytes[11];
    std::size_t routeStart = header + kBitchatPeerIdSize;
    if ((flags & kBitchatFlagRecipient) != 0) {
        routeStart += kBitchatPeerIdSize;
        if (size < routeStart) throw FormatError(kBitchatInvalidFrame);
    }
    // 5
    std::size_t payloadStart = routeStart;
    std::size_t routeCount = 0;
    // In v1 the route flag is ignored and the bytes there belong to the payload.
    if (!v1 && (flags & kBitchatFlagRoute) != 0) {
        if (routeStart >= size) throw FormatError(kBitchatInvalidFrame);
        routeCount = bytes[routeStart];
        // One count byte, then 8 bytes per hop. With a recipient the route starts at 32, so 3 hops
        // put the payload at 32 + 1 + 24 = 57. A count of 0 still takes up its one byte.
        payloadStart = routeStart + 1 + kBitchatPeerIdSize * routeCount;
        if (payloadStart > size) throw FormatError(kBitchatInvalidFrame);
    }
    // 6
    const std::size_t payloadEnd = payloadStart + length;
    const std::size_t signature = (flags & kBitchatFlagSignature) != 0 ? kBitchatSignatureSize : 0;
    // Only a minimum size: extra bytes after the signature are accepted, since padding may follow.
    if (size < payloadEnd + signature) throw FormatError(kBitchatInvalidFrame);
    // 7
    const std::size_t ceiling = BitchatLimits::payloadCeiling(bytes[1]);
    std::optional<std::size_t> uncompressed;
    if ((flags & kBitchatFlagCompressed) != 0) {
        const std::size_t prefix = v1 ? 2 : 4;
        if (length <= prefix) throw FormatError(kBitchatInvalidFrame);
        const std::size_t declared = readBitchatInteger(bytes, payloadStart, prefix);
        // The declared size is checked without inflating anything. DEFLATE cannot expand beyond
        // about 1032 to 1, so 3 bytes of data may declare at most 3096. The prefix that holds the
        // declared size does not count as data.
        if (declared < 1 || declared > ceiling || declared > kBitchatInflationRatio * (length - prefix)) {
            throw FormatError(kBitchatInvalidFrame);
        }
        uncompressed = declared;
    } else if (length > ceiling) {
        throw FormatError(kBitchatInvalidFrame);
    }
    BitchatFrame frame;
    frame.m_bytes = std::move(bytes);
    frame.m_payloadStart = payloadStart;
    frame.m_payloadEnd = payloadEnd;
    frame.m_routeStart = routeStart;
    frame.m_routeCount = routeCount;
    frame.m_uncompressedSize = uncompressed;
    frame.m_local = local;
    return frame;
}

// The size limits are tested before the input is copied. Only FormatError becomes an empty result;
// other exceptions, such as a failed allocation, pass through. The frame is not marked local, so
// it cannot be signed.
std::optional<BitchatFrame> BitchatFrame::tryDecode(ByteView bytes) {
    if (bytes.size() < kBitchatMinFrame || bytes.size() > BitchatLimits::frameCeiling(bytes[1])) return std::nullopt;
    try {
        return parse(Bytes(bytes.begin(), bytes.end()), false);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// --- getters ------------------------------------------------------------------

std::uint64_t BitchatFrame::timestampMilliseconds() const { return readBitchatInteger(m_bytes, 3, 8); }

// Needs no presence check, as parse refuses a packet too short to hold its sender.
ByteView BitchatFrame::sender() const { return view(headerBytes(), headerBytes() + kBitchatPeerIdSize); }

std::optional<ByteView> BitchatFrame::recipient() const {
    if (!hasRecipient()) return std::nullopt;
    const std::size_t start = headerBytes() + kBitchatPeerIdSize;
    return view(start, start + kBitchatPeerIdSize);
}

ByteView BitchatFrame::route() const {
    // A route flag with a count of 0 also ends here. Otherwise the count byte is skipped and the
    // hops are returned.
    if (m_routeCount == 0) return {};
    return view(m_routeStart + 1, m_payloadStart);
}

bool BitchatFrame::isBroadcast() const {
    const auto to = recipient();
    return !to || std::all_of(to->begin(), to->end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::optional<ByteView> BitchatFrame::plainPayload() const {
    if (isCompressed()) return std::nullopt;
    return payloadSection();
}

std::optional<ByteView> BitchatFrame::compressedPayload() const {
    if (!isCompressed()) return std::nullopt;
    // Leaves out the declared size that parse read in front of the DEFLATE data.
    return view(m_payloadStart + compressionPrefix(), m_payloadEnd);
}

std::optional<ByteView> BitchatFrame::signature() const {
    if (!hasSignature()) return std::nullopt;
    return view(m_payloadEnd, m_payloadEnd + kBitchatSignatureSize);
}

// --- signing and relay ----------------------------------------------------------

bool BitchatFrame::canAttachSignature() const {
    // A signature can go only on a packet written here that is neither signed nor compressed.
    // Payloads under 100 bytes always qualify; longer ones only as a v2 file transfer whose
    // content the compression policy would leave alone.
    if (!m_local || hasSignature() || isCompressed()) return false;
    const ByteView payload = payloadSection();
    if (payload.size() < kBitchatSmallPayload) return true;
    return version() == 2 && type() == static_cast<int>(BitchatType::fileTransfer) &&
           !BitchatCompressionPolicy::shouldCompress(payload);
}

Bytes BitchatFrame::signaturePreimage() const {
    Bytes out;
    out.reserve(m_payloadEnd + 256);
    out.assign(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_routeStart));
    // A relay lowers the TTL on the way, so it is zeroed to keep the signed bytes the same at each
    // hop.
    out[2] = 0;
    // The signature flag is left out, so the preimage is the same before and after signing and a
    // receiver can rebuild it. The RSR flag is not covered either, and the route flag counts only
    // when there are hops.
    std::uint8_t kept = flags() & (kBitchatFlagRecipient | kBitchatFlagCompressed);
    if (m_routeCount > 0) kept |= kBitchatFlagRoute;
    out[11] = kept;
    if (m_routeCount > 0) {
        out.insert(out.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_routeStart),
                   m_bytes.begin() + static_cast<std::ptrdiff_t>(m_payloadStart));
    }
    const ByteView payload = payloadSection();
    out.insert(out.end(), payload.begin(), payload.end());
    // Padded for all types, unlike the packet itself, which is padded only for the two noise
    // types.
    return BitchatPadding::pad(out);
}

BitchatFrame BitchatFrame::withSignature(ByteView signature) const {
    if (!canAttachSignature()) throw StateError("Bitchat frame is not signable");
    if (signature.size() != kBitchatSignatureSize) throw FormatError("Invalid Bitchat signature");
    Bytes out;
    out.reserve(m_payloadEnd + kBitchatSignatureSize + 256);
    // Copies only up to the payload's end, which drops old padding. The signature must follow the
    // payload directly, where parse looks for it, and padding is worked out afresh for the longer
    // packet.
    out.assign(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_payloadEnd));
    out[11] |= kBitchatFlagSignature;
    out.insert(out.end(), signature.begin(), signature.end());
    return finishLocal(padBitchatType(std::move(out), type()));
}

Bytes BitchatFrame::relayBytes(int ttl) const {
    // The TTL may stay or fall but not rise. Only byte 2 changes, and the signature does not cover
    // it, so a signed packet still verifies after relaying.
    if (ttl < 0 || ttl > this->ttl()) throw FormatError("Invalid Bitchat relay TTL");
    Bytes out = m_bytes;
    out[2] = static_cast<std::uint8_t>(ttl);
    return out;
}

}  // namespace ulvox::bitchat
