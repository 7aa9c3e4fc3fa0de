#include "ulvoxen_app/utils/local_birth_calendar.h"

#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

namespace {

constexpr int kBuddhistEraOffset = 543;

LocalBirthCalendar persianBirthCalendar(bool afghan) {
    LocalBirthCalendar calendar;
    calendar.kind = LocalCalendarKind::solarHijri;
    calendar.localLabel = u"هجری شمسی"_qs;
    calendar.gregorianLabel = u"میلادی"_qs;
    calendar.localTooltip = u"تقویم هجری شمسی"_qs;
    calendar.gregorianTooltip = u"تقویم میلادی"_qs;
    calendar.localDateTitle = u"تاریخ تولد (هجری شمسی)"_qs;
    calendar.dayLabel = u"روز"_qs;
    calendar.monthLabel = u"ماه"_qs;
    calendar.yearLabel = u"سال"_qs;
    calendar.monthNames = afghan ? QStringList{u"حمل"_qs,  u"ثور"_qs,  u"جوزا"_qs, u"سرطان"_qs,
                                               u"اسد"_qs,  u"سنبلهٔ"_qs, u"میزان"_qs, u"عقرب"_qs,
                                               u"قوس"_qs,  u"جدی"_qs,  u"دلو"_qs,  u"حوت"_qs}
                                 : QStringList{u"فروردین"_qs, u"اردیبهشت"_qs, u"خرداد"_qs, u"تیر"_qs,
                                               u"مرداد"_qs,   u"شهریور"_qs,   u"مهر"_qs,   u"آبان"_qs,
                                               u"آذر"_qs,     u"دی"_qs,       u"بهمن"_qs,  u"اسفند"_qs};
    calendar.persianDigits = true;
    return calendar;
}

LocalBirthCalendar thaiBirthCalendar() {
    LocalBirthCalendar calendar;
    calendar.kind = LocalCalendarKind::buddhist;
    calendar.localLabel = u"พ.ศ."_qs;
    calendar.gregorianLabel = u"ค.ศ."_qs;
    calendar.localTooltip = u"ปฏิทินพุทธ"_qs;
    calendar.gregorianTooltip = u"ปฏิทินเกรกอเรียน"_qs;
    calendar.localDateTitle = u"วันเกิด (พ.ศ.)"_qs;
    calendar.dayLabel = u"วัน"_qs;
    calendar.monthLabel = u"เดือน"_qs;
    calendar.yearLabel = u"ปี"_qs;
    calendar.monthNames = QStringList{u"มกราคม"_qs,  u"กุมภาพันธ์"_qs, u"มีนาคม"_qs,    u"เมษายน"_qs,
                                      u"พฤษภาคม"_qs, u"มิถุนายน"_qs,  u"กรกฎาคม"_qs,  u"สิงหาคม"_qs,
                                      u"กันยายน"_qs,  u"ตุลาคม"_qs,    u"พฤศจิกายน"_qs, u"ธันวาคม"_qs};
    calendar.eraLabel = u"พ.ศ."_qs;
    calendar.persianDigits = false;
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
    if (canonical.language == u"fa"_qs) return persianBirthCalendar(canonical.country == u"AF"_qs);
    if (canonical.language == u"th"_qs) return thaiBirthCalendar();
    return std::nullopt;
}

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
    if (!date.isValid() || date.month() != month || date.day() != day) return std::nullopt;
    return date;
}

QString LocalBirthCalendar::digits(int number) const {
    const QString text = QString::number(number);
    return persianDigits ? toPersianDigits(text) : text;
}

QString LocalBirthCalendar::format(QDate date) const {
    const auto local = fromGregorian(date);
    QStringList parts{digits(local.day), monthNames.value(local.month - 1)};
    if (eraLabel) parts.append(*eraLabel);
    parts.append(digits(local.year));
    return parts.join(u' ');
}

QString toPersianDigits(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= u'0' && c <= u'9') c = QChar(static_cast<char16_t>(c.unicode() + 1728));
    }
    return out;
}

std::optional<int> parseLocalNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 6) return std::nullopt;
    int value = 0;
    for (const QChar c : trimmed) {
        const int digit = localDigitValue(c.unicode());
        if (digit < 0) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace ulvox
