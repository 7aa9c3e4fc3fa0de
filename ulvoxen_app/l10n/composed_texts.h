// Texts built from several catalogue entries. Each is composed here once, so
// that the services and screens that show or send it call one function
// instead of repeating the recipe: the text of an arrival check-in update and
// the size check of its note, the labels of the notification actions, the
// status line of the quick-message picker, the SOS recipients line, the text
// of an author update and its size check, the title of a mutual-aid card,
// the Bluetooth permission dialog, the battery notice and the self-test
// response time.
// Names arrive as the callers prepare them (cleaned and wrapped in
// directional isolates); nothing here adds marks of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QMap>
#include <QString>
#include <QStringList>

namespace ulvox {

class AppLocalizations;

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

// The kind and the category of a mutual-aid post, in the order in which the
// composer offers them.
enum class AidType : std::uint8_t { need, offer };
enum class AidCategory : std::uint8_t { water, food, charging, care, shelter, transport, lostItem, foundItem, other };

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

}  // namespace ulvox
