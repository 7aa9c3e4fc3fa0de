// ContactBook: the companion of the transport service that answers the
// questions every feature asks about a peer (is it a contact, is its
// identity verified, may the user talk with it now, was it authorized in
// person, is it blocked), loads the contact state from the discovery
// identity, and remembers a contact and its group features after a
// pairing. It also answers the read-only questions of recognition that
// every receive path needs.
//
// All of it runs on the event loop. The predicates read reactive cells, so
// a binding that calls one is told when the answer may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class BlacklistService;
class ContactAccessService;
class ContactBookHost;
class ContactBookSession;
class ContactState;
class DiscoveryIdentity;
class LoginController;
class MeshIdentity;
class TrustedPeersService;
struct ContactIdentityChange;
using ContactRecordingConfirmation = std::function<QCoro::Task<bool>()>;

inline constexpr const char* kPairingRevoked = "Pairing revoked";
inline constexpr const char* kPeerIdentityChanged = "Peer identity changed";
inline constexpr const char* kContactIdentityChangeRetired = "Contact identity change retired";
inline constexpr const char* kContactIdentityChanged = "Contact identity changed";
inline constexpr const char* kOriginalDirectConnectionEnded = "Original direct connection ended";
inline constexpr const char* kGroupCapabilitiesKey = "groupCapabilities";
inline constexpr const char* kGroupMediaCapabilitiesKey = "groupMediaCapabilities";

// The contact policies the predicates read. Without an access service,
// contacts count as restricted; without a blacklist nobody is blocked.
struct ContactPolicies {
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<TrustedPeersService> trustedPeers;
};

class ContactBook {
public:
    // How long a consent gesture or an outbound message keeps consent.
    static constexpr std::chrono::seconds kConsentLifetime{86400};

    // Every collaborator must outlive the book; `identity` is the device
    // identity whose account metadata holds the group capabilities.
    ContactBook(ContactState& state, DiscoveryIdentity& discovery, MeshIdentity& identity, LoginController& login,
                ContactPolicies policies, ContactBookHost& host);
    ~ContactBook();
    ContactBook(const ContactBook&) = delete;
    ContactBook& operator=(const ContactBook&) = delete;

    // Fills the state from the discovery identity and the account metadata;
    // run once, right after the discovery identity was created.
    void load();

    bool hasKnownIdentity(const std::string& contactId) const;
    bool hasVerifiedIdentity(const std::string& contactId) const;
    bool blocked(const std::string& contactId) const;
    // Verified, authorized in person and not blocked.
    bool isAuthorizedContact(const std::string& contactId) const;
    // In beacon mode only configured, authorized contacts the beacon check
    // allows; with contacts restricted only authorized contacts.
    bool contactPermitted(const std::string& contactId) const;
    // The blacklist is not consulted: callers that must refuse blocked
    // peers ask blocked() as well.
    bool hasConversationConsent(const std::string& contactId) const;
    // The discovery identity's contacts in its order, known here and not
    // blocked.
    std::vector<PeerProfile> knownContacts() const;
    // Whether knownContacts() lists the contact, without reading the others.
    bool isKnownContact(const std::string& contactId) const;
    // Blocked contacts included, in insertion order.
    std::vector<std::string> knownContactIds() const;
    std::vector<std::string> authorizedContactIds() const;

    // Remembers a contact a pairing or a direct session authenticated, with
    // the contact generation captured when it began. False without writing
    // anything when the local side consented automatically and there is no
    // consent. StateError "Pairing revoked" when the book closed or the
    // generation moved (also while the trusted peers were stored; what was
    // written stays), "Peer identity changed" for another fingerprint of a
    // known contact, before anything is written.
    QCoro::Task<bool> rememberContact(std::string contactId, std::string fingerprint, bool automatic,
                                      std::uint64_t generation);
    // Stores what the contact's session announced and saves both maps in
    // the account metadata.
    QCoro::Task<void> rememberFeatures(std::string contactId, bool supportsGroups, bool supportsGroupMedia);
    // Puts the new identity keys of an accepted identity change in place of
    // the contact's old ones, once `session` (which must outlive the call)
    // confirmed them: the old verification, consent, trust, links and
    // sessions go first, then the discovery identity stores the new record.
    // Answers the change's new contact generation. StateError "Contact
    // identity change retired" when the change stops being current before
    // the replacement is handed over (what was already undone stays undone),
    // or the discovery identity's refusal. `beforeConnection`: the session
    // recorded the contact in person and has not connected yet, so the change
    // stays with it.
    QCoro::Task<std::uint64_t> replaceContactFromPairing(std::shared_ptr<ContactIdentityChange> change,
                                                         ContactBookSession& session, bool verified,
                                                         std::optional<ProtocolTime> consentGestureAt,
                                                         std::function<bool()> stillWanted,
                                                         bool beforeConnection = false);
    // Hands an in-person recording to the recorder of the session's direct
    // binding. StateError "Original direct connection ended" without one.
    QCoro::Task<void> recordDirectContact(const ContactBookSession& session, ContactRecordingConfirmation confirm);

    // Permitted, not switched off by the user and allowed by the discovery
    // identity.
    bool recognitionEnabled(const std::string& contactId) const;
    // The contact an announced profile (or the mesh peer under its id)
    // stands for, when it is not blocked or suppressed, its identity is the
    // known one, its recognition is allowed and it is permitted.
    std::optional<PeerProfile> recognized(const PeerProfile& profile);
    bool hasVerifiedFingerprint(const std::string& contactId, const std::string& fingerprint) const;
    std::string localIdentityFingerprint() const;
    std::optional<std::string> contactIdentityFingerprint(const std::string& contactId) const;

private:
    ProtocolTime now() const;

    ContactState& m_state;
    DiscoveryIdentity& m_discovery;
    MeshIdentity& m_identity;
    LoginController& m_login;
    ContactPolicies m_policies;
    ContactBookHost& m_host;
};

}  // namespace ulvox
