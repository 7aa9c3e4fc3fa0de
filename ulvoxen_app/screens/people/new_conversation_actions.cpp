/*
 * Turns a tap on a "start something new" tile into an open screen and waits until that screen
 * closes. The tile list is built once, shown on a dialog route and reused to translate the
 * returned key back into a choice. Group readiness and the room service are read again after the
 * wait, because both may change while the sheet is open. The page name then picks the matching
 * port, and a choice whose port is unset falls through to the placeholder route.
 */
#include "ulvoxen_app/screens/people/new_conversation_actions.h"

#include <QCoroTask>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

std::vector<NewConversationTile> newConversationTiles(bool privateRooms, const AppLocalizations& texts) {
    std::vector<NewConversationTile> tiles = {
        {NewConversationChoice::person, QStringLiteral("person"), texts.inPersonAddTitle(), QStringLiteral("person_add")},
        {NewConversationChoice::group, QStringLiteral("group"), texts.groupCreate(), QStringLiteral("group_add")},
        // The groups list is where a gathering is created or joined by its
        // code; without this tile a device whose groups opened had no way
        // there.
        {NewConversationChoice::groups, QStringLiteral("groups"), texts.groupTitle(), QStringLiteral("groups")},
    };
    // The two room tiles go last, so the first three keep their places: three tiles without a room
    // service, five with one.
    if (privateRooms) {
        tiles.push_back({NewConversationChoice::room, QStringLiteral("room"), texts.roomCreate(), QStringLiteral("forum")});
        tiles.push_back(
            {NewConversationChoice::joinRoom, QStringLiteral("joinRoom"), texts.roomJoin(), QStringLiteral("qr_code_scanner")});
    }
    return tiles;
}

// Both room choices share one page and yield an empty name once the room service has changed,
// which makes the caller open nothing. A group choice while groups are not ready lands on the list
// instead of the form.
QString newConversationPage(NewConversationChoice choice, bool groupsReady, bool roomsStillTheSame) {
    switch (choice) {
    case NewConversationChoice::person: return QStringLiteral("InPersonAddPage");
    case NewConversationChoice::group: return groupsReady ? QStringLiteral("CreateGroupPage") : QStringLiteral("GroupsPage");
    case NewConversationChoice::groups: return QStringLiteral("GroupsPage");
    case NewConversationChoice::room:
    case NewConversationChoice::joinRoom: return roomsStillTheSame ? QStringLiteral("PrivateRoomEntryPage") : QString();
    }
    return {};
}

// The coroutine owns copies of texts, ports and mounted, but holds ui by reference, so the caller
// must keep ui alive until the task ends.
QCoro::Task<void> showNewConversationActions(AppUi& ui, AppLocalizations texts, NewConversationPorts ports,
                                             std::function<bool()> mounted) {
    // Held across the wait, this pointer shares ownership of the service, so a replacement cannot
    // reuse its address and pass the identity check below.
    const std::shared_ptr<const void> rooms = ports.privateRooms ? ports.privateRooms() : nullptr;
    const std::vector<NewConversationTile> tiles = newConversationTiles(rooms != nullptr, texts);
    QVariantList shown;
    for (const NewConversationTile& tile : tiles) {
        shown.push_back(QVariantMap{{QStringLiteral("key"), tile.key},
                                    {QStringLiteral("label"), tile.label},
                                    {QStringLiteral("icon"), tile.icon}});
    }
    if (!ui.root()) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    // Each wait ends at once when the navigator goes from under its route.
    const auto sheet = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kNewConversationSheetUrl)),
                                      {{QStringLiteral("tiles"), shown}});
    if (!sheet) co_return;
    auto choosing = navigator.routeClosed(*sheet);
    const QVariant answer = co_await choosing;
    // A sheet closed without a string result counts as no choice. An empty mounted function means
    // there is no check to fail.
    if (answer.typeId() != QMetaType::QString || (mounted && !mounted())) co_return;
    const QString key = answer.toString();
    std::optional<NewConversationChoice> choice;
    // Only keys of tiles that were offered can match; an unknown key leaves the choice empty.
    for (const NewConversationTile& tile : tiles) {
        if (tile.key == key) choice = tile.choice;
    }
    if (!choice) co_return;
    if (*choice == NewConversationChoice::person && ports.inPersonAdd) {
        auto adding = ports.inPersonAdd();
        co_await adding;
        co_return;
    }
    // An unset port counts as not ready.
    const bool groupsReady = ports.groupsReady && ports.groupsReady();
    const std::shared_ptr<const void> roomsNow = ports.privateRooms ? ports.privateRooms() : nullptr;
    // The null test matters: two absent services would otherwise compare as the same one.
    const QString page = newConversationPage(*choice, groupsReady, roomsNow != nullptr && roomsNow == rooms);
    if (page.isEmpty()) co_return;
    if (page == QStringLiteral("CreateGroupPage") && ports.createGroup) {
        auto creating = ports.createGroup();
        co_await creating;
        co_return;
    }
    if (page == QStringLiteral("GroupsPage") && ports.groups) {
        auto listing = ports.groups();
        co_await listing;
        co_return;
    }
    if (page == QStringLiteral("PrivateRoomEntryPage") && ports.roomEntry) {
        auto entering = ports.roomEntry(*choice == NewConversationChoice::joinRoom);
        co_await entering;
        co_return;
    }
    QVariantMap properties{{QStringLiteral("pageName"), page}};
    // The shared page name cannot tell joining from creating, so the placeholder gets this extra
    // property.
    if (*choice == NewConversationChoice::joinRoom) properties.insert(QStringLiteral("detail"), QStringLiteral("join"));
    const auto opened = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPlaceholderPageUrl)), properties);
    if (!opened) co_return;
    auto closing = navigator.routeClosed(*opened);
    co_await closing;
}

}  // namespace ulvox
