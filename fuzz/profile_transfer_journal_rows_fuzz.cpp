// Feeds arbitrary text, as a profile transfer journal's stored rows, to the
// journal's row readers: the first byte picks the record row or the "next"
// row, the rest is the row's text.
//
// Only FormatError may come out. A record row that is read has a type code
// of 0 to 2, 1 to 65535 bytes and a reference only on a message, and the
// text the journal writes for it reads back the same; a "next" row that is
// read is a positive count written without sign or leading zero.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const auto record = ulvox::ProfileMigrationJournal::parseRecord(text);
            require(!record.bytes.empty() && record.bytes.size() <= 65535);
            require(!record.installedAttachment ||
                    (!record.installedAttachment->empty() && record.type == ulvox::ProfileMigrationRecordType::message));
            const auto again = ulvox::ProfileMigrationJournal::parseRecord(ulvox::ProfileMigrationJournal::recordText(
                record.type, record.bytes, record.installedAttachment));
            require(again.bytes == record.bytes && again.type == record.type &&
                    again.installedAttachment == record.installedAttachment);
        } else {
            const std::int64_t next = ulvox::ProfileMigrationJournal::parseNext(text);
            require(next > 0 && std::to_string(next) == text);
        }
    } catch (const ulvox::FormatError&) {
    } catch (const ulvox::Error&) {
        std::abort();
    }
    return 0;
}
