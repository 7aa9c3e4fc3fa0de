// 65,536-byte frames through two Nearby session channels wired back to back
// (cut into three fragments, checked, reassembled and delivered in order),
// against copying the same bytes once. The ratio counter is bound / ours
// (see bound_ratio.h).
//
// Argument kept_heap: with 0, glibc's default policy hands the top of the
// heap back to the kernel whenever 128 KiB of it is free, which a run of
// frames of this size hits on nearly every frame; the next frame then
// faults the same pages in again, and on a shared virtual machine the TLB
// flush of each release can cost milliseconds. With 1 the process runs
// under the heap policy the application sets at start-up
// (configureProcessHeap: the heap kept), and the figure is the channel's
// own work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "shell/process_heap.h"
#include "ulvox_async/event_loop_posts.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/nearby/nearby_session_channel.h"

namespace {

using ulvox::Bytes;

constexpr std::size_t kNearbyBenchFrame = 65536;

Bytes nearbyBenchFrame() {
    Bytes frame(kNearbyBenchFrame);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return frame;
}

// Sender and receiver channels; every fragment the sender hands over is
// received by the other channel at once, as a platform callback would.
class NearbyChannelPair {
public:
    NearbyChannelPair()
        : m_receiver([]() -> QCoro::Task<void> { co_return; }, [](Bytes) -> QCoro::Task<void> { co_return; }),
          m_sender([]() -> QCoro::Task<void> { co_return; },
                   [this](Bytes fragment) -> QCoro::Task<void> {
                       m_receiver.receive(fragment);
                       co_return;
                   }) {
        QObject::connect(&m_receiver, &ulvox::FrameLink::received,
                         [this](const ulvox::FrameLinkItem& item) { m_received = std::get<Bytes>(item).size(); });
    }

    // Writes one frame and runs the event loop until the write is done.
    bool run(const Bytes& frame) {
        m_received = 0;
        auto result = ulvox::SharedResult<void>::fromTask(m_sender.write(frame));
        while (!result.isFinished()) QCoreApplication::processEvents();
        return !result.isFailed() && m_received == frame.size();
    }

private:
    ulvox::NearbySessionChannel m_receiver;
    ulvox::NearbySessionChannel m_sender;
    std::size_t m_received = 0;
};

// glibc's defaults: give the heap's free top back above 128 KiB, and grow
// it 128 KiB beyond what is asked.
constexpr int kNearbyBenchDefaultTrim = 128 * 1024;
constexpr int kNearbyBenchDefaultTopPad = 128 * 1024;

void nearbyBenchHeapPolicy(bool keptHeap) {
    if (keptHeap) {
        ulvox::configureProcessHeap();
        return;
    }
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, kNearbyBenchDefaultTrim);
    mallopt(M_TOP_PAD, kNearbyBenchDefaultTopPad);
#endif
}

void BM_NearbyChannelFrames(benchmark::State& state) {
    nearbyBenchHeapPolicy(state.range(0) != 0);
    const Bytes frame = nearbyBenchFrame();
    NearbyChannelPair pair;
    Bytes copy(frame.size());
    bool intact = true;
    const std::uint64_t postsBefore = ulvox::postedToEventLoop();
    ulvox::bench::runAgainstBound(
        state, [&] { intact = pair.run(frame) && intact; },
        [&] {
            std::memcpy(copy.data(), frame.data(), frame.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        });
    // Round trips through the event loop per frame: each is a wait the
    // writer's completion could add on a busy loop.
    state.counters["posts_per_frame"] = static_cast<double>(ulvox::postedToEventLoop() - postsBefore) /
                                        static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    if (!intact) state.SkipWithError("a frame did not come out whole");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
    nearbyBenchHeapPolicy(false);
}
BENCHMARK(BM_NearbyChannelFrames)->ArgName("kept_heap")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
