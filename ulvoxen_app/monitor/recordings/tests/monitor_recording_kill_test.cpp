// Recordings sealed and restored by a process that dies with SIGKILL: a
// child adopts the folder an earlier run left, protects the closed
// recording or restores a plain copy for playback, and is killed before one
// of the file calls it makes (every open, write, sync, rename, deletion,
// folder creation and close is a kill point, so each step of the work is cut
// once). The next start adopts the folder again and ends with exactly one
// verified copy: the sealed companion beside the marker, nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using test::runTask;

enum Report : std::int64_t { opened = 1, finished = 2 };

// The history with the vault's key, the vault and the account's recording
// folders, as one start of the application has them.
class Start {
public:
    Start(const fs::path& root, test::FakeSecureKeyStore& keys)
        : m_database(test::openHistory((root / "history.db").string())),
          m_features(*m_database),
          m_vault(m_features, keys) {
        NativeMonitorRecordingFiles::Options options;
        options.root = [support = (root / "support").string()]() -> QCoro::Task<std::string> { co_return support; };
        options.vault = &m_vault;
        m_files = std::make_unique<NativeMonitorRecordingFiles>(
            "me", [] { return true; }, std::move(options));
    }
    ~Start() {
        runTask(m_files->close());
        m_files.reset();
        runTask(m_vault.onClose());
        runTask(m_database->closeAndWait());
    }
    NativeMonitorRecordingFiles& files() { return *m_files; }

private:
    std::unique_ptr<DatabaseService> m_database;
    FeatureStore m_features;
    LocalFileVault m_vault;
    std::unique_ptr<NativeMonitorRecordingFiles> m_files;
};

class MonitorRecordingKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::canonical(m_folder.path()) / "start";
        fs::create_directories(m_root);
        // What the recorder left: a closed file in its marked folder, and
        // the same recording once protected (the vault's key made by it).
        Start start(m_root, m_keys);
        auto output = runTask(start.files().prepare(pending(), [] { return true; }));
        test::writeWholeFile(output->claimNativeOutput(), m_content);
        output->confirmNativeClosed();
        fs::copy(m_root / "support", m_folder.path() / "plain", fs::copy_options::recursive);
        EXPECT_EQ(runTask(output->protectClosed([] { return true; }, m_digest, size())), size());
        fs::copy(m_root / "support", m_folder.path() / "sealed", fs::copy_options::recursive);
    }

    std::int64_t size() const { return static_cast<std::int64_t>(m_content.size()); }

    MonitorRecording pending() const {
        return MonitorRecording({.id = test::recordingId(7),
                                 .account = "me",
                                 .peer = "monitor",
                                 .createdAt = test::recordingTime(1'714'557'600'000'000),
                                 .reservedBytes = 1'000'000});
    }
    MonitorRecording ready() const {
        return MonitorRecording({.id = test::recordingId(7),
                                 .account = "me",
                                 .peer = "monitor",
                                 .createdAt = test::recordingTime(1'714'557'600'000'000),
                                 .reservedBytes = 1'000'000,
                                 .state = MonitorRecordingState::ready,
                                 .bytes = size(),
                                 .durationMs = 1000,
                                 .sha256 = m_digest});
    }

    fs::path directory() const {
        return m_root / "support" / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me") /
               pending().id();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(directory())) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The child: one start that adopts the folder and runs `work` on the
    // recording's output, its file calls counted as kill points.
    void startAndDie(int channel, bool playback) {
        Start start(m_root, m_keys);
        test::tellKillReport(channel, opened);
        test::countFileCallsAsKillPoints();
        auto output = runTask(start.files().restore(playback ? ready() : pending()));
        if (playback) {
            runTask(output->preparePlayback(ready(), [] { return true; }));
        } else {
            runTask(output->protectClosed([] { return true; }, m_digest, size()));
        }
        test::stopCountingFileCalls();
        test::tellKillReport(channel, finished);
    }

    // One run killed at `point` (zero: never) over the folder `left`; then
    // the next start. Answers the kill points the child passed.
    std::int64_t killedAndRestarted(std::int64_t point, bool playback, const char* left) {
        const std::string where =
            std::string(playback ? "restore" : "protect") + ", kill point " + std::to_string(point);
        SCOPED_TRACE(where);
        fs::remove_all(m_root / "support");
        fs::copy(m_folder.path() / left, m_root / "support", fs::copy_options::recursive);
        std::set<std::int64_t> reports;
        test::KillPointRun outcome;
        [&] {
            ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
                point, [&](int channel) { startAndDie(channel, playback); },
                [&](std::int64_t word) { reports.insert(word); }, outcome));
        }();
        if (::testing::Test::HasFatalFailure()) return 0;
        EXPECT_EQ(outcome.killed, point != 0);
        EXPECT_TRUE(reports.contains(opened));
        EXPECT_EQ(reports.contains(finished), point == 0);

        // What the kill left: the plain recording or a sealed copy, never
        // neither; a plain file at the recording's path is whole.
        const auto plain = directory() / "audio.m4a";
        if (fs::exists(plain)) {
            EXPECT_EQ(test::readWholeFile(plain.string()), m_content);
        } else {
            EXPECT_TRUE(fs::exists(directory() / "audio.m4a.ulx-v1"));
        }
        if (point == 0) {
            // A run that ended: protected, or protected and playable.
            std::vector<std::string> ended{".owner", "audio.m4a.ulx-v1"};
            if (playback) ended.insert(ended.begin() + 1, "audio.m4a");
            EXPECT_EQ(names(), ended);
        }
        {
            // The next start adopts the folder and protects the recording.
            Start start(m_root, m_keys);
            auto output = runTask(start.files().restore(playback ? ready() : pending()));
            EXPECT_EQ(runTask(output->protectClosed([] { return true; }, m_digest, size())), size());
            EXPECT_EQ(runTask(output->length()), size());
            EXPECT_EQ(runTask(output->digest()), m_digest);
            EXPECT_EQ(names(), (std::vector<std::string>{".owner", "audio.m4a.ulx-v1"}));
            // The protected copy still plays.
            runTask(output->preparePlayback(ready(), [] { return true; }));
            EXPECT_EQ(test::readWholeFile(plain.string()), m_content);
            runTask(output->retirePlayback());
            EXPECT_EQ(names(), (std::vector<std::string>{".owner", "audio.m4a.ulx-v1"}));
        }
        return outcome.points;
    }

    void killedAtEveryPoint(bool playback, const char* left) {
        const std::int64_t points = killedAndRestarted(0, playback, left);
        ASSERT_GT(points, 5);
        for (std::int64_t point = 1; point <= points; ++point) {
            killedAndRestarted(point, playback, left);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    test::TemporaryFolder m_folder;
    fs::path m_root;
    test::FakeSecureKeyStore m_keys;
    const Bytes m_content = test::patterned(200'000, 9);
    const std::string m_digest = test::sha256Hex(m_content);
};

TEST_F(MonitorRecordingKillTest, AProtectionKilledAtAnyStepLeavesOneVerifiedCopyAfterTheNextStart) {
    if (!test::inFreshKillProcess("MonitorRecordingKillTest.AProtection*")) return;
    killedAtEveryPoint(false, "plain");
}

TEST_F(MonitorRecordingKillTest, ARestoreKilledAtAnyStepLeavesOneVerifiedCopyAfterTheNextStart) {
    if (!test::inFreshKillProcess("MonitorRecordingKillTest.ARestore*")) return;
    killedAtEveryPoint(true, "sealed");
}

// Another process that holds the account's lock keeps this one out of the
// account's recordings; once it is killed, the kernel frees the lock and
// the next start takes the account over.
TEST(MonitorRecordingOwnerKillTest, AnotherProcessHoldingTheAccountsLockKeepsThisOneOutUntilItDies) {
    if (!test::inFreshKillProcess("MonitorRecordingOwnerKillTest.*")) return;
    test::TemporaryFolder folder;
    const auto support = fs::canonical(folder.path()) / "support";
    fs::create_directories(support);
    const auto lock = support / (".UlvoxenRecordings_" + NativeMonitorRecordingFiles::accountHash("me") + ".lock");
    const MonitorRecording recording({.id = test::recordingId(3),
                                      .account = "me",
                                      .peer = "monitor",
                                      .createdAt = test::recordingTime(1'714'557'600'000'000),
                                      .reservedBytes = 100'000});
    const auto filesOver = [&] {
        NativeMonitorRecordingFiles::Options options;
        options.root = [root = support.string()]() -> QCoro::Task<std::string> { co_return root; };
        return std::make_unique<NativeMonitorRecordingFiles>(
            "me", [] { return true; }, std::move(options));
    };
    std::mt19937 random(158);
    bool refused = false;
    ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
        random,
        [&](int channel) {
            auto owner = acquireStorageOwnership(lock.string());
            test::tellKillReport(channel, opened);
            for (;;) ::pause();
        },
        [&](std::int64_t word) {
            if (word != opened || refused) return;
            // The child holds the lock now and until it is killed.
            auto files = filesOver();
            test::expectError<StorageOwnershipUnavailable>(
                [&] { runTask(files->prepare(recording, [] { return true; })); }, StorageOwnershipUnavailable().what());
            EXPECT_FALSE(fs::exists(support / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me") /
                                    recording.id()));
            refused = true;
        }));
    EXPECT_TRUE(refused);
    auto files = filesOver();
    auto output = runTask(files->prepare(recording, [] { return true; }));
    EXPECT_TRUE(fs::is_directory(fs::path(output->file()).parent_path()));
    runTask(files->close());
}

}  // namespace
}  // namespace ulvox
