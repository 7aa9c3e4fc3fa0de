// BitchatFrame: the packet of the public Bitchat mesh as this device reads
// and writes it (versions 1 and 2: header, sender, optional recipient,
// version-2 source route, payload, optional Ed25519 signature, padding),
// with what works on whole packets: the per-type size ceilings, padding,
// the compression policy, bounded inflation of received compressed payloads,
// the signature preimage with signing and verification, and the copy a relay
// sends on with a lower TTL.
//
// Every received write goes through BitchatFrame::tryDecode, which bounds the
// input by its type's frame ceiling before it copies anything. Getters hand
// out views of the packet's bytes; nothing copies the packet except the
// operations that say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox::crypto {
struct Ed25519KeyPair;
}

namespace ulvox::bitchat {

inline constexpr std::size_t kBitchatPeerIdSize = 8;
inline constexpr std::size_t kBitchatSignatureSize = 64;
inline constexpr std::size_t kBitchatMinFrame = 22;
// The largest payload length any packet may declare.
inline constexpr std::size_t kBitchatMaxPayload = 1179760;

enum BitchatFlag : std::uint8_t {
    kBitchatFlagRecipient = 0x01,
    kBitchatFlagSignature = 0x02,
    kBitchatFlagCompressed = 0x04,
    kBitchatFlagRoute = 0x08,
    kBitchatFlagRsr = 0x10,
};

// The packet types this device writes or reads by name.
enum class BitchatType : int {
    announcement = 1,
    message = 2,
    leave = 3,
    noiseHandshake = 16,
    noiseEncrypted = 17,
    fragment = 32,
    fileTransfer = 34,
    boardPost = 35,
    publicTunnel = 160,
};

struct BitchatLimits {
    // Bounds the payload section of an uncompressed packet and the declared
    // size of a compressed one.
    static std::size_t payloadCeiling(int type);
    // Bounds the whole packet as received: the payload ceiling plus 2396.
    static std::size_t frameCeiling(int type);
};

struct BitchatPadding {
    // The first of 256, 512, 1024 and 2048 that holds length + 16, else the
    // length itself. ArgumentError naming "length" when it is negative.
    static std::int64_t targetSize(std::int64_t length);
    // The bytes followed by k bytes of value k, where k brings them to the
    // target size; nothing is added when k would not fit in a byte.
    static Bytes pad(ByteView bytes);
};

struct BitchatCompressionPolicy {
    // Whether a payload would be worth compressing: at least 100 bytes with
    // few distinct byte values. The device never compresses what it writes;
    // it asks only to decide whether a packet may be signed.
    static bool shouldCompress(ByteView payload);
    // How many of the 256 byte values occur in the payload.
    static std::size_t distinctBytes(ByteView payload);
};

class BitchatFrame {
public:
    // Named arguments of the version-1 writer.
    struct V1Options {
        std::optional<Bytes> recipient;
        bool isRsr = false;
    };

    // A version-1 packet. FormatError "Invalid Bitchat byte field" for a type
    // or TTL outside 0..255; "Invalid Bitchat field" for a negative
    // timestamp, a sender or recipient not of 8 bytes, or a payload of 65536
    // bytes or more or above the type's payload ceiling.
    static BitchatFrame v1(ByteView payload, ByteView sender, std::int64_t timestampMilliseconds, int ttl, int type,
                           V1Options options);
    static BitchatFrame v1(ByteView payload, ByteView sender, std::int64_t timestampMilliseconds, int ttl, int type) {
        return v1(payload, sender, timestampMilliseconds, ttl, type, V1Options{});
    }
    // A public file transfer (type 34, version 2, broadcast) of an encoded
    // file packet.
    static BitchatFrame fileTransfer(ByteView filePacket, ByteView sender, std::int64_t timestampMilliseconds);
    // An encrypted private file (type 17, version 2). FormatError "Invalid
    // Bitchat private file frame" to the broadcast id or under 20 bytes.
    static BitchatFrame encryptedPrivateFile(ByteView ciphertext, ByteView recipient, ByteView sender,
                                             std::int64_t timestampMilliseconds);

    // Validates and indexes; FormatError "Invalid Bitchat frame" otherwise.
    static BitchatFrame parse(Bytes bytes, bool local = false);
    // The entry for every packet read from a link: none for fewer than 22
    // bytes, more than the frame ceiling of byte 1, or a malformed packet.
    static std::optional<BitchatFrame> tryDecode(ByteView bytes);

