// Secure session record throughput over an in-memory link, against its
// bound: raw ChaCha20-Poly1305 sealing and opening of the same buffers; and
// the cost per packet of a burst queued at once on one session.
//
// One session iteration sends one application packet from Alice and runs the
// event loop until Bob has delivered it: packing the content map, the
// transmission scheduler and write chain (or their idle fast path), the
// Noise cipher, the binary frame, the queued in-memory delivery, and on
// Bob's side parsing, decryption, unpacking and the packet signal. The raw
// iteration encrypts and decrypts the same number of bytes once with a fresh
// nonce.
//
// A burst holds Alice's link while it queues N packets (as a link under
// back-pressure would), then lets it go and runs until Bob has them all: the
// packets wait for the scheduler's slots and go out in turn. Its cost per
// packet should not grow with N.
//
// The program prints, after the tables, the session's throughput as a share
// of the raw bound measured in the same run, and each burst's cost per
// packet against the smallest burst's. It runs with glibc's default
// allocator settings: no GLIBC_TUNABLES.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/session_pair_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"

namespace {

using namespace ulvox;

// Delivers posted events, as a busy event loop does, until `delivered`
// reaches `target`; an idle loop's polling (what settle() adds to find the
// loop idle) is left out. Settles at the end if the packet has not come.
void deliverPosted(const std::size_t& delivered, std::size_t target) {
    for (int round = 0; round < 64 && delivered < target; ++round) QCoreApplication::sendPostedEvents();
    if (delivered < target) VirtualTimerFactory::settle();
}

void BM_SessionRecord(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    bench::ConnectedSessionPair pair;
    if (!pair.connected()) {
        state.SkipWithError("sessions did not connect");
        return;
    }
    const Bytes packet = crypto::randomBytes(size);
    const bool settleEach = state.range(1) != 0;
    for (auto _ : state) {
        const auto target = pair.atBob + 1;
        [[maybe_unused]] auto sent = pair.alice->send(packet);
        if (settleEach) {
            VirtualTimerFactory::settle();
        } else {
            deliverPosted(pair.atBob, target);
        }
    }
    if (pair.atBob != static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets were lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionRecord)->ArgsProduct({{1024, 32768}, {0, 1}})->ArgNames({"", "settle"});

void BM_RawChaChaPoly(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes key = crypto::randomBytes(crypto::kKeySize);
    const Bytes packet = crypto::randomBytes(size);
    Bytes nonce(crypto::kNonceSize, 0);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        const Bytes sealed = crypto::chachaEncrypt(key, nonce, packet, {});
        const Bytes opened = crypto::chachaDecrypt(key, nonce, sealed, {});
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawChaChaPoly)->Arg(1024)->Arg(32768);

void BM_SessionBurst(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    bench::ConnectedSessionPair pair;
    if (!pair.connected()) {
        state.SkipWithError("sessions did not connect");
        return;
    }
    const Bytes packet = crypto::randomBytes(1024);
    std::vector<QCoro::Task<void>> sends;
    sends.reserve(count);
    for (auto _ : state) {
        pair.links.first->holdWrites();
        for (std::size_t i = 0; i < count; ++i) sends.push_back(pair.alice->send(packet));
        pair.links.first->releaseWrites();
        VirtualTimerFactory::settle();
        sends.clear();
    }
    if (pair.atBob != count * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("packets were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(count) * static_cast<std::int64_t>(state.iterations()));
    state.counters["per_packet"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionBurst)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The console table, and each benchmark's real time per iteration (the
// median when repeated) for the figures printed after it.
class SessionBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            // A median replaces the single runs of the same benchmark.
            if (median || !m_medians.contains(name)) m_seconds[name] = run.GetAdjustedRealTime() * timeUnit(run);
            if (median) m_medians.insert({name, true});
        }
    }

    void printFigures() const {
        std::printf("\nSession record throughput as a share of raw ChaCha20-Poly1305 (ours / bound, same run):\n");
        for (const char* size : {"1024", "32768"}) {
            const auto bound = m_seconds.find(std::string("BM_RawChaChaPoly/") + size);
            if (bound == m_seconds.end()) continue;
            for (const char* settle : {"0", "1"}) {
                const auto ours = m_seconds.find(std::string("BM_SessionRecord/") + size + "/settle:" + settle);
                if (ours == m_seconds.end()) continue;
                std::printf("  %5s bytes, %s: %.2f\n", size,
                            *settle == '0' ? "posted events delivered" : "settled after each record",
                            bound->second / ours->second);
            }
        }
        const auto smallest = m_seconds.find("BM_SessionBurst/10");
        if (smallest == m_seconds.end()) return;
        std::printf("Burst cost per packet, and against the burst of 10:\n");
        for (const int count : {10, 100, 1000, 4000}) {
            const auto burst = m_seconds.find("BM_SessionBurst/" + std::to_string(count));
            if (burst == m_seconds.end()) continue;
            const double perPacket = burst->second / count;
            std::printf("  %4d queued: %.2f us per packet, %.2fx\n", count, perPacket * 1e6,
                        perPacket / (smallest->second / 10));
        }
    }

private:
    static double timeUnit(const Run& run) { return 1.0 / benchmark::GetTimeUnitMultiplier(run.time_unit); }

    std::map<std::string, double> m_seconds;
    std::map<std::string, bool> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SessionBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printFigures();
    benchmark::Shutdown();
    return 0;
}
