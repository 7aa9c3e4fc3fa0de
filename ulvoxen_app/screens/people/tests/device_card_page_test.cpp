// The device card in a window, from its row's roles: the people list's
// card with its details and its person menu, the conversation list's
// without them, and screenshots of both (written under Xvfb only; they
// assert nothing).
#include <gtest/gtest.h>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QVariantList>
#include <QVariantMap>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"

namespace ulvox {
namespace {

// Feeds DeviceCard.qml a hand-built row and checks which parts appear and which signals taps and
// keys send. personRow makes the row and card() wraps it with the list mode and a width. A test
// that needs other roles takes the row out of that map, changes it and puts it back before load.
// After settleScreen it looks parts up by names that mostly end in the row's id, so the id "ana"
// here and the "-ana" names in the tests must change together.
QVariantMap personRow(const QString& id, const QString& name) {
    // Each entry's value is what menuChosen reports, and it also ends the entry's item name:
    // "chat" gives personMenu-ana-chat. There is no "profile" entry here, which the avatar test
    // relies on for its case without a button.
    const QVariantList menu{
        QVariantMap{{QStringLiteral("value"), QStringLiteral("disconnect")}, {QStringLiteral("label"), QStringLiteral("Disconnect")}},
        QVariantMap{{QStringLiteral("value"), QStringLiteral("chat")}, {QStringLiteral("label"), QStringLiteral("Chat")}},
        QVariantMap{{QStringLiteral("value"), QStringLiteral("block")}, {QStringLiteral("label"), QStringLiteral("Block")}},
    };
    // The verified roles are left out, and the tests that need them insert them. The unread label
    // is written by hand, not worked out from the count, so the two must be changed together.
    return {{QStringLiteral("key"), QStringLiteral("contact-") + id},
            {QStringLiteral("id"), id},
            {QStringLiteral("isGroup"), false},
            {QStringLiteral("name"), name},
            {QStringLiteral("preview"), QStringLiteral("See you at the gate")},
            {QStringLiteral("timeText"), QStringLiteral("Yesterday 18:02")},
            {QStringLiteral("statusText"), QStringLiteral("Online")},
            {QStringLiteral("unreadCount"), 2},
            {QStringLiteral("unreadLabel"), QStringLiteral("2 unread messages")},
            {QStringLiteral("online"), true},
            {QStringLiteral("nearby"), true},
            {QStringLiteral("gender"), QStringLiteral("female")},
            {QStringLiteral("ageText"), QStringLiteral("31 years old")},
            {QStringLiteral("menu"), menu},
            {QStringLiteral("expanded"), false}};
}

class DeviceCardPageTest : public test::ScreenFixture {
protected:
    // The width equals the 360 of the window size that the tests pass to load. The row is nested
    // by value: changing a copy of it has no effect until it is inserted under "model" again.
    QVariantMap card(bool conversationMode) {
        return {{QStringLiteral("model"), personRow(QStringLiteral("ana"), QStringLiteral("Ana Lee"))},
                {QStringLiteral("conversationMode"), conversationMode},
                {QStringLiteral("width"), 360}};
    }
};

TEST_F(DeviceCardPageTest, ThePeopleCardShowsDetailsAndItsMenuTheConversationRowDoesNot) {
    struct Case {
        bool conversationMode;
        bool details;
        bool menu;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, false}}) {
        SCOPED_TRACE(c.conversationMode ? "conversation list" : "people list");
        load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, card(c.conversationMode));
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("personDetails-ana")), c.details);
        EXPECT_EQ(shows(QStringLiteral("personMenu-ana")), c.menu);
        // The steps below need the menu button, which only the people case has.
        if (!c.menu) continue;
        const QQuickItem* button = item(QStringLiteral("personMenu-ana"));
        ASSERT_NE(button, nullptr);
        // Lower bounds rather than exact sizes, so a larger button passes too.
        EXPECT_GE(button->width(), 48);
        EXPECT_GE(button->height(), 48);
        tap(QStringLiteral("personMenu-ana"));
        settleScreen();
        EXPECT_TRUE(shows(QStringLiteral("personMenu-ana-chat")));
        EXPECT_TRUE(shows(QStringLiteral("personMenu-ana-block")));
        QObject* page = this->page();
        ASSERT_NE(page, nullptr);
        // The string form of the signal is needed because QObject has no C++ member called
        // menuChosen to point to. The spy must exist before the tap, as it records only what is
        // sent after it is made.
        QSignalSpy chosen(page, SIGNAL(menuChosen(QString)));
        tap(QStringLiteral("personMenu-ana-chat"));
        settleScreen();
        // An assertion and not an expectation, because the next line reads the first record and
        // there must be one.
        ASSERT_EQ(chosen.count(), 1) << "choosing an entry tells the list its value";
        EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("chat"));
    }
}

