/*
 * Carries a mesh pairing from a ready handshake to a recorded contact with a registered private
 * session. The constructor hangs one handler on the exchange, which sends the connected state into
 * the promotion steps and other states into the consent step. The consent step either answers for
 * a known contact or stores a request whose buttons act on the session; those buttons promote
 * nothing themselves, since promotion starts when the session reports connected. Both paths share
 * the attempt object and the exchange's hooks. Because other work can run during a wait, the
 * offer, the contact generation and this object's own life are checked again along the way.
 */
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_promotion.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// One band is enough, so a sent wave and a received wave both count. The answer keeps waves off
// the path that consents for a known contact without showing a request.
bool pairingWaveSession(const SecureSession& session) {
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value();
}

// Every hello the session let through was accepted; a legacy peer never
// reaches this far.
bool pairingHelloAccepted(const SecureSession&) { return true; }

// The state alone does not tell of a decline, so both are asked.
bool pairingConnectedAndOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

}  // namespace

// The exchange is held by reference and written to again in the destructor, so it must outlive
// this object.
MeshPairingPromotion::MeshPairingPromotion(Ports ports, MeshPairingExchange& exchange)
    : m_ports(std::move(ports)), m_exchange(exchange) {
    // The handler is stored in the exchange but captures a bare pointer to this object, so a weak
    // handle on the life flag travels with it and is asked before any member is touched.
    m_exchange.handleState = [this, alive = std::weak_ptr<bool>(m_alive)](std::shared_ptr<MeshPairingAttempt> attempt,
                                                                          SessionState state) -> QCoro::Task<void> {
        // The handler is a plain function returning a task, not a coroutine. The steps it starts
        // own their attempt by value, so clearing the handler while one is suspended takes nothing
        // away from it.
        if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
        // Any state other than connected is treated as ready for consent, so the exchange must not
        // forward states that mean something else.
        if (state == SessionState::connected) return connected(std::move(attempt));
        return readyForConsent(std::move(attempt));
    };
}

MeshPairingPromotion::~MeshPairingPromotion() {
    *m_alive = false;
    // Dropping the handler here keeps the exchange from calling into members that are about to be
    // destroyed.
    m_exchange.handleState = nullptr;
}

// A decline may be noted on the session or in the exchange's set, which is keyed by the session's
// address; either one closes the way.
bool MeshPairingPromotion::open(const MeshPairingAttempt& attempt) const {
    return pairingConnectedAndOpen(*attempt.session) && !m_exchange.declinedSessions.contains(attempt.session.get());
}

// The attempt is taken by value so that the coroutine keeps the session alive until its close has
// finished.
QCoro::Task<void> MeshPairingPromotion::closeWith(std::shared_ptr<MeshPairingAttempt> attempt, std::string reason) {
    auto closing = attempt->session->close(std::move(reason));
    co_await closing;
}

void MeshPairingPromotion::capturePresentation(MeshPairingAttempt& attempt) {
    // Captures at most once per attempt. Without direct pairing the flag stays unset, so a later
    // call can still capture. Callers run this before they consent or approve.
    if (attempt.presentationCaptured || !m_exchange.directPairing) return;
    attempt.presentationCaptured = true;
    attempt.presentation = m_exchange.directPairing().captureContactRecordingPresentation(*attempt.session);
}

// --- ready for consent -------------------------------------------------------------

