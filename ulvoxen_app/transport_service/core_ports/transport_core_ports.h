// The transport core as its companions read it, in narrow ports the
// transport service implements: its life and clock, the contacts with the
// identities they are known under, and the mesh with its private sessions.
// A companion takes only the ports it uses, and a sibling it calls is handed
// to it on its own, so no companion sees the service itself.
//
// Members that exist only after the service's initialize() (the clock, the
// timers, the contact book, the discovery identity, the mesh router) throw
// StateError "Transport service is not initialized" before it.
#pragma once

#include <string>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ContactBook;
class ContactState;
class DiscoveryIdentity;
class MeshRouter;
class TimerFactory;

namespace transport {

class TransportIdentity;
class TransportLifecycleState;
class TransportMeshPrivacy;

// The service's life: closed (or shutting down), whether a user interface
// is attached, protocol time, the timers and the life-cycle state with its
// owned work.
class TransportLifePort {
public:
    virtual bool closed() const = 0;
    virtual bool hasUi() const = 0;
    virtual ProtocolTime now() const = 0;
    virtual TimerFactory& timers() const = 0;
    virtual TransportLifecycleState& lifecycle() const = 0;

protected:
    ~TransportLifePort() = default;
};

// The contacts: the book and its state, the identities they are known
// under, and whether one may be talked to now.
class TransportContactsPort {
public:
    virtual ContactBook& contactBook() const = 0;
    virtual ContactState& contactState() const = 0;
    virtual DiscoveryIdentity& discoveryIdentity() const = 0;
    virtual TransportIdentity& identityState() const = 0;
    // Not closed, the user may communicate, and the contact has conversation
    // consent, is permitted and is not blocked.
    virtual bool floorContactAllowed(const std::string& contactId) const = 0;

protected:
    ~TransportContactsPort() = default;
};

// The mesh router and the private mesh sessions kept over it.
class TransportMeshPort {
public:
    virtual MeshRouter& mesh() const = 0;
    virtual TransportMeshPrivacy& meshPrivacy() const = 0;

protected:
    ~TransportMeshPort() = default;
};

}  // namespace transport
}  // namespace ulvox
