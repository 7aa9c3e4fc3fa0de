// Metadata removal and attachment streaming against their plain bounds.
//
// Video cleaning: a 1 GiB MP4 on disk (ftyp, a movie of 8 tracks, each with
// a 64 KiB user-data box, and 1 GiB of media) cleaned through read and
// write callbacks over pread and pwrite, as the attachment import does over
// its record. Bound: one sequential read of the whole file in 1 MiB pieces.
// The cleaning reads box heads only, so it should beat the bound by far;
// bytes_read counts what the cleaning read. Each run restores the user-data
// boxes untimed first, so every run blanks them again.
//
// Attachment streaming: a 256 MiB stored attachment read through
// OwnedAttachmentSource chunk by chunk, against reads of 16384-byte ranges
// straight from the store's reader (the encrypted local file records).
//
// Crafted video walk: a video of nothing but empty 8-byte boxes, as many as
// the walk takes (IsoBoxWalk::kMaxBoxes, 2 MiB), stored in encrypted local
// file records and checked through their reads as the attachment import
// does. Bound: reading each of the file's records once. Every box head lies
// in a record opened already, so the walk should stay within a small factor
// of the bound rather than open a record per head.
//
// Each pair runs both sides one right after the other, alternating, and
// prints ours_us, bound_us and ratio = bound / ours (bench/bound_ratio.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <QCoroTask>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/storage/files/local_file_records.h"

