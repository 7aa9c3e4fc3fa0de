// Receiving a 64 MiB disk transfer (512 blocks of 128 KiB) in 4096 segments
// of 16384 bytes, in order, against the bound of writing the same blocks to
// a plain file.
//
// Protected: SegmentedFileAssembler into the attachment store's encrypted
// partial file; each whole block is sealed as 8 records, written and
// fsync'ed, and its new inventory is saved as a feature record in the
// encrypted history database, one commit per block; verify() then takes
// the partial's digest (the blocks arrive in order, so it was taken as
// they were written). Inbox: the same through LargeFileInbox::receive with
// the segment maps a sender's messages carry, and the final message, which
// also publishes the file by rename; the inbox syncs every block but
// writes its bitmap once per LargeFileInbox::kBlocksPerProgressRecord
// blocks (a reopening receiver finds the blocks past it).
// Memory: the assembler alone over a partial held in memory, progress
// dropped: its own copying and bookkeeping, and the SHA-256 of verify().
// Plain bound: the same 512 blocks pwrite'd to a plain file, each followed
// by an fsync, and one SHA-256 pass over the content.
// Record floor: the plain bound plus, after each block, the one-row upsert
// of its progress record committed alone into an encrypted SQLCipher
// database configured as the history is (the write-ahead log, every commit
// synced). Every block's record must be durable before its receipt goes out,
// so this is the least a receiver can do; ours against it shows what the
// code adds beyond the syncs it owes.
//
// Inbox also counts the fsync and fdatasync calls per block of each side.
//
// Protected and Inbox each run against the plain bound, one right after the
// other, alternating, and print ours_ms, bound_ms and ratio = bound / ours
// (bench/bound_ratio.h). Everything runs on one event loop. The files live
// in the operating system's temporary directory: set TMPDIR (for example to /dev/shm)
// to measure on another file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/sync_counter.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"

namespace {

using namespace ulvox;
using namespace ulvox::bench;

constexpr std::int64_t kFileBytes = std::int64_t{64} << 20;
constexpr std::int64_t kSegment = kDiskSegmentBytes;

// A partial file in memory that the program allocates once: the
// assembler's cost without the disk's or a fresh 64 MiB buffer's.
class MemoryPartial final : public PartialAttachment {
public:
    explicit MemoryPartial(Bytes& content) : m_content(content) {}
    QCoro::Task<void> write(std::int64_t offset, Bytes bytes) override {
        std::ranges::copy(bytes, m_content.begin() + static_cast<std::ptrdiff_t>(offset));
        co_return;
    }
    QCoro::Task<void> flush() override { co_return; }
    std::unique_ptr<ByteStream> read() override { return std::make_unique<ViewStream>(m_content); }
    QCoro::Task<std::int64_t> length() override { co_return static_cast<std::int64_t>(m_content.size()); }
    bool finalized() const override { return false; }
    QCoro::Task<bool> authenticates(FileChunkInventory) override { co_return true; }
    QCoro::Task<std::string> finish(std::int64_t, std::string) override { co_return std::string(); }
    QCoro::Task<void> close() override { co_return; }

private:
    // The content in 16384-byte pieces, without a copy of the whole.
    class ViewStream final : public ByteStream {
    public:
        explicit ViewStream(ByteView content) : m_rest(content) {}
        QCoro::Task<std::optional<Bytes>> next() override {
            if (m_rest.empty()) co_return std::nullopt;
            const auto piece = m_rest.first(std::min<std::size_t>(m_rest.size(), kSegment));
            m_rest = m_rest.subspan(piece.size());
            co_return Bytes(piece.begin(), piece.end());
        }
        void cancel() override { m_rest = {}; }

    private:
        ByteView m_rest;
    };

