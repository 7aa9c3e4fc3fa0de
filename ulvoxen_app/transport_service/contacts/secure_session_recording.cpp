/*
 * Adapts a secure session to the two interfaces that work with contacts: the contact book's view
 * and the in-person recording. The book view holds the session weakly and tests it on each use,
 * while the recording holds plain references and passes its steps on to the discovery identity or
 * to the two callbacks it was given. A renewal joins the change to the session: the change's
 * record points at a temporary view while the book replaces the contact.
 */
#include "ulvoxen_app/transport_service/contacts/secure_session_recording.h"

#include <utility>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"

namespace ulvox::transport {

// Empty both when the session is gone and when it has no peer profile yet.
std::string SecureSessionBookView::contactId() const {
    if (m_session.isNull() || !m_session->peerProfile()) return std::string();
    return m_session->peerProfile()->id;
}

bool SecureSessionBookView::connectedAndOpen() const {
    return !m_session.isNull() && m_session->state() == SessionState::connected && !m_session->closeReason();
}

bool SecureSessionBookView::contactRecordingConfirmed() const {
    return !m_session.isNull() && m_session->canActivateRecordedContact();
}

bool SecureSessionBookView::canRecordContact() const {
    return !m_session.isNull() && m_session->canRecordContact();
}

bool SecureSessionBookView::hasMutualManualConversationConsent() const {
    return !m_session.isNull() && m_session->hasMutualManualConversationConsent();
}

// Leaves the replacement untouched when the session is gone. Without a peer profile the two
// profile fields keep their values, but the secret, discovery profile and generation are still
// filled in.
void SecureSessionBookView::describePeer(ContactReplacement& replacement) const {
    if (m_session.isNull()) return;
    if (const auto& profile = m_session->peerProfile()) {
        replacement.contactProfile = *profile;
        // The alias side takes the profile from the peer's hello, and falls back to the private
        // one when there was no hello profile.
        replacement.aliasProfile = m_session->peerHelloProfile().value_or(*profile);
    }
    replacement.secret = m_session->recognitionSecret().copy();
    replacement.currentProfile = m_session->peerDiscoveryProfile();
    replacement.generation = m_session->peerDiscoveryGeneration();
}

QCoro::Task<void> SecureSessionBookView::close(std::string reason) {
    if (m_session.isNull()) co_return;
    // The result is kept in a local, so the wait does not go back to the session pointer, which
    // can become null meanwhile.
    const SharedResult<void> closing = m_session->close(std::move(reason));
    co_await closing;
}

QCoro::Task<std::uint64_t> replaceRenewedContact(ContactBook& book, ContactIdentityChanges& changes,
                                                 std::shared_ptr<ContactIdentityChange> change, SecureSession& session,
                                                 bool verified, std::optional<ProtocolTime> consentGestureAt,
                                                 std::function<bool()> current, bool beforeConnection) {
    const auto record = change ? changes.recordOf(*change) : nullptr;
    // The session is matched by address, so another session with the same contact is refused. The
    // error reaches the caller when it awaits the task.
    if (!record || record->renewalSession != &session) throw StateError(kContactIdentityChangeRetired);
    SecureSessionBookView view(session);
    // The book compares the change's session with the one it is given.
    record->session = &view;
    // A failure is held back until the record has let go of the view, which lives in this
    // coroutine's frame; rethrowing at once would leave the record pointing at a destroyed object.
    std::exception_ptr failure;
    std::uint64_t generation = 0;
    try {
        auto replacing = book.replaceContactFromPairing(record, view, verified, consentGestureAt, std::move(current),
                                                        beforeConnection);
        generation = co_await replacing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared only while it still points at this view, so a session set by someone else during the
    // wait is kept.
    if (record->session == &view) record->session = nullptr;
    if (failure) std::rethrow_exception(failure);
    co_return generation;
}

std::string SecureRecordingSession::contactId() const {
    const auto& profile = m_session.peerProfile();
    return profile ? profile->id : std::string();
}

// Needs the code verified on both sides as well as a session that can activate the contact; one
// side's approval alone answers false.
bool SecureRecordingSession::inPersonCodeApproved() const {
    const auto& consent = m_session.consentState();
    return m_session.canActivateRecordedContact() && consent.localVerified() && consent.remoteVerified();
}

QCoro::Task<void> SecureRecordingSession::stage(bool allowTemporary, std::function<bool()> current) {
    const SharedResult<void> staging =
        m_discovery.stageContactRecording(m_session, allowTemporary, std::move(current));
    co_await staging;
}

QCoro::Task<void> SecureRecordingSession::confirm(std::function<bool()> current) {
    // The confirmation callback may be empty, and calling an empty std::function would throw
    // std::bad_function_call instead of this StateError.
    if (!m_confirm) throw StateError("Contact recording retired");
    auto confirming = m_confirm(std::move(current));
    co_await confirming;
}

// Whether the code was approved is read from the session when the binding starts, and later
// changes do not alter the value passed on.
QCoro::Task<void> SecureRecordingSession::bind(bool inPerson, std::optional<ProtocolTime> consentGestureAt,
                                               std::function<bool()> current) {
    const SharedResult<void> binding = m_discovery.bindRecordedContact(
        m_session, inPerson, consentGestureAt, std::move(current), m_session.recordedContactCodeApproved());
    co_await binding;
}

// Without a replace callback this fails with the same error that replaceRenewedContact gives for a
// session that is not the renewal one. The generation the callback returns is dropped, as the
// recording interface has no use for it; a failure still reaches the caller.
QCoro::Task<void> SecureRecordingSession::replace(std::shared_ptr<ContactIdentityChange> change, bool verified,
                                                  std::optional<ProtocolTime> consentGestureAt,
                                                  std::function<bool()> current) {
    if (!m_replace) throw StateError(kContactIdentityChangeRetired);
    auto replacing = m_replace(std::move(change), m_session, verified, consentGestureAt, std::move(current));
    (void)co_await replacing;
}

QCoro::Task<void> SecureRecordingSession::retire() {
    const SharedResult<void> retiring = m_discovery.retireContactRecording(m_session);
    co_await retiring;
}

}  // namespace ulvox::transport
