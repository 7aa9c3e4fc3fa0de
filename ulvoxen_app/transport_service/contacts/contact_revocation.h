// ContactRevocation: ending a contact so that nothing is left that would let
// the old pairing speak again (no session, fast lane, file access, deferred
// prekey, introduction, trusted-peer entry or contact-book mirror), and the
// three refusals a user can give to a request: declining the conversation,
// resetting the request and blocking its sender.
//
// Revocation runs every step even when one fails, and raises the first
// failure at the end: stopping half-way would leave a reset contact able to
// talk.
#pragma once

#include <string>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"

#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class ContactState;
class PairingRequests;

inline constexpr const char* kMeshPeerPinsKey = "mesh_peer_pins";

// What revocation reaches beyond the contact book. Every member starts inert
// (nothing to revoke), so a graph without the collaborator still revokes.
class RevocationCollaborators {
public:
    virtual ~RevocationCollaborators() = default;

    // The temporary-network approval memory exists.
    virtual bool hasHotspotApprovals() const { return false; }
    virtual void revokeHotspotApprovals(const std::string& /*contactId*/) {}
    // The contact's file-inventory and large-file support.
    virtual void clearResumeCapabilities(const std::string& /*contactId*/) {}
    virtual void withdrawIntroductions(const std::string& /*contactId*/) {}
    virtual QCoro::Task<void> withdrawDeferredPrekeys(std::string /*fingerprint*/) { co_return; }
    // A fast-lane coordinator exists.
    virtual bool hasFastLaneCoordinator() const { return false; }
    virtual QCoro::Task<void> revokeFastLanes(std::string /*contactId*/) { co_return; }
    virtual QCoro::Task<void> revokeFileAccess(std::string /*contactId*/) { co_return; }
    virtual QCoro::Task<void> unregisterConnection(std::string /*contactId*/) { co_return; }
    // The discovery identity forgets the contact.
    virtual QCoro::Task<void> forgetContact(std::string /*contactId*/) { co_return; }
    virtual QCoro::Task<void> removeTrustedPeer(std::string /*contactId*/) { co_return; }
    // Deletes the retired preference "mesh_peer_pins".
    virtual QCoro::Task<void> deleteMeshPeerPins() { co_return; }
    virtual QCoro::Task<void> refreshPeers() { co_return; }
    virtual QCoro::Task<void> addToBlacklist(std::string /*id*/) { co_return; }
};

class ContactRevocation {
public:
    // Everything given must outlive the revocation.
    ContactRevocation(ContactState& state, PairingRequests& requests, PairingHooks& hooks,
                      RevocationCollaborators& collaborators);
    ~ContactRevocation();
    ContactRevocation(const ContactRevocation&) = delete;
    ContactRevocation& operator=(const ContactRevocation&) = delete;

    // Completes when the contact is revoked; the first failure of a step
    // reaches the caller once every step ran.
    QCoro::Task<void> resetPairing(std::string contactId);
    QCoro::Task<void> declineConversation(SessionHandle session);
    QCoro::Task<void> resetRequest(SessionHandle session);
    QCoro::Task<void> blockRequest(SessionHandle session);

private:
    std::optional<std::string> recognizedAs(const std::optional<PeerProfile>& profile) const;
    QCoro::Task<void> declineOrRetire(SessionHandle session);

    ContactState& m_state;
    PairingRequests& m_requests;
    PairingHooks& m_hooks;
    RevocationCollaborators& m_collaborators;
    // The closes of revoked direct sessions, not waited for.
    TaskOwner m_owner;
};

}  // namespace ulvox