    Bytes& m_content;
};

// One folder, database, vault and store for the whole program.
class Bench : public AttachmentStoreFixture, public ProgramInstance<Bench> {
    friend ProgramInstance<Bench>;

public:
    Bytes content;
    std::string hash;
    std::vector<Bytes> segments;

private:
    Bench() : AttachmentStoreFixture("ulvoxen-assembly-bench") {
        content = pseudoRandomContent(static_cast<std::size_t>(kFileBytes));
        hash = hexEncode(crypto::sha256(content));
        for (std::int64_t offset = 0; offset < kFileBytes; offset += kSegment) {
            segments.emplace_back(content.begin() + offset, content.begin() + offset + kSegment);
        }
    }
};

FileChunkInventory emptyInventory(const Bench& bench) {
    return FileChunkInventory::fromOffsets(bench.hash, {}, kFileBytes,
                                           {.blockBytes = FileTransferLayout(kFileBytes).blockSize()});
}

QCoro::Task<void> assemble(SegmentedFileAssembler& assembler, const std::vector<Bytes>& segments) {
    std::int64_t offset = 0;
    for (const auto& segment : segments) {
        co_await assembler.add(offset, segment);
        offset += kSegment;
    }
    co_await assembler.verify();
}

// The bound: the same blocks pwrite'd to a plain file, each followed by an
// fsync, and one SHA-256 pass over the content.
void plainBlockWrites(const Bench& bench, const std::string& path) {
    const auto block = FileTransferLayout(kFileBytes).blockSize();
    auto file = posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    for (std::int64_t offset = 0; offset < kFileBytes; offset += block) {
        file.writeAt(ByteView(bench.content).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(block)),
                     offset);
        file.sync();
    }
    file.close();
    benchmark::DoNotOptimize(crypto::sha256(bench.content));
}

// The record floor: the plain bound, and after each block's fsync its
// progress record upserted and committed on its own.
void plainBlockWritesWithRecords(const Bench& bench, const std::string& path, SqlDatabase& history) {
    const FileTransferLayout layout(kFileBytes);
    const auto block = layout.blockSize();
    auto file = posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    auto upsert = history.prepare(
        "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('bench_disk_files', 'floor', ?1, ?2) "
        "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated");
    std::vector<std::int64_t> held;
    for (std::int64_t offset = 0; offset < kFileBytes; offset += block) {
        file.writeAt(ByteView(bench.content).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(block)),
                     offset);
        file.sync();
        held.push_back(offset);
        const auto inventory =
            FileChunkInventory::fromOffsets(bench.hash, held, kFileBytes, {.blockBytes = block});
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        upsert.bindAll(base64Encode(inventory.encode()), static_cast<std::int64_t>(now));
        upsert.run();
        upsert.reset();
    }
    file.close();
    benchmark::DoNotOptimize(crypto::sha256(bench.content));
}

// An encrypted database in the history's configuration, with its feature table.
std::unique_ptr<SqlDatabase> openFloorHistory(const std::string& path) {
    auto history = SqlDatabase::open(path);
    history->execute("PRAGMA cipher_log_level = NONE");
    history->applyKey(Bytes(32, 4));
    history->execute("PRAGMA temp_store = MEMORY");
    applyHistoryJournal(*history);
    history->execute(
        "CREATE TABLE IF NOT EXISTS feature_records (namespace TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, "
        "updated INTEGER NOT NULL, PRIMARY KEY (namespace, id))");
    return history;
}

// Protected assembly into a fresh partial per run (keys "<prefix>-N", the
// previous partial and the bound's file at `plainPath` removed untimed)
// against `bound`, alternating, in one run.
template <typename Bound>
void assembleProtectedAgainst(benchmark::State& state, const std::string& prefix, const std::string& plainPath,
                              Bound&& bound) {
    auto& bench = Bench::get();
    int round = 0;
    std::string key;
    std::shared_ptr<PartialAttachment> partial;
    const auto setup = [&](bool) {
        if (partial) {
            runOnLoop(std::exchange(partial, nullptr)->close());
            runOnLoop(bench.store->discardPartial(key, std::string("video.bin")));
        }
        if (posix::linkStatus(plainPath)) posix::removeFile(plainPath);
        key = prefix + "-" + std::to_string(round++);
    };
    const auto assembleProtected = [&] {
        partial = runOnLoop(bench.store->openPartial(key, "video.bin", emptyInventory(bench)));
        auto persist = [&bench, key](FileChunkInventory next) -> QCoro::Task<void> {
            auto putting = bench.features->put("bench_disk_files", key, base64Encode(next.encode()));
            co_await putting;
        };
        SegmentedFileAssembler assembler(persist, bench.hash, emptyInventory(bench), FileTransferLayout(kFileBytes),
                                         partial);
        runOnLoop(assemble(assembler, bench.segments));
    };
    runAgainstBoundWithSetup(state, setup, assembleProtected, bound);
    setup(false);
    state.SetBytesProcessed(state.iterations() * kFileBytes * 2);
}

