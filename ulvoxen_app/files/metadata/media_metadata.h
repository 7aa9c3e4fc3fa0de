// Removing where and by whom a video, an audio clip or an animated image was
// made before it leaves the device, and deciding which files are videos or
// pictures. The ISO base media cleaning blanks metadata boxes in place
// (iso_metadata.h, also for files in memory), the GIF cleaning rebuilds the
// file from its images (gif_metadata.h); both are included here, so this is
// the one header callers need.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/files/metadata/gif_metadata.h"
#include "ulvoxen_app/files/metadata/iso_metadata.h"

namespace ulvox {

// False for audio (by the name's MIME type, or an audio file extension);
// true when the name's or the content's MIME type is a video type; else
// true for an ISO base media file ("ftyp" at byte 4) unless its brand is a
// still-image or audio brand.
bool isVideoAttachment(const std::string& fileName, ByteView head);

// True when the MIME type from the name and the header is an image type, or
// the header is an ISO base media file of a still-image brand (AVIF, HEIF).
bool isImageAttachment(std::string_view name, ByteView header);

using VideoRead = std::function<QCoro::Task<Bytes>(std::int64_t offset, std::int64_t length)>;
using VideoWrite = std::function<QCoro::Task<void>(std::int64_t offset, Bytes bytes)>;

// The video cleaning over a file reached through callbacks, in one walk:
// only box heads are read (at most IsoBoxWalk::kMaxBoxes of them), and only
// once the whole tree has been walked are the metadata boxes written, in
// pieces of at most 16384 bytes, so the file keeps its length and every
// offset. False when it is no ISO base media file of a video brand;
// VideoPreparationException, with nothing written, for a broken box tree,
// too many boxes or a missing top-level "moov" or "mdat". An empty writer
// only checks the file.
QCoro::Task<bool> removeVideoLocation(VideoRead read, std::int64_t size, VideoWrite write);

using VideoReadNow = std::function<Bytes(std::int64_t offset, std::int64_t length)>;
using VideoWriteNow = std::function<void(std::int64_t offset, ByteView bytes)>;

// The same cleaning through blocking callbacks, for a worker thread that
// holds the file alone: a crafted file of many boxes then costs the worker
// its time, never the event loop. An empty writer only checks the file.
bool removeVideoLocationNow(const VideoReadNow& read, std::int64_t size, const VideoWriteNow& write);

}  // namespace ulvox
