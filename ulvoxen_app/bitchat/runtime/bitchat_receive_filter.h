// BitchatReceiveFilter: the synchronous first look the receive path takes
// at every write a Bitchat link delivers: the link must be usable, the
// write at most 512 bytes, the queue not full, the bytes a packet, and the
// packet not the persona's own echo. Only fragments and file transfers are
// "diagnosed": counted and their refusals reported. Pure: no I/O, no Qt.
#pragma once

#include <cstddef>
#include <optional>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

struct BitchatReceiveVerdict {
    // The packet to queue; none when refused or dropped.
    std::optional<BitchatFrame> frame;
    // Why it was refused, for a diagnosed write only.
    std::optional<BitchatIngressRejection> rejection;
    // Why it was refused, whatever the write.
    std::optional<BitchatIngressRejection> refused;
    bool diagnosed = false;
    // The persona's own packet came back: dropped silently.
    bool ownEcho = false;
};

struct BitchatReceiveFilter {
    static constexpr std::size_t kLargestPacket = 512;
    // Queued packets, plus the one being dispatched, stay below this.
    static constexpr std::size_t kQueueBound = 120;

    static BitchatReceiveVerdict check(ByteView bytes, bool linkUsable, std::size_t waiting, ByteView ownPeerId);
};

}  // namespace ulvox::bitchat