// Protected assembly against the plain bound.
void BM_AssembleProtected(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto plainPath = bench.folder + "/plain.bin";
    assembleProtectedAgainst(state, "assemble", plainPath, [&] { plainBlockWrites(bench, plainPath); });
}
BENCHMARK(BM_AssembleProtected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Protected assembly against the record floor.
void BM_AssembleProtectedAgainstRecordFloor(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto plainPath = bench.folder + "/floor.bin";
    auto history = openFloorHistory(bench.folder + "/floor.db");
    assembleProtectedAgainst(state, "floor", plainPath,
                             [&] { plainBlockWritesWithRecords(bench, plainPath, *history); });
    history->close();
}
BENCHMARK(BM_AssembleProtectedAgainstRecordFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

QCoro::Task<void> receiveAll(LargeFileInbox& inbox, const Message& message, const std::vector<Bytes>& segments) {
    std::int64_t offset = 0;
    for (const auto& segment : segments) {
        auto received = inbox.receive(message, DiskFileSegment::segment(offset, segment));
        co_await received;
        offset += kSegment;
    }
    auto finished = inbox.receive(message, DiskFileSegment::closing(*message.fileHash));
    co_await finished;
}

// The inbox against the plain bound, alternating, in one run; the offer,
// acceptance and cancellation are untimed.
void BM_InboxReceive(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto plainPath = bench.folder + "/plain.bin";
    LargeFileInbox inbox(*bench.database, &ProtocolClock::systemWallClock, {}, {}, *bench.store);
    int round = 0;
    std::optional<Message> message;
    const auto setup = [&](bool ours) {
        if (message) runOnLoop(inbox.cancel(std::exchange(message, std::nullopt)->uniqueId, "video.bin"));
        if (posix::linkStatus(plainPath)) posix::removeFile(plainPath);
        if (!ours) return;
        Message next;
        next.uniqueId = "inbox-" + std::to_string(round++);
        next.fromDeviceId = "peer";
        next.messageType = MessageType::file;
        next.fileName = "video.bin";
        next.fileSize = kFileBytes;
        next.fileHash = bench.hash;
        runOnLoop(inbox.offer(next));
        runOnLoop(inbox.accept(next));
        message = next;
    };
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    const auto counted = [](std::uint64_t& total, auto&& side) {
        const auto before = syncCalls();
        side();
        total += syncCalls() - before;
    };
    runAgainstBoundWithSetup(
        state, setup,
        [&] { counted(oursSyncs, [&] { runOnLoop(receiveAll(inbox, *message, bench.segments)); }); },
        [&] { counted(boundSyncs, [&] { plainBlockWrites(bench, plainPath); }); });
    setup(false);
    runOnLoop(inbox.close());
    state.SetBytesProcessed(state.iterations() * kFileBytes * 2);
    const double blocks = static_cast<double>(state.iterations()) * static_cast<double>(FileTransferLayout(kFileBytes).blockCount());
    state.counters["ours_syncs_per_block"] = static_cast<double>(oursSyncs) / blocks;
    state.counters["bound_syncs_per_block"] = static_cast<double>(boundSyncs) / blocks;
}
BENCHMARK(BM_InboxReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AssembleInMemory(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto ignore = [](FileChunkInventory) -> QCoro::Task<void> { co_return; };
    Bytes received(static_cast<std::size_t>(kFileBytes));
    for (auto _ : state) {
        auto partial = std::make_shared<MemoryPartial>(received);
        SegmentedFileAssembler assembler(ignore, bench.hash, emptyInventory(bench), FileTransferLayout(kFileBytes),
                                         partial);
        runOnLoop(assemble(assembler, bench.segments));
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_AssembleInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { Bench::release(); });
}
