// Which catalogue locale serves a user's locale. A locale is read with its
// deprecated language and country codes replaced ("iw" is "he"); a script
// variant is chosen only for Punjabi, a country variant only for Portuguese
// and Chinese, and every other locale by its language alone. The result is
// an index into catalogueLocales(); whether that locale has texts yet is the
// generated catalogue's business.
#pragma once

#include <cstddef>
#include <optional>

#include <QLocale>
#include <QString>
#include <QStringView>

namespace ulvox {

// A locale as language, optional script and optional country codes.
struct LocaleCode {
    QString language;
    QString script;
    QString country;

    static LocaleCode fromQLocale(const QLocale& locale);
    // Reads "pa_Arab_PK", "pt-BR" or "en": a four-letter part is the script,
    // a two-letter or three-digit part the country.
    static LocaleCode parse(QStringView text);

    // The same locale with deprecated language and country codes replaced.
    LocaleCode replaced() const;

    // language, then "_" and the script, then "_" and the country, each when present.
    QString toString() const;

    bool operator==(const LocaleCode&) const = default;
};

// The catalogue locale that serves the locale (read in replaced form), or
// nothing when its language is not among the supported languages.
std::optional<std::size_t> resolveCatalogueLocale(const LocaleCode& locale);

// The error of a lookup that no catalogue locale serves: an ArgumentError
// naming the replaced locale.
[[noreturn]] void throwUnsupportedLocale(const LocaleCode& locale);

}  // namespace ulvox
