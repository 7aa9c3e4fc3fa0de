// The consent of a secure session.
#include "ulvox_transport/session/session_consent_exchange.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_identity_exchange.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_waves.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

using namespace session_wire;

namespace {
// Reason for closing when this side demands a code comparison but the peer's hello announces no
// session policy, so the demand cannot be stated to it.
constexpr const char* kCodeComparisonUnavailable = "Code comparison policy unavailable";
}  // namespace

// All three are kept as references, so the host, the options and the task owner must outlive this
// object.
SessionConsentExchange::SessionConsentExchange(Host& host, const SecureSessionOptions& options, TaskOwner& tasks)
    : m_host(host), m_options(options), m_tasks(tasks) {}

// The answer is stored as well as returned, because codeApprovalRequired reads the stored value.
// The blanket option wins, and the per-peer callback is asked only once the peer's hello profile
// is known. With just the callback set, a call before that stores false.
bool SessionConsentExchange::computeLocalCodePolicy() {
    const auto& options = m_options;
    if (options.requireCodeApproval) {
        m_localCodePolicy = true;
    } else if (options.requireCodeApprovalFor && m_host.peerHelloProfile()) {
        m_localCodePolicy = options.requireCodeApprovalFor(*m_host.peerHelloProfile());
    } else {
        m_localCodePolicy = false;
    }
    return m_localCodePolicy;
}

// Any one of the four sources is enough, so neither side can talk the other out of a comparison.
// The last two start as false and are filled in by the policy exchange, so a false answer before
// it is not final.
bool SessionConsentExchange::codeApprovalRequired() const {
    const auto& options = m_options;
    return options.verificationOnly || options.requireCodeApproval || m_localCodePolicy || m_remoteRequiresCodeApproval;
}

bool SessionConsentExchange::isVerified() const {
    return m_host.sessionLive() && m_consent.localVerified() && m_consent.remoteVerified();
}

// True only when both users consented by hand in an ordinary session: one automatic approval on
// either side makes it false, as does a verification-only, wave or gathering session.
bool SessionConsentExchange::hasMutualManualConversationConsent() const {
    return m_consent.localConsent() && m_consent.remoteConsent() && !m_automatic && !m_peerAutomatic &&
           !m_options.verificationOnly && !m_host.waves().waveSession() && !m_options.gathering;
}

bool SessionConsentExchange::readyForIdentities() const {
    const auto& c = m_consent;
    if (!c.localConsent() || !c.remoteConsent() || !c.localPolicySent() || !c.remotePolicyReceived()) return false;
    // Where a code is required, one side's approval is not enough: with localVerified true and
    // remoteVerified false this is still false.
    return !codeApprovalRequired() || (c.localVerified() && c.remoteVerified());
}

bool SessionConsentExchange::identitiesExchanged() const {
    const auto& c = m_consent;
    return c.localConsent() && c.remoteConsent() && c.localPolicySent() && c.remotePolicyReceived() &&
           c.identitySent() && c.identityReceived();
}

// Builds a predicate that is asked later, when a record is about to be written, rather than
// judging the moment of the call. An empty function means that nothing guards the write, so
// callers must test it before calling it.
std::function<bool()> SessionConsentExchange::approvalCurrent() const {
    const auto& options = m_options;
    std::function<bool()> purpose;
    if (options.gathering) {
        purpose = [gathering = options.gathering] { return gathering->current(); };
    } else if (m_host.waves().waveSession()) {
        // Only this session's own sends ask it, while the session lives.
        purpose = [waves = &m_host.waves()] { return waves->current(); };
    }
    if (!options.localConsentCurrent) return purpose;
    // The purpose may be empty when the session has neither a gathering nor a wave; it is tested
    // first because calling an empty std::function throws.
    return [local = options.localConsentCurrent, purpose] { return local() && (!purpose || purpose()); };
}

bool SessionConsentExchange::approvalCurrentHolds() const {
    const auto predicate = approvalCurrent();
    return !predicate || predicate();
}

