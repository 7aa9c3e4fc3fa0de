// The identity exchange of a secure session: after mutual consent each side
// shows its private profile and its current discovery identity, both signed
// over the handshake transcript so an identity message cannot be replayed
// into another session. An in-person add then records the peer as a contact,
// confirmed by both users, before the session connects.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_wire.h"

Q_DECLARE_LOGGING_CATEGORY(lcSecureSession)

namespace ulvox {

using namespace session_wire;

namespace {

constexpr std::int64_t kMaxGeneration = 2147483647;
constexpr const char* kRecordingRetired = "Contact recording retired";
constexpr const char* kGatheringDiscoveryChanged = "Gathering discovery changed";
constexpr const char* kIdentityChangedOrBlocked = "Identity changed or blocked";

// The same gathering peer: the same id and the same signing and recipient keys.
bool sameGatheringPeer(const PeerProfile& a, const PeerProfile& b) {
    if (a.id != b.id || !a.identity || !b.identity) return false;
    return a.identity->get("signing") == b.identity->get("signing") &&
           a.identity->get("recipient") == b.identity->get("recipient");
}

}  // namespace

// --- sending -------------------------------------------------------------

QCoro::Task<void> SecureSession::sendIdentity() {
    const auto operation = ownWaveOperation();
    const auto& c = m_consent;
    if (!c.localConsent || !c.remoteConsent || !c.localPolicySent || !c.remotePolicyReceived) co_return;
    if (codeApprovalRequired() && !(c.localVerified && c.remoteVerified)) co_return;
    if (c.identitySending || m_state == SessionState::closed) co_return;
    const bool wave = pendingWaveSession();
    if (wave && !waveCurrent()) {
        retireWaveQuietly();
        co_return;
    }
    if (m_automatic && m_options.authorizeAutomatic && m_peerHelloProfile &&
        !m_options.authorizeAutomatic(*m_peerHelloProfile)) {
        (void)close("Automatic conversation consent expired");
        co_return;
    }
    m_consent.identitySending = true;
    if (wave) {
        // No photo may travel once the identities do.
        bool ended = false;
        try {
            co_await endWavePhotos();
            ended = true;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "ending wave photos failed:" << error.what();
        }
        if (!ended || !waveCurrent()) {
            retireWaveQuietly();
            co_return;
        }
    }
    const auto purpose = m_options.gathering;
    if (!gatheringCurrent()) throw StateError(kGatheringRetired);

    const std::string profile = profileText(purpose ? reducedGroupProfile(m_localProfile) : m_localProfile);
    std::int64_t generation = 0;
    std::shared_ptr<const MeshIdentity> discoveryIdentity = m_publicIdentity;
    PeerProfile discoveryProfile = m_publicLocal;
    if (m_options.currentDiscovery) {
        if (auto current = m_options.currentDiscovery(); current && current->identity) {
            generation = current->generation;
            discoveryIdentity = std::move(current->identity);
            discoveryProfile = std::move(current->profile);
        }
    }
    if (purpose) {
        discoveryProfile = reducedGroupProfile(discoveryProfile);
        if (!sameGatheringPeer(discoveryProfile, m_publicLocal) ||
            !purpose->acceptsLocal(*m_deviceIdentity, discoveryProfile)) {
            throw StateError(kGatheringDiscoveryChanged);
        }
    }
    const std::string discovery = profileText(discoveryProfile);
    const std::string assertion = SessionProof::identityAssertion(connectionId(), profile, discovery, generation);

    ValueMap message{{"kind", "identity"},
                     {"profile", profile},
                     {"proof", m_deviceIdentity->sign(assertion)},
                     {"discovery", discovery},
                     {"generation", generation},
                     {"wireProof", discoveryIdentity->sign(assertion)}};
    const bool full = !m_options.verificationOnly;
    if (m_options.supportsDeferredPrekeys) message.append("deferredPrekeys", 1);
    if (m_options.supportsPrivateInternet && m_options.supportsDeferredPrekeys && full) {
        message.append("privateInternet", 1);
    }
    if (m_options.supportsPrivateReactions) message.append("supportsPrivateReactions", true);
    if (m_options.supportsContactCards && full) message.append("supportsContactCards", true);
    if (m_options.supportsBleTalkieLive && full) message.append("supportsBleTalkieLive", true);

    if (wave && !waveCurrent()) {
        retireWaveQuietly();
        co_return;
    }
    SealOptions options;
    options.isCurrent = approvalCurrent();
    co_await seal(std::move(message), std::move(options));
    if (!gatheringCurrent()) throw StateError(kGatheringRetired);
    m_consent.identitySent = true;
    markConnected();
}

// --- receiving -----------------------------------------------------------

QCoro::Task<void> SecureSession::receiveIdentity(ValueMap message) {
    // A peer may run ahead of a pending wave whose user has not consented
    // (and may never): its identity is not taken before that consent.
    if (pendingWaveSession() && !m_consent.localConsent) co_return;
    const auto operation = ownWaveOperation();
    if (!m_consent.localConsent || !m_consent.remoteConsent || m_consent.identityReceived) {
        throw FormatError("Identity before mutual consent");
    }
    const auto purpose = m_options.gathering;
    const Value& profileValue = message.get("profile");
    const Value& discoveryValue = message.get("discovery");
    PeerProfile privateProfile = profileFromText(profileValue);
    if (purpose) privateProfile = reducedGroupProfile(privateProfile);
    PeerProfile discoveryProfile = profileFromText(discoveryValue);

    const auto* generation = message.get("generation").integer();
    if (!generation || *generation < 0 || *generation > kMaxGeneration || !discoveryProfile.identity ||
        publicIdOrEmpty(*discoveryProfile.identity) != discoveryProfile.id) {
        throw FormatError("Invalid current discovery identity");
    }

    // The texts exactly as received are what the peer signed.
    const std::string assertion = SessionProof::identityAssertion(connectionId(), *profileValue.text(),
                                                                  *discoveryValue.text(), *generation);
    const auto* proof = message.get("proof").text();
    const auto* wireProof = message.get("wireProof").text();
    if (!privateProfile.identity || !proof || !MeshIdentity::verify(assertion, *proof, *privateProfile.identity) ||
        !wireProof || !MeshIdentity::verify(assertion, *wireProof, *discoveryProfile.identity)) {
        throw FormatError("Invalid private identity proof");
    }

    if (purpose) {
        const auto& hello = *m_peerHelloProfile;
        if (discoveryProfile.id != hello.id || !purpose->acceptsPublicPeer(discoveryProfile) ||
            !sameGatheringPeer(discoveryProfile, hello)) {
            throw FormatError(kGatheringDiscoveryChanged);
        }
        discoveryProfile = reducedGroupProfile(discoveryProfile);
    }
    m_peerDiscoveryProfile = discoveryProfile;
    m_peerDiscoveryGeneration = *generation;
    if (pendingWaveSession() && !waveCurrent()) {
        retireWaveQuietly();
        co_return;
    }

    if (privateProfile.id == m_localProfile.id || (purpose && !purpose->acceptsStablePeer(privateProfile))) {
        throw FormatError(kIdentityChangedOrBlocked);
    }
    if (m_options.verifyPrivatePeer) {
        const bool verified = co_await withCancellation(
            m_tasks.token(), m_options.verifyPrivatePeer(*m_peerHelloProfile, privateProfile, m_automatic));
        if (m_state == SessionState::closed) co_return;
        if (!verified) {
            // An in-person add with a changed contact is declined politely.
            const bool recording = contactRecordingRequired() && m_state == SessionState::pairing && !m_declined &&
                                   !(m_options.localConsentCurrent && !m_options.localConsentCurrent()) &&
                                   !(m_options.contactRecordingCurrent && !m_options.contactRecordingCurrent());
            if (!recording) throw FormatError(kIdentityChangedOrBlocked);
            m_tasks.start([this] { return decline(); }, "decline changed contact");
            co_return;
        }
    }
    if (pendingWaveSession() && !waveCurrent()) {
        retireWaveQuietly();
        co_return;
    }
    if (!gatheringCurrent()) throw FormatError(kGatheringRetired);

    m_peerProfile = privateProfile;
    m_peerDeferredPrekeys = isInteger(message.get("deferredPrekeys"), 1);
    m_peerPrivateInternet = isInteger(message.get("privateInternet"), 1);
    m_peerPrivateReactions = isTrue(message.get("supportsPrivateReactions"));
    m_peerContactCards = !m_options.verificationOnly && isTrue(message.get("supportsContactCards"));
    m_peerBleTalkieLive = !m_options.verificationOnly && isTrue(message.get("supportsBleTalkieLive"));
    m_consent.identityReceived = true;
    markConnected();
}

// --- contact recording ---------------------------------------------------

bool SecureSession::offersContactRecording() const {
    return m_options.recordPrivateContact && !m_options.verificationOnly && !m_options.gathering && !waveSession();
}

bool SecureSession::supportsContactRecording() const {
    return offersContactRecording() && m_peerOffersContactRecording;
}

bool SecureSession::contactRecordingRequired() const {
    return supportsContactRecording() && m_consent.localConsent && m_consent.remoteConsent &&
           !(m_automatic && m_peerAutomatic);
}

bool SecureSession::canRecordContact() const {
    return m_state == SessionState::pairing && !m_declined && contactRecordingRequired() && m_consent.identitySent &&
           m_consent.identityReceived &&
           !(m_options.contactRecordingCurrent && !m_options.contactRecordingCurrent()) && approvalCurrentHolds();
}

bool SecureSession::waitingForLocalContactRecording() const {
    const bool peerConfirmed =
        m_peerConfirmation.isFinished() && !m_peerConfirmation.isFailed() && m_peerConfirmation.value();
    return peerConfirmed && canRecordContact();
}

bool SecureSession::canActivateRecordedContact() const { return m_localConfirmation && canRecordContact(); }

bool SecureSession::recordedContactCodeApproved() const {
    return canActivateRecordedContact() && m_consent.localVerified && m_consent.remoteVerified;
}

void SecureSession::startLocalContactRecording() {
    if (m_localRecording) return;
    SharedResult<void> done;
    m_localRecording = done;
    m_tasks.start([this, done] { return runLocalContactRecording(done); }, "contact recording");
}

QCoro::Task<void> SecureSession::runLocalContactRecording(SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        if (!canRecordContact()) throw StateError(kRecordingRetired);
        QPointer<SecureSession> self(this);
        auto used = std::make_shared<bool>(false);
        ContactConfirmation confirm = [self, used](std::function<bool()> gesture) {
            return confirmThrough(self, used, std::move(gesture));
        };
        co_await withCancellation(m_tasks.token(), m_options.recordPrivateContact(*this, std::move(confirm)));
        if (!canActivateRecordedContact()) throw StateError("Contact recording not confirmed");
        m_contactRecorded = true;
        markConnected();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !m_tasks.isCancelled()) (void)close("Contact recording unavailable");
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

QCoro::Task<void> SecureSession::confirmThrough(QPointer<SecureSession> session, std::shared_ptr<bool> used,
                                                std::function<bool()> gesture) {
    if (!session) throw StateError(kRecordingRetired);
    co_await session->confirmContactRecording(std::move(used), std::move(gesture));
}

QCoro::Task<void> SecureSession::confirmContactRecording(std::shared_ptr<bool> used, std::function<bool()> gesture) {
    if (*used) throw StateError(kRecordingRetired);
    *used = true;
    // The predicate may travel to another writer, which may call it late.
    QPointer<SecureSession> self(this);
    std::function<bool()> current = [self, gesture] { return self && self->canRecordContact() && gesture && gesture(); };
    if (!current()) throw StateError(kRecordingRetired);

    SealOptions options;
    options.priority = TransmissionPriority::control;
    options.isCurrent = current;
    if (m_options.writeContactConfirmation) {
        options.writer = [writer = m_options.writeContactConfirmation, current](Bytes frame) {
            return writer(std::move(frame), TransmissionPriority::control, current);
        };
    }
    std::exception_ptr failure;
    try {
        ValueMap content{{"kind", "contactRecorded"}};
        co_await seal(std::move(content), std::move(options));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !current()) throw StateError(kRecordingRetired);
    const bool peerConfirmed = co_await m_peerConfirmation.wait(m_tasks.token());
    if (!peerConfirmed || !current()) throw StateError(kRecordingRetired);
    m_localConfirmation = true;
}

void SecureSession::receiveContactRecorded(const ValueMap& message) {
    if (message.size() != 1 || !contactRecordingRequired() || !m_consent.identityReceived ||
        m_state != SessionState::pairing || m_declined || m_peerConfirmation.isFinished()) {
        throw FormatError("Invalid contact recording confirmation");
    }
    m_peerConfirmation.complete(true);
}

}  // namespace ulvox
