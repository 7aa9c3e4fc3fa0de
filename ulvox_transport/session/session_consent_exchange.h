// SessionConsentExchange: the consent of a secure session. After the
// handshake both sides state their code policy; the session becomes ready
// for consent with its verification code; each user consents (approving
// the code where required) or declines, and the peer's approval arrives.
// What it needs of its session is its Host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class SessionIdentityExchange;
class SessionRecordChannel;
class SessionWaves;
class TaskOwner;
enum class SealOutcome;
struct SecureSessionOptions;
struct SessionApproval;
struct SessionHello;
struct SessionPolicyMessage;

class SessionConsentExchange {
public:
    // What the consent exchange asks of its session.
    class Host {
    public:
        virtual bool sessionClosed() const = 0;
        virtual bool sessionLive() const = 0;
        virtual bool usesNoise() const = 0;
        // Both sides support sociable sessions.
        virtual bool sociableSession() const = 0;
        virtual bool gatheringCurrent() const = 0;
        virtual std::string connectionId() const = 0;
        // The peer's hello, once its reveal was accepted.
        virtual const SessionHello* peerHello() const = 0;
        virtual const std::optional<PeerProfile>& peerHelloProfile() const = 0;
        virtual const std::optional<PeerProfile>& peerProfile() const = 0;
        // Set once the Noise handshake completed.
        virtual const std::optional<std::string>& verificationCode() const = 0;
        virtual void closeSession(std::string reason) = 0;
        virtual void armPairingDeadline() = 0;
        // The session became ready for consent: the handshake's shared
        // secret goes and the session says it is pairing.
        virtual void readyForConsent() = 0;
        virtual SessionRecordChannel& channel() const = 0;
        virtual SessionWaves& waves() const = 0;
        virtual SessionIdentityExchange& identityExchange() const = 0;

    protected:
        ~Host() = default;
    };

    SessionConsentExchange(Host& host, const SecureSessionOptions& options, TaskOwner& tasks);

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

    // The steps that write to the peer report a retired wave as their outcome.
    QCoro::Task<SealOutcome> openPhase();
    QCoro::Task<SealOutcome> receivePolicy(SessionPolicyMessage policy);
    // A wave session is ready for consent through its wave.
    QCoro::Task<void> becomeReadyThroughWave();

    QCoro::Task<void> consent(bool automatic);
    QCoro::Task<void> approve(bool automatic);
    QCoro::Task<void> consentGathering();
    QCoro::Task<void> decline();
    QCoro::Task<SealOutcome> receiveApproved(SessionApproval approval);
    void receiveDeclined();

    // A retired wave takes the local consent back.
    void withdrawLocalConsent() { m_consent.withdrawLocal(); }
    void noteIdentitySending() { m_consent.markIdentitySending(); }
    void noteIdentitySent() { m_consent.markIdentitySent(); }
    void noteIdentityReceived() { m_consent.markIdentityReceived(); }

private:
    SharedResult<SealOutcome> sendPolicy();
    QCoro::Task<SealOutcome> sendPolicyOnce();
    QCoro::Task<void> prepare();
    QCoro::Task<void> becomeReady();
    QCoro::Task<void> giveConsent(bool automatic, bool verified);
    QCoro::Task<void> declineNow();

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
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
    std::optional<SharedResult<SealOutcome>> m_policySending;
};

}  // namespace ulvox
