// ProfileMigrationWireTransfer: the flow's transfer over the move's wire and
// the profile export. The fingerprint and the exported account are the
// transport's profile-migration account; the records are this profile's
// known contacts, private history and attachments, read from the graph when
// the transfer is prepared; the frames go over the channel the transfer page
// opened.
#pragma once

#include <memory>

#include "ulvoxen_app/app/profile_migration_flow.h"

namespace ulvox {

class AppServices;

class ProfileMigrationWireTransfer final : public ProfileMigrationTransfer {
public:
    explicit ProfileMigrationWireTransfer(std::weak_ptr<AppServices> graph) : m_graph(std::move(graph)) {}

    QCoro::Task<Bytes> accountFingerprint() override;
    QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint() override;
    // StateError "Transfer code not confirmed" for a channel the wire did
    // not make; the export's and the send loop's errors.
    QCoro::Task<std::shared_ptr<const ProfileMigrationPreparedContent>> prepare(
        std::shared_ptr<ProfileMigrationChannelHandle> channel, Guard active, Progress progress,
        ProfileMigrationSnapshot snapshot) override;

private:
    std::weak_ptr<AppServices> m_graph;
};

}  // namespace ulvox
