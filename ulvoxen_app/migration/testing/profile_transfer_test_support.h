// A device for the transfer tests: a history database and attachment store
// in a folder of its own (the attachment fixture), an identity, and helpers
// that store contacts' messages and files; a receiver on a second device
// whose journal lives in that device's history; and a frame sink that
// hands each frame, encoded and decoded again, to the receiver.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"
#include "ulvoxen_app/migration/profile_migration_export.h"
#include "ulvoxen_app/migration/profile_migration_file_installer.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox::test {

inline constexpr const char* kSourceDevice = "device-source";
inline constexpr const char* kAlice = "device-alice";
inline constexpr const char* kBob = "device-bob";
inline constexpr const char* kBlocked = "device-blocked";

// A known contact with fresh keys.
PeerProfile contactProfile(const std::string& id, const std::string& name);

// Records the receiver's commitments; the completion reads the journal back.
struct RecordingHooks final : ProfileMigrationReceiverHooks {
    std::vector<ProfileMigrationBinding> bindings;
    std::optional<Bytes> completedFingerprint;
    std::vector<ProfileMigrationStoredRecord> completedRecords;
    std::string completedDevice;

    QCoro::Task<void> bound(const ProfileMigrationBinding& binding, ProfileMigrationGuard) override {
        bindings.push_back(binding);
        co_return;
    }
    QCoro::Task<void> complete(const ProfileMigrationActivation&, const MeshIdentity& identity,
                               const ProfileMigrationProfile& profile, ProfileMigrationJournal& journal,
                               std::int64_t records, ProfileMigrationGuard guard) override {
        completedFingerprint = ProfileMigrationBinding::fingerprint(identity.publicKeys());
        completedDevice = profile.deviceId();
        auto reading = journal.records(records, guard);
        completedRecords = co_await reading;
    }
};

// The profile side of a receiving device: the marker's modes in order, the
// identity its key store took and the contacts it added.
struct RecordingProfileTarget final : ProfileMigrationProfileTarget {
    std::vector<std::string> modes;
    std::optional<Bytes> identityFingerprint;
    std::string deviceId;
    std::string nickname;
    std::vector<ProfileMigrationContact> contacts;

    QCoro::Task<void> receiving(const ProfileMigrationBinding&, ProfileMigrationGuard) override {
        modes.push_back("receiving");
        co_return;
    }
    QCoro::Task<void> installIdentity(const MeshIdentity& identity, std::string device, std::string name,
                                      ProfileMigrationGuard) override {
        identityFingerprint = ProfileMigrationBinding::fingerprint(identity.publicKeys());
        deviceId = std::move(device);
        nickname = std::move(name);
        co_return;
    }
    QCoro::Task<void> installContact(const ProfileMigrationContact& contact, ProfileMigrationGuard) override {
        contacts.push_back(contact);
        co_return;
    }
    QCoro::Task<void> completed(ProfileMigrationGuard) override {
        modes.push_back("ordinary");
        co_return;
    }
};

// A device of the transfer tests in its own folder.
class TransferDevice : public AttachmentTest {
public:
    void TestBody() override {}
    void open() {
        SetUp();
        AttachmentStoreOptions options;
        options.documents = documents();
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        store = std::make_unique<PlatformAttachmentStore>(*m_vault, std::move(options));
    }
    void shut() { TearDown(); }
    void closeServices() override {
        if (store) run(store->onClose());
    }

    DatabaseService& database() { return *m_database; }

    std::string storeFile(const std::string& owner, const std::string& name, const Bytes& content) {
        return run(store->store(owner, name, content));
    }

    void storeMessage(Message message) {
        run(MessageRows(*m_database).insertMessage(Message::create(std::move(message)), [] { return true; }));
    }

    std::unique_ptr<PlatformAttachmentStore> store;
};

// The frames a test's sink saw, and the receiver it feeds.
class ReceiverSink final : public ProfileMigrationFrameSink {
public:
    explicit ReceiverSink(std::shared_ptr<ProfileMigrationReceiver> receiver) : m_receiver(std::move(receiver)) {}
    bool current() const override { return open; }
    QCoro::Task<void> send(ProfileMigrationFrame frame) override {
        if (beforeSend) beforeSend(frame);
        const ProfileMigrationFrame decoded = ProfileMigrationFrame::decode(frame.encode());
        frames.push_back(decoded);
        if (m_receiver) co_await m_receiver->receive(decoded);
    }

    bool open = true;
    std::function<void(const ProfileMigrationFrame&)> beforeSend;
    std::vector<ProfileMigrationFrame> frames;

private:
    std::shared_ptr<ProfileMigrationReceiver> m_receiver;
};

// A receiver on `device`: its journal in the device's history, its files
// through the device's store.
std::shared_ptr<ProfileMigrationReceiver> makeReceiver(TransferDevice& device, Bytes ownFingerprint,
                                                       std::shared_ptr<ProfileMigrationReceiverHooks> hooks,
                                                       std::function<bool()> guard = [] { return true; });

}  // namespace ulvox::test
