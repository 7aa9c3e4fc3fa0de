// One tick's pruning of the seen frames: the table keeps the frames of the
// last day, a few of which pass their day at each tick. Ours (the table and
// its time index) against the least any keyed table can do: erase the
// expired entries alone, knowing which they are without looking. The walk
// over every entry a tick used to make is timed beside them (scan_us), so
// the gain shows in the same run.
//
// Counters per tick: ours_us, bound_us, scan_us; ratio = bound / ours (1 is
// at the bound); scan_over_ours = scan / ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "ulvox_transport/mesh/mesh_frame_tables.h"

namespace {

using namespace std::chrono_literals;
using ulvox::MeshFrameKey;
using ulvox::MeshFrameTables;
using ulvox::ProtocolTime;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kExpiringPerTick = 8;
const ProtocolTime kStart{std::chrono::microseconds{1'700'000'000'000'000}};

// A sender digest's length and a frame id's, as on the wire.
MeshFrameKey keyOf(std::int64_t index) {
    std::string id = std::to_string(index);
    id.insert(0, 24 - id.size(), '0');
    return MeshFrameKey{std::string(43, 'S'), id};
}

// Frame `index` was seen `index` milliseconds after the start.
ProtocolTime seenAt(std::int64_t index) { return kStart + std::chrono::milliseconds(index); }

// The moment at which frames below `expired` have passed their day and the
// rest have not.
ProtocolTime tickAt(std::int64_t expired) {
    return kStart + MeshFrameTables::kSeenLifetime + std::chrono::milliseconds(expired - 1) + 1us;
}

// `Ours` holds the table; add(key, at) and prune(now) are its two calls.
template <class Ours>
void runTicks(benchmark::State& state, Ours& ours) {
    const std::int64_t size = state.range(0);
    ulvox::MeshOrderedMap<MeshFrameKey, ProtocolTime> scanned;
    std::map<MeshFrameKey, ProtocolTime> bound;
    std::deque<MeshFrameKey> boundOrder;
    for (std::int64_t i = 0; i < size; ++i) {
        const auto key = keyOf(i);
        ours.add(key, seenAt(i));
        scanned.assign(key, seenAt(i));
        bound.emplace(key, seenAt(i));
        boundOrder.push_back(key);
    }
    std::int64_t expired = 0;
    Clock::duration oursTime{}, boundTime{}, scanTime{};
    const auto timed = [](Clock::duration& total, const auto& side) {
        const auto start = Clock::now();
        side();
        total += Clock::now() - start;
    };
    bool oursFirst = true;
    for (auto _ : state) {
        // The frames that came since the last tick, then the tick.
        for (std::int64_t i = 0; i < kExpiringPerTick; ++i) {
            const auto index = expired + size + i;
            const auto key = keyOf(index);
            ours.add(key, seenAt(index));
            scanned.assign(key, seenAt(index));
            bound.emplace(key, seenAt(index));
            boundOrder.push_back(key);
        }
        expired += kExpiringPerTick;
        const auto now = tickAt(expired);
        const auto runOurs = [&] { ours.prune(now); };
        const auto runBound = [&] {
            for (std::int64_t i = 0; i < kExpiringPerTick; ++i) {
                bound.erase(boundOrder.front());
                boundOrder.pop_front();
            }
        };
        if (oursFirst) {
            timed(oursTime, runOurs);
            timed(boundTime, runBound);
        } else {
            timed(boundTime, runBound);
            timed(oursTime, runOurs);
        }
        oursFirst = !oursFirst;
        timed(scanTime, [&] {
            scanned.eraseIf([&](const auto& entry) { return now - entry.second > MeshFrameTables::kSeenLifetime; });
        });
        if (ours.size() != static_cast<std::size_t>(size) || scanned.size() != bound.size()) {
            state.SkipWithError("the tables disagree on what expired");
            break;
        }
    }
    const auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_us"] = micros(oursTime);
    state.counters["bound_us"] = micros(boundTime);
    state.counters["scan_us"] = micros(scanTime);
    state.counters["ratio"] = static_cast<double>(boundTime.count()) / static_cast<double>(oursTime.count());
    state.counters["scan_over_ours"] = static_cast<double>(scanTime.count()) / static_cast<double>(oursTime.count());
}

// The router's tick over its tables; they hold at most 8192 seen frames.
struct TablesTick {
    MeshFrameTables tables;
    void add(const MeshFrameKey& key, ProtocolTime at) { tables.markSeen(key, at); }
    void prune(ProtocolTime now) { tables.pruneSeen(now); }
    std::size_t size() const { return tables.seen().size(); }
};

// The seen table alone, past the router's bound, to show the cost follows
// what expires and not what is kept.
struct SeenTableTick {
    ulvox::MeshSeenTable seen;
    void add(const MeshFrameKey& key, ProtocolTime at) { seen.assign(key, at); }
    void prune(ProtocolTime now) { seen.dropOlderThan(now, MeshFrameTables::kSeenLifetime); }
    std::size_t size() const { return seen.size(); }
};

void BM_MeshSeenTick(benchmark::State& state) {
    TablesTick ours;
    runTicks(state, ours);
}
BENCHMARK(BM_MeshSeenTick)->Arg(1024)->Arg(MeshFrameTables::kSeenLimit);

void BM_MeshSeenTableDrop(benchmark::State& state) {
    SeenTableTick ours;
    runTicks(state, ours);
}
BENCHMARK(BM_MeshSeenTableDrop)->Arg(10'000)->Arg(100'000);

}  // namespace
