// Kill safety of the receiving side: a child process receives a transfer's
// records into the journal of a real history until it is killed with
// SIGKILL at a random moment. After the restart every record the child
// reported is in the journal as it was sent, nothing stands beyond the
// journal's count, and a new receiver takes the transfer up again from
// record 0 and seals it with the sender's manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include <QCoroTask>

#include "test_support/async_test.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/migration/profile_migration_file_installer.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

using Type = ProfileMigrationRecordType;
using test::runTask;

// Together with one profile and two contacts the transfer holds 303 records, so the indexes run
// from 0 to 302.
constexpr int kKillMessages = 300;
constexpr const char* kKillSource = "device-source";

// The journal is looked up under the base64url form of this id. The tests compute that key
// themselves to open the journal a killed child left behind, so the child and the resumed receiver
// must both use this one id.
const Bytes& killTransferId() {
    static const Bytes id(18, 0x33);
    return id;
}

// The transfer the child receives, the same in every process.
std::vector<std::pair<Type, Bytes>> transferRecords() {
    // Fixed seeds instead of MeshIdentity::create() keep the profile record reproducible. The file
    // test builds its records once to send them and again for the manifest; with a new identity
    // each time the two digests would differ and the transfer could not be sealed.
    const MeshIdentity account = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x22));
    std::vector<std::pair<Type, Bytes>> records;
    records.emplace_back(Type::profile,
                         ProfileMigrationProfile::encode(account, [] { return true; }, kKillSource, "Source Person"));
    for (int number = 0; number < 2; ++number) {
        records.emplace_back(Type::contact,
                             ProfileMigrationContact::create("device-" + std::to_string(number), "Friend",
                                                             base64Encode(Bytes(32, static_cast<std::uint8_t>(number))),
                                                             base64Encode(Bytes(32, 0xee)))
                                 .encode());
    }
    // The number goes into the text, the unique id and the time, which moves on one millisecond
    // per message. No two message records are equal, so a record stored under the wrong index
    // shows up in the byte comparison.
    for (int number = 0; number < kKillMessages; ++number) {
        Message message;
        message.sent = true;
        message.fromDeviceId = kKillSource;
        message.toDeviceId = "device-0";
        message.fromDisplayName = "Me";
        message.toDisplayName = "Friend";
        message.message = "message " + std::to_string(number);
        message.status = MessageStatus::delivered;
        message.uniqueId = "unique-" + std::to_string(number);
        message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        records.emplace_back(Type::message, ProfileMigrationMessage::encode(message, kKillSource, std::nullopt));
    }
    return records;
}

// Builds a receiver without an installer, so it suits only transfers whose messages carry no
// attachment. The journal factory keeps a reference to the database, which must therefore outlive
// the receiver.
std::shared_ptr<ProfileMigrationReceiver> journalReceiver(DatabaseService& database) {
    ProfileMigrationReceiver::Options options;
    options.ownFingerprint = Bytes(32, 0x44);
    options.openJournal = [&database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
        co_return std::make_shared<ProfileMigrationJournal>(database, std::move(key));
    };
    options.guard = [] { return true; };
    return std::make_shared<ProfileMigrationReceiver>(std::move(options));
}

// Hands the offer and every record to the receiver; `after` hears each
// record index once the receiver returned.
void deliver(ProfileMigrationReceiver& receiver, const std::vector<std::pair<Type, Bytes>>& records,
             const std::function<void(std::int64_t)>& after) {
    // The offer goes first because it introduces the transfer id that the record parts then name.
    runTask(receiver.receive(ProfileMigrationOffer::create(killTransferId(), Bytes(32, 0x55))));
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto& [type, bytes] = records[index];
        // Each record travels as a single part: it starts at 0 and its length equals the announced
        // size. A record of 200 bytes is sent with size 200, offset 0 and all 200 bytes.
        runTask(receiver.receive(ProfileMigrationRecordPart::create(
            killTransferId(), static_cast<std::int64_t>(index), type, static_cast<std::int64_t>(bytes.size()), 0, bytes)));
        // An empty function is allowed, and the resuming deliveries pass one. In the child the
        // call comes after receive has finished, so a reported index stands for a record the
        // receiver has already dealt with.
        if (after) after(static_cast<std::int64_t>(index));
    }
}