// A verified identity shows the verified-user icon beside the name in
// both lists; in the people list an identity not
// verified has the verification badge below instead.
TEST_F(DeviceCardPageTest, AVerifiedPersonHasTheIconAndAnotherTheBadgeInThePeopleList) {
    struct Case {
        const char* name;
        bool conversationMode;
        bool verified;
        bool icon;
        bool badge;
    };
    // The icon follows the verified role alone, while the badge needs both the people list and an
    // unverified row. That makes the second case the only one with a badge, and the last one has
    // neither mark.
    const Case cases[] = {
        {"people list, verified", false, true, true, false},
        {"people list, not verified", false, false, false, true},
        {"conversation list, verified", true, true, true, false},
        {"conversation list, not verified", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap properties = card(c.conversationMode);
        QVariantMap row = properties.value(QStringLiteral("model")).toMap();
        row.insert(QStringLiteral("verified"), c.verified);
        row.insert(QStringLiteral("verifiedLabel"), c.verified ? QStringLiteral("Verified device") : QString());
        properties.insert(QStringLiteral("model"), row);
        load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, properties);
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("personVerified-ana")), c.icon);
        // Unlike the icon, the badge item has to be found in all four cases; its active property
        // tells whether it is in use.
        const QQuickItem* badge = item(QStringLiteral("personVerification-ana"));
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->property("active").toBool(), c.badge);
    }
}

// The title line's shared views: the presence dot takes the row's status,
// and the name is laid out in its own script's direction.
TEST_F(DeviceCardPageTest, TheDotFollowsThePresenceAndTheNameItsOwnDirection) {
    struct Case {
        const char* name;
        QString nickname;
        bool online;
        bool nearby;
        int status;
        bool rightToLeft;
    };
    const Case cases[] = {
        {"online, a Latin name", QStringLiteral("Ana Lee"), true, true, 1, false},
        {"nearby, an Arabic name", QStringLiteral("\u0633\u0627\u0631\u0629"), false, true, 3, true},
        {"offline, digits before Hebrew", QStringLiteral("12 \u05D3\u05E0\u05D4"), false, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap properties = card(false);
        QVariantMap row = properties.value(QStringLiteral("model")).toMap();
        row.insert(QStringLiteral("name"), c.nickname);
        row.insert(QStringLiteral("online"), c.online);
        row.insert(QStringLiteral("nearby"), c.nearby);
        properties.insert(QStringLiteral("model"), row);
        load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, properties);
        settleScreen();
        const QQuickItem* dot = item(QStringLiteral("status-indicator"));
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(dot->property("status").toInt(), c.status);
        const QQuickItem* name = item(QStringLiteral("personName-ana"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->property("rightToLeft").toBool(), c.rightToLeft);
        // The text must equal the nickname exactly, so direction marks added to it would fail
        // here.
        EXPECT_EQ(name->property("text").toString(), c.nickname);
    }
}

// The avatar opens the profile only where the person menu offers it: a
// plain avatar otherwise, and none on a conversation row.
TEST_F(DeviceCardPageTest, TheAvatarOpensTheProfileOnlyWhereTheMenuOffersIt) {
    struct Case {
        const char* name;
        bool offered;
        bool conversationMode;
        bool button;
    };
    // The third case offers the profile on a conversation row, which shows that the menu entry
    // alone is not enough for a button.
    for (const Case c : {Case{"offered", true, false, true}, Case{"notOffered", false, false, false},
                         Case{"conversationRow", true, true, false}}) {
        SCOPED_TRACE(c.name);
        QVariantMap properties = card(c.conversationMode);
        QVariantMap row = properties.value(QStringLiteral("model")).toMap();
        if (c.offered) {
            // The menu is a copy inside a copy, so it goes back into the row and the row back into
            // the properties.
            QVariantList menu = row.value(QStringLiteral("menu")).toList();
            menu.prepend(QVariantMap{{QStringLiteral("value"), QStringLiteral("profile")},
                                     {QStringLiteral("label"), QStringLiteral("View profile")}});
            row.insert(QStringLiteral("menu"), menu);
        }
        properties.insert(QStringLiteral("model"), row);
        load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, properties);
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("personAvatar-ana")), c.button);
        if (!c.button) continue;
        const QQuickItem* avatar = item(QStringLiteral("personAvatar-ana"));
        EXPECT_GE(avatar->width(), 48);
        EXPECT_GE(avatar->height(), 48);
        QSignalSpy chosen(page(), SIGNAL(menuChosen(QString)));
        // The avatar lies on the card, whose own tap sends tapped; watching both signals shows
        // that one tap has one effect.
        QSignalSpy tapped(page(), SIGNAL(tapped()));
        tap(QStringLiteral("personAvatar-ana"));
        ASSERT_EQ(chosen.count(), 1);
        EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("profile"));
        EXPECT_EQ(tapped.count(), 0) << "the avatar does not open the conversation as well";
    }
}

