// DiskFileSegment: one message of a large (disk) file transfer as the
// receiver reads it from the peer's map: a segment {"offset", "fileSegment"}
// of at most 16384 bytes, carried as raw bytes or as their standard base64
// text, or the closing message {"done": true, "hash"}.
//
// The reader checks the form only; whether an offset starts a segment of the
// file and whether a segment has its full length depend on the file's layout
// and are checked by the assembler that takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

struct DiskFileSegment {
    // The longest "fileSegment" text: the base64 of 16384 bytes.
    static constexpr std::size_t kMaxSegmentTextLength = 21848;

    // The closing message: no offset or bytes, the digest the sender claims.
    bool done = false;
    std::int64_t offset = 0;
    Bytes bytes;
    // Absent when the closing message carries no text digest.
    std::optional<std::string> hash;

    static DiskFileSegment segment(std::int64_t offset, Bytes bytes);
    static DiskFileSegment closing(std::string hash);

    // A map whose "done" is true is the closing message (other keys are
    // ignored). Otherwise FormatError "Invalid disk segment" when "offset" is
    // not an integer, the map has the small-file "chunks", or "fileSegment"
    // is neither at most 16384 bytes nor base64 text of at most 21848
    // characters.
    static DiskFileSegment read(const ValueMap& wire);
    // A segment carries its bytes as base64 text, the form the binary codec
    // packs into a byte string.
    ValueMap write() const;

    bool operator==(const DiskFileSegment&) const = default;
};

}  // namespace ulvox
