// DeviceService: which old device identifier now stands for which new one.
// A nearby device may first be known under a temporary identifier; the
// mappings live in their own small database, "device_mapping.db", beside the
// history database, and every identifier resolves through the chain of
// active mappings to the current one. Only a platform with a Nearby
// connections handle (Android) keeps mappings: elsewhere the database is
// never opened, every identifier resolves to itself and asking for the
// handle fails.
//
// The mapping file is a connection of the history's storage worker: it is
// opened, and its table created, on the worker, and every write is a job of
// that connection (an in-memory history keeps the table itself, written by
// jobs of the history connection). Database failures never escape: they are
// logged and leave the in-memory mappings as they were. The history database
// must be open (awaited DatabaseService::open()) before create(), and must
// outlive the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class DatabaseService;
class LoggingService;
class Logger;
class SqlDatabase;
class StorageConnection;

// The platform's Nearby connections handle (transport/nearby/
// nearby_connections.h); only Android has one.
class NearbyConnections;

struct DeviceServiceOptions {
    // None on every platform but Android.
    std::shared_ptr<NearbyConnections> nearby{};
    // Gives the logger; must not be null.
    std::shared_ptr<LoggingService> logging{};
    // The history database's service, next to whose file the mapping
    // database lies; must not be null while a Nearby handle is given.
    DatabaseService* database = nullptr;
    // The identifier of the transport service's mesh identity.
    std::function<std::string()> ownDeviceId{};
    // The local wall clock, for mapping dates.
    ProtocolClockFunction wallClock = &ProtocolClock::systemWallClock;
};

class DeviceService {
public:
    static constexpr const char* kDatabaseName = "device_mapping.db";
    static constexpr const char* kNearbyUnsupported = "Nearby requires Android";

    // Builds and initializes the service: the mapping database is opened
    // only when a Nearby handle is present. Ready when it completes.
    static QCoro::Task<std::unique_ptr<DeviceService>> create(DeviceServiceOptions options);

    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;
    ~DeviceService();

    // The current identifier for id, through the chain of active mappings
    // (in memory only; a cycle ends at the first identifier met twice).
    std::string resolveDeviceId(const std::string& id) const;
    // Records old -> new as the one active mapping of old.
    QCoro::Task<void> updateDeviceIdMapping(std::string oldId, std::string newId);
    // Retires every mapping of old.
    QCoro::Task<void> deactivateMapping(std::string oldId);

    // The own device identifier.
    std::string deviceId() const;
    // UnsupportedError "Nearby requires Android" without a handle.
    NearbyConnections& nearby() const;
    bool isReady() const { return m_ready; }

    // Closes the mapping database when this service opened it itself (its
    // running job ends first); a table kept in an in-memory history database
    // stays. Destroying the service begins the same closing.
    QCoro::Task<void> dispose();

    bool ownsDatabase() const { return m_connection != nullptr; }
    bool hasDatabase() const { return m_connection != nullptr || m_inHistory; }
    // The active mappings, old -> new.
    const std::map<std::string, std::string>& mappings() const { return m_mappings; }

private:
    explicit DeviceService(DeviceServiceOptions options);

    Logger& logger() const;
    QCoro::Task<void> openMappingDatabase();
    QCoro::Task<void> loadMappings();
    // Opens the mapping database when it is not open yet. StateError "Device
    // mapping database unavailable" when it cannot be.
    QCoro::Task<void> requireMappingDatabase();
    // Runs a job on the mapping database's connection.
    template <typename Job>
    QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> runMapping(Job job);

    DeviceServiceOptions m_options;
    // The connection of device_mapping.db, or null.
    std::shared_ptr<StorageConnection> m_connection;
    // The table lives in the in-memory history database.
    bool m_inHistory = false;
    std::map<std::string, std::string> m_mappings;
    bool m_ready = false;
};

}  // namespace ulvox