namespace {

constexpr std::int64_t kVideoMediaBytes = std::int64_t{1} << 30;
constexpr std::size_t kVideoTracks = 8;
constexpr std::size_t kUserDataBytes = 64 * 1024;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kReadPiece = 1u << 20;

void benchPutBigEndian(ulvox::Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

ulvox::Bytes benchBox(const char* type, ulvox::ByteView payload) {
    // Sized once: the box is written in place rather than grown.
    ulvox::Bytes out(8 + payload.size());
    const std::uint64_t size = out.size();
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::copy(type, type + 4, out.begin() + 4);
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

// One folder with the video and a stored attachment for the whole program.
class MediaBench : public ulvox::bench::AttachmentStoreFixture, public ulvox::bench::ProgramInstance<MediaBench> {
    friend ulvox::bench::ProgramInstance<MediaBench>;

public:
    std::string video;
    std::vector<std::int64_t> userDataTypes;  // offsets of the "udta" types
    std::int64_t videoSize = 0;
    std::string storedPath;

private:
    MediaBench() : AttachmentStoreFixture("ulvoxen-media-bench") {
        video = folder + "/clip.mp4";
        auto head = benchBox("ftyp", ulvox::toBytes(std::string("isom\0\0\0\1isomavc1", 16)));
        ulvox::Bytes movie = benchBox("mvhd", ulvox::Bytes(100, 1));
        const auto moovStart = head.size();
        for (std::size_t track = 0; track < kVideoTracks; ++track) {
            const auto userData = benchBox("udta", ulvox::Bytes(kUserDataBytes, 7));
            const auto trak = benchBox("trak", ulvox::concat({benchBox("tkhd", ulvox::Bytes(84, 2)), userData}));
            // moov head (8) + what the movie holds so far + trak head (8) + tkhd + udta size field.
            userDataTypes.push_back(static_cast<std::int64_t>(moovStart + 8 + movie.size() + 8 + 92 + 4));
            movie.insert(movie.end(), trak.begin(), trak.end());
        }
        head = ulvox::concat({head, benchBox("moov", movie)});
        benchPutBigEndian(head, 1, 4);
        head.insert(head.end(), {'m', 'd', 'a', 't'});
        benchPutBigEndian(head, static_cast<std::uint64_t>(16 + kVideoMediaBytes), 8);
        auto file = ulvox::posix::openFile(video, O_WRONLY | O_CREAT | O_TRUNC);
        file.writeAt(head, 0);
        const auto piece = ulvox::bench::pseudoRandomContent(kReadPiece);
        for (std::int64_t at = 0; at < kVideoMediaBytes; at += static_cast<std::int64_t>(kReadPiece)) {
            file.writeAt(piece, static_cast<std::int64_t>(head.size()) + at);
        }
        file.close();
        videoSize = static_cast<std::int64_t>(head.size()) + kVideoMediaBytes;
        storedPath = ulvox::bench::runOnLoop(
            store->store("stream", "large.bin", ulvox::bench::pseudoRandomContent(kStreamBytes)));
    }
};

void BM_CleanVideoThroughCallbacks(benchmark::State& state) {
    auto& bench = MediaBench::get();
    auto file = ulvox::posix::openFile(bench.video, O_RDWR);
    std::int64_t headBytes = 0;
    std::int64_t runs = 0;
    const auto restore = [&](bool) {
        for (const auto at : bench.userDataTypes) file.writeAt(ulvox::toBytes("udta"), at);
    };
    const ulvox::VideoRead read = [&](std::int64_t offset, std::int64_t length) -> QCoro::Task<ulvox::Bytes> {
        ulvox::Bytes out(static_cast<std::size_t>(length));
        out.resize(file.readAt(out, offset));
        headBytes += static_cast<std::int64_t>(out.size());
        co_return out;
    };
    const ulvox::VideoWrite write = [&](std::int64_t offset, ulvox::Bytes bytes) -> QCoro::Task<void> {
        file.writeAt(bytes, offset);
        co_return;
    };
    const auto clean = [&] {
        ++runs;
        if (!ulvox::bench::runOnLoop(ulvox::removeVideoLocation(read, bench.videoSize, write))) std::abort();
    };
    ulvox::Bytes piece(kReadPiece);
    const auto readAll = [&] {
        for (std::int64_t at = 0; at < bench.videoSize; at += static_cast<std::int64_t>(kReadPiece)) {
            benchmark::DoNotOptimize(file.readAt(piece, at));
        }
    };
    ulvox::bench::runAgainstBoundWithSetup(state, restore, clean, readAll);
    state.counters["bytes_read"] = runs > 0 ? static_cast<double>(headBytes) / static_cast<double>(runs) : 0.0;
    state.counters["file_bytes"] = static_cast<double>(bench.videoSize);
}
BENCHMARK(BM_CleanVideoThroughCallbacks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_WalkCraftedVideoOverRecords(benchmark::State& state) {
    ulvox::Bytes content = ulvox::concat({benchBox("ftyp", ulvox::toBytes(std::string("isom\0\0\0\1isomavc1", 16))),
                                          benchBox("moov", {}), benchBox("mdat", {})});
    const auto empty = benchBox("free", {});
    for (std::int64_t box = 3; box < ulvox::IsoBoxWalk::kMaxBoxes; ++box) {
        content.insert(content.end(), empty.begin(), empty.end());
    }
    const auto size = static_cast<std::int64_t>(content.size());
    const ulvox::Bytes key(32, 9);
    std::string folder = (std::filesystem::temp_directory_path() / "ulvoxen-walk-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    const std::string path = folder + "/crafted.records";
    auto records = ulvox::LocalFileRecords::create(path, "attachment", "crafted", size, key);
    ulvox::bench::runOnLoop(records->writeAll(content));
    ulvox::bench::runOnLoop(records->close());
    records = ulvox::LocalFileRecords::open(path, "attachment", "crafted", key);
    const ulvox::VideoRead read = [&records](std::int64_t offset, std::int64_t length) {
        return records->read(offset, offset + length);
    };
    const auto walk = [&] {
        if (!ulvox::bench::runOnLoop(ulvox::removeVideoLocation(read, size, {}))) std::abort();
    };
    const auto readOnce = [&] {
        const auto task = [&]() -> QCoro::Task<std::int64_t> {
            std::int64_t total = 0;
            for (std::int64_t at = 0; at < size; at += ulvox::LocalFileRecords::kRecordBytes) {
                const auto chunk = co_await records->read(at, std::min(at + ulvox::LocalFileRecords::kRecordBytes, size));
                total += static_cast<std::int64_t>(chunk.size());
            }
            co_return total;
        };
        benchmark::DoNotOptimize(ulvox::bench::runOnLoop(task()));
    };
    ulvox::bench::runAgainstBound(state, walk, readOnce);
    state.counters["boxes"] = static_cast<double>(ulvox::IsoBoxWalk::kMaxBoxes);
    ulvox::bench::runOnLoop(records->close());
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WalkCraftedVideoOverRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

QCoro::Task<std::size_t> streamRawRecords(ulvox::AttachmentStore& store, std::string path) {
    auto reader = co_await store.openReader(path);
    std::size_t total = 0;
    for (std::size_t offset = 0; offset < kStreamBytes; offset += 16384) {
        const auto start = static_cast<std::int64_t>(offset);
        const auto chunk = co_await reader->read(start, start + 16384);
        total += chunk.size();
    }
    co_await reader->close();
    co_return total;
}

void BM_StreamOwnedAttachment(benchmark::State& state) {
    auto& bench = MediaBench::get();
    const std::shared_ptr<ulvox::AttachmentStore> store(bench.store.get(), [](ulvox::AttachmentStore*) {});
    const ulvox::OwnedAttachmentSource source(store, static_cast<std::int64_t>(kStreamBytes), "large.bin",
                                              bench.storedPath);
    std::size_t total = 0;
    const ulvox::OwnedAttachmentSource::ChunkListener count = [&](ulvox::Bytes chunk) -> QCoro::Task<bool> {
        total += chunk.size();
        co_return true;
    };
    const auto owned = [&] {
        total = 0;
        ulvox::bench::runOnLoop(source.openRead(count));
        if (total != kStreamBytes) std::abort();
    };
    const auto raw = [&] {
        if (ulvox::bench::runOnLoop(streamRawRecords(*bench.store, bench.storedPath)) != kStreamBytes) std::abort();
    };
    ulvox::bench::runAgainstBound(state, owned, raw);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes) * 2);
}
BENCHMARK(BM_StreamOwnedAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { MediaBench::release(); });
}
