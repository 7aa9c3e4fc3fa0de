// Date formatting for the four application locales that ICU's data and the
// toolkit do not serve as the application wants (mg, pa_Arab, ceb, jv): their
// own date symbols and a pattern per skeleton, registered once per process,
// and a formatter of those LDML patterns. Every other locale formats through
// ICU. Number symbols of the four come from the catalogue's locale table
// (mg from en, pa_Arab from ur, ceb from fil, jv from id).
#pragma once

#include <optional>
#include <string_view>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace ulvox {

struct LocaleCode;

struct FallbackDateSymbols {
    QStringList eras;
    QStringList eraNames;
    QStringList months;
    QStringList shortMonths;
    QStringList narrowMonths;
    QStringList weekdays;  // Sunday first
    QStringList shortWeekdays;
    QStringList narrowWeekdays;
    QStringList shortQuarters;
    QStringList quarters;
    QStringList dayPeriods;  // AM, PM
    int firstDayOfWeek = 6;  // 0 is Monday
};

struct FallbackDateFormatting {
    FallbackDateSymbols symbols;
    // Skeleton to pattern; a skeleton the locale has no pattern for is absent.
    QList<std::pair<QString, QString>> patterns;

    std::optional<QString> pattern(QStringView skeleton) const;
};

// Registers the formatting of a locale name, replacing an earlier one.
void registerDateFormatting(const QString& localeName, FallbackDateFormatting formatting);
// The registered formatting of a locale name, or nothing.
std::optional<FallbackDateFormatting> registeredDateFormatting(const QString& localeName);

// Registers the formatting of mg, pa_Arab, ceb and jv; only the first call
// of the process does anything.
void ensureFallbackFormatting();

// The LDML pattern written with the symbols, in the date-time's own zone.
QString formatDatePattern(const FallbackDateSymbols& symbols, QStringView pattern, const QDateTime& when);

// The date-time written after the skeleton in the application locale: the
// registered formatting for the four fallback locales, ICU for the others.
// Nothing when a fallback locale has no pattern for the skeleton.
std::optional<QString> formatDateSkeleton(const LocaleCode& locale, QStringView skeleton, const QDateTime& when);

// The first day of the week of the application locale, 0 for Monday.
int firstDayOfWeek(const LocaleCode& locale);

}  // namespace ulvox
