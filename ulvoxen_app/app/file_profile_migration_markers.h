// FileProfileMigrationMarkers: this platform's durable record of a profile
// move, one small file beside the profile (in its data folder): the mode of
// the move, "receiving" or "moved"; no file is the ordinary mode. It is
// written whole to a temporary file, synced and renamed over the record, so
// a crash leaves the old mode or the new one; a local data reset erases it
// with the folder.
#pragma once

#include <string>

#include "ulvoxen_app/app/profile_migration_markers.h"

namespace ulvox {

class FileProfileMigrationMarkers final : public ProfileMigrationMarkers {
public:
    static constexpr const char* kFileName = "profile-migration-mode";
    static constexpr const char* kUnreadable = "Profile migration markers unreadable";

    // `folder` is created on the first write.
    explicit FileProfileMigrationMarkers(std::string folder) : m_folder(std::move(folder)) {}

    // StateError kUnreadable for a record of any other content.
    QCoro::Task<ProfileMigrationMode> readMode() override;
    QCoro::Task<void> erase() override;
    // Records the mode durably; the ordinary mode erases the record.
    QCoro::Task<void> write(ProfileMigrationMode mode) override;

    std::string path() const;

private:
    std::string m_folder;
};

}  // namespace ulvox