QCoro::Task<void> MeshPairingPromotion::readyForConsent(std::shared_ptr<MeshPairingAttempt> attempt) {
    // This reference stays usable across the waits because the coroutine owns the attempt, which
    // in turn holds the session.
    SecureSession& session = *attempt->session;
    const std::weak_ptr<bool> alive = m_alive;
    // 1
    const std::optional<PeerProfile> peer = session.peerProfile();
    if (!peer) co_return;
    // 2
    if (peer->id != attempt->alias) {
        // The request is stored under the attempt's alias further down, so a peer that answers
        // with another id would be listed under the wrong one.
        auto closing = closeWith(attempt, kAliasChanged);
        co_await closing;
        co_return;
    }
    // 3
    const bool wave = pairingWaveSession(session);
    // A purely outgoing wave has no peer band and needs only a current band. With a peer band the
    // incoming wave must also be visible. For example, a current band with an invisible incoming
    // wave is retired here and no request is stored.
    if (wave && (!m_exchange.waves.bandCurrent(session) ||
                 (session.peerWaveBand() && !session.incomingWaveVisible()))) {
        auto retiring = m_exchange.requests.retireWaveRequest(session);
        co_await retiring;
        co_return;
    }
    ContactBook& book = m_ports.contacts.contactBook();
    // 4
    std::optional<PeerProfile> contact = book.recognized(*peer);
    // 5
    if (!wave && !session.codeApprovalRequired() && contact) {
        capturePresentation(*attempt);
        // A known contact gets its answer here without a request being shown: a verified identity
        // is approved, any other is only consented to.
        if (book.hasVerifiedIdentity(contact->id)) {
            auto approving = session.approve(true);
            co_await approving;
        } else if (pairingHelloAccepted(session)) {
            auto consenting = session.consent(true);
            co_await consenting;
        }
        co_return;
    }
    // 6
    if (!contact) contact = m_ports.contacts.discoveryIdentity().authenticated(attempt->alias);
    // 7
    if (attempt->verificationOnly && (!contact || !book.hasConversationConsent(contact->id))) {
        // A verification-only pairing builds on a conversation already agreed to. If neither the
        // book nor the discovery identity names a contact, or that contact has no consent, it ends
        // before a request exists.
        auto closing = closeWith(attempt, kConsentUnavailable);
        co_await closing;
        co_return;
    }
    // 8
    if (!session.readyCode()) throw StateError("Pairing code unavailable");
    PeerConnectionRequest::Fields fields;
    fields.code = *session.readyCode();
    fields.name = attempt->peer.profile.name;
    fields.inPerson = attempt->inPerson;
    // A known contact is shown under its contact id, a stranger under the id from the peer's
    // profile; the anonymous flag is set in exactly the second case.
    fields.deviceId = contact ? contact->id : attempt->peer.profile.id;
    fields.anonymous = !contact.has_value();
    // Taken from the session rather than from the attempt's own flag. The last step reads it back,
    // so a code that needs approval is never accepted on the user's behalf.
    fields.verificationOnly = session.codeApprovalRequired() || !pairingHelloAccepted(session);
    fields.legacyPeer = !pairingHelloAccepted(session);
    // A pairing the user started is never neutral. Otherwise it is neutral unless the peer asked
    // for a conversation.
    fields.neutral = attempt->requestedByUser ? false : !session.peerRequestedConversation();
    // For a wave the direction follows the local band, so a received wave counts as incoming even
    // when the user had also requested this peer.
    fields.outgoing = wave ? session.localWaveBand().has_value() : attempt->requestedByUser;
    fields.wave = wave;
    if (wave) fields.wavePhoto = m_exchange.waves.channel(session);
    // The stored request owns these actions. A strong pointer in them would keep the attempt and
    // its session alive as long as the request is listed.
    const std::weak_ptr<MeshPairingAttempt> weak = attempt;
    PeerConnectionRequest::Actions actions;
    actions.accept = [this, weak]() { return accept(weak); };
    actions.verify = [this, weak]() { return verify(weak); };
    const std::string contactId = contact ? contact->id : std::string();
    // Settled while the request is built, so a later rejection reports whether the identity was
    // verified before this pairing, not what happened since.
    const bool keepVerification = contact && book.hasVerifiedIdentity(contact->id);
    actions.reject = [this, weak, contactId, keepVerification]() { return reject(weak, contactId, keepVerification); };
    actions.block = [this, weak]() -> QCoro::Task<void> {
        // The locked attempt stays in the coroutine while the block runs, so removing the request
        // meanwhile cannot free the session. No capture is read after the wait.
        const auto locked = weak.lock();
        if (!locked || !m_exchange.directPairing) co_return;
        auto blocking = m_exchange.directPairing().blockRequest(*locked->session);
        co_await blocking;
    };
    actions.reset = [this, weak]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (!locked || !m_exchange.directPairing) co_return;
        auto resetting = m_exchange.directPairing().resetRequest(*locked->session);
        co_await resetting;
    };
    // The fields are moved away here; later steps have to read them through the request.
    auto request = std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
    // 9
    m_exchange.requests.storeRequest(attempt->alias, request);
    // 10
    if (session.localWaveBand()) {
        // Comes after the request is stored, and the exchange is used again afterwards, hence the
        // life check behind the wait.
        auto announcing = m_exchange.waves.announce(session);
        co_await announcing;
        if (alive.expired()) co_return;
    }
    // 11
    if (attempt->requestedByUser && (!wave || session.localWaveBand()) && pairingHelloAccepted(session) &&
        !request->fields().verificationOnly) {
        // A user who started the pairing is not asked twice. A wave that only the peer sent fails
        // the condition above, since it has no local band, and waits for the user's answer.
        if (m_exchange.requests.acceptRequest) {
            auto accepting = m_exchange.requests.acceptRequest(attempt->alias, request);
            co_await accepting;
        } else {
            auto accepting = request->accept();
            co_await accepting;
        }
    }
}

