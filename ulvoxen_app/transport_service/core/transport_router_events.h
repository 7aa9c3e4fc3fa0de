// TransportRouterEvents: what the mesh router asks of the transport and
// tells it: the callbacks the router is built with (aliases, recognized
// peers, the public profile and addresses, the notice revision, the area
// voice, the limited owner, time), and the handling of what it reports: a
// failed link is disconnected or closed, a relay's custody of a message or
// of an own area post is recorded, a talkie floor is observed, data goes to
// the mesh receiver, public posts go to the public area registered on the
// feature registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"

namespace ulvox {

struct AreaPost;
class ContactBook;
class ProtocolClock;
struct MeshRouterCallbacks;

namespace transport {

class TransportContactsPort;
struct TransportDependencies;
class TransportDirectLinks;
class TransportFeatures;
class PublicAreaPort;
class TransportGroups;
class TransportLanPeers;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshReceiver;

class TransportRouterEvents {
public:
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& links;
        TransportLanPeers& lanPeers;
        TransportGroups& groups;
        TransportMeshReceiver& meshReceiver;
        // Late members: null before the service's initialisation.
        std::function<ContactBook*()> contactBook;
        std::function<std::shared_ptr<ProtocolClock>()> clock;
        std::function<PeerProfile()> publicProfile;
        std::function<std::optional<std::int64_t>()> noticeRevision;
        std::function<void(const std::string&)> warn;
        std::function<void(TalkieFloorObservation)> talkieFloorObserved;
        // The finding beacon of beacon Bluetooth while one runs, else null.
        std::function<std::shared_ptr<const void>()> runningBeacon;
        // Where the public area's board registers (PublicAreaPort): the
        // router's posts, custody counts and area voice go to it.
        const TransportFeatures& features;
    };

    explicit TransportRouterEvents(Ports ports);

    // The callbacks of the router; built once the clock exists.
    MeshRouterCallbacks callbacks();

    // Takes every private-room packet the caller still admits; absent, the
    // packet is dropped.
    std::function<QCoro::Task<void>(PrivateRoomMeshKind, Bytes, ProtocolTime, MeshCurrency)> receivePrivateRoom;

private:
    // The registered public area, or none.
    PublicAreaPort* publicArea() const;
    void handleLinkFailed(const std::string& linkId);
    void handleCustodyAccepted(const std::string& frameId, const std::optional<std::string>& messageId,
                               std::size_t count);

    Ports m_ports;
};

}  // namespace transport
}  // namespace ulvox
