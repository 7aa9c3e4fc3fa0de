// Power loss under the mesh router's queue of frames in transit, kept in the
// history database with the key and settings the application uses: a
// script of puts, removals and removals of frames whose receipt came (which
// leave their sync to the next synced write) runs through DatabaseMeshStore
// until the power goes at one of its mutating file calls; the disk keeps
// what the mode allows of the unsynced calls, and the database is reopened
// through the ordinary VFS. Every frame whose put returned is there and
// whole unless a removal of it was called; a frame whose synced removal
// returned is gone; a frame removed for its receipt may come back (it is
// sent again and answered as already seen) until a later synced write has
// returned; nothing else appears, and both integrity checks pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_history.h"
#include "road_tests/power_loss_vfs.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

constexpr int kQueueCrashPoints = 160;
constexpr int kBaselineFrames = 12;

enum class QueueCall { put, remove, removeReceipted };

struct QueueStep {
    QueueCall call = QueueCall::put;
    int index = 0;
    // Called together with the next step, before either is awaited: the
    // store commits such calls together.
    bool withNext = false;
};

// Frames 0 to 11 are in the baseline.
const std::vector<QueueStep>& queueScript() {
    using enum QueueCall;
    static const std::vector<QueueStep> script = {
        {put, 20},
        {removeReceipted, 0},
        {put, 21},
        {removeReceipted, 20},
        {removeReceipted, 1, true},
        {removeReceipted, 2},
        {put, 22, true},
        {put, 23, true},
        {removeReceipted, 3},
        {remove, 4},
        {removeReceipted, 21},
        {put, 24, true},
        {removeReceipted, 24},
        {put, 25, true},
        {remove, 25},
        {removeReceipted, 5, true},
        {put, 26, true},
        {removeReceipted, 22},
        {put, 6},
        {removeReceipted, 6},
        {removeReceipted, 23},
        {put, 27},
    };
    return script;
}

std::string queueId(int index) { return "frame-" + std::to_string(index); }

// Sizes from a line to several pages, so frames spill into overflow pages.
std::string queueFrame(int index) {
    return "frame " + std::to_string(index) + ":" +
           std::string(static_cast<std::size_t>(60 + (index * 1499) % 7000), static_cast<char>('a' + index % 26));
}

// Awaits every call of a group, each to its end; whether all returned.
bool awaitQueueCalls(std::vector<QCoro::Task<void>>& calls) {
    bool returned = true;
    for (auto& call : calls) {
        try {
            test::runTask(std::move(call));
        } catch (const std::exception&) {
            returned = false;
        }
    }
    return returned;
}

// What a restart may find of one frame.
enum class QueueAllowed { present, absent, either };

class MeshQueuePowerLossTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseService> historyService(const std::string& path, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    // A history database holding some queued frames, as the bytes of its file.
    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = historyService(path, false);
            DatabaseMeshStore queue(*service);
            for (int index = 0; index < kBaselineFrames; ++index) {
                test::runTask(queue.put(queueId(index), queueFrame(index)));
            }
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    // Runs the script until a call fails; answers what a restart may find.
    std::map<int, QueueAllowed> runScript(const std::string& path) {
        std::map<int, QueueAllowed> expected;
        for (int index = 0; index < kBaselineFrames; ++index) expected[index] = QueueAllowed::present;
        auto service = historyService(path, true);
        std::set<int> removedUnsynced;
        try {
            DatabaseMeshStore queue(*service);
            test::runTask(queue.load());
            std::vector<const QueueStep*> group;
            std::vector<QCoro::Task<void>> calls;
            // What each frame was before the group now in flight.
            std::map<int, QueueAllowed> before;
            for (const auto& step : queueScript()) {
                if (group.empty()) before = expected;
                switch (step.call) {
                    case QueueCall::put: calls.push_back(queue.put(queueId(step.index), queueFrame(step.index))); break;
                    case QueueCall::remove: calls.push_back(queue.remove(queueId(step.index))); break;
                    case QueueCall::removeReceipted: calls.push_back(queue.removeReceipted(queueId(step.index))); break;
                }
                group.push_back(&step);
                // In flight, each may or may not have reached the disk.
                expected[step.index] = QueueAllowed::either;
                if (step.withNext) continue;
                if (!awaitQueueCalls(calls)) break;
                // A synced commit syncs the log only when it changed a row: a
                // put that no removal in its group follows, or a synced
                // removal of a frame certainly there.
                const bool synced = std::ranges::any_of(group, [&](const QueueStep* each) {
                    if (each->call == QueueCall::remove) {
                        const auto was = before.find(each->index);
                        return was != before.end() && was->second == QueueAllowed::present;
                    }
                    if (each->call != QueueCall::put) return false;
                    return std::ranges::none_of(group, [each](const QueueStep* other) {
                        return other > each && other->index == each->index && other->call != QueueCall::put;
                    });
                });
                if (synced) {
                    // The group's sync covers every earlier write.
                    for (const int index : removedUnsynced) expected[index] = QueueAllowed::absent;
                    removedUnsynced.clear();
                }
                for (const QueueStep* done : group) {
                    switch (done->call) {
                        case QueueCall::put:
                            expected[done->index] = QueueAllowed::present;
                            removedUnsynced.erase(done->index);
                            break;
                        case QueueCall::remove:
                            expected[done->index] = QueueAllowed::absent;
                            removedUnsynced.erase(done->index);
                            break;
                        case QueueCall::removeReceipted:
                            // Its own group's sync may not cover it: the
                            // writes of a group need not share a commit.
                            expected[done->index] = QueueAllowed::either;
                            removedUnsynced.insert(done->index);
                            break;
                    }
                }
                group.clear();
                calls.clear();
            }
        } catch (const std::exception&) {
            // The power went: the writer stops here.
        }
        test::runTask(service->closeAndWait());
        return expected;
    }

    // Reopens through the ordinary VFS; answers what is wrong, if anything.
    std::vector<std::string> verify(const std::string& path, const std::map<int, QueueAllowed>& expected) {
        std::vector<std::string> wrong;
        auto service = historyService(path, false);
        try {
            const auto loaded = test::runTask(DatabaseMeshStore(*service).load());
            std::set<std::string> frames(loaded.begin(), loaded.end());
            if (frames.size() != loaded.size()) wrong.push_back("a frame stored twice");
            for (const auto& [index, allowed] : expected) {
                const bool found = frames.erase(queueFrame(index)) > 0;
                if (allowed == QueueAllowed::present && !found) wrong.push_back("lost " + queueId(index));
                if (allowed == QueueAllowed::absent && found) wrong.push_back("came back " + queueId(index));
            }
            if (!frames.empty()) wrong.push_back(std::to_string(frames.size()) + " frames appeared or were torn");
            auto& database = service->database();
            for (auto& problem : test::historyProblemsAfterPowerCut(database)) wrong.push_back(std::move(problem));
        } catch (const std::exception& error) {
            wrong.push_back(std::string("reopening failed: ") + error.what());
        }
        test::runTask(service->closeAndWait());
        return wrong;
    }

    // Runs the script over a fresh copy of the baseline with the power going
    // at `cut`; answers what a restart found wrong.
    std::vector<std::string> powerCut(const Bytes& baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        test::writeWholeFile(path, baseline);
        std::map<int, QueueAllowed> expected;
        std::vector<std::string> problems;
        {
            test::PowerLossDisk disk(folder, cut);
            expected = runScript(path);
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            problems = disk.problems();
        }
        auto wrong = verify(path, expected);
        for (auto& problem : problems) wrong.push_back("journal: " + problem);
        return wrong;
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
};

TEST_F(MeshQueuePowerLossTest, AcknowledgedQueueWritesSurviveEveryCut) {
    const auto baseline = baselineDatabase();
    std::int64_t calls = 0;
    const auto clean = powerCut(baseline, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls);
    EXPECT_TRUE(clean.empty()) << clean.front();
    EXPECT_GT(calls, 20);
    const auto points = test::crashPointsFromEnvironment(kQueueCrashPoints);
    const auto failures =
        test::cutAtSpreadPoints(calls, points, [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
            return powerCut(baseline, cut, mode, seed);
        });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

// A removal for a receipt writes the log without a sync of its own; a synced
// removal costs one, which covers the removals before it. A power cut
// before the next synced write brings the frames removed for their
// receipts since back, and nothing else.
TEST_F(MeshQueuePowerLossTest, ARemovalForAReceiptWaitsForTheNextSync) {
    const auto baseline = baselineDatabase();
    const auto folder = m_folder.file("cut");
    std::filesystem::create_directory(folder);
    const auto path = folder + "/history.db";
    test::writeWholeFile(path, baseline);
    {
        test::PowerLossDisk disk(folder);
        auto service = historyService(path, true);
        DatabaseMeshStore queue(*service);
        test::runTask(queue.load());
        // The first write after opening starts the log, with a sync of its header.
        test::runTask(queue.put(queueId(30), queueFrame(30)));
        auto before = disk.fileSyncs();
        test::runTask(queue.removeReceipted(queueId(0)));
        EXPECT_EQ(disk.fileSyncs(), before);
        // Its sync covers the removal before it.
        test::runTask(queue.remove(queueId(1)));
        EXPECT_EQ(disk.fileSyncs() - before, 1);
        before = disk.fileSyncs();
        test::runTask(queue.removeReceipted(queueId(2)));
        test::runTask(queue.removeReceipted(queueId(3)));
        EXPECT_EQ(disk.fileSyncs(), before);
        // The power goes before the next synced write: nothing reaches the disk after this.
        disk.applyPowerLoss(test::PowerLossMode::loseEverything, 0);
        EXPECT_TRUE(disk.problems().empty());
        try {
            test::runTask(service->closeAndWait());
        } catch (const std::exception&) {
            // Its closing checkpoint fails: the power is out.
        }
    }
    // The removals for receipts after the last sync are back, nothing else.
    std::map<int, QueueAllowed> expected;
    for (int index = 0; index < kBaselineFrames; ++index) expected[index] = QueueAllowed::present;
    expected[0] = QueueAllowed::absent;
    expected[1] = QueueAllowed::absent;
    expected[30] = QueueAllowed::present;
    for (const auto& wrong : verify(path, expected)) ADD_FAILURE() << wrong;
}

}  // namespace
}  // namespace ulvox
