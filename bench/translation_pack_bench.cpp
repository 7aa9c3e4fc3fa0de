// Offline translation against its bounds.
//
// One 200-character message through one pack (the pack file read, checked,
// unpacked and a fresh engine opened, as every translation does) against the
// engine's run alone on members already unpacked, with the per-call read,
// SHA-256 and gunzip of the pack measured apart; and installing a pack of
// about 64 MiB through the store (streaming check, staging file, sync,
// rename) against SHA-256 plus a plain write of the same bytes.
//
// Reads the packs the build made from Debian's Apertium pairs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QTemporaryDir>

#include "bench/bound_ratio.h"
#include "shell/translation/translation_engine.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/native_translation_engine.h"
#include "ulvoxen_app/translation/native_translation_packs.h"

namespace ulvox {
namespace {

// Answers name lookups with functions linked into this program, so translateWithPackFile can run
// against the same engine code that the bound calls directly.
class EngineSymbols final : public TranslationSymbols {
public:
    void* find(const char* name) const override {
        // Built on the first lookup and kept for later ones. The keys have to match the names the
        // caller asks for letter by letter, as a mistyped one reads as an absent symbol.
        static const std::map<std::string, void*> table = {
            {"uvx_translation_abi", reinterpret_cast<void*>(&uvx_translation_abi)},
            {"uvx_translation_pack_create", reinterpret_cast<void*>(&uvx_translation_pack_create)},
            {"uvx_translation_pack_allocate", reinterpret_cast<void*>(&uvx_translation_pack_allocate)},
            {"uvx_translation_pack_close", reinterpret_cast<void*>(&uvx_translation_pack_close)},
            {"uvx_translation_open", reinterpret_cast<void*>(&uvx_translation_open)},
            {"uvx_translation_run", reinterpret_cast<void*>(&uvx_translation_run)},
            {"uvx_translation_close", reinterpret_cast<void*>(&uvx_translation_close)},
        };
        const auto found = table.find(name);
        return found == table.end() ? nullptr : found->second;
    }
};

// Must stay the file that frEs() describes, since the benchmarks cut this file's bytes by the
// member lengths in that catalogue entry.
const std::string kPackFile = std::string(ULVOX_TRANSLATION_PACKS_DIR) + "/fr_es_1.uvxlang";
// 200 characters of French.
const std::string kMessage =
    "Nous arrivons au camp avant la nuit. Il faut de l'eau potable, deux couvertures et une lampe. "
    "Le chemin du nord est fermé, alors nous passons par la rivière. Appelez-moi demain matin, merci.";

// Takes the file whole and in binary mode. One that cannot be opened gives empty Bytes, not an
// error.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

const TranslationPack& frEs() {
    // The catalogue is read and parsed once, on the first call. The pack is returned by value from
    // the lambda, so it outlives the local catalogue, and the reference stays valid until the
    // program ends.
    static const TranslationPack pack = [] {
        const auto text = readAll(std::string(ULVOX_TRANSLATION_PACKS_DIR) + "/catalogue.json");
        const auto catalogue = TranslationCatalogue::fromManifest(std::string(text.begin(), text.end()));
        return *catalogue.pack({"fr", "es"}, 1);
    }();
    return pack;
}

// The size has to be the exact unpacked length, which callers take from the catalogue. With the
// whole input and output buffers in place, a single inflate call can finish the stream.
Bytes gunzip(ByteView stored, std::size_t size) {
    Bytes out(size);
    z_stream stream{};
    // Adding 16 to MAX_WBITS (15) gives 31, which tells zlib to expect a gzip header and trailer
    // instead of its own format.
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return out;
}

void BM_MessageThroughOnePack(benchmark::State& state) {
    const EngineSymbols symbols;
    const auto& pack = frEs();
    // The bound: an engine opened once on members already unpacked.
    const auto file = readAll(kPackFile);
    void* handle = uvx_translation_pack_create();
    std::size_t offset = 0;
    // Members lie back to back in catalogue order, each its own gzip stream, so a member's start
    // is the sum of the compressed lengths before it. Lengths of 100 and 250 would start at 0 and
    // 100 and end at 350.
    for (const auto& member : pack.members) {
        const auto unpacked = gunzip(ByteView(file.data() + offset, static_cast<std::size_t>(member.compressedBytes)),
                                     static_cast<std::size_t>(member.data.bytes()));
        auto* buffer = uvx_translation_pack_allocate(handle, static_cast<std::uint32_t>(member.component),
                                                     static_cast<std::uint32_t>(unpacked.size()));
        std::copy(unpacked.begin(), unpacked.end(), buffer);
        offset += static_cast<std::size_t>(member.compressedBytes);
    }
    // Opened only after each member has been copied into its buffer, and before the comparison, so
    // the bound pays for no unpacking or opening.
    void* engine = uvx_translation_open(handle);
    std::vector<std::uint8_t> output(kTranslationOutputCapacity);
    const auto input = reinterpret_cast<const std::uint8_t*>(kMessage.data());
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(translateWithPackFile(symbols, kPackFile, pack, kMessage)); },
        [&] {
            benchmark::DoNotOptimize(uvx_translation_run(engine, input, static_cast<std::uint32_t>(kMessage.size()),
                                                         output.data(), kTranslationOutputCapacity));
        });
    uvx_translation_close(engine);
}
BENCHMARK(BM_MessageThroughOnePack)->Unit(benchmark::kMillisecond)->Iterations(20);

