// Names that stand in the texts of every language exactly as in English: the
// product name, the project's web site address and its contact e-mail
// address. The catalogue generator refuses a translation that drops or
// changes one of them where the English text carries it, and the screens
// that open the site or write an e-mail take the addresses from here, so a
// text and the link beside it never disagree.
#pragma once

#include <array>
#include <string_view>

namespace ulvox::l10n {

inline constexpr std::string_view kProductName = "Ulvoxen";

// Reserved example names until the project has addresses of its own: no one
// can register a name under ".example", so no text points at a stranger.
inline constexpr std::string_view kProjectWebsite = "https://ulvoxen.example";
inline constexpr std::string_view kProjectContactEmail = "contact@ulvoxen.example";

struct FixedName {
    std::string_view what;  // how a problem names it
    std::string_view text;
    // An address must stand whole: "ulvoxen.example.de" is another address.
    // The product name may take a grammatical ending (Finnish "Ulvoxenin").
    bool whole = true;
};

inline constexpr std::array<FixedName, 3> kFixedNames{{
    {"the product name", kProductName, false},
    {"the web site address", kProjectWebsite, true},
    {"the contact e-mail address", kProjectContactEmail, true},
}};

}  // namespace ulvox::l10n
