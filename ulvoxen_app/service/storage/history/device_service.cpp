/*
 * Remembers which device id replaced which, so that an outdated id can be followed to its current
 * one. The active pairs are held in m_mappings and stored in an SQLite table, which lives in a
 * file beside the history database or, for an in-memory history, in that database itself. Lookups
 * read only the map; changes write the table first and then the map. The table is opened on
 * creation when the nearby option is set, and a later write tries again if that failed. Database
 * errors are logged on these paths and do not reach the caller.
 */
#include "ulvoxen_app/service/storage/history/device_service.h"

#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/service/logging/logging_service.h"
#include "ulvoxen_app/service/storage/history/database_service.h"
#include "ulvoxen_app/service/storage/sql/sql_database.h"
#include "ulvoxen_app/service/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kInMemoryPath = ":memory:";
// Counted separately from the version of the history database. A new file reports 0, which is
// below 1, so its table and indexes get created.
constexpr std::int64_t kSchemaVersion = 1;

// Retired pairs stay as rows with is_active = 0. Ids only grow, so ordering by id is ordering by
// insertion.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS device_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "old_device_id TEXT NOT NULL, new_device_id TEXT NOT NULL, mapping_date TEXT NOT NULL, "
    "is_active INTEGER DEFAULT 1)";
constexpr const char* kCreateOldIndex =
    "CREATE INDEX IF NOT EXISTS idx_old_device_id ON device_mappings (old_device_id)";
constexpr const char* kCreateNewIndex =
    "CREATE INDEX IF NOT EXISTS idx_new_device_id ON device_mappings (new_device_id)";

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

std::unique_ptr<DeviceService> DeviceService::create(DeviceServiceOptions options) {
    std::unique_ptr<DeviceService> service(new DeviceService(std::move(options)));
    // A database that can't be opened is logged inside this call, so the service is still created
    // and starts with an empty map.
    if (service->m_options.nearby) service->openMappingDatabase();
    service->m_ready = true;
    return service;
}

DeviceService::DeviceService(DeviceServiceOptions options) : m_options(std::move(options)) {
    // logger() dereferences this pointer without a test, and the error paths rely on it.
    if (!m_options.logging) throw ArgumentError("Device service needs a logging service");
}

DeviceService::~DeviceService() { dispose(); }

Logger& DeviceService::logger() const { return m_options.logging->logger(); }

void DeviceService::dispose() {
    // Only a database opened by this service is closed. The history's own connection belongs to
    // DatabaseService and is merely forgotten. A second call finds nothing left to do, so the
    // destructor may follow an explicit dispose().
    if (m_ownsDatabase && m_ownedDatabase) m_ownedDatabase->close();
    m_ownedDatabase.reset();
    m_database = nullptr;
    m_ownsDatabase = false;
}

std::string DeviceService::deviceId() const {
    if (!m_options.ownDeviceId) throw StateError("Transport service unavailable");
    return m_options.ownDeviceId();
}

NearbyConnections& DeviceService::nearby() const {
    if (!m_options.nearby) throw UnsupportedError(kNearbyUnsupported);
    return *m_options.nearby;
}

void DeviceService::openMappingDatabase() {
    try {
        if (m_options.database == nullptr) throw StateError("Database service unavailable");
        // Throws until the history has been opened. The catch below logs it and m_database stays
        // null, which lets mappingDatabase() try again later.
        SqlDatabase& history = m_options.database->database();
        if (history.path() == kInMemoryPath) {
            // An in-memory history keeps the table itself; nothing to load.
            history.execute(kCreateTable);
            m_database = &history;
            return;
        }
        const auto file = std::filesystem::path(history.path()).parent_path() / kDatabaseName;
        auto database = SqlDatabase::open(file.string());
        if (database->userVersion() < kSchemaVersion) {
            // The version is stamped in the same transaction as the table, so a failure partway
            // leaves the file at 0 and the next opening repeats the step.
            SqlTransaction transaction(*database);
            database->execute(kCreateTable);
            database->execute(kCreateOldIndex);
            database->execute(kCreateNewIndex);
            database->setUserVersion(kSchemaVersion);
            transaction.commit();
        }
        // The members are set only once the schema stands. A failure before this point closes the
        // local database and leaves the service without one.
        m_ownedDatabase = std::move(database);
        m_database = m_ownedDatabase.get();
        m_ownsDatabase = true;
        loadMappings();
    } catch (const std::exception& error) {
        logger().error("Error initializing device mapping database: " + describe(error));
    }
}