// The parts of each call, apart: the read of the pack file, its SHA-256, and
// the gunzip of its members.
void BM_PackRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(readAll(kPackFile));
}
BENCHMARK(BM_PackRead)->Unit(benchmark::kMicrosecond);

void BM_PackSha256(benchmark::State& state) {
    // Read before the loop, so the timing covers the hash alone.
    const auto file = readAll(kPackFile);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(file));
}
BENCHMARK(BM_PackSha256)->Unit(benchmark::kMicrosecond);

void BM_PackGunzip(benchmark::State& state) {
    const auto file = readAll(kPackFile);
    const auto& pack = frEs();
    for (auto _ : state) {
        // Starts again at zero in each iteration, as one iteration unpacks the whole file. The
        // time includes allocating a new output buffer per member.
        std::size_t offset = 0;
        for (const auto& member : pack.members) {
            benchmark::DoNotOptimize(gunzip(
                ByteView(file.data() + offset, static_cast<std::size_t>(member.compressedBytes)),
                static_cast<std::size_t>(member.data.bytes())));
            offset += static_cast<std::size_t>(member.compressedBytes);
        }
    }
}
BENCHMARK(BM_PackGunzip)->Unit(benchmark::kMicrosecond);

// A pack of about 64 MiB: three members of 21 MiB of pseudo-random bytes
// (which gzip cannot shrink), stored as written.
struct LargePack {
    // Describes exactly the bytes in file: lengths and digests are computed from them, so changing
    // either one alone breaks the match that the install checks.
    TranslationPack pack;
    Bytes file;
};

const LargePack& largePack() {
    static const LargePack made = [] {
        LargePack out;
        std::vector<TranslationMember> members;
        // A fixed start makes the same bytes on each run. It must not be zero, because the shifts
        // and XORs below would then yield only zeros. The state carries over between members, so
        // their contents differ.
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < 3; ++i) {
            Bytes content(21 * 1024 * 1024);
            for (auto& byte : content) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<std::uint8_t>(state);
            }
            z_stream stream{};
            deflateInit2(&stream, Z_NO_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // Room for the worst case, so one deflate call with Z_FINISH can write everything. The
            // buffer is cut to the bytes really written afterwards, because its size becomes the
            // member's compressed length.
            Bytes stored(deflateBound(&stream, static_cast<uLong>(content.size())));
            stream.next_in = content.data();
            stream.avail_in = static_cast<uInt>(content.size());
            stream.next_out = stored.data();
            stream.avail_out = static_cast<uInt>(stored.size());
            deflate(&stream, Z_FINISH);
            stored.resize(stream.total_out);
            deflateEnd(&stream);
            out.file.insert(out.file.end(), stored.begin(), stored.end());
            // The first length is that of the gzip stream, while the TranslationData holds the
            // length and digest of the unpacked content.
            members.push_back({static_cast<TranslationComponent>(i), static_cast<std::int64_t>(stored.size()),
                               TranslationData(static_cast<std::int64_t>(content.size()),
                                               hexEncode(crypto::sha256(content)))});
        }
        // Filled in after the loop, since the outer length and digest cover the complete file with
        // all three members.
        out.pack = {{"fr", "es"},
                    1,
                    TranslationData(static_cast<std::int64_t>(out.file.size()), hexEncode(crypto::sha256(out.file))),
                    std::move(members)};
        return out;
    }();
    return made;
}

void BM_InstallLargePack(benchmark::State& state) {
    const auto& large = largePack();
    // Declared before the store, so the store is destroyed first and the folder is removed after
    // it.
    QTemporaryDir folder;
    NativeTranslationPacks store(translationPackDirectoryIn(folder.path().toStdString()));
    const std::string plain = folder.path().toStdString() + "/plain.bin";
    // Deletes the plain file so that the next bound run creates it anew instead of truncating the
    // old one. When there is none yet, unlink fails and the result is ignored.
    bench::runAgainstBoundWithSetup(
        state, [&](bool) { ::unlink(plain.c_str()); },
        [&] {
            // A new stream for each install, because reading uses it up. Its 65,536 matches the
            // piece size of the bound's loop.
            MemoryByteStream stream(large.file, 65'536);
            test::runTask(store.install(large.pack, stream, [] { return true; }), std::chrono::minutes(5));
        },
        [&] {
            crypto::Sha256Stream hash;
            const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            for (std::size_t at = 0; at < large.file.size(); at += 65'536) {
                // The last piece may be shorter: 150,000 bytes would go out as 65,536, 65,536 and
                // 18,928.
                const auto length = std::min<std::size_t>(65'536, large.file.size() - at);
                hash.update(ByteView(large.file.data() + at, length));
                benchmark::DoNotOptimize(::write(fd, large.file.data() + at, length));
            }
            ::close(fd);
            // Using the digest keeps the compiler from dropping the hashing. The bound has no sync
            // or rename, so those count as the store's cost above it.
            benchmark::DoNotOptimize(hash.finish());
        });
}
BENCHMARK(BM_InstallLargePack)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace ulvox

// Written out instead of using BENCHMARK_MAIN because the Qt application object has to exist
// before the install benchmark runs its coroutine, and must outlive the benchmarks.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
