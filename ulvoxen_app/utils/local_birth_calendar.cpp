/*
 * Converts birth dates between the Gregorian and a Persian or Thai calendar and writes them with
 * local month names and digits. Constant tables hold the UTF-16 texts; of() picks a pair by locale
 * and copies it into a LocalBirthCalendar, whose kind then steers both conversions. Solar Hijri
 * arithmetic is left to SolarHijri, while the Buddhist one is a year offset. Typed numbers are
 * read apart from any calendar, by parseLocalNumber.
 */
#include "ulvoxen_app/utils/local_birth_calendar.h"

#include <array>

#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

namespace {

// Buddhist year minus Gregorian year: 2001 becomes 2544. Month and day are the same in both.
constexpr int kBuddhistEraOffset = 543;

// The fixed texts of a local calendar beside its month names; no era label
// where the calendar names no era.
struct BirthCalendarTexts {
    LocalCalendarKind kind;
    const char16_t* localLabel;
    const char16_t* gregorianLabel;
    const char16_t* localTooltip;
    const char16_t* gregorianTooltip;
    const char16_t* localDateTitle;
    const char16_t* dayLabel;
    const char16_t* monthLabel;
    const char16_t* yearLabel;
    const char16_t* eraLabel;
    bool persianDigits;
};

using BirthCalendarMonths = std::array<const char16_t*, 12>;

// The initialisers are positional, so a field added to or moved in BirthCalendarTexts must be
// followed here and in the Thai table.
constexpr BirthCalendarTexts kBirthCalendarPersian{
    LocalCalendarKind::solarHijri, u"هجری شمسی", u"میلادی", u"تقویم هجری شمسی", u"تقویم میلادی",
    u"تاریخ تولد (هجری شمسی)", u"روز", u"ماه", u"سال", nullptr, true};
constexpr BirthCalendarMonths kBirthCalendarIranianMonths{u"فروردین", u"اردیبهشت", u"خرداد", u"تیر",
                                                          u"مرداد", u"شهریور", u"مهر", u"آبان",
                                                          u"آذر", u"دی", u"بهمن", u"اسفند"};
constexpr BirthCalendarMonths kBirthCalendarAfghanMonths{u"حمل", u"ثور", u"جوزا", u"سرطان", u"اسد", u"سنبلهٔ",
                                                         u"میزان", u"عقرب", u"قوس", u"جدی", u"دلو", u"حوت"};

constexpr BirthCalendarTexts kBirthCalendarThai{
    LocalCalendarKind::buddhist, u"พ.ศ.", u"ค.ศ.", u"ปฏิทินพุทธ", u"ปฏิทินเกรกอเรียน", u"วันเกิด (พ.ศ.)",
    u"วัน", u"เดือน", u"ปี", u"พ.ศ.", false};
constexpr BirthCalendarMonths kBirthCalendarThaiMonths{u"มกราคม", u"กุมภาพันธ์", u"มีนาคม", u"เมษายน",
                                                       u"พฤษภาคม", u"มิถุนายน", u"กรกฎาคม", u"สิงหาคม",
                                                       u"กันยายน", u"ตุลาคม", u"พฤศจิกายน", u"ธันวาคม"};

LocalBirthCalendar birthCalendarOf(const BirthCalendarTexts& texts, const BirthCalendarMonths& months) {
    LocalBirthCalendar calendar;
    calendar.kind = texts.kind;
    calendar.localLabel = QString::fromUtf16(texts.localLabel);
    calendar.gregorianLabel = QString::fromUtf16(texts.gregorianLabel);
    calendar.localTooltip = QString::fromUtf16(texts.localTooltip);
    calendar.gregorianTooltip = QString::fromUtf16(texts.gregorianTooltip);
    calendar.localDateTitle = QString::fromUtf16(texts.localDateTitle);
    calendar.dayLabel = QString::fromUtf16(texts.dayLabel);
    calendar.monthLabel = QString::fromUtf16(texts.monthLabel);
    calendar.yearLabel = QString::fromUtf16(texts.yearLabel);
    for (const auto* month : months) calendar.monthNames.append(QString::fromUtf16(month));
    // A null label leaves eraLabel without a value, and format() then writes no era part.
    if (texts.eraLabel) calendar.eraLabel = QString::fromUtf16(texts.eraLabel);
    calendar.persianDigits = texts.persianDigits;
    return calendar;
}

// The value of a digit of the four accepted digit sets, or -1.
int localDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= 0x0660 && c <= 0x0669) return c - 0x0660;
    if (c >= 0x06F0 && c <= 0x06F9) return c - 0x06F0;
    if (c >= 0x0E50 && c <= 0x0E59) return c - 0x0E50;
    return -1;
}

}  // namespace

