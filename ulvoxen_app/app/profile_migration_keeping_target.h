// ProfileMigrationKeepingTarget: the profile target of a receiver that
// keeps its transfer. From the seal on the endpoint it showed and the offer
// are kept through the transfer, and before this device commits to the
// binding the binding too, so a stop after either can take the transfer up
// again; once the moved profile is
// the device's own, they are forgotten (a stop in between leaves them to
// the next start's clearing).
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"

namespace ulvox {

class ProfileMigrationKeepingTarget final : public ProfileMigrationProfileTarget {
public:
    ProfileMigrationKeepingTarget(std::shared_ptr<ProfileMigrationProfileTarget> target,
                                  std::shared_ptr<ProfileMigrationTransfer> transfer,
                                  std::shared_ptr<ProfileMigrationEndpointHandle> endpoint)
        : m_target(std::move(target)), m_transfer(std::move(transfer)), m_endpoint(std::move(endpoint)) {}

    // Keeps the endpoint and the offer: from the prepared frame's receipt
    // on the source may retire, and then only this endpoint can take its
    // account.
    QCoro::Task<void> sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard) override;
    QCoro::Task<void> receiving(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) override;
    QCoro::Task<void> installIdentity(const MeshIdentity& identity, std::string deviceId, std::string nickname,
                                      ProfileMigrationGuard guard) override;
    QCoro::Task<void> installContact(const ProfileMigrationContact& contact, ProfileMigrationGuard guard) override;
    QCoro::Task<void> completed(ProfileMigrationGuard guard) override;

private:
    std::shared_ptr<ProfileMigrationProfileTarget> m_target;
    std::shared_ptr<ProfileMigrationTransfer> m_transfer;
    std::shared_ptr<ProfileMigrationEndpointHandle> m_endpoint;
};

}  // namespace ulvox
