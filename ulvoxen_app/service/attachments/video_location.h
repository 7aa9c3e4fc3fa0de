// Recognising videos among attachments and removing the location metadata
// of ISO base media files (MP4, MOV, 3GP) in place.
//
// removeVideoLocation walks the box tree (the top level, then moov, trak,
// mdia, minf and stbl, at most 32 containers deep) and turns every box that
// may carry a place (udta, meta, meco, ©xyz, loci, "gps ", uuid) into a
// "free" box of zeros, keeping every offset: the file stays playable and no
// byte of it moves. It reads and writes through callbacks, at most 16384
// bytes at a time, so that it works inside an encrypted record without
// holding the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// False for audio (by the name's MIME type, or an audio file extension);
// true when the name's or the content's MIME type is a video type; else
// true for an ISO base media file ("ftyp" at byte 4) unless its brand is a
// still-image or audio brand.
bool isVideoAttachment(const std::string& fileName, ByteView head);

using VideoRead = std::function<QCoro::Task<Bytes>(std::int64_t offset, std::int64_t length)>;
// An empty writer makes a dry run that checks the file and answers the same.
using VideoWrite = std::function<QCoro::Task<void>(std::int64_t offset, Bytes bytes)>;

// False when the file is no ISO base media file of a known video brand;
// true once every location box is blanked. VideoPreparationException when
// the box tree is broken: "Truncated video box", "Inconsistent video box",
// "Video boxes nested too deeply" or "Incomplete video file".
QCoro::Task<bool> removeVideoLocation(VideoRead read, std::int64_t size, VideoWrite write);

}  // namespace ulvox
