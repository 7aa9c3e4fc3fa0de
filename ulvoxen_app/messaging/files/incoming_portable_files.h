// IncomingPortableFiles: the receiving side of the private file stream. It
// admits a file's metadata into the history as a message waiting for its
// file, keeps the content durable as it arrives (chunks in the history
// database up to 32 MiB, blocks on disk through the large-file inbox
// above), puts a small file together in memory (at most two at a time; above
// 256 KiB on a worker thread) and checks it against its SHA-256, stores it in
// the attachment store, marks the message delivered and acknowledges it.
// Every step on one file runs on the file's chain, so the parts of a file
// are applied one at a time in arrival order; the batches of chunks that
// come while the file is busy (the rest of a sender's wave) are stored in
// one commit, each answered once that commit is durable. The deferred path hands the
// parts of files sealed to this device's deferred prekeys to the same
// members, with its admission check and the deferred file's finishing steps.
//
// The two entries of the platform's nearby payloads are here too: files of
// this system never travel as platform file payloads, so both only run as
// tracked incoming work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/ordered_turn.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class AttachmentStore;
class DatabaseService;
class FileAssembler;
class FileHistoryOperation;
struct IncomingBatchGroup;
struct IncomingBatchGroupMember;
struct IncomingFileChunk;
class IncomingFileMessageCache;
class LargeFileInbox;
class PrivateFiles;
class SqlTransaction;
struct NearbyTransferUpdate;
enum class LogLevel : std::uint8_t;

// A file sealed to this device's deferred prekeys, as the deferred path
// applies its parts: the finishing steps of its deferred record.
struct ProtectedIncomingFile {
    // The digest of the finishing part, once it came.
    std::optional<std::string> finalDigest;
    // Runs inside the transaction that delivers the file: moves the deferred
    // record to finishing with its final digest (storage worker).
    std::function<void(SqlTransaction&)> writeFinish;
    // Runs after that commit: the deferred record is finished.
    std::function<QCoro::Task<void>()> finish;
};

struct IncomingFilePorts {
    // The attachment store the finished files go to.
    std::shared_ptr<AttachmentStore> attachments;
    // FIXME: the transport's route questions (hasFastRoute,
    // hasDirectFastRoute). Inert: no fast route, so a large file's segments
    // are refused and small files wait in the connecting phase.
    std::function<bool(const std::string& peer)> hasFastRoute;
    std::function<bool(const std::string& peer)> hasDirectFastRoute;
    // FIXME: the deferred file inbox of the transport (boundTo): whether a
    // deferred file is bound to the unique id, so the deferred path owns it.
    // Inert: none is.
    std::function<QCoro::Task<bool>(std::string uniqueId)> deferredFileBound;
    // FIXME: the cancellation of an incoming file by transfer control
    // (cancelIncomingFile: the stop record, the cancelled message, the
    // large-file reception, the deferred file, the transfer state), which
    // revoking a contact's files calls for each of its large files. Inert:
    // the file's rows and chunks are dropped and its stop remembered through
    // the history alone.
    std::function<QCoro::Task<void>(std::string peer, std::string uniqueId)> cancelIncomingFile;

    void fillDefaults();
};

class IncomingPortableFiles {
public:
    static constexpr std::int64_t kMaxAttachmentBytes = 2'000'000'000;
    static constexpr std::int64_t kInlineAssemblyBytes = 262144;
    static constexpr std::size_t kMaxAssemblers = 2;
    // The batches one commit takes at most (about 768 KiB): later ones open
    // the next group.
    static constexpr std::size_t kMaxGroupedBatches = 32;
    static constexpr const char* kTalkieName = "talkie.opus";

    IncomingPortableFiles(PrivateFiles& files, IncomingFilePorts ports);
    ~IncomingPortableFiles();
    IncomingPortableFiles(const IncomingPortableFiles&) = delete;
    IncomingPortableFiles& operator=(const IncomingPortableFiles&) = delete;

    // Runs `operation` () -> QCoro::Task<void> after every earlier operation
    // of the file; FormatError "Invalid attachment identifier" for an id of
    // 0 or more than 128 characters.
    QCoro::Task<void> serializeFile(std::string uniqueId, std::function<QCoro::Task<void>()> operation);

    // The metadata of a file addressed to this device, from the envelope
    // path; a file the deferred path owns is refused with
    // MessageAdmissionCancelled.
    QCoro::Task<void> handleFileMetadata(std::string sender, Message message, AdmissionCheck canAdmit = {});
    QCoro::Task<void> applyFileMetadata(std::string sender, Message message, AdmissionCheck canAdmit = {},
                                        std::optional<DeferredApplicationAdmission> deferred = std::nullopt);