void DeviceService::loadMappings() {
    try {
        // Should two active rows share an old id, the later one wins: A to B in row 1 and A to C
        // in row 2 load as A to C.
        auto statement = m_database->prepare(
            "SELECT old_device_id, new_device_id FROM device_mappings WHERE is_active = 1 ORDER BY id");
        // Filled aside and moved in at the end, so a read that fails halfway leaves the present
        // map untouched.
        std::map<std::string, std::string> loaded;
        while (statement.step()) loaded[statement.text(0)] = statement.text(1);
        m_mappings = std::move(loaded);
        logger().debug("Loaded " + std::to_string(m_mappings.size()) + " device ID mappings");
    } catch (const std::exception& error) {
        logger().error("Error loading device mappings: " + describe(error));
    }
}

SqlDatabase& DeviceService::mappingDatabase() {
    if (m_database == nullptr) openMappingDatabase();
    // openMappingDatabase() logs its failures and does not throw them, so the pointer has to be
    // tested again.
    if (m_database == nullptr) throw StateError("Device mapping database unavailable");
    return *m_database;
}

std::string DeviceService::resolveDeviceId(const std::string& id) const {
    std::set<std::string> visited;
    std::string current = id;
    bool moved = false;
    // Follows the chain until an id has no successor: with A to B and B to C, A resolves to C. The
    // visited set ends a loop: with A to B and B to A, the walk from A goes to B, returns to A and
    // stops there.
    for (auto next = m_mappings.find(current); next != m_mappings.end() && !visited.contains(current);
         next = m_mappings.find(current)) {
        visited.insert(current);
        current = next->second;
        moved = true;
    }
    if (moved) {
        logger().debug("Resolved device ID chain: " + id + " -> " + current);
        return current;
    }
    // This scan serves the log line only; the id is returned unchanged whether or not it is found
    // as a new id.
    for (const auto& [oldId, newId] : m_mappings) {
        if (newId == id) {
            logger().debug("Device ID " + id + " is already current");
            break;
        }
    }
    return id;
}

void DeviceService::updateDeviceIdMapping(const std::string& oldId, const std::string& newId) {
    if (!m_options.nearby) return;
    try {
        auto& database = mappingDatabase();
        // Retires every row of the old id first, so that the pair written below becomes its single
        // active one. Going from A to B over to A to C switches the first row off and adds a
        // second.
        deactivateMapping(oldId);
        // Retired rows match as well, so returning to an earlier pair reactivates its row and adds
        // no duplicate.
        auto existing = database.prepare(
            "SELECT id FROM device_mappings WHERE old_device_id = ? AND new_device_id = ? ORDER BY id LIMIT 1");
        existing.bindAll(oldId, newId);
        if (!existing.step()) {
            auto insert = database.prepare(
                "INSERT INTO device_mappings (old_device_id, new_device_id, mapping_date, is_active) "
                "VALUES (?, ?, ?, 1)");
            insert.bindAll(oldId, newId, formatLocalIsoDateTime(m_options.wallClock()));
            insert.run();
            m_mappings[oldId] = newId;
            logger().info("Device ID mapping created: " + oldId + " -> " + newId);
        } else {
            const auto rowId = existing.integer(0);
            // Ends the read before the same table is updated. The row id is copied first, as
            // column values are gone after a reset.
            existing.reset();
            auto activate = database.prepare("UPDATE device_mappings SET is_active = 1 WHERE id = ?");
            activate.bindAll(rowId);
            activate.run();
            // Reached only if the update went through; an exception skips it.
            m_mappings[oldId] = newId;
            logger().debug("Device ID mapping already exists: " + oldId + " -> " + newId);
        }
    } catch (const std::exception& error) {
        logger().error("Error handling device ID change: " + describe(error));
    }
}

void DeviceService::deactivateMapping(const std::string& oldId) {
    if (!m_options.nearby) return;
    try {
        auto& database = mappingDatabase();
        auto retire = database.prepare("UPDATE device_mappings SET is_active = 0 WHERE old_device_id = ?");
        retire.bindAll(oldId);
        retire.run();
        // Read straight after the update, since the next write on this connection would replace
        // the count.
        const auto changed = database.changes();
        m_mappings.erase(oldId);
        logger().info("Deactivated " + std::to_string(changed) + " mapping(s) for old ID: " + oldId);
    } catch (const std::exception& error) {
        logger().error("Error deactivating mapping: " + describe(error));
    }
}

}  // namespace ulvox
