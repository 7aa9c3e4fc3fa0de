// The Bitchat history store against the storage it runs on.
//
// recordPrivate: 1,000 received texts recorded through the store (each its
// own transaction on the storage worker, with the store's checks asked of
// the loop between its statements) against 1,000 single-row inserts, each
// its own SQLCipher transaction, run as jobs on the same worker and
// connection. readImage: one 45 KB JPEG read back with its verification
// (bounded read, SHA-256, JPEG inspection, the store's checks) against the
// SHA-256 of the same bytes alone. Counters from bound_ratio.h: ratio is
// bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bitchat_history_bench {

using namespace ulvox::bitchat;

template <typename T>
QCoro::Task<T> awaited(SharedResult<T> result) {
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

constexpr int kParts = 1000;
const std::string kAccount = "bench-account";
const std::string kPersona = "0123456789abcdef";
const std::string kPeer(64, 'b');

struct BenchHistory {
    BenchHistory() {
        folder = std::filesystem::temp_directory_path() / ("ulvox-bitchat-history-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(Bytes(32, 3))));
        bench::runOnLoop(database->open());
        store = std::make_unique<BitchatHistoryStore>(kAccount, [] { return true; }, *database, kPersona);
    }
    ~BenchHistory() {
        bench::runOnLoop(awaited(store->close()));
        bench::runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<BitchatHistoryStore> store;
};

std::unique_ptr<BenchHistory>& historySlot() {
    static std::unique_ptr<BenchHistory> instance;
    return instance;
}

BenchHistory& benchHistory() {
    auto& slot = historySlot();
    if (!slot) slot = std::make_unique<BenchHistory>();
    return *slot;
}

Bytes benchPicture() {
    std::ifstream in(std::string(ULVOX_TESTDATA_DIR) + "/bitchat_media/photo_45k.jpg", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> asPrepared(Bytes bytes) {
    co_return std::make_shared<NamedMemoryFile>(std::move(bytes), "prepared");
}

// The bound's job: a type with linkage, since it becomes a member of a
// coroutine frame defined in a header.
struct SingleRowInsert {
    std::string id;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        database
            .prepare(
                "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                "recorded_at, queued_at, attempts, state) VALUES (?1, ?2, ?3, ?4, 0, ?5, 1, 1, 0, 2)")
            .bindAll(kAccount, kPersona, kPeer, id, std::string("the water point opens at nine"))
            .run();
        transaction.commit();
    }
};

void BM_RecordPrivate_AgainstSingleRowInsertTransactions(benchmark::State& state) {
    auto& history = benchHistory();
    // Every run writes new identifiers into the same history.
    static int round = 0;
    auto ours = [&] {
        const std::string prefix = "ours-" + std::to_string(round++) + "-";
        std::vector<SharedResult<bool>> recorded;
        recorded.reserve(kParts);
        for (int part = 0; part < kParts; ++part) {
            recorded.push_back(
                history.store->recordPrivate("the water point opens at nine", [] { return true; },
                                             prefix + std::to_string(part), kPeer));
        }
        for (auto& result : recorded) bench::runOnLoop(awaited(result));
    };
    auto bound = [&] {
        const std::string prefix = "bound-" + std::to_string(round++) + "-";
        std::vector<QCoro::Task<void>> jobs;
        for (int part = 0; part < kParts; ++part) {
            jobs.push_back(history.database->run(SingleRowInsert{prefix + std::to_string(part)}));
        }
        for (auto& job : jobs) bench::runOnLoop(std::move(job));
    };
    bench::runAgainstBound(state, ours, bound);
    state.counters["parts"] = kParts;
}
BENCHMARK(BM_RecordPrivate_AgainstSingleRowInsertTransactions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadImage_AgainstSha256(benchmark::State& state) {
    auto& history = benchHistory();
    const Bytes picture = benchPicture();
    const auto prepared = bench::runOnLoop(PreparedBitchatImage::prepare(
        [] { return true; }, "img_bench.jpg",
        [picture](std::shared_ptr<const AttachmentSource>, AttachmentPurpose) { return asPrepared(picture); },
        std::make_shared<NamedMemoryFile>(Bytes{1}, "picked")));
    bench::runOnLoop(awaited(
        BitchatImageHistory::recordPrivateImage(*history.store, [] { return true; }, "bench-image", prepared, kPeer,
                                                false)));
    const auto key = BitchatMediaKey::forPrivate("bench-image", kPeer, false, kPersona);
    auto ours = [&] {
        const auto image =
            bench::runOnLoop(awaited(BitchatImageHistory::readImage(*history.store, key, [] { return true; })));
        if (!image || image->clip.bytes().size() != picture.size()) state.SkipWithError("the image did not read back");
    };
    auto bound = [&] { benchmark::DoNotOptimize(crypto::sha256(picture)); };
    bench::runAgainstBound(state, ours, bound);
    state.counters["bytes"] = static_cast<double>(picture.size());
}
BENCHMARK(BM_ReadImage_AgainstSha256)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::bitchat_history_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::bitchat_history_bench::historySlot().reset(); });
}
