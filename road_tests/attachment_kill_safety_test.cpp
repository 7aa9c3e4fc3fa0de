// Crash safety of attachment records: a child process moves plain files of
// an older version into encrypted records (the one rewrite of stored
// content the store performs) and is killed with SIGKILL at random moments.
// Afterwards every file must still read back whole, either from its plain
// file or from its record, never from neither, and never torn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"

namespace ulvox {
namespace {

constexpr int kAttachmentCrashRuns = 4;
constexpr int kFilesPerRun = 24;
constexpr std::size_t kFileBytes = 600 * 1024 + 77;

class AttachmentKillSafetyTest : public test::AttachmentTest {
protected:
    AttachmentStoreOptions options() {
        AttachmentStoreOptions result;
        result.documents = documents();
        return result;
    }

    std::string pathOf(int run, int index) {
        return directory() + "/" + attachmentFileName("run-" + std::to_string(run), std::to_string(index) + ".bin");
    }
    static Bytes contentOf(int run, int index) {
        return test::patterned(kFileBytes, static_cast<std::uint32_t>(run * 1000 + index));
    }

    // The child: its own database connection, vault and store over the same
    // files; moves every plain file into its record until killed.
    [[noreturn]] void migrateUntilKilled(int run) {
        try {
            auto database = test::openHistory(m_folder.file("history.db"));
            FeatureStore features(*database);
            LocalFileVault vault(features, m_keyStore);
            PlatformAttachmentStore store(vault, options());
            for (int index = 0; index < kFilesPerRun; ++index) {
                auto reader = test::runTask(store.openReader(pathOf(run, index)));
                test::runTask(reader->close());
            }
            test::runTask(store.onClose());
            test::runTask(vault.onClose());
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
};

TEST_F(AttachmentKillSafetyTest, EveryFileReadsBackAfterSigkillDuringItsMove) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(5, 300);

    PlatformAttachmentStore store(*m_vault, options());
    // The key exists and is bound before any child runs.
    run(store.store("setup", "key.bin", toBytes("binds the key")));

    int killedMidway = 0;
    for (int round = 0; round < kAttachmentCrashRuns; ++round) {
        for (int index = 0; index < kFilesPerRun; ++index) writePlain(pathOf(round, index), contentOf(round, index));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) migrateUntilKilled(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

        int moved = 0;
        for (int index = 0; index < kFilesPerRun; ++index)
            moved += std::filesystem::exists(pathOf(round, index)) ? 0 : 1;
        if (moved < kFilesPerRun) ++killedMidway;
        for (int index = 0; index < kFilesPerRun; ++index) {
            SCOPED_TRACE("round " + std::to_string(round) + " file " + std::to_string(index));
            const auto path = pathOf(round, index);
            ASSERT_TRUE(std::filesystem::exists(path) || std::filesystem::exists(recordOf(path)));
            EXPECT_EQ(run(store.read(path)), contentOf(round, index));
        }
    }
    run(store.onClose());
    RecordProperty("killedMidway", killedMidway);
}

}  // namespace
}  // namespace ulvox