class ProfileMigrationKillTest : public test::StorageTest {};

TEST_F(ProfileMigrationKillTest, AReceiverKilledWhileRecordsArriveResumesFromRecordZero) {
    // The string repeats the suite and test name and has to follow a rename of the test. Where the
    // call returns false, the body does not run in this process.
    if (!test::inFreshKillProcess("ProfileMigrationKillTest.AReceiverKilledWhileRecordsArriveResumesFromRecordZero")) {
        return;
    }
    const auto records = transferRecords();
    const std::string key = base64UrlEncode(killTransferId());
    // The generator is shared by both runs, so the second draws on from where the first stopped.
    // The fixed seed repeats the draws from one execution to the next, though scheduling still
    // shifts the exact record at which the kill lands.
    std::mt19937 random(20261230);
    // The journal is not removed between the runs. The second child therefore offers the same
    // transfer on top of what the first one left, which also covers a kill during a resumed
    // transfer.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Minus one stands for no report at all. If the child dies before its first report, the
        // check below asks for at least 0 records and still holds.
        std::int64_t reported = -1;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random,
            [&](int channel) {
                // The child opens its own service after it has started. This process holds none at
                // that moment, because the previous run closed its service at the end of the loop.
                auto database = openService();
                auto receiver = journalReceiver(*database);
                deliver(*receiver, records, [channel](std::int64_t index) { test::tellKillReport(channel, index); });
                // Every record is in: wait for the kill.
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            },
            [&](std::int64_t word) { reported = std::max(reported, word); }));
        // Only now, with the child gone, does this process open the same history, as an
        // application would after a crash.
        auto database = openService();
        ASSERT_NO_FATAL_FAILURE(test::expectSoundAfterKill(database->database()));
        ProfileMigrationJournal journal(*database, key);
        const std::int64_t written = runTask(journal.written([] { return true; }));
        // The count may exceed the reports but never fall short of them. If the last report was
        // 41, records 0 to 41 must be there, so written is at least 42; it can be 43 if the kill
        // fell between storing record 42 and reporting it.
        EXPECT_GE(written, reported + 1) << "a reported record was lost";
        // Compares each stored record with the bytes sent under the same index, including records
        // that arrived without being reported.
        for (std::int64_t index = 0; index < written; ++index) {
            const auto stored = runTask(journal.record(index, [] { return true; }));
            EXPECT_EQ(stored.bytes, records[static_cast<std::size_t>(index)].second) << index;
        }
        // Nothing was left half written past the count.
        test::expectTaskError<FormatError>(journal.record(written, [] { return true; }),
                                           ProfileMigrationJournal::kRecordUnavailable);
        // The service has to be closed before the next run starts a child that opens the same
        // database.
        runTask(database->closeAndWait());
    }
    // A new receiver on the journal receives the whole transfer again.
    auto database = openService();
    auto receiver = journalReceiver(*database);
    // Delivery starts at index 0 again although the journal already holds a beginning of the
    // transfer. The receiver has to accept the repeated records without counting them twice, or
    // the total of 303 announced below would not match.
    deliver(*receiver, records, {});
    ProfileMigrationManifest manifest;
    // The manifest covers type and bytes of the records in the order they were sent, so this loop
    // must keep the order of deliver.
    for (const auto& [type, bytes] : records) manifest.add(type, bytes);
    const Bytes digest = manifest.finish();
    runTask(receiver->receive(
        ProfileMigrationPrepared::create(killTransferId(), static_cast<std::int64_t>(records.size()), digest)));
    EXPECT_TRUE(receiver->sealed());
    // The receiver works on the journal and the database, so it is closed before the journal is
    // removed and the service shut.
    runTask(test::awaitResult(receiver->close()));
    runTask(ProfileMigrationJournal::remove(*database, key));
    runTask(database->closeAndWait());
}

