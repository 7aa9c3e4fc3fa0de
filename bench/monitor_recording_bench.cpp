// Monitor recordings at rest against their bounds, each in one run
// (bench/bound_ratio.h):
//
// - protect and restore a 256 MiB recording (RecordingFileProtection: hash
//   the plain file, seal it, verify the sealed copy, make it durable, delete
//   the plain file; then restore a plain copy, verify its length and digest,
//   move it into place), against writing the same bytes as an encrypted
//   local file record, reading them back into a plain file, and one SHA-256
//   of them;
// - allocate a recording over 10,000 stored rows (MonitorRecordingCatalog:
//   the budget walk page by page and the insert in one transaction), against
//   one query that reads the same rows.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/local_file_records.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::bench {
namespace {

constexpr std::int64_t kRecordingBytes = 256LL * 1024 * 1024;
constexpr int kStoredRows = 10'000;
constexpr const char* kBinding = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class RecordingFolder {
public:
    RecordingFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "monitor-recording-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder + "/history.db", SecretBytes(Bytes(32, 5))));
        runOnLoop(database->open());
        features = std::make_unique<FeatureStore>(*database);
        vault = std::make_unique<LocalFileVault>(*features, keyStore);
    }
    RecordingFolder(const RecordingFolder&) = delete;
    RecordingFolder& operator=(const RecordingFolder&) = delete;
    ~RecordingFolder() {
        runOnLoop(vault->onClose());
        runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<FeatureStore> features;
    MemoryKeyStore keyStore;
    std::unique_ptr<LocalFileVault> vault;
};

void writeContent(const std::string& path) {
    auto file = posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Bytes chunk(1 << 20);
    for (std::int64_t offset = 0; offset < kRecordingBytes; offset += static_cast<std::int64_t>(chunk.size())) {
        crypto::randomFill(chunk);
        file.writeAt(chunk, offset);
    }
    file.close();
}

QCoro::Task<std::string> fileSha256(std::string path) {
    FileByteStream stream(posix::openFile(path, O_RDONLY));
    crypto::Sha256Stream hash;
    while (auto chunk = co_await stream.next()) hash.update(*chunk);
    co_return hexEncode(hash.finish());
}

QCoro::Task<void> sealAndRestoreAsRecord(LocalFileVault& vault, std::string plain, std::string sealed,
                                         std::string restored) {
    std::filesystem::remove(sealed);
    std::filesystem::remove(restored);
    auto create = [sealed](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::create(sealed, "recording", kBinding, kRecordingBytes, key.view());
    };
    auto creating = vault.use(std::move(create), true);
    auto record = co_await creating;
    FileByteStream source(posix::openFile(plain, O_RDONLY));
    co_await record->writeFrom(source);
    co_await record->close();
    auto open = [sealed](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::open(sealed, "recording", kBinding, key.view());
    };
    auto opening = vault.use(std::move(open));
    auto reading = co_await opening;
    auto out = posix::openFile(restored, O_WRONLY | O_CREAT | O_EXCL, 0600);
    auto chunks = reading->readAll();
    std::int64_t offset = 0;
    while (auto chunk = co_await chunks->next()) {
        out.writeAt(*chunk, offset);
        offset += static_cast<std::int64_t>(chunk->size());
    }
    out.sync();
    out.close();
    co_await reading->close();
    co_await fileSha256(restored);
}

void BM_ProtectAndRestore256MiB(benchmark::State& state) {
    RecordingFolder folder;
    const auto plain = folder.folder + "/audio.m4a";
    writeContent(plain);
    const auto digest = runOnLoop(fileSha256(plain));
    RecordingFileProtection protection(*folder.vault, plain, kBinding);
    const auto always = [] { return true; };
    const auto boundPlain = folder.folder + "/bound.m4a";
    std::filesystem::copy_file(plain, boundPlain);
    runAgainstBound(
        state,
        [&] {
            // A fresh seal each time: the companion of the last round goes.
            std::filesystem::remove(protection.sealed());
            runOnLoop(protection.protect(always, kRecordingBytes, digest));
            runOnLoop(protection.preparePlayback(always, digest, kRecordingBytes));
        },
        [&] {
            runOnLoop(sealAndRestoreAsRecord(*folder.vault, boundPlain, folder.folder + "/bound.ulx",
                                             folder.folder + "/bound.copy"));
        });
}
BENCHMARK(BM_ProtectAndRestore256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_AllocateOver10000Rows(benchmark::State& state) {
    RecordingFolder folder;
    MonitorRecordingCatalog catalog("bench-account", [] { return true; }, *folder.database);
    const auto nameSpace = catalog.nameSpace();
    runOnLoop(folder.database->run([nameSpace](SqlDatabase& db) {
        for (int n = 0; n < kStoredRows; ++n) {
            std::string digits = std::to_string(n);
            digits.insert(0, 6 - digits.size(), '0');
            const MonitorRecording recording({.id = "BBBBBBBBBBBBBBBBBB" + digits,
                                              .account = "bench-account",
                                              .peer = "monitor",
                                              .createdAt = ProtocolTime(std::chrono::microseconds(n)),
                                              .reservedBytes = 1000,
                                              .closedBytes = 10});
            db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(nameSpace, recording.id(), recording.encode(), recording.createdAtMilliseconds())
                .run();
        }
    }));
    // The new row goes again after each round, so every round walks the same
    // rows; that synced commit is timed on its own and reported beside.
    std::chrono::steady_clock::duration cleanup{};
    runAgainstBound(
        state,
        [&] {
            const auto made = runOnLoop(catalog.allocate({}, ProtocolTime(), MonitorRecordingKind::audio, "monitor"));
            const auto start = std::chrono::steady_clock::now();
            runOnLoop(folder.database->run([nameSpace, id = made.id()](SqlDatabase& db) {
                db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2").bindAll(nameSpace, id).run();
            }));
            cleanup += std::chrono::steady_clock::now() - start;
        },
        [&] {
            runOnLoop(folder.database->run([nameSpace](SqlDatabase& db) {
                auto statement = db.prepare(
                    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY id ASC");
                statement.bind(1, nameSpace);
                std::size_t bytes = 0;
                while (statement.step()) bytes += statement.text(2).size();
                benchmark::DoNotOptimize(bytes);
            }));
        });
    state.counters["cleanup_us"] = std::chrono::duration<double, std::micro>(cleanup).count() /
                                   static_cast<double>(state.iterations());
}
BENCHMARK(BM_AllocateOver10000Rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
