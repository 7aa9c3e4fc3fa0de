// The file bubble's 800-pixel image preview, through the attachment store,
// against a raw QImageReader decode of the same file: a photo of about
// 256 KiB as JPEG and a picture of about 8 MiB as PNG.
//
// Ours: the stored length asked, the whole encrypted record read and
// authenticated through the store (PlatformAttachmentStore over the
// history's vault), then decoded on the thread pool under the allocation
// limit, scaled to 800 pixels wide, awaited on the event loop. Bound: the
// plain file's bytes read from the page cache and decoded by QImageReader
// with the same scaled size, on the calling thread.
//
// Each pair runs both sides one right after the other, alternating, and
// prints ours_ms, bound_ms and ratio = bound / ours (bench/bound_ratio.h).
// ours_peak_mib and bound_peak_mib are the most heap each side held at once
// during one preview, counted by the allocator wrappers below (every
// thread, the image buffers included).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/screens/bubbles/preview_decoding.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

void counted(void* pointer) {
    if (!pointer) return;
    const auto now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                     static_cast<std::int64_t>(malloc_usable_size(pointer));
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void released(void* pointer) {
    if (pointer) g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
}

}  // namespace

// The allocator, counted: operator new and Qt's buffers come through here.
extern "C" void* malloc(std::size_t size) {
    void* pointer = __libc_malloc(size);
    counted(pointer);
    return pointer;
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    void* pointer = __libc_calloc(count, size);
    counted(pointer);
    return pointer;
}
extern "C" void* realloc(void* pointer, std::size_t size) {
    released(pointer);
    void* moved = __libc_realloc(pointer, size);
    counted(moved ? moved : (size == 0 ? nullptr : pointer));
    return moved;
}
extern "C" void free(void* pointer) {
    released(pointer);
    __libc_free(pointer);
}

namespace {

using namespace ulvox;
using namespace ulvox::bench;

// Heap held at once during `work`, above what was held before, in MiB.
template <class Work>
double peakMiB(Work&& work) {
    const auto base = g_current.load();
    g_peak.store(base);
    work();
    return static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0);
}

QByteArray encoded(const QImage& image, const char* format, int quality) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return data;
}

// A photo-like picture: a gradient under soft shapes with some noise, so
// JPEG lands near 256 KiB at 1600 x 1200.
QImage photoLike(int width, int height, int noise) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = noise > 0 ? random.bounded(noise) : 0;
            line[x] = qRgb((x * 255 / width + n) & 255, (y * 255 / height + n) & 255, (128 + n) & 255);
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv(i * 9, 160, 220, 140));
        painter.drawEllipse(QPoint((i * 137) % width, (i * 71) % height), 60 + i * 3, 40 + i * 2);
    }
    return image;
}

class Bench : public AttachmentStoreFixture, public ProgramInstance<Bench> {
    friend ProgramInstance<Bench>;

public:
    struct Picture {
        std::string stored;
        std::string plain;
        std::size_t bytes = 0;
    };
    Picture jpeg;
    Picture png;

private:
    Bench() : AttachmentStoreFixture("ulvoxen-file-preview-bench") {
        jpeg = keep("photo.jpg", encoded(photoLike(1600, 1200, 10), "JPG", 84));
        png = keep("picture.png", encoded(photoLike(1800, 1600, 256), "PNG", -1));
    }
    Picture keep(const std::string& name, const QByteArray& data) {
        Picture picture;
        picture.bytes = static_cast<std::size_t>(data.size());
        picture.plain = folder + "/plain-" + name;
        QFile file(QString::fromStdString(picture.plain));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) std::abort();
        file.close();
        picture.stored = runOnLoop(store->store("preview-" + name, name, Bytes(data.begin(), data.end())));
        return picture;
    }
};

void previewAgainstRaw(benchmark::State& state, const Bench::Picture& picture) {
    auto& bench = Bench::get();
    std::shared_ptr<AttachmentStore> store(std::shared_ptr<void>(), bench.store.get());
    QImage oursImage;
    QImage boundImage;
    const auto ours = [&] {
        const auto bytes = runOnLoop(readPreviewBytes(store, picture.stored));
        oursImage = runOnLoop(decodePreviewOffLoop(bytes, kBubblePreviewWidth));
        if (oursImage.width() != kBubblePreviewWidth) std::abort();
    };
    const auto bound = [&] {
        QFile file(QString::fromStdString(picture.plain));
        if (!file.open(QIODevice::ReadOnly)) std::abort();
        QByteArray data = file.readAll();
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        reader.setScaledSize(QSize(kBubblePreviewWidth, size.height() * kBubblePreviewWidth / size.width()));
        boundImage = reader.read();
        if (boundImage.width() != kBubblePreviewWidth) std::abort();
    };
    runAgainstBound(state, ours, bound);
    oursImage = QImage();
    boundImage = QImage();
    state.counters["ours_peak_mib"] = peakMiB([&] {
        ours();
        oursImage = QImage();
    });
    state.counters["bound_peak_mib"] = peakMiB([&] {
        bound();
        boundImage = QImage();
    });
    state.counters["file_kib"] = static_cast<double>(picture.bytes) / 1024.0;
}

void BM_JpegPreview(benchmark::State& state) { previewAgainstRaw(state, Bench::get().jpeg); }
BENCHMARK(BM_JpegPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_PngPreview(benchmark::State& state) { previewAgainstRaw(state, Bench::get().png); }
BENCHMARK(BM_PngPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { Bench::release(); });
}
