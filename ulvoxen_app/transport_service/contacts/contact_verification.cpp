/*
 * Starts the verification of a contact the user already talks to, takes a verification back, and
 * switches the recognition of a contact on or off. A request marks the contact as under way, then
 * loops until it can send a verification-only pairing request or has to give up. The withdrawing
 * methods change the contact state before their first await and signal the pairing slot, which
 * wakes such a loop so that it checks the contact again. Only afterwards do they bring the
 * discovery identity, the announced profile and the peers in line.
 */
#include "ulvoxen_app/transport_service/contacts/contact_verification.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox::transport {

ContactVerification::ContactVerification(ContactState& state, PairingRequests& requests, PairingHooks& pairing,
                                         VerificationHooks& hooks, TimerFactory& timers, CancellationToken token)
    : m_state(state),
      m_requests(requests),
      m_pairing(pairing),
      m_hooks(hooks),
      m_timers(timers),
      m_token(std::move(token)) {}

QCoro::Task<void> ContactVerification::requestVerification(std::string contactId) {
    const auto& underWay = m_requests.verificationsUnderWay.value();
    // Returns quietly without consent, when already verified, or when a verification is under way;
    // a second caller does not wait for the first one's outcome.
    if (!m_pairing.hasConversationConsent(contactId) || m_state.verifiedIdentities.value().contains(contactId) ||
        std::find(underWay.begin(), underWay.end(), contactId) != underWay.end()) {
        co_return;
    }
    auto marked = underWay;
    marked.push_back(contactId);
    m_requests.verificationsUnderWay = std::move(marked);
    // Protects the mark: while the contact is in this set, removeVerificationUnderWay leaves it
    // under way, even though no pairing exists yet.
    m_requests.requestedVerifications.insert(contactId);
    std::exception_ptr failure;
    try {
        co_await awaitVerification(contactId);
    } catch (...) {
        failure = std::current_exception();
    }
    m_requests.requestedVerifications.erase(contactId);
    // On success the mark is left as it is, because the pairing request just sent is still
    // running; only a failure takes it back here.
    if (!failure) co_return;
    // Not through removeVerificationUnderWay: it keeps requested contacts.
    auto left = m_requests.verificationsUnderWay.value();
    std::erase(left, contactId);
    m_requests.verificationsUnderWay = std::move(left);
    std::rethrow_exception(failure);
}

QCoro::Task<void> ContactVerification::awaitVerification(std::string contactId) {
    const auto started = m_timers.now();
    // Compared on each round, so a contact reset or changed during a wait is not verified under
    // its old state.
    const ContactRevision revision = m_state.revision(contactId);
    while (!m_pairing.closed()) {
        if (!m_pairing.hasConversationConsent(contactId) || m_state.revision(contactId) != revision) break;
        if (m_state.verifiedIdentities.value().contains(contactId)) {
            // Verified by other means while this was waiting, so the mark goes and no request is
            // sent.
            auto left = m_requests.verificationsUnderWay.value();
            std::erase(left, contactId);
            m_requests.verificationsUnderWay = std::move(left);
            co_return;
        }
        // Searched anew each round, since aliases and routes can change during a wait.
        std::optional<std::string> alias;
        for (const auto& peer : m_pairing.knownPeers()) {
            if (m_pairing.authenticatedContact(peer.alias) == contactId && m_pairing.hasRoute(peer.alias)) {
                alias = peer.alias;
                break;
            }
        }
        if (!alias) throw StateError(kContactUnavailable);
        // A request may start only if the alias has neither a session nor an awaited invite and
        // the pending pairings are below capacity. At exactly the capacity it waits.
        if (!m_pairing.pairingSession(*alias) && !m_requests.awaitedInvites.contains(*alias) &&
            m_requests.pendingPairingCount() < PairingRequests::kPairingCapacity) {
            // Given up before the request starts, so that removeVerificationUnderWay can clear the
            // mark once the pairing ends.
            m_requests.requestedVerifications.erase(contactId);
            MeshPeerRequest options;
            options.verificationOnly = true;
            // Named: GCC 12 loses the awaiting coroutine when a task made in a
            // condition is awaited there (a crash, or it never resumes).
            auto requesting = m_requests.requestMeshPeer(*alias, std::move(options));
            if (co_await requesting) co_return;
            throw StateError(kVerificationCouldNotStart);
        }
        // The budget covers the whole loop, not each wait. If the limit were 60 s and 45 s had
        // passed, the next wait would get 15 s; at zero it fails as busy.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(kSlotWait) - (m_timers.now() - started);
        if (remaining <= std::chrono::milliseconds::zero()) throw TimeoutError(kVerificationBusy);
        // A freed slot is only a hint: another pairing may take it first, so the loop repeats its
        // checks.
        co_await withTimeout(m_timers, remaining, m_requests.pairingSlotFreed, kVerificationBusy, m_token);
    }
    // Reached when the service closed, consent was lost or the contact's revision moved; the
    // caller sees the same error for each.
    throw StateError(kConversationConsentUnavailable);
}

