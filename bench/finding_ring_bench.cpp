// One ring enqueue of the finding outbox over an encrypted history in a
// temporary folder (its outbox row and its counter row in one transaction,
// after reading both), against one guarded feature-store commit of two rows
// of the same size. Each enqueue rings one of 1000 contacts a day after its
// last ring, so every one reads the dead row and writes both rows again.
// Counters (bench/bound_ratio.h): ours_us, bound_us and ratio = bound / ours;
// ours_syncs and bound_syncs, the fsync calls of one operation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <QCoroTask>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/sync_counter.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding_ring_bench {

template <typename T>
QCoro::Task<T> awaitShared(SharedResult<T> result) {
    co_return co_await result;
}

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-ring-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

const std::string kKey(64, 'b');

class Everyone final : public finding::FindingContactDirectory {
public:
    std::optional<std::string> standingFingerprint(const std::string&) override { return kKey; }
    finding::FindingAccessRevision accessRevision(const std::string&) override { return {}; }
};

finding::FindingContactPort portOf(std::string peer) {
    finding::FindingContactPort port;
    port.peerId = std::move(peer);
    port.fingerprint = kKey;
    port.allowed = [] { return true; };
    return port;
}

void BM_RingEnqueue(benchmark::State& state) {
    BenchFolder folder;
    DatabaseService database(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
    bench::runOnLoop(database.open());
    FeatureStore store(database);
    Everyone directory;
    ProtocolTime now{std::chrono::seconds(1767225600)};
    const std::string account(64, 'a');
    const std::string grant = "R3JhbnRHcmFudEdyYW50R3Jh";
    finding::FindingRingOutbox outbox([] { return true; }, store, directory, [&now] { return now; }, account);
    bench::runOnLoop(awaitShared(outbox.ready()));
    // Every contact rung once, so each measured ring replaces dead rows.
    for (int index = 0; index < 1000; ++index) {
        bench::runOnLoop(outbox.ring(portOf("c" + std::to_string(index)), [] { return true; }, grant, 3));
    }
    const auto sample = outbox.ownedIntents().front();
    const std::string text = sample.toJsonText();
    const std::string counter = finding::FindingRingSource{account, sample.peer, kKey, sample.control}.toJsonText();
    int next = 0;
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    bench::runAgainstBound(
        state,
        [&] {
            if (next % 1000 == 0) now += std::chrono::hours(25);
            const std::uint64_t before = bench::syncCalls();
            bench::runOnLoop(
                outbox.ring(portOf("c" + std::to_string(next++ % 1000)), [] { return true; }, grant, 3));
            oursSyncs += bench::syncCalls() - before;
        },
        [&] {
            const std::uint64_t before = bench::syncCalls();
            FeatureUpserts upserts{{"outbox", text}, {"counter", counter}};
            bench::runOnLoop(store.commitGuarded("finding_ring_bench", std::move(upserts), {}, [] { return true; }));
            boundSyncs += bench::syncCalls() - before;
        });
    const auto operations = static_cast<double>(state.iterations());
    state.counters["ours_syncs"] = static_cast<double>(oursSyncs) / operations;
    state.counters["bound_syncs"] = static_cast<double>(boundSyncs) / operations;
    outbox.close();
    bench::runOnLoop(awaitShared(outbox.drained()));
    bench::runOnLoop(database.closeAndWait());
}
BENCHMARK(BM_RingEnqueue)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace ulvox::finding_ring_bench

// The outbox runs on the Qt event loop, which needs the application object
// the shared main makes.
int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
