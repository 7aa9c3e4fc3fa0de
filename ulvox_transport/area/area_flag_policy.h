// AreaFlagPolicy: whether this device collapses a public post or notice,
// decided from the live flags it holds. One flag from a sender the user
// verified is enough; otherwise the flags must come from enough distinct
// senders over enough distinct links that are still active, so that one
// device (or one busy link) flooding flags cannot hide anything by itself.
// A pure function of its inputs.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_flag.h"

namespace ulvox {

struct AreaPost;

struct AreaFlagPolicy {
    using Trusted = std::function<bool(const PeerProfile& flagger)>;

    std::size_t minimumLinks = 3;
    double share = 0.3;

    // True when the item is to be collapsed: a live flag against it from a
    // trusted flagger, or live flags whose distinct flaggers arrived over at
    // least `minimumLinks` distinct active links that make up at least
    // `share` of the active links. Each flagger counts once, with the link
    // of its first counted flag; flags over inactive links (and own "local"
    // ones) count only through trust.
    bool flaggedId(const std::string& id, std::span<const AreaFlag> flags, std::span<const std::string> linkIds,
                   ProtocolTime now, const Trusted& trusted) const;
    bool flagged(const AreaPost& post, std::span<const AreaFlag> flags, std::span<const std::string> linkIds,
                 ProtocolTime now, const Trusted& trusted) const;
};

// The one policy the system applies to posts and notices alike.
inline constexpr AreaFlagPolicy kAreaFlagPolicy{};

}  // namespace ulvox
