// Screenshots of the gathering announcement (written under Xvfb only,
// asserting nothing): the pin in a short window, and in each of the
// fixture's looks the banner where there is room and the publish dialog
// replacing an announcement, with its length error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QDir>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_announcement_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::announcementMessage;
using test::chatMessage;
using test::gatheringGroup;
using test::kChatNow;

// Opens the group chat page on fake ports with one pinned announcement and saves pictures of it,
// first at 640 by 360, then once per look. Within a look the chat is pictured first, then an empty
// root takes its place and the publish dialog is pushed onto it. The page and the dialog get their
// controllers as plain QObject pointers, so each controller has to live as long as the QML that
// reads it. That need fixes the order of steps in openChat and at the end of the loop.
class GroupAnnouncementScreenshotTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld chat;
    test::AnnouncementWorld world;
    // Declared after the two worlds so that it is destroyed before them: the announcement ports it
    // was given hold a raw pointer to world.
    std::unique_ptr<GroupChatController> controller;

    void openChat(QSize size) {
        chat.group = gatheringGroup({announcementMessage("ann", "ben",
                                                         "Meet at the north gate at noon, bring water and a torch"),
                                     chatMessage("b", "ben", "Who has the key?", {{Value("read"), Value(true)}}),
                                     chatMessage("c", "me", "I do")});
        chat.mayHost = true;
        world.pending = true;
        // The pin ends 3600000 ms, one hour, after kChatNow, so it is still current at that time.
        // It names "ann", the message put into the group above.
        world.pin("ann", QStringLiteral("Meet at the north gate at noon, bring water and a torch"),
                  kChatNow + 3600000);
        GroupChatPorts ports = chat.ports();
        ports.announcements = world.ports();
        auto next = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
        // The page of the one before goes with the window, before it.
        load(moduleUrl("Groups", "GroupChatPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(next.get())}});
        // Assigning earlier would destroy the old controller while the old page still pointed to
        // it.
        controller = std::move(next);
    }
};

TEST_F(GroupAnnouncementScreenshotTest, ScreenshotGatheringAnnouncement) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    openChat({640, 360});
    saveScreenshot(QStringLiteral("gathering_announcement_pin_short"));

    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QSize size = look.size;
        openChat(size);
        saveScreenshot(QStringLiteral("gathering_announcement_banner_") + QString::fromLatin1(look.name));
        loadRoot(size);
        GroupAnnouncementPublishPorts ports;
        ports.capture = [] { return GroupAnnouncementPublishPorts::Check([] { return true; }); };
        auto dialog = std::make_unique<GroupAnnouncementDialogController>(std::string("ben:old"), ports,
                                                                          test::englishTexts());
        dialog->begin();
        dialog->setText(QStringLiteral("Noon at the north gate. Bring water."));
        const auto pushed =
            navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupAnnouncementDialogUrl)),
                             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(dialog.get())}});
        // The pushed route is dereferenced at the end of the loop, so a failed push has to stop
        // the test here.
        ASSERT_TRUE(pushed);
        const QString width = QString::fromLatin1(look.name);
        saveScreenshot(QStringLiteral("gathering_announcement_dialog_") + width);
        // The same open dialog gets the longer text, so the two pictures differ by the text and by
        // what the dialog shows for it.
        dialog->setText(QString(2049, u'a'));
        saveScreenshot(QStringLiteral("gathering_announcement_dialog_too_long_") + width);
        navigator().pop();
        // The popped page gets time to go while dialog is still owned here.
        settleScreen();
        Navigator::leaveToView(*pushed, dialog);
    }
}

}  // namespace
}  // namespace ulvox
