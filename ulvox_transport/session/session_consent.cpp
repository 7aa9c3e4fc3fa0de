// Consent of a secure session: the code policies both sides state after the
// handshake, becoming ready for consent with the verification code, local
// consent and code approval, the peer's approval, decline, and marking the
// session connected once consents and identities are complete.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_wire.h"

// Progress is kept in the shared m_consent flags for policies, consents and identities, both local
// and remote. openConsentPhase starts the policy exchange, and once both policy flags are set
// prepareConsent lets becomeReadyForConsent publish the code. giveConsent and receiveApproved then
// record the two answers and move on to the identity exchange, and markConnected changes the state
// only when every flag is set. Wave sessions reach readiness through their wave instead. A close
// can overtake an await, so several steps check the state again before going on.
Q_DECLARE_LOGGING_CATEGORY(lcSecureSession)

namespace ulvox {

using namespace session_wire;

namespace {
// The close reason when this side wants the code approved but the peer cannot state a policy.
constexpr const char* kCodeComparisonUnavailable = "Code comparison policy unavailable";
}  // namespace

// The fixed option wins over the per-peer hook, and a hook without a hello profile yet gives
// false. The call also stores the result that codeApprovalRequired reads.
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

// One side's demand is enough: local false and remote true gives true. The answer can therefore
// change when receiveSessionPolicy stores the peer's policy.
bool SecureSession::codeApprovalRequired() const {
    return m_options.verificationOnly || m_options.requireCodeApproval || m_localCodePolicy ||
           m_remoteRequiresCodeApproval;
}

bool SecureSession::isVerified() const { return isLive() && m_consent.localVerified && m_consent.remoteVerified; }

bool SecureSession::hasMutualManualConversationConsent() const {
    return m_consent.localConsent && m_consent.remoteConsent && !m_automatic && !m_peerAutomatic &&
           !m_options.verificationOnly && !waveSession() && !m_options.gathering;
}

// Builds the predicate that guards this session's policy and approval sends, joining the gathering
// or wave condition with the local gesture. The result is an empty function when no condition
// applies, so test it before calling. The gathering is captured by shared pointer and outlives the
// send.
std::function<bool()> SecureSession::approvalCurrent() const {
    std::function<bool()> purpose;
    if (m_options.gathering) {
        purpose = [gathering = m_options.gathering] { return gathering->current(); };
    } else if (waveSession()) {
        // Only this session's own sends ask it, while the session lives.
        purpose = [this] { return waveCurrent(); };
    }
    if (!m_options.localConsentCurrent) return purpose;
    return [local = m_options.localConsentCurrent, purpose] { return local() && (!purpose || purpose()); };
}

// An empty predicate counts as holding.
bool SecureSession::approvalCurrentHolds() const {
    const auto predicate = approvalCurrent();
    return !predicate || predicate();
}

// --- session policy ------------------------------------------------------

QCoro::Task<void> SecureSession::openConsentPhase() {
    if (m_options.gathering) {
        // A gathering cannot do without the policy, because its payload travels inside it.
        if (!m_peerSupportsSessionPolicy) throw FormatError("Gathering policy unavailable");
        // The side that does not go first sends nothing here; its policy goes out as a reply from
        // receiveSessionPolicy.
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
        // The peer will never send a policy and this side needs no code, so both flags are set as
        // if the exchange had taken place. Without them prepareConsent would never pass.
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
    }
    co_await prepareConsent();
}

SharedResult<void> SecureSession::sendSessionPolicy() {
    // Keeps the first send, so openConsentPhase, receiveSessionPolicy and giveConsent can each ask
    // for it while only one policy frame goes out.
    if (!m_policySending) m_policySending = m_tasks.run([this] { return sendSessionPolicyOnce(); });
    return *m_policySending;
}

QCoro::Task<void> SecureSession::sendSessionPolicyOnce() {
    ValueMap policy{{"kind", "sessionPolicy"}, {"requireCodeApproval", computeLocalCodePolicy()}};
    if (offersContactRecording()) policy.append("contactRecorded", 1);
    if (m_options.gathering) {
        const auto purpose = m_options.gathering;
        // The payload is made for this connection's transcript; the peer checks it against its own
        // connectionId().
        policy.append("payload", co_await withCancellation(m_tasks.token(), purpose->sessionPolicy(connectionId())));
    }
    SealOptions options;
    options.isCurrent = approvalCurrent();
    co_await seal(std::move(policy), std::move(options));
    // Set only after the seal has succeeded, so a failed or withdrawn send leaves the session not
    // ready.
    m_consent.localPolicySent = true;
    co_await prepareConsent();
}

QCoro::Task<void> SecureSession::receiveSessionPolicy(ValueMap policy) {
    const auto* requireCodeApproval = policy.get("requireCodeApproval").boolean();
    // A second policy is refused, so the peer cannot change its demand later. A sociable session
    // must have received the peer's wave first.
    if (!m_peerSupportsSessionPolicy || m_consent.remotePolicyReceived || !requireCodeApproval ||
        (sociableSession() && !m_peerWaveReceived)) {
        throw FormatError("Invalid session policy");
    }
    if (const auto purpose = m_options.gathering) {
        bool accepted = false;
        // A gathering policy that demands code approval is never put to the purpose and stays
        // refused.
        if (!*requireCodeApproval) {
            accepted = co_await withCancellation(m_tasks.token(),
                                                 purpose->acceptsSessionPolicy(policy.get("payload"), connectionId()));
        }
        // Asked again after the await, since the purpose may have ended in the meantime.
        if (!accepted || !purpose->current()) throw FormatError("Invalid gathering policy");
    }
    if (m_state == SessionState::closed) co_return;
    m_remoteRequiresCodeApproval = *requireCodeApproval;
    m_peerOffersContactRecording = isInteger(policy.get("contactRecorded"), 1);
    m_consent.remotePolicyReceived = true;

    // The replies must be sent before prepareConsent below, which needs localPolicySent.
    const bool gatheringReply = m_options.gathering && !m_options.gathering->sendsPolicyFirst();
    const bool sociableReply = m_options.supportsSociable && !m_peerSupportsSociable && !waveSession();
    if (gatheringReply || sociableReply) co_await sendSessionPolicy().wait(m_tasks.token());
    co_await prepareConsent();
}

// --- ready for consent ---------------------------------------------------

QCoro::Task<void> SecureSession::prepareConsent() {
    // A wave session becomes ready through its wave instead.
    if (!m_verificationCode || m_consentPrepared || !m_consent.localPolicySent || !m_consent.remotePolicyReceived ||
        m_declined || m_state == SessionState::closed || waveSession()) {
        co_return;
    }
    // Set before the await, so a second caller arriving while admission is still pending returns
    // instead of running it twice.
    m_consentPrepared = true;
    co_await becomeReadyForConsent();
}

QCoro::Task<void> SecureSession::becomeReadyForConsent() {
    const auto operation = ownWaveOperation();
    // A refused wave goes quiet instead of closing.
    const bool wave = waveSession();
    if (m_options.admitPeer && m_peerProfile) {
        // Starts as false so that, for a wave, an admission hook that throws counts as a refusal.
        // In other sessions the error reaches the caller.
        bool admitted = false;
        if (wave) {
            try {
                admitted = co_await withCancellation(m_tasks.token(), m_options.admitPeer(*m_peerProfile));
            } catch (const OperationCancelled&) {
                // Cancellation means the session's tasks are ending and must not be taken for a
                // refusal.
                throw;
            } catch (const std::exception& error) {
                qCDebug(lcSecureSession) << "wave admission failed:" << error.what();
            }
        } else {
            admitted = co_await withCancellation(m_tasks.token(), m_options.admitPeer(*m_peerProfile));
        }
        if (!admitted) {
            if (wave) {
                retireWaveQuietly();
            } else {
                (void)close(kPairingCapacityReached);
            }
            co_return;
        }
    }
    // The session may have closed, or its purpose or wave lapsed, while admission was awaited.
    if (m_state == SessionState::closed) co_return;
    if (!gatheringCurrent()) throw FormatError(kGatheringRetired);
    if (wave && !waveCurrent()) {
        retireWaveQuietly();
        co_return;
    }
    // A sociable deadline already running is kept; otherwise the consent time starts now, 120000
    // ms by default.
    if (!m_sociableDeadlineArmed) armDeadline(m_options.pairingTimeout, kPairingTimedOut);
    // Opens the gate that giveConsent checks. It is set before the signal, so a slot calling
    // readyCode() finds the code.
    m_readyCode = m_verificationCode;
    m_handshake->discardSharedSecret();
    Q_EMIT stateChanged(SessionState::pairing);
}

// --- local consent -------------------------------------------------------

QCoro::Task<void> SecureSession::consent(bool automatic) {
    if (m_options.gathering) throw StateError("Use gathering consent");
    // Plain consent is sent with verified false, which the peer would reject if either side
    // required the code.
    if (codeApprovalRequired() || !m_revealAccepted) throw StateError("This session requires verification");
    co_await giveConsent(automatic, false);
}

QCoro::Task<void> SecureSession::approve(bool automatic) { co_await giveConsent(automatic, true); }

// Passes both flags as false, the only combination giveConsent and the peer's receiveApproved
// accept for a gathering.
QCoro::Task<void> SecureSession::consentGathering() {
    if (!m_options.gathering || !m_options.gathering->current()) throw StateError("Gathering pairing is unavailable");
    co_await giveConsent(false, false);
}

// Runs all refusals first, then sends the approval at most once, then the identity. A repeated
// call skips the approval and goes straight to sendIdentity.
QCoro::Task<void> SecureSession::giveConsent(bool automatic, bool verified) {
    if (m_options.gathering && (automatic || verified || !m_options.gathering->current())) {
        throw StateError("Gathering consent is unavailable");
    }
    if (!m_readyCode || m_state == SessionState::closed) throw StateError("Session is not ready for verification");
    if (pendingWaveSession()) {
        if (!waveReady()) {
            retireWaveQuietly();
            throw StateError(kUnavailableConversationRequest);
        }
        // Only the user, looking at the peer's wave now, may answer it.
        if (automatic || (m_peerWaveBand && !incomingWaveVisible())) {
            // An automatic attempt leaves the wave intact for the user to answer; a manual one on
            // a wave no longer visible retires it.
            if (!automatic) retireWaveQuietly();
            throw StateError("Wave consent requires a current local gesture");
        }
    }
    if (automatic && codeApprovalRequired() &&
        !(m_options.authorizeAutomatic && m_peerHelloProfile && m_options.authorizeAutomatic(*m_peerHelloProfile))) {
        throw StateError("Automatic verification requires an authorized contact");
    }
    if (m_options.localConsentCurrent && !m_options.localConsentCurrent()) {
        (void)close(kConsentRetired);
        throw StateError(kConsentRetired);
    }
    if (!m_consent.localConsent) {
        // All three are set before the first await, so a second call during the send does not send
        // another approval.
        m_automatic = automatic;
        m_consent.localVerified = verified;
        m_consent.localConsent = true;
        std::exception_ptr failure;
        try {
            // The policy has to go first: the peer refuses an approval that arrives before it.
            if (sociableSession()) co_await sendSessionPolicy().wait(m_tasks.token());
            SealOptions options;
            options.isCurrent = approvalCurrent();
            ValueMap content{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}};
            co_await seal(std::move(content), std::move(options));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A retired wave stays open, quietly, until its deadline.
            if (!m_tasks.isCancelled() && !(m_waveRetired && !isLive())) (void)close("Consent could not be sent");
            std::rethrow_exception(failure);
        }
    }
    co_await sendIdentity();
}

