// The private-peer check every secure session with a contact asks once the
// peer's identity is authenticated: the peer must not be blocked, must be
// permitted (or be added in person), must carry identity keys, must be the
// contact its announced profile stands for, and must still hold the identity
// this device knows for it. A contact whose identity keys changed is
// refused; the change is offered to the user (ContactIdentityChanges), and
// while the user's accepted change is renewed only its own renewal session
// passes.
#pragma once

#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class ContactBook;
class ContactState;
class DiscoveryIdentity;

namespace transport {

// What the check knows of the session it checks, read when the check runs.
struct CheckedSession {
    // The session object, compared by address with a renewal's session.
    const void* key = nullptr;
    bool mutualManualConsent = false;
    bool codeApprovalRequired = false;
    // The session is a direct session registered under a "lan:" key.
    bool lanDirect = false;
};

// The contact's identity changes as the check sees them.
class IdentityChangeGate {
public:
    virtual ~IdentityChangeGate() = default;

    // None when the contact has no accepted change; otherwise whether the
    // session is that change's admitted renewal.
    virtual std::optional<bool> admitRenewal(const std::string& contactId, const PeerProfile& announced,
                                             const std::string& fingerprint, const std::string* recipient,
                                             const CheckedSession& session, bool allowInPerson) = 0;
    // Records a change of the contact's fingerprint to offer to the user, or
    // does nothing.
    virtual void noticeIdentityChange(const CheckedSession& session, const PeerProfile& announced,
                                      const std::string& contactId, const std::string& previousFingerprint,
                                      const std::string& fingerprint, const std::string& recipient) = 0;
};

// The form of a recipient key an identity change may carry: 44 base64
// characters that decode to 32 bytes.
bool wellFormedRecipientKey(const std::string& recipient);

struct PrivatePeerCheck {
    // Without a gate, a changed fingerprint is refused and nothing is noticed.
    PrivatePeerCheck(ContactBook& contactBook, DiscoveryIdentity& discoveryIdentity, const ContactState& contactState,
                     IdentityChangeGate* identityChanges = nullptr)
        : contacts(contactBook), discovery(discoveryIdentity), state(contactState), changes(identityChanges) {}

    ContactBook& contacts;
    DiscoveryIdentity& discovery;
    const ContactState& state;
    IdentityChangeGate* changes;

    // `announced`: the peer's hello profile; `authenticated`: its private
    // profile; `automatic`: the session was opened without the user asking.
    QCoro::Task<bool> verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                        bool allowInPerson = false);
    QCoro::Task<bool> verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                        CheckedSession session, bool allowInPerson = false);
};

}  // namespace transport
}  // namespace ulvox
