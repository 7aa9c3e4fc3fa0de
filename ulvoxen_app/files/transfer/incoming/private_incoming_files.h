// PrivateIncomingFiles: what the history database does for a file sent in a
// private conversation, between its metadata message and its delivery. It
// registers the file against its message, reserves a receiving slot, stores
// its 6144-byte chunks and reads them back, answers the sender's resumption
// request with an inventory, completes the file into its message, discards
// the chunks of a file that failed its digest, and stops a file with a stop
// that is remembered for a day so that late metadata or chunks are dropped.
//
// Everything works in the private scope of the incoming-file records and
// slots. Files above 32 MiB are registered here too (their row holds a slot)
// while their content goes to disk through the large-file inbox.
//
// Each call is a job of the history connection (on the storage worker; the
// reads of one row at once when the connection is idle) and runs in one
// transaction; the writes of message history run as message mutations of the
// service. Admission checks are asked on the loop thread while the job waits.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"

namespace ulvox {

class DatabaseService;

// A row of incoming_files as stored.
struct IncomingFileRow {
    std::string id;
    std::string sender;
    std::int64_t size = 0;
    std::optional<std::string> hash;
    // Local ISO-8601 time of the last progress.
    std::string updated;
    std::int64_t domain = 0;

    bool operator==(const IncomingFileRow&) const = default;
};

// A row of incoming_chunks as stored.
struct IncomingChunkRow {
    std::string id;
    std::int64_t offset = 0;
    Bytes bytes;

    bool operator==(const IncomingChunkRow&) const = default;
};

// What one message of the sender carries: a chunk (bytes at offset) or, with
// hash, the file's final digest.
struct IncomingChunkWrite {
    std::optional<Bytes> bytes;
    std::optional<std::string> hash;
    std::optional<std::int64_t> offset;
};

class PrivateIncomingFiles {
public:
    static constexpr std::int64_t kMaxAttachmentBytes = 2'000'000'000;
    // Stops of one sender live in this namespace followed by its device id.
    static constexpr std::string_view kStopNamespacePrefix = "private_file_stops:";
    static constexpr std::int64_t kStopMilliseconds = 86'400'000;
    static constexpr std::int64_t kMaxStopsPerSender = 100;
    static constexpr std::int64_t kMaxStops = 512;
    // 5462 chunks make 32 MiB; reading one more shows an excess.
    static constexpr std::int64_t kMaxPersistedOffsets = 5463;

    explicit PrivateIncomingFiles(DatabaseService& service) : m_service(service) {}

    // Registers a file when its metadata message is stored; a repeat with the
    // same data changes nothing but a digest learnt late, and takes a slot
    // again for a small file. ArgumentError "Invalid attachment size" outside
    // 0 to 2000000000; FormatError "Invalid attachment digest"; StateError
    // "Conflicting attachment digest" when the digest does not fit the
    // message, "Conflicting file metadata" when the row differs;
    // IncomingFileCapacityReached when no row or slot is left.
    QCoro::Task<void> beginIncomingFile(std::string uniqueId, std::string sender, std::int64_t size,
                                        std::optional<std::string> digest = std::nullopt);

    // A slot for a small file before its chunks are taken: the ids holding a
    // slot afterwards. StateError "Small attachment binding unavailable"
    // without a small-file row of this sender.
    QCoro::Task<std::set<std::string>> reserveIncomingFileSlot(std::string uniqueId, std::string sender);

    // Stores one chunk, or with hash the file's final digest. A chunk repeated
    // byte for byte writes nothing. StateError "Missing file metadata",
    // FormatError "Invalid file chunk", StateError "Conflicting file chunk",
    // StateError "Conflicting file hash"; MessageAdmissionCancelled when
    // canAdmit refuses before or after.
    QCoro::Task<void> persistIncomingChunk(std::string uniqueId, std::string sender, AdmissionCheck canAdmit,
                                           IncomingChunkWrite write);

