// IncomingFileRecords: the rows of files that arrive in 6144-byte chunks and
// are kept in the history database (incoming_files) with their chunks
// (incoming_chunks), for every feature that receives such files. It creates
// file rows, keeps each row to the local scope (IncomingFileDomain) that
// created it, and stores batches of chunks under the receiving slots and the
// chunk budget of IncomingFileSlots.
//
// Every operation but validateChunks runs inside a transaction the caller
// opened and passes in; none opens one, and a failure leaves the caller's
// transaction to roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

class SqlTransaction;

// The local scope of an incoming file, stored as its index in the domain
// column of incoming_files.
enum class IncomingFileDomain : std::int64_t {
    private_ = 0,  // files of private conversations
    group = 1,     // group attachments
    public_ = 2,   // public voice posts of the area
};

// One received chunk: its bytes and where they start in the file.
struct IncomingFileChunk {
    Bytes bytes;
    std::int64_t offset = 0;
};

class IncomingFileRecords {
public:
    // A batch of chunks stored at once holds 1 to this many chunks.
    static constexpr std::size_t kMaxChunksPerBatch = 4;
    // File rows that may exist before a new one is created, by scope.
    static constexpr std::int64_t kMaxFileRows = 128;
    static constexpr std::int64_t kMaxPublicFileRows = 126;
    // A row without progress for this long is deleted when another is created.
    static constexpr std::int64_t kStaleRowSeconds = 86'400;

    // StateError "Incoming file belongs to another local scope" when a row
    // of this id exists in another scope; no row passes.
    static void requireDomain(SqlTransaction& transaction, const std::string& id, IncomingFileDomain domain);

    // Registers a new file in a scope, after deleting the rows (and chunks)
    // idle for a day, and takes a receiving slot for it. now is the
    // incoming-file clock's time. IncomingFileCapacityReached when the scope
    // has no room for another row or no slot is free.
    static void create(SqlTransaction& transaction, const std::string& id, const std::string& sender, std::int64_t size,
                       const std::optional<std::string>& hash, MessageTime now,
                       IncomingFileDomain domain = IncomingFileDomain::private_);

    // The offsets of a batch. FormatError "Invalid file chunk batch" unless it
    // holds 1 to 4 chunks; "Duplicate file chunk offset" when two share one.
    static std::set<std::int64_t> validateChunks(std::span<const IncomingFileChunk> chunks);

    // Stores the chunks of a batch that are not stored yet; a chunk repeated
    // byte for byte is accepted and writes nothing. The slot is renewed and
    // the row's time refreshed only when the batch brings new bytes.
    // StateError "Missing file metadata" without a row of this id and sender;
    // FormatError "Invalid file chunk" for a chunk off the file's chunk grid
    // or of the wrong length; StateError "Conflicting file chunk" when a
    // stored chunk differs (nothing of the batch is written);
    // IncomingFileCapacityReached when the slot or chunk budget is spent.
    static void persistChunks(SqlTransaction& transaction, const std::string& id, const std::string& sender,
                              std::span<const IncomingFileChunk> chunks, MessageTime now,
                              IncomingFileDomain domain = IncomingFileDomain::private_);

    // Deletes a file's chunks, its row and its slot lease (a lease without a
    // row never counts, so it goes with the row).
    static void deleteFile(SqlTransaction& transaction, const std::string& id);

    // The length a chunk at offset must have in a file of size: 6144 bytes,
    // or what is left of the file for the last one; 0 when the offset does
    // not start a chunk of the file.
    static std::int64_t expectedChunkLength(std::int64_t size, std::int64_t offset);

    // The stored text of an incoming-file time (local ISO-8601, no zone).
    static std::string timeText(MessageTime now);
};

}  // namespace ulvox
