/*
 * Builds texts for display and sending by joining catalogue entries with fixed separators, locale
 * digits and text from the caller. The functions keep no state between calls; the language comes
 * from the AppLocalizations or locale name passed in. The size checks measure UTF-8 bytes and rely
 * on the same helpers that compose the text, so a change of a recipe has to keep both in step. The
 * birth-date hint runs through a chain: ICU writes a sample date, its numbers reveal the order of
 * day, month and year, and the example is written in that order. A step of that chain that fails
 * gives nothing, which is handed up to the caller.
 */
#include "ulvoxen_app/l10n/composed_texts.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox {

namespace {

// The switch has no default, which lets a compiler warn when a new state is left out. A value
// outside the enum falls through to the cancelled text.
QString arrivalStateText(const AppLocalizations& texts, ArrivalUpdateState state, qint64 minutes) {
    switch (state) {
        case ArrivalUpdateState::active: return texts.arrivalActiveMessage(minutes);
        case ArrivalUpdateState::confirmed: return texts.arrivalConfirmed();
        case ArrivalUpdateState::cancelled: return texts.arrivalCancelled();
    }
    return texts.arrivalCancelled();
}

// The blank line between the state text and the note.
constexpr QStringView kArrivalNoteSeparator = u"\n\n";

// The separator between the parts of a composed line.
constexpr QStringView kComposedMiddleDot = u" \u00B7 ";

QString joinedByMiddleDot(const QString& first, const QString& second) {
    QString line = first;
    line += kComposedMiddleDot;
    line += second;
    return line;
}

}  // namespace

// The note is trimmed before the test for emptiness, so a note of spaces adds neither a separator
// nor blank lines. arrivalNoteFits counts the same parts; a change of the layout here has to be
// made there too.
QString arrivalUpdateText(const AppLocalizations& texts, ArrivalUpdateState state, qint64 minutes,
                          const QString& note) {
    QString text = arrivalStateText(texts, state, minutes);
    const QString trimmed = note.trimmed();
    if (!trimmed.isEmpty()) {
        text += kArrivalNoteSeparator;
        text += trimmed;
    }
    return text;
}

bool arrivalNoteFits(const AppLocalizations& texts, const QString& note) {
    const qsizetype noteBytes = note.trimmed().toUtf8().size();
    // A note that is too long by itself is refused before any state text is built.
    if (noteBytes > kArrivalUpdateMaxBytes) return false;
    // An empty note adds nothing to the update, so it passes without measuring the state texts.
    if (noteBytes == 0) return true;
    // Any update of the trip: active with up to the longest minutes, then
    // confirmed or cancelled. A language may write any of them longest.
    const qsizetype longestState = std::max({
        arrivalStateText(texts, ArrivalUpdateState::active, kArrivalLongestMinutes).toUtf8().size(),
        arrivalStateText(texts, ArrivalUpdateState::confirmed, 0).toUtf8().size(),
        arrivalStateText(texts, ArrivalUpdateState::cancelled, 0).toUtf8().size(),
    });
    // The separator's size is in UTF-16 units, which equals its UTF-8 bytes because both
    // characters are line feeds. With a longest state text of 60 bytes, a note may take 2048 - 60
    // - 2 = 1986 bytes.
    return longestState + kArrivalNoteSeparator.size() + noteBytes <= kArrivalUpdateMaxBytes;
}

// The keys are fixed names and stay the same in every language; the values alone are translated.
// "coming" and "where" take their labels from the quick-message phrases, so a change of those
// phrases changes the buttons too.
QMap<QString, QString> notificationActionLabels(const AppLocalizations& texts) {
    return {
        {u"reply"_qs, texts.notificationActionReply()},
        {u"read"_qs, texts.notificationActionRead()},
        {u"coming"_qs, texts.expressComing()},
        {u"where"_qs, texts.expressWhere()},
        {u"confirm"_qs, texts.arrivalConfirmAction()},
        {u"extend"_qs, texts.arrivalExtendAction()},
        {u"pending"_qs, texts.notificationActionPending()},
        {u"failure"_qs, texts.notificationActionUnavailable()},
    };
}

QString expressStatusLine(const AppLocalizations& texts, ExpressSendStatus status, const QString& phrase) {
    const QString statusText =
        status == ExpressSendStatus::sendingSoon ? texts.expressSendingSoon() : texts.expressPending();
    return statusText + u'\n' + phrase;
}

QString sosRecipientsLine(const AppLocalizations& texts, bool nearby, const QStringList& names) {
    QStringList labels;
    // One more than the names, for the entry of the people nearby.
    labels.reserve(names.size() + 1);
    if (nearby) labels.append(texts.sosNearby());
    labels.append(names);
    return texts.sosRecipientsList(labels.join(texts.recipientListSeparator()));
}

QString authorUpdateText(const AppLocalizations& texts, const QString& text) {
    return texts.updateFallback(text.trimmed());
}

