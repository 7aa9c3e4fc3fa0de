// Feeds arbitrary text to the reader of the stored local social profile.
// It refuses only with FormatError (ArgumentError or a crash is a finding);
// a record it accepts, written again at the moment its deadline was saved,
// reads back and writes the very same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/model/local_social_profile_record.h"

namespace {

// The owner the committed seeds are stored under.
const std::string kLocalSocialProfileFuzzOwner(64, 'a');

std::optional<ulvox::LocalSocialProfileRecord> localSocialProfileInput(std::string_view text) {
    try {
        return ulvox::LocalSocialProfileRecord::decode(text, kLocalSocialProfileFuzzOwner);
    } catch (const ulvox::FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = localSocialProfileInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    const ulvox::ProtocolTime savedAt = record->deadline() ? record->deadline()->startsAt() : ulvox::ProtocolTime{};
    const std::string text = record->encode(savedAt);
    const auto again = ulvox::LocalSocialProfileRecord::decode(text, kLocalSocialProfileFuzzOwner);
    ulvox::fuzz::require(again.ageVisibilityKnown());
    ulvox::fuzz::require(again.encode(savedAt) == text);
    return 0;
}
