// ProfileMigrationStoreInstaller: the file installer of a receiving device
// over its attachment store. A file above 32 MiB (a disk transfer to the
// store) streams chunk by chunk into a partial file, which the store
// publishes only when its size and SHA-256 are the ones the message record
// names; a smaller one, which the store keeps whole, is gathered and stored
// once its size and digest match. An installation that fails leaves no
// partial behind.
#pragma once

#include "ulvoxen_app/migration/profile_migration_receiver.h"

namespace ulvox {

class AttachmentStore;

class ProfileMigrationStoreInstaller final : public ProfileMigrationFileInstaller {
public:
    static constexpr const char* kWrongFile = "Profile transfer file changed";

    // The store must outlive the installer.
    explicit ProfileMigrationStoreInstaller(AttachmentStore& store) : m_store(store) {}

    QCoro::Task<StoredAttachment> install(std::string attachmentName, std::string fileName, std::int64_t size,
                                          std::string fileHash, std::shared_ptr<ProfileMigrationChunkSource> chunks,
                                          ProfileMigrationGuard guard) override;

private:
    AttachmentStore& m_store;
};

}  // namespace ulvox
