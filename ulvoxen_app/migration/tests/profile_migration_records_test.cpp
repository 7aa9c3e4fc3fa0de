// The profile and message records of a transfer: what travels, the status
// and file-name mapping, and every refusal of the decoders.
#include <gtest/gtest.h>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/migration/profile_migration_records.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

// The profile whose history travels. Encoding and decoding both take this id and measure a
// message's sender and recipient against it.
constexpr const char* kMe = "device-me";
constexpr const char* kPeer = "device-peer";

// A valid message that the tests then change in one respect. It carries a retry count and a hash
// on purpose, so that the tests can show these stay behind.
Message ownMessage(MessageStatus status = MessageStatus::sent) {
    Message message;
    message.sent = true;
    message.fromDeviceId = kMe;
    message.toDeviceId = kPeer;
    message.fromDisplayName = "Me";
    message.toDisplayName = "Peer";
    message.message = "hello";
    message.status = status;
    message.uniqueId = "u-1";
    message.messageType = MessageType::text;
    message.retryCount = 3;
    message.messageHash = "hash";
    message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000));
    return message;
}

ValueMap mapOf(ByteView record) { return CanonicalCbor::decode(record).asMap(); }

// Sets one key, replacing it if present, and encodes the map canonically again. A refusal then
// comes from the changed content and not from a damaged encoding.
Bytes withKey(ByteView record, const std::string& key, Value value) {
    ValueMap map = mapOf(record);
    map.set(Value(key), std::move(value));
    return CanonicalCbor::encode(Value(std::move(map)));
}

TEST(ProfileMigrationProfileTest, RoundTripsAndWipesTheAccount) {
    const MeshIdentity identity = MeshIdentity::create();
    std::vector<Bytes> wiped;
    // The observer copies the bytes at the moment it is called, because the buffers themselves may
    // be gone by the time they are checked.
    setProfileMigrationWipeObserver([&wiped](ByteView bytes) { wiped.emplace_back(bytes.begin(), bytes.end()); });
    const Bytes record = ProfileMigrationProfile::encode(identity, [] { return true; }, kMe, "Nickname");
    {
        // The inner scope destroys the profile while the observer is still set, so the wipe of its
        // account is recorded as well.
        ProfileMigrationProfile profile = ProfileMigrationProfile::decode(record);
        EXPECT_EQ(profile.deviceId(), kMe);
        EXPECT_EQ(profile.nickname(), "Nickname");
        EXPECT_EQ(profile.account().size(), 70u);
    }
    // The observer is set through a free function and refers to the local vector, so it must be
    // removed before the test returns. A later wipe would otherwise write into a vector that no
    // longer exists.
    setProfileMigrationWipeObserver({});
    // The captured account, the encoded tree, the decoded tree and the profile.
    ASSERT_GE(wiped.size(), 4u);
    for (const Bytes& bytes : wiped) {
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; }));
    }
}

TEST(ProfileMigrationProfileTest, DecodingRefusesEveryOtherShape) {
    const Bytes account(69, 1);
    struct Case {
        const char* name;
        Value value;
        const char* message;
    };
    // A valid record is a list of four items: the number 1, the device id, the nickname and the
    // account as bytes. Each case breaks one of these. The empty account has the right shape and
    // is therefore refused for its key material, not for the header.
    const std::vector<Case> cases = {
        {"a map", Value(ValueMap{}), ProfileMigrationProfile::kInvalidHeader},
        {"three items", Value(Value::List{Value(1), Value(kMe), Value("Nick")}), ProfileMigrationProfile::kInvalidHeader},
        {"version 2", Value(Value::List{Value(2), Value(kMe), Value("Nick"), Value(account)}),
         ProfileMigrationProfile::kInvalidHeader},
        {"a short nickname", Value(Value::List{Value(1), Value(kMe), Value("Ni"), Value(account)}),
         ProfileMigrationProfile::kInvalidHeader},
        {"an unsanitised nickname", Value(Value::List{Value(1), Value(kMe), Value("Ni\tck"), Value(account)}),
         ProfileMigrationProfile::kInvalidHeader},
        {"an empty device", Value(Value::List{Value(1), Value(""), Value("Nick"), Value(account)}),
         ProfileMigrationProfile::kInvalidHeader},
        {"an account text", Value(Value::List{Value(1), Value(kMe), Value("Nick"), Value("seeds")}),
         ProfileMigrationProfile::kInvalidHeader},
        {"an empty account", Value(Value::List{Value(1), Value(kMe), Value("Nick"), Value(Bytes{})}),
         ProfileMigrationProfile::kInvalidKeyMaterial},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        test::expectError<FormatError>([&] { ProfileMigrationProfile::decode(CanonicalCbor::encode(refused.value)); },
                                       refused.message);
    }
}