// --- the peer's answers --------------------------------------------------

QCoro::Task<void> SecureSession::receiveApproved(ValueMap approved) {
    // An older sociable peer without session policy: its first approval
    // stands for its policy (only without wave bands).
    if (m_options.supportsSociable && !m_peerSupportsSociable && !m_peerSupportsSessionPolicy &&
        !m_consent.remotePolicyReceived && !waveSession()) {
        // Such a peer cannot be told that the code is required, so the session ends here.
        if (computeLocalCodePolicy()) {
            (void)close(kCodeComparisonUnavailable);
            co_return;
        }
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
        // Publishes the ready code that the check below asks for.
        co_await prepareConsent();
        if (m_state == SessionState::closed) co_return;
    }
    if ((!m_readyCode && !pendingWaveSession()) || !m_consent.remotePolicyReceived) {
        throw FormatError("Consent before session policy");
    }
    const bool automatic = isTrue(approved.get("automatic"));
    const bool verified = isTrue(approved.get("verified"));
    if (m_options.gathering && (automatic || verified)) {
        throw FormatError("Invalid gathering consent");
    }
    m_consent.remoteConsent = true;
    m_peerAutomatic = automatic;
    m_consent.remoteVerified = verified;
    // A peer may answer a wave before the local user does, so its approval is stored without the
    // code check. With the code required and verified false, it passes while local consent is
    // missing, but throws once that consent has been given.
    const bool waitingForLocalWaveConsent = pendingWaveSession() && !m_consent.localConsent;
    if (!waitingForLocalWaveConsent && codeApprovalRequired() && !verified) {
        throw FormatError("Verification requires code approval");
    }
    co_await sendIdentity();
}

