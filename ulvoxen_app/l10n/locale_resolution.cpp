/*
 * Chooses the application locale for a user's ordered preferences and opens the matching
 * catalogue. systemLocalizations takes a given locale or asks the current PreferredLocaleSource,
 * and resolveAppLocale then weighs those preferences against the supported locales. Locales are
 * compared in replaced form, so both sides use the same codes. The one changeable state is the
 * process-wide source, which is read and swapped under a mutex.
 */
#include "ulvoxen_app/l10n/locale_resolution.h"

#include <mutex>

#include <QHash>
#include <QLocale>
#include <QStringList>

#include <unicode/locid.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// The views carry their own length and need not end in a zero, so the size is passed along.
QString resolutionText(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Both separators stay even when a part is empty, so a script cannot be mistaken for a country:
// "pt__BR" against "pa_Arab_".
QString resolutionFullKey(const LocaleCode& locale) { return locale.language + u'_' + locale.script + u'_' + locale.country; }

// An empty script means that the row applies whatever the script is. The strings must end in a
// zero, because QString::fromUtf16 is called on them without a length.
struct FallbackRow {
    const char16_t* language;
    const char16_t* script;
    const char16_t* fallback;
};

// mg, ceb, jv and Punjabi in Arabic script, with the locales whose toolkit
// texts they borrow.
constexpr FallbackRow kToolkitFallbacks[] = {
    {u"mg", u"", u"fr"},
    {u"ceb", u"", u"fil"},
    {u"jv", u"", u"id"},
    {u"pa", u"Arab", u"ur"},
};

std::mutex& preferredSourceMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold preferredSourceMutex() for as long as they use the returned reference. The
// slot starts with the system's source and setCurrent never leaves it null.
std::shared_ptr<const PreferredLocaleSource>& preferredSourceSlot() {
    static std::shared_ptr<const PreferredLocaleSource> source = std::make_shared<SystemPreferredLocales>();
    return source;
}

}  // namespace

const QList<LanguageAlias>& languageAliases() {
    static const QList<LanguageAlias> aliases{{u"tl", u"fil"}, {u"no", u"nb"}, {u"nn", u"nb"}};
    return aliases;
}

QList<LocaleCode> appLocales() {
    QList<LocaleCode> locales;
    for (const auto& locale : l10n::catalogueLocales()) {
        locales.append(
            {resolutionText(locale.language), resolutionText(locale.script), resolutionText(locale.country)});
    }
    return locales;
}

