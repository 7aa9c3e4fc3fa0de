// showNewConversationActions: the sheet of ways to start a new
// conversation (add a contact in person, create a group, open the groups
// list, and with private rooms create or join a room). It opens the chosen screen and completes
// when that screen is closed, or at once when nothing was chosen. The
// in-person page comes from the ports; the other screens it opens belong to
// later parts of the application, and until they exist the root's
// placeholder page stands for each, named after it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppUi;

inline constexpr const char* kNewConversationSheetUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/People/NewConversationSheet.qml";
inline constexpr const char* kPlaceholderPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml";

enum class NewConversationChoice { person, group, groups, room, joinRoom };

struct NewConversationTile {
    NewConversationChoice choice;
    QString key;
    QString label;
    QString icon;
};

std::vector<NewConversationTile> newConversationTiles(bool privateRooms, const AppLocalizations& texts);

struct NewConversationPorts {
    // The private room service, or none; compared by identity.
    std::function<std::shared_ptr<const void>()> privateRooms;
    std::function<bool()> groupsReady;
    // The in-person add page, completing when it closed; none: its named
    // placeholder stands for it.
    std::function<QCoro::Task<void>()> inPersonAdd;
    // The fixed-group creation form while groups are ready, completing when
    // it closed; none: its named placeholder stands for it.
    std::function<QCoro::Task<void>()> createGroup;
    // The groups list (from the group tile while groups are not ready, and
    // from the groups tile always); none: its placeholder.
    std::function<QCoro::Task<void>()> groups;
    // The room entry screen (join: the link form), completing when it
    // closed; none: its named placeholder stands for it.
    std::function<QCoro::Task<void>(bool join)> roomEntry;
};

// The page a choice opens ("InPersonAddPage", "CreateGroupPage",
// "GroupsPage", "PrivateRoomEntryPage"), or empty.
QString newConversationPage(NewConversationChoice choice, bool groupsReady, bool roomsStillTheSame);

// The in-person add page as the people views reach it without showing it
// themselves: with an identity change's contact id the page re-adds that
// contact, without one it adds a new contact. The screen that can show the
// page (the home) registers it on the graph; none registered, the people
// views open nothing.
struct InPersonAddEntry {
    std::function<QCoro::Task<void>(std::string identityChangeContactId)> open;
};

QCoro::Task<void> showNewConversationActions(AppUi& ui, AppLocalizations texts, NewConversationPorts ports,
                                             std::function<bool()> mounted);

}  // namespace ulvox
