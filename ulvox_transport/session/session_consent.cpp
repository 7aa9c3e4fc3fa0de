// Consent of a secure session: the code policies both sides state after the
// handshake, becoming ready for consent with the verification code, local
// consent and code approval, the peer's approval, decline, and marking the
// session connected once consents and identities are complete.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/async/timeouts.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

namespace {
constexpr const char* kCodeComparisonUnavailable = "Code comparison policy unavailable";
}  // namespace

bool SecureSession::computeLocalCodePolicy() {
    if (m_options.requireCodeApproval) {
        m_localCodePolicy = true;
    } else if (m_options.requireCodeApprovalFor && m_peerHelloProfile) {
        m_localCodePolicy = m_options.requireCodeApprovalFor(*m_peerHelloProfile);
    } else {
        m_localCodePolicy = false;
    }
    return m_localCodePolicy;
}

bool SecureSession::codeApprovalRequired() const {
    return m_options.verificationOnly || m_options.requireCodeApproval || m_localCodePolicy ||
           m_remoteRequiresCodeApproval;
}

bool SecureSession::isVerified() const { return isLive() && m_consent.localVerified && m_consent.remoteVerified; }

bool SecureSession::hasMutualManualConversationConsent() const {
    // FIXME: sociable waves: a wave session never counts as manual consent.
    return m_consent.localConsent && m_consent.remoteConsent && !m_automatic && !m_peerAutomatic &&
           !m_options.verificationOnly && !m_options.gathering;
}

std::function<bool()> SecureSession::approvalCurrent() const {
    // FIXME: sociable waves: a wave session guards with the wave being current.
    std::function<bool()> purpose;
    if (m_options.gathering) purpose = [gathering = m_options.gathering] { return gathering->current(); };
    if (!m_options.localConsentCurrent) return purpose;
    return [local = m_options.localConsentCurrent, purpose] { return local() && (!purpose || purpose()); };
}

bool SecureSession::approvalCurrentHolds() const {
    const auto predicate = approvalCurrent();
    return !predicate || predicate();
}

// --- session policy ------------------------------------------------------

QCoro::Task<void> SecureSession::openConsentPhase() {
    if (m_options.gathering) {
        if (!m_peerSupportsSessionPolicy) throw FormatError("Gathering policy unavailable");
        if (m_options.gathering->sendsPolicyFirst()) co_await sendSessionPolicy().wait(m_tasks.token());
        co_return;
    }
    if (m_peerSupportsSessionPolicy) {
        // The one memoized send: a sociable side may be asked again in reply.
        co_await sendSessionPolicy().wait(m_tasks.token());
    } else if (computeLocalCodePolicy()) {
        (void)close(kCodeComparisonUnavailable);
        co_return;
    } else {
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
    }
    co_await prepareConsent();
}

SharedResult<void> SecureSession::sendSessionPolicy() {
    if (!m_policySending) m_policySending = m_tasks.run([this] { return sendSessionPolicyOnce(); });
    return *m_policySending;
}

QCoro::Task<void> SecureSession::sendSessionPolicyOnce() {
    ValueMap policy{{"kind", "sessionPolicy"}, {"requireCodeApproval", computeLocalCodePolicy()}};
    if (offersContactRecording()) policy.append("contactRecorded", 1);
    if (m_options.gathering) {
        const auto purpose = m_options.gathering;
        policy.append("payload", co_await withCancellation(m_tasks.token(), purpose->sessionPolicy(connectionId())));
    }
    SealOptions options;
    options.isCurrent = approvalCurrent();
    co_await seal(std::move(policy), std::move(options));
    m_consent.localPolicySent = true;
    co_await prepareConsent();
}

QCoro::Task<void> SecureSession::receiveSessionPolicy(ValueMap policy) {
    // FIXME: sociable waves: in a wave exchange the peer's wave must have arrived first.
    const auto* requireCodeApproval = policy.get("requireCodeApproval").boolean();
    if (!m_peerSupportsSessionPolicy || m_consent.remotePolicyReceived || !requireCodeApproval) {
        throw FormatError("Invalid session policy");
    }
    if (const auto purpose = m_options.gathering) {
        bool accepted = false;
        if (!*requireCodeApproval) {
            accepted = co_await withCancellation(m_tasks.token(),
                                                 purpose->acceptsSessionPolicy(policy.get("payload"), connectionId()));
        }
        if (!accepted || !purpose->current()) throw FormatError("Invalid gathering policy");
    }
    if (m_state == SessionState::closed) co_return;
    m_remoteRequiresCodeApproval = *requireCodeApproval;
    m_peerOffersContactRecording = isInteger(policy.get("contactRecorded"), 1);
    m_consent.remotePolicyReceived = true;

    const bool gatheringReply = m_options.gathering && !m_options.gathering->sendsPolicyFirst();
    // FIXME: sociable waves: "and neither side has a wave band".
    const bool sociableReply = m_options.supportsSociable && !m_peerSupportsSociable;
    if (gatheringReply || sociableReply) co_await sendSessionPolicy().wait(m_tasks.token());
    co_await prepareConsent();
}

// --- ready for consent ---------------------------------------------------

QCoro::Task<void> SecureSession::prepareConsent() {
    // FIXME: sociable waves: a session with a wave band on either side
    // becomes ready through its wave instead.
    if (!m_verificationCode || m_consentPrepared || !m_consent.localPolicySent || !m_consent.remotePolicyReceived ||
        m_declined || m_state == SessionState::closed) {
        co_return;
    }
    m_consentPrepared = true;
    co_await becomeReadyForConsent();
}

