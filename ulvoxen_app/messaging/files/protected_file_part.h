// The reader of a part of a file sealed to this device's deferred prekeys,
// once the part is opened: an application frame {"type": "file", "payload"}
// whose payload must belong to the offered file and hold exactly what its
// kind carries. A block holds its "uniqueId", its "offset" (the packet's,
// a multiple of the block size) and the block's bytes, which are as long as
// the file has left from there up to one block: "fileSegment" bytes for a
// file above 32 MiB, else a "chunk" in standard base64 with padding. The
// finish holds "uniqueId", "done" true and the file's digest as "hash".
#pragma once

#include <cstdint>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

struct ProtectedFilePart {
    static constexpr const char* kInvalidPart = "Invalid protected file part";
    static constexpr const char* kInvalidFinish = "Invalid protected file finish";
    static constexpr const char* kInvalidBlock = "Invalid protected file block";
    static constexpr std::int64_t kLargeFileBytes = 33'554'432;
    static constexpr std::int64_t kLargeBlockBytes = 16'384;
    static constexpr std::int64_t kBlockBytes = 6'144;

    // What the offer recorded of the file.
    std::string uniqueId;
    std::int64_t size = 0;
    std::string hash;

    // The payload of the opened part `plain`, a finish or the block at
    // `offset`. FormatError kInvalidPart for a frame that is not a file
    // part of this message, kInvalidFinish or kInvalidBlock for a payload
    // out of its form.
    ValueMap read(ByteView plain, bool finish, std::int64_t offset) const;
};

}  // namespace ulvox
