// Revealing a stored 448 x 448 JPEG on the Bitchat photo page: the
// controller's reveal (the gesture's token, the load through the opener's
// port, the clip's inspection, the viewer's bounds) and the decode the photo
// view makes of the clip's bytes, against QImageReader decoding the same
// bytes alone, in the same run. Counters from bound_ratio.h: ratio is the
// bound's time over the controller's, 1 when the page adds nothing to the
// decode.
//
// The painted frame is not measured: Qt Quick stays out of the benchmarks.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QBuffer>
#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QImage>
#include <QImageReader>

#include "bench/bench_main.h"
#include "bound_ratio.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"

namespace ulvox::bitchat_image_reveal_bench {
namespace {

QByteArray photo448() {
    QImage image(448, 448, QImage::Format_RGB32);
    for (int y = 0; y < 448; ++y) {
        for (int x = 0; x < 448; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return encoded;
}

QImage decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error("the photo did not decode");
    return image;
}

void waitFor(const SharedResult<void>& result) {
    QEventLoop loop;
    while (!result.isFinished()) loop.processEvents(QEventLoop::AllEvents);
}

// A stored photo that is never saved.
class StoredPhoto final : public BitchatImageViewingOpener {
public:
    explicit StoredPhoto(Bytes bytes) : m_bytes(std::move(bytes)) {}

    QCoro::Task<bool> saveClip(bitchat::BitchatImageClip, BitchatImageCheck) override { co_return false; }
    bool ownerCurrent() override { return true; }
    QCoro::Task<std::optional<bitchat::BitchatImageClip>> load(BitchatImageCheck) override {
        co_return bitchat::BitchatImageClip::inspect(m_bytes);
    }
    QCoro::Task<void> onDisplayed(BitchatImageCheck) override { co_return; }

private:
    Bytes m_bytes;
};

void BM_RevealStoredPhoto(benchmark::State& state) {
    const QByteArray jpeg = photo448();
    const Bytes bytes(jpeg.begin(), jpeg.end());
    const auto guards = std::make_shared<MessageHistoryGuards>();
    BitchatImageController controller(std::make_shared<StoredPhoto>(bytes), guards);
    controller.onInit();
    bench::PairedRun run;
    run.run(
        state,
        [&] {
            controller.context(true, true);
            waitFor(controller.reveal(std::make_shared<SocialProfileAction>([] { return true; })));
            const bitchat::BitchatImageClip* clip = controller.clip();
            if (clip == nullptr) throw std::runtime_error("no photo revealed");
            const QByteArray shown(reinterpret_cast<const char*>(clip->bytes().data()),
                                   static_cast<qsizetype>(clip->bytes().size()));
            benchmark::DoNotOptimize(decode(shown));
            // Hidden again, untimed in effect: dropping the clip is a reset.
            controller.context(false, true);
        },
        [&] { benchmark::DoNotOptimize(decode(jpeg)); });
    run.report(state, "reveal", static_cast<double>(state.iterations()));
    auto closing = SharedResult<void>::fromTask(controller.onClose());
    waitFor(closing);
}
BENCHMARK(BM_RevealStoredPhoto)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::bitchat_image_reveal_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
