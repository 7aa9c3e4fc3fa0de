// The locale names the catalogue knows, in the order of the supported-locale
// list, with what each needs beyond its texts: the parent a variant inherits
// from and the ICU locales that supply its number symbols and plural rule.
// Pure C++: shared by the catalogue generator and the runtime library.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ulvox::l10n {

struct CatalogueLocale {
    std::string_view name;          // canonical name, "pa_Arab", "pt_BR"
    std::string_view language;      // its language code
    std::string_view script;        // the script a variant is chosen by, or empty
    std::string_view country;       // the country a variant is chosen by, or empty
    std::string_view parent;        // the locale a variant inherits from, or empty
    std::string_view symbolLocale;  // ICU locale whose number symbols it uses
    std::string_view pluralLocale;  // ICU locale whose plural rule it uses; empty: none
};

inline constexpr std::size_t kCatalogueLocaleCount = 47;

// The 47 supported locales in the order the application offers them: 43
// languages and four variants ("pa" before "pa_Arab", "zh_CN" and "zh_TW"
// before "zh").
const std::array<CatalogueLocale, kCatalogueLocaleCount>& catalogueLocales();

// Index of a canonical locale name in catalogueLocales().
std::optional<std::size_t> catalogueLocaleIndex(std::string_view name);

}  // namespace ulvox::l10n
