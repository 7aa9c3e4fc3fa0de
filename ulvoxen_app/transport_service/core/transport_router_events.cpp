/*
 * Builds the callback table a mesh router is constructed with and handles what the router reports
 * back. Questions from the router are answered from the ports at the moment they are asked, so the
 * answers follow the current contacts, profile, addresses and beacon. Reports of failed links and
 * accepted custody go to two private handlers, which start their slow work on the lifecycle's
 * tasks instead of making the router wait. The callbacks point back into this object and its
 * ports, so both must outlive whatever holds the table.
 */
#include "ulvoxen_app/transport_service/core/transport_router_events.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_receiver.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::transport {

TransportRouterEvents::TransportRouterEvents(Ports ports) : m_ports(std::move(ports)) {}

MeshRouterCallbacks TransportRouterEvents::callbacks() {
    MeshRouterCallbacks callbacks;
    callbacks.aliasRecipient = [this](const std::string& alias) -> std::shared_ptr<const MeshIdentity> {
        return m_ports.contacts.discoveryIdentity().keyring().recipient(alias);
    };
    // Answers with the id of the contact the book matches to the profile, which need not be the id
    // in the profile; no match gives no answer.
    callbacks.recognizedPeer = [this](const PeerProfile& profile) -> std::optional<std::string> {
        const auto recognized = m_ports.contacts.contactBook().recognized(profile);
        if (!recognized) return std::nullopt;
        return recognized->id;
    };
    callbacks.publicProfile = [this] { return m_ports.publicProfile(); };
    callbacks.addresses = [this] {
        std::vector<std::string> addresses;
        for (const QString& address : m_ports.lanPeers.hostAddresses()) addresses.push_back(address.toStdString());
        return addresses;
    };
    callbacks.noticeRevision = [this] { return m_ports.noticeRevision(); };
    // With no public area registered the answer is false. Otherwise the area must both permit
    // voice and have it active.
    callbacks.areaVoiceEnabled = [this] {
        const PublicAreaPort* area = publicArea();
        return area != nullptr && area->areaVoicePermitted() && area->areaVoiceActive();
    };
    callbacks.currentLimitedOwner = [this]() -> MeshLimitedOwner {
        const std::shared_ptr<BeaconMode> beacon = m_ports.dependencies.login->beaconMode();
        // Null means there is no limited owner. This test comes first, so once the login's beacon
        // mode allows ordinary traffic, a beacon that is still running is not reported as owner.
        if (!beacon || beacon->allowsOrdinary()) return nullptr;
        // The running beacon owns what is sent in limited mode, so a beacon
        // that replaces it (or its stop) ends what it left in flight.
        if (MeshLimitedOwner running = m_ports.runningBeacon()) return running;
        // With no beacon running, the beacon mode object itself stands as owner, so the answer is
        // not null while ordinary traffic is disallowed.
        return beacon;
    };
    callbacks.onLinkFailed = [this](const std::string& linkId) { handleLinkFailed(linkId); };
    callbacks.onData = [receiver = &m_ports.meshReceiver](MeshPeer peer, Bytes bytes) {
        return receiver->onMeshData(std::move(peer), std::move(bytes));
    };
    // The block check uses the author id that the area derives from the peer id, so a block placed
    // on the area author also silences that peer's talkie signals. The observation itself carries
    // the plain peer id and name.
    callbacks.onTalkieFloor = [this](const PeerProfile& peer, const TalkieFloorSignal& signal) {
        const PublicAreaPort* area = publicArea();
        if (m_ports.life.closed() || area == nullptr || !area->areaVoicePermitted()) return;
        const std::string author = area->areaAuthorId(peer.id);
        ContactBook* book = m_ports.contactBook();
        if (book != nullptr && book->blocked(author)) return;
        m_ports.talkieFloorObserved(TalkieFloorObservation{"public", peer.id, peer.name, signal});
    };
    callbacks.onPrivateRoom = [this](PrivateRoomMeshKind kind, Bytes data, ProtocolTime time,
                                     MeshCurrency current) -> QCoro::Task<void> {
        // A packet whose currency has already lapsed is dropped before the receiver sees it. The
        // same check is then handed on, so the receiver can ask again after its own waits.
        if (current && !current()) co_return;
        if (!receivePrivateRoom) co_return;
        auto receiving = receivePrivateRoom(kind, std::move(data), time, std::move(current));
        co_await receiving;
    };
    callbacks.onCustodyAccepted = [this](const std::string& frameId, const std::optional<std::string>& messageId,
                                         std::size_t count) { handleCustodyAccepted(frameId, messageId, count); };
    callbacks.onAreaPost = [this](AreaPost post) -> QCoro::Task<void> {
        if (PublicAreaPort* area = publicArea()) area->receiveArea(std::move(post), true);
        co_return;
    };
    // The clock is fetched once, here, and the callback shares its ownership. It must therefore
    // exist before the table is built, and a clock set later is not picked up.
    callbacks.now = [clock = m_ports.clock()] { return clock->now(); };
    return callbacks;
}

