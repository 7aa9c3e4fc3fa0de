// PrivateFileUpkeep: keeps the transfer state of private files healthy over
// time. After a start it restores the large-file receptions and the consent
// and integrity marks from the stored records; every minute it fails the
// transfers idle for more than a day and prunes the large-file receptions;
// once after start-up it removes attachment files no message or group write
// refers to; and an erasure of the whole file history stops every transfer
// before the history goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"

namespace ulvox {

class FileHistoryOperation;
class PrivateFileControl;
class PrivateFiles;
struct MessageServiceStages;

// One entry of the attachment directory as the orphan sweep sees it.
struct AttachmentDirectoryEntry {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
};

class PrivateFileUpkeep {
public:
    // Idle longer than this, a transfer is stale; unreferenced and older
    // than this, an attachment file is an orphan.
    static constexpr std::chrono::seconds kStaleAfter{86400};
    // A platform payload without its metadata for longer is dropped.
    static constexpr std::chrono::seconds kPayloadMetadataWait{120};
    static constexpr const char* kGroupWrites = "group_attachment_writes";
    static constexpr const char* kGroupSourceWrites = "group_attachment_source_writes";

    // Fills the frame's file stages that were not given.
    PrivateFileUpkeep(PrivateFileControl& control, MessageServiceStages& stages);
    ~PrivateFileUpkeep();
    PrivateFileUpkeep(const PrivateFileUpkeep&) = delete;
    PrivateFileUpkeep& operator=(const PrivateFileUpkeep&) = delete;

    // `_restoreLargeFiles`, inside the gate with the empty peer key.
    QCoro::Task<void> restoreLargeFiles();
    // `_maintainLargeFiles`; the operation is the gate's of the tick.
    QCoro::Task<void> maintainLargeFiles(FileHistoryOperation& operation);
    // `_cleanupStaleFileTransfers`.
    void cleanupStaleFileTransfers();
    // Starts the orphan sweep as incoming work; its failure goes to the
    // error handler.
    void runOrphanFileCleanup();
    // `_cleanupOrphanFiles`; what runOrphanFileCleanup starts.
    QCoro::Task<void> cleanupOrphanFiles();
    // Runs the erase with every file transfer stopped first.
    QCoro::Task<void> duringFileHistoryErasure(MessageService::ErasureBody erase);
    // Closing: waits for every file chain and the orphan sweep, and closes
    // the large-file inbox.
    QCoro::Task<void> drainFileWork();
    QCoro::Task<void> closeLargeInbox();

    // The regular files directly in the directory (no subdirectory, no
    // link), with their modification times; runs on a worker.
    static std::vector<AttachmentDirectoryEntry> listAttachmentDirectory(const std::filesystem::path& directory);
    // The one form paths are compared in: absolute, with "." and ".."
    // resolved and links of existing parents followed.
    static std::string canonicalPath(const std::string& path);

private:
    QCoro::Task<void> restoreInGate(FileHistoryOperation& operation);
    QCoro::Task<void> sweepOrphans();
    // The paths of the durable group writes; false when one record could
    // not be restored.
    QCoro::Task<bool> addGroupWritePaths(std::set<std::string>& referenced);
    bool sweepCurrent() const;
    QCoro::Task<void> prepareErasure();
    QCoro::Task<void> eraseStopped(MessageService::ErasureBody erase);
    QCoro::Task<void> waitForFileChains();

    PrivateFileControl& m_control;
};

}  // namespace ulvox
