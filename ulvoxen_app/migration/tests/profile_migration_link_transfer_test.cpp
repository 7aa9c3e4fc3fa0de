// Two devices in one process move a profile over the real link: the LAN
// transport of each on a loopback address, the transfer code scanned and
// compared on both sides, the receipted channel, the export and send loop of
// the source with its history and attachment store, and the receiver with
// its journal and installer in the target's own history and store; then the
// retirement binding and the activation proof, after which the completion
// has installed the source's identity, contacts, messages and files on the
// target and removed the journal.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvox_transport/migration/testing/profile_migration_bed.h"
#include "ulvoxen_app/migration/testing/profile_transfer_test_support.h"
#include "ulvoxen_app/storage/history/message_history.h"

namespace ulvox {
namespace {

using test::awaitVoid;
using test::kSourceDevice;
using Type = ProfileMigrationRecordType;

using test::kAlice;
using test::kBlocked;
using test::kBob;
// A multiple of the eight statuses used below, so each status falls on exactly 125 messages.
constexpr int kMessages = 1000;
constexpr std::int64_t kLargeFile = 20 * 1024 * 1024;

class ProfileMigrationLinkTransferTest : public test::MigrationBed {
protected:
    // The bed is set up before the two devices open, and TearDown undoes this in reverse: bed
    // first, then the devices.
    void SetUp() override {
        MigrationBed::SetUp();
        sourceDevice.open();
        targetDevice.open();
    }
    void TearDown() override {
        // The pointer is null if a test stopped before it made the receiver. An error while
        // closing is swallowed so that the rest of the teardown still runs.
        if (receiverObject) {
            try {
                run(test::awaitResult(receiverObject->close()));
            } catch (const std::exception&) {
            }
        }
        // The receiver writes into the target device's database and store, so it is let go before
        // that device is shut.
        receiverObject.reset();
        MigrationBed::TearDown();
        targetDevice.shut();
        sourceDevice.shut();
    }

    // Even numbers become messages sent by the source, odd ones messages received from the peer,
    // and every third is a chat. Number 3 is thus a received chat, number 4 a sent text. The
    // number also sets the unique id and the time, so callers must not use one twice.
    Message stored(const std::string& peer, int number, MessageStatus status) {
        Message draft;
        draft.sent = number % 2 == 0;
        draft.fromDeviceId = draft.sent ? kSourceDevice : peer;
        draft.toDeviceId = draft.sent ? peer : kSourceDevice;
        draft.fromDisplayName = "From";
        draft.toDisplayName = "To";
        draft.message = "message " + std::to_string(number);
        draft.status = status;
        draft.messageType = number % 3 == 0 ? MessageType::chat : MessageType::text;
        draft.uniqueId = "unique-" + std::to_string(number);
        draft.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        return draft;
    }

