// Feeds arbitrary bytes, as a migrated contact record, to its reader.
//
// Only FormatError may come out. A contact that is read writes back to the
// input, its keys decode to 32 bytes and its profile carries its id.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const ulvox::ByteView bytes(data, size);
    try {
        const auto contact = ulvox::ProfileMigrationContact::decode(bytes);
        require(ulvox::sameBytes(contact.encode(), bytes));
        require(ulvox::base64Decode(contact.signing()).size() == 32);
        require(ulvox::base64Decode(contact.recipient()).size() == 32);
        require(contact.profile().id == contact.peerId() && !contact.nickname().empty());
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