TEST(ProfileMigrationMessageTest, CopiesOnlyTheKeysThatTravelAndMapsStatuses) {
    // Five statuses keep their name. The other four, failed, pending, sending and downloading,
    // arrive as cancelled, so the target never holds a message that looks as if it were still on
    // its way.
    const std::vector<std::pair<MessageStatus, std::string>> statuses = {
        {MessageStatus::sent, "sent"},          {MessageStatus::delivered, "delivered"}, {MessageStatus::read, "read"},
        {MessageStatus::decrypted, "decrypted"}, {MessageStatus::cancelled, "cancelled"}, {MessageStatus::failed, "cancelled"},
        {MessageStatus::pending, "cancelled"},  {MessageStatus::sending, "cancelled"},   {MessageStatus::downloading, "cancelled"}};
    for (const auto& [status, name] : statuses) {
        SCOPED_TRACE(name);
        const Bytes record = ProfileMigrationMessage::encode(ownMessage(status), kMe, std::nullopt);
        const ValueMap map = mapOf(record);
        EXPECT_EQ(map.get("status").asText(), name);
        // ownMessage sets retryCount and messageHash, so their absence here shows that values
        // which were present have been dropped.
        for (const char* dropped : {"retryCount", "messageHash", "id", "filePath", "toId", "fromUsername"}) {
            EXPECT_FALSE(map.contains(dropped)) << dropped;
        }
        // Decoding needs no installed file for a text message; the record and the own device id
        // are enough.
        const Message back = ProfileMigrationMessage::decode(record, kMe);
        EXPECT_EQ(back.message, "hello");
        EXPECT_EQ(back.uniqueId, "u-1");
        EXPECT_EQ(messageStatusName(back.status), name);
    }
}

TEST(ProfileMigrationMessageTest, FileNamesAndAttachments) {
    Message file = ownMessage();
    file.messageType = MessageType::file;
    file.message.reset();
    // The name is a full path with backslashes. Encoding keeps only the last component, so the
    // folders of the source device do not travel.
    file.fileName = "C:\\Users\\me\\report.pdf";
    file.filePath = "/files/report.pdf";
    // Without an attachment the record still carries the file's name but neither hash nor path,
    // and it can be decoded without an installed file.
    const Bytes nameOnly = ProfileMigrationMessage::encode(file, kMe, std::nullopt);
    EXPECT_EQ(mapOf(nameOnly).get("fileName").asText(), "report.pdf");
    EXPECT_FALSE(mapOf(nameOnly).contains("fileHash"));
    EXPECT_EQ(ProfileMigrationMessage::decode(nameOnly, kMe).fileName, "report.pdf");

    const std::string hash(64, 'a');
    // The size 0 is written out as a value, so an empty file stays distinguishable from a message
    // whose file did not travel.
    const Bytes withFile =
        ProfileMigrationMessage::encode(file, kMe, StoredAttachment{"/files/report.pdf", hash, 0, std::nullopt});
    EXPECT_EQ(mapOf(withFile).get("fileSize").asInteger(), 0);
    // The path comes from the installed file, while hash and size must agree with the record. The
    // source's own path is not in the record at all.
    const Message installed =
        ProfileMigrationMessage::decode(withFile, kMe, ProfileMigrationInstalledFile{"/new/report.pdf", hash, 0});
    EXPECT_EQ(installed.filePath, "/new/report.pdf");
    // The record says 0 bytes and the installed file 1, so the message is refused even though the
    // hashes agree.
    test::expectError<FormatError>(
        [&] { ProfileMigrationMessage::decode(withFile, kMe, ProfileMigrationInstalledFile{"/new/r.pdf", hash, 1}); },
        ProfileMigrationMessage::kFileChanged);
    // The attachment must have the message's path, a well-formed hash and a size that is not
    // negative. The three variants break one each, and encode refuses them before a record is
    // made.
    for (const StoredAttachment& changed :
         {StoredAttachment{"/elsewhere", hash, 0, std::nullopt}, StoredAttachment{"/files/report.pdf", "ABC", 0, std::nullopt},
          StoredAttachment{"/files/report.pdf", hash, -1, std::nullopt}}) {
        test::expectError<FormatError>([&] { ProfileMigrationMessage::encode(file, kMe, changed); },
                                       ProfileMigrationMessage::kFileChanged);
    }
}