bool authorClarificationFits(const AppLocalizations& texts, const QString& clarification) {
    // Blank text needs its own test: the update prefix alone could pass the size check below.
    if (clarification.trimmed().isEmpty()) return false;
    // Measures the finished update, so the trimming and the prefix of authorUpdateText are counted
    // exactly as they are sent.
    return authorUpdateText(texts, clarification).toUtf8().size() <= kAuthorUpdateMaxBytes;
}

QString aidCategoryLabel(const AppLocalizations& texts, AidCategory category) {
    switch (category) {
        case AidCategory::water: return texts.aidWater();
        case AidCategory::food: return texts.aidFood();
        case AidCategory::charging: return texts.aidCharging();
        case AidCategory::care: return texts.aidCare();
        case AidCategory::shelter: return texts.aidShelter();
        case AidCategory::transport: return texts.aidTransport();
        case AidCategory::lostItem: return texts.aidLostItem();
        case AidCategory::foundItem: return texts.aidFoundItem();
        case AidCategory::other: return texts.aidOther();
    }
    // Reached for a value outside the enum, which is shown as the "other" category.
    return texts.aidOther();
}

QString aidCardTitle(const AppLocalizations& texts, AidType type, AidCategory category) {
    const QString kind = type == AidType::need ? texts.aidNeedTitle() : texts.aidOfferTitle();
    return joinedByMiddleDot(kind, aidCategoryLabel(texts, category));
}

QString bluetoothPermissionText(const AppLocalizations& texts, bool asksLocation) {
    QString text = texts.blePermissionExplanation();
    if (asksLocation) text += u"\n\n"_qs + texts.bleAndroidLocationExplanation();
    return text;
}

// Two conditions have to hold: a saving mode, then a low or critical band. A critical battery in
// another mode gives no notice, and neither does a saving mode with a higher band.
std::optional<BatteryNoticeTexts> batteryNotice(const AppLocalizations& texts, RuntimePowerMode mode,
                                                BatteryBand band) {
    const bool saving = mode == RuntimePowerMode::powerSaver || mode == RuntimePowerMode::ultraLowPower;
    if (!saving) return std::nullopt;
    QString title;
    if (band == BatteryBand::critical) {
        title = texts.batteryCriticalTitle();
    } else if (band == BatteryBand::low) {
        title = texts.batterySavingTitle();
    } else {
        return std::nullopt;
    }
    const QString tooltip = texts.batterySavingHint();
    return BatteryNoticeTexts{title, tooltip, title + u". "_qs + tooltip};
}

// Works in whole tenths of a second, so no binary fraction can disturb the rounding. 1250 ms is 12
// tenths with rest 50; 12 is even and stays, giving 1.2. 1350 ms is 13 tenths with rest 50; 13 is
// odd and becomes 14, giving 1.4. 9960 ms rounds up to 100 tenths and carries into the seconds:
// 10.0.
QString selfTestSeconds(std::string_view localeName, qint64 milliseconds) {
    const qint64 duration = std::max<qint64>(0, milliseconds);
    qint64 tenths = duration / 100;
    const qint64 rest = duration % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 != 0)) ++tenths;
    const NumberSymbols& symbols = NumberSymbols::forLocale(localeName);
    QString text;
    appendLocaleDigits(text, symbols, std::to_string(tenths / 10));
    text += symbols.decimalSeparator;
    appendLocaleDigits(text, symbols, std::to_string(tenths % 10));
    return text;
}

QString selfTestPassedLine(const AppLocalizations& texts, qint64 milliseconds) {
    // The locale name comes from the catalogue itself, so the digits match the language of the
    // words around them.
    const std::string locale = texts.localeName().toStdString();
    return joinedByMiddleDot(texts.selfTestPassedLine(),
                             texts.selfTestResponseTime(selfTestSeconds(locale, milliseconds)));
}

QString guideRegion(const QList<LocaleCode>& preferredLocales) {
    if (preferredLocales.isEmpty()) return {};
    return preferredLocales.front().replaced().country;
}

namespace {

// A number set apart from the text around it, left to right.
QString guideIsolatedNumber(const QString& number) { return QChar(0x2066) + number + QChar(0x2069); }

// A number without any service flag gives an empty label.
QString guideServiceLabels(const AppLocalizations& texts, const EmergencyNumber& number) {
    QStringList labels;
    if (number.police) labels.append(texts.guideEmergencyPolice());
    if (number.ambulance) labels.append(texts.guideEmergencyAmbulance());
    if (number.fire) labels.append(texts.guideEmergencyFire());
    return labels.join(u" / "_qs);
}

}  // namespace

QString guideHealthNotice(const AppLocalizations& texts, const QList<EmergencyNumber>& numbers) {
    // A single number is named inside the sentence, without its service labels. No numbers at all
    // pass on to the general notice, and the loop below adds nothing.
    if (numbers.size() == 1) return texts.guideHealthNoticeWithNumber(guideIsolatedNumber(numbers.front().number));
    QString notice = texts.guideHealthNotice();
    for (const EmergencyNumber& number : numbers) {
        notice += u'\n';
        notice += guideServiceLabels(texts, number);
        notice += u"  "_qs;
        notice += guideIsolatedNumber(number.number);
    }
    return notice;
}

