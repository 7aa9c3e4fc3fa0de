// Feeds arbitrary bytes, as the old device's records of a profile transfer
// would carry them, to the receiving device's record readers. The first byte
// picks the reader: the profile record, the message record (without and with
// an installed file) or the migrated contact; the rest is the record.
//
// Only FormatError may come out. A profile that is read has a header within
// the rules and an account of 1 to 65535 bytes, wiped when disposed; a
// message that is read is this device's own private chat, text or file
// message and encodes back to a record the reader takes again; a file named
// by a record is a bare name.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/migration/profile_migration_records.h"

namespace {

using ulvox::fuzz::require;

constexpr const char* kOwnDevice = "device-me";

void readProfile(ulvox::ByteView record) {
    ulvox::ProfileMigrationProfile profile = ulvox::ProfileMigrationProfile::decode(record);
    require(ulvox::ProfileMigrationProfile::validHeader(profile.deviceId(), profile.nickname()));
    require(!profile.account().empty() && profile.account().size() <= 65535);
    profile.dispose();
    require(profile.account().empty());
}

void readMessage(ulvox::ByteView record, bool installed) {
    const auto descriptor = ulvox::ProfileMigrationMessage::descriptor(record);
    require(ulvox::ProfileMigrationMessage::baseName(descriptor.fileName) == descriptor.fileName);
    std::optional<ulvox::ProfileMigrationInstalledFile> file;
    if (installed && descriptor.fileHash && descriptor.fileSize) {
        file = ulvox::ProfileMigrationInstalledFile{"/installed/file", *descriptor.fileHash, *descriptor.fileSize};
    }
    const ulvox::Message message = ulvox::ProfileMigrationMessage::decode(record, kOwnDevice, file);
    require((message.sent ? message.fromDeviceId : message.toDeviceId) == kOwnDevice);
    require(!message.uniqueId.empty());
    if (file) require(message.filePath == file->path);
    std::optional<ulvox::StoredAttachment> attachment;
    if (file) attachment = ulvox::StoredAttachment{file->path, file->fileHash, file->fileSize, std::nullopt};
    const ulvox::Bytes again = ulvox::ProfileMigrationMessage::encode(message, kOwnDevice, attachment);
    ulvox::ProfileMigrationMessage::decode(again, kOwnDevice, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ulvox::ByteView record(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0: readProfile(record); break;
            case 1: readMessage(record, false); break;
            case 2: readMessage(record, true); break;
            default: ulvox::ProfileMigrationContact::decode(record); break;
        }
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::Error&) {
        // Any other refusal breaks the readers' promise above.
        std::abort();
    }
    return 0;
}
