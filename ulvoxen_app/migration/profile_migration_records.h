// The records a profile transfer carries besides the migrated contacts: the
// profile record (format version, the profile's device identifier, its
// nickname and the captured account, which holds the identity's private
// seeds) and the message record (a canonical CBOR map of the message's JSON
// keys that travel, with the attachment's name, digest and size).
//
// Every buffer that held the captured account is overwritten before it is
// released; a test can watch each of them through the wipe observer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

using ProfileMigrationGuard = std::function<bool()>;

// Shown every buffer that held account secrets right after it was
// overwritten; none by default. For tests that check the wipe on each path.
void setProfileMigrationWipeObserver(std::function<void(ByteView wiped)> observer);
// Overwrites the buffer and shows it to the observer.
void wipeProfileMigrationSecret(std::span<std::uint8_t> bytes);

class ProfileMigrationProfile {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kMaxDeviceIdLength = 128;
    static constexpr std::int64_t kMinNicknameLength = 3;
    static constexpr std::int64_t kNicknameBudget = 40;
    static constexpr const char* kInvalidHeader = "Invalid profile transfer header";
    static constexpr const char* kInvalidKeyMaterial = "Invalid profile key material";
    static constexpr const char* kSelfContact = "Self contact in profile transfer";

    // The record of the identity under the device identifier and nickname:
    // FormatError kInvalidHeader for a header outside the rules;
    // FeatureAdmissionCancelled when the guard answers false. The captured
    // account is wiped on every path; the caller wipes the record once sent.
    static Bytes encode(const MeshIdentity& identity, const ProfileMigrationGuard& guard, const std::string& deviceId,
                        const std::string& nickname);
    // FormatError kInvalidHeader for another shape, kInvalidKeyMaterial for
    // an account outside 1 to 65535 bytes; the CBOR reader's own errors.
    static ProfileMigrationProfile decode(ByteView record);
    // Whether the header rules hold (also used by the decoder).
    static bool validHeader(const std::string& deviceId, const std::string& nickname);

    ProfileMigrationProfile(ProfileMigrationProfile&&) noexcept = default;
    ProfileMigrationProfile& operator=(ProfileMigrationProfile&&) noexcept = default;
    ~ProfileMigrationProfile() { dispose(); }

    // The moved account's identity: StateError/FormatError of the account's
    // restore ("Wrong account in profile transfer" among them),
    // kSelfContact for a contact with the profile's own identifier,
    // FeatureAdmissionCancelled when the guard answers false.
    MeshIdentity restore(const ProfileMigrationBinding& binding, const std::vector<ProfileMigrationContact>& contacts,
                         const ProfileMigrationGuard& guard) const;
    // Overwrites the account bytes; later restores fail.
    void dispose();

    const std::string& deviceId() const { return m_deviceId; }
    const std::string& nickname() const { return m_nickname; }
    ByteView account() const { return m_account.view(); }

private:
    ProfileMigrationProfile() = default;
    std::string m_deviceId;
    std::string m_nickname;
    SecretBytes m_account;
};

// The file that a restored message record names.
struct ProfileMigrationInstalledFile {
    std::string path;
    std::string fileHash;
    std::int64_t fileSize = 0;
};

class ProfileMigrationMessage {
public:
    static constexpr std::int64_t kMaxFileBytes = 2000000000;
    static constexpr const char* kForeignHistory = "Private history belongs to another profile";
    static constexpr const char* kFileChanged = "Profile transfer file changed";
    static constexpr const char* kInvalidMessage = "Invalid profile transfer message";
    static constexpr const char* kInvalidFileName = "Invalid profile transfer file name";
    static constexpr const char* kInvalidDescriptor = "Invalid profile transfer file descriptor";
    static constexpr const char* kInvalidPurpose = "Invalid profile transfer file purpose";

    // FormatError kForeignHistory when the message is not this device's
    // own private chat, text or file message; kFileChanged for an
    // attachment that does not fit the message.
    static Bytes encode(const Message& message, const std::string& ownDeviceId,
                        const std::optional<StoredAttachment>& attachment);
    // The message of a record, with the installed file as its file when
    // given. The FormatErrors above; the CBOR reader's and the message
    // model's errors pass as kInvalidMessage.
    static Message decode(ByteView record, const std::string& ownDeviceId,
                          const std::optional<ProfileMigrationInstalledFile>& installedFile = std::nullopt);

    // The record's "fileName", "fileHash" and "fileSize" as the receiver
    // needs them before it installs the attachment (the record was decoded
    // before).
    struct Descriptor {
        std::string fileName;
        std::optional<std::string> fileHash;
        std::optional<std::int64_t> fileSize;
    };
    static Descriptor descriptor(ByteView record);

    // The last path component after backslashes became slashes.
    static std::string baseName(const std::string& name);
    static bool validHash(const std::string& hash);
};

}  // namespace ulvox
