/*
 * Opens the room store for an account and builds the room service over it, answering null at
 * either step when a part is missing or does not fit. The store has to exist first, since the
 * service is tied to the account that store was opened with.
 */
#include "ulvoxen_app/rooms/private_room_feature.h"

#include <utility>

#include "ulvoxen_app/rooms/private_room_runtime.h"
#include "ulvoxen_app/rooms/private_room_store.h"

namespace ulvox::rooms {

std::shared_ptr<transport::TransportPrivateRoomStore> historyPrivateRoomStore(DatabaseService* database,
                                                                             std::string account,
                                                                             ProtocolClockFunction clock) {
    if (database == nullptr || account.empty()) return nullptr;
    PrivateRoomStore::registerEraser(*database);
    return std::make_shared<PrivateRoomStore>(*database, std::move(account), std::move(clock));
}

std::shared_ptr<PrivateRoomService> privateRoomServiceFor(std::string account,
                                                          std::shared_ptr<transport::TransportPrivateRoomStore> store,
                                                          PrivateRoomHooks hooks) {
    // The cast also gives null for a null store, so one test covers both cases.
    const auto* rooms = dynamic_cast<const PrivateRoomStore*>(store.get());
    if (rooms == nullptr || rooms->account() != account) return nullptr;
    return makePrivateRoomService(std::move(store), std::move(hooks));
}

}  // namespace ulvox::rooms
