// What the contact book asks of the transport service core, the mesh router
// and the transport's beacon ports. The transport service answers them once
// it owns the contact book; until then tests give recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class SecureSession;
struct ContactReplacement;

// The secure session of a pairing or a direct connection, reduced to what
// replacing a contact reads and does; SecureSessionBookView answers it over
// a secure session.
class ContactBookSession {
public:
    virtual ~ContactBookSession() = default;

    // The id of the authenticated peer profile.
    virtual std::string contactId() const = 0;
    // Connected and not closing.
    virtual bool connectedAndOpen() const = 0;
    // The peer confirmed the in-person recording of the contact.
    virtual bool contactRecordingConfirmed() const = 0;
    // The session may still make its recorded peer a contact.
    virtual bool canRecordContact() const = 0;
    // Both sides consented to the conversation by a user gesture.
    virtual bool hasMutualManualConversationConsent() const = 0;
    // What the session learned of the peer: its hello profile, its
    // authenticated profile, the recognition secret, its identity profile and
    // its keyring generation.
    virtual void describePeer(ContactReplacement& replacement) const = 0;
    // The session the discovery identity compares its staged recording with.
    virtual SecureSession* secureSession() = 0;
    virtual QCoro::Task<void> close(std::string reason) = 0;
};

// The transport service's record of an accepted change of a contact's
// identity keys, as far as the contact book reads and writes it.
struct ContactIdentityChange {
    std::string previousFingerprint;
    std::string newFingerprint;
    std::uint64_t contactGeneration = 0;
    std::uint64_t verificationGeneration = 0;
    // The session renewing the contact, once one does.
    ContactBookSession* session = nullptr;
    // The new fingerprint reached the known identities.
    bool replaced = false;
};

// Confirms an in-person recording; answers whether the peer confirmed it.
using ContactRecordingConfirmation = std::function<QCoro::Task<bool>()>;
// The recorder of a direct connection: records the peer in person.
using DirectContactRecorder = std::function<QCoro::Task<void>(ContactRecordingConfirmation)>;

// What the contact book reads of the transport service core (its closed flag
// and the beacon contact check that beacon Bluetooth was started with), the
// transport's beacon radio state and the mesh router's peer table;
// TransportContactHost answers it.
class ContactBookHost {
public:
    virtual ~ContactBookHost() = default;

    // The transport service has closed.
    virtual bool closed() const = 0;
    // A native finding beacon is bound and current, no beacon transition is
    // pending and the beacon's owner is eligible.
    virtual bool beaconRadioCurrent() const = 0;
    // The answer of the contact check beacon Bluetooth was started with;
    // none when it was not started with one.
    virtual std::optional<bool> beaconContactAllows(const std::string& contactId,
                                                    const std::string& fingerprint) const = 0;
    // The profile the mesh router holds for a peer known under the alias.
    virtual std::optional<PeerProfile> meshPeerProfile(const std::string& alias) const = 0;

    // The identity-change table, the direct bindings and the core actions
    // replacing a contact needs, answered by the transport service and its
    // companions.

    // The change is still the contact's accepted identity change.
    virtual bool ownsIdentityChange(const std::string& contactId, const ContactIdentityChange& change) const = 0;
    // The change's own checks (route, deadline, acceptance) still hold.
    virtual bool identityChangeCurrent(const ContactIdentityChange& change) const = 0;
    // Retires the change; `closeSession` also closes its renewal session.
    virtual void retireIdentityChange(ContactIdentityChange& change, bool closeSession) = 0;
    // The direct sessions whose authenticated peer is the contact.
    virtual std::vector<ContactBookSession*> directSessions(const std::string& contactId) = 0;
    // The recorder of the session's direct binding; empty when the session
    // has no binding or the binding no recorder.
    virtual DirectContactRecorder directContactRecorder(const ContactBookSession& session) = 0;

    virtual void forgetPairedAliases(const std::string& contactId) = 0;
    virtual void revokeNetworkApprovals(const std::string& contactId) = 0;
    virtual void withdrawIntroductions(const std::string& contactId) = 0;
    virtual void unregisterConnection(const std::string& contactId) = 0;
    virtual QCoro::Task<void> withdrawDeferredPrekeys(std::string fingerprint) = 0;
    // Does nothing without a fast-lane coordinator.
    virtual QCoro::Task<void> revokeFastLanes(std::string contactId) = 0;
    virtual QCoro::Task<void> revokeFileAccess(std::string contactId) = 0;
    virtual QCoro::Task<void> closePrivateMeshSession(std::string contactId, std::string reason) = 0;
    // Keeps the contact's unsent messages while `wanted` holds.
    virtual QCoro::Task<void> retainUnsentContactHistory(std::string contactId, std::function<bool()> wanted) = 0;
};

}  // namespace ulvox
