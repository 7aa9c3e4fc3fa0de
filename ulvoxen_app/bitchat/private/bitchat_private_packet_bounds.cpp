/*
 * Sorts out packets addressed to the own persona, cheapest checks first: type, then recipient and
 * sender, and the payload is decoded only for a packet that passed them. The sizes are applied
 * after decoding, by type.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_packet_bounds.h"

#include <algorithm>
#include <utility>

namespace ulvox::bitchat {

bool BitchatPrivatePacketBounds::admits(int type, std::size_t payloadBytes) {
    if (type == static_cast<int>(BitchatType::noiseHandshake)) {
        return payloadBytes >= kHandshakeMin && payloadBytes <= kHandshakeMax;
    }
    if (type == static_cast<int>(BitchatType::noiseEncrypted)) {
        return payloadBytes >= kEncryptedMin && payloadBytes <= kEncryptedMax;
    }
    return false;
}

std::optional<BitchatPrivatePacket> BitchatPrivatePacket::tryAccept(const BitchatFrame& frame, ByteView ownPeerId) {
    const int type = frame.type();
    if (type != static_cast<int>(BitchatType::noiseHandshake) && type != static_cast<int>(BitchatType::noiseEncrypted)) {
        return std::nullopt;
    }
    // An own id that is not exactly 8 bytes admits nothing.
    if (ownPeerId.size() != 8 || frame.isBroadcast()) return std::nullopt;
    const auto recipient = frame.recipient();
    const ByteView sender = frame.sender();
    if (!recipient || !std::ranges::equal(*recipient, ownPeerId) || std::ranges::equal(sender, ownPeerId)) {
        return std::nullopt;
    }
    auto payload = BitchatPayload::tryDecode(frame);
    // The decoded size counts here, so a small compressed packet that expands beyond the bound of
    // its type is refused too.
    if (!payload || !BitchatPrivatePacketBounds::admits(type, payload->size())) return std::nullopt;
    return BitchatPrivatePacket{type, Bytes(sender.begin(), sender.end()), std::move(*payload)};
}

}  // namespace ulvox::bitchat