// --- session policy ------------------------------------------------------

QCoro::Task<SealOutcome> SessionConsentExchange::openPhase() {
    const auto& options = m_options;
    const bool peerSupportsPolicy = m_host.peerHello() && m_host.peerHello()->supportsSessionPolicy;
    SealOutcome outcome = SealOutcome::written;
    // Only one side of a gathering speaks first. The other returns here with nothing sent and
    // states its policy from receivePolicy, after it has accepted the peer's.
    if (options.gathering) {
        if (!peerSupportsPolicy) throw FormatError("Gathering policy unavailable");
        if (options.gathering->sendsPolicyFirst()) {
            const auto policySent = sendPolicy();
            outcome = co_await policySent.wait(m_tasks.token());
        }
        co_return outcome;
    }
    if (peerSupportsPolicy) {
        // The one memoized send: a sociable side may be asked again in reply.
        const auto policySent = sendPolicy();
        outcome = co_await policySent.wait(m_tasks.token());
        if (outcome != SealOutcome::written) co_return outcome;
    } else if (computeLocalCodePolicy()) {
        // The outcome returned after this is still "written", since it only tells whether a wave
        // was retired. The closing shows in the session's state, not in the result.
        m_host.closeSession(kCodeComparisonUnavailable);
        co_return outcome;
    } else {
        // Such a peer will never send a policy, so both are marked as exchanged; otherwise prepare
        // would return early for good.
        m_consent.markLocalPolicySent();
        m_consent.markRemotePolicyReceived();
    }
    // Often a repeat, since sendPolicyOnce calls prepare too. It does nothing while the peer's
    // policy is outstanding, and m_prepared stops a second run.
    co_await prepare();
    co_return outcome;
}

// The first call starts the send and later ones get the same result, so openPhase, receivePolicy
// and giveConsent can each ask for the policy without a second message going out. The result is
// never reset, so a failed or retired send is not tried again.
SharedResult<SealOutcome> SessionConsentExchange::sendPolicy() {
    if (!m_policySending) m_policySending = m_tasks.run([this] { return sendPolicyOnce(); });
    return *m_policySending;
}

QCoro::Task<SealOutcome> SessionConsentExchange::sendPolicyOnce() {
    SessionPolicyMessage policy;
    // Computing the policy here also stores it, so what the peer is told and what
    // codeApprovalRequired answers agree.
    policy.requireCodeApproval = computeLocalCodePolicy();
    policy.offersContactRecording = m_host.identityExchange().offersContactRecording();
    if (const auto purpose = m_options.gathering) {
        policy.payload =
            co_await withCancellation(m_tasks.token(), purpose->sessionPolicy(m_host.connectionId()));
    }
    RecordSealOptions options;
    options.isCurrent = approvalCurrent();
    ValueMap content = policy.write();
    const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(options));
    // An unwritten policy is not marked as sent, which keeps prepare from making the session
    // ready.
    if (outcome != SealOutcome::written) co_return outcome;
    // Must come before prepare, which checks this mark. As prepare runs inside the shared task,
    // whoever waits for the policy also waits for a peer admission started by it.
    m_consent.markLocalPolicySent();
    co_await prepare();
    co_return outcome;
}

