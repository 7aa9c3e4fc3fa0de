// The small shared pieces of the recording screens: the time written on a
// recording (recordingTimeLabel), what a recording's card says
// (recordingSummary, shown by RecordingSummary.qml), and the confirmation
// asked before a recording action (recordingActionDialog) with the delete
// confirmation built on it (confirmRecordingDeletion). The recordings list,
// the preview screen and the baby monitor screen use them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <QCoroFwd>
#include <QString>
#include <QVariantMap>

namespace ulvox {

class AppLocalizations;
class AppUi;
class MonitorRecording;

inline constexpr const char* kRecordingActionDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Recordings/RecordingActionDialog.qml";

// m:ss below an hour, else h:mm:ss, in the digits of the catalogue locale
// `localeName`. Whole seconds are truncated, or with `roundUp` the whole
// milliseconds are taken up to the next second (2.001 s give 0:03).
QString recordingTimeLabel(std::chrono::microseconds duration, std::string_view localeName, bool roundUp = false);

// What a recording's card shows, as RecordingSummary.qml reads it:
//   name      the contact's name (empty without one: the date is the title)
//   date      the creation time in local time, "yMMMd" then "Hm"
//   duration  the duration rounded up in a left-to-right isolate, or empty
//   size      the file's size (its bytes, else its closed partial), or empty
//   state     "Kept on this device" (retained), "Interrupted recording"
//             (pending or deleting), or empty
QVariantMap recordingSummary(const MonitorRecording& recording, const std::optional<QString>& peerName,
                             const AppLocalizations& texts);

// The confirmation of a recording action over the screens: the message, the
// action's filled button (true) and Cancel (false); a tap outside, Escape
// or the back key answer false, as does a ui without screens. Its
// accessible name is `semanticLabel`, else the action label.
QCoro::Task<bool> recordingActionDialog(AppUi& ui, const AppLocalizations& texts, QString actionLabel, QString message,
                                        std::optional<QString> semanticLabel = std::nullopt);

// "Delete this recording from this device?" with Delete: true only when
// the user confirmed.
QCoro::Task<bool> confirmRecordingDeletion(AppUi& ui, const AppLocalizations& texts);

}  // namespace ulvox
