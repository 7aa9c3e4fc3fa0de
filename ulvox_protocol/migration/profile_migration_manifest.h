// The manifest of a profile transfer and the migrated contact record.
//
// The manifest seals the sequence of records: SHA-256 over the canonical
// CBOR of "ulvox/profile-migration/v1/manifest", then, per record in order
// (one profile, then contacts, then messages), the canonical CBOR of
// [type code, record length, SHA-256 of the record]. Both sides keep one and
// compare the digests.
//
// A migrated contact is the canonical CBOR of [peer id, nickname, signing
// key, recipient key], all texts, read strictly ("Invalid migrated contact").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

namespace crypto {
class Sha256Stream;
}

class ProfileMigrationManifest {
public:
    static constexpr const char* kLabel = "ulvox/profile-migration/v1/manifest";
    static constexpr const char* kInvalidOrder = "Invalid profile migration manifest order";
    static constexpr const char* kUnavailable = "Profile migration manifest unavailable";

    ProfileMigrationManifest();
    ~ProfileMigrationManifest();
    ProfileMigrationManifest(const ProfileMigrationManifest&) = delete;
    ProfileMigrationManifest& operator=(const ProfileMigrationManifest&) = delete;

    // FormatError kInvalidOrder once finished, for an empty record or one
    // over 65535 bytes, a first record that is not the profile, a second
    // profile, or a type code below the previous one; the digest is then
    // unchanged.
    void add(ProfileMigrationRecordType type, ByteView record);
    // StateError kUnavailable before the first record and after a finish.
    Bytes finish();

    std::size_t count() const { return m_count; }

private:
    std::unique_ptr<crypto::Sha256Stream> m_hash;
    std::optional<ProfileMigrationRecordType> m_last;
    std::size_t m_count = 0;
    bool m_finished = false;
};

class ProfileMigrationContact {
public:
    static constexpr const char* kInvalid = "Invalid migrated contact";
    static constexpr std::size_t kMaxPeerIdLength = 128;

    // FormatError kInvalid unless the peer id has 1 to 128 characters, the
    // nickname is not empty and is its own sanitized form, and both keys are
    // the canonical standard base64 of exactly 32 bytes.
    static ProfileMigrationContact create(std::string peerId, std::string nickname, std::string signing,
                                          std::string recipient);
    // FormatError kInvalid unless a list of exactly four texts that create
    // accepts; the canonical CBOR reader's own errors.
    static ProfileMigrationContact decode(ByteView bytes);
    Bytes encode() const;

    // The peer profile the contact is read into: its id, name and keys,
    // nothing else declared, visible, every capability off.
    PeerProfile profile() const;

    const std::string& peerId() const { return m_peerId; }
    const std::string& nickname() const { return m_nickname; }
    const std::string& signing() const { return m_signing; }
    const std::string& recipient() const { return m_recipient; }
    bool operator==(const ProfileMigrationContact&) const = default;

private:
    ProfileMigrationContact() = default;
    std::string m_peerId;
    std::string m_nickname;
    std::string m_signing;
    std::string m_recipient;
};

}  // namespace ulvox
