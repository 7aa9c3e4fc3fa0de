// The contact's file-access revocation as the composition holds it: one
// replaceable hook that every revocation runs, the transport's own included,
// so that what wraps it (the notification actions run it inside their
// erasure of the contact) holds whoever revokes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"

namespace ulvox {

class AppServices;

class ReplaceableFileAccessRevocation final : public FileAccessRevocation {
public:
    Hook revocationHook() const override { return m_hook; }
    void setRevocationHook(Hook hook) override { m_hook = std::move(hook); }

private:
    Hook m_hook;
};

// The transport's file side with its revocation of a contact's incoming
// files sent through the registered FileAccessRevocation's current hook;
// without one registered, or with no hook set, `inner` revokes. Every other
// question goes to `inner`. `services` must outlive it.
class RevocationRoutedFileSide final : public transport::TransportFileSide {
public:
    RevocationRoutedFileSide(AppServices& services, std::shared_ptr<transport::TransportFileSide> inner)
        : m_services(services), m_inner(std::move(inner)) {}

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
    AppServices& m_services;
    std::shared_ptr<transport::TransportFileSide> m_inner;
};

}  // namespace ulvox
