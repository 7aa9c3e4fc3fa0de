/*
 * Narrows raw session bytes to a contact card by unframing, parsing, picking the committed variant
 * and reading its data; a step that does not fit yields an empty result.
 */
#include "ulvoxen_app/transport_service/contacts/committed_contact_card.h"

#include <variant>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/committed_message.h"

namespace ulvox::transport {

std::optional<ContactCard> readCommittedContactCard(ByteView packet) {
    // Comes before any parsing; a packet of exactly 4160 bytes still passes.
    if (packet.size() > kMaximumCommittedCardPacket) return std::nullopt;
    try {
        const std::optional<ByteView> payload = committedFramePayload(packet);
        if (!payload) return std::nullopt;
        const CommittedMessage message = readCommittedMessage(*payload);
        const auto* committed = std::get_if<CommittedPacket>(&message);
        if (committed == nullptr) return std::nullopt;
        return ContactCard::read(committed->data);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace ulvox::transport
