// The identity exchange and contact recording of a secure session.
#include "ulvox_transport/session/session_identity_exchange.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_identity.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_consent_exchange.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_wave_photos.h"
#include "ulvox_transport/session/session_waves.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

using namespace session_wire;

namespace {

// Exchanges signed identities once both sides have consented and, for an in-person add, records
// the peer as a contact. sendIdentity and receiveIdentity each report to the consent exchange and
// then call markConnected, so either may finish first. What the peer offered is kept in m_peer,
// and the negotiated queries combine it with the local options. Recording moves from none to
// confirmed to recorded: the recorder is handed a confirm function, which sends the local
// confirmation and then waits for the peer's. Sessions, waves, gatherings and consent can end
// during a wait, so they are checked again after it.
constexpr const char* kContactRecordingRetired = "Contact recording retired";
constexpr const char* kGatheringDiscoveryChanged = "Gathering discovery changed";
constexpr const char* kIdentityChangedOrBlocked = "Identity changed or blocked";

// The same gathering peer: the same id and the same signing and recipient keys.
bool sameGatheringPeer(const PeerProfile& a, const PeerProfile& b) {
    // A profile without an identity matches nothing, not even another one without; this also
    // guards the dereferences below.
    if (a.id != b.id || !a.identity || !b.identity) return false;
    return a.identity->get("signing") == b.identity->get("signing") &&
           a.identity->get("recipient") == b.identity->get("recipient");
}

}  // namespace

SessionIdentityExchange::SessionIdentityExchange(Host& host, const SecureSessionOptions& options, TaskOwner& tasks)
    : m_host(host), m_options(options), m_tasks(tasks) {}

// --- sending -------------------------------------------------------------

QCoro::Task<SealOutcome> SessionIdentityExchange::sendIdentity() {
    auto& waves = m_host.waves();
    auto& consent = m_host.consentExchange();
    const auto operation = waves.ownOperation();
    // Here written also stands for "nothing to do": it is returned when the identities are not due
    // yet, are already on their way, or the session has closed.
    if (!consent.readyForIdentities()) co_return SealOutcome::written;
    if (consent.state().identitySending() || m_host.sessionClosed()) co_return SealOutcome::written;
    const bool wave = waves.pendingWaveSession();
    // A wave that is no longer current ends without an exception. The same check is repeated
    // further down, because the wave can be retired in between.
    if (wave && !waves.current()) {
        waves.retireQuietly();
        co_return SealOutcome::written;
    }
    const auto& options = m_options;
    const auto& peerHelloProfile = m_host.peerHelloProfile();
    // Automatic consent is asked for again just before the private profile leaves. Without a
    // callback or a hello profile the check is skipped; a refusal closes the session.
    if (consent.automatic() && options.authorizeAutomatic && peerHelloProfile &&
        !options.authorizeAutomatic(*peerHelloProfile)) {
        m_host.closeSession("Automatic conversation consent expired");
        co_return SealOutcome::written;
    }
    // Set before the first co_await, so that a second call arriving during the wait returns at the
    // top and does not send again.
    consent.noteIdentitySending();
    if (wave) {
        // No photo may travel once the identities do.
        bool ended = false;
        // An ordinary failure is logged and leaves ended false, which retires the wave below and
        // keeps the identity unsent. Cancellation passes through.
        try {
            co_await m_host.wavePhotos().end();
            ended = true;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcSecureSession) << "ending wave photos failed:" << error.what();
        }
        if (!ended || !waves.current()) {
            waves.retireQuietly();
            co_return SealOutcome::written;
        }
    }
    const auto purpose = options.gathering;
    if (!m_host.gatheringCurrent()) throw StateError(kGatheringRetired);

    const PeerProfile profile = purpose ? reducedGroupProfile(m_host.localProfile()) : m_host.localProfile();
    // Generation, identity and profile belong together: they start as the announced ones with
    // generation 0, and are replaced as a set only if the current discovery has an identity.
    std::int64_t generation = 0;
    std::shared_ptr<const MeshIdentity> discoveryIdentity = m_host.publicIdentity();
    PeerProfile discoveryProfile = m_host.publicLocalProfile();
    if (options.currentDiscovery) {
        if (auto current = options.currentDiscovery(); current && current->identity) {
            generation = current->generation;
            discoveryIdentity = std::move(current->identity);
            discoveryProfile = std::move(current->profile);
        }
    }
    if (purpose) {
        discoveryProfile = reducedGroupProfile(discoveryProfile);
        // The current discovery may differ from what was announced in the hello. Within a
        // gathering the id and both keys must still match, or the identity is not sent.
        if (!sameGatheringPeer(discoveryProfile, m_host.publicLocalProfile()) ||
            !purpose->acceptsLocal(*m_host.deviceIdentity(), discoveryProfile)) {
            throw StateError(kGatheringDiscoveryChanged);
        }
    }
    SessionIdentity message = SessionIdentity::sign(m_host.connectionId(), profile, discoveryProfile, generation,
                                                    *m_host.deviceIdentity(), *discoveryIdentity);
    // A verification-only session offers less: with each option switched on, deferred prekeys and
    // private reactions are still announced, but private internet, contact cards and live talkie
    // are not.
    const bool full = !options.verificationOnly;
    message.deferredPrekeys = options.supportsDeferredPrekeys;
    // Private internet depends on deferred prekeys, so it is not offered without them;
    // privateInternetNegotiated applies the same rule to the answer.
    message.privateInternet = options.supportsPrivateInternet && options.supportsDeferredPrekeys && full;
    message.supportsPrivateReactions = options.supportsPrivateReactions;
    message.supportsContactCards = options.supportsContactCards && full;
    message.supportsBleTalkieLive = options.supportsBleTalkieLive && full;

    if (wave && !waves.current()) {
        waves.retireQuietly();
        co_return SealOutcome::written;
    }
    RecordSealOptions sealOptions;
    // The approval goes along as a predicate, since it can lapse while the record is waiting to be
    // written.
    sealOptions.isCurrent = consent.approvalCurrent();
    ValueMap content = message.write();
    const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(sealOptions));
    // With another outcome the identity is not noted as sent, so canRecordContact stays false.
    if (outcome != SealOutcome::written) co_return outcome;
    if (!m_host.gatheringCurrent()) throw StateError(kGatheringRetired);
    consent.noteIdentitySent();
    m_host.markConnected();
    co_return outcome;
}

