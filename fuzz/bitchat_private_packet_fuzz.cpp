// Feeds arbitrary bytes, as one Bitchat packet a link delivered, to the
// first look a persona takes at private Noise packets. The own persona's
// peer id is eight 0x02 bytes. An accepted packet is of type 16 or 17,
// addressed to the persona alone, from another peer id, with a payload
// within its type's bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvoxen_app/bitchat/private/bitchat_private_packet_bounds.h"

namespace {

const ulvox::Bytes kPrivatePacketOwnPeer(8, 0x02);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::bitchat;
    const auto frame = BitchatFrame::tryDecode(ulvox::ByteView(data, size));
    if (!frame) return 0;
    const auto packet = BitchatPrivatePacket::tryAccept(*frame, kPrivatePacketOwnPeer);
    if (!packet) return 0;
    const bool handshake = packet->type == static_cast<int>(BitchatType::noiseHandshake);
    if (!handshake && packet->type != static_cast<int>(BitchatType::noiseEncrypted)) std::abort();
    if (!BitchatPrivatePacketBounds::admits(packet->type, packet->payload.size())) std::abort();
    const auto recipient = frame->recipient();
    if (!recipient || !std::ranges::equal(*recipient, kPrivatePacketOwnPeer) || frame->isBroadcast()) std::abort();
    if (packet->sender.size() != 8 || std::ranges::equal(packet->sender, kPrivatePacketOwnPeer)) std::abort();
    return 0;
}
