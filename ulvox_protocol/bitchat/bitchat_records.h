// The records carried inside Bitchat packets and inside decrypted private
// payloads: the announcement of a persona (type 1), the file packet of
// public and private files, the private message, the read and delivered
// receipt and the peer state; and the stable identifier both ends of a
// private conversation store one image or voice note under.
//
// A record is local (built by `local`, which validates, encodes and parses
// its own encoding back) or received (built by `tryDecode`, which never
// throws for malformed input). Only a local record encodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

// The first byte of every decrypted private plaintext.
enum class BitchatPrivatePayloadType : std::uint8_t {
    privateMessage = 0x01,
    readReceipt = 0x02,
    deliveredReceipt = 0x03,
    filePacket = 0x20,
    peerState = 0x21,
};

inline constexpr std::size_t kBitchatKeySize = 32;
inline constexpr std::size_t kBitchatRecognitionTagSize = 8;
inline constexpr std::size_t kBitchatMaxFileContent = 1048576;

// The Bitchat peer id of a Noise static key: the first 8 bytes of its SHA-256.
Bytes bitchatPeerId(ByteView noiseKey);

class BitchatAnnouncement {
public:
    // FormatError "Invalid local Bitchat announcement" for a nickname of no
    // bytes, above its budget (16 bytes with a tag, else 22, or 25 for a
    // single grapheme cluster) or not UTF-8, a tag not of 8 bytes, or a key
    // not of 32.
    static BitchatAnnouncement local(std::string_view nickname, ByteView noiseKey,
                                     std::optional<ByteView> recognitionTag, ByteView signingKey);
    // None above 4096 bytes or for a payload without nickname and keys.
    static std::optional<BitchatAnnouncement> tryDecode(ByteView bytes);
    // The nickname this device puts into an announcement without a tag:
    // sanitised to 22 bytes, or its first grapheme cluster to 25 when nothing
    // of it fits 22.
    static std::string nicknameForUlvoxen(std::string_view nickname);

    // StateError "A received Bitchat announcement cannot encode".
    const Bytes& encode() const;
    ByteView bytes() const { return m_bytes; }
    const std::string& nickname() const { return m_nickname; }
    ByteView noiseKey() const { return m_noiseKey; }
    ByteView signingKey() const { return m_signingKey; }
    std::optional<ByteView> recognitionTag() const;
    bool systemPeer() const { return m_systemPeer; }
    bool local() const { return m_local; }
    Bytes peerId() const { return bitchatPeerId(m_noiseKey); }
    bool matchesPeerId(ByteView id) const;

private:
    BitchatAnnouncement() = default;
    static std::optional<BitchatAnnouncement> parse(ByteView bytes, bool local);

    Bytes m_bytes;
    std::string m_nickname;
    Bytes m_noiseKey;
    Bytes m_signingKey;
    std::optional<Bytes> m_recognitionTag;
    bool m_systemPeer = false;
    bool m_local = false;
};

class BitchatFilePacket {
public:
    // FormatError "Invalid local Bitchat file size" unless the content holds
    // 1 to 1048576 bytes; "Invalid local Bitchat file field" for a name or
    // MIME type that is not UTF-8 of at most 65535 bytes.
    static BitchatFilePacket local(ByteView content, std::optional<std::string_view> fileName,
                                   std::string_view mimeType);
    // None above 1179760 bytes, for an entry running past the end, a
    // declared or joined size above 1 MiB, or no content.
    static std::optional<BitchatFilePacket> tryDecode(ByteView bytes);

    // StateError "A received Bitchat file cannot encode".
    const Bytes& encode() const;
    ByteView bytes() const { return m_bytes; }
    const std::optional<std::string>& fileName() const { return m_fileName; }
    const std::optional<std::string>& mimeType() const { return m_mimeType; }
    // The declared size of a received packet when it carried one, else the
    // content length; the two need not agree here.
    std::int64_t size() const { return m_size; }
    ByteView content() const { return m_content; }
    bool local() const { return m_local; }

private:
    BitchatFilePacket() = default;

    Bytes m_bytes;
    std::optional<std::string> m_fileName;
    std::optional<std::string> m_mimeType;
    std::int64_t m_size = 0;
    Bytes m_content;
    bool m_local = false;
};

class BitchatPrivateMessage {
public:
    // FormatError "Invalid local Bitchat private field" for a field that is
    // not UTF-8 of at most 255 bytes.
    static BitchatPrivateMessage local(std::string_view body, std::string_view messageId);
    static std::optional<BitchatPrivateMessage> tryDecode(ByteView bytes);

    // StateError "A received Bitchat private message cannot encode".
    const Bytes& encode() const;
    const std::string& messageId() const { return m_messageId; }
    const std::string& body() const { return m_body; }
    bool local() const { return m_local; }

private:
    BitchatPrivateMessage() = default;

    Bytes m_bytes;
    std::string m_messageId;
    std::string m_body;
    bool m_local = false;
};

enum class BitchatReceiptKind { read, delivered };

// The private payload type byte of a receipt kind: read 2, delivered 3.
BitchatPrivatePayloadType bitchatReceiptType(BitchatReceiptKind kind);

class BitchatReceipt {
public:
    // FormatError "Invalid local Bitchat private field".
    static BitchatReceipt local(BitchatReceiptKind kind, std::string_view messageId);
    // The kind comes from the type byte the caller read.
    static std::optional<BitchatReceipt> tryDecode(BitchatReceiptKind kind, ByteView bytes);

    // StateError "A received Bitchat receipt cannot encode".
    const Bytes& encode() const;
    BitchatReceiptKind kind() const { return m_kind; }
    const std::string& messageId() const { return m_messageId; }
    bool local() const { return m_local; }

private:
    BitchatReceipt() = default;

    Bytes m_bytes;
    BitchatReceiptKind m_kind = BitchatReceiptKind::read;
    std::string m_messageId;
    bool m_local = false;
};

class BitchatPeerState {
public:
    // The peer accepts private files.
    static constexpr std::uint64_t kAcceptsFiles = 0x100;
    // The peer retries private file parts by itself.
    static constexpr std::uint64_t kRetriesFiles = 0x200;

    // FormatError "Invalid local Bitchat peer state" for a key not of 32 bytes.
    static BitchatPeerState local(std::uint64_t capabilities, ByteView signingKey);
    static std::optional<BitchatPeerState> tryDecode(ByteView bytes);

    // StateError "A received Bitchat peer state cannot encode".
    const Bytes& encode() const;
    std::uint64_t capabilities() const { return m_capabilities; }
    ByteView signingKey() const { return m_signingKey; }
    bool local() const { return m_local; }

private:
    BitchatPeerState() = default;
    static std::optional<BitchatPeerState> parse(ByteView bytes, bool local);

    Bytes m_bytes;
    std::uint64_t m_capabilities = 0;
    Bytes m_signingKey;
    bool m_local = false;
};

struct BitchatPrivateMediaIdentity {
    // "media-" and 32 lower-case hexadecimal digits for a file name of the
    // form img_..._<uuid>.jpg or voice_..._<uuid>.m4a (or voice_<16 hex
    // digits>.m4a) between a sender and a recipient given as 8-byte peer ids
    // or 32-byte Noise keys; none for anything else.
    static std::optional<std::string> stableId(std::optional<std::string_view> fileName, ByteView recipient,
                                               ByteView sender);
};

}  // namespace ulvox::bitchat
