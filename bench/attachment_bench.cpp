// A 64 MiB attachment written and read through the attachment store,
// against plain file writes and reads of the same bytes.
//
// Store write: store() of 64 MiB under a fresh owner key (the buffer handed
// over, so the caller's own copy is not counted): the content is sealed
// into 4096 encrypted records in a temporary file, its SHA-256 taken as it
// goes by, flushed, and published by rename (with the directory
// synchronised). Plain write: the same bytes written to a new file in
// 16384-byte pieces and fsync'ed once, the durability the store gives.
//
// Store read: a tracked reader over the record, read in 4096 ranges of
// 16384 bytes (each decrypted and authenticated); whole reads stop at
// 32 MiB. Plain read: pread of the same file in 16384-byte pieces.
//
// Crypto bound: the same 64 MiB sealed and opened with XChaCha20-Poly1305 in
// 16384-byte pieces, nothing else; the SHA-256 a store write takes of it.
//
// Each pair runs both sides one right after the other, alternating, and
// prints ours_ms, bound_ms and ratio = bound / ours (bench/bound_ratio.h);
// bytes_per_second there counts both sides. Everything runs on one event loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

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
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

namespace {

using namespace ulvox;
using namespace ulvox::bench;

constexpr std::size_t kAttachmentBytes = 64u << 20;
constexpr std::size_t kPiece = 16384;

// One folder, history database, vault and store for the whole program.
class Bench : public AttachmentStoreFixture, public ProgramInstance<Bench> {
    friend ProgramInstance<Bench>;

public:
    Bytes content;

private:
    Bench() : AttachmentStoreFixture("ulvoxen-attachment-bench") { content = pseudoRandomContent(kAttachmentBytes); }
};

// Store write against plain write, alternating, in one run. The caller's
// copy of its buffer is made untimed, as is the removal of what was written.
void BM_StoreWrite(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto plainPath = bench.folder + "/plain.bin";
    int round = 0;
    Bytes content;
    std::string stored;
    const auto setup = [&](bool ours) {
        if (!stored.empty()) runOnLoop(bench.store->remove(std::exchange(stored, std::string())));
        if (posix::linkStatus(plainPath)) posix::removeFile(plainPath);
        if (ours) content = bench.content;
    };
    const auto storeWrite = [&] {
        stored = runOnLoop(bench.store->store("write-" + std::to_string(round++), "video.bin", std::move(content)));
    };
    const auto plainWrite = [&] {
        auto file = posix::openFile(plainPath, O_WRONLY | O_CREAT | O_TRUNC);
        for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
            file.writeAt(ByteView(bench.content).subspan(offset, kPiece), static_cast<std::int64_t>(offset));
        }
        file.sync();
        file.close();
    };
    runAgainstBoundWithSetup(state, setup, storeWrite, plainWrite);
    setup(false);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes) * 2);
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

QCoro::Task<std::size_t> readThrough(AttachmentReader& reader) {
    std::size_t total = 0;
    for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
        const auto start = static_cast<std::int64_t>(offset);
        const auto piece = co_await reader.read(start, start + static_cast<std::int64_t>(kPiece));
        total += piece.size();
    }
    co_return total;
}

// Store read against plain read of the same bytes from the page cache,
// alternating, in one run.
void BM_StoreRead(benchmark::State& state) {
    auto& bench = Bench::get();
    const auto path = runOnLoop(bench.store->store("read", "video.bin", bench.content));
    const auto plainPath = bench.folder + "/plain-read.bin";
    {
        auto file = posix::openFile(plainPath, O_WRONLY | O_CREAT | O_TRUNC);
        file.writeAt(bench.content, 0);
        file.sync();
    }
    Bytes piece(kPiece);
    const auto storeRead = [&] {
        auto reader = runOnLoop(bench.store->openReader(path));
        benchmark::DoNotOptimize(runOnLoop(readThrough(*reader)));
        runOnLoop(reader->close());
    };
    const auto plainRead = [&] {
        auto file = posix::openFile(plainPath, O_RDONLY);
        std::size_t total = 0;
        for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
            total += file.readAt(piece, static_cast<std::int64_t>(offset));
        }
        benchmark::DoNotOptimize(total);
    };
    runAgainstBoundWithSetup(state, [](bool) {}, storeRead, plainRead);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes) * 2);
}
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CryptoSeal(benchmark::State& state) {
    auto& bench = Bench::get();
    const Bytes key(32, 5);
    const Bytes nonce(24, 6);
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
            benchmark::DoNotOptimize(
                crypto::xchachaEncrypt(key, nonce, ByteView(bench.content).subspan(offset, kPiece), nonce));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes));
}
BENCHMARK(BM_CryptoSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CryptoOpen(benchmark::State& state) {
    auto& bench = Bench::get();
    const Bytes key(32, 5);
    const Bytes nonce(24, 6);
    // Every piece of the 64 MiB sealed once beforehand, so the loop opens distinct pieces
    // from memory as a store read does, not one piece that stays in the cache.
    std::vector<Bytes> sealed;
    sealed.reserve(kAttachmentBytes / kPiece);
    for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
        sealed.push_back(crypto::xchachaEncrypt(key, nonce, ByteView(bench.content).subspan(offset, kPiece), nonce));
    }
    for (auto _ : state) {
        for (const auto& piece : sealed) benchmark::DoNotOptimize(crypto::xchachaDecrypt(key, nonce, piece, nonce));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes));
}
BENCHMARK(BM_CryptoOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256(benchmark::State& state) {
    auto& bench = Bench::get();
    for (auto _ : state) {
        crypto::Sha256Stream digest;
        for (std::size_t offset = 0; offset < kAttachmentBytes; offset += kPiece) {
            digest.update(ByteView(bench.content).subspan(offset, kPiece));
        }
        benchmark::DoNotOptimize(digest.finish());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { Bench::release(); });
}