    test::TransferDevice sourceDevice;
    test::TransferDevice targetDevice;
    // The identity being moved. It is separate from the identities of the link endpoints, and the
    // target must end up with this one.
    MeshIdentity account = MeshIdentity::create();
    // Kept in the fixture rather than in the test body, so TearDown can close the receiver even
    // when a failed assertion leaves the test early.
    std::shared_ptr<ProfileMigrationReceiver> receiverObject;
};

TEST_F(ProfileMigrationLinkTransferTest, AProfileMovesBetweenTwoDevicesOverTheLink) {
    const std::vector<MessageStatus> statuses = {MessageStatus::pending,   MessageStatus::sending, MessageStatus::sent,
                                                 MessageStatus::delivered, MessageStatus::read,    MessageStatus::failed,
                                                 MessageStatus::decrypted, MessageStatus::cancelled};
    for (int number = 0; number < kMessages; ++number) {
        // Alice gets the even numbers and Bob the odd ones, so Alice's messages are sent and Bob's
        // received. Number 4 goes to Alice with the fifth status, read.
        sourceDevice.storeMessage(
            stored(number % 2 == 0 ? kAlice : kBob, number, statuses[static_cast<std::size_t>(number) % statuses.size()]));
    }
    // An empty file, a single byte, one byte more than 16384, and 20 MiB cover the edges of
    // splitting a file as well as a long stream.
    const std::vector<Bytes> files = {{}, Bytes{1}, test::patterned(16385), test::patterned(kLargeFile, 9)};
    // Continues the numbering of the messages: the files take 1000 to 1003 and the blocked message
    // 1004, so no unique id repeats.
    int fileNumber = kMessages;
    for (const Bytes& content : files) {
        Message draft = stored(kBob, fileNumber, MessageStatus::delivered);
        // stored() would make the odd numbers received messages, so direction and both device ids
        // are set again to make each file one sent by the source.
        draft.sent = true;
        draft.fromDeviceId = kSourceDevice;
        draft.toDeviceId = kBob;
        draft.messageType = MessageType::file;
        draft.message.reset();
        draft.fileName = "file-" + std::to_string(fileNumber) + ".bin";
        // The path returned by the store goes into the message, which is why the file is stored
        // before the message that refers to it.
        draft.filePath = sourceDevice.storeFile("owner-" + std::to_string(fileNumber), "f.bin", content);
        sourceDevice.storeMessage(draft);
        ++fileNumber;
    }
    // A message with the blocked contact stays behind with it.
    sourceDevice.storeMessage(stored(kBlocked, fileNumber, MessageStatus::read));

    const auto [scanned, incoming] = pairUp();
    // No fingerprint before both approved.
    EXPECT_FALSE(scanned->fingerprint());
    confirm(scanned, incoming);
    // The fingerprint is an optional that is empty until both sides have confirmed, so it may be
    // dereferenced only after confirm.
    const Bytes targetFingerprint = *scanned->fingerprint();
    ASSERT_EQ(targetFingerprint.size(), 32u);
    // The target's own fingerprint is its endpoint's, the identity made for this move.
    EXPECT_EQ(targetFingerprint,
              ProfileMigrationBinding::fingerprint(receiver.link->endpoint()->identity()->publicKeys()));

    auto profileTarget = std::make_shared<test::RecordingProfileTarget>();
    auto hooks = std::make_shared<ProfileMigrationCompletion>(targetDevice.database(), profileTarget);
    receiverObject = test::makeReceiver(targetDevice, targetFingerprint, hooks);
    // Declared before the channels because their error handlers keep a reference to it. Both ends
    // report here, so one check covers the two.
    std::vector<std::exception_ptr> failures;
    // The handler holds its own share of the receiver and awaits it for each frame, which ties the
    // handling of a frame to the receiver's work on it.
    const auto receiving = ProfileMigrationChannel::create(
        incoming, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [receiver = receiverObject](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            co_await receiver->receive(std::move(frame));
        });
    const auto sending = ProfileMigrationChannel::create(
        scanned, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });

    // The export takes the identity, the store and the history as plain pointers. They belong to
    // the fixture and so outlast the export.
    ProfileMigrationExportSource from;
    from.identity = &account;
    from.attachments = sourceDevice.store.get();
    from.contacts = {test::contactProfile(kAlice, "Alice"), test::contactProfile(kBlocked, "Blocked"),
                     test::contactProfile(kBob, "Bob")};
    from.guard = [] { return true; };
    from.deviceId = kSourceDevice;
    from.history = &sourceDevice.database();
    // The blocked contact is in the contact list above but is refused here. This one decision
    // keeps back both the contact and the message exchanged with it.
    from.admitContact = [](const std::string& id) { return id != kBlocked; };
    from.includeFiles = true;
    from.includeHistory = true;
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    const auto sink = profileMigrationChannelSink(sending);
    std::int64_t progressRecords = 0;
    std::int64_t progressBytes = 0;
    const Bytes transferId(18, 0x42);
    // The whole profile is read, sent and received inside this single task, hence the limit of
    // five minutes.
    const ProfileMigrationPrepared prepared = test::runTask(
        prepareProfileMigration(
            *sink, [] { return true; },
            [&](std::int64_t index, std::int64_t bytes) {
                progressRecords = index;
                progressBytes = bytes;
            },
            records, transferId, ProfileMigrationBinding::fingerprint(account.publicKeys())),
        std::chrono::minutes(5));
    // One profile, two admitted contacts, 1,000 messages and four file messages make 1,007
    // entries. The blocked contact and its message are not counted.
    EXPECT_EQ(prepared.entries(), 1 + 2 + kMessages + 4);
    EXPECT_EQ(progressRecords, prepared.entries());
    // Progress counts file content only: 0 + 1 + 16385 + 20971520 = 20987906 bytes. Text messages
    // add to the record count but not to this figure.
    EXPECT_EQ(progressBytes, 1 + 16385 + kLargeFile);
    EXPECT_TRUE(receiverObject->sealed());