QCoro::Task<SealOutcome> SessionConsentExchange::receivePolicy(SessionPolicyMessage policy) {
    const SessionHello* hello = m_host.peerHello();
    const bool peerSupportsPolicy = hello && hello->supportsSessionPolicy;
    const bool peerSupportsSociable = hello && hello->supportsSociable;
    // A policy is accepted once, and only from a peer whose hello announced it. In a sociable
    // session the peer's wave has to arrive first.
    if (!peerSupportsPolicy || m_consent.remotePolicyReceived() ||
        (m_host.sociableSession() && !m_host.waves().peerWaveReceived())) {
        throw FormatError("Invalid session policy");
    }
    const auto& options = m_options;
    if (const auto purpose = options.gathering) {
        bool accepted = false;
        // A gathering never compares codes, so a policy that demands it is refused without asking
        // the purpose; giveConsent likewise refuses a verified consent there.
        if (!policy.requireCodeApproval) {
            accepted = co_await withCancellation(
                m_tasks.token(),
                purpose->acceptsSessionPolicy(policy.payload.value_or(Value()), m_host.connectionId()));
        }
        // Asked again because the gathering may have ended while its answer was awaited.
        if (!accepted || !purpose->current()) throw FormatError("Invalid gathering policy");
    }
    SealOutcome outcome = SealOutcome::written;
    // The session may have closed during that wait; nothing of the policy is recorded then.
    if (m_host.sessionClosed()) co_return outcome;
    // Stored before the mark and before prepare, so codeApprovalRequired already counts the peer's
    // demand when the session reports itself ready.
    m_remoteRequiresCodeApproval = policy.requireCodeApproval;
    m_peerOffersContactRecording = policy.offersContactRecording;
    m_consent.markRemotePolicyReceived();

    const bool gatheringReply = options.gathering && !options.gathering->sendsPolicyFirst();
    const bool sociableReply = options.supportsSociable && !peerSupportsSociable && !m_host.waves().waveSession();
    // These are the sides that may still owe a policy. The remote mark is already set, so the
    // prepare inside the send can complete readiness. If openPhase sent the policy earlier, this
    // just waits for that result.
    if (gatheringReply || sociableReply) {
        const auto policySent = sendPolicy();
        outcome = co_await policySent.wait(m_tasks.token());
        if (outcome != SealOutcome::written) co_return outcome;
    }
    co_await prepare();
    co_return outcome;
}

// --- ready for consent ---------------------------------------------------

QCoro::Task<void> SessionConsentExchange::prepare() {
    // A wave session becomes ready through its wave instead.
    if (!m_host.verificationCode() || m_prepared || !m_consent.localPolicySent() || !m_consent.remotePolicyReceived() ||
        m_declined || m_host.sessionClosed() || m_host.waves().waveSession()) {
        // Not a failure: prepare is called after each step that could complete the conditions, and
        // returns until the last one holds.
        co_return;
    }
    // Set before the wait, so a second call arriving while the peer's admission is pending turns
    // back above. It stays set after a refusal, so admission is not asked twice.
    m_prepared = true;
    co_await becomeReady();
}

QCoro::Task<void> SessionConsentExchange::becomeReadyThroughWave() {
    // Skips the checks of prepare, but sets its flag so that a later policy step cannot start
    // readiness again.
    m_prepared = true;
    co_await becomeReady();
}

QCoro::Task<void> SessionConsentExchange::becomeReady() {
    auto& waves = m_host.waves();
    const auto operation = waves.ownOperation();
    const auto& options = m_options;
    // A refused wave goes quiet instead of closing.
    const bool wave = waves.waveSession();
    if (options.admitPeer && m_host.peerProfile()) {
        bool admitted = false;
        if (wave) {
            try {
                admitted =
                    co_await withCancellation(m_tasks.token(), options.admitPeer(*m_host.peerProfile()));
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                // A failed admission of a wave leaves admitted false and so counts as a refusal.
                // Outside a wave the exception goes on to the caller.
                qCDebug(lcSecureSession) << "wave admission failed:" << error.what();
            }
        } else {
            admitted =
                co_await withCancellation(m_tasks.token(), options.admitPeer(*m_host.peerProfile()));
        }
        if (!admitted) {
            if (wave) {
                waves.retireQuietly();
            } else {
                m_host.closeSession(kPairingCapacityReached);
            }
            co_return;
        }
    }
    // Admission can take a while, so closing, the gathering and the wave are checked again before
    // the session is offered to the user.
    if (m_host.sessionClosed()) co_return;
    if (!m_host.gatheringCurrent()) throw FormatError(kGatheringRetired);
    if (wave && !waves.current()) {
        waves.retireQuietly();
        co_return;
    }
    m_host.armPairingDeadline();
    // Set before readyForConsent, because giveConsent refuses while there is no ready code and the
    // host may lead to a consent at once.
    m_readyCode = m_host.verificationCode();
    m_host.readyForConsent();
}

