// MediaOptimizationService: prepares a picked file for its purpose before it
// leaves the device. A picture is decoded straight at its target size,
// re-encoded (PNG when transparent in a large result, JPEG otherwise) and so
// loses every metadata block, location included; a GIF in a message keeps
// its animation and loses only its metadata; a Bitchat voice note loses its
// audio metadata; any other file passes unchanged unless it is too large for
// a slow route. Picture encoding and GIF cleaning run on background workers.
// Once closed, every preparation fails at its next step with the state error
// "Image preparation is closed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_async/cancellation.h"

namespace ulvox {

class AttachmentSource;

enum class AttachmentPurpose : std::uint8_t { message, profilePhoto, bitchatImage, bitchatVoice };

// Decoded pixels: RGBA, 4 bytes per pixel, rows top to bottom.
struct ImagePixels {
    int width = 0;
    int height = 0;
    Bytes pixels{};
    // Decoded for a small result.
    bool compact = false;
};

struct EncodedImagePixels {
    Bytes bytes{};
    std::string extension{};
    std::string mimeType{};
};

struct PrepareAttachmentOptions {
    // The caller already knows the file is a picture.
    bool imageHint = false;
    AttachmentPurpose purpose = AttachmentPurpose::message;
};

class MediaOptimizationService {
public:
    static constexpr std::int64_t kMaxFileBytes = 2'000'000'000;
    static constexpr std::int64_t kMaxPictureBytes = 33'554'432;
    static constexpr std::int64_t kMaxPicturePixels = 50'331'648;
    static constexpr int kMaxSide = 2048;
    static constexpr int kCompactMaxSide = 448;
    static constexpr std::int64_t kHeaderBytes = 64;
    static constexpr std::int64_t kSlowRouteLimit = 262'144;
    static constexpr std::int64_t kMaxProfilePhotoBytes = 262'144;
    static constexpr int kJpegQuality = 82;
    static constexpr int kCompactQualityStep = 10;
    static constexpr int kCompactQualityFloor = 30;
    static constexpr std::size_t kCompactTargetBytes = 45'000;
    static constexpr std::int64_t kMaxVoiceBytes = 1'048'576;
    static constexpr const char* kClosed = "Image preparation is closed";

    MediaOptimizationService();
    MediaOptimizationService(const MediaOptimizationService&) = delete;
    MediaOptimizationService& operator=(const MediaOptimizationService&) = delete;
    // Closes the service; the service must outlive the preparations it runs.
    ~MediaOptimizationService();

    // The source to send: the given one unchanged, or a NamedMemoryFile with
    // the prepared bytes. FastRouteRequiredException, ImagePreparationException,
    // AudioPreparationException, ArgumentError "Attachment too large", or
    // StateError "Image preparation is closed".
    QCoro::Task<std::shared_ptr<const AttachmentSource>> prepareAttachment(
        std::shared_ptr<const AttachmentSource> source, bool withoutFileRoute, PrepareAttachmentOptions options = {});

    // Decodes at most 2048 (448 when compact) pixels on the longer side;
    // ImagePreparationException when the picture cannot be rendered.
    QCoro::Task<ImagePixels> renderImagePixels(Bytes bytes, bool compact, bool firstFrameOnly = false);
    // Encodes on a background worker. FormatError "Invalid image pixel buffer"
    // for inconsistent pixels.
    QCoro::Task<EncodedImagePixels> encodeImagePixels(ImagePixels pixels);

    void close();
    bool isClosed() const { return m_closing.isCancelled(); }

private:
    void openCheck() const;
    QCoro::Task<std::shared_ptr<const AttachmentSource>> preparePicture(std::shared_ptr<const AttachmentSource> source,
                                                                        std::int64_t length, AttachmentPurpose purpose,
                                                                        bool compact, bool firstFrameOnly);
    QCoro::Task<std::shared_ptr<const AttachmentSource>> prepareVoice(std::shared_ptr<const AttachmentSource> source);
    // Awaits a read or a worker's result, ending with the closed error as
    // soon as the service closes.
    template <typename T>
    QCoro::Task<T> untilClosed(QCoro::Task<T> task);

    CancellationSource m_closing;
};

}  // namespace ulvox
