// Image previews of stored attachments: the bytes are read once through
// the attachment store, never for a file above the preview limit (its
// stored length is asked first, whatever the record says), and decoded on
// the thread pool, scaled to a width, under an allocation limit, so neither
// the event loop nor a crafted image header can stall or exhaust the app.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QImage>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class AttachmentStore;

inline constexpr int kBubblePreviewWidth = 800;
inline constexpr int kFullPreviewWidth = 2048;
// The most a decoder may allocate for one image, in MiB.
inline constexpr int kPreviewAllocationLimitMiB = 128;
// The longest side of an image that is decoded at all: a crafted header
// can describe a picture a few pixels wide and a million rows tall that
// fits the allocation limit, and Qt 6.4's smooth scaling reads past such
// an image's rows.
inline constexpr int kPreviewMaxSide = 16384;

// The whole stored file; FormatError "Attachment too large for a preview"
// when the store holds more than the preview limit.
QCoro::Task<std::shared_ptr<const Bytes>> readPreviewBytes(std::shared_ptr<AttachmentStore> store, std::string path);

// The image scaled to at most `width` pixels wide (never enlarged); a null
// image when the bytes do not decode, exceed the allocation limit or have a
// side longer than kPreviewMaxSide. Runs on the calling thread.
QImage decodePreview(const Bytes& bytes, int width);
// decodePreview on the thread pool.
QCoro::Task<QImage> decodePreviewOffLoop(std::shared_ptr<const Bytes> bytes, int width);

}  // namespace ulvox
