// The payload sizes of the private Noise packets a persona accepts from a
// peer, before any of their bytes reach a Noise peer: a handshake message
// (type 16) of 1 to 2,048 bytes, and an encrypted packet (type 17) of 20
// bytes (a 4-byte nonce and the 16-byte tag of an empty plaintext) up to
// the largest framed private-file ciphertext, 1,179,728 bytes. Images and
// voice notes reassembled from fragments are far larger than one framed
// text ciphertext (65,539 bytes); which of them may be a file is the peer
// channel's rule, so the packet bound only keeps out what no channel could
// open.
//
// BitchatPrivatePacket is the first look a persona takes at a packet of
// type 16 or 17: addressed to it and no one else, from another peer id,
// with a payload that decodes within these bounds. Pure: no I/O, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_noise_cipher.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

struct BitchatPrivatePacketBounds {
    static constexpr std::size_t kHandshakeMin = 1;
    // The longest handshake message a Noise peer reads.
    static constexpr std::size_t kHandshakeMax = 2048;
    static constexpr std::size_t kEncryptedMin = BitchatNoiseCipher::kNonceSize + 16;
    static constexpr std::size_t kEncryptedMax = BitchatNoiseCipher::kMaxPrivateFileCiphertext;

    // False for any other packet type.
    static bool admits(int type, std::size_t payloadBytes);
};

struct BitchatPrivatePacket {
    int type = 0;
    // The sender's 8-byte peer id.
    Bytes sender;
    // Decompressed when the packet was compressed.
    Bytes payload;

    // None for a broadcast, a packet for another recipient or from the own
    // peer id, another type, a payload that does not decode, or one out of
    // bounds.
    static std::optional<BitchatPrivatePacket> tryAccept(const BitchatFrame& frame, ByteView ownPeerId);
};

}  // namespace ulvox::bitchat
