// AppInvitation: an in-person invitation over the local network. It names a
// random token and the keys of the inviter's current rotating discovery
// identity, lives at most 120 seconds, and is claimed by the first inbound
// session that proves it; from then on it serves nobody else. Retired is
// final: time running backwards, an owner who stops wanting it, or a claim
// that stops holding all retire it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>

#include "ulvox_protocol/lan/app_invitation_qr.h"

namespace ulvox {

class AppInvitation;
class MeshIdentity;
class SecureSession;

// Answers a duration that grows from a start of the caller's choice.
using InvitationElapsed = std::function<std::chrono::microseconds()>;

// The inbound session that claimed an invitation, the peer's announced
// identifier and its keys.
class AppInvitationClaim {
public:
    AppInvitationClaim(std::weak_ptr<AppInvitation> invitation, QPointer<SecureSession> session, std::string peerId,
                       InvitationKeys peerKeys);

    // The invitation is live, this is still its claim, the session is open
    // and its peer still announces the claimed identifier and keys; when any
    // fails, the invitation is retired.
    bool current() const;

    const QPointer<SecureSession>& session() const { return m_session; }
    const std::string& peerId() const { return m_peerId; }
    const InvitationKeys& peerKeys() const { return m_peerKeys; }

private:
    std::weak_ptr<AppInvitation> m_invitation;
    QPointer<SecureSession> m_session;
    std::string m_peerId;
    InvitationKeys m_peerKeys;
};

class AppInvitation : public std::enable_shared_from_this<AppInvitation> {
public:
    static constexpr std::chrono::microseconds kLifetime{120'000'000};

    // FormatError "Missing account" for an empty account, "Rotating
    // discovery keys required" when the discovery identity shares a key with
    // the account identity, and the key errors of InvitationKeys.
    static std::shared_ptr<AppInvitation> create(std::string account, const MeshIdentity& accountIdentity,
                                                 std::function<bool()> current,
                                                 const MeshIdentity& discoveryIdentity, InvitationElapsed elapsed);

    // Live and not claimed. A failing current check or source retires the
    // invitation and passes on.
    bool available();
    // Not retired after reading the source and asking the current check.
    bool live();
    // Final; drops the claim.
    void retire();
    bool retired() const { return m_retired; }

    // The new claim when every condition holds (the session is an inbound,
    // code-approved Noise session of this account under the invitation's
    // keys, still pairing and no wave, and the token is this one); else none.
    std::shared_ptr<AppInvitationClaim> claim(SecureSession& session, const std::string& token);
    const std::shared_ptr<AppInvitationClaim>& currentClaim() const { return m_claim; }

    // The link for a listening origin whose path is empty or "/": FormatError
    // "Invalid invitation origin" for any other path, a query or fragment,
    // the origin's own errors, StateError "Invitation ended" when not available.
    AppInvitationQr qrAt(const std::string& originUri);
    // "/ulvox/v1/" and the token.
    std::string socketPath() const;

    const std::string& token() const { return m_token; }
    const std::string& account() const { return m_account; }
    const InvitationKeys& keys() const { return m_keys; }
    const InvitationKeys& accountKeys() const { return m_accountKeys; }

private:
    AppInvitation(std::string account, InvitationKeys keys, InvitationKeys accountKeys, std::function<bool()> current,
                  InvitationElapsed elapsed);
    // Reads the source: good when it has not gone back and is within the life.
    bool readElapsed();

    std::string m_account;
    InvitationKeys m_keys;
    InvitationKeys m_accountKeys;
    std::function<bool()> m_current;
    InvitationElapsed m_elapsed;
    std::string m_token;
    std::chrono::microseconds m_issued{0};
    std::chrono::microseconds m_lastReading{0};
    bool m_retired = false;
    bool m_checking = false;
    std::shared_ptr<AppInvitationClaim> m_claim;
};

}  // namespace ulvox