    // Stores a batch of 1 to 4 chunks, checked before the transaction opens.
    QCoro::Task<void> persistIncomingChunks(std::string uniqueId, std::string sender,
                                            std::vector<IncomingFileChunk> chunks);

    // What storeIncomingChunkBatches did: by batch, null for a stored batch
    // or its error (those of persistIncomingChunks); with a claim, whether
    // the sender's row was there and the ids holding a slot afterwards.
    struct ChunkBatchesStored {
        std::vector<std::exception_ptr> outcomes;
        bool rowFound = true;
        std::set<std::string> holders;
    };

    // Stores several batches of one file in one transaction and one commit,
    // each under a savepoint of its own: a batch that fails leaves nothing of
    // itself and takes nothing from the others. With claimSlot, the same
    // transaction first looks up the sender's row (when it is missing nothing
    // is written and rowFound is false) and claims the file's slot as
    // reserveIncomingFileSlot does, with its errors. An error of the
    // transaction itself (its begin, a failing database, the commit) or of
    // the claim fails the whole call, with nothing stored.
    QCoro::Task<ChunkBatchesStored> storeIncomingChunkBatches(std::string uniqueId, std::string sender,
                                                              std::vector<std::vector<IncomingFileChunk>> batches,
                                                              bool claimSlot);

    // The stored chunks of a private file, by ascending offset.
    QCoro::Task<std::vector<IncomingChunkRow>> incomingChunks(std::string uniqueId);
    QCoro::Task<std::optional<IncomingFileRow>> incomingFile(std::string uniqueId);
    // The private files of a sender larger than minSize bytes, by id.
    QCoro::Task<std::vector<IncomingFileRow>> incomingFilesFrom(std::string sender, std::int64_t minSize);
    // Every row of a private file still being received, by id.
    QCoro::Task<std::vector<IncomingFileRow>> incomingFiles();

    // The chunks held of a small file, for the sender's resumption request:
    // empty and stopped for a cancelled file, full for a stored one. Creates
    // the row when missing and claims a slot while chunks are missing.
    // The inventory's own FormatErrors for a size above 32 MiB or a bad
    // digest; StateError "Missing attachment metadata", "Conflicting
    // attachment inventory", "Attachment resume binding unavailable";
    // FormatError "Invalid persisted file chunk"; IncomingFileCapacityReached.
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string digest, std::string uniqueId,
                                                          std::string recipient, std::string sender, std::int64_t size);

    // Delivers the file into its message (with the row's digest) and drops its
    // chunks and row; inTransaction runs inside the same transaction, on the
    // storage worker (it may use the transaction and its own copies only).
    // StateError "Missing file message" when the message is missing or was
    // cancelled (the chunks stay).
    QCoro::Task<void> completeIncomingFile(std::string uniqueId, std::string filePath, AdmissionCheck canAdmit = {},
                                           std::function<void(SqlTransaction&)> inTransaction = {});

    // Drops the chunks of a file whose assembly failed its digest; the row
    // stays, so the file is received again from the start. StateError
    // "Attachment reset binding unavailable" unless the row of this sender
    // holds exactly this digest.
    QCoro::Task<void> discardIncomingChunks(std::string uniqueId, std::string sender, std::string digest);

    // Stops a file at the user's request: remembers the stop for a day (also
    // before the metadata arrived), marks the message cancelled and drops its
    // chunks and row. A delivered file is left alone. StateError "Invalid
    // incoming file stop" for a message of another sender, an outgoing one or
    // one that is not a file. now is the protocol time.
    QCoro::Task<void> cancelIncomingFile(std::string uniqueId, std::string sender, ProtocolTime now,
                                         AdmissionCheck canAdmit = {});

    // Whether the sender's file was stopped within the last day.
    QCoro::Task<bool> wasIncomingFileStopped(std::string uniqueId, std::string sender, ProtocolTime now);

    // Sets the message's file path and delivered status. DatabaseException
    // "Failed to update message with file: ..." on any failure.
    QCoro::Task<void> updateMessageWithFile(std::string uniqueId, std::string filePath);

    static std::string stopNamespace(std::string_view sender);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
