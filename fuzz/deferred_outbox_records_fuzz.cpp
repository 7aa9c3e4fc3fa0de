// Feeds arbitrary text to the readers of the sending deferred store's
// records (a lot held for a contact, a text reservation or its tombstone, an
// outgoing file): each is either refused with a FormatError or read whole,
// and what was read writes back as a record that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/deferred/deferred_outbox_records.h"

namespace {

using ulvox::fuzz::require;

void checkOutboxRecords(std::string_view text) {
    try {
        const ulvox::PublicLot lot = ulvox::PublicLot::decode(text);
        require(ulvox::PublicLot::decode(lot.encode()) == lot);
    } catch (const ulvox::FormatError&) {
    }
    try {
        const ulvox::TextReservationRecord record = ulvox::TextReservationRecord::decode(text);
        require(ulvox::TextReservationRecord::decode(record.encode()) == record);
        require(ulvox::TextReservationRecord::decode(record.asTombstone().encode()).tombstone());
    } catch (const ulvox::FormatError&) {
    }
    try {
        const ulvox::OutgoingFileRecord file = ulvox::OutgoingFileRecord::decode(text);
        require(ulvox::OutgoingFileRecord::decode(file.encode()) == file);
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkOutboxRecords(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
