// Joins the control and upkeep of private files to their neighbours: the
// transport's file entries (held weakly, so once the transport is gone
// every cancel or notice does nothing), the history, the attachment store
// and the large-file inbox, whose acceptance and integrity reports land on
// the file road's shared state; and the transport's file side, answered by
// the message service looked up at each use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/messaging/files/file_control_ports.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"

namespace ulvox {

class AppServices;
class AttachmentStore;
class DatabaseService;
class LargeFileInbox;
class PrivateFiles;
class PrivateFileFrame;

namespace transport {
class TransportService;
}  // namespace transport

// The transport's file entries as the file control calls them.
FileControlTransport fileControlTransport(std::weak_ptr<transport::TransportService> transport);

// A large-file inbox whose reports set the accepted and integrity marks of
// `files`, which must outlive it.
std::shared_ptr<LargeFileInbox> createLargeFileInbox(DatabaseService& database, ProtocolClockFunction now,
                                                     AttachmentStore& attachments, PrivateFiles& files);

// The transport's file side, answered by the message service.
class MessageServiceFileSide final : public transport::TransportFileSide {
public:
    explicit MessageServiceFileSide(std::function<std::shared_ptr<PrivateFileFrame>()> messages)
        : m_messages(std::move(messages)) {}

    bool filePeerPermitted(const std::string& peerId) const override;
    QCoro::Task<void> stopFileFromPeer(std::string peerId, std::string uniqueId, Current current) override;
    QCoro::Task<void> largeFileReadyFromPeer(std::string peerId, std::string uniqueId, Current current) override;
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string fileHash, std::string uniqueId,
                                                          std::string accountId, std::string peerId,
                                                          std::int64_t fileSize) override;
    bool erasingFileHistory() const override;
    QCoro::Task<void> resumeFileTransfers(std::optional<std::string> peerId) override;
    QCoro::Task<void> revokeIncomingFiles(std::string peerId) override;

private:
    // StateError "Messaging is closed" once the service is gone.
    std::shared_ptr<PrivateFileFrame> service() const;

    std::function<std::shared_ptr<PrivateFileFrame>()> m_messages;
};

}  // namespace ulvox
