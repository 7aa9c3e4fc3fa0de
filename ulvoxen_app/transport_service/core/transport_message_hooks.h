// What the transport hands to the private message service once it is
// attached: a device whose session came up resumes its pending messages, a
// lost session resumes what waited on it by other roads, and every received
// application map that no other feature claims is read as a message
// envelope. Unset members keep the transport's inert answers.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace ulvox::transport {

struct TransportMessageHooks {
    std::function<QCoro::Task<void>(std::string peer)> resumePendingMessages;
    // Started and not awaited by the callers that cannot wait for it.
    std::function<QCoro::Task<void>(std::string peer, bool consentOnly)> resumeAfterSessionLoss;
    std::function<void(const std::string& peer)> startSessionLossResumption;
    std::function<QCoro::Task<void>(std::string peer, ValueMap map, std::function<void()> onTextStored)> receiveMessage;
    // Marks the contact's identity change under way, so sends begun before
    // it are refused; answers the action that ends the mark.
    std::function<std::function<void()>(const std::string& peer)> beginContactIdentityChange;
    // Runs card work inside the contact's card history admission, and stores
    // a card (an outgoing one once its receipt came).
    std::function<QCoro::Task<void>(std::string contactId, std::function<QCoro::Task<void>(std::function<bool()>)> work,
                                    std::function<bool()> check)>
        withPrivateContactCardHistory;
    std::function<QCoro::Task<void>(PeerProfile profile, ContactCard card, std::function<bool()> check, bool outgoing)>
        storePrivateContactCard;
};

}  // namespace ulvox::transport
