/*
 * Records whether an account has stored private rooms, from a listing of that account's own
 * namespace.
 */
#include "ulvoxen_app/standins/private_room_standins.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

FeaturePrivateRoomStore::FeaturePrivateRoomStore(DatabaseService& database, std::string account)
    : m_database(database), m_account(std::move(account)) {
    if (m_account.empty()) throw ArgumentError("Missing private room account");
}

QCoro::Task<void> FeaturePrivateRoomStore::readInitialPresence(std::function<bool()> current) {
    if (current && !current()) co_return;
    FeatureStore store(m_database);
    auto listing = store.list(kPrivateRoomNamespacePrefix + m_account);
    const std::vector<FeatureRecord> rooms = co_await listing;
    // The condition may have changed while the listing was awaited, so it is asked again; a stale
    // result is dropped and m_holdsRooms keeps its value. An empty function counts as current.
    if (current && !current()) co_return;
    m_holdsRooms = !rooms.empty();
}

std::shared_ptr<transport::TransportPrivateRoomStore> featurePrivateRoomStore(DatabaseService* database,
                                                                             std::string account,
                                                                             ProtocolClockFunction) {
    // A missing database or account gives null here, so the constructor's ArgumentError is not
    // reached through this factory.
    if (!database || account.empty()) return nullptr;
    return std::make_shared<FeaturePrivateRoomStore>(*database, std::move(account));
}

}  // namespace ulvox
