// What the translation views know about languages: the tag that texts are
// translated into for an interface locale, the name of a translation
// language in the interface language (from the name table resource), the
// languages that can be translated into the interface language, and the
// search over those names that the source choice list offers.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

class TranslationCatalogue;

inline constexpr const char* kTranslationLanguageNamesResource = ":/bubbles/assets/translation_language_names.json";

// The table as shipped: each display row's key in order and the names of the
// translation tags in that row's order (rows that repeat another one point
// at it).
struct TranslationLanguageNames {
    struct Row {
        QString display;
        std::optional<QString> sameAs;
        std::vector<std::pair<QString, QString>> names;
    };
    std::vector<Row> rows;

    // FormatError when the text is not a table of rows.
    static TranslationLanguageNames parse(const QByteArray& text);
    // The row for the key, following sameAs; nullptr when there is none.
    const Row* row(const QString& display) const;
};

// The shipped table, read once.
const TranslationLanguageNames& translationLanguageNames();

// The locale's full tag: language, script and region joined by "-".
QString translationLocaleTag(const LocaleCode& locale);
// The tag texts are translated into: "zh-CN" -> "zh", "zh-TW" -> "zh-Hant",
// "pt-BR" -> "pt", every other full tag unchanged.
QString translationLanguageTag(const LocaleCode& locale);
// The name of `tag` in the interface language; the English name, else the
// tag itself, when the row lacks it.
QString translationLanguageName(const QString& tag, const LocaleCode& locale);
// The tags of the locale's row in row order that the catalogue can route
// into the interface language.
QStringList translationSourcesTo(const TranslationCatalogue& catalogue, const LocaleCode& locale);
// The tags whose name contains the query (trimmed, case-blind); tags
// themselves are not searched.
QStringList filterTranslationSources(const QStringList& tags, const QString& query, const LocaleCode& locale);

}  // namespace ulvox
