// A contact's moments page in a graph: its port over the graph's moment
// runtime and a reading of that contact, shown as a page route; and the
// "Show again" offer of a hidden moment on the root messenger.
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class AppServices;
class AppUi;
class ContactMomentRuntime;
class MomentHideUndo;
class Navigator;
class UiMessenger;

inline constexpr const char* kContactMomentsPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/ContactMomentsPage.qml";

// Ends when the page's route is popped; at once when there are no screens.
// ArgumentError MomentPeoplePort::kForeignRuntime unless `runtime` is the
// graph's registered one.
QCoro::Task<void> showContactMoments(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime,
                                     QString peerId, QString name);

// Offers `showAgain` for a hidden moment on the messenger until it is pressed
// or the message goes (dismissed, replaced, unmounted): then the undo is
// closed. Pressed, the undo runs on the navigator under an action that holds
// while `runtimeCurrent` and the foreground gate do; a restore that fails is
// offered again with `failed`. Nothing is offered (the undo closed at once)
// without a mounted messenger or while the runtime is not current.
void offerMomentShowAgain(UiMessenger* messenger, Navigator* navigator, std::function<bool()> runtimeCurrent,
                          std::shared_ptr<MomentHideUndo> undo, const QString& message, const QString& showAgain,
                          const QString& failed);

}  // namespace ulvox
