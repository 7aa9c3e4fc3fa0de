// Shared helpers of the storage tests: the devices of the stored
// conversations, a temporary folder per test, a fixed history key, a settable
// wall clock, an in-memory contact-card codec, and a fixture that opens an
// encrypted DatabaseService over them (awaiting its opening on the storage
// worker).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "test_support/test_helpers.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {

// The devices of the conversations the history tests store: this device, its
// peer and a third one whose rows must stay apart.
inline constexpr const char* kMe = "device-me";
inline constexpr const char* kPeer = "device-peer";
inline constexpr const char* kOther = "device-other";

// The history key of the tests: 32 bytes counting up from `first`.
Bytes historyKeyBytes(std::uint8_t first = 0);
SecretBytes historyKey(std::uint8_t first = 0);

// 2024-05-01T12:30:45.123456Z unless moved.
struct TestClock {
    MessageTime time{std::chrono::microseconds(1'714'566'645'123'456)};
    ProtocolClockFunction function() {
        return [this] { return time; };
    }
};

class StorageTest : public ::testing::Test {
protected:
    // Every test's writes must leave a sound, authentic file behind.
    void TearDown() override;

    std::string databasePath() const;

    // A service over the test database, not opened yet.
    std::unique_ptr<DatabaseService> createService(std::uint8_t keyStart = 0);

    // A service over the test database, opened on its storage worker.
    std::unique_ptr<DatabaseService> openService(std::uint8_t keyStart = 0);

    // A raw keyed connection to the test database, for building and inspecting rows.
    std::unique_ptr<SqlDatabase> openRaw(std::uint8_t keyStart = 0) const;

    TemporaryFolder m_folder;
    TestClock m_clock;
};

// The rows of the messages table a connection inserts and updates, counted
// by SQLite itself (its update hook): what a write path really wrote. Set on
// the connection as a job of its worker; the counts must outlive it.
struct MessageRowWrites {
    std::atomic<int> inserts{0};
    std::atomic<int> updates{0};
};

void countMessageRowWrites(SqlDatabase& database, MessageRowWrites& writes);

}  // namespace ulvox::test
