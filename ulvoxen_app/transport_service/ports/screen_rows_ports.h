// What the screens' rows of the service graph take of the transport service
// for the notification controller and the conversation pickers: the contact
// book's consent, the groups, the mesh identity, the protocol time and
// whether a peer's sends go over a secure transport. The composition root
// registers the transport service's binding to it beside the service.
#pragma once

#include <memory>
#include <string>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ContactBook;
class MeshIdentity;

namespace transport {
class TransportGroups;
}  // namespace transport

class ScreenRowsTransport {
public:
    virtual ~ScreenRowsTransport() = default;

    // StateError "Transport service is not initialized" before the service
    // was initialized, as the service's members of the same names.
    virtual ContactBook& contactBook() const = 0;
    virtual std::shared_ptr<MeshIdentity> identity() const = 0;
    virtual ProtocolTime now() const = 0;
    virtual transport::TransportGroups& groupState() const = 0;
    virtual bool usesSecureTransport(const std::string& peer) const = 0;
};

}  // namespace ulvox
