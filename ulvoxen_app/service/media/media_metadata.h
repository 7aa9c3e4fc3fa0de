// Recognising pictures among attachments, and removing metadata from files
// whose content is sent unchanged: the extensions of a GIF that carry no
// picture, and the metadata boxes of an ISO-BMFF (MP4, M4A) audio file.
#pragma once

#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// True when the MIME type from the name and the header is an image type, or
// the header is an ISO-BMFF file of a still-image brand (AVIF, HEIF, HEIC).
bool isImageAttachment(std::string_view name, ByteView header);

// The same GIF with the same images and without comments or application
// extensions other than the animation loop. FormatError "Invalid GIF
// signature", "Truncated GIF block", "Invalid GIF block" or "Missing GIF
// trailer" for a malformed GIF.
Bytes removeGifMetadata(ByteView gif);

// Overwrites every metadata box (user data, metadata, location, uuid) of an
// ISO-BMFF file in place with a "free" box of zeros, after checking that the
// whole box tree can be walked (containers at most 32 deep). False, with the
// bytes unchanged, when they are not such a file.
bool removeAudioMetadataFromBytes(Bytes& bytes);

}  // namespace ulvox
