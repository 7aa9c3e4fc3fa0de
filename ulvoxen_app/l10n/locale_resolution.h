// Which application locale serves a user's preferred locales, the catalogue
// for code without a screen at hand, and the related locale whose toolkit
// texts stand in for the four locales the platform does not know (mg, ceb,
// jv, pa_Arab). The 47 application locales and the language aliases are
// data: a locale whose catalogue file lands becomes resolvable without code
// changes, since resolution runs against the locales that have texts.
#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QStringView>
#include <Qt>

#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

class AppLocalizations;

struct LanguageAlias {
    const char16_t* source;
    const char16_t* target;
};

// "tl" to "fil", "no" to "nb", "nn" to "nb", in the order they are tried.
const QList<LanguageAlias>& languageAliases();

// The 47 application locales in the order the application offers them.
QList<LocaleCode> appLocales();

// The application locale for the preferred locales (English when there are
// none or nothing matches), chosen among the supported locales.
LocaleCode resolveAppLocale(const QList<LocaleCode>& preferred, const QList<LocaleCode>& supported);

// The locale whose toolkit texts serve the locale (mg: fr, ceb: fil, jv: id,
// pa with the script Arab: ur), or nothing.
std::optional<LocaleCode> systemFallbackLocale(const LocaleCode& locale);

// What the device prefers: its ordered locales and whether it always uses
// the 24-hour clock. Injected so tests choose; the default reads Qt's UI
// languages and the environment.
class PreferredLocaleSource {
public:
    virtual ~PreferredLocaleSource() = default;
    virtual QList<LocaleCode> preferredLocales() const = 0;
    virtual bool alwaysUse24HourFormat() const = 0;

    // The process-wide source; the system's until a test sets another.
    static std::shared_ptr<const PreferredLocaleSource> current();
    // Replaces the process-wide source (nullptr restores the system's).
    static void setCurrent(std::shared_ptr<const PreferredLocaleSource> source);
};

// The system's preferred locales: LANGUAGE's list when set, then Qt's UI
// languages; 24-hour when the locale's short time pattern has no AM/PM.
class SystemPreferredLocales final : public PreferredLocaleSource {
public:
    QList<LocaleCode> preferredLocales() const override;
    bool alwaysUse24HourFormat() const override;
};

// The writing direction of a catalogue locale's script, by its canonical
// name: right to left for the Arabic scripts and Hebrew (ar, fa, he, ur,
// pa_Arab), left to right for every other name.
Qt::LayoutDirection catalogueLayoutDirection(QStringView localeName);

// The catalogue of the given locale, or of the device's preferred locales,
// resolved against the locales that have texts.
AppLocalizations systemLocalizations(const std::optional<LocaleCode>& locale = std::nullopt);

}  // namespace ulvox