// Works in three steps: build the candidates with English in front, rewrite the user's locales to
// codes the candidates know, then match them in order of preference. The result is always one of
// the candidates, in replaced form, and English is among them even when supported does not list
// it.
LocaleCode resolveAppLocale(const QList<LocaleCode>& preferred, const QList<LocaleCode>& supported) {
    const LocaleCode english{u"en"_qs, {}, {}};
    QList<LocaleCode> candidates;
    for (const auto& locale : supported) {
        if (locale.replaced() == english) candidates.append(english);
    }
    // This keeps the list non-empty, which both uses of candidates.front() below rely on.
    if (candidates.isEmpty()) candidates.append(english);
    for (const auto& locale : supported) {
        const LocaleCode canonical = locale.replaced();
        if (!(canonical == english)) candidates.append(canonical);
    }

    const auto hasLanguage = [&](const QString& language) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const LocaleCode& candidate) { return candidate.language == language; });
    };
    // An alias is active only when its target is offered and its source is not. With "nb"
    // supported and "no" missing, "no" is read as "nb"; once "no" has its own texts, the alias
    // drops out by itself.
    QList<LanguageAlias> active;
    for (const auto& alias : languageAliases()) {
        if (hasLanguage(QString::fromUtf16(alias.target)) && !hasLanguage(QString::fromUtf16(alias.source))) {
            active.append(alias);
        }
    }
    const bool punjabiArabic = std::any_of(candidates.begin(), candidates.end(), [](const LocaleCode& candidate) {
        return candidate.language == u"pa"_qs && candidate.script == u"Arab"_qs;
    });

    QList<LocaleCode> rewritten;
    for (const auto& locale : preferred) {
        LocaleCode code = locale.replaced();
        // "pa_PK" without a script is read as "pa_Arab_PK", because a plain language match could
        // otherwise give the other Punjabi script. This is done only when "pa" with Arab is a
        // candidate, and an explicit script is left as it is.
        if (punjabiArabic && code.language == u"pa"_qs && code.script.isEmpty() && code.country == u"PK"_qs) {
            code.script = u"Arab"_qs;
        } else {
            for (const auto& alias : active) {
                if (code.language == QString::fromUtf16(alias.source)) {
                    code.language = QString::fromUtf16(alias.target);
                    // At most one alias is applied to a locale, so the target of one alias is
                    // never rewritten by another.
                    break;
                }
            }
        }
        rewritten.append(code);
    }
    if (rewritten.isEmpty()) return candidates.front();

    // The first three maps keep the last candidate for a key, while byLanguage and byCountry keep
    // the first. The order of supported therefore decides which locale answers for a bare language
    // or country.
    QHash<QString, LocaleCode> byFullKey;
    QHash<QString, LocaleCode> byLanguageAndCountry;
    QHash<QString, LocaleCode> byLanguageAndScript;
    QHash<QString, LocaleCode> byLanguage;
    QHash<QString, LocaleCode> byCountry;
    for (const auto& candidate : candidates) {
        byFullKey.insert(resolutionFullKey(candidate), candidate);
        byLanguageAndScript.insert(candidate.language + u'_' + candidate.script, candidate);
        byLanguageAndCountry.insert(candidate.language + u'_' + candidate.country, candidate);
        if (!byLanguage.contains(candidate.language)) byLanguage.insert(candidate.language, candidate);
        if (!candidate.country.isEmpty() && !byCountry.contains(candidate.country)) {
            byCountry.insert(candidate.country, candidate);
        }
    }
    std::optional<LocaleCode> languageMatch;
    std::optional<LocaleCode> countryMatch;
    // For each preference the most specific match is tried first: the full key, then language with
    // script, then language with country. These return at once, while matches by language or
    // country alone may be held back for a better one.
    for (qsizetype i = 0; i < rewritten.size(); ++i) {
        const LocaleCode& user = rewritten[i];
        if (const auto it = byFullKey.constFind(resolutionFullKey(user)); it != byFullKey.cend()) return *it;
        if (!user.script.isEmpty()) {
            if (const auto it = byLanguageAndScript.constFind(user.language + u'_' + user.script);
                it != byLanguageAndScript.cend()) {
                return *it;
            }
        }
        if (!user.country.isEmpty()) {
            if (const auto it = byLanguageAndCountry.constFind(user.language + u'_' + user.country);
                it != byLanguageAndCountry.cend()) {
                return *it;
            }
        }
        // A language match held from an earlier preference wins here, after the current preference
        // has failed to match more exactly.
        if (languageMatch) return *languageMatch;
        if (const auto it = byLanguage.constFind(user.language); it != byLanguage.cend()) {
            languageMatch = *it;
            // When the next preference has the same language it may fit better, so the first match
            // waits. With "pt" and "pt_BR" supported, the preferences "pt_AO", "pt_BR" first hold
            // "pt" and then return "pt_BR"; "de_AT", "fr" returns "de" at once.
            const bool nextSameLanguage = i + 1 < rewritten.size() && rewritten[i + 1].language == user.language;
            if (i == 0 && !nextSameLanguage) return *languageMatch;
        }
        // Only the first country match is remembered, and it counts only if no preference matches
        // by language.
        if (!countryMatch && !user.country.isEmpty()) {
            if (const auto it = byCountry.constFind(user.country); it != byCountry.cend()) countryMatch = *it;
        }
    }
    if (languageMatch) return *languageMatch;
    if (countryMatch) return *countryMatch;
    return candidates.front();
}

