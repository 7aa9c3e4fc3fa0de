// PortableFilePart: one content message of a private file of at most 32 MiB
// as it travels inside a "file" envelope: a single chunk {"uniqueId",
// "offset", "chunk"}, a batch of 1 to 4 chunks {"uniqueId", "chunks":
// [{"offset", "data"}, ...]}, or the closing message {"uniqueId", "done":
// true, "hash"}. Chunk bytes travel as standard base64 with padding, at most
// 8192 characters (one 6144-byte chunk).
//
// The reader checks the form only; whether an offset starts a chunk of the
// file and whether a chunk has its full length depend on the file's size and
// are checked where the chunk is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

struct PortableFileChunk {
    std::int64_t offset = 0;
    Bytes bytes;

    bool operator==(const PortableFileChunk&) const = default;
};

struct PortableFilePart {
    enum class Kind : std::uint8_t { chunk, batch, done };

    static constexpr std::size_t kMaxUniqueIdLength = 128;
    static constexpr std::size_t kMaxChunkTextLength = 8192;
    static constexpr std::size_t kMaxBatchChunks = 4;
    static constexpr const char* kInvalidIdentifier = "Invalid attachment identifier";
    static constexpr const char* kInvalidChunk = "Invalid file chunk";
    static constexpr const char* kInvalidBatch = "Invalid file chunk batch";

    Kind kind = Kind::chunk;
    std::string uniqueId;
    // One item for a single chunk, 1 to 4 for a batch, none for done.
    std::vector<PortableFileChunk> chunks;
    // The file's SHA-256 on the closing message.
    std::string hash;

    static PortableFilePart chunk(std::string uniqueId, std::int64_t offset, Bytes bytes);
    static PortableFilePart batch(std::string uniqueId, std::vector<PortableFileChunk> chunks);
    static PortableFilePart done(std::string uniqueId, std::string hash);

    // Whether a "file" payload carries content rather than metadata: it has
    // "fileSegment", "chunk", "chunks" or "done".
    static bool isContent(const ValueMap& payload);

    // The "uniqueId" of a content payload: FormatError "Invalid attachment
    // identifier" unless it is a text of 1 to 128 characters.
    static std::string readUniqueId(const ValueMap& payload);

    // A payload with "chunks" is a batch: FormatError "Invalid file chunk
    // batch" when it also has "chunk" or "done", when "chunks" is not a list
    // of 1 to 4 maps each with an integer "offset" and a base64 text "data"
    // of at most 8192 characters, or when two items share an offset. A
    // payload whose "done" is true is the closing message; FormatError
    // "Invalid file chunk" without a text "hash". Otherwise a single chunk:
    // FormatError "Invalid file chunk" unless "offset" is an integer and
    // "chunk" a base64 text of at most 8192 characters.
    static PortableFilePart read(const ValueMap& payload);

    ValueMap write() const;

    bool operator==(const PortableFilePart&) const = default;
};

}  // namespace ulvox
