// What the conversation's shots showed wrong, kept right: a bubble's time is
// written in the catalogue's locale (the system's C locale added seconds),
// and a location under an own message stands on a surface of its own (its
// text buttons were primary on primary) with its buttons inside the bubble
// at text scale 2, as a poll's counts do; an SOS update's symbol sits beside
// its heading.
#include <gtest/gtest.h>

#include <memory>

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QQuickItem>
#include <QTimeZone>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::chatMessage;

// The tests share one path: fill the world with messages, build the controller from the world's
// ports, then read a row or load the page and measure its items. The controller is declared after
// the world, so it is destroyed first and the world is still there while it goes.
class GroupChatLooksTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld world;
    std::unique_ptr<GroupChatController> controller;

    // Searches the visual tree depth first: a child is compared before its own subtree, and that
    // subtree before the next sibling. The root itself is not compared. A null root gives null, so
    // a lookup by name can be passed straight in and one check of the result covers both.
    static QQuickItem* partOf(QQuickItem* root, const QString& name) {
        if (root == nullptr) return nullptr;
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = partOf(child, name)) return found;
        }
        return nullptr;
    }
    // Maps the item's own width and height to scene coordinates, so items at different depths of
    // the bubble can be compared edge by edge. The item must not be null.
    static QRectF sceneRect(const QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
};

TEST_F(GroupChatLooksTest, ABubblesTimeIsWrittenInTheCataloguesLocale) {
    world.setMessages({chatMessage("a", "ben", "Lunch?")});
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    // The expected moment is one minute (60000 ms) before kChatNow, taken in the system's time
    // zone, so the expectation moves with the machine's zone and no hour is fixed here.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(test::kChatNow - 60000, QTimeZone::systemTimeZone());
    // No page is loaded: the text is read from the controller's row, which is what the bubble is
    // given to draw.
    const QString shown = controller->messages().rowAt(0).bubble.timeText;
    // The one time-of-day format of the application, which the private
    // conversation's bubbles and list write too.
    EXPECT_EQ(shown, formatDateSkeleton(LocaleCode::parse(u"en"), u"jm", at).value_or(QString()));
    EXPECT_NE(shown, QLocale::c().toString(at.time(), QLocale::ShortFormat)) << "the C locale writes the seconds";
}

