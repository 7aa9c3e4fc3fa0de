// Feeds arbitrary bytes, as the other device's account frame would carry
// them, to the restore of a migrated account record, bound to the account
// the transfer names (the fixed seeds 0x11… and 0x22…), with one contact.
//
// Only FormatError may come out. A record that restores is that account's:
// its identity has the account's identifier and captures back to the very
// same bytes. Whenever the seeds were decoded, they are zero when the restore
// shows them, on every path.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/migration/profile_migration_account.h"

namespace {

using ulvox::ProfileMigrationAccount;
using ulvox::fuzz::require;

const ulvox::MeshIdentity& migratedAccount() {
    static const ulvox::MeshIdentity identity =
        ulvox::MeshIdentity::fromPrivateSeeds(ulvox::Bytes(32, 0x11), ulvox::Bytes(32, 0x22));
    return identity;
}

bool allZero(ulvox::ByteView bytes) {
    for (const std::uint8_t byte : bytes) {
        if (byte != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView record(data, size);
    static const ulvox::ProfileMigrationBinding binding = ulvox::ProfileMigrationBinding::create(
        ulvox::Bytes(18, 0x01), ulvox::ProfileMigrationBinding::fingerprint(migratedAccount().publicKeys()),
        ulvox::Bytes(32, 0x02), ulvox::Bytes(32, 0x03), 3);
    static const ulvox::ProfileMigrationContact contact = ulvox::ProfileMigrationContact::create(
        "alice", "Alice", ulvox::base64Encode(ulvox::Bytes(32, 0x31)), ulvox::base64Encode(ulvox::Bytes(32, 0x32)));
    int wipes = 0;
    const auto wiped = [&wipes](ulvox::ByteView signing, ulvox::ByteView recipient) {
        ++wipes;
        require(allZero(signing) && allZero(recipient));
    };
    const auto active = [] { return true; };
    try {
        const ulvox::MeshIdentity restored =
            ProfileMigrationAccount::restore(record, binding, {contact}, active, wiped);
        require(wipes == 1);
        require(restored.id() == migratedAccount().id());
        const ulvox::SecretBytes again = ProfileMigrationAccount::capture(restored, active);
        require(ulvox::sameBytes(again.view(), record));
    } catch (const ulvox::FormatError&) {
        require(wipes <= 1);
    } catch (const ulvox::Error&) {
        // Any other refusal breaks the restore's promise above.
        std::abort();
    }
    return 0;
}
