// A received live-video frame at 640x480, from the decoder's buffer to the
// screen's renderer: copied out of the buffer, posted to the event loop,
// handed by the track's relay to the renderer, which keeps it and
// announces it. Bound: one copy of the frame's bytes.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "ulvoxen_app/media/live/local_video_frames.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"

namespace {

using namespace ulvox;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

void runToEnd(QCoro::Task<void> task) {
    bool done = false;
    auto drive = [](QCoro::Task<void> inner, bool& flag) -> QCoro::Task<void> {
        co_await inner;
        flag = true;
    };
    auto driver = drive(std::move(task), done);
    while (!done) QCoreApplication::processEvents();
}

void BM_ReceivedFrameToRenderer(benchmark::State& state) {
    const std::vector<std::uint8_t> decoded(static_cast<std::size_t>(kWidth) * kHeight * 4, 0x5a);
    std::vector<std::uint8_t> copy(decoded.size());
    auto relay = std::make_shared<LocalVideoFrameRelay>();
    WebRtcVideoRenderer renderer;
    runToEnd(renderer.initialize());
    const NativeTrack track{"v", "video", relay};
    runToEnd(renderer.setSource(LocalAudioTrack{track, {NativeStreamInfo{"s", "r", {}, {track}}}}));
    QObject context;
    std::int64_t shown = 0;
    QObject::connect(&renderer, &LocalVideoRenderer::changed, &context, [&] { ++shown; });
    bench::runAgainstBound(
        state,
        [&] {
            const auto frame = localVideoFrameFrom(decoded.data(), decoded.size(), kWidth, kHeight);
            QMetaObject::invokeMethod(&context, [&relay, frame = *frame] { relay->deliver(frame); },
                                      Qt::QueuedConnection);
            QCoreApplication::sendPostedEvents(&context);
            benchmark::DoNotOptimize(renderer.latestFrame());
        },
        [&] {
            std::memcpy(copy.data(), decoded.data(), decoded.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        });
    if (shown == 0 || renderer.latestFrame()->width != kWidth) state.SkipWithError("no frame reached the renderer");
}
BENCHMARK(BM_ReceivedFrameToRenderer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