std::optional<LocalBirthCalendar> LocalBirthCalendar::of(const LocaleCode& locale) {
    const LocaleCode canonical = locale.replaced();
    if (canonical.language == u"fa"_qs) {
        const bool afghan = canonical.country == u"AF"_qs;
        return birthCalendarOf(kBirthCalendarPersian,
                               afghan ? kBirthCalendarAfghanMonths : kBirthCalendarIranianMonths);
    }
    if (canonical.language == u"th"_qs) return birthCalendarOf(kBirthCalendarThai, kBirthCalendarThaiMonths);
    return std::nullopt;
}

// An invalid QDate has 0 for year, month and day, so callers must pass a valid one.
CalendarTriple LocalBirthCalendar::fromGregorian(QDate date) const {
    if (kind == LocalCalendarKind::solarHijri) return SolarHijri::fromGregorian(date.year(), date.month(), date.day());
    return {date.year() + kBuddhistEraOffset, date.month(), date.day()};
}

std::optional<QDate> LocalBirthCalendar::toGregorian(int year, int month, int day) const {
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    if (kind == LocalCalendarKind::solarHijri) {
        if (!SolarHijri::isValid(year, month, day)) return std::nullopt;
        const auto gregorian = SolarHijri::toGregorian(year, month, day);
        return QDate(gregorian.year, gregorian.month, gregorian.day);
    }
    const QDate date(year - kBuddhistEraOffset, month, day);
    // 29 February 2543 gives 2000, a leap year, and is accepted; 29 February 2544 gives 2001 and
    // is refused. Year 543 would give 0, which QDate does not have.
    if (!date.isValid() || date.month() != month || date.day() != day) return std::nullopt;
    return date;
}

QString LocalBirthCalendar::digits(int number) const {
    const QString text = QString::number(number);
    return persianDigits ? toPersianDigits(text) : text;
}

QString LocalBirthCalendar::format(QDate date) const {
    const auto local = fromGregorian(date);
    // Month numbers start at 1 and the list at 0; value() gives an empty string outside the list.
    // For Thai, 3 February 2001 has the parts 3, the second month name, the era label and 2544.
    QStringList parts{digits(local.day), monthNames.value(local.month - 1)};
    if (eraLabel) parts.append(*eraLabel);
    parts.append(digits(local.year));
    return parts.join(u' ');
}

QString toPersianDigits(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        // 1728 is the distance from U+0030 to U+06F0: 5 is U+0035 and becomes U+06F5. Other
        // characters, a minus sign included, stay as they are.
        if (c >= u'0' && c <= u'9') c = QChar(static_cast<char16_t>(c.unicode() + 1728));
    }
    return out;
}

std::optional<int> parseLocalNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    // The limit of six keeps the value at 999,999 or less, so the sum below cannot overflow an
    // int. size() counts UTF-16 units, and a digit of the accepted sets is one unit.
    if (trimmed.isEmpty() || trimmed.size() > 6) return std::nullopt;
    int value = 0;
    for (const QChar c : trimmed) {
        const int digit = localDigitValue(c.unicode());
        if (digit < 0) return std::nullopt;
        // Digits are read one by one, so the sets may be mixed and leading zeros vanish: 03 gives
        // 0, then 3.
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace ulvox
