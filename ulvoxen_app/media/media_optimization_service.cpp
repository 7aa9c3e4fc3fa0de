/*
 * Turns a picked attachment into the source to send. prepareAttachment routes by purpose: voice
 * goes to prepareVoice, a message that is no picture comes back as it is, and the rest goes to
 * preparePicture. There a GIF in a message is cleaned whole, while other pictures pass through
 * renderImagePixels and then encodeImagePixels. The shared state is one cancellation source,
 * m_closing. Reads and worker results are awaited through untilClosed, and openCheck runs again
 * after an await because the service may close while the coroutine is suspended.
 */
#include "ulvoxen_app/media/media_optimization_service.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <QBuffer>
#include <QByteArray>
#include <QCoroFuture>
#include <QFuture>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"

namespace ulvox {

namespace {

bool isGif(const Bytes& bytes) {
    // The size test comes first because memcmp reads six bytes; shorter input, empty included,
    // simply is no GIF.
    return bytes.size() >= 6 &&
           (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0);
}

// The name without its folders (either slash) and without its extension.
std::string baseName(std::string name) {
    // With one kind of slash a single search finds the last folder. C:\tmp\cat.tar.gz gives
    // cat.tar, as only the last extension goes, and .png stays .png because a dot at position 0
    // does not start an extension.
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

QByteArray toQByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes toBytes(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

// untilClosed takes a QCoro::Task, so a worker's QFuture has to be wrapped in one before it can
// end early on close.
template <typename T>
QCoro::Task<T> awaitFuture(QFuture<T> future) {
    co_return co_await future;
}

std::optional<Bytes> encodeWith(const QImage& image, const char* format, int quality) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A quality of -1, as passed for PNG, selects Qt's default setting.
    writer.setQuality(quality);
    if (!writer.write(image)) return std::nullopt;
    return toBytes(data);
}

// Runs on a worker: the pixels are the worker's own copy.
std::optional<EncodedImagePixels> encodeOnWorker(const ImagePixels& pixels) {
    const auto width = pixels.width;
    const auto height = pixels.height;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    bool transparent = false;
    // Alpha is the fourth byte of a pixel, so the scan starts at 3 and steps by 4. One value below
    // 255 makes the whole picture count as transparent.
    for (std::size_t index = 3; index < pixels.pixels.size(); index += 4) {
        if (pixels.pixels[index] != 255) {
            transparent = true;
            break;
        }
    }
    // Only a large result keeps its transparency. A compact one is blended over white below,
    // because JPEG has no alpha channel.
    if (transparent && !pixels.compact) {
        QImage image(width, height, QImage::Format_RGBA8888);
        for (int row = 0; row < height; ++row) {
            std::memcpy(image.scanLine(row), pixels.pixels.data() + static_cast<std::size_t>(row) * rowBytes, rowBytes);
        }
        auto png = encodeWith(image, "png", -1);
        if (!png) return std::nullopt;
        return EncodedImagePixels{std::move(*png), "png", "image/png"};
    }
    // Opaque, or drawn over white: alpha blending by hand keeps the result
    // independent of any paint engine.
    QImage image(width, height, QImage::Format_RGB888);
    for (int row = 0; row < height; ++row) {
        const auto* source = pixels.pixels.data() + static_cast<std::size_t>(row) * rowBytes;
        // QImage pads RGB888 rows to a multiple of four bytes (3 pixels take 12 bytes, not 9), so
        // the row start must come from scanLine and not from width * 3.
        auto* target = image.scanLine(row);
        for (int column = 0; column < width; ++column) {
            const auto* pixel = source + static_cast<std::size_t>(column) * 4;
            const unsigned alpha = pixel[3];
            for (int channel = 0; channel < 3; ++channel) {
                // Adding 127 rounds the division to the nearest value. Black at alpha 128 gives (0
                // + 255 * 127 + 127) / 255 = 127; alpha 255 returns the channel unchanged and
                // alpha 0 gives 255, pure white.
                const unsigned blended = (pixel[channel] * alpha + 255u * (255u - alpha) + 127u) / 255u;
                target[column * 3 + channel] = static_cast<uchar>(blended);
            }
        }
    }
    int quality = MediaOptimizationService::kJpegQuality;
    auto jpeg = encodeWith(image, "jpeg", quality);
    // Only compact pictures are encoded again to save bytes. The floor is compared before the
    // step, so the qualities run 82, 72, 62, 52, 42, 32 and at last 22. The last result is
    // returned even if it is still above the target.
    while (jpeg && pixels.compact && jpeg->size() > MediaOptimizationService::kCompactTargetBytes &&
           quality > MediaOptimizationService::kCompactQualityFloor) {
        quality -= MediaOptimizationService::kCompactQualityStep;
        jpeg = encodeWith(image, "jpeg", quality);
    }
    if (!jpeg) return std::nullopt;
    return EncodedImagePixels{std::move(*jpeg), "jpg", "image/jpeg"};
}

}  // namespace

MediaOptimizationService::MediaOptimizationService() = default;

MediaOptimizationService::~MediaOptimizationService() { close(); }

void MediaOptimizationService::close() {
    // Cancelling wakes the waits inside untilClosed. The test makes repeated calls, such as the
    // destructor's after an explicit close, do nothing.
    if (!m_closing.isCancelled()) m_closing.cancel();
}

void MediaOptimizationService::openCheck() const {
    if (isClosed()) throw StateError(kClosed);
}

template <typename T>
QCoro::Task<T> MediaOptimizationService::untilClosed(QCoro::Task<T> task) {
    try {
        // Callers see the closed error instead of OperationCancelled; other exceptions of the task
        // pass through unchanged.
        co_return co_await withCancellation(m_closing.token(), std::move(task));
    } catch (const OperationCancelled&) {
        throw StateError(kClosed);
    }
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> MediaOptimizationService::prepareAttachment(
    std::shared_ptr<const AttachmentSource> source, bool withoutFileRoute, PrepareAttachmentOptions options) {
    openCheck();
    if (options.purpose == AttachmentPurpose::bitchatVoice) co_return co_await prepareVoice(std::move(source));
    // These purposes want one still picture, so an animation is reduced to its first frame instead
    // of being refused.
    const bool firstFrameOnly =
        options.purpose == AttachmentPurpose::profilePhoto || options.purpose == AttachmentPurpose::bitchatImage;
    const bool compact = withoutFileRoute || firstFrameOnly;
    const auto length = co_await untilClosed(source->length());
    openCheck();
    // Checked before the first read, so an oversized file costs only the length query.
    if (length > kMaxFileBytes) throw ArgumentError("Attachment too large");
    // Only the header decides whether a file is a picture: others are never read whole.
    const auto header = co_await untilClosed(source->read(0, std::min(kHeaderBytes, length)));
    openCheck();
    // A hint or a purpose other than message skips this test: such a file must then succeed as a
    // picture or fail, and is never passed on unchanged.
    if (options.purpose == AttachmentPurpose::message && !options.imageHint &&
        !isImageAttachment(source->name(), header)) {
        // Exactly 262144 bytes still fit the slow route; one byte more throws.
        if (withoutFileRoute && length > kSlowRouteLimit) throw FastRouteRequiredException(length, kSlowRouteLimit);
        co_return source;
    }
    co_return co_await preparePicture(std::move(source), length, options.purpose, compact, firstFrameOnly);
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> MediaOptimizationService::preparePicture(
    std::shared_ptr<const AttachmentSource> source, std::int64_t length, AttachmentPurpose purpose, bool compact,
    bool firstFrameOnly) {
    try {
        // The reported length is tested before the read, and the bytes actually received are
        // tested again below, since the two may differ.
        if (length > kMaxPictureBytes) throw ImagePreparationException();
        auto bytes = co_await untilClosed(source->readAsBytes());
        openCheck();
        const auto read = static_cast<std::int64_t>(bytes.size());
        if (read > kMaxPictureBytes) throw ImagePreparationException();
        if (purpose == AttachmentPurpose::bitchatImage && read != length) throw ImagePreparationException();
        const auto base = baseName(source->name());
        if (purpose == AttachmentPurpose::message && isGif(bytes)) {
            // The worker owns the bytes by move and refers to nothing in the service. A
            // FormatError becomes an empty result, which is turned into ImagePreparationException
            // after the await.
            auto cleaning = QtConcurrent::run([gif = std::move(bytes)]() -> std::optional<Bytes> {
                try {
                    return removeGifMetadata(gif);
                } catch (const FormatError&) {
                    return std::nullopt;
                }
            });
            auto cleaned = co_await untilClosed(awaitFuture(std::move(cleaning)));
            openCheck();
            if (!cleaned) throw ImagePreparationException();
            co_return std::make_shared<NamedMemoryFile>(std::move(*cleaned), base + ".gif");
        }
        auto pixels = co_await renderImagePixels(std::move(bytes), compact, firstFrameOnly);
        openCheck();
        auto encoded = co_await encodeImagePixels(std::move(pixels));
        openCheck();
        // No second, smaller attempt is made: a profile photo still above the limit after encoding
        // fails.
        if (purpose == AttachmentPurpose::profilePhoto &&
            static_cast<std::int64_t>(encoded.bytes.size()) > kMaxProfilePhotoBytes) {
            throw ImagePreparationException();
        }
        co_return std::make_shared<NamedMemoryFile>(std::move(encoded.bytes), base + "." + encoded.extension);
    } catch (...) {
        // After a close the closed error wins over whatever was caught; any other cause is
        // reported as ImagePreparationException.
        openCheck();
        throw ImagePreparationException();
    }
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> MediaOptimizationService::prepareVoice(
    std::shared_ptr<const AttachmentSource> source) {
    try {
        const auto length = co_await untilClosed(source->length());
        openCheck();
        if (length < 1 || length > kMaxVoiceBytes) throw AudioPreparationException();
        auto bytes = co_await untilClosed(source->readAsBytes());
        openCheck();
        const auto read = static_cast<std::int64_t>(bytes.size());
        if (read != length || read > kMaxVoiceBytes) throw AudioPreparationException();
        // The metadata is removed in place, so the same buffer becomes the result, and the full
        // name is kept because the audio is not converted.
        if (!removeAudioMetadataFromBytes(bytes)) throw AudioPreparationException();
        openCheck();
        co_return std::make_shared<NamedMemoryFile>(std::move(bytes), source->name());
    } catch (...) {
        openCheck();
        throw AudioPreparationException();
    }
}

// There is no await in here, so decoding runs on the calling thread and a close takes effect only
// at the caller's next check.
QCoro::Task<ImagePixels> MediaOptimizationService::renderImagePixels(Bytes bytes, bool compact, bool firstFrameOnly) {
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > kMaxPictureBytes) throw ImagePreparationException();
    const auto data = toQByteArray(bytes);
    // Drops the first copy before decoding, so that the encoded file is held only once.
    bytes = {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The orientation tag goes with the metadata: apply it to the pixels.
    reader.setAutoTransform(true);
    // The size is asked for before read() decodes the pixels, so a picture with too many of them
    // is refused before memory is spent on it.
    const auto size = reader.size();
    if (!size.isValid() || size.isEmpty()) throw ImagePreparationException();
    if (static_cast<std::int64_t>(size.width()) * size.height() > kMaxPicturePixels) throw ImagePreparationException();
    if (!firstFrameOnly) {
        // Counting uses a buffer and reader of its own, which leaves the position of the main
        // reader untouched.
        QBuffer countBuffer;
        countBuffer.setData(data);
        countBuffer.open(QIODevice::ReadOnly);
        if (QImageReader(&countBuffer).imageCount() > 1) throw ImagePreparationException();
    }
    const int limit = compact ? kCompactMaxSide : kMaxSide;
    // Capping at 1.0 means small pictures are never enlarged. 4000 x 3000 gives 0.512 and 2048 x
    // 1536, or 448 x 336 when compact. The lower bound of 1 saves thin pictures: compact 10000 x 1
    // would round to height 0.
    const double scale = std::min(1.0, static_cast<double>(limit) / std::max(size.width(), size.height()));
    const int width = std::max(1, static_cast<int>(std::lround(size.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height() * scale)));
    if (width != size.width() || height != size.height()) reader.setScaledSize(QSize(width, height));
    QImage frame = reader.read();
    if (frame.isNull()) throw ImagePreparationException();
    // This format stores colour not multiplied by alpha, which the blending in encodeOnWorker
    // relies on.
    frame.convertTo(QImage::Format_RGBA8888);
    // The frame's own size is used because an orientation turn is applied after scaling: 2048 x
    // 1536 may arrive as 1536 x 2048.
    ImagePixels pixels{frame.width(), frame.height(), Bytes(), compact};
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width()) * 4;
    pixels.pixels.resize(rowBytes * static_cast<std::size_t>(frame.height()));
    for (int row = 0; row < frame.height(); ++row) {
        std::memcpy(pixels.pixels.data() + static_cast<std::size_t>(row) * rowBytes, frame.constScanLine(row),
                    rowBytes);
    }
    co_return pixels;
}

QCoro::Task<EncodedImagePixels> MediaOptimizationService::encodeImagePixels(ImagePixels pixels) {
    const int limit = pixels.compact ? kCompactMaxSide : kMaxSide;
    // The worker copies rows without bounds checks, so the buffer must match exactly: 2048 x 1536
    // needs 12582912 bytes. The pixel count is multiplied in 64 bits to avoid int overflow.
    const bool consistent =
        pixels.width > 0 && pixels.height > 0 &&
        static_cast<std::int64_t>(pixels.width) * pixels.height <= kMaxPicturePixels && pixels.width <= limit &&
        pixels.height <= limit &&
        pixels.pixels.size() == static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4;
    if (!consistent) throw FormatError("Invalid image pixel buffer");
    // The pixels move into the task, so the worker can finish with its own data even when a close
    // has already ended the await.
    auto encoding = QtConcurrent::run([input = std::move(pixels)] { return encodeOnWorker(input); });
    auto encoded = co_await untilClosed(awaitFuture(std::move(encoding)));
    if (!encoded) throw ImagePreparationException();
    co_return std::move(*encoded);
}

}  // namespace ulvox
