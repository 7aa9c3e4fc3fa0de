// ProfileMigrationWireTransfer: the flow's transfer over the move's wire and
// the profile export. The fingerprint and the exported account are the
// transport's profile-migration account; the records are this profile's
// known contacts, private history and attachments, read from the graph when
// the transfer is prepared; the frames go over the channel the transfer page
// opened.
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/app/profile_migration_flow.h"

namespace ulvox {

class AppServices;
class SecureKeyStore;

class ProfileMigrationWireTransfer final : public ProfileMigrationTransfer {
public:
    // A receiving device writes the moved identity into `secrets` and
    // keeps `dataFolder`'s file system's free-space margin; without a key
    // store this device cannot receive.
    explicit ProfileMigrationWireTransfer(std::weak_ptr<AppServices> graph,
                                          std::shared_ptr<SecureKeyStore> secrets = nullptr,
                                          std::string dataFolder = {})
        : m_graph(std::move(graph)), m_secrets(std::move(secrets)), m_dataFolder(std::move(dataFolder)) {}

    QCoro::Task<Bytes> accountFingerprint() override;
    std::shared_ptr<const MeshIdentity> migrationAccount() override;
    QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint() override;
    Bytes endpointFingerprint(const ProfileMigrationEndpointHandle& endpoint) override;
    std::optional<std::int64_t> freeBytes() override;
    std::shared_ptr<ProfileMigrationProfileTarget> profileTarget(
        std::function<void(ProfileMigrationMode)> modeChanged) override;
    // StateError "Transfer code not confirmed" for a channel the wire did
    // not make; the export's and the send loop's errors.
    QCoro::Task<std::shared_ptr<const ProfileMigrationPreparedContent>> prepare(
        std::shared_ptr<ProfileMigrationChannelHandle> channel, Guard active, Progress progress,
        ProfileMigrationSnapshot snapshot) override;
    // The proof is kept in the key store (read back; StateError
    // ProfileMigrationKeptTransfer::kNotKept) until its receipt came;
    // without a key store it is only signed. StateError kTransferUnavailable
    // without prepared content or account.
    QCoro::Task<ProfileMigrationActivation> keepRetirement(ProfileMigrationPreparedFrame prepared,
                                                           Bytes receiverFingerprint,
                                                           std::shared_ptr<const MeshIdentity> account) override;
    // StateError "Transfer code not confirmed" for a channel the wire did
    // not make; the channel's errors.
    QCoro::Task<void> retire(std::shared_ptr<ProfileMigrationChannelHandle> channel,
                             ProfileMigrationActivation proof) override;
    QCoro::Task<bool> retireAgain(std::shared_ptr<ProfileMigrationChannelHandle> channel) override;
    // StateError kTransferUnavailable without a key store or for an
    // endpoint the wire did not make.
    QCoro::Task<void> keepSealed(const ProfileMigrationEndpointHandle& endpoint, ProfileMigrationOffer offer) override;
    QCoro::Task<void> keepReceiving(const ProfileMigrationEndpointHandle& endpoint,
                                    ProfileMigrationBinding binding) override;
    QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> keptReceiving() override;
    QCoro::Task<void> forgetReceiving() override;

private:
    std::weak_ptr<AppServices> m_graph;
    std::shared_ptr<SecureKeyStore> m_secrets;
    std::string m_dataFolder;
};

}  // namespace ulvox
