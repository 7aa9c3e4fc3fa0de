// Feeds arbitrary bytes to the reader of the application a deferred packet
// carried once it is opened: the sender chose every byte under the seal.
//
// Input: one byte whose low bit says whether the packet offered a file, then
// the opened application. Only FormatError "Invalid protected private
// application" may come out; what reads has a unique id of 1 to 128 UTF-16
// units that its payload names, and a text is a plain text of type "text" or
// "chat".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"

namespace {

using ulvox::DeferredApplication;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

void checkOpened(ulvox::ByteView application, bool fileOffer) {
    DeferredApplication read;
    try {
        read = DeferredApplication::read(application, fileOffer);
    } catch (const ulvox::FormatError& error) {
        require(std::string(error.what()) == DeferredApplication::kInvalid);
        return;
    }
    const ulvox::ValueMap* payload = read.map.get("payload").map();
    require(payload != nullptr && payload->get("uniqueId").text() != nullptr);
    require(*payload->get("uniqueId").text() == read.uniqueId);
    require(!read.uniqueId.empty() && ulvox::utf16Length(read.uniqueId) <= DeferredApplication::kMaxUniqueIdLength);
    if (fileOffer) return;
    const std::string* type = read.map.get("type").text();
    require(type != nullptr && (*type == "text" || *type == "chat"));
    require(DeferredApplication::isPlainText(*payload));
    // A text is also what a file offer may carry.
    require(DeferredApplication::read(application, true).uniqueId == read.uniqueId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const bool fileOffer = (input.byte() & 1) != 0;
    const ulvox::ByteView application = input.rest();
    checkOpened(application, fileOffer);
    return 0;
}
