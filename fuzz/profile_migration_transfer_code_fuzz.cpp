// Feeds arbitrary text, as a scanned transfer code, to its reader.
//
// Only FormatError may come out. A code that is read is the exact text its
// writer makes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_transfer_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto link = ulvox::ProfileMigrationTransferCode::parse(text);
        ulvox::fuzz::require(ulvox::ProfileMigrationTransferCode::encode(link) == text);
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
