// How private rooms join the transport: the store start-up opens over the
// history database (registering its erasure of room texts with the
// database), the service built over that store for an account, and the
// feature's entry in the transport's feature registration. Rooms carry no
// private wire type of their own: their frames arrive as the mesh's room
// frames, which the transport hands to the service.
#pragma once

#include <memory>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {
class DatabaseService;
}

namespace ulvox::rooms {

// None without a database or an account.
std::shared_ptr<transport::TransportPrivateRoomStore> historyPrivateRoomStore(DatabaseService* database,
                                                                             std::string account,
                                                                             ProtocolClockFunction clock);

// The transport's factory: a service over a store historyPrivateRoomStore
// made for the same account; none otherwise.
std::shared_ptr<PrivateRoomService> privateRoomServiceFor(std::string account,
                                                          std::shared_ptr<transport::TransportPrivateRoomStore> store,
                                                          PrivateRoomHooks hooks);

class PrivateRoomFeature final : public transport::TransportFeature {
public:
    transport::FeatureRegistration registration() override { return {"privateRooms", {}}; }
};

}  // namespace ulvox::rooms
