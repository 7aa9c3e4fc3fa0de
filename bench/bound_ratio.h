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

#include <chrono>

namespace ulvox::bench {

// batch runs each side several times per measurement, for operations short
// enough that reading the clock would weigh on them.
template <typename Ours, typename Bound>
void runAgainstBound(benchmark::State& state, Ours&& ours, Bound&& bound, int batch = 1) {
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration boundTime{};
    auto timed = [batch](auto& operation, Clock::duration& total) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) operation();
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
    const double operations = static_cast<double>(state.iterations()) * batch;
    const auto micros = [operations](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / operations;
    };
    state.counters["ours_us"] = micros(oursTime);
    state.counters["bound_us"] = micros(boundTime);
    state.counters["ratio"] =
        oursTime.count() == 0 ? 0.0 : static_cast<double>(boundTime.count()) / static_cast<double>(oursTime.count());
}

}  // namespace ulvox::bench
