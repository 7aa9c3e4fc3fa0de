// Monitor recordings at rest against their bounds, each in one run
// (bench/bound_ratio.h):
//
// - protect and restore a 256 MiB recording (RecordingFileProtection: hash
//   the plain file, seal it, verify the sealed copy, make it durable, delete
//   the plain file; then restore a plain copy, verify its length and digest,
//   move it into place), against writing the same bytes as an encrypted
//   local file record, reading them back into a plain file, and one SHA-256
//   of them;
// - complete a 256 MiB recording with video (MonitorRecordingStore::complete
//   with the shell's GStreamer inspection on the channel, the file's digest,
//   its protection by the vault and the catalogue's write), against one
//   SHA-256 pass and one sealing pass (an encrypted local file record) of
//   the same bytes;
// - allocate a recording over 10,000 stored rows (MonitorRecordingCatalog:
//   the budget walk page by page and the insert in one transaction), against
//   one query that reads the same rows.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/local_file_records.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::bench {
namespace {

// Must stay a multiple of the 1 MiB chunk in writeContent, which writes whole chunks: otherwise
// the file would be longer than the length handed to protect() and to the record.
constexpr std::int64_t kRecordingBytes = 256LL * 1024 * 1024;
constexpr int kStoredRows = 10'000;
// A record is created and opened under this same value, and the protection gets it too, so both
// sides of the comparison work with equal parameters.
constexpr const char* kBinding = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A temporary folder with an encrypted history database and a file vault on top of it, shared by
// the benchmarks below. Copying is deleted because two owners would close the same database and
// delete the same folder.
class RecordingFolder {
public:
    RecordingFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "monitor-recording-bench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, which is why the pattern
        // is a mutable string and is read back afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder + "/history.db", SecretBytes(Bytes(32, 5))));
        // The feature store and then the vault are built on this database, so it is opened before
        // either exists.
        runOnLoop(database->open());
        features = std::make_unique<FeatureStore>(*database);
        vault = std::make_unique<LocalFileVault>(*features, keyStore);
    }
    RecordingFolder(const RecordingFolder&) = delete;
    RecordingFolder& operator=(const RecordingFolder&) = delete;
    // The vault closes while the database under its feature store is still open, and the files go
    // last. The error code overload keeps a failed removal from throwing out of a destructor,
    // which would end the process.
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
    // Built from the feature store and the key store, so it is declared after both and destroyed
    // before them.
    std::unique_ptr<LocalFileVault> vault;
};

// Fills the file with 256 chunks of 1 MiB, each with fresh random bytes, so no chunk repeats
// another and the content can't be compressed.
void writeContent(const std::string& path) {
    auto file = posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Bytes chunk(1 << 20);
    for (std::int64_t offset = 0; offset < kRecordingBytes; offset += static_cast<std::int64_t>(chunk.size())) {
        crypto::randomFill(chunk);
        file.writeAt(chunk, offset);
    }
    file.close();
}

// Hashes chunk by chunk until the stream has no more, so memory use does not grow with the file.
// The path is taken by value because the coroutine may still need it after the caller's argument
// is gone. An empty file gives the digest of no bytes.
QCoro::Task<std::string> fileSha256(std::string path) {
    FileByteStream stream(posix::openFile(path, O_RDONLY));
    crypto::Sha256Stream hash;
    while (auto chunk = co_await stream.next()) hash.update(*chunk);
    co_return hexEncode(hash.finish());
}

// The bound for protect and restore: seal the plain file as a record, reopen it, write it out as a
// plain copy and hash that copy once. The source file is left as it was, so the next round can use
// it again.
QCoro::Task<void> sealAndRestoreAsRecord(LocalFileVault& vault, std::string plain, std::string sealed,
                                         std::string restored) {
    // Clears the last round's output. Nothing is there in the first round, which remove() reports
    // without an error. The restored file has to go because it is created with O_EXCL below.
    std::filesystem::remove(sealed);
    std::filesystem::remove(restored);
    // Captures live in the closure, not in the coroutine frame. The body has no co_await, so it
    // does not read them after a suspension; adding one would make the closure's lifetime matter.
    auto create = [sealed](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::create(sealed, "recording", kBinding, kRecordingBytes, key.view());
    };
    auto creating = vault.use(std::move(create), true);
    auto record = co_await creating;
    FileByteStream source(posix::openFile(plain, O_RDONLY));
    co_await record->writeFrom(source);
    // Closed before it is opened again by path, so the restore reads back a finished record and
    // not one still being written.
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
        // Chunks may differ in size, so the position is the sum of the sizes written so far and
        // the copy has no gaps.
        offset += static_cast<std::int64_t>(chunk->size());
    }
    // The plain copy is synced before it is closed, so the bound also pays for a durable write.
    out.sync();
    out.close();
    co_await reading->close();
    // The digest is dropped; this pass is here for its cost, as the one SHA-256 in the bound.
    co_await fileSha256(restored);
}

