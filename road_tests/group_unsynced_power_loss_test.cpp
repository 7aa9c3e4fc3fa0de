// Power loss under the group store's commits that leave their sync to the
// next one (the sent marks of parcels, the refresh of a duplicate) between
// its synced commits (a post kept, a receipt stored). A store over a history
// opened through the power-loss VFS commits a post per round, synced, and a
// mark of it, unsynced, until the power goes at one of its mutating calls;
// the disk keeps what the mode allows of the unsynced calls. The history is
// then opened again and loaded.
//
// Whatever the cut: every post whose commit returned is there; a mark is
// there when a synced commit returned after it, and otherwise is either the
// last one that returned or the one before (never torn, never newer than
// the last call); and the history is sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_vfs.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

constexpr int kGroupRounds = 4;
constexpr int kGroupCrashPoints = 32;

std::string groupPost(int round) {
    return R"({"author":"bob","id":"p)" + std::to_string(round) + R"(","text":"hello","time":)" +
           std::to_string(1'700'000'000'000 + round) + "}";
}
std::string groupMark(int round) { return R"({"sent":{"bob":true},"round":)" + std::to_string(round) + "}"; }

// What returned before the cut: the rounds whose post commit returned, and
// whose mark did.
struct GroupRun {
    int postsReturned = 0;
    int marksReturned = 0;
};

class GroupUnsyncedPowerLossTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseService> history(const std::string& path, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = history(path, false);
            test::runTask(service->open());
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    static void runScript(DatabaseService& service, GroupRun& run) {
        ArrivalIngress::attach(service);
        GroupDatabaseStore store(service, [] { return std::string("me"); });
        try {
            for (int round = 1; round <= kGroupRounds; ++round) {
                test::runTask(store.commit({{"message|g|p" + std::to_string(round), groupPost(round)}}, {}, {}));
                run.postsReturned = round;
                test::runTask(store.commitLeavingSync({{"queue|q", groupMark(round)}}, {}, {}));
                run.marksReturned = round;
            }
        } catch (const std::exception&) {
            // The power went: every later write fails.
        }
    }

    std::vector<std::string> powerCut(const Bytes& baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        test::writeWholeFile(path, baseline);
        GroupRun run;
        std::vector<std::string> wrong;
        {
            test::PowerLossDisk disk(folder, cut);
            {
                auto service = history(path, true);
                try {
                    test::runTask(service->open());
                    runScript(*service, run);
                } catch (const std::exception&) {
                }
                try {
                    test::runTask(service->closeAndWait());
                } catch (const std::exception&) {
                }
            }
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            for (const auto& problem : disk.problems()) wrong.push_back("journal: " + problem);
        }
        auto service = history(path, false);
        test::runTask(service->open());
        GroupDatabaseStore store(*service, [] { return std::string("me"); });
        const GroupRecordList loaded = test::runTask(store.load());
        std::optional<std::string> mark;
        std::vector<std::string> posts;
        for (const auto& [key, text] : loaded) {
            if (key == "queue|q") {
                mark = text;
            } else {
                posts.push_back(key + " " + text);
            }
        }
        for (int round = 1; round <= run.postsReturned; ++round) {
            const std::string expected = "message|g|p" + std::to_string(round) + " " + groupPost(round);
            if (std::find(posts.begin(), posts.end(), expected) == posts.end()) {
                wrong.push_back("post " + std::to_string(round) + " returned and is lost");
            }
        }
        // A synced commit returned after mark `marksReturned - 1` at the
        // latest; the last mark may be lost, never torn or made up.
        const int syncedMark = run.postsReturned > run.marksReturned ? run.marksReturned : run.marksReturned - 1;
        bool markRight = false;
        for (int round = std::max(syncedMark, 1); round <= std::min(run.marksReturned + 1, kGroupRounds); ++round) {
            if (mark == groupMark(round)) markRight = true;
        }
        if (!mark && syncedMark < 1) markRight = true;
        if (!markRight) {
            wrong.push_back("mark " + mark.value_or("(none)") + " after " + std::to_string(run.postsReturned) +
                            " posts and " + std::to_string(run.marksReturned) + " marks");
        }
        test::runTask(service->closeAndWait());
        return wrong;
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
};

TEST_F(GroupUnsyncedPowerLossTest, ACutLosesAtMostTheLastMarkAndNoPostThatReturned) {
    const auto baseline = baselineDatabase();
    std::int64_t calls = 0;
    const auto clean = powerCut(baseline, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls);
    EXPECT_TRUE(clean.empty()) << clean.front();
    EXPECT_GT(calls, 8);
    const auto points = test::crashPointsFromEnvironment(kGroupCrashPoints);
    const auto failures =
        test::cutAtSpreadPoints(calls, points, [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
            return powerCut(baseline, cut, mode, seed);
        });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

}  // namespace
}  // namespace ulvox
