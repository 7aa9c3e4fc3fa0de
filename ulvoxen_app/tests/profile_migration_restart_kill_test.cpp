// A receiving device killed with SIGKILL right after it sealed the journal
// (the source may have retired, its binding unanswered) or right after it
// accepted the binding, before the proof: the child receives a transfer into a real
// history with the application's profile target over a marker file and a
// key store on disk. After the restart the device keeps the endpoint, the
// offer (and the binding), and holds nothing of the moved identity yet
// (the source is moved: the identity is active nowhere but there is one
// place to take it up); taken up again from the sealed journal, the same
// binding and proof make the moved identity the device's own, every record
// arrives and nothing of the transfer stays behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/app/file_profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_keeping_target.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_profile_target.h"
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"
#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox::restart_kill {
namespace {

using Type = ProfileMigrationRecordType;
using test::runTask;

// The device id the moved account has in each encoded message. The final count asks the history
// for the same id, so both uses have to stay the same value.
constexpr const char* kSource = "device-source";
constexpr int kMessages = 40;

// A key store whose entries are files that survive the kill: each written
// whole to a temporary file, synced and renamed.
class DiskKeyStore final : public SecureKeyStore {
public:
    // An existing folder is no error here, so a second store over the same folder finds the
    // entries the killed process left.
    explicit DiskKeyStore(std::string folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override {
        std::ifstream in(path(key), std::ios::binary);
        // A file that can't be opened reads as a missing entry, not as an error.
        if (!in) co_return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        co_return SecretBytes(toBytes(text));
    }
    QCoro::Task<void> write(std::string key, SecretBytes value) override {
        // The temporary file lies in the same folder as the entry, which keeps the rename within
        // one file system.
        const std::string temporary = path(key) + ".new";
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) throw StateError("key file not opened");
        // A short write counts as a failure, and the sync runs only after a whole write. The file
        // is closed on both outcomes before the error is thrown.
        const bool written =
            ::write(file, value.data(), value.size()) == static_cast<ssize_t>(value.size()) && ::fsync(file) == 0;
        ::close(file);
        if (!written) throw StateError("key file not written");
        // The rename comes after the sync, so a kill at any earlier moment leaves the old entry,
        // or none, under the real name and never a half-written one.
        std::filesystem::rename(temporary, path(key));
        co_return;
    }
    QCoro::Task<bool> containsKey(std::string key) override { co_return std::filesystem::exists(path(key)); }
    QCoro::Task<void> remove(std::string key) override {
        // Removing an entry that does not exist is no error.
        std::filesystem::remove(path(key));
        co_return;
    }
    QCoro::Task<std::vector<std::string>> readAllNames() override {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            names.push_back(entry.path().filename().string());
        }
        co_return names;
    }
    QCoro::Task<void> removeAll() override {
        std::filesystem::remove_all(m_folder);
        // The folder is made again at once because write() does not create it.
        std::filesystem::create_directories(m_folder);
        co_return;
    }

private:
    // The key is used as the file name as it is, so a key with a slash would point into a
    // subfolder that this store never creates.
    std::string path(const std::string& key) const { return m_folder + "/" + key; }
    std::string m_folder;
};

const MeshIdentity& account() {
    // Fixed seeds give the same identity in the killed child and after the restart, so the
    // fingerprints, the binding and the proof match across both.
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x22));
    return identity;
}

// The receiver's endpoint identity. The child builds its endpoint from the same two seeds, so the
// endpoint read back after the kill can be compared with this one.
const MeshIdentity& endpointIdentity() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    return identity;
}

const Bytes& transferId() {
    static const Bytes id(18, 0x5c);
    return id;
}

// A record's place in this list is the number it is sent under: the profile is 0, the contact 1
// and message n is n + 2, which makes 42 records with 40 messages.
std::vector<std::pair<Type, Bytes>> transferRecords() {
    std::vector<std::pair<Type, Bytes>> records;
    records.emplace_back(Type::profile, ProfileMigrationProfile::encode(
                                            account(), [] { return true; }, kSource, "Source Person"));
    records.emplace_back(Type::contact,
                         ProfileMigrationContact::create("device-alice", "Alice", base64Encode(Bytes(32, 0x41)),
                                                         base64Encode(Bytes(32, 0x42)))
                             .encode());
    for (int number = 0; number < kMessages; ++number) {
        Message message;
        // Even numbers go from the source to device-alice and odd ones come back, so both
        // directions are moved: message 0 is sent, message 1 is received.
        message.sent = number % 2 == 0;
        message.fromDeviceId = message.sent ? kSource : "device-alice";
        message.toDeviceId = message.sent ? "device-alice" : kSource;
        message.fromDisplayName = "Me";
        message.toDisplayName = "Alice";
        message.message = "message " + std::to_string(number);
        message.status = MessageStatus::read;
        message.uniqueId = "unique-" + std::to_string(number);
        // The times lie one millisecond apart, so no two messages share one.
        message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        records.emplace_back(Type::message, ProfileMigrationMessage::encode(message, kSource, std::nullopt));
    }
    return records;
}

