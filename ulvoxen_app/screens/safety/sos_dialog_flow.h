// One opening of the SOS dialog: the first audience from what the SOS
// sender remembers, the location message dialog in SOS mode with its
// countdown, the recipient picker behind Change, and the hand-over of the
// finished message to the SOS sender's dispatch, then the remembering of
// the audience. The flow reaches everything through SosDialogPorts, which
// showSosDialog binds to the service graph and tests fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/screens/safety/location_message_controller.h"
#include "ulvoxen_app/screens/safety/sos_dialog_rules.h"

namespace ulvox {

class AppServices;

struct SosRecipients {
    bool nearby = false;
    std::vector<PrivateTarget> targets;
};

struct SosDialogPorts {
    std::function<bool()> canCommunicate;
    std::function<bool()> contactsRestricted;
    // The application is in the foreground (resumed).
    std::function<bool()> foreground;
    // The calling screen is still shown.
    std::function<bool()> shown;

    // The SOS sender.
    std::function<QCoro::Task<void>()> ready;
    std::function<bool()> selectionUnreadable;
    std::function<std::optional<bool>()> rememberedNearby;
    std::function<std::vector<PrivateTarget>()> initialTargets;
    std::function<QCoro::Task<void>(bool nearby, std::vector<PrivateTarget> targets)> rememberSelection;
    // Dispatches the SOS: the location, the people nearby, the targets and the text.
    std::function<QCoro::Task<void>(std::optional<SharedLocation> location, bool nearby,
                                    std::vector<PrivateTarget> targets, std::string text)>
        dispatch;
    std::function<bool()> senderClosed;

    // Shows the dialog over the controller and completes when it closed;
    // it may hand the controller to the dialog's view, which keeps it while
    // it fades out. The flow reads the draft when the controller finishes.
    std::function<QCoro::Task<void>(std::unique_ptr<LocationMessageController>& dialog)> showDialog;
    // The recipient picker; none when cancelled.
    std::function<QCoro::Task<std::optional<SosRecipients>>(bool nearby, std::vector<PrivateTarget> targets)>
        pickRecipients;
    // A short message at the bottom of the screen, and an alert with Close.
    std::function<void(QString text)> message;
    std::function<void(QString text)> alert;
};

QCoro::Task<void> runSosDialog(SosDialogPorts ports, TimerFactory& timers, AppLocalizations texts);

// The same over a service graph (the SOS sender, the login, contact access,
// the user interface); nothing happens without them.
QCoro::Task<void> showSosDialog(AppServices& services, std::function<bool()> shown = {});

class AppUi;

// The meeting-point dialog: the location message dialog without the SOS
// mode, sending at once; none when cancelled. `canSend` is asked at every
// redraw and before sending.
QCoro::Task<std::optional<MeetingPointDraft>> showMeetingPointDialog(AppUi& ui, AppLocalizations texts,
                                                                    QString recipients,
                                                                    std::function<bool()> canSend);

// Pushes a dialog route whose page binds to `controller`, waits until it
// closes and gives its result (none when nothing could be pushed); `read`
// runs on the controller before it goes with the route's view.
QCoro::Task<std::optional<QVariant>> showControlledDialog(AppUi& ui, QUrl dialog, std::unique_ptr<QObject> controller,
                                                          std::function<void(QObject& controller)> read = {});

inline constexpr const char* kLocationMessageDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Safety/LocationMessageDialog.qml";
inline constexpr const char* kSosRecipientsDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Safety/SosRecipientsDialog.qml";

}  // namespace ulvox
