/*
 * Checks run from cheapest to dearest and the first failure settles the verdict, so only a write
 * that arrived on a usable link, fits and finds room in the queue is ever decoded.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_filter.h"

#include <algorithm>

namespace ulvox::bitchat {

BitchatReceiveVerdict BitchatReceiveFilter::check(ByteView bytes, bool linkUsable, std::size_t waiting,
                                                  ByteView ownPeerId) {
    BitchatReceiveVerdict verdict;
    // The type is read from the raw second byte because refusals before or during decoding must
    // already know it; the size test keeps empty and one-byte writes from being indexed.
    verdict.diagnosed = bytes.size() >= 2 && (bytes[1] == static_cast<std::uint8_t>(BitchatType::fragment) ||
                                              bytes[1] == static_cast<std::uint8_t>(BitchatType::fileTransfer));
    const auto refuse = [&verdict](BitchatIngressRejection rejection) {
        verdict.refused = rejection;
        if (verdict.diagnosed) verdict.rejection = rejection;
        return verdict;
    };
    if (!linkUsable) return refuse(BitchatIngressRejection::physicalScope);
    if (bytes.size() > kLargestPacket) return refuse(BitchatIngressRejection::frameSize);
    if (waiting >= kQueueBound) return refuse(BitchatIngressRejection::receiveCapacity);
    std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes);
    if (!frame) return refuse(BitchatIngressRejection::frameSyntax);
    const ByteView sender = frame->sender();
    // Sizes are compared first because this std::equal reads as many bytes of ownPeerId as sender
    // holds. An echo leaves both frame and refused empty, so only ownEcho identifies it.
    if (sender.size() == ownPeerId.size() && std::equal(sender.begin(), sender.end(), ownPeerId.begin())) {
        verdict.ownEcho = true;
        return verdict;
    }
    verdict.frame = std::move(frame);
    return verdict;
}

}  // namespace ulvox::bitchat
