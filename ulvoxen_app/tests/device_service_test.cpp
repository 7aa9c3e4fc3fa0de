// The device identifier mapping: resolving through chains and cycles,
// recording and retiring mappings in "device_mapping.db" (opened, and its
// table created, on the storage worker), loading them on the next start, the
// in-memory history case and platforms without Nearby.
#include "ulvoxen_app/storage/history/device_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

namespace ulvox {
namespace {

// Runs a DeviceService on SQLite files in the fixture's folder and compares three views of one
// state: the identifiers it resolves, the log it writes and the rows it stores. The fixture opens
// the history first, because the service's options carry a plain pointer to it. Each recording is
// awaited to its end before anything is compared. Rows on disk are read over a connection of the
// test's own, so that a match proves they reached the file and not just the service's map.
struct MappingRow {
    std::string oldId;
    std::string newId;
    std::string date;
    std::int64_t active;
    bool operator==(const MappingRow&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MappingRow; elsewhere a failed comparison would print the rows as raw bytes.
void PrintTo(const MappingRow& row, std::ostream* out) {
    *out << row.oldId << " -> " << row.newId << " @" << row.date << " active " << row.active;
}

std::vector<MappingRow> mappingRows(SqlDatabase& database) {
    // The order by id makes the result follow the order of insertion, which the expected vectors
    // rely on; without it SQLite promises no order.
    auto statement = database.prepare(
        "SELECT old_device_id, new_device_id, mapping_date, is_active FROM device_mappings ORDER BY id");
    std::vector<MappingRow> rows;
    while (statement.step()) {
        rows.push_back({statement.text(0), statement.text(1), statement.text(2), statement.integer(3)});
    }
    return rows;
}

class DeviceMappingTest : public test::StorageTest {
protected:
    DeviceMappingTest() : history(openService()) {}

    DeviceServiceOptions options(bool withNearby = true) {
        // The air is a temporary that ends with this statement, while the device lives on through
        // its shared pointer: these tests need Nearby to be present, not to report anything. A
        // null pointer stands for a platform without it.
        return DeviceServiceOptions{.nearby = withNearby ? test::InMemoryNearbyAir().addDevice("own") : nullptr,
                                    .logging = logs.service(),
                                    .database = history.get(),
                                    .ownDeviceId = [] { return std::string("own-device"); },
                                    .wallClock = m_clock.function()};
    }
    std::unique_ptr<DeviceService> createService(bool withNearby = true) {
        return test::runTask(DeviceService::create(options(withNearby)));
    }

    // Tests take the existence of this file as the sign that the service opened a database of its
    // own, so the name has to match the one the service uses.
    std::filesystem::path mappingPath() const { return m_folder.path() / "device_mapping.db"; }

    std::vector<MappingRow> storedRows() const {
        auto database = SqlDatabase::open(mappingPath().string());
        return mappingRows(*database);
    }

    test::LogCapture logs;
    std::unique_ptr<DatabaseService> history;
};

// From a the walk goes a, b, c and logs just its two ends. The third call, for z, has no mapping:
// it returns its argument and logs nothing, hence two records for three calls.
TEST_F(DeviceMappingTest, ChainResolvesToItsEndAndTheEndIsAlreadyCurrent) {
    auto service = createService();
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    test::runTask(service->updateDeviceIdMapping("b", "c"));
    logs.clear();
    EXPECT_EQ(service->resolveDeviceId("a"), "c");
    EXPECT_EQ(service->resolveDeviceId("c"), "c");
    EXPECT_EQ(service->resolveDeviceId("z"), "z");
    const std::vector<test::LogRecord> expected{{LogLevel::debug, "Resolved device ID chain: a -> c"},
                                                {LogLevel::debug, "Device ID c is already current"}};
    EXPECT_EQ(logs.records(), expected);
}

// From a the walk meets a, b and then a again, where it stops, so that each of the two identifiers
// resolves to itself. Without a memory of the visited ones it would not end.
TEST_F(DeviceMappingTest, CycleStopsAtTheFirstIdentifierMetTwice) {
    auto service = createService();
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    test::runTask(service->updateDeviceIdMapping("b", "a"));
    EXPECT_EQ(service->resolveDeviceId("a"), "a");
    EXPECT_EQ(service->resolveDeviceId("b"), "b");
}

TEST_F(DeviceMappingTest, RecordingTwiceKeepsOneRowAndANewTargetRetiresTheOld) {
    // The stored date is text without an offset, so the zone is fixed before the service writes;
    // otherwise the expected string could depend on the machine.
    test::ScopedTimeZone zone("UTC0");
    auto service = createService();
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    EXPECT_TRUE(logs.contains({LogLevel::info, "Device ID mapping created: a -> b"}));
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    EXPECT_TRUE(logs.contains({LogLevel::debug, "Device ID mapping already exists: a -> b"}));
    // The count of 1 comes from the repeat, since a had no row to retire at the first recording.
    // The same row is active again afterwards: one row, with is_active 1.
    EXPECT_TRUE(logs.contains({LogLevel::info, "Deactivated 1 mapping(s) for old ID: a"}));
    EXPECT_EQ(storedRows(), (std::vector<MappingRow>{{"a", "b", "2024-05-01T12:30:45.123456", 1}}));

    test::runTask(service->updateDeviceIdMapping("a", "c"));
    // The retired row stays in the table with is_active 0, while the map in memory keeps just the
    // current target. Both dates are equal because the test does not move its clock.
    EXPECT_EQ(storedRows(), (std::vector<MappingRow>{{"a", "b", "2024-05-01T12:30:45.123456", 0},
                                                     {"a", "c", "2024-05-01T12:30:45.123456", 1}}));
    EXPECT_EQ(service->mappings(), (std::map<std::string, std::string>{{"a", "c"}}));
    EXPECT_EQ(service->resolveDeviceId("a"), "c");
}

TEST_F(DeviceMappingTest, DeactivatingRetiresEveryRowOfTheOldIdentifier) {
    auto service = createService();
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    test::runTask(service->updateDeviceIdMapping("x", "y"));
    logs.clear();
    test::runTask(service->deactivateMapping("a"));
    EXPECT_EQ(logs.records(),
              (std::vector<test::LogRecord>{{LogLevel::info, "Deactivated 1 mapping(s) for old ID: a"}}));
    EXPECT_EQ(service->resolveDeviceId("a"), "a");
    EXPECT_EQ(service->mappings(), (std::map<std::string, std::string>{{"x", "y"}}));
    // An identifier without rows is no error: the call completes and reports a count of 0.
    test::runTask(service->deactivateMapping("unknown"));
    EXPECT_TRUE(logs.contains({LogLevel::info, "Deactivated 0 mapping(s) for old ID: unknown"}));
}

TEST_F(DeviceMappingTest, NextStartLoadsTheActiveMappingsWithTheSchemaInPlace) {
    {
        // The inner block ends the first service, so the second one can know the mappings only
        // from the file. Three were recorded and x was retired, which leaves the 2 that the log
        // reports.
        auto service = createService();
        test::runTask(service->updateDeviceIdMapping("a", "b"));
        test::runTask(service->updateDeviceIdMapping("b", "c"));
        test::runTask(service->updateDeviceIdMapping("x", "y"));
        test::runTask(service->deactivateMapping("x"));
        EXPECT_TRUE(service->ownsDatabase());
    }
    logs.clear();
    auto service = createService();
    EXPECT_TRUE(logs.contains({LogLevel::debug, "Loaded 2 device ID mappings"}));
    EXPECT_EQ(service->resolveDeviceId("a"), "c");

    auto database = SqlDatabase::open(mappingPath().string());
    EXPECT_EQ(database->userVersion(), 1);
    EXPECT_EQ(database->columnNames("device_mappings"),
              (std::vector<std::string>{"id", "old_device_id", "new_device_id", "mapping_date", "is_active"}));
    auto indexes = database->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'device_mappings' ORDER BY name");
    std::vector<std::string> names;
    while (indexes.step()) names.push_back(indexes.text(0));
    // SQLite lists the automatic index of a UNIQUE constraint here as well, so the exact match
    // also fails if the table gains such a constraint.
    EXPECT_EQ(names, (std::vector<std::string>{"idx_new_device_id", "idx_old_device_id"}));
}

TEST_F(DeviceMappingTest, WithoutNearbyNothingIsRecordedAndTheHandleIsRefused) {
    auto service = createService(false);
    // Both calls complete without an error, a file or a log record; only asking for the Nearby
    // handle itself throws.
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    test::runTask(service->deactivateMapping("a"));
    EXPECT_EQ(service->resolveDeviceId("a"), "a");
    EXPECT_TRUE(service->isReady());
    EXPECT_FALSE(service->hasDatabase());
    EXPECT_FALSE(std::filesystem::exists(mappingPath()));
    EXPECT_TRUE(logs.records().empty());
    test::expectError<UnsupportedError>([&] { service->nearby(); }, "Nearby requires Android");
    EXPECT_EQ(service->deviceId(), "own-device");
}

TEST_F(DeviceMappingTest, InMemoryHistoryHoldsTheTableAndStaysOpenAfterDisposal) {
    // An in-memory SQLite database belongs to its connection, so the service has to borrow the
    // history's. That is why ownsDatabase() is false and dispose() must leave it open: the row is
    // counted after the disposal.
    DatabaseService memory(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"});
    test::runTask(memory.open());
    auto service =
        test::runTask(DeviceService::create(DeviceServiceOptions{.nearby = test::InMemoryNearbyAir().addDevice("own"),
                                                                 .logging = logs.service(),
                                                                 .database = &memory,
                                                                 .wallClock = m_clock.function()}));
    EXPECT_FALSE(service->ownsDatabase());
    EXPECT_FALSE(std::filesystem::exists(mappingPath()));
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    EXPECT_EQ(service->resolveDeviceId("a"), "b");
    test::runTask(service->dispose());
    ASSERT_TRUE(memory.database().isOpen());
    EXPECT_EQ(mappingRows(memory.database()).size(), 1u);
}

TEST_F(DeviceMappingTest, OpeningFailureIsLoggedAndRecordingFailsQuietly) {
    // SQLite creates no folders, so a path below a missing one makes open() throw. The service
    // then receives a history that was never opened.
    DatabaseService broken(
        HistoryDatabaseOptions{.configure = {}, .path = (m_folder.path() / "missing" / "history.db").string()});
    EXPECT_THROW(test::runTask(broken.open()), DatabaseException);
    auto service = test::runTask(DeviceService::create(DeviceServiceOptions{
        .nearby = test::InMemoryNearbyAir().addDevice("own"), .logging = logs.service(), .database = &broken}));
    EXPECT_TRUE(service->isReady());
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records()[0],
              (test::LogRecord{LogLevel::error, "Error initializing device mapping database: Database is not open"}));
    logs.clear();
    // The await would rethrow a failure, so getting past this line shows that the error went to
    // the log alone. The map stays empty: a mapping that could not be stored is not resolved
    // either.
    test::runTask(service->updateDeviceIdMapping("a", "b"));
    EXPECT_TRUE(service->mappings().empty());
    EXPECT_EQ(
        logs.records().back(),
        (test::LogRecord{LogLevel::error, "Error handling device ID change: Device mapping database unavailable"}));
}

TEST_F(DeviceMappingTest, TheMappingFileIsOpenedAndItsTableCreatedOnTheWorker) {
    // A job of the history holds the worker thread, and with it the opening.
    std::binary_semaphore started{0};
    std::latch release{1};
    auto holding = history->connection().submit([&](SqlDatabase&) {
        started.release();
        release.wait();
    });
    // Waits until the job really occupies the worker; before that, the opening could run first and
    // the check for the missing file would depend on timing.
    started.acquire();
    auto creating = DeviceService::create(options());
    EXPECT_FALSE(std::filesystem::exists(mappingPath()));
    // The release has to come before the await below: the opening waits for the holding job, and
    // that job waits for this thread.
    release.count_down();
    auto service = test::runTask(std::move(creating));
    EXPECT_TRUE(holding.isFinished());
    EXPECT_TRUE(service->ownsDatabase());
    auto database = SqlDatabase::open(mappingPath().string());
    EXPECT_EQ(database->userVersion(), 1);
}

}  // namespace
}  // namespace ulvox
