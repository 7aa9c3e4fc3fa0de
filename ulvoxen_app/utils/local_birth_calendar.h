// LocalBirthCalendar: the local calendar that the age gate offers beside the
// Gregorian one: the Solar Hijri calendar for Persian and the Buddhist era
// for Thai, with their fixed texts, month names and digits, and conversion
// of calendar days both ways. Also the readers of typed local numbers.
#pragma once

#include <optional>

#include <QDate>
#include <QString>
#include <QStringList>

#include "ulvoxen_app/utils/solar_hijri.h"

namespace ulvox {

struct LocaleCode;

enum class LocalCalendarKind { solarHijri, buddhist };

struct LocalBirthCalendar {
    LocalCalendarKind kind = LocalCalendarKind::solarHijri;
    QString localLabel;
    QString gregorianLabel;
    QString localTooltip;
    QString gregorianTooltip;
    QString localDateTitle;
    QString dayLabel;
    QString monthLabel;
    QString yearLabel;
    QStringList monthNames;
    std::optional<QString> eraLabel;
    bool persianDigits = false;

    // The calendar of a locale: Persian for the language "fa" (with the
    // Afghan month names in "AF"), Thai for "th", else nothing. Codes are
    // compared in their canonical forms.
    static std::optional<LocalBirthCalendar> of(const LocaleCode& locale);

    CalendarTriple fromGregorian(QDate date) const;
    // Nothing for a month outside 1-12, a day below 1 or a day the calendar
    // does not have.
    std::optional<QDate> toGregorian(int year, int month, int day) const;
    QString digits(int number) const;
    // Day, month name, era (when there is one) and year, spaced.
    QString format(QDate date) const;
};

// ASCII digits replaced by Extended Arabic-Indic digits.
QString toPersianDigits(const QString& text);

// A trimmed text of 1 to 6 digits (ASCII, Arabic-Indic, Extended
// Arabic-Indic or Thai) as its number; nothing for anything else.
std::optional<int> parseLocalNumber(const QString& text);

}  // namespace ulvox