std::optional<LocaleCode> systemFallbackLocale(const LocaleCode& locale) {
    // Replacing first lets deprecated codes find their row: "jw" becomes "jv" and yields "id".
    const LocaleCode canonical = locale.replaced();
    for (const auto& row : kToolkitFallbacks) {
        if (canonical.language != QString::fromUtf16(row.language)) continue;
        const QString script = QString::fromUtf16(row.script);
        // Punjabi without the script Arab is skipped here and ends as nothing.
        if (!script.isEmpty() && canonical.script != script) continue;
        return LocaleCode{QString::fromUtf16(row.fallback), {}, {}};
    }
    return std::nullopt;
}

// Returns a shared copy of the pointer, so a caller can go on using its source after another
// thread has called setCurrent.
std::shared_ptr<const PreferredLocaleSource> PreferredLocaleSource::current() {
    const std::lock_guard lock(preferredSourceMutex());
    return preferredSourceSlot();
}

void PreferredLocaleSource::setCurrent(std::shared_ptr<const PreferredLocaleSource> source) {
    const std::lock_guard lock(preferredSourceMutex());
    preferredSourceSlot() = source ? std::move(source) : std::make_shared<SystemPreferredLocales>();
}

QList<LocaleCode> SystemPreferredLocales::preferredLocales() const {
    QList<LocaleCode> locales;
    // LANGUAGE is the GNU ordered list ("de_AT:de:en"); Qt's UI languages
    // follow LC_ALL, LC_MESSAGES and LANG.
    const QString language = qEnvironmentVariable("LANGUAGE");
    for (const auto& part : language.split(u':', Qt::SkipEmptyParts)) {
        // The encoding and the modifier are cut off before parsing: "de_AT.UTF-8@euro" becomes
        // "de_AT". Entries for "C" and "POSIX" name no language and are dropped.
        const QString name = part.section(u'.', 0, 0).section(u'@', 0, 0);
        if (!name.isEmpty() && name != u"C"_qs && name != u"POSIX"_qs) locales.append(LocaleCode::parse(name));
    }
    for (const auto& name : QLocale::system().uiLanguages()) {
        const LocaleCode code = LocaleCode::parse(name);
        // Locales already taken from LANGUAGE are not added again, so they keep their earlier,
        // higher place.
        if (!code.language.isEmpty() && code.language != u"C"_qs && !locales.contains(code)) locales.append(code);
    }
    return locales;
}

bool SystemPreferredLocales::alwaysUse24HourFormat() const {
    const QString pattern = QLocale::system().timeFormat(QLocale::ShortFormat);
    // Qt writes the AM/PM marker as "AP", "ap" or similar, so the letter "a" in either case
    // reveals it: "h:mm AP" gives false, "HH:mm" gives true.
    return !pattern.contains(u'a', Qt::CaseInsensitive);
}

Qt::LayoutDirection catalogueLayoutDirection(QStringView localeName) {
    // ICU completes the script from the likely subtags ("ur" is Arabic,
    // "pa" Gurmukhi, "pa_Arab" Arabic) and knows its direction.
    const icu::Locale locale(localeName.toString().toStdString().c_str());
    return locale.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

AppLocalizations systemLocalizations(const std::optional<LocaleCode>& locale) {
    ensureFallbackFormatting();
    // A given locale is the mounted screens' catalogue locale, already
    // resolved: its texts are read by that name, so that a page shows a file
    // still being written (which the resolution does not offer) when a test
    // mounts it so. Any other name resolves as the device's locales do.
    if (locale) {
        // Only an ArgumentError leads on to the resolution below; any other exception reaches the
        // caller.
        try {
            return AppLocalizations::forLocaleName(locale->toString());
        } catch (const ArgumentError&) {
        }
    }
    // A given locale is the only preference, so when nothing matches it the result is English and
    // not the device's choice.
    const QList<LocaleCode> preferred =
        locale ? QList<LocaleCode>{*locale} : PreferredLocaleSource::current()->preferredLocales();
    return lookupAppLocalizations(resolveAppLocale(preferred, AppLocalizations::supportedLocales()));
}

}  // namespace ulvox