// The digest is computed over a newly built list, not over the one the test sends. The records
// must therefore encode to the same bytes, in the same order, on each call.
Bytes transferDigest() {
    ProfileMigrationManifest manifest;
    for (const auto& [type, bytes] : transferRecords()) manifest.add(type, bytes);
    return manifest.finish();
}

// Each part of the binding is fixed, so the binding sent before the kill and the one sent after
// the restart are equal.
ProfileMigrationBinding transferBinding() {
    return ProfileMigrationBinding::create(transferId(), ProfileMigrationBinding::fingerprint(account().publicKeys()),
                                           ProfileMigrationBinding::fingerprint(endpointIdentity().publicKeys()),
                                           transferDigest(), 1);
}

// The receiving device as the application composes it, on disk.
struct ReceivingDevice {
    ReceivingDevice(std::unique_ptr<DatabaseService> database, const std::string& folder)
        : history(std::move(database)),
          markers(std::make_shared<FileProfileMigrationMarkers>(folder + "/profile")),
          keys(std::make_shared<DiskKeyStore>(folder + "/keys")),
          transfer(std::make_shared<ProfileMigrationWireTransfer>(std::weak_ptr<AppServices>(), keys)) {}

    // Puts a receiver together around one endpoint: the profile target is wrapped by the keeping
    // target, which works with the transfer and the endpoint, the journal lives in the history's
    // database, and the completion links that history to the target.
    std::shared_ptr<ProfileMigrationReceiver> receiver(std::shared_ptr<ProfileMigrationEndpointHandle> endpoint) {
        auto target = std::make_shared<ProfileMigrationKeepingTarget>(
            std::make_shared<AppProfileMigrationTarget>(markers, keys, preferences, nullptr), transfer, endpoint);
        ProfileMigrationReceiver::Options options;
        // The fingerprint is taken from the endpoint passed in. The binding names the receiver by
        // it, so after a restart the receiver has to be built on the kept endpoint and not on a
        // new one.
        options.ownFingerprint = transfer->endpointFingerprint(*endpoint);
        // The receiver borrows the database through a raw pointer, so the history must stay open
        // until the receiver is gone.
        DatabaseService* database = history.get();
        options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
            co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
        };
        options.hooks = std::make_shared<ProfileMigrationCompletion>(*history, target);
        options.guard = [] { return true; };
        return std::make_shared<ProfileMigrationReceiver>(std::move(options));
    }

    // Members are initialised in the order declared here, so the key store exists before the
    // transfer that takes it.
    std::unique_ptr<DatabaseService> history;
    std::shared_ptr<FileProfileMigrationMarkers> markers;
    std::shared_ptr<DiskKeyStore> keys;
    // These preferences live in memory only and start empty after the restart, unlike the history,
    // the markers and the keys.
    std::shared_ptr<test::MemoryPreferencesStore> preferences = std::make_shared<test::MemoryPreferencesStore>();
    std::shared_ptr<ProfileMigrationWireTransfer> transfer;
};

class ProfileMigrationRestartKillTest : public test::StorageTest {};

