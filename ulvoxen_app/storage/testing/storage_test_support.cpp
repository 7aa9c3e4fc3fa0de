/*
 * Gives storage tests a keyed history database under m_folder and checks the file when a test
 * ends. createService() and openService() reach it through DatabaseService; openRaw() goes
 * straight to SqlDatabase, and TearDown() uses it to check the file without the service.
 */
#include "ulvoxen_app/storage/testing/storage_test_support.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

namespace ulvox::test {

Bytes historyKeyBytes(std::uint8_t first) {
    Bytes key(32);
    // Counts up from `first` and wraps past 255: 1 gives 1 to 32, while 250 reaches 0 at index 6.
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(first + index);
    return key;
}

SecretBytes historyKey(std::uint8_t first) { return SecretBytes(historyKeyBytes(first)); }

void StorageTest::TearDown() {
    std::error_code ignored;
    // A missing file sets the error, so a test that wrote no database ends here.
    if (std::filesystem::file_size(databasePath(), ignored) == 0 || ignored) return;
    auto database = openRaw();
    auto cipherCheck = database->prepare("PRAGMA cipher_integrity_check");
    // This check returns a row per problem and none when all is well, unlike integrity_check,
    // which answers "ok".
    EXPECT_FALSE(cipherCheck.step()) << "cipher_integrity_check: " << cipherCheck.text(0);
    auto integrity = database->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.step());
    EXPECT_EQ(integrity.text(0), "ok");
}

std::string StorageTest::databasePath() const { return (m_folder.path() / "history.db").string(); }

std::unique_ptr<DatabaseService> StorageTest::createService(std::uint8_t keyStart) {
    return std::make_unique<DatabaseService>(encryptedHistoryOptions(databasePath(), historyKey(keyStart)),
                                             m_clock.function());
}

std::unique_ptr<DatabaseService> StorageTest::openService(std::uint8_t keyStart) {
    auto service = createService(keyStart);
    runTask(service->open());
    return service;
}

std::unique_ptr<SqlDatabase> StorageTest::openRaw(std::uint8_t keyStart) const {
    auto database = SqlDatabase::open(databasePath());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(historyKeyBytes(keyStart));
    return database;
}

void countMessageRowWrites(SqlDatabase& database, MessageRowWrites& writes) {
    // The hook keeps a pointer to `writes`, which must outlive it.
    sqlite3_update_hook(
        database.handle(),
        [](void* counts, int operation, const char*, const char* table, sqlite3_int64) {
            if (std::string(table) != "messages") return;
            auto& each = *static_cast<MessageRowWrites*>(counts);
            if (operation == SQLITE_INSERT) ++each.inserts;
            if (operation == SQLITE_UPDATE) ++each.updates;
        },
        &writes);
}

}  // namespace ulvox::test
