// A received live-video frame at 640x480, from the decoder's buffer to the
// screen's renderer: copied out of the buffer, posted to the event loop,
// handed by the track's relay to the renderer, which keeps it and
// announces it. Then on to the screen item: the renderer's frame read as the
// page's picture, set on the video item and painted by it into a 640x480
// image, as the scene graph has the item paint before the upload. Bound: one
// copy of the frame's bytes.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoroTask>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "bench/bound_ratio.h"
#include "ulvoxen_app/media/live/local_video_frames.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"
#include "ulvoxen_app/screens/kit/video_frame_item.h"
#include "ulvoxen_app/screens/live_video/live_video_picture.h"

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

void BM_ReceivedFrameToScreenItem(benchmark::State& state) {
    const std::vector<std::uint8_t> decoded(static_cast<std::size_t>(kWidth) * kHeight * 4, 0x5a);
    std::vector<std::uint8_t> copy(decoded.size());
    auto relay = std::make_shared<LocalVideoFrameRelay>();
    WebRtcVideoRenderer renderer;
    runToEnd(renderer.initialize());
    const NativeTrack track{"v", "video", relay};
    runToEnd(renderer.setSource(LocalAudioTrack{track, {NativeStreamInfo{"s", "r", {}, {track}}}}));
    VideoFrameItem item;
    item.setSize(QSizeF(kWidth, kHeight));
    // What the painted item paints into before the scene graph uploads it.
    QImage painted(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QObject context;
    std::int64_t shown = 0;
    QObject::connect(&renderer, &LocalVideoRenderer::changed, &context, [&] {
        if (const auto& frame = renderer.latestFrame()) item.setFrame(liveVideoPicture(*frame));
        ++shown;
    });
    bench::runAgainstBound(
        state,
        [&] {
            const auto frame = localVideoFrameFrom(decoded.data(), decoded.size(), kWidth, kHeight);
            QMetaObject::invokeMethod(&context, [&relay, frame = *frame] { relay->deliver(frame); },
                                      Qt::QueuedConnection);
            QCoreApplication::sendPostedEvents(&context);
            QPainter painter(&painted);
            item.paint(&painter);
            painter.end();
            benchmark::DoNotOptimize(painted.constBits());
        },
        [&] {
            std::memcpy(copy.data(), decoded.data(), decoded.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        });
    if (shown == 0 || item.frame().width() != kWidth || painted.pixel(kWidth / 2, kHeight / 2) == 0) {
        state.SkipWithError("no frame reached the screen item");
    }
}
BENCHMARK(BM_ReceivedFrameToScreenItem)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The video item is a Qt Quick item: a GUI application, with no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