TEST(ProfileMigrationMessageTest, OnlyThisProfilesOwnHistoryTravels) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    // The rules behind these cases: a sent message comes from the own device, a received one is
    // addressed to it, the other party is a different device, the unique id is not empty, and a
    // ping is not history.
    const std::vector<Case> cases = {
        {"another sender", [](Message& m) { m.fromDeviceId = "device-other"; }},
        {"to itself", [](Message& m) { m.toDeviceId = kMe; }},
        {"no unique id", [](Message& m) { m.uniqueId.clear(); }},
        {"a ping", [](Message& m) { m.messageType = MessageType::ping; }},
        {"a received message for another", [](Message& m) {
             // The direction is switched as well as the recipient, because for a received message
             // it is the recipient that has to be the own device.
             m.sent = false;
             m.toDeviceId = "device-other";
         }},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        // Each case starts from a fresh valid message, so changes do not add up from one case to
        // the next.
        Message message = ownMessage();
        refused.change(message);
        test::expectError<FormatError>([&] { ProfileMigrationMessage::encode(message, kMe, std::nullopt); },
                                       ProfileMigrationMessage::kForeignHistory);
    }
    // An empty own device id is refused in the same way, since no message could then be matched to
    // the profile.
    test::expectError<FormatError>([] { ProfileMigrationMessage::encode(ownMessage(), "", std::nullopt); },
                                   ProfileMigrationMessage::kForeignHistory);
}

TEST(ProfileMigrationMessageTest, DecodingRefusesWhatNeverTravels) {
    // The unchanged record is valid, so each refusal below is due to the keys that the case sets.
    const Bytes text = ProfileMigrationMessage::encode(ownMessage(), kMe, std::nullopt);
    struct Case {
        const char* name;
        Bytes record;
        const char* message;
    };
    // The file cases set messageType to file first. Without that, a name, hash or size would
    // already be refused for its purpose, as the file name on a text message is. Hash and size
    // belong together: a size alone is refused, and so is a hash of the right length in upper
    // case. Encoding shortens a path to its last component, but decoding does not repair one and
    // refuses it.
    const std::vector<Case> cases = {
        {"an unknown key", withKey(text, "filePath", Value("/x")), ProfileMigrationMessage::kInvalidMessage},
        {"a pending status", withKey(text, "status", Value("pending")), ProfileMigrationMessage::kInvalidMessage},
        {"a ping", withKey(text, "messageType", Value("ping")), ProfileMigrationMessage::kInvalidMessage},
        {"a numeric unique id", withKey(text, "uniqueId", Value(4)), ProfileMigrationMessage::kInvalidMessage},
        {"not a map", CanonicalCbor::encode(Value(Value::List{})), ProfileMigrationMessage::kInvalidMessage},
        {"a path as file name", withKey(withKey(text, "messageType", Value("file")), "fileName", Value("a/b.txt")),
         ProfileMigrationMessage::kInvalidFileName},
        {"an upper-case hash",
         withKey(withKey(withKey(text, "messageType", Value("file")), "fileHash", Value(std::string(64, 'A'))),
                 "fileSize", Value(1)),
         ProfileMigrationMessage::kInvalidDescriptor},
        {"a size without hash", withKey(withKey(text, "messageType", Value("file")), "fileSize", Value(1)),
         ProfileMigrationMessage::kInvalidDescriptor},
        {"a huge size",
         withKey(withKey(withKey(text, "messageType", Value("file")), "fileHash", Value(std::string(64, 'a'))),
                 "fileSize", Value(std::int64_t{2000000001})),
         ProfileMigrationMessage::kInvalidDescriptor},
        {"a file name on text", withKey(text, "fileName", Value("a.txt")), ProfileMigrationMessage::kInvalidPurpose},
        {"a received message of another", withKey(text, "fromDeviceId", Value("device-other")),
         ProfileMigrationMessage::kForeignHistory},
        {"no CBOR", Bytes{0xff, 0x00}, ProfileMigrationMessage::kInvalidMessage},
    };
    // The decoder reports unreadable bytes with the same error type and message as a wrong map, so
    // callers need to handle only FormatError here.
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        test::expectError<FormatError>([&] { ProfileMigrationMessage::decode(refused.record, kMe); }, refused.message);
    }
    // The record itself is valid and decodes when no installed file is given. Offering a file for
    // a text message is what gets it refused.
    test::expectError<FormatError>(
        [&] { ProfileMigrationMessage::decode(text, kMe, ProfileMigrationInstalledFile{"/x", std::string(64, 'a'), 0}); },
        ProfileMigrationMessage::kInvalidPurpose);
}

}  // namespace
}  // namespace ulvox
