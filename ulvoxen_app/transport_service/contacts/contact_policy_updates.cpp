/*
 * Applies a change of contact policy to what is already running. The pass is reached through a
 * life hook that the constructor installs, and its first part runs synchronously: it ends identity
 * changes and the in-person addition, then goes through pairings, known contacts, direct sessions
 * and discovered devices and drops what is not permitted. Closings that take time are collected as
 * shared results and handed to a queued follow-up. That follow-up waits for them before it
 * announces the profile and refreshes the peers, so the pass may return while sessions are still
 * closing.
 */
#include "ulvoxen_app/transport_service/contacts/contact_policy_updates.h"

#include <exception>
#include <utility>
#include <vector>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// A declined session does not count as connected here, even while its state still says so.
bool policyConnected(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

// Still a wave: sociable, neither connected nor closed, with a band on
// either side or no pairing code yet.
bool policyWavePhase(const SecureSession& session) {
    // With a ready code and no band on either side, the session has left the wave phase; a band on
    // one side is enough to keep it there.
    return session.supportsSociable() && !policyConnected(session) &&
           session.state() != SessionState::closed &&
           (session.localWaveBand() || session.peerWaveBand() || !session.readyCode());
}

// The peer a connected session authenticated, none before.
std::optional<std::string> policyAuthenticatedPeer(const SecureSession& session) {
    // A profile seen before the connected state is ignored, so an identity that is merely
    // announced is not taken for the authenticated peer.
    if (session.state() != SessionState::connected || !session.peerProfile()) return std::nullopt;
    return session.peerProfile()->id;
}

// Waits for all operations even when one fails, then rethrows the first failure in list order. If
// the second and third of three fail, the third is still awaited and the second's exception is
// thrown. An empty list completes without waiting.
QCoro::Task<void> policyAwaitAll(std::vector<SharedResult<void>> pending) {
    std::exception_ptr failure;
    for (auto& operation : pending) {
        try {
            co_await operation;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

ContactPolicyUpdates::ContactPolicyUpdates(Ports ports) : m_ports(ports) {
    m_ports.lifeHooks.queueContactPolicyUpdate = [this] { queueContactPolicyUpdate(); };
}

ContactPolicyUpdates::~ContactPolicyUpdates() {
    *m_alive = false;
    contactPolicyUpdates.close("Contact policy updates closed");
}

// Yields the current policy revision while contacts are unrestricted and the login can
// communicate, else none. A missing access service counts as restricted, and a missing login as
// unable to communicate.
std::optional<std::int64_t> ContactPolicyUpdates::noticePolicyRevision() const {
    if (m_ports.life.closed()) return std::nullopt;
    const auto& access = m_ports.dependencies.contactAccess;
    if (!access || access->restricted.value()) return std::nullopt;
    const auto& login = m_ports.dependencies.login;
    if (!login || !login->canCommunicate()) return std::nullopt;
    return m_ports.life.lifecycle().contactPolicyRevision;
}

void ContactPolicyUpdates::queueContactPolicyUpdate() {
    if (m_ports.life.closed()) return;
    TransportLifeHooks& life = m_ports.lifeHooks;
    // 1
    life.retireContactIdentityChanges();
    // 2
    m_ports.inPerson.endInPersonAddition();
    // 3
    std::vector<SharedResult<void>> pending;
    pending.push_back(SharedResult<void>::fromTask(life.closeGatherings()));
    pending.push_back(SharedResult<void>::fromTask(life.refreshFastLaneAccess()));
    // 4
    TransportSociable& sociable = m_ports.sociable;
    PairingRequests& requests = m_ports.requests;
    // A copy, so removing requests or retiring waves inside the loop cannot invalidate the
    // iteration.
    const auto pairings = m_ports.meshPairing.pairingSessions;
    for (const auto& [alias, session] : pairings) {
        if (!session) continue;
        // Three outcomes: a wave is retired and its end awaited later, another unfinished or
        // declined pairing loses its request at once, and a connected one is left alone.
        if (policyWavePhase(*session)) {
            pending.push_back(sociable.retireWaveRequest(*session));
        } else if (!policyConnected(*session)) {
            requests.removeRequest(alias);
        }
    }
    // 5
    ContactState& state = m_ports.contacts.contactState();
    ContactBook& book = m_ports.contacts.contactBook();
    DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    const auto& blacklist = m_ports.dependencies.blacklist;
    const ContactFingerprints known = state.knownIdentities.value();
    // Read once, so the deadlines of all contacts are measured against the same instant.
    const ProtocolTime now = m_ports.life.now();
    for (const std::string& contactId : known.ids()) {
        const bool blacklisted = blacklist && blacklist->isBlacklisted(contactId);
        // Being on the blacklist is enough to cut a contact off, even if the book would permit it.
        if (!book.contactPermitted(contactId) || blacklisted) {
            state.raiseContactGeneration(contactId);
            state.raiseConversationRevision(contactId);
            // Deferred deliveries are withdrawn by fingerprint, not by contact id, hence the
            // lookup in the snapshot.
            if (const std::string* fingerprint = known.find(contactId)) {
                pending.push_back(m_ports.deferredDelivery.withdraw(*fingerprint));
            }
            state.consentDeadlines.erase(contactId);
            const auto& connections = m_ports.dependencies.connections;
            if (const auto registry = connections ? connections() : nullptr) {
                pending.push_back(SharedResult<void>::fromTask(registry->unregisterConnection(contactId)));
            }
            pending.push_back(SharedResult<void>::fromTask(
                m_ports.meshPrivate.closeMeshPrivate(contactId, kContactPermissionRequired)));
            // Skips the renewal below, which could otherwise restore the consent deadline just
            // erased.
            continue;
        }
        const auto deadline = discovery.recognitionDeadline(contactId);
        // The comparison is strict: a deadline equal to now has passed. A contact that fails this
        // test keeps whatever consent deadline it already had.
        if (deadline && now < *deadline && discovery.allowsRecognition(contactId)) {
            state.consentDeadlines.insert_or_assign(contactId, *deadline);
        }
    }
    // 6
    TransportDirectSessions& direct = m_ports.directSessions;
    for (const std::string& endpointId : direct.endpointIds()) {
        SecureSession* session = direct.session(endpointId);
        // An endpoint listed a moment ago may have no session, so the lookup is checked.
        if (session == nullptr) continue;
        const auto peer = policyAuthenticatedPeer(*session);
        // A session still in its handshake has no authenticated peer and so is not permitted;
        // unless it is a wave, it is closed below.
        const bool permitted =
            session->state() == SessionState::connected && !session->declined() && peer && book.contactPermitted(*peer);
        if (permitted) continue;
        if (policyWavePhase(*session)) {
            pending.push_back(sociable.retireWaveRequest(*session));
        } else {
            pending.push_back(session->close(kContactPermissionRequired));
        }
    }
    // 7
    const auto& access = m_ports.dependencies.contactAccess;
    // Without an access service the restricted rule applies. Of five discovered devices with two
    // known identities, three are removed and the two are written back; if nothing was removed,
    // the list is not set again.
    if (!access || access->restricted.value()) {
        const auto& devices = m_ports.dependencies.devices;
        if (const auto people = devices ? devices() : nullptr) {
            auto listed = people->discoveredDevices();
            const auto removed =
                std::erase_if(listed, [&book](const Device& device) { return !book.hasKnownIdentity(device.id); });
            if (removed > 0) people->setDiscoveredDevices(std::move(listed));
        }
    }
    // 8
    (void)contactPolicyUpdates.run(
        [this, pending = std::move(pending)]() mutable { return followUp(std::move(pending), m_alive); });
}

// Takes the liveness token weakly and by value, so the coroutine can tell after each wait whether
// the object is gone without keeping the token alive itself.
QCoro::Task<void> ContactPolicyUpdates::followUp(std::vector<SharedResult<void>> pending, std::weak_ptr<bool> alive) {
    try {
        // A failed closing is rethrown here after the others have finished, and then both the
        // announcement and the refresh are skipped.
        auto waiting = policyAwaitAll(std::move(pending));
        co_await std::move(waiting);
        // The token must be tested first, since reading the ports of a destroyed object would be
        // invalid.
        if (alive.expired() || m_ports.life.closed()) co_return;
        auto announcing = m_ports.lanDiscovery.announceProfile();
        co_await announcing;
        if (alive.expired()) co_return;
        auto refreshing = m_ports.lifeHooks.refreshPeers();
        co_await refreshing;
    } catch (...) {
        // The logger is reached through the ports too, so the same test comes before the warning.
        // Failures end here and do not reach the queue.
        if (alive.expired()) co_return;
        if (const auto& logging = m_ports.dependencies.logging) {
            logging->logger().warning("Contact policy update failed: " + describeException(std::current_exception()));
        }
    }
}

}  // namespace ulvox::transport
