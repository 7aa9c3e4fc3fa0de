/*
 * Makes a contact with a fresh public identity and builds a receiver wired to one test device: its
 * journal opens in the device's database and its files go through the device's store.
 */
#include "ulvoxen_app/migration/testing/profile_transfer_test_support.h"

namespace ulvox::test {

PeerProfile contactProfile(const std::string& id, const std::string& name) {
    const MeshIdentity identity = MeshIdentity::create();
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

std::shared_ptr<ProfileMigrationReceiver> makeReceiver(TransferDevice& device, Bytes ownFingerprint,
                                                       std::shared_ptr<ProfileMigrationReceiverHooks> hooks,
                                                       std::function<bool()> guard) {
    ProfileMigrationReceiver::Options options;
    options.ownFingerprint = std::move(ownFingerprint);
    // The receiver's journal opener keeps this pointer, and the store is dereferenced below, so
    // call this after open() and keep the device alive longer than the receiver.
    DatabaseService* database = &device.database();
    options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
        co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
    };
    options.installer = std::make_shared<ProfileMigrationStoreInstaller>(*device.store);
    options.hooks = std::move(hooks);
    options.guard = std::move(guard);
    return std::make_shared<ProfileMigrationReceiver>(std::move(options));
}

}  // namespace ulvox::test
