#include "ulvoxen_app/bitchat/private/bitchat_private_packet_bounds.h"

#include "ulvox_protocol/bitchat/bitchat_frame.h"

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

}  // namespace ulvox::bitchat
