// The consent of a secure session.
#include "ulvox_transport/session/session_consent_exchange.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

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
constexpr const char* kCodeComparisonUnavailable = "Code comparison policy unavailable";
}  // namespace

SessionConsentExchange::SessionConsentExchange(SecureSession& session) : m_session(session) {}

bool SessionConsentExchange::computeLocalCodePolicy() {
    const auto& options = m_session.m_options;
    if (options.requireCodeApproval) {
        m_localCodePolicy = true;
    } else if (options.requireCodeApprovalFor && m_session.m_peerHelloProfile) {
        m_localCodePolicy = options.requireCodeApprovalFor(*m_session.m_peerHelloProfile);
    } else {
        m_localCodePolicy = false;
    }
    return m_localCodePolicy;
}

bool SessionConsentExchange::codeApprovalRequired() const {
    const auto& options = m_session.m_options;
    return options.verificationOnly || options.requireCodeApproval || m_localCodePolicy || m_remoteRequiresCodeApproval;
}

bool SessionConsentExchange::isVerified() const {
    return m_session.isLive() && m_consent.localVerified && m_consent.remoteVerified;
}

bool SessionConsentExchange::hasMutualManualConversationConsent() const {
    return m_consent.localConsent && m_consent.remoteConsent && !m_automatic && !m_peerAutomatic &&
           !m_session.m_options.verificationOnly && !m_session.waves().waveSession() && !m_session.m_options.gathering;
}

bool SessionConsentExchange::readyForIdentities() const {
    const auto& c = m_consent;
    if (!c.localConsent || !c.remoteConsent || !c.localPolicySent || !c.remotePolicyReceived) return false;
    return !codeApprovalRequired() || (c.localVerified && c.remoteVerified);
}

bool SessionConsentExchange::identitiesExchanged() const {
    const auto& c = m_consent;
    return c.localConsent && c.remoteConsent && c.localPolicySent && c.remotePolicyReceived && c.identitySent &&
           c.identityReceived;
}

std::function<bool()> SessionConsentExchange::approvalCurrent() const {
    const auto& options = m_session.m_options;
    std::function<bool()> purpose;
    if (options.gathering) {
        purpose = [gathering = options.gathering] { return gathering->current(); };
    } else if (m_session.waves().waveSession()) {
        // Only this session's own sends ask it, while the session lives.
        purpose = [waves = &m_session.waves()] { return waves->current(); };
    }
    if (!options.localConsentCurrent) return purpose;
    return [local = options.localConsentCurrent, purpose] { return local() && (!purpose || purpose()); };
}

bool SessionConsentExchange::approvalCurrentHolds() const {
    const auto predicate = approvalCurrent();
    return !predicate || predicate();
}

// --- session policy ------------------------------------------------------

QCoro::Task<void> SessionConsentExchange::openPhase() {
    const auto& options = m_session.m_options;
    const bool peerSupportsPolicy = m_session.peerHello() && m_session.peerHello()->supportsSessionPolicy;
    if (options.gathering) {
        if (!peerSupportsPolicy) throw FormatError("Gathering policy unavailable");
        if (options.gathering->sendsPolicyFirst()) co_await sendPolicy().wait(m_session.m_tasks.token());
        co_return;
    }
    if (peerSupportsPolicy) {
        // The one memoized send: a sociable side may be asked again in reply.
        co_await sendPolicy().wait(m_session.m_tasks.token());
    } else if (computeLocalCodePolicy()) {
        (void)m_session.close(kCodeComparisonUnavailable);
        co_return;
    } else {
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
    }
    co_await prepare();
}

SharedResult<void> SessionConsentExchange::sendPolicy() {
    if (!m_policySending) m_policySending = m_session.m_tasks.run([this] { return sendPolicyOnce(); });
    return *m_policySending;
}

QCoro::Task<void> SessionConsentExchange::sendPolicyOnce() {
    SessionPolicyMessage policy;
    policy.requireCodeApproval = computeLocalCodePolicy();
    policy.offersContactRecording = m_session.identityExchange().offersContactRecording();
    if (const auto purpose = m_session.m_options.gathering) {
        policy.payload =
            co_await withCancellation(m_session.m_tasks.token(), purpose->sessionPolicy(m_session.connectionId()));
    }
    RecordSealOptions options;
    options.isCurrent = approvalCurrent();
    ValueMap content = policy.write();
    co_await m_session.channel().seal(std::move(content), std::move(options));
    m_consent.localPolicySent = true;
    co_await prepare();
}

