// AppProfileMigrationTarget: the profile side of a device that receives a
// moved profile. The binding turns the markers to receiving, durably, and the
// running profile with them, so nothing of this device's own identity is
// written over the moved one from then on. The completion writes the moved
// identity into the key store entry the transport loads its identity from,
// and the profile's device identifier and nickname into the preferences the
// device identity and the login read at start; the moved identity's
// discovery entry already holds every contact, unverified. Completed turns
// the markers ordinary; the running profile stays receiving until the graph
// is built again over what was installed.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"

namespace ulvox {

class PreferencesStore;
class ProfileMigrationMarkers;
class SecureKeyStore;

class AppProfileMigrationTarget final : public ProfileMigrationProfileTarget {
public:
    static constexpr const char* kIdentityNotStored = "Moved identity could not be stored";
    static constexpr const char* kProfileNotStored = "Moved profile could not be stored";
    static constexpr const char* kUnknownContact = "Migrated contact missing from the moved identity";
    // The login's nickname preference.
    static constexpr const char* kNicknameKey = "username";

    using ModeChanged = std::function<void(ProfileMigrationMode)>;

    AppProfileMigrationTarget(std::shared_ptr<ProfileMigrationMarkers> markers, std::shared_ptr<SecureKeyStore> secrets,
                              std::shared_ptr<PreferencesStore> preferences, ModeChanged modeChanged);

    QCoro::Task<void> receiving(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) override;
    // StateError kIdentityNotStored when the key store does not read back
    // the moved identity, kProfileNotStored when a preference is refused.
    QCoro::Task<void> installIdentity(const MeshIdentity& identity, std::string deviceId, std::string nickname,
                                      ProfileMigrationGuard guard) override;
    // StateError kUnknownContact for a contact the installed identity lacks.
    QCoro::Task<void> installContact(const ProfileMigrationContact& contact, ProfileMigrationGuard guard) override;
    QCoro::Task<void> completed(ProfileMigrationGuard guard) override;

private:
    std::shared_ptr<ProfileMigrationMarkers> m_markers;
    std::shared_ptr<SecureKeyStore> m_secrets;
    std::shared_ptr<PreferencesStore> m_preferences;
    ModeChanged m_modeChanged;
    std::set<std::string> m_installedContacts;
};

}  // namespace ulvox