// Looked up anew on each call and not cached, because the area can register or leave while the
// router runs; callers must handle null.
PublicAreaPort* TransportRouterEvents::publicArea() const { return m_ports.features.find<PublicAreaPort>(); }

// The prefix of the link id selects the teardown. A "ble:" id goes whole to the Bluetooth
// transport, a "radio:" id loses its six-character prefix, so "radio:ab12" removes endpoint
// "ab12", and any other id is looked up as a direct session. An id that matches no session is
// ignored.
void TransportRouterEvents::handleLinkFailed(const std::string& linkId) {
    if (linkId.starts_with("ble:")) {
        if (BleMeshTransport* ble = m_ports.links.ble()) {
            try {
                ble->disconnectLink(linkId);
            } catch (const std::exception& error) {
                m_ports.warn(std::string("Bluetooth link could not be disconnected: ") + error.what());
            }
        }
        return;
    }
    if (linkId.starts_with("radio:")) {
        if (m_ports.links.removeNearbyEndpoint) m_ports.links.removeNearbyEndpoint(linkId.substr(6));
        return;
    }
    SecureSession* session = m_ports.links.session(linkId);
    if (session == nullptr) return;
    // The session may be deleted before the task runs, so the task holds a guarded pointer and
    // ends quietly when it has become null.
    QPointer<SecureSession> guarded(session);
    m_ports.life.lifecycle().tasks().start([this, guarded]() -> QCoro::Task<void> {
        if (guarded.isNull()) co_return;
        try {
            auto closing = guarded->close(kLinkStoppedResponding);
            co_await closing;
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Session could not be closed: ") + error.what());
        }
    });
}

// A message id decides who records the count. With id "m1" and count 3 the acceptance recorder
// gets "m1" and 3, and the frame id is unused; without a message id the frame id names an area
// post and the public area records the count. Nothing is recorded once the transport is closed.
void TransportRouterEvents::handleCustodyAccepted(const std::string& frameId,
                                                  const std::optional<std::string>& messageId, std::size_t count) {
    if (m_ports.life.closed()) return;
    if (messageId) {
        if (!m_ports.dependencies.recordRelayAcceptance) return;
        // The recorder and the id are copied into the task, since the reference parameters may be
        // gone by the time it resumes.
        auto record = m_ports.dependencies.recordRelayAcceptance;
        m_ports.life.lifecycle().tasks().start([record, id = *messageId, count]() -> QCoro::Task<void> {
            auto recording = record(id, count);
            co_await recording;
        });
        return;
    }
    PublicAreaPort* area = publicArea();
    if (area == nullptr) return;
    area->recordAreaRelayCount(frameId, static_cast<std::int64_t>(count), m_ports.mesh.mesh().publicHistory());
}

}  // namespace ulvox::transport
