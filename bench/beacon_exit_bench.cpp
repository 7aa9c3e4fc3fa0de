// One try at the beacon exit code end to end: the boot clock read, the try
// counted and committed, the Argon2id derivation on a worker and the
// constant-time comparison, through BeaconMode over an in-memory record.
//
// bound: crypto_pwhash alone at the same parameters (Argon2id 1.3, 2
// passes, 19,456 KiB, 32 bytes) on the calling thread; ratio = bound time /
// our time, from alternating runs in one process. The try should cost
// little beyond its derivation. loop_stall_ms is the longest the event
// loop went without turning while our tries ran: the derivation must not
// hold it.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QTimer>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"

namespace ulvox::beacon_exit_bench {

using Clock = std::chrono::steady_clock;

class MemoryRecords final : public safety::BeaconRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> copy = data;
        co_return copy;
    }
    QCoro::Task<void> save(std::string text, AdmissionCheck canCommit) override {
        if (admits(canCommit)) data = std::move(text);
        co_return;
    }
    QCoro::Task<void> remove(AdmissionCheck) override {
        data.reset();
        co_return;
    }
    std::optional<std::string> data;
};

void BM_ExitTryAgainstDerivation(benchmark::State& state) {
    const BeaconContact owner{std::string(64, 'a'), "owner-peer"};
    auto configuration = std::make_shared<const BeaconConfiguration>(std::vector<BeaconContact>{owner}, "Beacon", owner);
    MemoryRecords records;
    std::string fresh;
    {
        safety::BeaconMode maker(records, "bench-owner", {});
        bench::runOnLoop(maker.load());
        bench::runOnLoop(maker.activate(configuration, "482915", {}, {}));
        bench::runOnLoop(maker.onClose());
        fresh = *records.data;
    }
    std::unique_ptr<safety::BeaconMode> mode;
    const Bytes salt(crypto_pwhash_SALTBYTES, 7);
    std::chrono::nanoseconds longestStall{0};
    const auto setup = [&](bool ours) {
        if (!ours) return;
        // Every try starts from an untouched record, so no delay builds up.
        if (mode) bench::runOnLoop(mode->onClose());
        records.data = fresh;
        mode = std::make_unique<safety::BeaconMode>(records, "bench-owner", std::function<bool()>{});
        bench::runOnLoop(mode->load());
    };
    const auto ours = [&] {
        Clock::time_point last = Clock::now();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            longestStall = std::max<std::chrono::nanoseconds>(longestStall, now - last);
            last = now;
        });
        ticker.start(0);
        const bool left = bench::runOnLoop(mode->exitWithCode("482916", {}, {}, []() -> QCoro::Task<safety::BeaconClockReading> {
            co_return safety::BeaconClockReading{1, 1'000};
        }));
        benchmark::DoNotOptimize(left);
    };
    const auto bound = [&] {
        unsigned char out[32];
        const char code[] = "482916";
        const int failed = crypto_pwhash(out, sizeof out, code, 6, salt.data(), 2, 19456 * 1024,
                                         crypto_pwhash_ALG_ARGON2ID13);
        benchmark::DoNotOptimize(failed);
        benchmark::DoNotOptimize(out);
    };
    if (sodium_init() < 0) state.SkipWithError("libsodium failed to initialise");
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.counters["loop_stall_ms"] = std::chrono::duration<double, std::milli>(longestStall).count();
    if (mode) bench::runOnLoop(mode->onClose());
}
BENCHMARK(BM_ExitTryAgainstDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace ulvox::beacon_exit_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