QCoro::Task<void> MeshPairingPromotion::accept(std::weak_ptr<MeshPairingAttempt> weak) {
    const auto attempt = weak.lock();
    if (!attempt) co_return;
    capturePresentation(*attempt);
    // The press counts as the conversation gesture only if the user did not start the pairing and
    // no time is set yet, so a second press keeps the first time. It is written before consenting
    // because the connected step reads it.
    if (!attempt->requestedByUser && !attempt->requestedConversationAt && m_exchange.directPairing &&
        m_exchange.directPairing().canRecordOrdinaryConsentGesture(*attempt->session)) {
        attempt->requestedConversationAt = m_ports.life.now();
    }
    auto consenting = attempt->session->consent();
    co_await consenting;
}

QCoro::Task<void> MeshPairingPromotion::verify(std::weak_ptr<MeshPairingAttempt> weak) {
    const auto attempt = weak.lock();
    if (!attempt) co_return;
    // The in-person window may end while the request is on screen, so it is checked at the press.
    // The caller gets an exception and the session is left as it is.
    if (attempt->inPerson && !m_exchange.additionStillAllowed(*attempt)) {
        throw StateError(kMeshInPersonAdditionEnded);
    }
    capturePresentation(*attempt);
    auto approving = attempt->session->approve();
    co_await approving;
}

QCoro::Task<void> MeshPairingPromotion::reject(std::weak_ptr<MeshPairingAttempt> weak, std::string contactId,
                                               bool keepVerification) {
    const auto attempt = weak.lock();
    if (!attempt) co_return;
    // Rejecting a verification cancels only that, passing on the earlier verification state;
    // rejecting an ordinary pairing declines the conversation.
    if (attempt->verificationOnly) {
        auto cancelling = m_exchange.cancelVerification(attempt->session, std::move(contactId), keepVerification);
        co_await cancelling;
        co_return;
    }
    if (!m_exchange.directPairing) co_return;
    auto declining = m_exchange.directPairing().declineConversation(*attempt->session);
    co_await declining;
}

// --- connected ---------------------------------------------------------------------