// --- receiving -----------------------------------------------------------

QCoro::Task<void> SessionIdentityExchange::receiveIdentity(SessionIdentity message) {
    auto& waves = m_host.waves();
    const auto operation = waves.ownOperation();
    const auto& options = m_options;
    const auto purpose = options.gathering;
    // The reductions work on copies, because the message itself has to stay untouched until verify
    // has run.
    PeerProfile privateProfile = message.profile;
    if (purpose) privateProfile = reducedGroupProfile(privateProfile);
    PeerProfile discoveryProfile = message.discovery;
    // The texts exactly as received are what the peer signed.
    message.verify(m_host.connectionId());

    if (purpose) {
        const auto& hello = *m_host.peerHelloProfile();
        // The signed discovery profile must be the same peer that said hello, with the same keys,
        // and one the gathering accepts.
        if (discoveryProfile.id != hello.id || !purpose->acceptsPublicPeer(discoveryProfile) ||
            !sameGatheringPeer(discoveryProfile, hello)) {
            throw FormatError(kGatheringDiscoveryChanged);
        }
        discoveryProfile = reducedGroupProfile(discoveryProfile);
    }
    // Stored once the signatures hold but before the private profile is judged, so the getters can
    // return values even if a later check throws.
    m_peerDiscoveryProfile = discoveryProfile;
    m_peerDiscoveryGeneration = message.generation;
    if (waves.pendingWaveSession() && !waves.current()) {
        waves.retireQuietly();
        co_return;
    }

    // A peer that shows this side's own private id is refused in each mode; a gathering also asks
    // its purpose about the stable peer.
    if (privateProfile.id == m_host.localProfile().id || (purpose && !purpose->acceptsStablePeer(privateProfile))) {
        throw FormatError(kIdentityChangedOrBlocked);
    }
    if (options.verifyPrivatePeer) {
        const bool verified = co_await withCancellation(
            m_tasks.token(), options.verifyPrivatePeer(*m_host.peerHelloProfile(), privateProfile,
                                                                 m_host.consentExchange().automatic()));
        // The session can close while the callback decides; its answer then no longer matters.
        if (m_host.sessionClosed()) co_return;
        if (!verified) {
            // An in-person add with a changed contact is declined politely.
            const bool recording = contactRecordingRequired() && m_host.sessionState() == SessionState::pairing &&
                                   !m_host.consentExchange().declined() &&
                                   !(options.localConsentCurrent && !options.localConsentCurrent()) &&
                                   !(options.contactRecordingCurrent && !options.contactRecordingCurrent());
            // Outside a contact recording that is still wanted, an unverified peer is an error. An
            // absent consent or recording callback counts as still current.
            if (!recording) throw FormatError(kIdentityChangedOrBlocked);
            // Runs as a task of its own, so this call need not wait for it. The identity is not
            // noted as received, which keeps canRecordContact false.
            m_tasks.start([this] { return m_host.consentExchange().decline(); }, "decline changed contact");
            co_return;
        }
    }
    if (waves.pendingWaveSession() && !waves.current()) {
        waves.retireQuietly();
        co_return;
    }
    if (!m_host.gatheringCurrent()) throw FormatError(kGatheringRetired);

    // The peer counts as accepted from here on: nothing of its private profile or offers is stored
    // before this point.
    m_host.acceptPeerProfile(privateProfile);
    const bool full = !options.verificationOnly;
    // Contact cards and live talkie are masked by the local mode here; the other offers are kept
    // as received and meet the local options in the queries below.
    m_peer = PeerCapabilities{message.deferredPrekeys, message.privateInternet, message.supportsPrivateReactions,
                              full && message.supportsContactCards, full && message.supportsBleTalkieLive};
    m_host.consentExchange().noteIdentityReceived();
    m_host.markConnected();
}

