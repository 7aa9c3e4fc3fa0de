// The tie between a private Bitchat outbox and one route to its peer: the
// consent it was validated with, the route's identity token and the
// callbacks the private runtime hands in for that route. A binding is
// current while the outbox and the consent are and nobody retired it; it is
// available while, besides, the route still reaches the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QCoroFwd>

#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"

namespace ulvox::bitchat {

class BitchatPrivateConsent;

// What the private runtime binds an outbox with.
struct BitchatOutboxRoute {
    // The conversation is current, the route is still the peer's route and
    // the channel still its sending channel.
    std::function<bool()> routeAvailable;
    // The Noise message budget admits one more message to this peer.
    std::function<bool()> allowMessage;
    std::shared_ptr<BitchatPrivateConsent> consent;
    // The write size in bytes of the link the route goes over.
    std::function<QCoro::Task<std::int64_t>()> readFrameBytes;
    // Names the route generation; compared by identity only.
    std::shared_ptr<const void> link;
    // Write one private packet of type 17 holding the ciphertext: a message
    // or receipt, and a private file. The writer calls beforeDispatch right
    // before the bytes leave and sends nothing when it answers false; both
    // checks are valid only during the call.
    BitchatOutgoingPart::Writer writeText;
    BitchatOutgoingPart::Writer writeFile;
};

class BitchatOutboxBinding {
public:
    // `outboxCurrent` is the outbox's currency.
    BitchatOutboxBinding(std::function<bool()> outboxCurrent, BitchatOutboxRoute route);
    BitchatOutboxBinding(const BitchatOutboxBinding&) = delete;
    BitchatOutboxBinding& operator=(const BitchatOutboxBinding&) = delete;

    bool current();
    // current, the route's availability, current again; an exception
    // counts as false.
    bool available();
    // New texts may enter the queue under this binding: its consent is
    // current and accepted, or it retired accepted (the route to the peer
    // went away) and no later binding replaced this one. The next binding
    // writes what was admitted meanwhile.
    bool admits();
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

    const std::shared_ptr<BitchatPrivateConsent>& consent() const { return m_route.consent; }
    const std::shared_ptr<const void>& token() const { return m_route.link; }
    const BitchatOutboxRoute& route() const { return m_route; }

private:
    std::function<bool()> m_outboxCurrent;
    BitchatOutboxRoute m_route;
    bool m_retired = false;
};

}  // namespace ulvox::bitchat
