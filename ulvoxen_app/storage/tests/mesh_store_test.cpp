// The mesh router's frame stores over the history database: the queue of
// frames in transit (mesh_queue) and the namespaced feature-record stores,
// their guarded commits and clears, and the queue's survival of SIGKILL.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using Frames = std::vector<std::string>;

// Drives the frame stores through their tasks and checks them by loading back, by SQL on the same
// database, or through SQLite's commit hook and statement trace. Tests of shared commits block the
// database worker on a future while writes are called, so the writes are all waiting when it is
// let go. The kill test has a child process write without end and report each step through a pipe,
// then compares the reports with the reopened database. Frames loaded from the queue are compared
// sorted, so those checks do not depend on its load order.
Frames sortedFrames(Frames frames) {
    std::ranges::sort(frames);
    return frames;
}

class MeshStoreTest : public test::StorageTest {
protected:
    // The service is created but not opened: the stores open it on their first operation. A test
    // that runs SQL before any store operation has to open it first.
    void SetUp() override {
        m_service = createService();
        m_features = std::make_unique<FeatureStore>(*m_service);
    }

    // Tells a put that replaced a row from one that added a second. It needs an open database, so
    // it is called after a store operation.
    std::int64_t queueRows() {
        auto count = m_service->database().prepare("SELECT count(*) FROM mesh_queue");
        EXPECT_TRUE(count.step());
        return count.integer(0);
    }

    // A guard that answers the given values in turn and counts its calls.
    MeshCommitGuard guard(std::vector<bool> answers) {
        // The position in the answers is the fixture's call counter, so m_guardCalls must be zero
        // before a new guard is used. A call beyond the list makes at() throw, so a guard asked
        // too often fails the test.
        return [this, answers = std::move(answers)] { return answers.at(m_guardCalls++); };
    }

    // Declared before m_features, which is built on it, and so destroyed after it.
    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<FeatureStore> m_features;
    std::size_t m_guardCalls = 0;
};