// --- negotiated ----------------------------------------------------------

bool SessionIdentityExchange::deferredPrekeysNegotiated() const {
    // Needs both sides. The peer's flags start as false, so the negotiated queries answer false
    // until its identity has been accepted.
    return m_host.sessionLive() && m_options.supportsDeferredPrekeys && m_peer.deferredPrekeys;
}

bool SessionIdentityExchange::privateInternetNegotiated() const {
    const auto& options = m_options;
    // If both sides support private internet but the peer did not offer deferred prekeys, the
    // result is false.
    return m_host.sessionLive() && !options.verificationOnly && !options.gathering && options.supportsPrivateInternet &&
           m_peer.privateInternet && deferredPrekeysNegotiated();
}

bool SessionIdentityExchange::privateReactionsNegotiated() const {
    return m_host.sessionLive() && m_options.supportsPrivateReactions && m_peer.privateReactions;
}

bool SessionIdentityExchange::contactCardsNegotiated() const {
    const auto& options = m_options;
    return m_host.sessionLive() && !options.verificationOnly && !options.gathering && options.supportsContactCards &&
           m_peer.contactCards;
}

bool SessionIdentityExchange::bleTalkieLiveNegotiated() const {
    const auto& options = m_options;
    // Unlike contact cards, live talkie is not ruled out by a gathering.
    return m_host.sessionLive() && !options.verificationOnly && options.supportsBleTalkieLive && m_peer.bleTalkieLive;
}

bool SessionIdentityExchange::meshRelayReady() const {
    const auto& options = m_options;
    if (options.gathering) return false;
    // A live session can relay at once. The rest covers a session still recording its contact, and
    // only if the option allows it.
    if (m_host.sessionLive()) return true;
    const auto& consent = m_host.consentExchange();
    const auto& c = consent.state();
    // If a code must be approved, both sides have to verify it: local true with remote false gives
    // false. If none is required, the flags are not looked at.
    const bool approved = !consent.codeApprovalRequired() || (c.localVerified() && c.remoteVerified());
    return options.allowMeshRelayWhileRecording && canRecordContact() && c.localPolicySent() && c.remotePolicyReceived() &&
           approved && !(options.localConsentCurrent && !options.localConsentCurrent());
}