namespace {

// The sample date of the birth-date example and how it is written there.
struct BirthDatePart {
    int value;
    std::string_view digits;
};
// The three values differ from one another, so a number found in a date tells which part it is.
// The order of the rows does not affect the result.
constexpr std::array<BirthDatePart, 3> kBirthDateParts{{{3, "03"}, {2, "02"}, {2001, "2001"}}};

// The runs of decimal digits of a text (in any script) as numbers.
QList<int> birthDateNumbers(QStringView text) {
    QList<int> numbers;
    // -1 means that no run is open. Zero cannot serve for that, since a run may start with the
    // digit 0, as in "03".
    int current = -1;
    for (const QChar c : text) {
        const int digit = c.digitValue();
        // The category test leaves out characters such as superscript digits, which have a digit
        // value but are no decimal digits.
        if (digit >= 0 && c.category() == QChar::Number_DecimalDigit) {
            // Held below overflow: so long a run matches no date part anyway.
            current = current < 0 ? digit : std::min(current * 10 + digit, 1000000);
        } else if (current >= 0) {
            numbers.append(current);
            current = -1;
        }
    }
    // Closes a run that reaches the end of the text, like the year in "3/2/2001".
    if (current >= 0) numbers.append(current);
    return numbers;
}

// The sample date as the compact (year, month, day) form of an ICU locale
// writes it, or nothing when ICU cannot write it. The date is a Gregorian
// one in every locale: Persian or Thai would otherwise write it in their own
// calendars, whose numbers are not 3, 2 and 2001.
std::optional<QString> birthDateCompactSample(std::string_view localeName) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(std::string(localeName).c_str());
    locale.setKeywordValue("calendar", "gregorian", status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return std::nullopt;
    // The skeleton names the fields alone; ICU picks their order, widths and separators for the
    // locale.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMd"), status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Midday in UTC, written in UTC: the same calendar day everywhere.
    icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), locale, status);
    // ICU counts months from zero, hence the constant: a plain 2 would be March.
    calendar.set(2001, UCAL_FEBRUARY, 3, 12, 0, 0);
    const UDate sample = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    // Without this the formatter would use the default time zone of the process. It copies the
    // zone, while the calendar above took ownership of its clone.
    format.setTimeZone(*icu::TimeZone::getGMT());
    icu::UnicodeString written;
    format.format(sample, written);
    // Both types hold UTF-16 units. The QString copies them, which it must, since the ICU string
    // ends with this function.
    return QString(reinterpret_cast<const QChar*>(written.getBuffer()), written.length());
}

}  // namespace

// Takes the order from the date and the digits from the table. "3/2/2001" gives 03022001 and
// "2001-02-03" gives 20010203. "2/3/01" gives nothing, because 1 is no part of the sample date.
std::optional<QString> birthDateExampleFrom(QStringView compactDate, const NumberSymbols& symbols) {
    const QList<int> numbers = birthDateNumbers(compactDate);
    if (numbers.size() != static_cast<qsizetype>(kBirthDateParts.size())) return std::nullopt;
    QString example;
    std::array<bool, kBirthDateParts.size()> used{};
    for (const int number : numbers) {
        const auto part = std::find_if(kBirthDateParts.begin(), kBirthDateParts.end(),
                                       [&](const BirthDatePart& candidate) { return candidate.value == number; });
        if (part == kBirthDateParts.end()) return std::nullopt;
        const auto index = static_cast<std::size_t>(part - kBirthDateParts.begin());
        // No part may occur twice. Together with the count of three checked above, this means that
        // day, month and year are each present once.
        if (used[index]) return std::nullopt;
        used[index] = true;
        // Writes the table's padded form, not the number as it was read, so "3" and "03" in the
        // date lead to the same example.
        appendLocaleDigits(example, symbols, part->digits);
    }
    return example;
}

std::optional<QString> birthDateExample(std::string_view localeName) {
    // The index both proves that the catalogue knows the locale and selects its number symbols
    // below.
    const auto index = l10n::catalogueLocaleIndex(localeName);
    if (!index) return std::nullopt;
    const std::optional<QString> compact = birthDateCompactSample(localeName);
    if (!compact) return std::nullopt;
    return birthDateExampleFrom(*compact, NumberSymbols::forLocaleIndex(*index));
}

std::optional<QString> birthDateInputHint(const AppLocalizations& texts) {
    const std::optional<QString> example = birthDateExample(texts.localeName().toStdString());
    if (!example) return std::nullopt;
    return texts.birthDateInputExample(*example);
}

qint64 beaconRetryMinutes(std::chrono::milliseconds delay) {
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(delay).count();
    // Rounding up comes first, then the limits: 61 seconds become 2 minutes, a zero or negative
    // delay becomes 1, and two hours become 60.
    return std::clamp<qint64>(minutes, kBeaconRetryShortestMinutes, kBeaconRetryLongestMinutes);
}

}  // namespace ulvox
