// ProfileMigrationAccount: the secret core of a profile transfer, the two
// private seeds of the account's device identity packed as the canonical
// CBOR of [1, signing seed, recipient seed] (each 32 bytes). The old device
// captures it from the identity; the new device restores the identity from
// it, checks it is the account the transfer names, and fills in the
// migrated contacts, every one unverified. The record is only ever held as
// SecretBytes, and every copy of a seed is wiped on every path.
//
// The binding and the migrated contacts are the transfer's own wire values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"

namespace ulvox {

class ProfileMigrationAccount {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kSeedBytes = 32;
    static constexpr const char* kWithdrawn = "Profile transfer withdrawn";
    static constexpr const char* kInvalidAccount = "Invalid profile migration account";
    static constexpr const char* kWrongAccount = "Wrong account in profile transfer";
    static constexpr const char* kDuplicateContact = "Duplicate migrated contact";

    using Active = std::function<bool()>;
    // Shown the decoded seed buffers once they were overwritten, just before
    // they are released, so a check can see them zero on every path.
    using SeedsWiped = std::function<void(ByteView signing, ByteView recipient)>;

    // The record of the identity's seeds. StateError kWithdrawn when
    // `active` answers false before, between or after the two seeds.
    static SecretBytes capture(const MeshIdentity& identity, const Active& active);

    // The identity rebuilt from the record, its metadata's "discovery" entry
    // replaced by {"generation", "contacts": {id: {"profile", "verified":
    // false}}}. StateError kWithdrawn; FormatError kInvalidAccount for a
    // record that is not [1, bytes, bytes], "Invalid identity" for seeds not
    // 32 bytes long, kWrongAccount when the binding names another account,
    // kDuplicateContact for two contacts with one identifier; the
    // decoder's own errors for bytes that are no canonical CBOR.
    static MeshIdentity restore(ByteView record, const ProfileMigrationBinding& binding,
                                const std::vector<ProfileMigrationContact>& contacts, const Active& active,
                                const SeedsWiped& wiped = {});

    // StateError kWithdrawn unless the answer is true.
    static void check(bool active);
};

}  // namespace ulvox
