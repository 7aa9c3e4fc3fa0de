// TalkieOpusRepair: the lease the transport lends the message service for
// completing one talkie clip at one contact. `request` offers the whole clip
// and answers the packet ranges the listener still misses (none once it
// holds the clip); `send` hands over a run of the clip's own packets. The
// lease stays usable only while the contact's session and identity are the
// ones seen when it was lent; afterwards both fail with FilePeerUnavailable.
#pragma once

#include <functional>
#include <optional>

#include <QCoroFwd>

#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace ulvox {

struct TalkieOpusRepair {
    std::function<QCoro::Task<std::optional<TalkieOpusMissing>>(TalkieOpusOffer offer)> request;
    std::function<QCoro::Task<void>(TalkieOpusPackets packets)> send;
};

}  // namespace ulvox
