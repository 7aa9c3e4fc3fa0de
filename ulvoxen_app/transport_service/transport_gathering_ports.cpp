/*
 * Connects the gathering companion and the transport service in both directions through small
 * lambdas. The two bind functions fill the ports through which gatherings read profiles, contacts,
 * pairing counts and LAN state. The attach function goes the other way and gives LAN discovery
 * hooks that answer from the gatherings. The lambdas hold plain pointers and own nothing, so both
 * objects must outlive the last call.
 */
#include "ulvoxen_app/transport_service/transport_gathering_ports.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

void bindGatheringExchangePorts(TransportGatherings::Ports& ports, TransportService& service) {
    // The lambdas copy this pointer and look up the service's parts when called, not at binding,
    // so each call sees the state of that moment.
    TransportService* s = &service;
    ports.localProfile = [s] { return s->localProfile(); };
    ports.discoveryGeneration = [s] { return s->discoveryIdentity().keyring().generation(); };
    // The profile a pairing session announces: with the gathering tags.
    ports.publicProfile = [s] { return s->meshPairing().publicProfile(); };
    // Only the verification part of the contact's revision is passed on, so a change elsewhere in
    // the revision does not show here.
    ports.verification = [s](const std::string& id) {
        return static_cast<std::int64_t>(s->contactState().revision(id).verification);
    };
    // Searches the known contacts in order and gives the first whose id matches, or nullopt when
    // there is none.
    ports.knownContact = [s](const std::string& id) -> std::optional<PeerProfile> {
        for (PeerProfile& contact : s->contactBook().knownContacts()) {
            if (contact.id == id) return std::move(contact);
        }
        return std::nullopt;
    };
    // Every pairing the transport counts: mesh pairings, awaited invites,
    // sociable set-ups and the gathering exchanges themselves.
    ports.pendingPairings = [s] { return s->pairing().requests().pendingPairingCount(); };
    ports.retireSession = [s](const std::string& id) { s->meshPairing().retireSession(id); };
    ports.slotFreed = [s] { s->pairing().requests().signalPairingSlot(); };
}

void bindGatheringLanPorts(TransportGatherings::Ports& ports, TransportService& service) {
    TransportService* s = &service;
    ports.lan = [s] { return s->lanPeers().lanTransport(); };
    ports.lanHosting = [s] { return s->lanPeers().lanHosting(); };
    ports.disconnected = [s](const std::string& id) { return s->directSessions().declinedPeers.contains(id); };
    ports.lanServices = [s] { return s->lanDiscovery().services(); };
}

void attachGatheringLanRoutes(TransportGatherings& gatherings, TransportService& service) {
    TransportGatherings* g = &gatherings;
    TransportService* s = &service;
    // Unlike the ports above, this reaches into the service at once, so LAN discovery must already
    // exist when the routes are attached.
    TransportLanDiscovery& discovery = service.lanDiscovery();
    // Retiring has no availability check, while refreshing below does: old routes can still be
    // cleared once new ones are no longer allowed.
    discovery.retireFixedGroupLanRoutes = [g] { g->lanRoutes().retireObsolete(); };
    discovery.refreshFixedGroupLan = [g](const LanServiceRecord& record, const PeerProfile& profile) {
        if (g->lanRoutes().available()) g->lanRoutes().refresh(record, profile);
    };
    // Edits the caller's list in place. While the group engine is not ready the list is left
    // exactly as it came.
    discovery.adjustLanRecognition = [g, s](std::vector<std::string>& recognition) {
        const PairingNeighbourPorts& neighbours = s->meshPairing().neighbours;
        if (!neighbours.groupEngineReady()) return;
        const std::string alias = s->discoveryIdentity().keyring().current()->id();
        // Both tag lists are fetched for the same alias, read from the current discovery key on
        // this call, and availability is passed beside them.
        FixedGroupLanTransport::adjustRecognition(recognition, g->lanRoutes().available(),
                                                  neighbours.gatheringRecognitionTags(alias, true),
                                                  neighbours.gatheringRecognitionTags(alias, false));
    };
}

}  // namespace ulvox::transport
