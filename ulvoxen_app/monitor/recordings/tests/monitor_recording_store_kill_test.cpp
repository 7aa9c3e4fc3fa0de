// The recording store in a process that dies with SIGKILL: a child records
// (the "native recorder" writing in chunks), completes the recording
// (inspection, digest, protection, catalogue) and removes it, and is killed
// before one of its file calls or of the store's account checks (the last
// come after the protection and before the catalogue's write). The next
// start protects what it finds; then every entry is pending with its closed
// length, ready with a file that reads and verifies, or gone with its
// directory, and no directory is left without its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_store_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox {
namespace store_kill {
namespace {

namespace fs = std::filesystem;
using test::runTask;

enum Report : std::int64_t { opened = 1, recorded = 2, completed = 3, removed = 4 };

// One start of the application: the history with the vault, and the store
// over the account's catalogue and folders. Every account check of the
// store is a kill point too.
class StoreStart {
public:
    StoreStart(const fs::path& root, test::FakeSecureKeyStore& keys)
        : m_database(test::openHistory((root / "history.db").string())),
          m_features(*m_database),
          m_vault(m_features, keys) {
        auto current = [] {
            test::passFileKillPoint();
            return true;
        };
        NativeMonitorRecordingFiles::Options options;
        options.root = [support = (root / "support").string()]() -> QCoro::Task<std::string> { co_return support; };
        options.vault = &m_vault;
        auto files = std::make_unique<NativeMonitorRecordingFiles>("me", current, std::move(options));
        auto catalog = std::make_unique<MonitorRecordingCatalog>("me", current, *m_database);
        m_catalog = std::make_unique<MonitorRecordingCatalog>("me", [] { return true; }, *m_database);
        m_store = std::make_unique<MonitorRecordingStore>(std::move(catalog), current, std::move(files), m_guards,
                                                          std::make_unique<test::MeasuringInspector>());
    }
    ~StoreStart() {
        runTask(m_store->onClose());
        m_store.reset();
        runTask(m_guards.close());
        runTask(m_vault.onClose());
        runTask(m_database->closeAndWait());
    }
    MonitorRecordingStore& store() { return *m_store; }
    MonitorRecordingCatalog& catalog() { return *m_catalog; }

private:
    std::unique_ptr<DatabaseService> m_database;
    FeatureStore m_features;
    LocalFileVault m_vault;
    MessageHistoryGuards m_guards;
    std::unique_ptr<MonitorRecordingCatalog> m_catalog;
    std::unique_ptr<MonitorRecordingStore> m_store;
};

class MonitorRecordingStoreKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::canonical(m_folder.path()) / "start";
        fs::create_directories(m_root);
    }

    fs::path accountDirectory() const {
        return m_root / "support" / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me");
    }

    // The child: record in four chunks, complete, remove.
    void recordAndDie(int channel) {
        StoreStart start(m_root, m_keys);
        test::tellKillReport(channel, opened);
        test::countFileCallsAsKillPoints();
        auto lease = runTask(start.store().prepare(MonitorRecordingKind::audio, "monitor", {}));
        auto output = lease->output();
        lease->bindNativeStop([output]() -> QCoro::Task<void> {
            output->confirmNativeClosed();
            co_return;
        });
        const std::string path = output->claimNativeOutput();
        for (int chunk = 0; chunk < 4; ++chunk) {
            test::passFileKillPoint();
            std::ofstream file(path, std::ios::binary | std::ios::app);
            const Bytes bytes = test::patterned(8192, static_cast<std::uint32_t>(chunk + 1));
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        test::tellKillReport(channel, recorded);
        const MonitorRecording ready = runTask(start.store().complete(lease));
        test::tellKillReport(channel, completed);
        runTask(start.store().remove(ready));
        test::stopCountingFileCalls();
        test::tellKillReport(channel, removed);
    }

    // One run killed at `point` (zero: never), then the next start. Answers
    // the kill points the child passed.
    std::int64_t killedAndRestarted(std::int64_t point) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        std::set<std::int64_t> reports;
        test::KillPointRun outcome;
        [&] {
            ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
                point, [&](int channel) { recordAndDie(channel); }, [&](std::int64_t word) { reports.insert(word); },
                outcome));
        }();
        if (::testing::Test::HasFatalFailure()) return 0;
        EXPECT_EQ(outcome.killed, point != 0);
        EXPECT_EQ(reports.contains(removed), point == 0);

        StoreStart start(m_root, m_keys);
        runTask(start.store().protectStoredFiles());
        const MonitorRecordingPage page = runTask(start.catalog().page(std::nullopt, true));
        EXPECT_EQ(page.unreadable, 0);
        std::set<std::string> entries;
        for (const MonitorRecording& entry : page.recordings) {
            entries.insert(entry.id());
            switch (entry.state()) {
            case MonitorRecordingState::pending:
                EXPECT_TRUE(entry.closedBytes().has_value()) << entry.id();
                EXPECT_LE(entry.closedBytes().value_or(-1), 4 * 8192);
                break;
            case MonitorRecordingState::ready:
            case MonitorRecordingState::retained: {
                EXPECT_TRUE(reports.contains(completed) || reports.contains(recorded));
                auto read = runTask(start.store().openRead(entry, [] () -> QCoro::Task<void> { co_return; }));
                EXPECT_EQ(fs::file_size(read->file()), 4u * 8192u);
                runTask(read->close());
                break;
            }
            case MonitorRecordingState::deleting:
                ADD_FAILURE() << "a removal left unfinished after the start: " << entry.id();
                break;
            }
        }
        if (fs::exists(accountDirectory())) {
            for (const auto& directory : fs::directory_iterator(accountDirectory())) {
                EXPECT_TRUE(entries.contains(directory.path().filename().string()))
                    << "a folder without its entry: " << directory.path();
            }
        }
        if (point == 0) EXPECT_TRUE(entries.empty());
        return outcome.points;
    }

    test::TemporaryFolder m_folder;
    fs::path m_root;
    test::FakeSecureKeyStore m_keys;
};

TEST_F(MonitorRecordingStoreKillTest, KilledWhileRecordingCompletingOrRemovingEachEntryEndsWhole) {
    if (!test::inFreshKillProcess("MonitorRecordingStoreKillTest.*")) return;
    const std::int64_t points = killedAndRestarted(0);
    ASSERT_GT(points, 10);
    for (std::int64_t point = 1; point <= points; ++point) {
        killedAndRestarted(point);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace store_kill
}  // namespace ulvox