QCoro::Task<void> SessionConsentExchange::receivePolicy(SessionPolicyMessage policy) {
    const SessionHello* hello = m_session.peerHello();
    const bool peerSupportsPolicy = hello && hello->supportsSessionPolicy;
    const bool peerSupportsSociable = hello && hello->supportsSociable;
    if (!peerSupportsPolicy || m_consent.remotePolicyReceived ||
        (m_session.sociableSession() && !m_session.waves().peerWaveReceived())) {
        throw FormatError("Invalid session policy");
    }
    const auto& options = m_session.m_options;
    if (const auto purpose = options.gathering) {
        bool accepted = false;
        if (!policy.requireCodeApproval) {
            accepted = co_await withCancellation(
                m_session.m_tasks.token(),
                purpose->acceptsSessionPolicy(policy.payload.value_or(Value()), m_session.connectionId()));
        }
        if (!accepted || !purpose->current()) throw FormatError("Invalid gathering policy");
    }
    if (m_session.closed()) co_return;
    m_remoteRequiresCodeApproval = policy.requireCodeApproval;
    m_peerOffersContactRecording = policy.offersContactRecording;
    m_consent.remotePolicyReceived = true;

    const bool gatheringReply = options.gathering && !options.gathering->sendsPolicyFirst();
    const bool sociableReply = options.supportsSociable && !peerSupportsSociable && !m_session.waves().waveSession();
    if (gatheringReply || sociableReply) co_await sendPolicy().wait(m_session.m_tasks.token());
    co_await prepare();
}

// --- ready for consent ---------------------------------------------------

QCoro::Task<void> SessionConsentExchange::prepare() {
    // A wave session becomes ready through its wave instead.
    if (!m_session.m_verificationCode || m_prepared || !m_consent.localPolicySent || !m_consent.remotePolicyReceived ||
        m_declined || m_session.closed() || m_session.waves().waveSession()) {
        co_return;
    }
    m_prepared = true;
    co_await becomeReady();
}

QCoro::Task<void> SessionConsentExchange::becomeReadyThroughWave() {
    m_prepared = true;
    co_await becomeReady();
}

QCoro::Task<void> SessionConsentExchange::becomeReady() {
    auto& waves = m_session.waves();
    const auto operation = waves.ownOperation();
    const auto& options = m_session.m_options;
    // A refused wave goes quiet instead of closing.
    const bool wave = waves.waveSession();
    if (options.admitPeer && m_session.m_peerProfile) {
        bool admitted = false;
        if (wave) {
            try {
                admitted =
                    co_await withCancellation(m_session.m_tasks.token(), options.admitPeer(*m_session.m_peerProfile));
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                qCDebug(lcSecureSession) << "wave admission failed:" << error.what();
            }
        } else {
            admitted =
                co_await withCancellation(m_session.m_tasks.token(), options.admitPeer(*m_session.m_peerProfile));
        }
        if (!admitted) {
            if (wave) {
                waves.retireQuietly();
            } else {
                (void)m_session.close(kPairingCapacityReached);
            }
            co_return;
        }
    }
    if (m_session.closed()) co_return;
    if (!m_session.gatheringCurrent()) throw FormatError(kGatheringRetired);
    if (wave && !waves.current()) {
        waves.retireQuietly();
        co_return;
    }
    m_session.armPairingDeadline();
    m_readyCode = m_session.m_verificationCode;
    m_session.m_handshake->discardSharedSecret();
    Q_EMIT m_session.stateChanged(SessionState::pairing);
}

// --- local consent -------------------------------------------------------

QCoro::Task<void> SessionConsentExchange::consent(bool automatic) {
    if (m_session.m_options.gathering) throw StateError("Use gathering consent");
    if (codeApprovalRequired() || !m_session.peerHello()) throw StateError("This session requires verification");
    co_await giveConsent(automatic, false);
}

QCoro::Task<void> SessionConsentExchange::approve(bool automatic) { co_await giveConsent(automatic, true); }

QCoro::Task<void> SessionConsentExchange::consentGathering() {
    const auto& gathering = m_session.m_options.gathering;
    if (!gathering || !gathering->current()) throw StateError("Gathering pairing is unavailable");
    co_await giveConsent(false, false);
}

