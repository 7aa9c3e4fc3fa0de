/*
 * Writes and reads birth dates in a locale's short numeric form, with ICU doing the formatting and
 * the first attempt at parsing. The order of day, month and year is not stored anywhere: it is
 * found by formatting a sample date and seeing where its numbers land. Typed text goes to ICU
 * first; what ICU cannot read is turned into ASCII digits and split by hand in that order. Both
 * paths insist on a four-digit year, and a date split by hand must also survive a trip through the
 * formatter.
 */
#include "ulvoxen_app/utils/birth_date_calendar_delegate.h"

#include <array>
#include <vector>

#include <QRegularExpression>

#include <unicode/calendar.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "ulvoxen_app/utils/local_birth_calendar.h"

namespace ulvox {

namespace {

// The values index the seen array in birthOrder, so they must stay consecutive from zero.
enum class BirthField { day, month, year };
using BirthOrder = std::array<BirthField, 3>;

// Day, month and year are three different numbers, so each one found in the formatted text names
// its field.
const QDate kBirthSample(2001, 2, 3);

// The length is passed because an ICU buffer need not end in a null character.
QString icuToQString(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

icu::UnicodeString qToIcuString(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
}

class IcuCompactDateFormat final : public CompactDateFormat {
public:
    explicit IcuCompactDateFormat(std::string_view localeName) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale(std::string(localeName).c_str());
        // Forces Gregorian years even where the locale defaults to another calendar, such as the
        // Buddhist one for Thai.
        locale.setKeywordValue("calendar", "gregorian", status);
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        // The generator is used only after a success status, since createInstance may return null
        // on failure.
        const icu::UnicodeString pattern =
            U_SUCCESS(status) ? generator->getBestPattern(icu::UnicodeString(u"yMd"), status) : icu::UnicodeString();
        m_format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        // Formatting, parsing and reading fields back all use GMT. With mixed zones, midnight at
        // UTC+2 would be 22:00 of the previous day in GMT and the date would shift.
        m_format->setTimeZone(*icu::TimeZone::getGMT());
        // A lenient parser would roll 31 February over into March instead of failing.
        m_format->setLenient(false);
        icu::DecimalFormatSymbols symbols(locale, status);
        for (int i = 0; i < 10; ++i) {
            m_digits[static_cast<std::size_t>(i)] = icuToQString(symbols.getConstDigitSymbol(i));
        }
    }

    QString format(QDate date) const override {
        UErrorCode status = U_ZERO_ERROR;
        // The calendar takes ownership of the zone, so it gets a clone and not ICU's shared GMT
        // object.
        icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
        calendar.clear();
        // ICU counts months from 0, hence the subtraction here and the addition in parse.
        calendar.set(date.year(), date.month() - 1, date.day(), 12, 0, 0);
        const UDate when = calendar.getTime(status);
        icu::UnicodeString written;
        m_format->format(when, written);
        return icuToQString(written);
    }

    std::optional<QDate> parse(const QString& text) const override {
        const icu::UnicodeString source = qToIcuString(text);
        icu::ParsePosition position(0);
        const UDate when = m_format->parse(source, position);
        // ICU stops quietly at the first character it cannot use, so the whole text must be
        // consumed or trailing characters would pass.
        if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
        calendar.setTime(when, status);
        const QDate date(calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status) + 1,
                         calendar.get(UCAL_DATE, status));
        if (U_FAILURE(status) || !date.isValid()) return std::nullopt;
        return date;
    }

    QString digit(int value) const override { return m_digits.at(static_cast<std::size_t>(value)); }

private:
    std::unique_ptr<icu::SimpleDateFormat> m_format;
    std::array<QString, 10> m_digits;
};

// Local digits as ASCII digits, and the direction marks dropped.
QString birthNumbers(const QString& text, const CompactDateFormat& format) {
    std::array<QString, 10> localized;
    for (int i = 0; i < 10; ++i) localized[static_cast<std::size_t>(i)] = format.digit(i);
    QString out;
    for (const QChar c : text) {
        const QString single(c);
        // The space check keeps blanks as separators, whatever parseLocalNumber returns for them.
        if (const auto value = parseLocalNumber(single); value && !c.isSpace()) {
            out.append(QChar(u'0' + *value));
            continue;
        }
        // Digits not recognised above are looked up among the format's own; the index found is the
        // digit's value.
        const auto match = std::find(localized.begin(), localized.end(), single);
        if (match != localized.end()) {
            out.append(QChar(static_cast<char16_t>(u'0' + (match - localized.begin()))));
            continue;
        }
        out.append(c);
    }
    out.remove(QChar(0x200E));
    out.remove(QChar(0x200F));
    out.remove(QChar(0x061C));
    return out;
}

QStringList asciiDigitRuns(const QString& text) {
    static const QRegularExpression runs(u"[0-9]+"_qs);
    QStringList found;
    for (auto it = runs.globalMatch(text); it.hasNext();) found.append(it.next().captured());
    return found;
}

// Month-first text such as 2/3/2001 yields the runs 2, 3 and 2001, so the order is month, day,
// year. A year written as 01 matches no field and gives no order. Three runs without a repeat mean
// that each field occurs exactly once, which birthPosition relies on for a valid index.
std::optional<BirthOrder> birthOrder(const CompactDateFormat& format) {
    const QStringList runs = asciiDigitRuns(birthNumbers(format.format(kBirthSample), format));
    if (runs.size() != 3) return std::nullopt;
    BirthOrder order{};
    std::array<bool, 3> seen{};
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const int number = runs[i].toInt();
        BirthField field;
        if (number == 3) {
            field = BirthField::day;
        } else if (number == 2) {
            field = BirthField::month;
        } else if (number == 2001) {
            field = BirthField::year;
        } else {
            return std::nullopt;
        }
        if (seen[static_cast<std::size_t>(field)]) return std::nullopt;
        seen[static_cast<std::size_t>(field)] = true;
        order[static_cast<std::size_t>(i)] = field;
    }
    return order;
}

