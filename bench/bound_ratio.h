// Ours against its bound in one benchmark. Each iteration runs both, one
// right after the other and in alternating order, so both see the same load
// of the machine at that moment; run apart, minutes of other work between
// them would move the ratio more than the code does.
//
// Counters: ours_us and bound_us (mean time of one operation) and ratio,
// bound / ours: 1 is at the bound, 0.5 takes twice the bound's time, above 1
// beats it. With --benchmark_repetitions the median of each is reported too.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

namespace ulvox::bench {

// The loop both forms share: ours and the bound once per iteration, taking
// turns which goes first, their wall times summed. A side that measures its
// own CPU time adds it to oursCpu or boundCpu (ours may run on a worker
// thread, where only the side itself can read it).
struct PairedRun {
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration boundTime{};
    double oursCpu = 0.0;
    double boundCpu = 0.0;

    template <class Ours, class Bound>
    void run(benchmark::State& state, Ours&& ours, Bound&& bound) {
        const auto timed = [](auto& side, Clock::duration& total) {
            const auto start = Clock::now();
            side();
            total += Clock::now() - start;
        };
        bool oursFirst = true;
        for (auto _ : state) {
            if (oursFirst) {
                timed(ours, oursTime);
                timed(bound, boundTime);
            } else {
                timed(bound, boundTime);
                timed(ours, oursTime);
            }
            oursFirst = !oursFirst;
        }
    }
    double ratio() const {
        return oursTime.count() == 0 ? 0.0
                                     : static_cast<double>(boundTime.count()) / static_cast<double>(oursTime.count());
    }
    // Microseconds per `unit` of each side, over `units` units in all, and
    // the wall and CPU ratios (bound / ours).
    void report(benchmark::State& state, const std::string& unit, double units) const {
        const auto micros = [units](Clock::duration total) {
            return std::chrono::duration<double, std::micro>(total).count() / units;
        };
        state.counters["ours_us_per_" + unit] = micros(oursTime);
        state.counters["bound_us_per_" + unit] = micros(boundTime);
        state.counters["ratio"] = ratio();
        state.counters["cpu_ratio"] = oursCpu <= 0.0 ? 0.0 : boundCpu / oursCpu;
    }
};

// batch runs each side several times per measurement, for operations short
// enough that reading the clock would weigh on them.
template <typename Ours, typename Bound>
void runAgainstBound(benchmark::State& state, Ours&& ours, Bound&& bound, int batch = 1) {
    PairedRun paired;
    paired.run(
        state, [&] { for (int i = 0; i < batch; ++i) ours(); }, [&] { for (int i = 0; i < batch; ++i) bound(); });
    const double operations = static_cast<double>(state.iterations()) * batch;
    const auto micros = [operations](PairedRun::Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / operations;
    };
    state.counters["ours_us"] = micros(paired.oursTime);
    state.counters["bound_us"] = micros(paired.boundTime);
    state.counters["ratio"] = paired.ratio();
}

// As runAgainstBound, for operations that need something made for each run
// (a fresh copy of their input, a file removed) that neither side's time
// should hold: setup() runs untimed before each side, and is told which side
// comes next. Google Benchmark's own time covers both sides and the setup.
// cpu_ratio compares the CPU time the calling thread spent on each side
// (work on other threads is not counted).
template <typename Setup, typename Ours, typename Bound>
void runAgainstBoundWithSetup(benchmark::State& state, Setup&& setup, Ours&& ours, Bound&& bound) {
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration boundTime{};
    // The CPU time of the calling thread as well: on a loaded machine the
    // wall time holds the waits of both sides for the processor.
    const auto threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    std::chrono::nanoseconds oursCpu{};
    std::chrono::nanoseconds boundCpu{};
    auto timed = [&](auto& operation, Clock::duration& total, bool isOurs) {
        setup(isOurs);
        const auto cpuStart = threadCpu();
        const auto start = Clock::now();
        operation();
        total += Clock::now() - start;
        (isOurs ? oursCpu : boundCpu) += threadCpu() - cpuStart;
    };
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            timed(ours, oursTime, true);
            timed(bound, boundTime, false);
        } else {
            timed(bound, boundTime, false);
            timed(ours, oursTime, true);
        }
        oursFirst = !oursFirst;
    }
    const double operations = static_cast<double>(state.iterations());
    const auto millis = [operations](Clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() / operations;
    };
    state.counters["ours_ms"] = millis(oursTime);
    state.counters["bound_ms"] = millis(boundTime);
    state.counters["ratio"] =
        oursTime.count() == 0 ? 0.0 : static_cast<double>(boundTime.count()) / static_cast<double>(oursTime.count());
    state.counters["cpu_ratio"] =
        oursCpu.count() == 0 ? 0.0 : static_cast<double>(boundCpu.count()) / static_cast<double>(oursCpu.count());
}

}  // namespace ulvox::bench
