/*
 * Turns locale names and QLocale values into language, script and country codes and picks the
 * catalogue entry that serves them. The lookup works on the form that replaced() returns, so a
 * deprecated code and its successor reach the same entry, and the error for an unserved locale
 * names that form too. Comparisons are case sensitive and parse keeps the case it is given, so
 * codes must arrive as in "pa_Arab_PK". The tables are constant and no state is kept between
 * calls.
 */
#include "ulvoxen_app/l10n/locale_lookup.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <QStringList>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox {

namespace {

using CodePair = std::pair<std::string_view, std::string_view>;

// Deprecated language subtags with their preferred values in the IANA
// Language Subtag Registry.
constexpr std::array<CodePair, 78> kDeprecatedLanguages{{
    {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"}, {"adp", "dz"},
    {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"},
    {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"},
    {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"},
    {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
    {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
    {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"},
    {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"},
    {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
    {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
    {"yuu", "yug"},
}};

// No preferred code in this table or in the language table is itself a deprecated key, so a single
// replacement gives the final code. A new row must keep that true, because replaceCode does not
// follow chains.
constexpr std::array<CodePair, 6> kDeprecatedCountries{{
    {"BU", "MM"},
    {"DD", "DE"},
    {"FX", "FR"},
    {"TP", "TL"},
    {"YD", "YE"},
    {"ZR", "CD"},
}};

// Scans the table and returns the first match; a code that is not listed, an empty one included,
// comes back unchanged.
template <std::size_t N>
QString replaceCode(const QString& code, const std::array<CodePair, N>& table) {
    for (const auto& [deprecated, preferred] : table) {
        if (code == QLatin1StringView(deprecated.data(), static_cast<qsizetype>(deprecated.size()))) {
            return QString::fromLatin1(preferred.data(), static_cast<qsizetype>(preferred.size()));
        }
    }
    return code;
}

bool equals(const QString& code, std::string_view name) {
    return code == QLatin1StringView(name.data(), static_cast<qsizetype>(name.size()));
}

// The letter test keeps a four-character part such as "1996" from being taken for a script.
bool isScript(QStringView part) { return part.size() == 4 && part.front().isLetter(); }

}  // namespace

LocaleCode LocaleCode::fromQLocale(const QLocale& locale) {
    LocaleCode code;
    code.language = QLocale::languageToCode(locale.language());
    // QLocale always resolves a script: only one other than the language's
    // usual script is part of the code ("pa_Arab", not "en_Latn").
    if (locale.script() != QLocale(locale.language()).script()) code.script = QLocale::scriptToCode(locale.script());
    if (locale.territory() != QLocale::AnyTerritory) code.country = QLocale::territoryToCode(locale.territory());
    return code;
}

// Both separators are brought to "_" before the split, so "pt-BR" and "pt_BR" give the same code:
// language "pt", country "BR". The first part is the language whatever its length.
LocaleCode LocaleCode::parse(QStringView text) {
    LocaleCode code;
    QString normalized = text.toString();
    normalized.replace(u'-', u'_');
    const QStringList parts = normalized.split(u'_', Qt::SkipEmptyParts);
    // Empty text, or text made of separators alone, yields a code with three empty fields; without
    // this return, front() would be called on an empty list.
    if (parts.isEmpty()) return code;
    code.language = parts.front();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (isScript(parts[i])) {
            code.script = parts[i];
        } else {
            code.country = parts[i];
        }
    }
    return code;
}

// The script is carried over untouched: "iw_IL" becomes "he_IL" and "my_BU" becomes "my_MM".
LocaleCode LocaleCode::replaced() const {
    return {replaceCode(language, kDeprecatedLanguages), script, replaceCode(country, kDeprecatedCountries)};
}

QString LocaleCode::toString() const {
    QString text = language;
    if (!script.isEmpty()) text += u'_' + script;
    if (!country.isEmpty()) text += u'_' + country;
    return text;
}

std::optional<std::size_t> resolveCatalogueLocale(const LocaleCode& locale) {
    const LocaleCode code = locale.replaced();
    const auto& locales = l10n::catalogueLocales();
    // Variants first: Punjabi by its script, Portuguese and Chinese by country.
    for (std::size_t i = 0; i < locales.size(); ++i) {
        const auto& candidate = locales[i];
        // A non-empty parent marks a variant. Base locales are passed over here, since matching
        // them by language now would hide a variant that stands later in the list.
        if (candidate.parent.empty() || !equals(code.language, candidate.language)) continue;
        // A variant that has a script is judged by the script alone, so "pa_Arab_PK" matches the
        // script Arab whatever its country. The country counts only for variants without a script.
        if (!candidate.script.empty() ? equals(code.script, candidate.script)
                                      : equals(code.country, candidate.country)) {
            return i;
        }
    }
    // A locale that matched no variant falls back to the base entry of its language: "pa_PK" names
    // no script, so it is served as plain "pa".
    for (std::size_t i = 0; i < locales.size(); ++i) {
        if (locales[i].parent.empty() && equals(code.language, locales[i].language)) return i;
    }
    return std::nullopt;
}

void throwUnsupportedLocale(const LocaleCode& locale) {
    throw ArgumentError(
        "AppLocalizations.delegate failed to load unsupported locale \"" + locale.replaced().toString().toStdString() +
        "\". This is likely an issue with the localizations generation tool. Please file an issue with a "
        "reproducible sample app and the catalogue generator configuration that was used.");
}

}  // namespace ulvox