    ByteView bytes() const { return m_bytes; }
    std::size_t payloadStart() const { return m_payloadStart; }
    std::size_t payloadEnd() const { return m_payloadEnd; }
    std::size_t routeStart() const { return m_routeStart; }
    std::size_t routeCount() const { return m_routeCount; }
    std::optional<std::size_t> uncompressedSize() const { return m_uncompressedSize; }
    bool local() const { return m_local; }

    int version() const { return m_bytes[0]; }
    int type() const { return m_bytes[1]; }
    int ttl() const { return m_bytes[2]; }
    std::uint8_t flags() const { return m_bytes[11]; }
    std::size_t headerBytes() const { return version() == 1 ? 14 : 16; }
    std::uint64_t timestampMilliseconds() const;
    ByteView sender() const;
    std::optional<ByteView> recipient() const;
    // The route entries, each 8 bytes; empty when there is no route.
    ByteView route() const;
    bool hasRecipient() const { return (flags() & kBitchatFlagRecipient) != 0; }
    bool hasSignature() const { return (flags() & kBitchatFlagSignature) != 0; }
    bool isCompressed() const { return (flags() & kBitchatFlagCompressed) != 0; }
    bool isRsr() const { return (flags() & kBitchatFlagRsr) != 0; }
    bool isBroadcast() const;
    ByteView payloadSection() const { return view(m_payloadStart, m_payloadEnd); }
    std::optional<ByteView> plainPayload() const;
    std::optional<ByteView> compressedPayload() const;
    std::optional<ByteView> signature() const;

    // Local, unsigned, uncompressed, and either a payload under 100 bytes or
    // a version-2 file transfer whose payload would not compress.
    bool canAttachSignature() const;
    // The exact bytes the Ed25519 signature covers: TTL 0, the signature, RSR
    // and uninterpreted flags cleared, padded.
    Bytes signaturePreimage() const;
    // A new local packet with the signature attached. StateError "Bitchat
    // frame is not signable"; FormatError "Invalid Bitchat signature" unless
    // it holds 64 bytes.
    BitchatFrame withSignature(ByteView signature) const;
    // A copy with byte 2 replaced; every other byte unchanged. FormatError
    // "Invalid Bitchat relay TTL" outside 0 and the packet's TTL.
    Bytes relayBytes(int ttl) const;

private:
    BitchatFrame() = default;
    ByteView view(std::size_t start, std::size_t end) const { return ByteView(m_bytes).subspan(start, end - start); }
    std::size_t compressionPrefix() const { return version() == 1 ? 2 : 4; }
    static BitchatFrame localMedia(ByteView payload, ByteView sender, std::int64_t timestampMilliseconds, int type,
                                   std::optional<ByteView> recipient);
    static BitchatFrame finishLocal(Bytes bytes);

    Bytes m_bytes;
    std::size_t m_payloadStart = 0;
    std::size_t m_payloadEnd = 0;
    std::size_t m_routeStart = 0;
    std::size_t m_routeCount = 0;
    std::optional<std::size_t> m_uncompressedSize;
    bool m_local = false;
};

struct BitchatPayload {
    // The plain payload of a packet: its payload section, or the inflation
    // of its compressed payload when that produces exactly the declared size
    // within the type's ceiling and a 1032-to-1 ratio; none otherwise.
    static std::optional<Bytes> tryDecode(const BitchatFrame& frame);
};

struct BitchatSigning {
    // Signs with a persona's Ed25519 key. StateError "Retired Bitchat signing
    // purpose" whenever purposeCurrent answers false (asked before and after
    // each step), "Bitchat frame is not signable"; ArgumentError "Expected a
    // Bitchat Ed25519 key" for a key pair that is not a whole Ed25519 pair.
    static BitchatFrame sign(const BitchatFrame& frame, const std::function<bool()>& purposeCurrent,
                             const crypto::Ed25519KeyPair& keyPair);
    // False without a signature, for a key not of 32 bytes, or when the
    // signature does not hold; never throws.
    static bool verify(const BitchatFrame& frame, ByteView signingPublicKey) noexcept;
};

}  // namespace ulvox::bitchat
