// Files and folders the application makes are its owner's alone. Under a
// umask that would let a file be created readable by everyone, a flow that
// opens the history, writes messages and feature records, keeps device
// mappings, stores an attachment, takes the attachment lock and sets a
// durable marker leaves nothing in the data folder that group or others may
// read, write or enter. The history's journal files (the write-ahead log
// and its index, or a rollback journal, which exists only inside a write
// transaction) are looked at inside a write; a history an older build created
// open to others is made private when it opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/files/attachments/private_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/local_file_marker.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/device_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

namespace ulvox {
namespace {

constexpr mode_t kOpenToOthers = S_IRWXG | S_IRWXO;

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The modes, together, of the files beside the database while a write
// transaction holds them: its rollback journal, or its write-ahead log and
// the log's shared-memory index.
mode_t journalModeInsideAWrite(SqlDatabase& database) {
    SqlTransaction transaction(database);
    database.execute("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('modes', 'journal', '{}', 0)");
    mode_t modes = 0;
    bool found = false;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        struct stat status {};
        if (::stat((database.path() + suffix).c_str(), &status) != 0) continue;
        modes |= status.st_mode & 07777;
        found = true;
    }
    if (!found) throw StateError("no journal inside a write");
    return modes;
}

class PrivateFileModesTest : public test::AttachmentTest {
protected:
    // Set before SetUp opens the history: a file created without a mode of
    // its own would come out 0644, a folder 0755.
    PrivateFileModesTest() : m_savedMask(::umask(022)) {}
    ~PrivateFileModesTest() override { ::umask(m_savedMask); }

    // Every entry under the data folder that group or others may use.
    std::vector<std::string> openToOthers() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.path())) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) != 0) continue;
            if (S_ISLNK(status.st_mode)) continue;
            if ((status.st_mode & kOpenToOthers) != 0) {
                found.push_back(std::filesystem::relative(entry.path(), m_folder.path()).string() + " " +
                                modeText(status.st_mode));
            }
        }
        return found;
    }

    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::recursive_directory_iterator(m_folder.path()),
                                                      std::filesystem::recursive_directory_iterator()));
    }

    mode_t m_savedMask;
};

TEST_F(PrivateFileModesTest, NothingTheApplicationCreatesIsOpenToOthers) {
    Message message;
    message.sent = true;
    message.fromDeviceId = test::kMe;
    message.toDeviceId = test::kPeer;
    message.message = "for our eyes only";
    message.uniqueId = "private-1";
    message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
    run(MessageRows(*m_database).insertMessage(message, {}));
    run(m_features->put("modes", "record", "{}"));
    EXPECT_EQ(modeText(run(m_database->run(journalModeInsideAWrite))), "0600");

    test::LogCapture logs;
    auto devices = run(DeviceService::create(DeviceServiceOptions{
        .nearby = test::InMemoryNearbyAir().addDevice("own"), .logging = logs.service(), .database = m_database.get()}));
    ASSERT_TRUE(devices->ownsDatabase());
    run(devices->updateDeviceIdMapping("old", "new"));
    run(devices->dispose());

    AttachmentStoreOptions options;
    options.documents = documents();
    options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
    options.reserve = [](const std::string&, std::int64_t) {};
    PlatformAttachmentStore store(*m_vault, std::move(options));
    const auto path = run(store.store("message-1", "photo.jpg", test::patterned(20000)));
    EXPECT_EQ(run(store.read(path)), test::patterned(20000));
    const auto ownership = run(store.acquireOwnership());
    LocalFileMarker marker(m_folder.path().string(), ".UlvoxenResetPending");
    marker.retainPending();
    run(store.onClose());

    // The flow made the database, the mapping database, the attachment
    // folders, a record, the lock and the marker.
    EXPECT_GE(entryCount(), 7u);
    EXPECT_EQ(openToOthers(), std::vector<std::string>{});
}

TEST_F(PrivateFileModesTest, AHistoryOpenToOthersIsMadePrivateWhenItOpens) {
    const std::string path = m_folder.file("older.db");
    SqlDatabase::open(path)->execute("CREATE TABLE feature_records (namespace TEXT, id TEXT, data TEXT, updated INT)");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto database = SqlDatabase::open(path);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(modeText(status.st_mode), "0600");
    EXPECT_EQ(modeText(journalModeInsideAWrite(*database)), "0600");
}

TEST_F(PrivateFileModesTest, APrivateFileIsCreatedOnlyForItsOwnerAndNeverOverAnother) {
    const auto path = m_folder.file("private.part");
    const auto previous = ::umask(0);  // the mode must not depend on the process's mask
    run(createPrivateFile(path));
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(status.st_size, 0);
    test::writeWholeFile(path, toBytes("kept"));
    std::filesystem::create_symlink(path, m_folder.file("link.part"));
    for (const auto& existing : {path, m_folder.file("link.part"), m_folder.path().string()}) {
        SCOPED_TRACE(existing);
        test::expectTaskError<FileSystemError>(createPrivateFile(existing), "Cannot create private file");
    }
    EXPECT_EQ(test::readWholeFile(path), toBytes("kept"));
}

}  // namespace
}  // namespace ulvox
