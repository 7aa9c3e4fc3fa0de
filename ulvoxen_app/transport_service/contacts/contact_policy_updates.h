// ContactPolicyUpdates: brings what the transport service holds in line with
// a new contact policy (contacts restricted to in-person verified contacts,
// or the restriction lifted). Each update does its synchronous part at once:
// identity changes and the in-person window end, pairings and direct
// sessions that are no longer permitted end (waves only retire), contacts no
// longer permitted lose their generation, prekeys, consent and private mesh
// session, and the consent deadlines of the others are armed again. What
// must wait (the pending closings, then announcing the device again) runs
// on a chain, so two quick changes both act at once and announce in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {

class PairingRequests;

namespace transport {

class InPersonAddition;
class MeshPairingExchange;
class TransportContactsPort;
class TransportDeferredDelivery;
class TransportDirectSessions;
class TransportLanDiscovery;
class TransportLifePort;
class TransportMeshPrivateChannel;
class TransportSociable;
struct TransportDependencies;
struct TransportLifeHooks;

inline constexpr const char* kContactPermissionRequired = "Contact permission required";

class ContactPolicyUpdates {
public:
    // What the updates read and retire across the transport: its
    // collaborators, life and contacts, and the siblings that hold what a
    // policy change withdraws. Each must outlive the updates.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportLifeHooks& lifeHooks;
        InPersonAddition& inPerson;
        TransportSociable& sociable;
        PairingRequests& requests;
        MeshPairingExchange& meshPairing;
        TransportDeferredDelivery& deferredDelivery;
        TransportMeshPrivateChannel& meshPrivate;
        TransportDirectSessions& directSessions;
        TransportLanDiscovery& lanDiscovery;
    };

    // Binds the life hook the contact restriction observer calls.
    explicit ContactPolicyUpdates(Ports ports);
    ~ContactPolicyUpdates();
    ContactPolicyUpdates(const ContactPolicyUpdates&) = delete;
    ContactPolicyUpdates& operator=(const ContactPolicyUpdates&) = delete;

    // Nothing once the service is closed.
    void queueContactPolicyUpdate();
    // The revision under which area notices may be read and published; none
    // while the service is closed, contacts are restricted or the user may
    // not communicate.
    std::optional<std::int64_t> noticePolicyRevision() const;

    // The tail of the follow-ups of the updates, one after the other.
    OperationChain contactPolicyUpdates;

private:
    QCoro::Task<void> followUp(std::vector<SharedResult<void>> pending, std::weak_ptr<bool> alive);

    Ports m_ports;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
