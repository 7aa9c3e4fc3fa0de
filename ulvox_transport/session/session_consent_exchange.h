// SessionConsentExchange: the consent of a secure session. After the
// handshake both sides state their code policy; the session becomes ready
// for consent with its verification code; each user consents (approving
// the code where required) or declines, and the peer's approval arrives.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class SecureSession;
struct SessionApproval;
struct SessionPolicyMessage;

class SessionConsentExchange {
public:
    explicit SessionConsentExchange(SecureSession& session);

    const SessionConsent& state() const { return m_consent; }
    const std::optional<std::string>& readyCode() const { return m_readyCode; }
    bool automatic() const { return m_automatic; }
    bool peerAutomatic() const { return m_peerAutomatic; }
    bool declined() const { return m_declined; }
    bool peerOffersContactRecording() const { return m_peerOffersContactRecording; }

    // This side's code policy for the peer, kept for codeApprovalRequired.
    bool computeLocalCodePolicy();
    bool codeApprovalRequired() const;
    bool isVerified() const;
    bool hasMutualManualConversationConsent() const;
    // Both consents and policies, with the code approved where required.
    bool readyForIdentities() const;
    // Both consents, both policies and both identities.
    bool identitiesExchanged() const;
    // The guard of every consent write: the local gesture, the gathering or
    // the wave still current.
    std::function<bool()> approvalCurrent() const;
    bool approvalCurrentHolds() const;

    QCoro::Task<void> openPhase();
    QCoro::Task<void> receivePolicy(SessionPolicyMessage policy);
    // A wave session is ready for consent through its wave.
    QCoro::Task<void> becomeReadyThroughWave();

    QCoro::Task<void> consent(bool automatic);
    QCoro::Task<void> approve(bool automatic);
    QCoro::Task<void> consentGathering();
    QCoro::Task<void> decline();
    QCoro::Task<void> receiveApproved(SessionApproval approval);
    void receiveDeclined();

    // A retired wave takes the local consent back.
    void withdrawLocalConsent() { m_consent.localConsent = false; }
    void noteIdentitySending() { m_consent.identitySending = true; }
    void noteIdentitySent() { m_consent.identitySent = true; }
    void noteIdentityReceived() { m_consent.identityReceived = true; }

private:
    SharedResult<void> sendPolicy();
    QCoro::Task<void> sendPolicyOnce();
    QCoro::Task<void> prepare();
    QCoro::Task<void> becomeReady();
    QCoro::Task<void> giveConsent(bool automatic, bool verified);
    QCoro::Task<void> declineNow();

    SecureSession& m_session;
    SessionConsent m_consent;
    bool m_localCodePolicy = false;
    bool m_remoteRequiresCodeApproval = false;
    bool m_peerOffersContactRecording = false;
    // Readiness for consent was prepared (once), through the policies or the wave.
    bool m_prepared = false;
    std::optional<std::string> m_readyCode;
    bool m_automatic = false;
    bool m_peerAutomatic = false;
    bool m_declined = false;
    std::optional<SharedResult<void>> m_policySending;
};

}  // namespace ulvox
