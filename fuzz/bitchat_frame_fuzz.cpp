// Feeds arbitrary bytes to the Bitchat packet reader, as every write from a
// Bitchat link reaches it. A packet that decodes must index inside its own
// bytes, inflate within its declaration, give a preimage and a relay copy,
// and be read as a private tunnel packet or refused without an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"

namespace {

const ulvox::Bytes kOwnBitchatId{2, 2, 2, 2, 2, 2, 2, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::bitchat;
    const auto frame = BitchatFrame::tryDecode(ulvox::ByteView(data, size));
    if (!frame) return 0;
    const std::size_t length = frame->bytes().size();
    if (length != size || frame->payloadStart() > frame->payloadEnd() || frame->payloadEnd() > length ||
        frame->routeStart() > frame->payloadStart() || frame->local()) {
        std::abort();
    }
    if (const auto signature = frame->signature(); signature && signature->size() != kBitchatSignatureSize)
        std::abort();
    if (const auto payload = BitchatPayload::tryDecode(*frame)) {
        if (frame->isCompressed() && payload->size() != *frame->uncompressedSize()) std::abort();
        if (payload->size() > BitchatLimits::payloadCeiling(frame->type())) std::abort();
    }
    (void)frame->signaturePreimage();
    const ulvox::Bytes relayed = frame->relayBytes(0);
    if (relayed.size() != length || relayed[2] != 0) std::abort();
    const auto packet = BitchatPrivateTunnelPacket::tryDecode(
        *frame, kOwnBitchatId, static_cast<std::int64_t>(frame->timestampMilliseconds() & 0x3FFFFFFFFFFFFFFF));
    if (packet && (packet->sealed().size() < 60 || packet->sealed().size() > 16444)) std::abort();
    return 0;
}
