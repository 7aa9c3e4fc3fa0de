// Texts built from several catalogue entries. Each is composed here once, so
// that the services and screens that show or send it call one function
// instead of repeating the recipe: the text of an arrival check-in update and
// the size check of its note, the labels of the notification actions, the
// status line of the quick-message picker, the SOS recipients line, the text
// of an author update and its size check, the title of a mutual-aid card,
// the Bluetooth permission dialog, the battery notice, the self-test
// response time, the survival guide's health notice, the example of the
// birth-date field and the beacon's retry delay.
// Names arrive as the callers prepare them (cleaned and wrapped in
// directional isolates); nothing here adds marks of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "ulvox_protocol/area/mutual_aid.h"

namespace ulvox {

class AppLocalizations;
struct LocaleCode;
struct NumberSymbols;

// The state an arrival check-in update announces.
enum class ArrivalUpdateState { active, confirmed, cancelled };

// The most UTF-8 bytes the text of a check-in update may take, so that the
// update still fits into one message over Bluetooth.
inline constexpr qsizetype kArrivalUpdateMaxBytes = 2048;

// The most minutes an update can announce: a trip lasts 1 to 1440 minutes,
// and additions of time keep the remaining time within 24 hours.
inline constexpr qint64 kArrivalLongestMinutes = 1440;

// The text of a check-in update in the catalogue's language: the text of the
// state (for an active check-in, with the minutes until the expected
// arrival), then a blank line and the trimmed note when that is not empty.
// The minutes only matter to the active state.
QString arrivalUpdateText(const AppLocalizations& texts, ArrivalUpdateState state, qint64 minutes, const QString& note);

// True when every update of a check-in with this note fits the byte limit:
// the trimmed note alone, and the note after the longest state text that
// any update of the trip can carry (the active text with 1440 minutes).
// Measuring with the chosen duration instead would let a note pass at
// creation and push a later update, after time was added, over the limit.
bool arrivalNoteFits(const AppLocalizations& texts, const QString& note);

// The labels of the notification actions, as the native shell takes them:
// "reply", "read", "coming", "where", "confirm", "extend", "pending" and
// "failure".
QMap<QString, QString> notificationActionLabels(const AppLocalizations& texts);

// How the quick-message picker sends a chosen phrase: by itself after its
// undo window, or when the user presses Send.
enum class ExpressSendStatus { sendingSoon, pending };

// The picker's status line after a choice: the status, a line break, then
// the phrase.
QString expressStatusLine(const AppLocalizations& texts, ExpressSendStatus status, const QString& phrase);

// The SOS dialog's recipients line: the people nearby first when they are
// among the recipients, then the given names of the chosen contacts and
// groups, joined by the catalogue's list separator. Without recipients it
// is the bare prefix.
QString sosRecipientsLine(const AppLocalizations& texts, bool nearby, const QStringList& names);

// The most UTF-8 bytes the text of an author update may take: the limit of
// every public text.
inline constexpr qsizetype kAuthorUpdateMaxBytes = 2048;

// The text published with an author update, in the author's language: the
// catalogue's update prefix before the trimmed clarification or the label of
// the chosen end.
QString authorUpdateText(const AppLocalizations& texts, const QString& text);

// True when the clarification dialog accepts the text: it is not blank, and
// the whole update text, prefix included, fits the byte limit.
bool authorClarificationFits(const AppLocalizations& texts, const QString& clarification);


QString aidCategoryLabel(const AppLocalizations& texts, AidCategory category);

// The title of a mutual-aid card: the kind, " · ", then the category.
QString aidCardTitle(const AppLocalizations& texts, AidType type, AidCategory category);

// The text of the Bluetooth permission dialog; when the platform will also
// ask for the location permission, its explanation follows after a blank
// line.
QString bluetoothPermissionText(const AppLocalizations& texts, bool asksLocation);

enum class BatteryBand : std::uint8_t;
enum class RuntimePowerMode : std::uint8_t;

// The battery notice of the settings: its title, its tooltip, and the label
// a screen reader announces (the title, ". ", then the tooltip).
struct BatteryNoticeTexts {
    QString title;
    QString tooltip;
    QString accessibleLabel;
};

// The battery notice for a power mode and battery band, or nothing when the
// notice is hidden: it shows only in a power-saving mode while the battery
// is low or critical.
std::optional<BatteryNoticeTexts> batteryNotice(const AppLocalizations& texts, RuntimePowerMode mode, BatteryBand band);

// A self-test response time as the self-test page passes it to its message:
// the duration in whole milliseconds as seconds with exactly one decimal
// (the pattern "0.0", a halfway tenth rounding to the even one), without
// grouping, in the decimal separator and digits of the catalogue locale
// `localeName`. A negative duration counts as 0.
QString selfTestSeconds(std::string_view localeName, qint64 milliseconds);

// The line of a path over which the other phone answered: the passed text,
// " · ", then the response time.
QString selfTestPassedLine(const AppLocalizations& texts, qint64 milliseconds);

// One emergency number of a region and the services it reaches.
struct EmergencyNumber {
    QString number;
    bool police = false;
    bool ambulance = false;
    bool fire = false;
};

// The region whose emergency numbers the survival guide shows: the country
// of the first preferred locale, deprecated codes replaced ("DD" is "DE").
// Empty when there is no locale or the first one names no country.
QString guideRegion(const QList<LocaleCode>& preferredLocales);

// The survival guide's health notice for the numbers of the user's region:
// with one number, the notice that names it; with several, the general
// notice and then one line per number (its services in the order police,
// ambulance, fire service joined by " / ", two spaces, the number); without
// numbers, the general notice. Every number is set in a left-to-right
// isolate so that its digits keep their order in right-to-left text.
QString guideHealthNotice(const AppLocalizations& texts, const QList<EmergencyNumber>& numbers);

// The example date of the birth-date field, 3 February 2001, read from a
// date as the locale's compact date form writes it: "03", "02" and "2001"
// in the order in which day, month and year stand there, joined without
// separators, in the digits of the symbols. Nothing when the date does not
// hold exactly the numbers 3, 2 and 2001 (a two-digit year, for one).
std::optional<QString> birthDateExampleFrom(QStringView compactDate, const NumberSymbols& symbols);

// The same example for the catalogue locale `localeName`, from its compact
// (year, month, day) date form.
std::optional<QString> birthDateExample(std::string_view localeName);

// The hint of the birth-date field, or nothing when the locale gives no
// example.
std::optional<QString> birthDateInputHint(const AppLocalizations& texts);

// The most and the fewest minutes the beacon's exit screen asks to wait.
inline constexpr qint64 kBeaconRetryLongestMinutes = 60;
inline constexpr qint64 kBeaconRetryShortestMinutes = 1;

// The minutes to wait before the next exit code, from the delay that the
// refusal reports: a started minute counts as a whole one, and the result
// is held between 1 and 60.
qint64 beaconRetryMinutes(std::chrono::milliseconds delay);

}  // namespace ulvox
