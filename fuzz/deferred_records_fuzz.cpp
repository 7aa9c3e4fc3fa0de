// Feeds arbitrary text to the readers of the receiving deferred stores'
// records (an issued lot, a consumption proof, an incoming file): each is
// either refused with a FormatError or read whole, and what was read writes
// back as a record that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"

namespace {

using ulvox::fuzz::require;

void checkDeferredRecords(std::string_view text) {
    try {
        const ulvox::IssuedLot lot = ulvox::IssuedLot::decode(text);
        require(ulvox::IssuedLot::decode(lot.encode()) == lot);
    } catch (const ulvox::FormatError&) {
    }
    try {
        const ulvox::ConsumptionProof proof = ulvox::ConsumptionProof::decode(text);
        require(ulvox::ConsumptionProof::decode(proof.encode()) == proof);
    } catch (const ulvox::FormatError&) {
    }
    try {
        const ulvox::DeferredIncomingFile file = ulvox::DeferredIncomingFile::decode("file", text);
        require(ulvox::DeferredIncomingFile::decode("file", file.encode()) == file);
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkDeferredRecords(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
