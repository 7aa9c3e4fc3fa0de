// The card a contact's device sends over a LAN session: one committed packet
// (a committedMessage frame {"ulvoxCommitted": 1, "token", "data"}) whose
// data is a card frame. Only a small packet is looked at as a card; anything
// else on the session takes the committed channel's ordinary path.
#pragma once

#include <cstddef>
#include <optional>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/social/contact_card.h"

namespace ulvox::transport {

inline constexpr std::size_t kMaximumCommittedCardPacket = 4160;

// None for a packet over 4160 bytes, any frame but a committed packet, or
// data that is no valid card; never throws for what a peer sends.
std::optional<ContactCard> readCommittedContactCard(ByteView packet);

}  // namespace ulvox::transport