// A conversation row is reached by Tab and opened by Enter or Space.
TEST_F(DeviceCardPageTest, ARowTakesTabAndOpensWithEnterOrSpace) {
    load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, card(true));
    settleScreen();
    QQuickItem* row = page();
    ASSERT_NE(row, nullptr);
    QSignalSpy tapped(row, SIGNAL(tapped()));
    EXPECT_TRUE(row->activeFocusOnTab()) << "the row is in the Tab chain";
    int count = 0;
    // Qt reports the main Return key and the keypad's Enter as different keys, so each needs its
    // own turn.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        // Focus is given anew for each key, so no turn depends on where the one before left it.
        row->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(row->hasActiveFocus()) << key;
        QTest::keyClick(&window(), key);
        settleScreen();
        // The spy is not cleared between keys, so the total must go 1, 2, 3: exactly one opening
        // for each key.
        EXPECT_EQ(tapped.count(), ++count) << key;
    }
}

// Writes six pictures: for each theme the people card, the same card with its menu open, and the
// conversation card. The theme suffix comes before the menu one, as in
// device_card_people_dark_menu.png.
TEST_F(DeviceCardPageTest, ScreenshotDeviceCard) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    for (const bool dark : {false, true}) {
        theme().setSystemDark(dark);
        for (const bool conversationMode : {false, true}) {
            const QString name = folder + QStringLiteral("/device_card_") +
                                 (conversationMode ? QStringLiteral("conversation") : QStringLiteral("people")) +
                                 (dark ? QStringLiteral("_dark") : QString());
            QVariantMap properties = card(conversationMode);
            QVariantMap row = properties.value(QStringLiteral("model")).toMap();
            // Verified, so that the icon is in the pictures of both lists.
            row.insert(QStringLiteral("verified"), true);
            row.insert(QStringLiteral("verifiedLabel"), QStringLiteral("Verified device"));
            properties.insert(QStringLiteral("model"), row);
            load(moduleUrl("People", "DeviceCard.qml"), {360, 200}, properties);
            // Frames settle before the grab so that the picture shows the finished state, also
            // after the tap that opens the menu.
            const auto grab = [this](const QString& path) {
                settleFrames();
                window().grabWindow().save(path);
            };
            // The plain card is taken first, since the tap below leaves the menu open over it.
            grab(name + QStringLiteral(".png"));
            if (conversationMode) continue;
            tap(QStringLiteral("personMenu-ana"));
            grab(name + QStringLiteral("_menu.png"));
        }
    }
}

}  // namespace
}  // namespace ulvox