// --- contact recording ---------------------------------------------------

bool SessionIdentityExchange::offersContactRecording() const {
    const auto& options = m_options;
    // Looks at this side only; supportsContactRecording adds the peer's offer.
    return options.recordPrivateContact && !options.verificationOnly && !options.gathering &&
           !m_host.waves().waveSession();
}

bool SessionIdentityExchange::supportsContactRecording() const {
    return offersContactRecording() && m_host.consentExchange().peerOffersContactRecording();
}

bool SessionIdentityExchange::contactRecordingRequired() const {
    const auto& consent = m_host.consentExchange();
    // Skipped only if both sides consented automatically: one automatic and one manual consent
    // still require a recording.
    return supportsContactRecording() && consent.state().localConsent() && consent.state().remoteConsent() &&
           !(consent.automatic() && consent.peerAutomatic());
}

bool SessionIdentityExchange::canRecordContact() const {
    const auto& consent = m_host.consentExchange();
    const auto& options = m_options;
    // Asked again at each step of a recording, because state, consent and the callback can change
    // between steps. It needs the identities to have gone both ways.
    return m_host.sessionState() == SessionState::pairing && !consent.declined() && contactRecordingRequired() &&
           consent.state().identitySent() && consent.state().identityReceived() &&
           !(options.contactRecordingCurrent && !options.contactRecordingCurrent()) && consent.approvalCurrentHolds();
}

bool SessionIdentityExchange::waitingForLocalContactRecording() const {
    // The order matters: value() is read only once the result is finished and has not failed. A
    // close before the peer's answer completes it with false, which does not count as confirmed.
    const bool peerConfirmed =
        m_peerConfirmation.isFinished() && !m_peerConfirmation.isFailed() && m_peerConfirmation.value();
    return peerConfirmed && canRecordContact();
}

bool SessionIdentityExchange::canActivateRecordedContact() const {
    // Confirmed is enough here, since runLocalContactRecording asks this before it moves on to
    // recorded.
    return (m_recording == Recording::confirmed || m_recording == Recording::recorded) && canRecordContact();
}

bool SessionIdentityExchange::recordedContactCodeApproved() const {
    const auto& c = m_host.consentExchange().state();
    return canActivateRecordedContact() && c.localVerified() && c.remoteVerified();
}

void SessionIdentityExchange::startLocalContactRecording() {
    if (m_localRecording) return;
    SharedResult<void> done;
    // Set before the task starts, so that a second call returns early and waiters find the result.
    // The task completes it through its own copy.
    m_localRecording = done;
    m_tasks.start([this, done] { return runLocalContactRecording(done); }, "contact recording");
}

QCoro::Task<void> SessionIdentityExchange::runLocalContactRecording(SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        if (!canRecordContact()) throw StateError(kContactRecordingRetired);
        QPointer<SecureSession> self(&m_host.publicSession());
        // Shared by each copy of the confirm function, so one recording can be confirmed once,
        // however often the function is copied.
        auto used = std::make_shared<bool>(false);
        ContactConfirmation confirm = [self, exchange = this, used](std::function<bool()> gesture) {
            return confirmThrough(self, exchange, used, std::move(gesture));
        };
        co_await withCancellation(m_tasks.token(),
                                  m_options.recordPrivateContact(m_host.publicSession(), std::move(confirm)));
        // The recorder may return without having called confirm, or after confirm failed.
        // m_recording is then still none, and the recording counts as failed.
        if (!canActivateRecordedContact()) throw StateError("Contact recording not confirmed");
        m_recording = Recording::recorded;
        m_host.markConnected();
    } catch (...) {
        failure = std::current_exception();
    }
    // The session is closed before the waiters are told, so they find it closed when they resume.
    // If the owner's tasks are being cancelled, it is not closed from here.
    if (failure && !m_tasks.isCancelled()) m_host.closeSession("Contact recording unavailable");
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

