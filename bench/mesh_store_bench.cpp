// The mesh router's frame queue: one put and one remove of a frame through
// DatabaseMeshStore (each a job on the storage worker awaited from the
// event loop, each its own durable transaction) against the same two
// statements run raw on a second database keyed, configured and shaped like
// the history (the write-ahead log, every commit synced), one pair right after the other in every iteration.
//
// Counters (bench/bound_ratio.h): ours_us and bound_us per pair, and ratio
// = bound / ours, and ours_pairs_per_s. Both sides wait on the
// disk's syncs, which dominate; set TMPDIR to measure on another file system.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::mesh_store_bench {

Bytes meshBenchKey() { return Bytes(32, 9); }

class MeshBenchFolder {
public:
    MeshBenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-mesh-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~MeshBenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A raw statement on the raw connection, stepped to its end.
class RawStatement {
public:
    RawStatement(sqlite3* database, const char* sql) {
        if (sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr) != SQLITE_OK) {
            std::abort();
        }
    }
    ~RawStatement() { sqlite3_finalize(m_statement); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    void text(int index, const std::string& value) {
        sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    void run() {
        if (sqlite3_step(m_statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(m_statement);
    }

private:
    sqlite3_stmt* m_statement = nullptr;
};

void BM_MeshQueuePutRemove(benchmark::State& state) {
    MeshBenchFolder folder;
    DatabaseService service(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(meshBenchKey())));
    bench::runOnLoop(service.open());
    DatabaseMeshStore queue(service);

    auto raw = SqlDatabase::open(folder.file("raw.db"));
    raw->execute("PRAGMA cipher_log_level = NONE");
    raw->applyKey(meshBenchKey());
    raw->execute("PRAGMA temp_store = MEMORY");
    applyHistoryJournal(*raw);
    {
        SqlTransaction transaction(*raw);
        HistorySchema::createTables(*raw);
        raw->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
    }
    RawStatement insert(raw->handle(), "INSERT OR REPLACE INTO mesh_queue (id, frame) VALUES (?1, ?2)");
    RawStatement remove(raw->handle(), "DELETE FROM mesh_queue WHERE id = ?1");

    // A relayed message frame of a typical size, under a fresh id each time.
    const std::string frame(static_cast<std::size_t>(state.range(0)), 'f');
    std::int64_t round = 0;
    std::string oursId;
    std::string boundId;
    bench::runAgainstBound(
        state,
        [&] {
            oursId = "frame-" + std::to_string(round++);
            bench::runOnLoop(queue.put(oursId, frame));
            bench::runOnLoop(queue.remove(oursId));
        },
        [&] {
            boundId = "frame-" + std::to_string(round++);
            insert.text(1, boundId);
            insert.text(2, frame);
            insert.run();
            remove.text(1, boundId);
            remove.run();
        });
    const double oursMicros = state.counters["ours_us"];
    if (oursMicros > 0) state.counters["ours_pairs_per_s"] = 1e6 / oursMicros;
    raw.reset();
    bench::runOnLoop(service.closeAndWait());
}
BENCHMARK(BM_MeshQueuePutRemove)->Arg(512)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::mesh_store_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
