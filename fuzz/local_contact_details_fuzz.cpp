// Feeds arbitrary text to the reader of the user's stored contact details.
// It refuses only with FormatError "Invalid local contact details" (any
// other failure or a crash is a finding); details it accepts write a record
// that reads back as the same details and writes the very same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/model/local_contact_details_record.h"

namespace {

std::optional<ulvox::ContactDetails> localContactDetailsInput(std::string_view text) {
    try {
        return ulvox::decodeLocalContactDetails(text);
    } catch (const ulvox::FormatError& error) {
        ulvox::fuzz::require(std::string_view(error.what()) == ulvox::kInvalidLocalContactDetails);
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto details = localContactDetailsInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!details) return 0;
    const std::string text = ulvox::encodeLocalContactDetails(*details);
    const auto again = ulvox::decodeLocalContactDetails(text);
    ulvox::fuzz::require(again == *details);
    ulvox::fuzz::require(ulvox::encodeLocalContactDetails(again) == text);
    return 0;
}
