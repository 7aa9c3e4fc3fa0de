// ProfileMigrationCompletion: what the new device does at the two
// commitments of a transfer. When the binding is accepted it records that
// this device receives the profile; when the proof verified it installs the
// profile from the sealed journal: the moved identity into the key store,
// the contacts (unverified), the messages into the history with the files
// the installer already stored, then turns the profile ordinary and removes
// the journal, whose record 0 holds the moved account's private seeds.
//
// Every step can run again after a crash: the history stores a message once
// under its unique id, and the profile side replaces what it already holds.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"

namespace ulvox {

class DatabaseService;

// The profile side of the receiving device: its marker, key store and
// contacts.
class ProfileMigrationProfileTarget {
public:
    virtual ~ProfileMigrationProfileTarget() = default;
    // The journal of `offer` is sealed: nothing changes on this device yet,
    // but the source may retire from here on. Does nothing unless the
    // target keeps transfers across a stop.
    virtual QCoro::Task<void> sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard);
    // This device now receives the profile (mode receiving), durably.
    virtual QCoro::Task<void> receiving(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) = 0;
    // The moved identity becomes this device's own, under the profile's
    // device identifier and nickname.
    virtual QCoro::Task<void> installIdentity(const MeshIdentity& identity, std::string deviceId, std::string nickname,
                                              ProfileMigrationGuard guard) = 0;
    // A moved contact, known by its keys but not verified on this device.
    virtual QCoro::Task<void> installContact(const ProfileMigrationContact& contact, ProfileMigrationGuard guard) = 0;
    // The profile is this device's ordinary one again (mode ordinary).
    virtual QCoro::Task<void> completed(ProfileMigrationGuard guard) = 0;
};

class ProfileMigrationCompletion final : public ProfileMigrationReceiverHooks {
public:
    // The database holds the journal and receives the messages; it must
    // outlive the completion.
    ProfileMigrationCompletion(DatabaseService& history, std::shared_ptr<ProfileMigrationProfileTarget> target);

    QCoro::Task<void> sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard) override;
    QCoro::Task<void> bound(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) override;
    QCoro::Task<void> complete(const ProfileMigrationActivation& activation, const MeshIdentity& identity,
                               const ProfileMigrationProfile& profile, ProfileMigrationJournal& journal,
                               std::int64_t records, ProfileMigrationGuard guard) override;

private:
    DatabaseService& m_history;
    std::shared_ptr<ProfileMigrationProfileTarget> m_target;
};

}  // namespace ulvox
