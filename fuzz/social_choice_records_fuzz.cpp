// Feeds arbitrary text to the readers of the sociable choice and of the
// public photo withdrawal intent. They refuse only with FormatError
// (anything else, or a crash, is a finding); a choice they accept writes a
// text that reads back as the same choice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/profile/social_choice_records.h"

namespace {

// The owner the committed seeds are stored under.
const std::string kSocialChoiceFuzzOwner(64, 'a');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto choice = ulvox::SociableChoice::read(text, kSocialChoiceFuzzOwner);
        const std::string written = choice.write(kSocialChoiceFuzzOwner);
        ulvox::fuzz::require(ulvox::SociableChoice::read(written, kSocialChoiceFuzzOwner) == choice);
    } catch (const ulvox::FormatError&) {
        // Refused, as it should be.
    }
    try {
        ulvox::PublicPhotoWithdrawal::read(text, kSocialChoiceFuzzOwner);
    } catch (const ulvox::FormatError&) {
        // Refused, as it should be.
    }
    return 0;
}
