#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox::l10n {

namespace {

// A plain language: its symbols and its plural rule are ICU's own.
constexpr CatalogueLocale language(std::string_view code) { return {code, code, {}, {}, {}, code, code}; }

// Locales whose formatting data ICU lacks or gives differently from the
// catalogue's tables: Arabic counts in ASCII digits; Cebuano, Javanese,
// Malagasy and Punjabi in Arabic script borrow the number symbols of
// Filipino, Indonesian, English and Urdu; Cebuano has no plural rule.
constexpr std::array<CatalogueLocale, kCatalogueLocaleCount> kLocales{{
    {"ar", "ar", {}, {}, {}, "ar@numbers=latn", "ar"},
    language("bn"),
    {"ceb", "ceb", {}, {}, {}, "fil", {}},
    language("cs"),
    language("de"),
    language("el"),
    language("en"),
    language("es"),
    language("fa"),
    language("fi"),
    language("fil"),
    language("fr"),
    language("he"),
    language("hi"),
    language("hu"),
    language("id"),
    language("it"),
    language("ja"),
    {"jv", "jv", {}, {}, {}, "id", "jv"},
    language("ka"),
    language("ko"),
    {"mg", "mg", {}, {}, {}, "en", "mg"},
    language("mr"),
    language("ms"),
    language("my"),
    language("nb"),
    language("ne"),
    language("nl"),
    language("pa"),
    {"pa_Arab", "pa", "Arab", {}, "pa", "ur", "pa"},
    language("pl"),
    language("pt"),
    {"pt_BR", "pt", {}, "BR", "pt", "pt_BR", "pt_BR"},
    language("ro"),
    language("ru"),
    language("sv"),
    language("sw"),
    language("ta"),
    language("te"),
    language("th"),
    language("tr"),
    language("uk"),
    language("ur"),
    language("vi"),
    {"zh_CN", "zh", {}, "CN", "zh", "zh_CN", "zh_CN"},
    {"zh_TW", "zh", {}, "TW", "zh", "zh_TW", "zh_TW"},
    language("zh"),
}};

}  // namespace

const std::array<CatalogueLocale, kCatalogueLocaleCount>& catalogueLocales() { return kLocales; }

std::optional<std::size_t> catalogueLocaleIndex(std::string_view name) {
    for (std::size_t i = 0; i < kLocales.size(); ++i) {
        if (kLocales[i].name == name) return i;
    }
    return std::nullopt;
}

}  // namespace ulvox::l10n