QCoro::Task<void> SessionConsentExchange::giveConsent(bool automatic, bool verified) {
    const auto& options = m_session.m_options;
    auto& waves = m_session.waves();
    if (options.gathering && (automatic || verified || !options.gathering->current())) {
        throw StateError("Gathering consent is unavailable");
    }
    if (!m_readyCode || m_session.closed()) throw StateError("Session is not ready for verification");
    if (waves.pendingWaveSession()) {
        if (!waves.ready()) {
            waves.retireQuietly();
            throw StateError(kUnavailableConversationRequest);
        }
        // Only the user, looking at the peer's wave now, may answer it.
        if (automatic || (waves.peerBand() && !waves.incomingVisible())) {
            if (!automatic) waves.retireQuietly();
            throw StateError("Wave consent requires a current local gesture");
        }
    }
    const auto& peerHelloProfile = m_session.m_peerHelloProfile;
    if (automatic && codeApprovalRequired() &&
        !(options.authorizeAutomatic && peerHelloProfile && options.authorizeAutomatic(*peerHelloProfile))) {
        throw StateError("Automatic verification requires an authorized contact");
    }
    if (options.localConsentCurrent && !options.localConsentCurrent()) {
        (void)m_session.close(kConsentRetired);
        throw StateError(kConsentRetired);
    }
    if (!m_consent.localConsent) {
        m_automatic = automatic;
        m_consent.localVerified = verified;
        m_consent.localConsent = true;
        std::exception_ptr failure;
        try {
            if (m_session.sociableSession()) co_await sendPolicy().wait(m_session.m_tasks.token());
            RecordSealOptions sealOptions;
            sealOptions.isCurrent = approvalCurrent();
            ValueMap content = SessionApproval{automatic, verified}.write();
            co_await m_session.channel().seal(std::move(content), std::move(sealOptions));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A retired wave stays open, quietly, until its deadline.
            if (!m_session.m_tasks.isCancelled() && !(waves.retired() && !m_session.isLive())) {
                (void)m_session.close("Consent could not be sent");
            }
            std::rethrow_exception(failure);
        }
    }
    co_await m_session.identityExchange().sendIdentity();
}

// --- the peer's answers --------------------------------------------------

QCoro::Task<void> SessionConsentExchange::receiveApproved(SessionApproval approval) {
    const auto& options = m_session.m_options;
    auto& waves = m_session.waves();
    const SessionHello* hello = m_session.peerHello();
    // An older sociable peer without session policy: its first approval
    // stands for its policy (only without wave bands).
    if (options.supportsSociable && !(hello && hello->supportsSociable) && !(hello && hello->supportsSessionPolicy) &&
        !m_consent.remotePolicyReceived && !waves.waveSession()) {
        if (computeLocalCodePolicy()) {
            (void)m_session.close(kCodeComparisonUnavailable);
            co_return;
        }
        m_consent.localPolicySent = true;
        m_consent.remotePolicyReceived = true;
        co_await prepare();
        if (m_session.closed()) co_return;
    }
    if ((!m_readyCode && !waves.pendingWaveSession()) || !m_consent.remotePolicyReceived) {
        throw FormatError("Consent before session policy");
    }
    if (options.gathering && (approval.automatic || approval.verified)) {
        throw FormatError("Invalid gathering consent");
    }
    m_consent.remoteConsent = true;
    m_peerAutomatic = approval.automatic;
    m_consent.remoteVerified = approval.verified;
    const bool waitingForLocalWaveConsent = waves.pendingWaveSession() && !m_consent.localConsent;
    if (!waitingForLocalWaveConsent && codeApprovalRequired() && !approval.verified) {
        throw FormatError("Verification requires code approval");
    }
    co_await m_session.identityExchange().sendIdentity();
}

void SessionConsentExchange::receiveDeclined() {
    if (m_session.waves().pendingWaveSession()) {
        m_session.waves().retireQuietly();
    } else {
        (void)m_session.close(kPairingDeclined);
    }
}

QCoro::Task<void> SessionConsentExchange::decline() {
    if (m_session.closed()) co_return;
    // A pending wave is retired instead, telling the peer nothing.
    if (m_session.waves().pendingWaveSession()) {
        co_await m_session.waves().retire().wait(m_session.m_tasks.token());
        co_return;
    }
    co_await declineNow();
}

QCoro::Task<void> SessionConsentExchange::declineNow() {
    m_declined = true;
    m_consent.localConsent = false;
    std::exception_ptr failure;
    if (m_session.usesNoise()) {
        try {
            ValueMap content = SessionDeclined{}.write();
            RecordSealOptions unguarded;
            co_await m_session.channel().seal(std::move(content), std::move(unguarded));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (m_session.m_tasks.isCancelled()) co_return;
    (void)m_session.close(kPairingDeclined);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
