/*
 * Builds the parts of contact pairing and serves as the direct sessions' way into them. The
 * constructor creates requests, consent and revocation over one shared set of hooks. The port
 * methods then pass each session event to the part that decides it: contact cards, consent,
 * revocation, contact trust, introductions or sociable requests. Where a part works on a session
 * view instead of the session, the port converts it first. Sessions arrive by reference, so a
 * caller must keep one alive until the task it was given has finished.
 */
#include "ulvoxen_app/transport_service/transport_pairing.h"

#include <memory>

#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"

namespace ulvox::transport {

// The hooks are moved to the heap first, so that requests, consent and revocation are all handed
// the same object at a fixed address.
TransportPairing::TransportPairing(Ports ports)
    : m_hooks(std::make_unique<PairingHooks>(std::move(ports.hooks))),
      m_collaborators(std::move(ports.collaborators)) {
    TimerFactory* timers = ports.timers;
    // Without a timer factory from the caller, one on system time is created and owned here. A
    // factory that was passed in is used but not owned.
    if (timers == nullptr) {
        m_ownTimers = std::make_unique<SystemTimerFactory>();
        timers = m_ownTimers.get();
    }
    // Requests come first because consent and revocation are both constructed with a reference to
    // them.
    m_requests = std::make_unique<PairingRequests>(ports.contactState, *m_hooks);
    m_consent = std::make_unique<ConversationConsent>(ports.contactState, *m_requests, *timers, *m_hooks);
    m_revocation = std::make_unique<ContactRevocation>(ports.contactState, *m_requests, *m_hooks, *m_collaborators);
}

TransportPairing::~TransportPairing() = default;

// --- the direct sessions' pairing port ---------------------------------------------------

QCoro::Task<void> ContactPairingDirectPort::offerInPersonContactCard(std::optional<std::uint64_t> generation,
                                                                    std::string contactId, SecureSession& session) {
    // The offer is an ordinary call that has finished before the task completes; nothing is
    // awaited, and co_return only makes the method a coroutine.
    m_ports.contactCards().offerInPersonContactCard(generation, contactId, session);
    co_return;
}

// Tests a packet by trying to parse it as a committed card and drops the parsed result, so the
// packet is left unchanged for receiveLanContactCard.
bool ContactPairingDirectPort::committedContactCard(const Bytes& packet) const {
    return ContactCardTransport::committedContactCard(packet).has_value();
}

QCoro::Task<void> ContactPairingDirectPort::receiveLanContactCard(Bytes packet, std::string endpointId,
                                                                 SecureSession& session, CommittedChannel& channel,
                                                                 std::function<bool()> attachCheck) {
    // The packet, endpoint id and check are moved along, but session and channel stay references,
    // and both must live until this task ends.
    auto receiving = m_ports.contactCards().receiveLanContactCard(std::move(packet), std::move(endpointId), session,
                                                                    channel, std::move(attachCheck));
    co_await receiving;
}

QCoro::Task<void> ContactPairingDirectPort::declineConversation(SecureSession& session) {
    auto declining = m_ports.pairing().revocation().declineConversation(SecureSessionView::of(&session));
    co_await declining;
}

QCoro::Task<void> ContactPairingDirectPort::blockRequest(SecureSession& session) {
    auto blocking = m_ports.pairing().revocation().blockRequest(SecureSessionView::of(&session));
    co_await blocking;
}

QCoro::Task<void> ContactPairingDirectPort::resetRequest(SecureSession& session) {
    auto resetting = m_ports.pairing().revocation().resetRequest(SecureSessionView::of(&session));
    co_await resetting;
}

void ContactPairingDirectPort::expireConversationConsents() {
    m_ports.pairing().consent().expireConversationConsents();
}

void ContactPairingDirectPort::markConversationResumed(SecureSession& session) {
    m_ports.pairing().consent().markConversationResumed(SecureSessionView::of(&session));
}

namespace {

// A legacy peer's hello never gets a session this far, so every hello here
// was accepted.
ConsentGestureFacts consentGestureFacts(const SecureSession& session) {
    // The values are positional and must keep the order of the struct's fields. A wave band on
    // either side is enough: an ordinary session where only the peer has one gives true, false,
    // false, true, false.
    return ConsentGestureFacts{true, session.verificationOnly(), session.codeApprovalRequired(),
                               session.localWaveBand().has_value() || session.peerWaveBand().has_value(),
                               session.gathering() != nullptr};
}

}  // namespace

// Judged on the same facts as ordinaryConsentGesture below, so the yes-or-no answer and the
// gesture's time start from one reading of the session.
bool ContactPairingDirectPort::canRecordOrdinaryConsentGesture(const SecureSession& session) const {
    return m_ports.pairing().consent().canRecordOrdinaryConsentGesture(consentGestureFacts(session));
}

std::optional<ProtocolTime> ContactPairingDirectPort::ordinaryConsentGesture(const SecureSession& session,
                                                                             std::optional<ProtocolTime> at) const {
    return m_ports.pairing().consent().ordinaryConsentGesture(consentGestureFacts(session), at);
}

bool ContactPairingDirectPort::inPersonAdditionActive() const {
    return m_ports.contactTrust().inPerson().inPersonAdditionActive();
}

QCoro::Task<void> ContactPairingDirectPort::refreshInPersonPeers() {
    // The refresh runs synchronously within this call, and the task has nothing left to wait for.
    m_ports.contactTrust().inPerson().refreshInPersonPeers();
    co_return;
}

std::shared_ptr<ContactIdentityChange> ContactPairingDirectPort::identityChangeFor(const SecureSession& session) {
    return m_ports.contactTrust().identityChanges().renewedBy(&session);
}

void ContactPairingDirectPort::retireIdentityChange(const std::shared_ptr<ContactIdentityChange>& change, bool close,
                                                    bool reportFailure) {
    auto& changes = m_ports.contactTrust().identityChanges();
    // A null change skips the lookup, which would otherwise dereference it, and a change with no
    // record ends here too. Both cases do nothing, so a change that is no longer recorded can be
    // passed again.
    if (const auto record = change ? changes.recordOf(*change) : nullptr) {
        changes.retireIdentityChange(record, close, reportFailure);
    }
}

void ContactPairingDirectPort::finishContactConfirmation(SecureSession& session) {
    const auto contactId = SecureSessionView::of(&session)->authenticatedPeerId();
    // Without an authenticated peer id there is no contact to confirm, and the call does nothing.
    // The connection id goes along to tie the confirmation to this connection.
    if (contactId) m_ports.contactTrust().inPerson().finishContactConfirmation(*contactId, session.connectionId());
}

// --- the in-person recording of a contact and the renewal's replacement

ContactRecordingPresentation ContactPairingDirectPort::captureContactRecordingPresentation(
    const SecureSession& session) {
    return m_ports.contactTrust().captureContactRecordingPresentation(session);
}

QCoro::Task<void> ContactPairingDirectPort::admitContactRecording(SecureSession& session,
                                                                  RecordingAdmission admission) {
    auto admitting = m_ports.contactTrust().admitContactRecording(session, std::move(admission));
    co_await admitting;
}

// Returns the number that the contact trust companion gives for the replacement, unchanged.
QCoro::Task<std::uint64_t> ContactPairingDirectPort::replaceContactFromPairing(
    std::shared_ptr<ContactIdentityChange> change, SecureSession& session,
    std::optional<ProtocolTime> consentGestureAt, std::function<bool()> current) {
    // A direct session that approved the code was added in person.
    const bool verified = session.codeApprovalRequired() && !session.verificationOnly() && session.isVerified();
    // The verified flag is worked out before the replacement starts, so a later change of the
    // session does not alter it. All three conditions must hold: a verified session that is
    // verification-only passes false, as does one that needed no code approval.
    auto replacing = m_ports.contactTrust().replaceContactFromPairing(std::move(change), session, verified,
                                                                        consentGestureAt, std::move(current), false);
    co_return co_await replacing;
}

QCoro::Task<void> ContactPairingDirectPort::receiveDirectIntroduction(PeerProfile sender, ValueMap map,
                                                                      std::function<bool()> current) {
    auto receiving = m_ports.contactIntroductions().receiveDirectIntroduction(std::move(sender), std::move(map),
                                                                                std::move(current));
    co_await receiving;
}

// True as long as a scope exists for the session, even when its band has run out;
// waveRequestCurrent makes the stricter test.
bool ContactPairingDirectPort::hasWaveRequest(const SecureSession& session) const {
    return m_ports.sociable().scopeOf(session) != nullptr;
}

bool ContactPairingDirectPort::waveRequestCurrent(const SecureSession& session) const {
    const auto scope = m_ports.sociable().scopeOf(session);
    // A session without a scope gives false, and so does a scope without a current band. In the
    // second case hasWaveRequest still answers true, which lets a caller tell a lapsed request
    // from none.
    return scope && scope->currentBand().has_value();
}

// Awaits the retirement to its end, whereas dropWaveRequest makes the sociable part forget the
// session in one synchronous call.
QCoro::Task<void> ContactPairingDirectPort::retireWaveRequest(SecureSession& session) {
    auto retiring = m_ports.sociable().retireWaveRequest(session);
    co_await retiring;
}

void ContactPairingDirectPort::dropWaveRequest(const SecureSession& session) {
    m_ports.sociable().forgetSession(session);
}

}  // namespace ulvox::transport

