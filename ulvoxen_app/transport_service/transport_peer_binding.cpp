/*
 * Each call locks the weak pointer into a local shared pointer, forwards to the service, and
 * reduces what comes back to ids and names. The coroutine methods keep that local in their frame,
 * so the service stays alive until the awaited work has ended, even when its last other owner lets
 * go meanwhile. Queries never throw for a missing service.
 */
#include "ulvoxen_app/transport_service/transport_peer_binding.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

void TransportPeerBinding::allowRequestedPeer(const std::string& deviceId) {
    if (const auto service = m_service.lock()) service->allowRequestedPeer(deviceId);
}

bool TransportPeerBinding::canRequestPeer(const std::string& deviceId) const {
    const auto service = m_service.lock();
    return service && service->canRequestPeer(deviceId);
}

// The id is taken by value because the coroutine may outlive the caller's string.
QCoro::Task<void> TransportPeerBinding::requestPeer(std::string deviceId) {
    const auto service = m_service.lock();
    if (!service) co_return;
    auto requesting = service->requestPeer(std::move(deviceId));
    co_await requesting;
}

QCoro::Task<bool> TransportPeerBinding::connect(std::string address) {
    const auto service = m_service.lock();
    if (!service) co_return false;
    auto connecting = service->connect(std::move(address));
    co_return co_await connecting;
}

QCoro::Task<void> TransportPeerBinding::disconnect(std::string endpointId) {
    const auto service = m_service.lock();
    if (!service) co_return;
    auto disconnecting = service->disconnect(std::move(endpointId));
    co_await disconnecting;
}

bool TransportPeerBinding::isSecureEndpoint(const std::string& endpointId) const {
    const auto service = m_service.lock();
    return service && service->isSecureEndpoint(endpointId);
}

std::vector<NamedContact> TransportPeerBinding::contactIdentityChangeNotices() const {
    std::vector<NamedContact> contacts;
    const auto service = m_service.lock();
    if (!service) return contacts;
    for (const IdentityChangeNotice& notice : service->contactTrust().identityChanges().contactIdentityChangeNotices()) {
        // A notice may be empty and is then skipped, so the result can be shorter than the
        // service's list; the order of the rest is kept.
        if (notice) contacts.push_back({notice->contactId, notice->contactName});
    }
    return contacts;
}

std::vector<NamedContact> TransportPeerBinding::introducedContactProfiles() const {
    std::vector<NamedContact> contacts;
    const auto service = m_service.lock();
    if (!service) return contacts;
    for (const PeerProfile& profile : service->introducedContactProfiles()) contacts.push_back({profile.id, profile.name});
    return contacts;
}

std::set<std::string> TransportPeerBinding::knownContactIds() const {
    std::set<std::string> ids;
    const auto service = m_service.lock();
    if (!service) return ids;
    // contactBook() throws StateError until initialize() has built the book. Just that type is
    // caught, so a different failure still reaches the caller instead of looking like an empty
    // contact list.
    try {
        for (const PeerProfile& contact : service->contactBook().knownContacts()) ids.insert(contact.id);
    } catch (const StateError&) {
        // Not initialized: no contact yet.
    }
    return ids;
}

bool TransportPeerBinding::isKnownContact(const std::string& deviceId) const {
    const auto service = m_service.lock();
    if (!service) return false;
    // The same early stage as in knownContactIds(): asking before the book exists gives false,
    // which agrees with the empty set returned there.
    try {
        return service->contactBook().isKnownContact(deviceId);
    } catch (const StateError&) {
        // Not initialized: no contact yet.
        return false;
    }
}

}  // namespace ulvox::transport