TEST_F(GroupChatLooksTest, AnOwnLocationStandsOnItsOwnSurfaceWithItsButtonsInsideTheBubble) {
    // The location and the link in the text name the same place: 488584000 in units of 1e-7
    // degrees is 48.8584, 22945000 is 2.2945, and the 12 metres are the link's u=12.
    const Value where(ValueMap{{Value("latitudeE7"), Value(488584000)},
                               {Value("longitudeE7"), Value(22945000)},
                               {Value("accuracyMeters"), Value(12)}});
    world.setMessages({chatMessage("meet", "me", "At the old mill\ngeo:48.8584000,2.2945000;u=12",
                                   {{Value("contentType"), Value("meeting")}, {Value("location"), where}})});
    // The look is set before the page is loaded, so the page is built at that scale. The check on
    // the next line pins the entry: if the list of looks were reordered, the test would stop here
    // instead of passing at a smaller scale.
    applyLook(screenshotLooks()[3]);
    ASSERT_EQ(screenshotLooks()[3].scale, 2);
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    load(moduleUrl("Groups", "GroupChatPage.qml"), {360, 640},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    QQuickItem* shown = item(QStringLiteral("group-message-meet"));
    ASSERT_NE(shown, nullptr);
    QQuickItem* body = partOf(shown, QStringLiteral("group-bubble-body"));
    QQuickItem* surface = partOf(shown, QStringLiteral("group-bubble-location-surface"));
    ASSERT_TRUE(body && surface);
    EXPECT_TRUE(surface->isVisible());
    EXPECT_NE(surface->property("color").value<QColor>(), body->property("color").value<QColor>());
    // The text is cut off its trailing link, as the location card shows it.
    EXPECT_EQ(partOf(shown, QStringLiteral("group-bubble-text"))->property("text").toString().contains(
                  QStringLiteral("geo:")),
              false);
    // Only the left and right edges are compared, since a row of buttons that is too wide at scale
    // 2 leaves the bubble sideways. Its height is left free.
    const QRectF inside = sceneRect(body);
    for (const char* name : {"location-open-map", "location-copy"}) {
        SCOPED_TRACE(name);
        QQuickItem* button = partOf(shown, QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        const QRectF at = sceneRect(button);
        EXPECT_GE(at.left(), inside.left());
        EXPECT_LE(at.right(), inside.right());
    }
    expectNoBindingFaults();
}

TEST_F(GroupChatLooksTest, AnAuthorUpdatesSymbolSitsBesideItsHeading) {
    // The second post names the first in its "ref". It is therefore looked up below as update 0
    // inside the bubble of "sos", not in a bubble of its own.
    world.setMessages({chatMessage("sos", "ben", "Twisted ankle", {{Value("sos"), Value(true)}, {Value("read"), Value(true)}}),
                       chatMessage("u1", "ben", "Can still walk slowly",
                                   {{Value("sosUpdate"), Value(ValueMap{{Value("ref"), Value("sos")},
                                                                        {Value("status"), Value("info")}})},
                                    {Value("read"), Value(true)}})});
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    load(moduleUrl("Groups", "GroupChatPage.qml"), {360, 640},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    QQuickItem* update = partOf(item(QStringLiteral("group-message-sos")), QStringLiteral("group-bubble-update-0"));
    ASSERT_NE(update, nullptr);
    QQuickItem* symbol = partOf(update, QStringLiteral("author-update-symbol"));
    QQuickItem* heading = partOf(update, QStringLiteral("author-update-heading"));
    ASSERT_TRUE(symbol && heading);
    const QRectF at = sceneRect(symbol);
    const QRectF line = sceneRect(heading);
    // Within the heading's first line, not over the update's text below.
    EXPECT_GE(at.top(), line.top() - 1);
    // The heading's implicit height is used, which comes from its content, not from the height a
    // layout gave it. With a heading at 100 and an implicit height of 20, the symbol must lie
    // between 99 and 121, one pixel of rounding included.
    EXPECT_LE(at.bottom(), line.top() + heading->implicitHeight() + 1);
    expectNoBindingFaults();
}

TEST_F(GroupChatLooksTest, APollsCountsStayInsideTheBubbleAtTextScaleTwo) {
    Value::List options{Value("Hut"), Value("Lake")};
    const Value poll(ValueMap{{Value("options"), Value(options)}, {Value("multiple"), Value(false)}});
    // One poll is from another member and one is an own post, so the bubbles of both sides are
    // measured.
    world.setMessages({chatMessage("p", "ben", "Where do we camp tonight?", {{Value("poll"), poll}, {Value("read"), Value(true)}}),
                       chatMessage("o", "me", "Which day?", {{Value("poll"), poll}})});
    // The counts come from this map, keyed by post id, so each key must match a message above. The
    // options are the same two as in the posts.
    world.polls.emplace("p", GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), false, {{"ben", 1}, {"me", 2}}});
    world.polls.emplace("o", GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), false, {{"ben", 1}}});
    applyLook(screenshotLooks()[3]);
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    load(moduleUrl("Groups", "GroupChatPage.qml"), {360, 900},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    for (const char* id : {"p", "o"}) {
        SCOPED_TRACE(id);
        QQuickItem* shown = item(QStringLiteral("group-message-") + QString::fromLatin1(id));
        ASSERT_NE(shown, nullptr);
        const QRectF inside = sceneRect(partOf(shown, QStringLiteral("group-bubble-body")));
        // There is one voters button for each option, numbered from 0, and each must keep within
        // the bubble of its own message.
        for (const char* name : {"group-poll-voters-0", "group-poll-voters-1"}) {
            SCOPED_TRACE(name);
            QQuickItem* button = partOf(shown, QString::fromLatin1(name));
            ASSERT_NE(button, nullptr);
            EXPECT_LE(sceneRect(button).right(), inside.right());
            EXPECT_GE(sceneRect(button).left(), inside.left());
        }
    }
    expectNoBindingFaults();
}

}  // namespace
}  // namespace ulvox
