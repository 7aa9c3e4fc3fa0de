// The private room store as start-up opens it until private rooms exist:
// it reads once, over the history database, whether this device keeps any
// room of the account (the feature records of the account's room
// namespace), and keeps nothing else. No room service is built over it, so
// private rooms stay unavailable and their screens have no entry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox {

class DatabaseService;

inline constexpr const char* kPrivateRoomNamespacePrefix = "private_room_v1:";

class FeaturePrivateRoomStore final : public transport::TransportPrivateRoomStore {
public:
    // ArgumentError "Missing private room account" without an account.
    FeaturePrivateRoomStore(DatabaseService& database, std::string account);

    QCoro::Task<void> readInitialPresence(std::function<bool()> current) override;

    const std::string& account() const { return m_account; }
    // None before the read finished.
    std::optional<bool> holdsRooms() const { return m_holdsRooms; }

private:
    DatabaseService& m_database;
    std::string m_account;
    std::optional<bool> m_holdsRooms;
};

// The graph's binding: none without a history database.
std::shared_ptr<transport::TransportPrivateRoomStore> featurePrivateRoomStore(DatabaseService* database,
                                                                             std::string account,
                                                                             ProtocolClockFunction now);

}  // namespace ulvox