// --- local consent -------------------------------------------------------

QCoro::Task<void> SessionConsentExchange::consent(bool automatic) {
    if (m_options.gathering) throw StateError("Use gathering consent");
    // Consent without a verified code is open only where no side asks for one; otherwise approve
    // is the way in.
    if (codeApprovalRequired() || !m_host.peerHello()) throw StateError("This session requires verification");
    co_await giveConsent(automatic, false);
}

QCoro::Task<void> SessionConsentExchange::approve(bool automatic) { co_await giveConsent(automatic, true); }

QCoro::Task<void> SessionConsentExchange::consentGathering() {
    const auto& gathering = m_options.gathering;
    if (!gathering || !gathering->current()) throw StateError("Gathering pairing is unavailable");
    co_await giveConsent(false, false);
}

QCoro::Task<void> SessionConsentExchange::giveConsent(bool automatic, bool verified) {
    const auto& options = m_options;
    auto& waves = m_host.waves();
    // Gathering consent is given by hand and without a code, which is what consentGathering
    // passes.
    if (options.gathering && (automatic || verified || !options.gathering->current())) {
        throw StateError("Gathering consent is unavailable");
    }
    if (!m_readyCode || m_host.sessionClosed()) throw StateError("Session is not ready for verification");
    if (waves.pendingWaveSession()) {
        if (!waves.ready()) {
            waves.retireQuietly();
            throw StateError(kUnavailableConversationRequest);
        }
        // Only the user, looking at the peer's wave now, may answer it.
        if (automatic || (waves.peerBand() && !waves.incomingVisible())) {
            // An automatic attempt is only refused and leaves the wave for the user to answer. A
            // manual answer to a wave no longer in view retires it.
            if (!automatic) waves.retireQuietly();
            throw StateError("Wave consent requires a current local gesture");
        }
    }
    const auto& peerHelloProfile = m_host.peerHelloProfile();
    // An automatic approval stands in for a code comparison only if authorizeAutomatic vouches for
    // the peer's hello profile. A missing callback or profile counts as no.
    if (automatic && codeApprovalRequired() &&
        !(options.authorizeAutomatic && peerHelloProfile && options.authorizeAutomatic(*peerHelloProfile))) {
        throw StateError("Automatic verification requires an authorized contact");
    }
    if (options.localConsentCurrent && !options.localConsentCurrent()) {
        m_host.closeSession(kConsentRetired);
        throw StateError(kConsentRetired);
    }
    // A repeated consent sends no second approval and goes straight on to the identity.
    if (!m_consent.localConsent()) {
        m_automatic = automatic;
        // Recorded before the first wait, so a second call made during the send takes the path for
        // repeats.
        m_consent.giveLocal(verified);
        std::exception_ptr failure;
        try {
            SealOutcome outcome = SealOutcome::written;
            if (m_host.sociableSession()) {
                // The peer rejects an approval that comes before the policy, so in a sociable
                // session the policy is written first.
                const auto policySent = sendPolicy();
                outcome = co_await policySent.wait(m_tasks.token());
            }
            if (outcome == SealOutcome::written) {
                RecordSealOptions sealOptions;
                sealOptions.isCurrent = approvalCurrent();
                ValueMap content = SessionApproval{automatic, verified}.write();
                outcome = co_await m_host.channel().seal(std::move(content), std::move(sealOptions));
            }
            // The caller learns that the conversation request is gone.
            requireWritten(outcome);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A retired wave stays open, quietly, until its deadline.
            if (!m_tasks.isCancelled() && !(waves.retired() && !m_host.sessionLive())) {
                m_host.closeSession("Consent could not be sent");
            }
            std::rethrow_exception(failure);
        }
    }
    // Asked for here and again in receiveApproved, since either user's consent may be the one that
    // comes last.
    const SealOutcome outcome = co_await m_host.identityExchange().sendIdentity();
    requireWritten(outcome);
}

