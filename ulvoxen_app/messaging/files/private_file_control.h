// PrivateFileControl: the control side of private file transfers. The user
// cancels a file in either direction; the peer stops a file it sends or
// receives ("fileCancel"); the receiver of a file above 32 MiB consents to
// it and the sender learns of that ("fileReady"); the sender asks what this
// device already holds of a file ("fileInventory"). Every step on one file
// runs on that file's chain, every step on a peer's transfers inside the
// peer's file-history operation, so an erasure stops and awaits them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/messaging/files/file_control_ports.h"
#include "ulvoxen_app/messaging/files/private_files.h"

namespace ulvox {

class FileChunkInventory;
class FileHistoryOperation;
class PrivateFileFrame;
enum class LogLevel : std::uint8_t;

class PrivateFileControl {
public:
    // Files above it are disk transfers, with consent and blocks.
    static constexpr std::int64_t kLargeFileBytes = 33'554'432;
    static constexpr std::size_t kMaxUniqueIdLength = 128;

    explicit PrivateFileControl(PrivateFiles& files);
    ~PrivateFileControl();
    PrivateFileControl(const PrivateFileControl&) = delete;
    PrivateFileControl& operator=(const PrivateFileControl&) = delete;

    // Replaces the collaborators; missing members take their defaults.
    void bind(FileControlCollaborators collaborators);
    const FileControlCollaborators& collaborators() const { return m_collaborators; }

    // The user cancels a file of either direction, as incoming work.
    QCoro::Task<void> cancelFile(std::string uniqueId, bool notifyRemote = true);
    // Cancels an incoming file from the peer, on the file's chain.
    QCoro::Task<void> cancelIncomingFile(std::string peer, std::string uniqueId, AdmissionCheck canAdmit = {});
    // The peer's "fileCancel". StateError "Invalid file stop peer" for a
    // file this device sent to someone else.
    QCoro::Task<void> stopFileFromPeer(std::string peer, std::string uniqueId, AdmissionCheck current = {});
    // The receiver's "fileReady" for a large file this device sends; what
    // does not fit is ignored.
    QCoro::Task<void> largeFileReadyFromPeer(std::string peer, std::string uniqueId, AdmissionCheck current = {});
    // The local user's consent to receive a large file. StateError "Disk
    // offer unavailable" unless it is an open incoming offer to this device
    // from a peer still allowed.
    QCoro::Task<void> acceptLargeFile(std::string uniqueId);
    // What this device holds of an incoming file, for the sender.
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string fileHash, std::string uniqueId,
                                                          std::string addressee, std::string peer,
                                                          std::int64_t fileSize);
    bool erasingFileHistory() const;

    // Shared with the upkeep.
    PrivateFiles& files() { return m_files; }
    PrivateFileFrame& service();
    DatabaseService& database() const;
    std::string ownDeviceId() const { return m_collaborators.ownDeviceId(); }
    void log(LogLevel level, const std::string& text) const;
    // Runs `step` () -> QCoro::Task<R> on the file's chain. FormatError
    // "Invalid attachment identifier" for an id empty or above 128
    // characters.
    template <typename Step>
    auto serializeFile(const std::string& uniqueId, Step step) {
        requireFileIdentifier(uniqueId);
        return m_files.fileChains().run(uniqueId, std::move(step));
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId);
    // The outgoing cancels in progress.
    std::size_t cancellationsInProgress() const { return m_cancels.size(); }

private:
    static void requireFileIdentifier(const std::string& uniqueId);

    // `_cancelFile`.
    QCoro::Task<void> cancelFileStep(std::string uniqueId, bool notifyRemote, AdmissionCheck canAdmit);
    QCoro::Task<void> cancelOutgoing(Message message, bool notifyRemote, AdmissionCheck canAdmit);
    // The cancel itself, once this call holds the file's cancellation;
    // `cancelledHere` turns true once the row is cancelled.
    QCoro::Task<void> cancelOutgoingClaimed(Message message, bool notifyRemote, AdmissionCheck canAdmit,
                                            bool& cancelledHere);
    QCoro::Task<void> cancelIncomingOnChain(std::string peer, std::string uniqueId, AdmissionCheck canAdmit);
    QCoro::Task<void> stopFromPeer(std::string peer, std::string uniqueId, AdmissionCheck current);
    QCoro::Task<void> acceptQueued(std::string uniqueId);
    QCoro::Task<void> acceptOnChainOf(std::string uniqueId, FileHistoryOperation& operation);
    QCoro::Task<void> acceptOnChain(std::string uniqueId, FileHistoryOperation& operation);
    QCoro::Task<void> largeFileReady(std::string peer, std::string uniqueId, AdmissionCheck current,
                                     FileHistoryOperation& operation);
    QCoro::Task<FileChunkInventory> largeInventoryOnChain(std::string fileHash, std::string uniqueId,
                                                          std::string addressee, std::string peer,
                                                          std::int64_t fileSize, FileHistoryOperation& operation);
    QCoro::Task<FileChunkInventory> largeInventory(std::string fileHash, std::string uniqueId, std::string addressee,
                                                   std::string peer, std::int64_t fileSize,
                                                   FileHistoryOperation& operation);

    PrivateFiles& m_files;
    FileControlCollaborators m_collaborators;
    // The pending cancel of each outgoing file; a second waits for it.
    std::map<std::string, SharedResult<void>> m_cancels;
    // Consents run one after another.
    OperationChain m_acceptChain;
};

}  // namespace ulvox
