// The cards of the conversation's pending connection requests: a verification
// asked in person, a request the user answers, or the user's own chat request
// still waiting, which carries the waiting line and stands in the list just
// above the newest message; the others stand above the list. Each opens the
// request's pairing dialog.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class PeerConnectionRequest;

struct ChatRequestCard {
    std::shared_ptr<PeerConnectionRequest> request;
    QString title;
    // "shield" for a verification, else "chat_bubble_outline".
    QString icon;
    // The user's own chat request while the conversation waits for consent:
    // its title is the waiting line and it stands in the list.
    bool waiting = false;
};

// The requests of `deviceId` among `pending`, in the service's order.
// `waitingText` is the conversation's waiting line, empty when it waits for
// nothing. While the person has yet to confirm the new contact, the user's
// own requests are theirs to answer and show no card: only incoming ones.
std::vector<ChatRequestCard> chatRequestCards(const std::vector<std::shared_ptr<PeerConnectionRequest>>& pending,
                                              const std::string& deviceId, const QString& waitingText,
                                              bool confirmation, const AppLocalizations& texts);

}  // namespace ulvox