QCoro::Task<void> ContactVerification::clearVerification(std::string contactId) {
    if (!m_state.knownIdentities.value().contains(contactId)) co_return;
    // A contact recording that captured the earlier generation fails its check from here on, so it
    // cannot bring the withdrawn verification back.
    m_state.verificationGenerations[contactId] += 1;
    m_state.raiseVerificationRevision(contactId);
    auto verified = m_state.verifiedIdentities.value();
    if (verified.erase(contactId)) m_state.verifiedIdentities = std::move(verified);
    m_hooks.retireObsoleteGatheringParcels();
    m_requests.signalPairingSlot();
    co_await m_hooks.clearDiscoveryVerification(contactId);
    co_await m_hooks.removeTrustedPeer(contactId);
    // This hook may be empty, and calling an empty std::function throws.
    if (m_hooks.retireProtectedDeliveries) co_await m_hooks.retireProtectedDeliveries();
    for (const auto& alias : m_hooks.verificationPairings(contactId)) m_requests.removeRequest(alias);
    m_hooks.expireConversationConsents();
    co_await m_hooks.announceProfile();
    co_await m_hooks.refreshPeers();
}

QCoro::Task<void> ContactVerification::setRecognition(std::string contactId, bool enabled) {
    auto choices = m_state.recognitionChoices.value();
    const auto previous = choices.find(contactId);
    // No stored choice counts as recognized. A first call with true therefore raises nothing,
    // while a first call with false raises the revision.
    if ((previous == choices.end() ? true : previous->second) != enabled) m_state.raiseConversationRevision(contactId);
    choices.insert_or_assign(contactId, enabled);
    m_state.recognitionChoices = std::move(choices);
    std::optional<SharedResult<void>> withdrawal;
    // Everything in this block happens before the first await, so the contact loses its sessions
    // and consent deadline without waiting for discovery.
    if (!enabled) {
        m_state.raiseContactGeneration(contactId);
        m_hooks.withdrawIntroductions(contactId);
        m_state.consentDeadlines.erase(contactId);
        if (const std::string* fingerprint = m_state.knownIdentities.value().find(contactId)) {
            // Started now but awaited last, so a slow withdrawal does not delay the announcement.
            withdrawal = SharedResult<void>::fromTask(m_hooks.withdrawDeferredPrekeys(*fingerprint));
        }
        m_requests.signalPairingSlot();
        m_hooks.unregisterConnection(contactId);
        m_hooks.closeDirectSessions(contactId, kRecognitionPermissionRevoked);
    }
    co_await m_hooks.setDiscoveryRecognition(contactId, enabled);
    co_await m_hooks.announceProfile();
    co_await m_hooks.refreshPeers();
    if (withdrawal) co_await *withdrawal;
}

// Refuses a request that was not made for verification alone, which keeps this path from standing
// in for consent.
QCoro::Task<void> confirmVerification(PeerConnectionRequest& request) {
    if (!request.fields().verificationOnly) throw StateError(kVerificationUnavailableBeforeConsent);
    co_await request.verify();
}

}  // namespace ulvox::transport