    // A chunk, batch, disk segment or closing payload from the envelope path.
    QCoro::Task<void> receivePortableChunk(std::string sender, ValueMap payload, AdmissionCheck canAdmit = {});
    QCoro::Task<void> applyPortableChunk(std::string sender, ValueMap payload, AdmissionCheck canAdmit = {},
                                         std::shared_ptr<ProtectedIncomingFile> protectedFile = nullptr);

    QCoro::Task<void> onReceiveFilePayload(std::string sender, std::int64_t payloadId, std::string uri);
    QCoro::Task<void> onFileTransferUpdate(std::string sender, NearbyTransferUpdate update);

    // Aborts the fast lanes and cancels the incoming files above 32 MiB of
    // a contact whose file access is revoked; nothing once the service is
    // closed.
    QCoro::Task<void> revokeIncomingFiles(std::string peer);

    // The transactions that stored chunks (or a final digest) of small
    // files so far: one per single part, one per group of batches.
    std::uint64_t chunkCommits() const { return m_chunkCommits; }

    // Forgets the in-memory assembly of a file (its stored chunks stay).
    void dropAssembler(const std::string& uniqueId);
    bool hasAssembler(const std::string& uniqueId) const { return m_assemblers.contains(uniqueId); }

    // The large-file inbox: the file control's when it has one, else one
    // made on first use. Closes with the service.
    LargeFileInbox& largeInbox();
    QCoro::Task<void> closeLargeInbox();

    // Whether the user stopped this incoming file of the sender lately.
    QCoro::Task<bool> wasStopped(std::string uniqueId, std::string sender);
    // The incoming file messages, read once per file.
    IncomingFileMessageCache& diskMessages();

private:
    // A batch waits for the commit of its file's open group, or opens the
    // next group: the batches of a sender's wave that arrive while the file
    // is busy (an earlier commit, or this group's own reads before its
    // commit) share one transaction, and each is answered after it.
    QCoro::Task<void> receiveBatch(std::string uniqueId, std::string sender, ValueMap payload,
                                   std::vector<IncomingFileChunk> chunks, AdmissionCheck canAdmit, OrderedTurn turn);
    QCoro::Task<void> applyBatchGroup(std::string uniqueId, std::shared_ptr<IncomingBatchGroup> group);
    // The group's batches in one transaction (with the file's row check and
    // slot claim when claimInCommit), then the file's progress and
    // completion; answers every member.
    QCoro::Task<void> storeBatchGroup(Message message, std::string uniqueId, std::string sender,
                                      std::shared_ptr<FileAssembler> assembler, bool claimInCommit,
                                      std::vector<IncomingBatchGroupMember>& members);
    // Forgets the assemblies of files that lost their receiving slot.
    void dropAssemblersWithoutSlot(const std::set<std::string>& holders);
    QCoro::Task<void> applySmallPart(Message message, std::string sender, ValueMap payload, AdmissionCheck canAdmit,
                                     std::shared_ptr<ProtectedIncomingFile> protectedFile);
    // The file's row, its receiving slot and its in-memory assembly.
    QCoro::Task<std::shared_ptr<FileAssembler>> prepareSmallPart(Message message, std::string sender);
    // After new content is stored: the progress shown and, once the file is
    // whole, its check, store and delivery.
    QCoro::Task<void> finishSmallPart(Message message, std::string sender, std::shared_ptr<FileAssembler> assembler,
                                      AdmissionCheck canAdmit, std::shared_ptr<ProtectedIncomingFile> protectedFile);
    QCoro::Task<void> applyLargePart(Message message, std::string sender, ValueMap payload, AdmissionCheck canAdmit,
                                     std::shared_ptr<ProtectedIncomingFile> protectedFile);
    QCoro::Task<void> commitFile(const Message& message, std::string path, AdmissionCheck canAdmit,
                                 std::shared_ptr<ProtectedIncomingFile> protectedFile);
    QCoro::Task<void> delivered(Message message, std::string path);
    DatabaseService& database() const;
    LargeFileInbox* existingLargeInbox() const;
    std::string ownDeviceId() const;
    bool filePeerAllowed(const std::string& peer) const;
    void log(LogLevel level, const std::string& text) const;

    PrivateFiles& m_files;
    IncomingFilePorts m_ports;
    std::map<std::string, std::shared_ptr<FileAssembler>> m_assemblers;
    std::shared_ptr<LargeFileInbox> m_largeInbox;
    std::unique_ptr<IncomingFileMessageCache> m_diskMessages;
    // The group of each file that still takes batches.
    std::map<std::string, std::shared_ptr<IncomingBatchGroup>> m_batchGroups;
    std::uint64_t m_chunkCommits = 0;
};

}  // namespace ulvox