QCoro::Task<void> MeshPairingPromotion::connected(std::shared_ptr<MeshPairingAttempt> attempt) {
    const std::shared_ptr<SecureSession> session = attempt->session;
    // The steps resume on completions that the teardown of the transport
    // may deliver: once this promotion is gone, nothing past an await may
    // reach the companions it was given.
    const std::weak_ptr<bool> alive = m_alive;
    // 1
    if (!m_exchange.offerCurrent(*attempt)) {
        auto closing = closeWith(attempt, kOriginalOfferRetired);
        co_await closing;
        co_return;
    }
    // 2
    if (!open(*attempt)) co_return;
    // 3
    const std::optional<PeerProfile> contact = session->peerProfile();
    // The fingerprint below is computed from the identity keys, so a profile without them cannot
    // be promoted.
    if (!contact || !contact->identity) throw StateError("Contact profile without identity keys");
    const std::string contactId = contact->id;
    const std::string fingerprint = MeshIdentity::publicId(*contact->identity);
    ContactBook& book = m_ports.contacts.contactBook();
    ContactState& state = m_ports.contacts.contactState();
    // The accepted identity change this pairing renews, if any.
    const std::shared_ptr<ContactIdentityChange> change =
        m_exchange.directPairing ? m_exchange.directPairing().identityChangeFor(*session) : nullptr;
    // 4
    const std::optional<ProtocolTime> gesture =
        m_exchange.directPairing
            ? m_exchange.directPairing().ordinaryConsentGesture(*session, attempt->requestedConversationAt)
            : std::nullopt;
    const std::string* known = state.knownIdentities.value().find(contactId);
    // Decided before the steps below bind and remember the contact, which could change the inputs.
    // It holds for an unverified contact returning with the same fingerprint, through a user's
    // gesture and without an identity change.
    const bool resume = known != nullptr && *known == fingerprint && !book.hasVerifiedIdentity(contactId) &&
                        !change && !session->automatic() && gesture.has_value();
    // 5
    if (m_exchange.promotion.forgetFileSupport) m_exchange.promotion.forgetFileSupport(contactId);
    // 6
    if (attempt->inPerson && (!m_exchange.additionStillAllowed(*attempt) || !pairingConnectedAndOpen(*session) ||
                              !session->isVerified() || !session->consentState().remoteVerified())) {
        // In-person pairing needs both sides verified. If this side has verified and the peer has
        // not, the session is closed.
        auto closing = closeWith(attempt, kMeshInPersonAdditionEnded);
        co_await closing;
        co_return;
    }
    // 7
    std::uint64_t generation = change ? change->contactGeneration : attempt->capturedContactGeneration(contactId);
    // 8
    if (m_ports.life.closed() || state.contactGeneration(contactId) != generation) {
        // The generation captured earlier must still stand. With 4 captured and 5 now current, the
        // contact has changed since, and this pairing must not write over that.
        auto closing = closeWith(attempt, kMeshPairingRevoked);
        co_await closing;
        co_return;
    }
    // 9
    const bool bothAutomatic = session->automatic() && session->peerAutomatic();
    if (bothAutomatic) {
        // When both sides act automatically, no user vouches for the match. The hello profile must
        // therefore lead to the very contact just authenticated; a missing hello profile fails as
        // well.
        const auto recognized =
            session->peerHelloProfile() ? book.recognized(*session->peerHelloProfile()) : std::nullopt;
        if (!recognized || recognized->id != contactId) {
            auto closing = closeWith(attempt, kRecognizedIdentityChangedOnPairing);
            co_await closing;
            co_return;
        }
    }
    // 10: a contact recorded in person is bound already; a renewal replaces
    // the contact's identity.
    if (session->contactRecorded()) {
        // A change can only have come from direct pairing, so the hook is known to be present here
        // and in the next branch.
        if (change) m_exchange.directPairing().retireIdentityChange(change, false, false);
    } else if (change) {
        const std::weak_ptr<MeshPairingAttempt> weak = attempt;
        std::function<bool()> current = [this, weak] {
            const auto locked = weak.lock();
            // Lets the replacement ask during its own waits whether this pairing still stands. An
            // attempt that is already gone answers no.
            return locked && m_exchange.stillPairing(*locked) &&
                   (!locked->inPerson || m_exchange.additionStillAllowed(*locked)) && m_exchange.offerCurrent(*locked);
        };
        auto replacing = m_exchange.directPairing().replaceContactFromPairing(change, *session, gesture, current);
        // From here on the checks compare with the generation the replacement returns, not with
        // the captured one.
        generation = co_await replacing;
        if (alive.expired()) co_return;
    } else {
        const bool verifiedBoth =
            pairingConnectedAndOpen(*session) && session->isVerified() && session->consentState().remoteVerified();
        ContactBinding binding;
        binding.aliasProfile = session->peerHelloProfile().value_or(*contact);
        binding.contactProfile = *contact;
        binding.secret = session->recognitionSecret().copy();
        binding.inPersonAuthorized = attempt->inPerson && verifiedBoth;
        binding.consentGestureAt = gesture;
        binding.current = session->peerDiscoveryProfile();
        binding.generation = session->peerDiscoveryGeneration();
        // Only a pairing automatic on both sides asks to keep the stored secret; one user gesture
        // on either side is enough to replace it.
        binding.replaceSecret = !bothAutomatic;
        // Verification counts only if its generation has not moved since it was captured. With 2
        // captured and 3 now, the contact is bound as unverified even though both sides verified.
        binding.verified = verifiedBoth && attempt->capturedVerificationGeneration(contactId) ==
                                               state.verificationGeneration(contactId);
        auto binding_ = m_ports.contacts.discoveryIdentity().bind(std::move(binding));
        co_await binding_;
        if (alive.expired()) co_return;
    }
    // 11
    if (!m_exchange.offerCurrent(*attempt)) {
        // The binding or replacement may have waited long enough for the offer to be retired, so
        // the opening check is repeated before anything more is recorded.
        auto closing = closeWith(attempt, kOriginalOfferRetired);
        co_await closing;
        co_return;
    }
    // 12
    if (!open(*attempt)) co_return;
    // 13
    const std::string peerAlias =
        session->peerDiscoveryProfile() ? session->peerDiscoveryProfile()->id : attempt->alias;
    // The value joins this device's discovery id and the peer's alias with a colon, as in
    // "own:peer". The attempt's alias stands in when the peer gave no discovery profile.
    m_exchange.pairedAliases.set(contactId, attempt->discovery->id() + ":" + peerAlias);
    // 14
    auto features = book.rememberFeatures(contactId, session->peerSupportsGroups(), session->peerSupportsGroupMedia());
    co_await features;
    if (alive.expired()) co_return;
    // 15
    auto remembering = book.rememberContact(contactId, fingerprint, session->automatic(), generation);
    const bool remembered = co_await remembering;
    if (alive.expired()) co_return;
    if (!remembered) {
        // A refusal by the book ends the pairing before the session is registered as the contact's
        // private one.
        auto closing = closeWith(attempt, kConversationConsentExpired);
        co_await closing;
        co_return;
    }
    // 16
    if (m_exchange.directPairing) m_exchange.directPairing().finishContactConfirmation(*session);
    // 17
    if (!attempt->verificationOnly || m_ports.mesh.meshPrivacy().meshNoise(contactId) == nullptr) {
        // A verification-only pairing leaves a private session that is already registered in
        // place; promoting would close and replace it.
        auto promoting = promote(attempt, contactId, generation);
        // A false result needs no closing here, because the promotion has already closed the
        // session or found it no longer open or pairing.
        if (!co_await promoting || alive.expired()) co_return;
    }
    // 18
    if (session->peerHelloProfile()) {
        auto promotingDiscovery = m_ports.lanDiscovery().promoteDiscovery(session->peerHelloProfile()->id, contactId);
        co_await promotingDiscovery;
        if (alive.expired()) co_return;
    }
    // Lifted before the refresh, so that the refresh already sees the contact as no longer
    // suppressed.
    state.suppressedPeers.erase(contactId);
    auto refreshing = m_ports.lifeHooks().refreshPeers();
    co_await refreshing;
    if (alive.expired()) co_return;
    // 19
    if (attempt->inPerson && m_exchange.directPairing) {
        auto offering =
            m_exchange.directPairing().offerInPersonContactCard(attempt->inPersonGeneration, contactId, *session);
        co_await offering;
        if (alive.expired()) co_return;
    }
    // 20
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    // The record is looked up afresh after the waits. It must hold this very session, so a
    // verification that kept the older session, or a newer pairing that took the place, does not
    // mark the conversation resumed.
    if (resume && pairingConnectedAndOpen(*session) && record != nullptr && record->session == session &&
        state.contactGeneration(contactId) == generation && m_exchange.directPairing) {
        m_exchange.directPairing().markConversationResumed(*session);
    }
    // 21
    auto resuming = m_exchange.promotion.resumeAfterSessionLoss(contactId, true);
    co_await resuming;
    if (alive.expired()) co_return;
    // 22
    auto offering = m_exchange.promotion.offerDeferredLot(*contact, *session, generation);
    co_await offering;
    if (alive.expired()) co_return;
    auto withdrawing = m_exchange.promotion.sendPrivateInternetWithdrawals(contactId);
    co_await withdrawing;
    if (alive.expired()) co_return;
    if (m_exchange.promotion.refreshMomentConnections) {
        auto moments = m_exchange.promotion.refreshMomentConnections();
        co_await moments;
        if (alive.expired()) co_return;
    }
    // 23
    auto removing = m_exchange.removeRequest(attempt->alias);
    // The request goes only after the session is registered and the contact's follow-up work has
    // run, so earlier returns leave its removal to others.
    co_await removing;
    if (alive.expired()) co_return;
    // 24
    auto announcing = m_ports.mesh.mesh().announce();
    // Nothing of this object is used after this wait, so no life check follows.
    co_await announcing;
}