QCoro::Task<void> SecureSession::becomeReadyForConsent() {
    // FIXME: sociable waves: for a wave session this step is a pending wave
    // operation, and a refusal retires the wave instead of closing.
    if (m_options.admitPeer && m_peerProfile) {
        const bool admitted = co_await withCancellation(m_tasks.token(), m_options.admitPeer(*m_peerProfile));
        if (!admitted) {
            (void)close(kPairingCapacityReached);
            co_return;
        }
    }
    if (m_state == SessionState::closed) co_return;
    if (!gatheringCurrent()) throw FormatError(kGatheringRetired);
    if (!m_sociableDeadlineArmed) armDeadline(m_options.pairingTimeout, kPairingTimedOut);
    m_readyCode = m_verificationCode;
    m_handshake->discardSharedSecret();
    Q_EMIT stateChanged(SessionState::pairing);
}

// --- local consent -------------------------------------------------------

QCoro::Task<void> SecureSession::consent(bool automatic) {
    if (m_options.gathering) throw StateError("Use gathering consent");
    if (codeApprovalRequired() || !m_revealAccepted) throw StateError("This session requires verification");
    co_await giveConsent(automatic, false);
}

QCoro::Task<void> SecureSession::approve(bool automatic) { co_await giveConsent(automatic, true); }

QCoro::Task<void> SecureSession::consentGathering() {
    if (!m_options.gathering || !m_options.gathering->current()) throw StateError("Gathering pairing is unavailable");
    co_await giveConsent(false, false);
}

QCoro::Task<void> SecureSession::giveConsent(bool automatic, bool verified) {
    if (m_options.gathering && (automatic || verified || !m_options.gathering->current())) {
        throw StateError("Gathering consent is unavailable");
    }
    if (!m_readyCode || m_state == SessionState::closed) throw StateError("Session is not ready for verification");
    // FIXME: sociable waves: a pending wave needs a ready, visible wave and a
    // current local gesture here.
    if (automatic && codeApprovalRequired() &&
        !(m_options.authorizeAutomatic && m_peerHelloProfile && m_options.authorizeAutomatic(*m_peerHelloProfile))) {
        throw StateError("Automatic verification requires an authorized contact");
    }
    if (m_options.localConsentCurrent && !m_options.localConsentCurrent()) {
        (void)close(kConsentRetired);
        throw StateError(kConsentRetired);
    }
    if (!m_consent.localConsent) {
        m_automatic = automatic;
        m_consent.localVerified = verified;
        m_consent.localConsent = true;
        std::exception_ptr failure;
        try {
            if (sociableSession()) co_await sendSessionPolicy().wait(m_tasks.token());
            SealOptions options;
            options.isCurrent = approvalCurrent();
            ValueMap content{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}};
            co_await seal(std::move(content), std::move(options));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!m_tasks.isCancelled()) (void)close("Consent could not be sent");
            std::rethrow_exception(failure);
        }
    }
    co_await sendIdentity();
}

// --- the peer's answers --------------------------------------------------

QCoro::Task<void> SecureSession::receiveApproved(ValueMap approved) {
    // An older sociable peer without session policy: its first approval
    // stands for its policy. FIXME: sociable waves: only without wave bands.
    if (m_options.supportsSociable && !m_peerSupportsSociable && !m_peerSupportsSessionPolicy &&
        !m_consent.remotePolicyReceived) {
        if (computeLocalCodePolicy()) {
            (void)close(kCodeComparisonUnavailable);
            co_return;
        }
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
        co_await prepareConsent();
        if (m_state == SessionState::closed) co_return;
    }
    if (!m_readyCode || !m_consent.remotePolicyReceived) throw FormatError("Consent before session policy");
    const bool automatic = isTrue(approved.get("automatic"));
    const bool verified = isTrue(approved.get("verified"));
    if (m_options.gathering && (automatic || verified)) {
        throw FormatError("Invalid gathering consent");
    }
    m_consent.remoteConsent = true;
    m_peerAutomatic = automatic;
    m_consent.remoteVerified = verified;
    if (codeApprovalRequired() && !verified) throw FormatError("Verification requires code approval");
    co_await sendIdentity();
}

QCoro::Task<void> SecureSession::decline() {
    if (m_state == SessionState::closed) co_return;
    // FIXME: sociable waves: a pending wave is retired instead, telling the peer nothing.
    co_await declineNow();
}

QCoro::Task<void> SecureSession::declineNow() {
    m_declined = true;
    m_consent.localConsent = false;
    std::exception_ptr failure;
    if (usesNoise()) {
        try {
            ValueMap content{{"kind", "declined"}};
            co_await seal(std::move(content), SealOptions{});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (m_tasks.isCancelled()) co_return;
    (void)close(kPairingDeclined);
    if (failure) std::rethrow_exception(failure);
}

// --- connected -----------------------------------------------------------

void SecureSession::markConnected() {
    const auto& c = m_consent;
    if (!c.localConsent || !c.remoteConsent || !c.localPolicySent || !c.remotePolicyReceived || !c.identitySent ||
        !c.identityReceived || m_state != SessionState::pairing) {
        return;
    }
    // FIXME: sociable waves: a wave that is no longer current is retired here.
    if (!gatheringCurrent()) {
        (void)close(kGatheringRetired);
        return;
    }
    if (m_options.localConsentCurrent && !m_options.localConsentCurrent()) {
        (void)close(kConsentRetired);
        return;
    }
    if (contactRecordingRequired() && !m_contactRecorded) {
        startLocalContactRecording();
        return;
    }
    m_state = SessionState::connected;
    if (m_deadline) m_deadline->stop();
    m_lastReceived = m_clock();
    startKeepAlive();
    Q_EMIT stateChanged(SessionState::connected);
}

}  // namespace ulvox
