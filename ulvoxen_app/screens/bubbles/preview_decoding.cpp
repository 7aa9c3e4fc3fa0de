/*
 * Loads a stored attachment into shared memory within a byte limit and turns such bytes into a
 * QImage no wider than asked. The bytes travel as a shared pointer to const, so the pool thread
 * and the awaiting caller can hold the same buffer. An oversized file throws, while bytes that
 * cannot be shown give a null image.
 */
#include "ulvoxen_app/screens/bubbles/preview_decoding.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoroFuture>
#include <QCoroTask>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_rules.h"

namespace ulvox {

QCoro::Task<std::shared_ptr<const Bytes>> readPreviewBytes(std::shared_ptr<AttachmentStore> store, std::string path) {
    auto measuring = store->length(path);
    const std::int64_t length = co_await measuring;
    if (length < 0 || length > kFilePreviewLimit) throw FormatError("Attachment too large for a preview");
    auto reading = store->read(path);
    Bytes bytes = co_await reading;
    // The length was asked in an earlier wait, so what was really read is measured again.
    if (static_cast<std::int64_t>(bytes.size()) > kFilePreviewLimit) {
        throw FormatError("Attachment too large for a preview");
    }
    co_return std::make_shared<const Bytes>(std::move(bytes));
}

QImage decodePreview(const Bytes& bytes, int width) {
    if (bytes.empty() || width <= 0) return {};
    // A view of the bytes: the reader copies nothing.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kPreviewAllocationLimitMiB);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const auto tooLarge = [](QSize side) { return side.width() > kPreviewMaxSide || side.height() > kPreviewMaxSide; };
    if (size.isValid() && tooLarge(size)) return {};
    // A 4000x3000 picture at width 800 decodes to 800x600. A 5000x3 strip would get height 0,
    // hence the minimum of 1.
    if (size.isValid() && size.width() > width) {
        const int height = std::max(1, static_cast<int>(static_cast<qint64>(size.height()) * width / size.width()));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    if (image.isNull() || tooLarge(image.size())) return {};
    // Scaling happens before the stored rotation: 3000x4000 becomes 800x1066, then 1066x800 once
    // turned, and is narrowed here.
    if (image.width() > width) image = image.scaledToWidth(width, Qt::SmoothTransformation);
    return image;
}

QCoro::Task<QImage> decodePreviewOffLoop(std::shared_ptr<const Bytes> bytes, int width) {
    // The lambda's own pointer keeps the bytes alive until the pool thread finishes.
    auto decoding = QtConcurrent::run([bytes, width] { return decodePreview(*bytes, width); });
    co_return co_await decoding;
}

}  // namespace ulvox
