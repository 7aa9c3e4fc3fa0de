/*
 * Turns language tags into display names and lists the languages that can be translated into the
 * interface language. The names come from a JSON resource that is parsed on first use and then
 * shared by every lookup here. A locale is first resolved to a table row; that row supplies both
 * the names and the candidate source tags, which the catalogue then narrows to those it can route.
 * The search works on the resolved names, so it matches the text that the name lookup returns.
 */
#include "ulvoxen_app/screens/bubbles/translation_languages.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {

namespace {

// Tries the most specific key first, then the language of the replaced locale, then English. The
// result is null only if all three fail. It points into the shared table, so callers must not free
// it.
const TranslationLanguageNames::Row* lookupRow(const LocaleCode& locale) {
    const auto& table = translationLanguageNames();
    if (const auto* full = table.row(translationLocaleTag(locale))) return full;
    if (const auto* language = table.row(locale.replaced().language)) return language;
    return table.row(QStringLiteral("en"));
}

std::optional<QString> nameIn(const TranslationLanguageNames::Row* row, const QString& tag) {
    if (!row) return std::nullopt;
    for (const auto& [code, name] : row->names) {
        if (code == tag) return name;
    }
    return std::nullopt;
}

}  // namespace

TranslationLanguageNames TranslationLanguageNames::parse(const QByteArray& text) {
    const auto document = QJsonDocument::fromJson(text);
    const auto rows = document.object().value(QStringLiteral("rows"));
    // Malformed JSON gives a null document, which fails isObject() here; reading "rows" from it
    // beforehand just yields an undefined value.
    if (!document.isObject() || !rows.isArray()) throw FormatError("Invalid language name table");
    TranslationLanguageNames table;
    for (const auto& value : rows.toArray()) {
        const auto object = value.toObject();
        Row row;
        row.display = object.value(QStringLiteral("display")).toString();
        // Also rejects array elements that are not objects, since toObject() turns those into an
        // empty object with no display key.
        if (row.display.isEmpty()) throw FormatError("Invalid language name table");
        // A row with sameAs never reads its own names, so they stay empty and row() has to follow
        // the reference.
        if (object.contains(QStringLiteral("sameAs"))) {
            row.sameAs = object.value(QStringLiteral("sameAs")).toString();
        } else {
            for (const auto& entry : object.value(QStringLiteral("names")).toArray()) {
                const auto pair = entry.toArray();
                if (pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isString()) {
                    throw FormatError("Invalid language name table");
                }
                row.names.emplace_back(pair.at(0).toString(), pair.at(1).toString());
            }
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

const TranslationLanguageNames::Row* TranslationLanguageNames::row(const QString& display) const {
    for (const auto& candidate : rows) {
        if (candidate.display != display) continue;
        if (!candidate.sameAs) return &candidate;
        // Follows one step only: a target that is itself a reference is skipped, so chains and
        // cycles end in nullptr. The returned row carries the target's display key, not the one
        // asked for.
        for (const auto& target : rows) {
            if (target.display == *candidate.sameAs && !target.sameAs) return &target;
        }
        return nullptr;
    }
    return nullptr;
}

const TranslationLanguageNames& translationLanguageNames() {
    // If opening or parsing throws, the static stays uninitialised and the next call tries again.
    static const TranslationLanguageNames table = [] {
        QFile file(QString::fromUtf8(kTranslationLanguageNamesResource));
        if (!file.open(QIODevice::ReadOnly)) throw StateError("Language name table missing");
        return TranslationLanguageNames::parse(file.readAll());
    }();
    return table;
}

QString translationLocaleTag(const LocaleCode& locale) {
    QStringList parts{locale.language};
    // Empty parts are left out so that no stray hyphen appears: "zh" with no script and country
    // "CN" gives "zh-CN".
    if (!locale.script.isEmpty()) parts << locale.script;
    if (!locale.country.isEmpty()) parts << locale.country;
    return parts.join(QLatin1Char('-'));
}

QString translationLanguageTag(const LocaleCode& locale) {
    const QString tag = translationLocaleTag(locale);
    if (tag == QLatin1String("zh-CN")) return QStringLiteral("zh");
    if (tag == QLatin1String("zh-TW")) return QStringLiteral("zh-Hant");
    if (tag == QLatin1String("pt-BR")) return QStringLiteral("pt");
    return tag;
}

QString translationLanguageName(const QString& tag, const LocaleCode& locale) {
    if (auto name = nameIn(lookupRow(locale), tag)) return *name;
    if (auto name = nameIn(translationLanguageNames().row(QStringLiteral("en")), tag)) return *name;
    // A pair Debian ships whose language the table has no row for (Galician,
    // say): Qt's English name beats a bare code in the pack list.
    const auto language = QLocale::codeToLanguage(tag);
    // Qt reports an unrecognised code as AnyLanguage, which must fall through so that the tag
    // itself is shown.
    if (language != QLocale::AnyLanguage && language != QLocale::C) return QLocale::languageToString(language);
    return tag;
}

QStringList translationSourcesTo(const TranslationCatalogue& catalogue, const LocaleCode& locale) {
    const std::string target = translationLanguageTag(locale).toStdString();
    QStringList sources;
    const auto* row = lookupRow(locale);
    if (!row) return sources;
    for (const auto& entry : row->names) {
        if (catalogue.route({entry.first.toStdString(), target})) sources << entry.first;
    }
    return sources;
}

QStringList filterTranslationSources(const QStringList& tags, const QString& query, const LocaleCode& locale) {
    const QString needle = query.trimmed().toLower();
    // A blank query keeps the whole list.
    if (needle.isEmpty()) return tags;
    QStringList kept;
    for (const auto& tag : tags) {
        // For example, " GER " becomes "ger" and matches "German". A tag without a known name
        // stands in as its own name and can match too.
        if (translationLanguageName(tag, locale).toLower().contains(needle)) kept << tag;
    }
    return kept;
}

}  // namespace ulvox