QCoro::Task<void> SecureSession::decline() {
    if (m_state == SessionState::closed) co_return;
    // A pending wave is retired instead, telling the peer nothing.
    if (pendingWaveSession()) {
        co_await retireWave().wait(m_tasks.token());
        co_return;
    }
    co_await declineNow();
}

QCoro::Task<void> SecureSession::declineNow() {
    // Blocks prepareConsent from now on, while clearing the local consent keeps markConnected from
    // connecting during the send below.
    m_declined = true;
    m_consent.localConsent = false;
    std::exception_ptr failure;
    // Before the handshake is complete nothing can be sealed, so the session just closes.
    if (usesNoise()) {
        try {
            ValueMap content{{"kind", "declined"}};
            co_await seal(std::move(content), SealOptions{});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // With the tasks cancelled the session is already ending, so neither the close nor the failure
    // matters. Otherwise the close comes first and the send failure is reported after it.
    if (m_tasks.isCancelled()) co_return;
    (void)close(kPairingDeclined);
    if (failure) std::rethrow_exception(failure);
}

// --- connected -----------------------------------------------------------

void SecureSession::markConnected() {
    // Returns quietly until the last flag arrives. Requiring the pairing state also makes a call
    // on a connected or closed session do nothing.
    const auto& c = m_consent;
    if (!c.localConsent || !c.remoteConsent || !c.localPolicySent || !c.remotePolicyReceived || !c.identitySent ||
        !c.identityReceived || m_state != SessionState::pairing) {
        return;
    }
    // Consent given earlier may have lapsed since, so the wave, the gathering and the local
    // gesture are each checked once more before connecting.
    if (waveSession() && !waveCurrent()) {
        retireWaveQuietly();
        return;
    }
    if (!gatheringCurrent()) {
        (void)close(kGatheringRetired);
        return;
    }
    if (m_options.localConsentCurrent && !m_options.localConsentCurrent()) {
        (void)close(kConsentRetired);
        return;
    }
    // The state stays at pairing while recording runs, so a later call can still connect.
    if (contactRecordingRequired() && !m_contactRecorded) {
        startLocalContactRecording();
        return;
    }
    m_state = SessionState::connected;
    if (m_deadline) m_deadline->stop();
    // Silence is counted from now. A peer last heard 90 seconds ago, while the users compared
    // codes, would otherwise already exceed the default 60000 ms.
    m_lastReceived = m_clock();
    startKeepAlive();
    Q_EMIT stateChanged(SessionState::connected);
}

}  // namespace ulvox
