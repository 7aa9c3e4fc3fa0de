// The payload sizes of the private Noise packets a persona accepts from a
// peer, before any of their bytes reach a Noise peer: a handshake message
// (type 16) of 1 to 2,048 bytes, and an encrypted packet (type 17) of 20
// bytes (a 4-byte nonce and the 16-byte tag of an empty plaintext) up to
// the largest framed private-file ciphertext, 1,179,728 bytes. Images and
// voice notes reassembled from fragments are far larger than one framed
// text ciphertext (65,539 bytes); which of them may be a file is the peer
// channel's rule, so the packet bound only keeps out what no channel could
// open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ulvox_protocol/bitchat/bitchat_noise_cipher.h"
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"

namespace ulvox::bitchat {

struct BitchatPrivatePacketBounds {
    static constexpr std::size_t kHandshakeMin = 1;
    static constexpr std::size_t kHandshakeMax = BitchatNoisePeer::kLongestHandshakeMessage;
    static constexpr std::size_t kEncryptedMin = BitchatNoiseCipher::kNonceSize + 16;
    static constexpr std::size_t kEncryptedMax = BitchatNoiseCipher::kMaxPrivateFileCiphertext;

    // False for any other packet type.
    static bool admits(int type, std::size_t payloadBytes);
};

}  // namespace ulvox::bitchat