// The receiving device of the installation test: its history (the
// fixture's), its attachment store over a vault whose keys the fork copies.
struct KillDevice {
    KillDevice(std::unique_ptr<DatabaseService> history, test::FakeSecureKeyStore& keys, std::string folder)
        : database(std::move(history)), features(*database), vault(features, keys) {
        AttachmentStoreOptions options;
        // The folder is captured by value, so the option stays valid after the constructor's
        // parameter is gone.
        options.documents = [folder]() -> QCoro::Task<std::string> { co_return std::string(folder); };
        // Reports 2^40 bytes free, and reserving does nothing, so the test does not depend on the
        // space left on the machine running it.
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        store = std::make_unique<PlatformAttachmentStore>(vault, std::move(options));
    }
    // Closes from the top down: the store uses the vault, and the vault keeps its records through
    // the features in the database. Closing the database first would take it away from under the
    // other two.
    void close() {
        runTask(store->onClose());
        runTask(vault.onClose());
        runTask(database->closeAndWait());
    }
    // The order of these members matters. Each is built on the one before it, and destruction runs
    // the other way, so the store goes first and the database last.
    std::unique_ptr<DatabaseService> database;
    FeatureStore features;
    LocalFileVault vault;
    std::unique_ptr<PlatformAttachmentStore> store;
};

// Lies above the memory limit by seven whole parts of 16384 bytes and 5 bytes more. As long as the
// limit is a multiple of 16384, the last part holds just those 5 bytes and the short end is
// exercised too.
constexpr std::int64_t kKillFile = kMaxMemoryTransferBytes + 7 * 16384 + 5;

// Built on first use and then returned by reference, because the content is sliced into parts and
// hashed more than once.
const Bytes& killFile() {
    static const Bytes content = test::patterned(static_cast<std::size_t>(kKillFile), 11);
    return content;
}

// The profile record, then a file message whose attachment streams into a
// partial of the store.
std::vector<std::pair<Type, Bytes>> fileRecords() {
    auto records = transferRecords();
    // Keeps only the profile, so the file message added below has record index 1. deliverFile
    // names that index in each file part.
    records.resize(1);
    Message message;
    message.sent = true;
    message.fromDeviceId = kKillSource;
    message.toDeviceId = "device-0";
    message.fromDisplayName = "Me";
    message.toDisplayName = "Friend";
    message.status = MessageStatus::delivered;
    message.messageType = MessageType::file;
    message.uniqueId = "unique-file";
    message.fileName = "large.bin";
    // Must equal the path in the StoredAttachment below; encode refuses an attachment whose path
    // differs from the message's.
    message.filePath = "/files/large.bin";
    message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000));
    records.emplace_back(Type::message,
                         ProfileMigrationMessage::encode(message, kKillSource,
                                                         StoredAttachment{"/files/large.bin", test::sha256Hex(killFile()),
                                                                          kKillFile, std::nullopt}));
    return records;
}

// Differs from journalReceiver in the installer, which writes attachments into the device's store.
// The receiver refers to both the store and the database, so it has to be released before the
// device is closed.
std::shared_ptr<ProfileMigrationReceiver> installingReceiver(KillDevice& device) {
    ProfileMigrationReceiver::Options options;
    options.ownFingerprint = Bytes(32, 0x44);
    DatabaseService* database = device.database.get();
    options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
        co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
    };
    options.installer = std::make_shared<ProfileMigrationStoreInstaller>(*device.store);
    options.guard = [] { return true; };
    return std::make_shared<ProfileMigrationReceiver>(std::move(options));
}