QCoro::Task<void> SessionIdentityExchange::confirmThrough(QPointer<SecureSession> session,
                                                          SessionIdentityExchange* exchange,
                                                          std::shared_ptr<bool> used, std::function<bool()> gesture) {
    // The exchange lives exactly as long as its session.
    if (!session) throw StateError(kContactRecordingRetired);
    // The exchange is a plain pointer, so it may be used only after the session pointer has been
    // found alive.
    co_await exchange->confirmContactRecording(std::move(used), std::move(gesture));
}

QCoro::Task<void> SessionIdentityExchange::confirmContactRecording(std::shared_ptr<bool> used,
                                                                   std::function<bool()> gesture) {
    // Claimed before the first wait, so two calls cannot both go on. A failed attempt uses it up
    // as well.
    if (*used) throw StateError(kContactRecordingRetired);
    *used = true;
    // The predicate may travel to another writer, which may call it late.
    QPointer<SecureSession> self(&m_host.publicSession());
    // Holds only while the session exists, the contact can still be recorded and the user's
    // gesture stands; an empty gesture counts as no. It is asked before sending, after sending and
    // after the peer's answer.
    std::function<bool()> current = [self, gesture] {
        return self && self->canRecordContact() && gesture && gesture();
    };
    if (!current()) throw StateError(kContactRecordingRetired);

    RecordSealOptions options;
    options.priority = TransmissionPriority::control;
    options.isCurrent = current;
    // An optional writer takes the sealed frame, with the same priority and predicate the channel
    // was given.
    if (const auto& writer = m_options.writeContactConfirmation) {
        options.writer = [writer, current](Bytes frame) {
            return writer(std::move(frame), TransmissionPriority::control, current);
        };
    }
    bool sent = false;
    try {
        ValueMap content = SessionContactRecorded{}.write();
        const SealOutcome outcome = co_await m_host.channel().seal(std::move(content), std::move(options));
        // Another outcome and a logged exception both leave sent false and end in the same error
        // below.
        sent = outcome == SealOutcome::written;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "contact recording confirmation failed:" << error.what();
    }
    if (!sent || !current()) throw StateError(kContactRecordingRetired);
    // The peer may have confirmed already or may take its time; onClosed answers with false, so a
    // close also ends this wait.
    const bool peerConfirmed = co_await m_peerConfirmation.wait(m_tasks.token());
    if (!peerConfirmed || !current()) throw StateError(kContactRecordingRetired);
    // Reached only after the local confirmation was written and the peer's has arrived.
    m_recording = Recording::confirmed;
}

void SessionIdentityExchange::receiveContactRecorded() {
    const auto& consent = m_host.consentExchange();
    // Valid once, during pairing, after the peer's identity was accepted. A second confirmation
    // finds the result finished and is refused.
    if (!contactRecordingRequired() || !consent.state().identityReceived() ||
        m_host.sessionState() != SessionState::pairing || consent.declined() || m_peerConfirmation.isFinished()) {
        throw FormatError("Invalid contact recording confirmation");
    }
    m_peerConfirmation.complete(true);
}

QCoro::Task<void> SessionIdentityExchange::awaitLocalRecordingForData() {
    // Nothing to wait for unless the peer has confirmed and the local recording has been started.
    if (!waitingForLocalContactRecording() || !m_localRecording) co_return;
    try {
        co_await m_localRecording->wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The recording's failure has closed the session already.
    }
}

QCoro::Task<void> SessionIdentityExchange::awaitLocalRecordingQuietly() {
    if (!m_localRecording) co_return;
    const auto token = m_tasks.token();
    try {
        co_await m_localRecording->wait(token);
    } catch (...) {
        // Separates the two reasons for an exception: this owner's cancellation is passed on,
        // while a failed recording is swallowed.
        token.throwIfCancelled();
    }
}

// Releases a confirmContactRecording still waiting for the peer; it then throws instead of marking
// the contact confirmed.
void SessionIdentityExchange::onClosed() { m_peerConfirmation.complete(false); }

}  // namespace ulvox
