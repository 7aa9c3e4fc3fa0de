// ContactReactionsPort: what a conversation with a contact asks of the
// private reactions: whether a reaction to one of its messages can go to
// the contact now. The composition root answers it over the transport's
// registered private reactions; a conversation without it offers no
// reaction.
#pragma once

#include <string>

namespace ulvox {

class ContactReactionsPort {
public:
    virtual ~ContactReactionsPort() = default;

    // Both devices negotiated private reactions on a path that carries them
    // now: the contact's mesh private session or its committed LAN channel.
    virtual bool hasReactionChannel(const std::string& contactId) const = 0;
};

}  // namespace ulvox
