// Screenshots of the private room screens (written under Xvfb only,
// asserting nothing): a room with lines of both sides and the owner's
// buttons, a waiting member, the members page, the invitation with its code
// and the join entry with a previewed room and an invalid link; in every
// look of the fixture.
#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/rooms/private_room_entry_controller.h"
#include "ulvoxen_app/screens/rooms/private_room_page_controller.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"

namespace ulvox {
namespace {

class PrivateRoomsScreenshotTest : public test::ScreenFixture {};

TEST_F(PrivateRoomsScreenshotTest, ScreenshotPrivateRooms) {
    auto service = std::make_shared<test::MemoryPrivateRoomService>("account-a");
    auto& garden = service->addRoom("garden", "Community garden", true, true, 5);
    garden.lines[3].own = true;
    garden.lines[3].text = "I can bring the seedlings on Saturday.";
    garden.members.push_back(PrivateRoomMembership{"garden", 1, "Ben Okafor", "key-ben", "r", true});
    garden.members.push_back(PrivateRoomMembership{"garden", 1, "Chiara", "key-chiara", "r", true});
    service->addRoom("watch", "Night watch", false, false);
    const PrivateRoomInvitation invitation{"ulvoxen:room/watch-2", "Night watch", "watch-2", 1, "k"};
    service->addInvitation(invitation);
    const PrivateRoomRecord record = garden.record;
    QSize size;
    // Each controller outlives its page: the next load drops the page first.
    std::unique_ptr<QObject> shown;
    const auto shoot = [&](std::unique_ptr<QObject> controller, const char* file, const QString& name) {
        load(moduleUrl("Rooms", file), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
        saveScreenshot(name);
        shown = std::move(controller);
    };
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        size = look.size;
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // The English texts where the catalogue has no translation yet; the
        // look's direction still applies.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        shoot(std::make_unique<PrivateRoomPageController>(service, "garden", PrivateRoomScreenPorts{}, texts),
              "PrivateRoomPage.qml", QStringLiteral("rooms_room") + suffix);
        shoot(std::make_unique<PrivateRoomPageController>(service, "watch", PrivateRoomScreenPorts{}, texts),
              "PrivateRoomPage.qml", QStringLiteral("rooms_waiting") + suffix);
        shoot(std::make_unique<PrivateRoomMembersController>(service, "garden", PrivateRoomScreenPorts{}, texts),
              "PrivateRoomMembersPage.qml", QStringLiteral("rooms_members") + suffix);
        shoot(std::make_unique<PrivateRoomInviteController>(service, record, PrivateRoomScreenPorts{}, texts),
              "PrivateRoomInvitePage.qml", QStringLiteral("rooms_invite") + suffix);
        for (const bool valid : {true, false}) {
            auto entry = std::make_unique<PrivateRoomEntryController>(service, true, PrivateRoomScreenPorts{}, texts);
            entry->edit(valid ? QString::fromStdString(invitation.link) : QStringLiteral("https://example.org"));
            entry->press();
            settle();
            shoot(std::move(entry), "PrivateRoomEntryPage.qml",
                  QString::fromLatin1(valid ? "rooms_entry_preview" : "rooms_entry_invalid") + suffix);
        }
    }
    load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Home")}});
}

}  // namespace
}  // namespace ulvox