// The records, then the attachment's parts; `after` hears each offset.
void deliverFile(ProfileMigrationReceiver& receiver, const std::function<void(std::int64_t)>& after) {
    deliver(receiver, fileRecords(), {});
    const Bytes& content = killFile();
    // Offsets advance by 16384 and the end is capped at the file size, so the parts cover the
    // content without gaps or overlap: 0 to 16384, 16384 to 32768 and so on up to the short last
    // one.
    for (std::int64_t offset = 0; offset < kKillFile; offset += 16384) {
        const auto end = std::min<std::int64_t>(offset + 16384, kKillFile);
        runTask(receiver.receive(ProfileMigrationFilePart::create(
            killTransferId(), 1, offset, Bytes(content.begin() + offset, content.begin() + end))));
        if (after) after(offset);
    }
}

TEST_F(ProfileMigrationKillTest, AReceiverKilledDuringInstallationInstallsTheFileWholeWhenResumed) {
    if (!test::inFreshKillProcess(
            "ProfileMigrationKillTest.AReceiverKilledDuringInstallationInstallsTheFileWholeWhenResumed")) {
        return;
    }
    test::FakeSecureKeyStore keys;
    const std::string folder = m_folder.file("documents");
    std::filesystem::create_directories(folder);
    {
        // The vault's keys exist before the fork, so the child and this
        // process open the same records.
        KillDevice device(openService(), keys, folder);
        runTask(device.store->store("warm", "warm.bin", Bytes{1}));
        // The device is closed and destroyed before the child is started, so no open database
        // connection is carried across the fork.
        device.close();
    }
    const std::string key = base64UrlEncode(killTransferId());
    // Killed after the 1,200th of 2,056 file parts was taken.
    std::int64_t reported = -1;
    test::KillPointRun outcome;
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        1200,
        [&](int channel) {
            KillDevice device(openService(), keys, folder);
            auto receiver = installingReceiver(device);
            deliverFile(*receiver, [channel](std::int64_t offset) {
                // The report is sent before the kill point is passed. In the other order the
                // offset of the part at which the child dies would never reach this process.
                test::tellKillReport(channel, offset);
                test::KillPoints::pass();
            });
        },
        [&](std::int64_t word) { reported = std::max(reported, word); }, outcome));
    EXPECT_TRUE(outcome.killed);
    // Offsets count from zero, so the 1,200th part starts at 1199 * 16384 = 19,644,416.
    EXPECT_EQ(reported, 1199 * 16384);
    KillDevice device(openService(), keys, folder);
    ASSERT_NO_FATAL_FAILURE(test::expectSoundAfterKill(device.database->database()));
    // The message waits for its attachment: only the profile is journaled.
    ProfileMigrationJournal journal(*device.database, key);
    EXPECT_EQ(runTask(journal.written([] { return true; })), 1);
    // Sent again, the attachment is installed whole and the journal sealed.
    auto receiver = installingReceiver(device);
    // Sends the parts from offset 0 again, including those the killed child had already taken.
    deliverFile(*receiver, {});
    ProfileMigrationManifest manifest;
    for (const auto& [type, bytes] : fileRecords()) manifest.add(type, bytes);
    // The two entries are the profile and the file message, matching the indexes 0 and 1 used
    // above.
    runTask(receiver->receive(ProfileMigrationPrepared::create(killTransferId(), 2, manifest.finish())));
    EXPECT_TRUE(receiver->sealed());
    ASSERT_EQ(receiver->installed().size(), 1u);
    // Hashing the installed file again proves that the repeated parts left neither a gap nor bytes
    // of the interrupted attempt in it.
    EXPECT_EQ(runTask(device.store->inspect(receiver->installed().front())).fileHash, test::sha256Hex(killFile()));
    EXPECT_EQ(device.store->openPartialCount(), 0u);
    runTask(test::awaitResult(receiver->close()));
    // Drops the receiver, and with it its hold on the installer, while the store it refers to is
    // still open.
    receiver.reset();
    device.close();
}

}  // namespace
}  // namespace ulvox
