// Feeds arbitrary text to the reader of the stored UWB preference, which
// comes back from the profile's feature records. The reader either gives a
// value whose canonical record reads back the same, or refuses with its one
// fixed message; nothing else may escape it.
//
// Input: the first byte picks the owner's hexadecimal digit, the rest is
// the record's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"

namespace {

using ulvox::fuzz::require;
using ulvox::finding::FindingUwbPreference;

void readPreference(const std::string& owner, const std::string& text) {
    bool value = false;
    try {
        value = FindingUwbPreference::decode(owner, text);
    } catch (const ulvox::FormatError& error) {
        require(std::string(error.what()) == ulvox::finding::kInvalidUwbPreferenceRecord);
        return;
    }
    const std::string canonical = FindingUwbPreference::encode(owner, value);
    require(FindingUwbPreference::decode(owner, canonical) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    const char digits[] = "0123456789abcdef";
    const std::string owner(64, digits[input.byte() % 16]);
    const auto rest = input.rest();
    readPreference(owner, std::string(rest.begin(), rest.end()));
    return 0;
}