    const auto binding = ProfileMigrationBinding::create(
        transferId, ProfileMigrationBinding::fingerprint(account.publicKeys()), targetFingerprint, prepared.digest(), 2);
    // The retirement goes out before the proof, and both carry the same binding. The proof is
    // signed with the moved account's identity, and after it the receiver reports itself finished.
    run(sending->send(ProfileMigrationRetirement(binding)));
    run(sending->send(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, account))));
    EXPECT_TRUE(receiverObject->finished());
    EXPECT_TRUE(failures.empty());

    // The target holds the source's identity, its unblocked contacts, its
    // messages and files, and turned receiving then ordinary.
    EXPECT_EQ(profileTarget->identityFingerprint, ProfileMigrationBinding::fingerprint(account.publicKeys()));
    EXPECT_EQ(profileTarget->deviceId, kSourceDevice);
    EXPECT_EQ(profileTarget->nickname, "Source Person");
    EXPECT_EQ(profileTarget->modes, (std::vector<std::string>{"receiving", "ordinary"}));
    std::vector<std::string> contactIds;
    for (const auto& contact : profileTarget->contacts) contactIds.push_back(contact.peerId());
    std::map<std::string, int> statusCounts;
    std::vector<std::string> hashes;
    std::int64_t moved = 0;
    const auto history = MessageHistory(targetDevice.database())
                             .privateMessagesForProfileTransfer(kSourceDevice, [] { return true; });
    while (const std::optional<Message> message = run(history->next())) {
        ++moved;
        // The other party is the recipient of a sent message and the sender of a received one, so
        // the blocked contact is looked for on the side that fits.
        EXPECT_NE(message->sent ? message->toDeviceId : message->fromDeviceId, kBlocked);
        ++statusCounts[std::string(messageStatusName(message->status))];
        if (message->messageType == MessageType::file) {
            ASSERT_TRUE(message->filePath);
            hashes.push_back(run(targetDevice.store->inspect(*message->filePath)).fileHash);
        }
    }
    EXPECT_EQ(moved, kMessages + 4);
    // The journal, which held the moved account, is gone.
    EXPECT_TRUE(run(ProfileMigrationJournal::keys(targetDevice.database())).empty());
    EXPECT_EQ(contactIds, (std::vector<std::string>{kAlice, kBob}));
    // 125 of each of the eight statuses; pending, sending and failed arrive
    // cancelled; the four files are delivered.
    EXPECT_EQ(statusCounts, (std::map<std::string, int>{{"cancelled", 500},
                                                        {"decrypted", 125},
                                                        {"delivered", 129},
                                                        {"read", 125},
                                                        {"sent", 125}}));
    std::vector<std::string> expected;
    for (const Bytes& content : files) expected.push_back(test::sha256Hex(content));
    // Compares the order too: the history has to return the four files in the order in which they
    // were stored.
    EXPECT_EQ(hashes, expected);
    run(awaitVoid(sending->close()));
    run(awaitVoid(receiving->close()));
}

}  // namespace
}  // namespace ulvox