// --- the peer's answers --------------------------------------------------

QCoro::Task<SealOutcome> SessionConsentExchange::receiveApproved(SessionApproval approval) {
    const auto& options = m_options;
    auto& waves = m_host.waves();
    const SessionHello* hello = m_host.peerHello();
    // An older sociable peer without session policy: its first approval
    // stands for its policy (only without wave bands).
    if (options.supportsSociable && !(hello && hello->supportsSociable) && !(hello && hello->supportsSessionPolicy) &&
        !m_consent.remotePolicyReceived() && !waves.waveSession()) {
        if (computeLocalCodePolicy()) {
            m_host.closeSession(kCodeComparisonUnavailable);
            co_return SealOutcome::written;
        }
        m_consent.markLocalPolicySent();
        m_consent.markRemotePolicyReceived();
        co_await prepare();
        // prepare may have closed the session by refusing the peer; without this return the next
        // check would throw for want of a ready code.
        if (m_host.sessionClosed()) co_return SealOutcome::written;
    }
    if ((!m_readyCode && !waves.pendingWaveSession()) || !m_consent.remotePolicyReceived()) {
        throw FormatError("Consent before session policy");
    }
    if (options.gathering && (approval.automatic || approval.verified)) {
        throw FormatError("Invalid gathering consent");
    }
    // Must precede sendIdentity, as the peer's consent is part of readyForIdentities.
    m_consent.receiveRemote(approval.verified);
    m_peerAutomatic = approval.automatic;
    const bool waitingForLocalWaveConsent = waves.pendingWaveSession() && !m_consent.localConsent();
    // A wave not yet answered here may carry an unverified approval for now. If a code is
    // required, readyForIdentities still holds the identities back until both sides are verified.
    if (!waitingForLocalWaveConsent && codeApprovalRequired() && !approval.verified) {
        throw FormatError("Verification requires code approval");
    }
    const SealOutcome outcome = co_await m_host.identityExchange().sendIdentity();
    co_return outcome;
}

// Nothing is sent in reply; a pending wave goes quiet, while other sessions close.
void SessionConsentExchange::receiveDeclined() {
    if (m_host.waves().pendingWaveSession()) {
        m_host.waves().retireQuietly();
    } else {
        m_host.closeSession(kPairingDeclined);
    }
}

QCoro::Task<void> SessionConsentExchange::decline() {
    if (m_host.sessionClosed()) co_return;
    // A pending wave is retired instead, telling the peer nothing.
    if (m_host.waves().pendingWaveSession()) {
        co_await m_host.waves().retire().wait(m_tasks.token());
        co_return;
    }
    co_await declineNow();
}

QCoro::Task<void> SessionConsentExchange::declineNow() {
    // Set before the decline is written, so that prepare cannot make the session ready in the
    // meantime.
    m_declined = true;
    m_consent.withdrawLocal();
    std::exception_ptr failure;
    if (m_host.usesNoise()) {
        try {
            ValueMap content = SessionDeclined{}.write();
            // Left without a guard: a decline has to reach the peer even when the gesture or
            // gathering behind the consent has lapsed.
            RecordSealOptions unguarded;
            const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(unguarded));
            requireWritten(outcome);
        } catch (...) {
            // Held back so that the session closes even if the peer could not be told; the caller
            // gets the error afterwards.
            failure = std::current_exception();
        }
    }
    // Once the tasks are cancelled, the session is not closed from here and a held failure is
    // dropped.
    if (m_tasks.isCancelled()) co_return;
    m_host.closeSession(kPairingDeclined);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
