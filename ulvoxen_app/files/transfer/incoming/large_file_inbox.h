// LargeFileInbox: the receiving side of private files of more than 32 MiB.
// Such a file never passes through the history database: its segments are
// gathered into blocks and written straight into a partial attachment file,
// and only the offer, the user's consent and the bitmap of committed blocks
// are kept, as one feature record per file in "private_disk_files" (a
// LargeFileRecord). A receiver (the partial file and its
// SegmentedFileAssembler) is opened on first use and again after a restart
// from the record and the partial file, whose stored progress is trusted
// only when every recorded block is on disk and authenticates. Every block
// is synced to the partial file before its receipt; the bitmap is written
// once per kBlocksPerProgressRecord blocks, and a reopening receiver adds
// the whole, authentic blocks it finds past the stored bitmap (a bitmap
// whose write was lost after its block was synced, or one kept per batch).
// At most two large files are written at a time.
//
// A file whose digest check fails is received again from the start; after
// a second failure it is refused for good until it is cancelled or pruned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/disk_file_segment.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_record.h"

namespace ulvox {

class AttachmentStore;
class DatabaseService;
class PartialAttachment;
class SegmentedFileAssembler;

// What receive() answers: the stored path once the file is finished, and the
// bytes of the blocks committed so far (the file size once finished).
struct DiskSegmentReceipt {
    std::optional<std::string> path;
    std::int64_t received = 0;

    bool operator==(const DiskSegmentReceipt&) const = default;
};

class LargeFileInbox {
public:
    static constexpr std::string_view kNamespace = "private_disk_files";
    static constexpr std::size_t kMaxReceivers = 2;
    static constexpr std::int64_t kOfferLifetimeMilliseconds = 86'400'000;
    // Committed blocks per write of a file's stored bitmap (and the block
    // that completes the file); blocks in between are found again at a
    // reopening by authenticating them.
    static constexpr std::size_t kBlocksPerProgressRecord = 8;

    using AcceptanceChanged = std::function<void(const std::string& uniqueId, bool accepted)>;
    using IntegrityChanged = std::function<void(const std::string& uniqueId, bool failedForGood)>;
    using SenderBlocked = std::function<bool(const std::string& deviceId)>;
    using ExpireMessage = std::function<QCoro::Task<void>(Message message)>;

    // Builds its own FeatureStore over the database. The database and the
    // attachment store must outlive the inbox, and the inbox every operation
    // it runs; close() before destroying it.
    LargeFileInbox(DatabaseService& database, ProtocolClockFunction now, AcceptanceChanged onAcceptanceChanged,
                   IntegrityChanged onIntegrityChanged, AttachmentStore& attachments);
    LargeFileInbox(const LargeFileInbox&) = delete;
    LargeFileInbox& operator=(const LargeFileInbox&) = delete;
    ~LargeFileInbox();

    // Records a new offer (not accepted, no block held, expiring in a day)
    // and reports it as not accepted; a repeated offer must match the
    // record. FormatError "Invalid disk transfer size" or "Invalid resumable
    // file hash" for a missing or invalid size or hash.
    QCoro::Task<void> offer(Message message);

    // Takes one segment or the closing message. canAdmit, when given, is asked after every
    // wait (FeatureAdmissionCancelled when it answers false) and guards the
    // commit of each completed block. Errors: StateError "Disk offer
    // unavailable", "File not accepted", "Incoming file capacity reached",
    // "Incomplete disk block at commit boundary", "Disk file still
    // incomplete"; FormatError "Invalid disk segment", "Conflicting disk
    // digest"; LargeFileIntegrityException when the digest check fails (the
    // progress starts over) or the file has failed twice already.
    QCoro::Task<DiskSegmentReceipt> receive(Message message, DiskFileSegment segment, AdmissionCheck canAdmit = {});

    // The inventory to send to the sender: the open receiver's for an
    // accepted file that has not failed for good (opening it if need be),
    // else the stored one marked awaiting acceptance or failed.
    QCoro::Task<FileChunkInventory> inventory(Message message);

    // StateError "File not accepted" unless the offer is accepted.
    QCoro::Task<void> requireAcceptance(Message message);
    void markAdmissionValidated(const Message& message);
    bool hasValidatedAdmission(const Message& message);

    // Forgets a finished file: its receiver and its record.
    QCoro::Task<void> complete(std::string uniqueId);
    // Forgets a file and discards its partial file (and, with a name, the
    // finished file of that name).
    QCoro::Task<void> cancel(std::string uniqueId, std::optional<std::string> name = std::nullopt);

    // Records the user's consent after reserving the disk space this file
    // and every other accepted, unexpired file still need.
    QCoro::Task<void> accept(Message message);
    // After a start: converts the plain partials of older versions of every
    // accepted file still being received and reports every file's flags.
    QCoro::Task<void> restore();
    // Drops the records of files whose message is gone, finished, cancelled,
    // from a blocked sender or expired; the first failure is raised after
    // every record was looked at.
    QCoro::Task<void> prune(SenderBlocked isBlocked, ExpireMessage expire);
    // Closes every open receiver's partial file.
    QCoro::Task<void> close();

    std::size_t receiverCount() const { return m_receivers.size(); }
    bool hasReceiver(const std::string& uniqueId) const { return findReceiver(uniqueId) != nullptr; }

private:
    struct DiskReceiver;
    using Record = std::shared_ptr<LargeFileRecord>;

    std::int64_t nowMilliseconds() const;
    QCoro::Task<std::optional<Record>> readRecord(std::string uniqueId);
    QCoro::Task<void> writeRecord(std::string uniqueId, LargeFileRecord record);
    void checkBound(const Message& message, const LargeFileRecord& record) const;
    QCoro::Task<Record> load(Message message);
    std::shared_ptr<DiskReceiver> findReceiver(const std::string& uniqueId) const;
    std::shared_ptr<DiskReceiver> takeReceiver(const std::string& uniqueId,
                                               const std::shared_ptr<DiskReceiver>& only = nullptr);
    QCoro::Task<std::shared_ptr<DiskReceiver>> receiverFor(Message message, Record record);
    QCoro::Task<std::shared_ptr<DiskReceiver>> openReceiver(Message message, Record record);
    QCoro::Task<void> awaitOpening(std::string uniqueId);
    QCoro::Task<DiskSegmentReceipt> receiveSegment(Message message, std::shared_ptr<DiskReceiver> receiver,
                                                   DiskFileSegment segment, AdmissionCheck canAdmit);
    QCoro::Task<DiskSegmentReceipt> receiveFinal(Message message, std::shared_ptr<DiskReceiver> receiver,
                                                 DiskFileSegment segment, AdmissionCheck canAdmit);
    QCoro::Task<void> failDigest(Message message, std::shared_ptr<DiskReceiver> receiver);
    QCoro::Task<void> forget(std::string uniqueId, bool discard, std::optional<std::string> name);
    QCoro::Task<std::int64_t> spaceStillNeeded(std::string exceptUniqueId);

    DatabaseService& m_database;
    ProtocolClockFunction m_now;
    AcceptanceChanged m_onAcceptanceChanged;
    IntegrityChanged m_onIntegrityChanged;
    AttachmentStore& m_attachments;
    FeatureStore m_features;
    // In the order they were opened.
    std::vector<std::pair<std::string, std::shared_ptr<DiskReceiver>>> m_receivers;
    // Receivers being opened; they count against the limit, and a second
    // caller for the same file shares the opening.
    std::map<std::string, SharedResult<std::shared_ptr<DiskReceiver>>> m_opening;
};

}  // namespace ulvox
