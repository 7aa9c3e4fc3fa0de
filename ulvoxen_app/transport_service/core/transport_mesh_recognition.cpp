/*
 * Takes a snapshot of the mesh peer table, newest presence first, and has the discovery identity
 * store the presence of each routed peer that the contact book recognises. m_remembered carries
 * the results from pass to pass, so a presence that is unchanged and still bound costs no
 * recognition. The life port is asked again before each peer, because the transport may close
 * while a write is awaited.
 */
#include "ulvoxen_app/transport_service/core/transport_mesh_recognition.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

TransportMeshRecognition::TransportMeshRecognition(Ports ports) : m_ports(ports) {}

TransportMeshRecognition::~TransportMeshRecognition() = default;

QCoro::Task<void> TransportMeshRecognition::rememberRoutedContacts() {
    if (m_ports.life.closed()) co_return;
    MeshRouter& mesh = m_ports.mesh.mesh();
    // A snapshot: the table changes while the writes are awaited.
    std::vector<std::pair<std::string, MeshPeer>> peers;
    for (const auto& [id, peer] : mesh.routes().peers()) peers.emplace_back(id, peer);
    // Only the first presence of a contact gets past `handled`, so the order decides which one is
    // written: of two seen at 10 and 20, the one at 20.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const auto& a, const auto& b) { return a.second.observedAt > b.second.observedAt; });
    std::erase_if(m_remembered, [&mesh](const auto& item) { return !mesh.routes().peers().contains(item.first); });
    std::set<std::string> handled;
    for (const auto& [id, peer] : peers) {
        if (m_ports.life.closed()) co_return;
        if (!mesh.hasRoute(id)) continue;
        // Recognising a presence tries every contact's secret on each of its
        // tags; a route change recognises the same presences again and
        // again, so one already remembered and still bound is passed by.
        if (const auto found = m_remembered.find(id); found != m_remembered.end()) {
            const Remembered& known = found->second;
            if (known.alias == peer.profile.id && known.recognition == peer.profile.recognition &&
                m_ports.contacts.discoveryIdentity().authenticated(known.alias)) {
                handled.insert(known.contact);
                continue;
            }
            // The alias, the tags or the binding changed. The stale entry goes first, so a failed
            // write below leaves none behind.
            m_remembered.erase(found);
        }
        const auto contact = m_ports.contacts.contactBook().recognized(peer.profile);
        // The contact is marked before the write. If that write fails, its older presences are
        // skipped in this pass, and the next pass tries again because m_remembered got no entry.
        if (!contact || !handled.insert(contact->id).second) continue;
        std::string failure;
        try {
            auto remembering = m_ports.contacts.discoveryIdentity().rememberRecognized(peer.profile);
            co_await remembering;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure.empty()) {
            m_remembered.insert_or_assign(id, Remembered{peer.profile.id, peer.profile.recognition, contact->id});
            continue;
        }
        if (const auto& logging = m_ports.dependencies.logging) {
            logging->logger().warning("Recognised mesh peer not remembered: " + failure);
        }
    }
}

}  // namespace ulvox::transport
