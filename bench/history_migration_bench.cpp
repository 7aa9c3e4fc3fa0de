// Preparing the encrypted history against its bounds, each pair in the same
// run (bound_ratio.h):
//   - migrating a legacy plain history of 100,000 messages (export with
//     fingerprints of both sides, proof, integrity check, retirement)
//     against a bare sqlcipher_export of the same file; with the peak of
//     SQLite's memory on each side;
//   - keying one connection through the history key (read and unwrap the
//     wrapped key over the native channel, key, cipher check, proof of the
//     key) against a bare keyed open of the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <QCoroTask>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/native_history_migration.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kLegacyMessages = 100000;

fs::path makeBenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "ulvoxen-migration-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A plain history shaped like the message table: a text, ids and a few
// columns per message.
void writeLegacyHistory(const std::string& path) {
    auto database = SqlDatabase::open(path);
    database->execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, uniqueId TEXT UNIQUE, fromDeviceId TEXT, toDeviceId TEXT, "
        "message TEXT, dateTime TEXT, status INTEGER, payload BLOB)");
    SqlTransaction transaction(*database);
    auto insert = database->prepare(
        "INSERT INTO messages (uniqueId, fromDeviceId, toDeviceId, message, dateTime, status, payload) "
        "VALUES (?1, 'device-me', 'device-peer', ?2, '2026-01-01T00:00:00.000000Z', 2, ?3)");
    for (int index = 0; index < kLegacyMessages; ++index) {
        insert.bindAll("message-" + std::to_string(index),
                       "A message of ordinary length, number " + std::to_string(index) + ", to a contact nearby.",
                       Bytes(static_cast<std::size_t>(index % 7 == 0 ? 64 : 0), 0x5a));
        insert.run();
        insert.reset();
    }
    transaction.commit();
    database->close();
}

struct SqliteMemoryPeak {
    void begin() { sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &peak, 1); }
    double kibibytes() const {
        sqlite3_int64 now = 0;
        sqlite3_int64 highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
        return static_cast<double>(highest) / 1024.0;
    }
    sqlite3_int64 current = 0;
    sqlite3_int64 peak = 0;
};

void BM_MigrationAgainstBareExport(benchmark::State& state) {
    const auto folder = makeBenchFolder();
    const auto source = (folder / "source.db").string();
    writeLegacyHistory(source);
    const auto history = folder / "history";
    const auto protectedFolder = history / "UlvoxenHistory";
    const auto bare = (folder / "bare.db").string();
    const Bytes key(32, 0x42);
    SqliteMemoryPeak memory;
    double oursPeak = 0;
    double boundPeak = 0;
    runAgainstBoundWithSetup(
        state,
        [&](bool oursNext) {
            fs::remove_all(history);
            fs::remove(bare);
            fs::create_directories(protectedFolder);
            if (oursNext) fs::copy_file(source, history / "ulvoxen.db");
            memory.begin();
        },
        [&] {
            NativeHistoryMigration migration(history.string(), protectedFolder.string());
            runOnLoop(migration.prepare(std::make_shared<SecretBytes>(key)));
            oursPeak = std::max(oursPeak, memory.kibibytes());
        },
        [&] {
            auto database = SqlDatabase::openExisting(source, SqlDatabase::ExistingMode::readWrite);
            // Created empty first, as the migration does, since an existing
            // file opened without creation cannot attach a new one.
            std::ofstream{bare};
            database->attachKeyed(bare, "protected_history", key);
            auto exported = database->prepare("SELECT sqlcipher_export('protected_history')");
            exported.step();
            database->close();
            boundPeak = std::max(boundPeak, memory.kibibytes());
        });
    state.counters["ours_peak_kib"] = oursPeak;
    state.counters["bound_peak_kib"] = boundPeak;
    state.counters["memory_ratio"] = oursPeak == 0 ? 0.0 : boundPeak / oursPeak;
    fs::remove_all(folder);
}
BENCHMARK(BM_MigrationAgainstBareExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

QCoro::Task<HistoryDatabaseOptions::Configure> benchConfigureWithLoan(HistoryKeyLoan loan) {
    HistoryDatabaseOptions::Configure made = configureEncryptedHistory(loan->copy());
    co_return made;
}

void BM_ConfigureAgainstBareKeyedOpen(benchmark::State& state) {
    const auto folder = makeBenchFolder();
    const auto path = (folder / "history.db").string();
    const Bytes key(32, 0x42);
    {
        auto database = SqlDatabase::open(path);
        database->applyKey(key);
        database->execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, message TEXT)");
    }
    // The native side keeps the wrapped key in memory here: the channel and
    // the unwrap are measured, not the disk.
    PlatformChannels channels;
    auto wrapped = std::make_shared<std::optional<Bytes>>();
    channels.setNativeHandler(kNativeUtilsChannel,
                              [wrapped](std::string method, Value arguments) -> QCoro::Task<Value> {
                                  if (method == "storeHistoryKeyFile") *wrapped = arguments.asBytes();
                                  co_return *wrapped ? Value(**wrapped) : Value();
                              });
    MemoryKeyStore store;
    const AppleHistoryKey historyKey(MethodChannel(channels, kNativeUtilsChannel), store);
    const Bytes created = [&] {
        const SecretBytes made = runOnLoop(historyKey.read(false));
        return Bytes(made.view().begin(), made.view().end());
    }();
    {
        auto database = SqlDatabase::open(path + "-real");
        database->applyKey(created);
        database->execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, message TEXT)");
    }
    const DeviceHistoryKey deviceKey(historyKey);
    runAgainstBound(
        state,
        [&] {
            // A function, not a lambda: the coroutine frame keeps the action.
            auto configure = runOnLoop(deviceKey.use(&benchConfigureWithLoan, true));
            auto database = SqlDatabase::open(path + "-real");
            configure(*database);
            database->close();
        },
        [&] {
            auto database = SqlDatabase::open(path);
            database->applyKey(key);
            auto schema = database->prepare("SELECT count(*) FROM sqlite_schema");
            schema.step();
            database->close();
        });
    fs::remove_all(folder);
}
BENCHMARK(BM_ConfigureAgainstBareKeyedOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