TEST_F(MeshStoreTest, StoresOpenTheDatabaseOnTheirFirstOperation) {
    struct Case {
        const char* name;
        // Takes both the service and the feature store, so one loop can build either kind of
        // store; each maker uses the one it needs.
        std::function<std::unique_ptr<MeshStore>(DatabaseService&, FeatureStore&)> make;
    };
    const Case cases[] = {
        {"queue", [](DatabaseService& service, FeatureStore&) { return std::make_unique<DatabaseMeshStore>(service); }},
        {"public", [](DatabaseService&, FeatureStore& features) { return std::make_unique<PublicMeshStore>(features); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        m_service = createService();
        m_features = std::make_unique<FeatureStore>(*m_service);
        const auto store = entry.make(*m_service, *m_features);
        // Building the store must not open the database; the load that follows must.
        ASSERT_FALSE(m_service->isOpen());
        EXPECT_TRUE(test::runTask(store->load()).empty());
        EXPECT_TRUE(m_service->isOpen());
    }
}

TEST_F(MeshStoreTest, QueuePutReplacesByIdAndRemovesQuietly) {
    DatabaseMeshStore queue(*m_service);
    test::runTask(queue.put("a", "first"));
    test::runTask(queue.put("b", "other"));
    // The same identifier again: three puts leave two rows, and "first" is gone.
    test::runTask(queue.put("a", "second"));
    // An unknown identifier is no error, so a removal may come twice or late.
    test::runTask(queue.remove("missing"));
    EXPECT_EQ(sortedFrames(test::runTask(queue.load())), (Frames{"other", "second"}));
    EXPECT_EQ(queueRows(), 2);
    test::runTask(queue.remove("b"));
    EXPECT_EQ(test::runTask(queue.load()), Frames{"second"});
    // Frames are opaque text: stored as given, whatever they hold.
    const std::string hostile = test::literalText("'); DELETE FROM mesh_queue; --\0\"\\");
    // Used as identifier and as frame, so both must pass quotes, a backslash and a zero byte
    // through unchanged. "second" still loading afterwards shows that the DELETE inside the text
    // was not run as SQL.
    test::runTask(queue.put(hostile, hostile));
    EXPECT_EQ(sortedFrames(test::runTask(queue.load())), sortedFrames(Frames{"second", hostile}));
}

// What the history connection committed, and whether its next commits are refused.
struct MeshCommits {
    // Atomic because the hook runs on the worker that commits, while the test's thread reads the
    // count and sets the refusal.
    std::atomic<int> count{0};
    std::atomic<bool> refuse{false};
};

// SQLite calls this before each commit takes effect; a result other than zero turns the commit
// into a rollback. The count goes up first, so refused commits are counted too.
int meshCountCommit(void* context) {
    auto& commits = *static_cast<MeshCommits*>(context);
    ++commits.count;
    return commits.refuse.load() ? 1 : 0;
}

// Awaits writes already started, each in turn: the error text of each, empty
// for one that succeeded.
QCoro::Task<std::vector<std::string>> meshWritesAwaited(std::vector<QCoro::Task<void>> writes) {
    std::vector<std::string> outcomes;
    // The writes already began when they were called, so awaiting them in turn does not set their
    // order. Catching inside the loop keeps one failure from hiding the outcomes of the writes
    // after it.
    for (auto& write : writes) {
        try {
            co_await write;
            outcomes.emplace_back();
        } catch (const std::exception& error) {
            outcomes.emplace_back(error.what());
        }
    }
    co_return outcomes;
}

// Writes that come while the worker is busy commit together, in the order
// they were called; a refused commit fails every one of them and keeps none.
TEST_F(MeshStoreTest, QueueWritesThatComeTogetherCommitOnceInCallOrder) {
    DatabaseMeshStore queue(*m_service);
    // Opens the database before the hook is set, and leaves a row from an earlier commit for
    // removeText to find.
    test::runTask(queue.put("old", "o"));
    MeshCommits commits;
    test::runTask(m_service->run([&commits](SqlDatabase& database) {
        // Set through run, so the hook is installed on the worker that uses the connection.
        sqlite3_commit_hook(database.handle(), &meshCountCommit, &commits);
    }));
    // Holds the worker until every write below was called.
    const auto together = [&](const std::function<std::vector<QCoro::Task<void>>()>& calls) {
        std::promise<void> release;
        // Occupies the worker: the job returns only once release is fulfilled, so no write called
        // meanwhile can commit early.
        auto busy = m_service->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
        auto writes = calls();
        // Must come before busy is awaited; the other way round the test would wait for a job that
        // waits for the test.
        release.set_value();
        test::runTask(std::move(busy));
        return test::runTask(meshWritesAwaited(std::move(writes)));
    };

    // In call order, "a" is put and removed, removeText("o") takes the row "old", and "d" then
    // stores the same text "o" and keeps it because it came later. "c" is put, removed and put
    // again as "4". That leaves b=2, c=4 and d=o; another order would give another set.
    const auto stored = together([&] {
        std::vector<QCoro::Task<void>> writes;
        writes.push_back(queue.put("a", "1"));
        writes.push_back(queue.put("b", "2"));
        writes.push_back(queue.remove("a"));
        writes.push_back(queue.put("c", "3"));
        writes.push_back(queue.removeText("o"));
        writes.push_back(queue.put("d", "o"));
        writes.push_back(queue.remove("c"));
        writes.push_back(queue.put("c", "4"));
        return writes;
    });
    // Eight empty texts: each of the eight writes succeeded.
    EXPECT_EQ(stored, std::vector<std::string>(8));
    // One commit for all eight; the put of "old" came before the hook and is not counted.
    EXPECT_EQ(commits.count.load(), 1);
    EXPECT_EQ(sortedFrames(test::runTask(queue.load())), (Frames{"2", "4", "o"}));

    // From here the hook refuses, so the batch below reaches its commit and is rolled back there.
    commits.refuse = true;
    const auto refused = together([&] {
        std::vector<QCoro::Task<void>> writes;
        writes.push_back(queue.put("e", "5"));
        writes.push_back(queue.remove("b"));
        writes.push_back(queue.put("f", "6"));
        return writes;
    });
    ASSERT_EQ(refused.size(), 3u);
    // Each caller must hear of the failure, with the same text, since they shared one commit.
    for (const auto& outcome : refused) {
        EXPECT_NE(outcome.find("Failed to commit transaction"), std::string::npos) << outcome;
        EXPECT_EQ(outcome, refused.front());
    }
    commits.refuse = false;
    // Neither "5" nor "6" was kept, and "2" is still there although the removal of "b" was in the
    // refused batch.
    EXPECT_EQ(sortedFrames(test::runTask(queue.load())), (Frames{"2", "4", "o"}));
    // The next write starts a batch of its own.
    test::runTask(queue.put("g", "7"));
    EXPECT_EQ(sortedFrames(test::runTask(queue.load())), (Frames{"2", "4", "7", "o"}));
    // The hook points at a local variable, while the service lives on until the fixture goes, so
    // it is taken off before commits ends.
    test::runTask(m_service->run([](SqlDatabase& database) { sqlite3_commit_hook(database.handle(), nullptr, nullptr); }));
}

// What the history connection ran: its inserts and how often it lowered the sync level.
struct MeshStatements {
    std::atomic<int> inserts{0};
    std::atomic<int> unsynced{0};
};

// For a statement trace SQLite passes the SQL text as the last argument, with parameters not
// filled in, so comparing with a fixed text works. The prefix check counts each statement that
// begins with INSERT, whatever its table.
int meshCountStatement(unsigned, void* context, void*, void* sql) {
    const std::string text = static_cast<const char*>(sql);
    auto& statements = *static_cast<MeshStatements*>(context);
    if (text.rfind("INSERT", 0) == 0) ++statements.inserts;
    if (text == "PRAGMA main.synchronous = NORMAL") ++statements.unsynced;
    return 0;
}

// Removals for receipts commit without a sync of their own unless a synced
// write shares their commit; a put that a removal of its frame follows in
// one commit is not written, and the removal still takes an older copy.
TEST_F(MeshStoreTest, RemovalsForReceiptsRideTheNextSyncAndPutsTheyFollowAreNotWritten) {
    DatabaseMeshStore queue(*m_service);
    // These four rows are stored before the trace is set, so their inserts do not count. The cases
    // below use them up.
    test::runTask(queue.put("old", "o"));
    test::runTask(queue.put("kept", "k"));
    test::runTask(queue.put("a", "1"));
    test::runTask(queue.put("b", "2"));
    MeshStatements statements;
    test::runTask(m_service->run([&statements](SqlDatabase& database) {
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &meshCountStatement, &statements);
    }));
    const auto together = [&](const std::function<std::vector<QCoro::Task<void>>()>& calls) {
        // Blocks the worker as in the test before, so the writes of one case share a commit.
        std::promise<void> release;
        auto busy = m_service->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
        auto writes = calls();
        release.set_value();
        test::runTask(std::move(busy));
        const auto outcomes = test::runTask(meshWritesAwaited(std::move(writes)));
        // All texts empty: no write of the case failed.
        EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size()));
    };
    struct Case {
        const char* name;
        std::function<std::vector<QCoro::Task<void>>()> calls;
        int inserts;
        int unsynced;
        Frames after;
    };
    // The cases run in order on one database, so the frames expected after each include what
    // earlier cases left.
    const std::vector<Case> cases = {
        {"a lone removal for a receipt",
         [&] {
             std::vector<QCoro::Task<void>> writes;
             // Nothing else shares this commit, so the sync level is lowered once.
             writes.push_back(queue.removeReceipted("kept"));
             return writes;
         },
         0, 1, Frames{"1", "2", "o"}},
        {"removals for receipts together",
         [&] {
             std::vector<QCoro::Task<void>> writes;
             // Two removals in one commit lower the level once, not twice.
             writes.push_back(queue.removeReceipted("a"));
             writes.push_back(queue.removeReceipted("b"));
             return writes;
         },
         0, 1, Frames{"o"}},
        {"a put and the removal of its frame for a receipt, with an older copy",
         [&] {
             std::vector<QCoro::Task<void>> writes;
             // "c" and "old" are both put and later removed in this commit, so the only insert is
             // the one for "d". The removal of "old" takes the stored "o" as well as dropping
             // "o2". With puts in the batch the sync level is not lowered, hence 0.
             writes.push_back(queue.put("c", "3"));
             writes.push_back(queue.put("old", "o2"));
             writes.push_back(queue.removeReceipted("old"));
             writes.push_back(queue.put("d", "4"));
             writes.push_back(queue.remove("c"));
             return writes;
         },
         1, 0, Frames{"4"}},
        {"a put removed by its text, then by its identifier",
         [&] {
             std::vector<QCoro::Task<void>> writes;
             // The first put of "e" is cancelled by the removals after it, but the second comes
             // after them and must be written: one insert, and "6" stays beside "4" from the case
             // before.
             writes.push_back(queue.put("e", "5"));
             writes.push_back(queue.removeText("5"));
             writes.push_back(queue.remove("e"));
             writes.push_back(queue.put("e", "6"));
             return writes;
         },
         1, 0, Frames{"4", "6"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Reset for each case, so the expected numbers are per case and not running totals.
        statements.inserts = 0;
        statements.unsynced = 0;
        together(each.calls);
        EXPECT_EQ(statements.inserts.load(), each.inserts);
        EXPECT_EQ(statements.unsynced.load(), each.unsynced);
        EXPECT_EQ(sortedFrames(test::runTask(queue.load())), each.after);
    }
    // The trace points at a local variable too, so it ends before statements does.
    test::runTask(m_service->run([](SqlDatabase& database) { sqlite3_trace_v2(database.handle(), 0, nullptr, nullptr); }));
}

// A stored text that cannot be read far enough to name its identifier is
// removed by its content, in one namespace only, and nothing else with it.
TEST_F(MeshStoreTest, RemovingATextTakesEveryEntryHoldingExactlyIt) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<MeshStore>(DatabaseService&, FeatureStore&)> make;
    };
    const Case cases[] = {
        {"queue", [](DatabaseService& service, FeatureStore&) { return std::make_unique<DatabaseMeshStore>(service); }},
        {"public", [](DatabaseService&, FeatureStore& features) { return std::make_unique<PublicMeshStore>(features); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        m_service = createService();
        m_features = std::make_unique<FeatureStore>(*m_service);
        const auto store = entry.make(*m_service, *m_features);
        // Holds the same text in another namespace; it must survive the removal from either store.
        FeatureMeshStore neighbour("area_notices", *m_features);
        test::runTask(neighbour.put("n", "{"));
        test::runTask(store->put("a", "{"));
        // Differs by one trailing space, so it shows that the whole text is compared, not a prefix
        // or a trimmed form. "a" and "c" share the removed text and both go.
        test::runTask(store->put("b", "{ "));
        test::runTask(store->put("c", "{"));
        test::runTask(store->removeText("{"));
        EXPECT_EQ(test::runTask(store->load()), Frames{"{ "});
        // A text that no entry holds is no error and changes nothing.
        test::runTask(store->removeText("absent"));
        EXPECT_EQ(test::runTask(store->load()), Frames{"{ "});
        EXPECT_EQ(test::runTask(neighbour.load()), Frames{"{"});
    }
}

TEST_F(MeshStoreTest, FeatureStoresLoadOldestWriteFirst) {
    FeatureMeshStore notices("area_notices", *m_features);
    test::runTask(notices.put("a", "frame-a"));
    // Moves the test clock on, so each write has a time of its own to be ordered by.
    m_clock.time += microseconds(1000);
    test::runTask(notices.put("b", "frame-b"));
    m_clock.time += microseconds(1000);
    // Writing "a" again gives it a newer time, which moves it behind "b". The comparison is
    // unsorted because the order is what is tested.
    test::runTask(notices.put("a", "frame-a2"));
    EXPECT_EQ(test::runTask(notices.load()), (Frames{"frame-b", "frame-a2"}));
}

TEST_F(MeshStoreTest, LoadRefusesStoredValuesThatAreNotText) {
    // The rows go in by direct SQL before any store operation, so the test opens the database
    // itself.
    test::runTask(m_service->open());
    DatabaseMeshStore queue(*m_service);
    PublicMeshStore publicFrames(*m_features);
    struct Case {
        const char* name;
        const char* insert;
        MeshStore& store;
        const char* message;
    };
    const Case cases[] = {
        {"queue", "INSERT INTO mesh_queue (id, frame) VALUES ('x', x'00ff')", queue, DatabaseMeshStore::kFrameNotText},
        {"public", "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('area_mesh', 'x', x'00ff', 1)",
         publicFrames, FeatureStore::kDataNotText},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Both statements insert x'00ff', a blob literal. SQLite keeps a blob as a blob whatever
        // the column's declared type, so the load meets a value that is not text.
        m_service->database().execute(entry.insert);
        test::expectError<TypeError>([&] { test::runTask(entry.store.load()); }, entry.message);
    }
}

TEST_F(MeshStoreTest, DatabaseFailuresReachTheCaller) {
    test::runTask(m_service->open());
    DatabaseMeshStore queue(*m_service);
    FeatureMeshStore flags("area_flags", *m_features);
    // Closed after it was open: the operations below must report that, not open the database
    // again.
    m_service->close();
    const std::function<void()> operations[] = {
        [&] { test::runTask(queue.put("a", "f")); },
        [&] { test::runTask(queue.load()); },
        [&] { test::runTask(queue.remove("a")); },
        [&] { test::runTask(flags.put("a", "f")); },
        [&] { test::runTask(flags.clear()); },
        [&] { test::runTask(flags.putGuarded("a", "f", {}, {})); },
    };
    // The operations have no names, so their position in the list tells which one failed.
    for (std::size_t index = 0; index < std::size(operations); ++index) {
        SCOPED_TRACE(index);
        test::expectError<StateError>(operations[index], "Database service is closed");
    }
}

// What a namespace holds: id to frame.
std::map<std::string, std::string> meshNamespace(FeatureStore& features, const std::string& nameSpace) {
    // Keeps just identifier and data, so comparisons depend on neither order nor times.
    std::map<std::string, std::string> records;
    for (auto& record : test::runTask(features.list(nameSpace))) records[record.id] = record.data;
    return records;
}

TEST_F(MeshStoreTest, RefusedGuardLeavesTheNamespaceAsItWas) {
    PublicMeshStore publicFrames(*m_features);
    FeatureMeshStore updates("area_updates", *m_features);
    test::runTask(publicFrames.put("keep", "frame-keep"));
    test::runTask(publicFrames.put("evict", "frame-evict"));
    test::runTask(updates.put("keep", "update"));
    // Taken twice: as identifier and data here, and below as the full records that list returns,
    // in their order.
    const auto before = meshNamespace(*m_features, "area_mesh");
    const auto stampsBefore = test::runTask(m_features->list("area_mesh"));
    // With the clock moved on, a refused write that still touched a record would give it a later
    // time.
    m_clock.time += microseconds(5000);

    struct Case {
        const char* name;
        // The guard is asked before the writes and again after them; the first refusal ends the
        // asking. So {false} means one call and {true, false} two, the second with the writes
        // already made and to be undone.
        std::vector<bool> answers;
        std::size_t calls;
        std::function<QCoro::Task<bool>(GuardedMeshStore&, MeshCommitGuard)> commit;
    };
    // Replaces one frame and evicts another in one step, so a refusal must undo both a write and a
    // removal.
    const auto putGuarded = [](GuardedMeshStore& store, MeshCommitGuard check) {
        return store.putGuarded("keep", "frame-replaced", std::move(check), {"evict"});
    };
    // "keep" is both written and removed in the same commit. The accepted commit at the end shows
    // which wins: it stays, with its new frame.
    const auto commitGuarded = [](GuardedMeshStore& store, MeshCommitGuard check) {
        return store.commitGuarded({{"new", "frame-new"}, {"keep", "frame-replaced"}}, {"evict", "keep"},
                                   std::move(check));
    };
    const Case cases[] = {
        {"put, refused before the writes", {false}, 1, putGuarded},
        {"put, refused after the writes", {true, false}, 2, putGuarded},
        {"commit, refused before the writes", {false}, 1, commitGuarded},
        {"commit, refused after the writes", {true, false}, 2, commitGuarded},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The guard's answers are picked by this counter, so each case starts again at the first.
        m_guardCalls = 0;
        // A refusal is a false result, not an error.
        EXPECT_FALSE(test::runTask(entry.commit(publicFrames, guard(entry.answers))));
        EXPECT_EQ(m_guardCalls, entry.calls);
        EXPECT_EQ(meshNamespace(*m_features, "area_mesh"), before);
        EXPECT_EQ(test::runTask(m_features->list("area_mesh")), stampsBefore);
        EXPECT_EQ(meshNamespace(*m_features, "area_updates"), (std::map<std::string, std::string>{{"keep", "update"}}));
    }

    m_guardCalls = 0;
    // The same commit with both answers true, to show that the refusals above came from the guard.
    // "evict" goes, "keep" is replaced and "new" is added.
    EXPECT_TRUE(test::runTask(commitGuarded(publicFrames, guard({true, true}))));
    EXPECT_EQ(meshNamespace(*m_features, "area_mesh"),
              (std::map<std::string, std::string>{{"keep", "frame-replaced"}, {"new", "frame-new"}}));
}

TEST_F(MeshStoreTest, ClearEmptiesOneNamespaceOnly) {
    const std::string spaces[] = {"area_mesh", "area_notices", "area_flags", "area_updates"};
    DatabaseMeshStore queue(*m_service);
    for (const auto& cleared : spaces) {
        SCOPED_TRACE(cleared);
        // Fills all four namespaces with the same two identifiers in each round, so a clear that
        // went by identifier would reach into the others. It also restores the namespace cleared
        // in the round before.
        for (const auto& nameSpace : spaces) {
            FeatureMeshStore store(nameSpace, *m_features);
            test::runTask(store.put("one", nameSpace + "-1"));
            test::runTask(store.put("two", nameSpace + "-2"));
        }
        test::runTask(queue.put("one", "queued"));
        std::unique_ptr<GuardedMeshStore> store;
        // The public store brings its own namespace; the other three are given by name.
        if (cleared == PublicMeshStore::kNameSpace) {
            store = std::make_unique<PublicMeshStore>(*m_features);
        } else {
            store = std::make_unique<FeatureMeshStore>(cleared, *m_features);
        }
        test::runTask(store->clear());
        EXPECT_TRUE(test::runTask(store->load()).empty());
        // A clear of an empty namespace completes as well.
        test::runTask(store->clear());
        for (const auto& nameSpace : spaces) {
            if (nameSpace == cleared) continue;
            EXPECT_EQ(meshNamespace(*m_features, nameSpace),
                      (std::map<std::string, std::string>{{"one", nameSpace + "-1"}, {"two", nameSpace + "-2"}}))
                << nameSpace;
        }
        // The queue is a table of its own and no clear reaches it. It holds one frame after each
        // round because the put replaces the same identifier.
        EXPECT_EQ(test::runTask(queue.load()), Frames{"queued"});
    }
}

// Kill safety of the frame queue: a child process puts frames and removes
// every other one (one write at a time, or rounds of writes that commit
// together), telling the test through a pipe what returned; the test
// kills it with SIGKILL at random moments. After reopening, the database is
// sound, every put that returned (and was not being removed) loads with its
// text, and every remove that returned left its frame gone.
enum class MeshQueueStep : std::int64_t { put = 0, removing = 1, removed = 2 };

// Runs for each way of writing: four with writes awaited one at a time and four with writes
// together, eight in all.
constexpr int kMeshKillRuns = 4;

// The queue is not emptied between runs, so the run number keeps their identifiers apart: run 2,
// index 7 is "2-7".
std::string meshKillId(int run, std::int64_t index) { return std::to_string(run) + "-" + std::to_string(index); }

// Sizes from a line to several database pages, so frames spill into overflow pages.
std::string meshKillFrame(int run, std::int64_t index) {
    // The filler is 40 to 9039 characters: index 0 gives 40, index 1 gives 1017, and index 10
    // gives 810, since 9770 leaves 770 beyond 9000.
    const auto size = static_cast<std::size_t>(40 + (index * 977) % 9000);
    // Depends on run and index alone, so the test can rebuild the exact text of a frame the child
    // wrote. The identifier inside makes each frame's text its own, which lets the checks go by
    // text.
    return "frame " + meshKillId(run, index) + ":" + std::string(size, static_cast<char>('a' + index % 26));
}

class MeshQueueKillTest : public test::StorageTest {
protected:
    // Runs in the child and does not return normally: both loops have no end, and the kill is what
    // stops them.
    void queueUntilKilled(int run, bool together, int channel) {
        const auto tell = [channel](MeshQueueStep step, std::int64_t index) {
            // Packs index and step into one number, so a report is a single word: removing frame
            // 12 is 12 * 4 + 1 = 49. Steps must stay below 4 to be taken apart again.
            test::tellKillReport(channel, index * 4 + static_cast<std::int64_t>(step));
        };
        auto service = createService();
        DatabaseMeshStore queue(*service);
        if (together) {
            // Rounds of three puts and the removal of the previous round's
            // first frame, all called before any is awaited, so they share
            // their commits as a relay's window does.
            for (std::int64_t index = 0;; index += 3) {
                // Told before the removal is called, since the kill may fall after its commit but
                // before it returns. From this report on, the frame may be there or not.
                if (index >= 3) tell(MeshQueueStep::removing, index - 3);
                std::vector<QCoro::Task<void>> writes;
                for (std::int64_t put = index; put < index + 3; ++put) {
                    writes.push_back(queue.put(meshKillId(run, put), meshKillFrame(run, put)));
                }
                // The first round has none before it to remove from. The round from index 3 puts
                // 3, 4 and 5 and removes 0, so frames 1, 2, 4, 5 and so on stay.
                if (index >= 3) writes.push_back(queue.remove(meshKillId(run, index - 3)));
                const auto outcomes = test::runTask(meshWritesAwaited(std::move(writes)));
                // A failed write ends the child before anything is reported as stored.
                if (outcomes != std::vector<std::string>(outcomes.size())) _exit(3);
                // Told only after all writes of the round returned, because each report is a
                // promise the reopened database is held to.
                for (std::int64_t put = index; put < index + 3; ++put) tell(MeshQueueStep::put, put);
                if (index >= 3) tell(MeshQueueStep::removed, index - 3);
            }
        }
        // Reached only for writes one at a time, as the loop above does not end.
        for (std::int64_t index = 0;; ++index) {
            test::runTask(queue.put(meshKillId(run, index), meshKillFrame(run, index)));
            tell(MeshQueueStep::put, index);
            // Each odd index removes the even one before it: after the put of 1, frame 0 goes, and
            // 1 stays.
            if (index % 2 == 1) {
                tell(MeshQueueStep::removing, index - 1);
                test::runTask(queue.remove(meshKillId(run, index - 1)));
                tell(MeshQueueStep::removed, index - 1);
            }
        }
    }

    // What the child said before it died. An index in removing but not in removed was cut off in
    // the middle of its removal, and neither check judges it.
    struct Reported {
        std::set<std::int64_t> put, removing, removed;

        // Undoes the packing: 49 / 4 is index 12, and 49 % 4 is 1, removing.
        void take(std::int64_t word) {
            const auto index = word / 4;
            switch (static_cast<MeshQueueStep>(word % 4)) {
                case MeshQueueStep::put: put.insert(index); break;
                case MeshQueueStep::removing: removing.insert(index); break;
                case MeshQueueStep::removed: removed.insert(index); break;
            }
        }
    };
};

TEST_F(MeshQueueKillTest, EveryReturnedPutSurvivesSigkill) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }

    // Writes awaited one at a time, then writes that come together and share their commits.
    for (int round = 0; round < 2 * kMeshKillRuns; ++round) {
        // Runs 0 to 3 write one at a time and 4 to 7 together; numbering them through keeps all
        // identifiers distinct in the one database.
        const int run = round;
        const bool together = round >= kMeshKillRuns;
        SCOPED_TRACE("run " + std::to_string(run) + (together ? ", writes together" : ", one write at a time"));
        Reported reported;
        // A fatal failure inside the helper only leaves the helper, so this wrapper is needed to
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this, run, together](int channel) { queueUntilKilled(run, together, channel); },
            [&reported](std::int64_t word) { reported.take(word); }));
        RecordProperty("run" + std::to_string(run) + "Puts", static_cast<int>(reported.put.size()));

        // Opening the database is what makes SQLite recover from a transaction the kill cut short.
        auto service = openService();
        const auto loaded = test::runTask(DatabaseMeshStore(*service).load());
        // Holds frames of earlier runs too, which does no harm because each check looks for the
        // text of one frame of this run.
        const std::set<std::string> frames(loaded.begin(), loaded.end());
        for (const auto index : reported.put) {
            // Covers finished removals as well, since each was told as removing first; those are
            // checked in the next loop.
            if (reported.removing.contains(index)) continue;
            EXPECT_TRUE(frames.contains(meshKillFrame(run, index))) << "lost " << meshKillId(run, index);
        }
        // A removal that returned must hold after the kill just as a put does.
        for (const auto index : reported.removed) {
            EXPECT_FALSE(frames.contains(meshKillFrame(run, index))) << "came back " << meshKillId(run, index);
        }
        test::expectSoundAfterKill(service->database());
    }
}

}  // namespace
}  // namespace ulvox