// Puts the session in place as the contact's private one. False covers both a refused promotion
// and the end of this object, which is why the caller stops either way.
QCoro::Task<bool> MeshPairingPromotion::promote(std::shared_ptr<MeshPairingAttempt> attempt, std::string contactId,
                                                std::uint64_t generation) {
    const std::shared_ptr<SecureSession> session = attempt->session;
    TransportMeshPrivacy& privacy = m_ports.mesh.meshPrivacy();
    const std::weak_ptr<bool> alive = m_alive;
    // 1, 2
    if (!m_exchange.offerCurrent(*attempt) || m_ports.contacts.contactState().contactGeneration(contactId) != generation) {
        auto closing = closeWith(attempt, kMeshPairingRevoked);
        co_await closing;
        co_return false;
    }
    // 3
    if (privacy.meshNoiseSessions() >= kMaxMeshPrivateSessions && privacy.meshNoise(contactId) == nullptr) {
        // A contact that already has a session passes even at the limit, since its old session is
        // replaced and the count does not grow.
        auto closing = closeWith(attempt, kPairingCapacityReached);
        co_await closing;
        co_return false;
    }
    // 4
    auto replacing = m_ports.meshPrivate.closeMeshPrivate(contactId, kFreshNoiseSession);
    // The old private session is closed before the new one is registered, so the close cannot hit
    // the new record. The offer and the session are checked again after this wait.
    co_await replacing;
    if (alive.expired()) co_return false;
    // 5
    if (!m_exchange.offerCurrent(*attempt)) {
        auto closing = closeWith(attempt, kOriginalOfferRetired);
        co_await closing;
        co_return false;
    }
    // The session may have closed or been declined while the old one closed.
    if (!open(*attempt) || !m_exchange.stillPairing(*attempt)) co_return false;
    // 6
    session->useDatagrams();
    // 7
    m_exchange.pairingInputs.erase(attempt->alias);
    // 8, 11
    privacy.setMeshNoise(contactId, {attempt->input, session, attempt->sessionId}, m_ports.life.now());
    // 9
    if (m_exchange.neighbours.cancelPublicationIfRetired) m_exchange.neighbours.cancelPublicationIfRetired();
    // 10
    try {
        const auto noted = privacy.fieldAttempt(*session);
        // An attempt number of zero counts as no attempt, and without the diagnostics hook nothing
        // is noted.
        if (noted && noted->attempt != 0 && m_exchange.promotion.bluetoothNoise) {
            const bool foreground = m_ports.life.hasUi() && m_ports.directLinks.uiForeground;
            if (m_exchange.promotion.bluetoothNoise(noted->attempt, foreground)) {
                // Marked only when the hook says it counted the stage, so an uncounted one keeps
                // its earlier mark.
                privacy.setFieldAttempt(*session, {noted->attempt, true});
            }
        }
    } catch (...) {
        // The diagnostics never stand in the way of a session.
    }
    // 12
    attempt->completion.complete();
    // The completion is signalled after the session is registered, so whoever waits on it finds
    // the private session in place.
    co_return true;
}

}  // namespace ulvox::transport
