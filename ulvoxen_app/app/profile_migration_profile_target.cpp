/*
 * Installs a moved profile on the receiving device through mode markers, key store and
 * preferences. Each step first asks the guard and ends with FeatureAdmissionCancelled when it no
 * longer holds. installIdentity also remembers the contact ids found in the identity;
 * installContact writes nothing and only checks against that set, so it needs a finished
 * installIdentity on the same object. receiving and completed switch the marker before and after
 * the installs.
 */
#include "ulvoxen_app/app/profile_migration_profile_target.h"

#include <sodium.h>

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox {

namespace {

// An empty guard counts as refused, just like one that returns false.
void requireCurrent(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}

// The contacts the identity's "discovery" entry holds.
std::set<std::string> discoveryContacts(const MeshIdentity& identity) {
    // Each level may be missing or not a map; the pointers after it then stay null and the set
    // comes back empty. Keys that are not text are skipped: keys "a", "b" and a number give {"a",
    // "b"}.
    std::set<std::string> ids;
    const Value* discovery = identity.metadata().find("discovery");
    const ValueMap* entry = discovery != nullptr ? discovery->map() : nullptr;
    const Value* contacts = entry != nullptr ? entry->find("contacts") : nullptr;
    const ValueMap* map = contacts != nullptr ? contacts->map() : nullptr;
    if (map == nullptr) return ids;
    for (const auto& [key, value] : *map) {
        if (key.isText()) ids.insert(key.asText());
    }
    return ids;
}

}  // namespace

AppProfileMigrationTarget::AppProfileMigrationTarget(std::shared_ptr<ProfileMigrationMarkers> markers,
                                                     std::shared_ptr<SecureKeyStore> secrets,
                                                     std::shared_ptr<PreferencesStore> preferences,
                                                     ModeChanged modeChanged)
    : m_markers(std::move(markers)),
      m_secrets(std::move(secrets)),
      m_preferences(std::move(preferences)),
      m_modeChanged(std::move(modeChanged)) {}

QCoro::Task<void> AppProfileMigrationTarget::receiving(const ProfileMigrationBinding&, ProfileMigrationGuard guard) {
    requireCurrent(guard);
    // The running profile stops writing its own identity before the marker
    // says so durably: a crash in between starts receiving either way.
    if (m_modeChanged) m_modeChanged(ProfileMigrationMode::receiving);
    auto writing = m_markers->write(ProfileMigrationMode::receiving);
    co_await writing;
}

QCoro::Task<void> AppProfileMigrationTarget::installIdentity(const MeshIdentity& identity, std::string deviceId,
                                                             std::string nickname, ProfileMigrationGuard guard) {
    requireCurrent(guard);
    const SecretBytes exported = identity.exportSecretBytes();
    {
        // The store gets a copy because the exported bytes are needed again below for the compare.
        auto writing = m_secrets->write(transport::kIdentityEntry, exported.copy());
        co_await writing;
    }
    {
        auto reading = m_secrets->read(transport::kIdentityEntry);
        const std::optional<SecretBytes> stored = co_await reading;
        // This check comes before the preferences are written, so an identity that does not read
        // back byte for byte leaves the device id and nickname as they were.
        if (!stored || stored->size() != exported.size() ||
            sodium_memcmp(stored->data(), exported.data(), exported.size()) != 0) {
            throw StateError(kIdentityNotStored);
        }
    }
    // The guard's answer may have changed while the key store calls were suspended, so it is asked
    // again before the preferences are touched.
    requireCurrent(guard);
    {
        auto writing = m_preferences->setString(DeviceIdentityService::kPreferenceKey, std::move(deviceId));
        if (!co_await writing) throw StateError(kProfileNotStored);
    }
    {
        auto writing = m_preferences->setString(kNicknameKey, std::move(nickname));
        if (!co_await writing) throw StateError(kProfileNotStored);
    }
    // Set only once the writes above succeeded, replacing the set of an earlier call. If it is
    // empty, installContact refuses every contact.
    m_installedContacts = discoveryContacts(identity);
}

QCoro::Task<void> AppProfileMigrationTarget::installContact(const ProfileMigrationContact& contact,
                                                            ProfileMigrationGuard guard) {
    requireCurrent(guard);
    // The restored identity carries the contact (its profile, unverified);
    // storing the identity stored the contact.
    if (!m_installedContacts.contains(contact.peerId())) throw StateError(kUnknownContact);
    // With no await in this body, co_return is what makes it a coroutine, so a refusal above
    // reaches the caller when the task is awaited.
    co_return;
}

QCoro::Task<void> AppProfileMigrationTarget::completed(ProfileMigrationGuard guard) {
    requireCurrent(guard);
    auto writing = m_markers->write(ProfileMigrationMode::ordinary);
    co_await writing;
}

}  // namespace ulvox