TEST_F(ProfileMigrationRestartKillTest, AReceiverKilledAfterTheSealOrTheBindingTakesTheMoveUpAgain) {
    // The string names this very test, so it has to follow a rename. When the call returns false,
    // this process skips the body.
    if (!test::inFreshKillProcess(
            "ProfileMigrationRestartKillTest.AReceiverKilledAfterTheSealOrTheBindingTakesTheMoveUpAgain")) {
        return;
    }
    const auto records = transferRecords();
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "killed after the binding" : "killed after the seal");
        const std::string folder = m_folder.file(bound ? "bound-device" : "sealed-device");
        test::KillPointRun outcome;
        // Minus one means that the child told nothing. The 1 it sends after its last step shows
        // that the steps before the kill point had finished, which the kill alone would not prove.
        std::int64_t reported = -1;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            1,
            [&](int channel) {
                // The child opens the history and the stores itself, so the kill takes down the
                // process that uses them.
                ReceivingDevice device(openService(), folder);
                auto receiver = device.receiver(ProfileTransferWire::endpointHandle(std::make_shared<ProfileMigrationEndpoint>(
                    std::make_shared<const MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32))))));
                // The offer goes first and carries the transfer id that each later frame repeats,
                // with the fingerprint of the account to be moved.
                runTask(receiver->receive(ProfileMigrationOffer::create(
                    transferId(), ProfileMigrationBinding::fingerprint(account().publicKeys()))));
                for (std::size_t index = 0; index < records.size(); ++index) {
                    const auto& [type, bytes] = records[index];
                    // Each record travels as one part: the announced size is the size of the bytes
                    // that come with it.
                    runTask(receiver->receive(ProfileMigrationRecordPart::create(
                        transferId(), static_cast<std::int64_t>(index), type, static_cast<std::int64_t>(bytes.size()),
                        0, bytes)));
                }
                // Announces 42 records and their digest. It is the last frame of the round without
                // a binding, and the journal must read as sealed after that round too.
                runTask(receiver->receive(ProfileMigrationPrepared::create(
                    transferId(), static_cast<std::int64_t>(records.size()), transferDigest())));
                // Only the second round sends the binding, and neither round sends the proof
                // before the kill.
                if (bound) runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
                test::tellKillReport(channel, 1);
                // Killed here: the proof (and after the seal, the binding) never comes.
                test::KillPoints::pass();
            },
            [&](std::int64_t word) { reported = std::max(reported, word); }, outcome));
        ASSERT_TRUE(outcome.killed);
        ASSERT_EQ(reported, 1);

        ReceivingDevice device(openService(), folder);
        ASSERT_NO_FATAL_FAILURE(test::expectSoundAfterKill(device.history->database()));
        // The mode tells the two rounds apart: a sealed journal alone leaves the device in
        // ordinary mode, and an accepted binding moves it to receiving.
        EXPECT_EQ(runTask(device.markers->readMode()),
                  bound ? ProfileMigrationMode::receiving : ProfileMigrationMode::ordinary);
        // The moved identity is not this device's yet.
        EXPECT_FALSE(runTask(device.keys->containsKey(transport::kIdentityEntry)));
        // This transfer object is new, so whatever it returns was read back from the key files on
        // disk.
        const auto kept = runTask(device.transfer->keptReceiving());
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->offer.transferId(), transferId());
        EXPECT_EQ(kept->binding.has_value(), bound);
        // The kept endpoint is a new object, so it is recognised by its fingerprint and not by its
        // pointer.
        EXPECT_EQ(device.transfer->endpointFingerprint(*kept->endpoint),
                  ProfileMigrationBinding::fingerprint(endpointIdentity().publicKeys()));
        EXPECT_TRUE(runTask(ProfileMigrationJournal::state(*device.history, base64UrlEncode(transferId()))).sealed);

        // Taken up again; the source (moved) sends its binding and its proof.
        auto receiver = device.receiver(kept->endpoint);
        // In the sealed round the kept binding is empty. No record is sent again from here on, so
        // the content has to come out of the journal.
        runTask(receiver->resume(kept->offer, kept->binding));
        // After the sealed round this is the first time the receiver hears the binding. After the
        // bound round it is a repeat, which must be taken just as well.
        runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
        // The account's own key signs the same binding. This is the step that was missing before
        // the kill, and the receiver must be finished after it.
        runTask(
            receiver->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(transferBinding(), account()))));
        ASSERT_TRUE(receiver->finished());

        EXPECT_EQ(runTask(device.markers->readMode()), ProfileMigrationMode::ordinary);
        const auto stored = runTask(device.keys->read(transport::kIdentityEntry));
        ASSERT_TRUE(stored.has_value());
        const MeshIdentity installed = MeshIdentity::restore(
            std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
        EXPECT_EQ(installed.publicKeys(), account().publicKeys());
        EXPECT_FALSE(runTask(device.transfer->keptReceiving()).has_value());
        EXPECT_TRUE(runTask(ProfileMigrationJournal::keys(*device.history)).empty());
        int moved = 0;
        // Reads with the source's device id and counts both directions: 20 sent and 20 received
        // messages make the 40 expected.
        const auto messages =
            MessageHistory(*device.history).privateMessagesForProfileTransfer(kSource, [] { return true; });
        while (runTask(messages->next())) ++moved;
        EXPECT_EQ(moved, kMessages);
        // The receiver is closed and released before the history, because its journal and
        // completion work on that database.
        runTask(test::awaitResult(receiver->close()));
        receiver.reset();
        runTask(device.history->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox::restart_kill
