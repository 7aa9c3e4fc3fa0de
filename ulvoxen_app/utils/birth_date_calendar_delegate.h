// BirthDateCalendarDelegate: what the Gregorian birth-date field accepts on
// top of the locale's own compact date form: eight digits typed in the
// locale's field order (03022001), the fields with ".", "/" or "-" between
// them, or an ISO-like 2001-2-3, in any of the digit sets people type.
// CompactDateFormat is the locale's compact (year, month, day) date form as
// the date picker writes and reads it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <QDate>
#include <QString>

namespace ulvox {

class CompactDateFormat {
public:
    virtual ~CompactDateFormat() = default;
    virtual QString format(QDate date) const = 0;
    // The date the whole text writes in this form, or nothing.
    virtual std::optional<QDate> parse(const QString& text) const = 0;
    // The locale's written form of a decimal digit 0 to 9.
    virtual QString digit(int value) const = 0;

    // ICU's Gregorian "yMd" form of a locale ("en_US", "de", "fa_IR"),
    // parsed strictly.
    static std::unique_ptr<CompactDateFormat> forLocale(std::string_view localeName);
};

class BirthDateCalendarDelegate {
public:
    struct Examples {
        QString input;      // 03, 02 and 2001 in the locale's order and digits
        QString formatted;  // the sample date in the compact form
    };

    // Nothing when the compact form has no day, month and four-digit year.
    static std::optional<Examples> examples(const CompactDateFormat& format);
    static std::optional<QDate> parseCompactDate(const QString& text, const CompactDateFormat& format);
};

}  // namespace ulvox
