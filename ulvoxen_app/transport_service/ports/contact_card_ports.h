// What the contact card screens take of the transport service: its contact
// card companion, which answers who may get a card now and sends it. The
// composition root registers the transport service's binding to it beside
// the service.
#pragma once

namespace ulvox {

namespace transport {
class ContactCardTransport;
}  // namespace transport

class ContactCardsSource {
public:
    virtual ~ContactCardsSource() = default;

    virtual transport::ContactCardTransport& contactCards() const = 0;
};

}  // namespace ulvox
