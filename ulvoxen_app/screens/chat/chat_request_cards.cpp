/*
 * Turns the pending requests of one device into display cards in a single pass, keeping their
 * order and sharing each request with its card.
 */
#include "ulvoxen_app/screens/chat/chat_request_cards.h"

#include <optional>
#include <utility>

#include "ulvoxen_app/screens/people/pairing_card_rules.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

std::vector<ChatRequestCard> chatRequestCards(const std::vector<std::shared_ptr<PeerConnectionRequest>>& pending,
                                              const std::string& deviceId, const QString& waitingText,
                                              bool confirmation, const AppLocalizations& texts) {
    std::vector<ChatRequestCard> cards;
    for (const auto& request : pending) {
        // The null test comes first because the id is read through the pointer.
        if (!request || request->deviceId() != std::optional<std::string>(deviceId)) continue;
        const PeerConnectionRequest::Fields& fields = request->fields();
        if (confirmation && fields.outgoing) continue;
        ChatRequestCard card;
        card.request = request;
        card.icon = fields.verificationOnly ? QStringLiteral("shield") : QStringLiteral("chat_bubble_outline");
        // An outgoing wave falls through to the last branch and keeps its ordinary title even
        // while a waiting line exists; a verification gets its own title whichever side asked.
        if (fields.outgoing && !fields.verificationOnly && !fields.wave && !waitingText.isEmpty()) {
            card.title = waitingText;
            card.waiting = true;
        } else if (fields.verificationOnly) {
            card.title = texts.verifyDevice();
        } else {
            card.title = connectionRequestTitle(fields, texts);
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace ulvox
