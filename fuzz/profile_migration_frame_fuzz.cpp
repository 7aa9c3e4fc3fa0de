// Feeds arbitrary bytes, as the other device's committed message would
// carry them, to the reader of profile transfer frames.
//
// Only FormatError may come out. A frame that is read is canonical: writing
// it gives the input back, and it reads back to an equal frame.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView bytes(data, size);
    try {
        const auto frame = ulvox::ProfileMigrationFrame::decode(bytes);
        const ulvox::Bytes again = frame.encode();
        ulvox::fuzz::require(ulvox::sameBytes(again, bytes));
        ulvox::fuzz::require(ulvox::ProfileMigrationFrame::decode(again) == frame);
        ulvox::fuzz::require(frame.transferId().size() == ulvox::ProfileMigrationLimits::kTransferIdBytes);
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
