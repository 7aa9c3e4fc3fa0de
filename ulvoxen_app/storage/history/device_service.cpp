/*
 * Keeps old-to-new device identifier mappings in two places: a database table, used only through
 * jobs on the storage worker, and a map on the loop side that answers lookups without touching the
 * database. Creation opens the table and loads the active rows into the map; later changes first
 * go to the table and reach the map only after their job succeeded. Jobs go to the service's own
 * connection if it has one, else to the history connection. Failures of opening, loading and
 * writing end in the log, so callers see none of them.
 */
#include "ulvoxen_app/storage/history/device_service.h"

#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"

namespace ulvox {

namespace {

constexpr const char* kInMemoryPath = ":memory:";
// Compared with the file's stored version on opening. Raising it runs the creation block again for
// older files, but IF NOT EXISTS leaves a table already there unchanged, so a new column needs a
// step of its own.
constexpr std::int64_t kMappingSchemaVersion = 1;

// Rows are retired through is_active and stay in the table, so a pair that comes back is switched
// on again.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS device_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "old_device_id TEXT NOT NULL, new_device_id TEXT NOT NULL, mapping_date TEXT NOT NULL, "
    "is_active INTEGER DEFAULT 1)";
constexpr const char* kCreateOldIndex =
    "CREATE INDEX IF NOT EXISTS idx_old_device_id ON device_mappings (old_device_id)";
constexpr const char* kCreateNewIndex =
    "CREATE INDEX IF NOT EXISTS idx_new_device_id ON device_mappings (new_device_id)";

std::string describe(const std::exception& error) { return error.what(); }

// Runs on the storage worker: opens the file and brings its schema up.
std::unique_ptr<SqlDatabase> openMappingFile(const std::string& path) {
    auto database = SqlDatabase::open(path);
    // A new SQLite file has user version 0, and 0 < 1 creates the table; a file at version 1 skips
    // the block. The version is set in the same transaction as the table and indexes, so an
    // opening that fails before the commit starts over next time.
    if (database->userVersion() < kMappingSchemaVersion) {
        SqlTransaction transaction(*database);
        database->execute(kCreateTable);
        database->execute(kCreateOldIndex);
        database->execute(kCreateNewIndex);
        database->setUserVersion(kMappingSchemaVersion);
        transaction.commit();
    }
    return database;
}

// The outcome of recording a mapping: whether a new row was inserted.
struct MappingWrite {
    // Rows matched by the retiring update; used for the log line only.
    std::int64_t deactivated = 0;
    bool created = false;
};

// The WHERE clause does not test is_active, so rows already retired are matched and counted too.
std::int64_t deactivateRows(SqlDatabase& database, const std::string& oldId) {
    auto retire = database.prepare("UPDATE device_mappings SET is_active = 0 WHERE old_device_id = ?");
    retire.bindAll(oldId);
    retire.run();
    return database.changes();
}

}  // namespace

QCoro::Task<std::unique_ptr<DeviceService>> DeviceService::create(DeviceServiceOptions options) {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<DeviceService> service(new DeviceService(std::move(options)));
    if (service->m_options.nearby) {
        auto opening = service->openMappingDatabase();
        co_await opening;
    }
    // Set even when the opening failed, because openMappingDatabase() logs its errors and returns
    // normally. Ready therefore does not imply hasDatabase().
    service->m_ready = true;
    co_return service;
}

DeviceService::DeviceService(DeviceServiceOptions options) : m_options(std::move(options)) {
    // logger() dereferences this pointer unchecked, so it is checked once here.
    if (!m_options.logging) throw ArgumentError("Device service needs a logging service");
}

DeviceService::~DeviceService() {
    // A destructor cannot await, so it only starts the closing; dispose() is the way to wait for
    // it.
    if (m_connection) m_connection->beginClose();
}

Logger& DeviceService::logger() const { return m_options.logging->logger(); }

QCoro::Task<void> DeviceService::dispose() {
    m_inHistory = false;
    // The member is emptied before the await, so hasDatabase() is already false while the
    // connection closes and a second call finds nothing to close. The loaded mappings stay and
    // still resolve.
    if (const auto connection = std::exchange(m_connection, nullptr)) co_await connection->close();
}

std::string DeviceService::deviceId() const {
    if (!m_options.ownDeviceId) throw StateError("Transport service unavailable");
    return m_options.ownDeviceId();
}

NearbyConnections& DeviceService::nearby() const {
    if (!m_options.nearby) throw UnsupportedError(kNearbyUnsupported);
    return *m_options.nearby;
}

template <typename Job>
QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> DeviceService::runMapping(Job job) {
    // Callers make sure that hasDatabase() holds: with no own connection the job goes to the
    // history database, which has the table only in the in-memory case.
    if (m_connection) {
        auto running = m_connection->run(std::move(job));
        co_return co_await running;
    }
    auto running = m_options.database->run(std::move(job));
    co_return co_await running;
}

QCoro::Task<void> DeviceService::openMappingDatabase() {
    try {
        if (m_options.database == nullptr) throw StateError("Database service unavailable");
        DatabaseService& history = *m_options.database;
        if (!history.isOpen()) throw StateError(DatabaseService::kDatabaseNotOpen);
        if (history.path() == kInMemoryPath) {
            // An in-memory history keeps the table itself; nothing to load.
            auto creating = history.run([](SqlDatabase& database) { database.execute(kCreateTable); });
            co_await creating;
            // Set only after the table exists, since hasDatabase() lets jobs through from here on.
            // The history's user version is left alone.
            m_inHistory = true;
            co_return;
        }
        const auto file = (std::filesystem::path(history.path()).parent_path() / kDatabaseName).string();
        auto connection = history.worker().connect(kDatabaseName);
        const auto opened = connection->openWith([file] { return openMappingFile(file); });
        co_await opened;
        // Stored only once the opening succeeded; after a failure the member stays null and a
        // later change can try again.
        m_connection = std::move(connection);
    } catch (const std::exception& error) {
        logger().error("Error initializing device mapping database: " + describe(error));
        co_return;
    }
    // Comes after the connection is stored, because runMapping() chooses its target by that
    // member.
    auto loading = loadMappings();
    co_await loading;
}

QCoro::Task<void> DeviceService::loadMappings() {
    try {
        auto reading = runMapping([](SqlDatabase& database) {
            auto statement = database.prepare(
                "SELECT old_device_id, new_device_id FROM device_mappings WHERE is_active = 1 ORDER BY id");
            // The job fills a map of its own and the member is assigned after the await, so a
            // failed read leaves the old mappings. Should one old identifier have two active rows,
            // the higher id wins: row 1 A -> B and row 2 A -> C load as A -> C.
            std::map<std::string, std::string> loaded;
            while (statement.step()) loaded[statement.text(0)] = statement.text(1);
            return loaded;
        });
        m_mappings = co_await reading;
        logger().debug("Loaded " + std::to_string(m_mappings.size()) + " device ID mappings");
    } catch (const std::exception& error) {
        logger().error("Error loading device mappings: " + describe(error));
    }
}

QCoro::Task<void> DeviceService::requireMappingDatabase() {
    if (!hasDatabase()) {
        auto opening = openMappingDatabase();
        co_await opening;
    }
    // Checked again because a failed opening is only logged; the exception lets the calling
    // operation stop before its job.
    if (!hasDatabase()) throw StateError("Device mapping database unavailable");
}

std::string DeviceService::resolveDeviceId(const std::string& id) const {
    std::set<std::string> visited;
    std::string current = id;
    bool moved = false;
    // With A -> B and B -> C, A resolves to C, which has no entry. With A -> B and B -> A, the
    // walk goes A, B, A and stops there, as A was already visited.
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
    // This scan serves only the debug line; the answer is id whether or not it finds a match.
    for (const auto& [oldId, newId] : m_mappings) {
        if (newId == id) {
            logger().debug("Device ID " + id + " is already current");
            break;
        }
    }
    return id;
}

QCoro::Task<void> DeviceService::updateDeviceIdMapping(std::string oldId, std::string newId) {
    if (!m_options.nearby) co_return;
    try {
        auto opening = requireMappingDatabase();
        co_await opening;
        // The clock is read here, before submission, and the job holds copies, so the worker uses
        // nothing of the service.
        auto job = [oldId, newId, date = formatLocalIsoDateTime(m_options.wallClock())](SqlDatabase& database) {
            MappingWrite write;
            // Retiring comes first, or it would switch off the row activated below. If A -> B is
            // active and A -> C arrives, A -> B becomes 0 and A -> C is inserted; if A -> B then
            // returns, its old row is activated again with its original date.
            write.deactivated = deactivateRows(database, oldId);
            auto existing = database.prepare(
                "SELECT id FROM device_mappings WHERE old_device_id = ? AND new_device_id = ? ORDER BY id LIMIT 1");
            existing.bindAll(oldId, newId);
            if (!existing.step()) {
                auto insert = database.prepare(
                    "INSERT INTO device_mappings (old_device_id, new_device_id, mapping_date, is_active) "
                    "VALUES (?, ?, ?, 1)");
                insert.bindAll(oldId, newId, date);
                insert.run();
                write.created = true;
            } else {
                const auto rowId = existing.integer(0);
                // The id was copied out before this, as a reset statement no longer offers its
                // row; the reset ends the read before the same table is updated.
                existing.reset();
                auto activate = database.prepare("UPDATE device_mappings SET is_active = 1 WHERE id = ?");
                activate.bindAll(rowId);
                activate.run();
            }
            return write;
        };
        auto running = runMapping(std::move(job));
        const auto write = co_await running;
        // Reached only if the job succeeded, as a failure jumps to the handler with the map
        // untouched.
        m_mappings.erase(oldId);
        logger().info("Deactivated " + std::to_string(write.deactivated) + " mapping(s) for old ID: " + oldId);
        m_mappings[oldId] = newId;
        if (write.created) {
            logger().info("Device ID mapping created: " + oldId + " -> " + newId);
        } else {
            logger().debug("Device ID mapping already exists: " + oldId + " -> " + newId);
        }
    } catch (const std::exception& error) {
        logger().error("Error handling device ID change: " + describe(error));
    }
}

QCoro::Task<void> DeviceService::deactivateMapping(std::string oldId) {
    if (!m_options.nearby) co_return;
    try {
        auto opening = requireMappingDatabase();
        co_await opening;
        auto running = runMapping([oldId](SqlDatabase& database) { return deactivateRows(database, oldId); });
        const auto changed = co_await running;
        // Only this link goes: with A -> B and B -> C, retiring A makes A resolve to itself, while
        // B still resolves to C.
        m_mappings.erase(oldId);
        logger().info("Deactivated " + std::to_string(changed) + " mapping(s) for old ID: " + oldId);
    } catch (const std::exception& error) {
        logger().error("Error deactivating mapping: " + describe(error));
    }
}

}  // namespace ulvox