// One round of protect and restore ends with the plain file back in its place, which is what lets
// the next round start from the same state.
void BM_ProtectAndRestore256MiB(benchmark::State& state) {
    RecordingFolder folder;
    const auto plain = folder.folder + "/audio.m4a";
    writeContent(plain);
    // Taken once and before the rounds, because protect() deletes the plain file. The same digest
    // serves every round, as the restored content has to match it.
    const auto digest = runOnLoop(fileSha256(plain));
    RecordingFileProtection protection(*folder.vault, plain, kBinding);
    const auto always = [] { return true; };
    const auto boundPlain = folder.folder + "/bound.m4a";
    // The bound reads a copy of its own, since our side deletes and replaces the original.
    std::filesystem::copy_file(plain, boundPlain);
    runAgainstBound(
        state,
        [&] {
            // A fresh seal each time: the companion of the last round goes.
            std::filesystem::remove(protection.sealed());
            // The order is fixed: protect() consumes the plain file and preparePlayback() brings
            // it back from the sealed copy. Without the second call the next round would have
            // nothing to protect.
            runOnLoop(protection.protect(always, kRecordingBytes, digest));
            runOnLoop(protection.preparePlayback(always, digest, kRecordingBytes));
        },
        [&] {
            runOnLoop(sealAndRestoreAsRecord(*folder.vault, boundPlain, folder.folder + "/bound.ulx",
                                             folder.folder + "/bound.copy"));
        });
}
BENCHMARK(BM_ProtectAndRestore256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// About 256 MiB of 720p snow coded as pictures that are all key frames (600
// KB each), with 15 s of AAC sound, as the shell's recorder writes them.
void makeVideoRecording(const std::string& path) {
    // The two lengths match: 450 pictures at 30 a second are 15 s, and 704 buffers of 1024 samples
    // are 720,896 samples, 15.02 s at 48 kHz. At about 600 KB a picture, 450 of them make some 270
    // MB, close to 256 MiB.
    const std::string line =
        "gst-launch-1.0 -q videotestsrc pattern=snow num-buffers=450 ! video/x-raw,width=1280,height=720,framerate=30/1 ! "
        "openh264enc rate-control=off qp-max=10 qp-min=10 complexity=low gop-size=1 ! h264parse ! mux. "
        "audiotestsrc num-buffers=704 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! audioconvert ! "
        "voaacenc ! mux. mp4mux name=mux ! filesink location='" + path + "' >/dev/null 2>&1";
    // The tool's output is discarded above, so the exit status is what tells of a failure, such as
    // a missing encoder plugin.
    if (std::system(line.c_str()) != 0) std::abort();
}

// The sealing half of the bound alone, without a restore. The size is a parameter because the
// length of a coded video is known only once the file is made.
QCoro::Task<void> sealAsRecord(LocalFileVault& vault, std::string plain, std::string sealed, std::int64_t size) {
    std::filesystem::remove(sealed);
    auto create = [sealed, size](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::create(sealed, "recording", kBinding, size, key.view());
    };
    auto creating = vault.use(std::move(create), true);
    auto record = co_await creating;
    FileByteStream source(posix::openFile(plain, O_RDONLY));
    co_await record->writeFrom(source);
    co_await record->close();
}

// Times complete() on a recording whose file was put in place beforehand. The setup step prepares
// a fresh lease or a fresh bound file for each round, and the timed steps then use what it left in
// the shared locals.
void BM_CompleteRecording256MiB(benchmark::State& state) {
    RecordingFolder folder;
    const auto source = folder.folder + "/made.mp4";
    makeVideoRecording(source);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(source));
    PlatformChannels channels;
    GStreamerRecordingInspection shell;
    // The inspector is given these channels, so the shell's inspection must be installed on them
    // before the first complete().
    shell.install(channels);
    MessageHistoryGuards guards;
    NativeMonitorRecordingFiles::Options options;
    options.root = [root = folder.folder + "/support"]() -> QCoro::Task<std::string> { co_return root; };
    options.vault = folder.vault.get();
    const auto always = [] { return true; };
    // The clock callback answers one fixed time, so the rounds do not differ in their timestamps.
    // The options are moved into the files object and must not be used after this.
    MonitorRecordingStore store(std::make_unique<MonitorRecordingCatalog>("bench-account", always, *folder.database),
                                always,
                                std::make_unique<NativeMonitorRecordingFiles>("bench-account", always, std::move(options)),
                                guards, std::make_unique<SelectedMonitorRecordingInspector>(always, channels),
                                [] { return ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)); });
    // Both outlive a single round: setup fills the lease for the timed call, and the timed call
    // fills the completed recording that the next setup removes.
    std::shared_ptr<MonitorRecordingLease> lease;
    std::optional<MonitorRecording> completed;
    const auto boundPlain = folder.folder + "/bound.mp4";
    const auto boundSealed = folder.folder + "/bound.ulx";
    runAgainstBoundWithSetup(
        state,
        [&](bool ours) {
            if (ours) {
                // The last round's recording goes, so every round completes
                // into the same catalogue; the native recorder's file is
                // copied in place untimed.
                if (completed) runOnLoop(store.remove(*completed));
                completed.reset();
                lease = runOnLoop(store.prepare(MonitorRecordingKind::audioVideo, "monitor", {}));
                auto output = lease->output();
                // No recorder runs here, so the stop callback has nothing to stop and just
                // confirms that the output is closed. It holds its own copy of the output handle.
                lease->bindNativeStop([output]() -> QCoro::Task<void> {
                    output->confirmNativeClosed();
                    co_return;
                });
                // copy_file throws if the target exists, so the claimed path must still be free
                // when the file is put there.
                std::filesystem::copy_file(source, output->claimNativeOutput());
            } else {
                // Removed first for the same reason: copy_file does not overwrite by default. In
                // the first round there is nothing to remove.
                std::filesystem::remove(boundPlain);
                std::filesystem::copy_file(source, boundPlain);
            }
        },
        [&] { completed = runOnLoop(store.complete(lease)); },
        [&] {
            // Hash and seal run one after the other and each reads the file from the start, so the
            // bound is two separate passes.
            benchmark::DoNotOptimize(runOnLoop(fileSha256(boundPlain)));
            runOnLoop(sealAsRecord(*folder.vault, boundPlain, boundSealed, size));
        });
    // Marks the run as failed instead of aborting, so the closing steps below still run.
    if (!completed || completed->state() != MonitorRecordingState::ready) state.SkipWithError("not completed");
    state.counters["bytes"] = static_cast<double>(size);
    if (completed) runOnLoop(store.remove(*completed));
    // The store closes before the guards it was built with. The vault and database follow when the
    // folder, declared first, is destroyed last.
    runOnLoop(store.onClose());
    runOnLoop(guards.close());
}
BENCHMARK(BM_CompleteRecording256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Fills the catalogue with plain inserts, then times one allocation against a single read of the
// same rows.
void BM_AllocateOver10000Rows(benchmark::State& state) {
    RecordingFolder folder;
    MonitorRecordingCatalog catalog("bench-account", [] { return true; }, *folder.database);
    // Taken from the catalogue itself, so the rows inserted directly are among those it walks.
    const auto nameSpace = catalog.nameSpace();
    runOnLoop(folder.database->run([nameSpace](SqlDatabase& db) {
        for (int n = 0; n < kStoredRows; ++n) {
            std::string digits = std::to_string(n);
            // Pads to six digits, 42 becoming "000042", so the ids sort as text in the order of n.
            // The pad length is unsigned and would wrap for a number of seven digits, so
            // kStoredRows may be at most 1,000,000.
            digits.insert(0, 6 - digits.size(), '0');
            // The sizes are kept small: 10,000 rows reserve 10,000,000 bytes in total and close
            // 100,000, which leaves the walk many rows to add up but little to count against a
            // budget.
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
            // This deletion sits inside our timed step, so its time is part of our figure; the
            // separate clock around it shows how much. The id is captured by copy, so the closure
            // does not depend on the local recording.
            runOnLoop(folder.database->run([nameSpace, id = made.id()](SqlDatabase& db) {
                db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2").bindAll(nameSpace, id).run();
            }));
            cleanup += std::chrono::steady_clock::now() - start;
        },
        [&] {
            runOnLoop(folder.database->run([nameSpace](SqlDatabase& db) {
                // One statement without a limit, in contrast to the catalogue's paged walk. Four
                // columns are selected, but just the data text is read and added up.
                auto statement = db.prepare(
                    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY id ASC");
                statement.bind(1, nameSpace);
                std::size_t bytes = 0;
                while (statement.step()) bytes += statement.text(2).size();
                benchmark::DoNotOptimize(bytes);
            }));
        });
    // The sum over all rounds becomes an average per iteration in microseconds: 4 ms over 20
    // iterations would show as 200.
    state.counters["cleanup_us"] = std::chrono::duration<double, std::micro>(cleanup).count() /
                                   static_cast<double>(state.iterations());
}
BENCHMARK(BM_AllocateOver10000Rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
