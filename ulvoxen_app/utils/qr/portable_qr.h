// The application's QR codes: PortableQr encodes a short text (a gathering
// code, an invitation, a profile transfer code) as one QR symbol with its
// quiet zone; decodeQrPixels reads a QR code back from decoded pixels;
// startQrDecode runs that reading on a background worker as a cancellable
// job; scanQrImage goes from a picked image file to the decoded text.
// Callers show their own texts for a failed or an empty result.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/utils/qr/qr_reader.h"

namespace ulvox {

class PortableQr {
public:
    static constexpr std::size_t kMaximumTextBytes = kMaximumQrTextBytes;
    static constexpr int kQuietZone = 4;
    static constexpr const char* kInvalidPayload = "Invalid QR payload";
    static constexpr const char* kCannotFit = "QR payload cannot fit";

    // Error correction level M at the smallest version that holds the text:
    // one numeric segment for digits only, one alphanumeric segment for the
    // QR alphanumeric set, else one byte segment of the UTF-8 bytes, after
    // the UTF-8 designator when any UTF-16 code unit is above 255.
    // FormatError kInvalidPayload for an empty or too long text, or text
    // that is no UTF-8; kCannotFit when version 40 does not hold it.
    explicit PortableQr(std::string_view text);

    int version() const { return m_version; }
    // 4 × version + 17.
    int moduleCount() const { return m_count; }
    // The side with the quiet zone: moduleCount + 8.
    int side() const { return m_count + 2 * kQuietZone; }
    // Over the symbol with its quiet zone, row from the top, column from the
    // left, each from 0 to side() − 1 (ArgumentError otherwise).
    bool isDark(int row, int column) const;

private:
    int m_version = 0;
    int m_count = 0;
    std::vector<bool> m_modules;
};

inline constexpr const char* kQrDecodingUnavailable = "QR decoding unavailable";

// FormatError kInvalidPixelBuffer unless the pixels are consistent: sides
// above 0 and at most 2048 (448 when compact), at most 50,331,648 pixels,
// exactly 4 bytes a pixel.
void checkQrPixels(const ImagePixels& pixels);

// The text of the QR code in the pixels (blended over white), or none when
// no code is found, it fails its checks, or its text is empty or longer than
// 65,536 UTF-8 bytes. FormatError kInvalidPixelBuffer (checkQrPixels); the
// reader's other failures as FormatError with its message.
std::optional<std::string> decodeQrPixels(const ImagePixels& pixels);

// A running, cancellable QR reading. Its result completes with the text, with
// none (no code, or cancelled), or with StateError kQrDecodingUnavailable
// when the worker failed.
class QrDecodeJob {
public:
    virtual ~QrDecodeJob() = default;
    virtual SharedResult<std::optional<std::string>> result() const = 0;
    // Settles the result with none when still open; completes once the job
    // released everything (its worker ended).
    virtual QCoro::Task<void> cancel() = 0;
    // Its worker (or its run) still holds anything.
    virtual bool running() const = 0;
};

// Reads on a worker of Qt's pool with its own copy of the pixels; the main
// loop never waits for it. FormatError kInvalidPixelBuffer at once.
std::shared_ptr<QrDecodeJob> startQrDecode(ImagePixels pixels);

// The standard image preparation: decoded, one frame only, scaled down so
// that the longer side is at most 2048 pixels.
using QrImageRender = std::function<QCoro::Task<ImagePixels>(Bytes bytes)>;
QrImageRender standardQrImageRender();

inline constexpr std::int64_t kMaximumQrImageBytes = 33'554'432;

// The picked file (1 byte to 32 MiB, read whole; ImagePreparationException
// otherwise, file errors as they come) rendered, then read on a worker.
std::shared_ptr<QrDecodeJob> scanQrImage(QString path, QrImageRender render = standardQrImageRender());

}  // namespace ulvox
