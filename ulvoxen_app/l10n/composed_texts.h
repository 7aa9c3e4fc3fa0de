// Texts built from several catalogue entries. Each is composed here once, so
// that the services and screens that show or send it call one function
// instead of repeating the recipe: the text of an arrival check-in update and
// the size check of its note, the labels of the notification actions, the
// status line of the quick-message picker and the SOS recipients line.
// Names arrive as the callers prepare them (cleaned and wrapped in
// directional isolates); nothing here adds marks of its own.
#pragma once

#include <cstddef>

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

}  // namespace ulvox