std::size_t birthPosition(const BirthOrder& order, BirthField field) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), field) - order.begin());
}

bool birthGregorianLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, otherwise at() throws. February 1900 has 28 days and February 2000
// has 29.
int birthMonthLength(int year, int month) {
    static constexpr std::array<int, 12> kLengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && birthGregorianLeap(year)) return 29;
    return kLengths.at(static_cast<std::size_t>(month - 1));
}

}  // namespace

std::unique_ptr<CompactDateFormat> CompactDateFormat::forLocale(std::string_view localeName) {
    return std::make_unique<IcuCompactDateFormat>(localeName);
}

std::optional<BirthDateCalendarDelegate::Examples> BirthDateCalendarDelegate::examples(const CompactDateFormat& format) {
    const auto order = birthOrder(format);
    if (!order) return std::nullopt;
    QString input;
    for (const BirthField field : *order) {
        // Zero-padded parts without separators make eight digits, a form parseCompactDate accepts:
        // 02032001 for a month-first locale, in local digits.
        const QString part = field == BirthField::day ? u"03"_qs : field == BirthField::month ? u"02"_qs : u"2001"_qs;
        for (const QChar c : part) input += format.digit(c.digitValue());
    }
    return Examples{input, format.format(kBirthSample)};
}

std::optional<QDate> BirthDateCalendarDelegate::parseCompactDate(const QString& text, const CompactDateFormat& format) {
    const std::optional<QDate> toolkit = format.parse(text);
    const QString normalized = birthNumbers(text, format).trimmed();
    const auto localeOrder = birthOrder(format);
    if (!localeOrder) return std::nullopt;
    // ICU may accept a shortened year, so the typed year run must have four digits and equal the
    // parsed year. A date failing this is refused without trying the manual path.
    if (toolkit) {
        const QStringList runs = asciiDigitRuns(normalized);
        if (runs.size() != 3) return std::nullopt;
        const QString& year = runs[static_cast<qsizetype>(birthPosition(*localeOrder, BirthField::year))];
        if (year.size() != 4 || year.toInt() != toolkit->year()) return std::nullopt;
        return toolkit;
    }
    static const QRegularExpression allowed(u"^[0-9\\s./-]*$"_qs);
    static const QRegularExpression eightDigits(u"^[0-9]{8}$"_qs);
    static const QRegularExpression isoLike(u"^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}$"_qs);
    static const QRegularExpression separators(u"[\\s./-]+"_qs);
    if (!allowed.match(normalized).hasMatch()) return std::nullopt;
    BirthOrder order = *localeOrder;
    std::array<QString, 3> parts;
    // Without separators only the widths tell the fields apart: in day-first order 03022001 splits
    // into 03, 02 and 2001.
    if (eightDigits.match(normalized).hasMatch()) {
        qsizetype offset = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const qsizetype length = order[i] == BirthField::year ? 4 : 2;
            parts[i] = normalized.mid(offset, length);
            offset += length;
        }
    } else {
        const QStringList split = normalized.split(separators, Qt::SkipEmptyParts);
        if (split.size() != 3) return std::nullopt;
        // A leading four-digit year with hyphens overrides the locale: 2001-02-03 is 3 February
        // even where the month comes first. With slashes the locale's order still applies.
        if (isoLike.match(normalized).hasMatch()) order = {BirthField::year, BirthField::month, BirthField::day};
        for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = split[static_cast<qsizetype>(i)];
    }
    const QString& yearText = parts[birthPosition(order, BirthField::year)];
    if (yearText.size() != 4) return std::nullopt;
    const int year = yearText.toInt();
    const int month = parts[birthPosition(order, BirthField::month)].toInt();
    const int day = parts[birthPosition(order, BirthField::day)].toInt();
    // The month range is tested before birthMonthLength is called, as that call throws outside it.
    // A number too long for int converts to 0 and is refused here too.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > birthMonthLength(year, month)) return std::nullopt;
    // The round trip catches dates that pass the arithmetic but do not exist for ICU, such as 10
    // October 1582, skipped in its change from the Julian to the Gregorian calendar.
    const std::optional<QDate> back = format.parse(format.format(QDate(year, month, day)));
    if (!back || back->year() != year || back->month() != month || back->day() != day) return std::nullopt;
    return back;
}

}  // namespace ulvox
