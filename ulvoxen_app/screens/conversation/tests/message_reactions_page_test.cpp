// The reaction views and the delivery state in a window: an empty row with
// a pending reaction shows only "Sending reaction", the picker marks only
// the current reaction and reports every press, the indicator reads its
// label and hides when not shown, and the failure notice.
#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/conversation/reaction_notice.h"

namespace ulvox {
namespace {

class MessageReactionsPageTest : public test::ScreenFixture {
protected:
    // Writes a page whose Column holds the given QML and returns its local URL. Opening with
    // WriteOnly truncates, so a second call in one test replaces the first page. The file is
    // closed and flushed when this function returns, before the caller loads the URL. The page's
    // chosen list is where a test body collects what its handlers report.
    QUrl page(const char* body) {
        const QString path = m_folder.filePath(QStringLiteral("Reactions.qml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(R"(import QtQuick
import QtQuick.Controls
import Ulvoxen.Conversation
Page {
    id: root
    objectName: "reactionsPage"
    title: "Reactions"
    Accessible.name: title
    property var chosen: []
    Column {
        width: parent.width
)") + body + "\n    }\n}\n");
        return QUrl::fromLocalFile(path);
    }

    // Removes itself with the fixture, so the written page stays on disk for the whole test.
    QTemporaryDir m_folder;
};

// Two rows without choices differ only in pending. The pending one shows its line, while the other
// is hidden and has height 0, so that it takes no room in a conversation.
TEST_F(MessageReactionsPageTest, APendingReactionAloneShowsOnlyItsLine) {
    load(page(R"(MessageReactions { objectName: "row"; width: 300; choices: []; pending: true }
        MessageReactions { objectName: "empty"; width: 300; choices: []; pending: false })"));
    EXPECT_TRUE(shows(QStringLiteral("message-reaction-pending")));
    EXPECT_EQ(textOf(QStringLiteral("message-reaction-pending")), QStringLiteral("Sending reaction"));
    EXPECT_FALSE(shows(QStringLiteral("empty")));
    EXPECT_EQ(item(QStringLiteral("empty"))->height(), 0);
}

// Choice 5 is thanks and 0 is thumbs up. Giving them as 5, 0 and comparing the scene positions
// shows that the row keeps the given order and does not sort by number.
TEST_F(MessageReactionsPageTest, ReactionsInTheOrderGivenEachNamed) {
    load(page(R"(MessageReactions { width: 300; choices: [5, 0]; pending: false })"));
    QQuickItem* thanks = item(QStringLiteral("message-reaction-thanks"));
    QQuickItem* thumbs = item(QStringLiteral("message-reaction-thumbsUp"));
    ASSERT_NE(thanks, nullptr);
    ASSERT_NE(thumbs, nullptr);
    EXPECT_LT(thanks->mapToScene({}).x(), thumbs->mapToScene({}).x());
    EXPECT_FALSE(shows(QStringLiteral("message-reaction-pending")));
}

TEST_F(MessageReactionsPageTest, ThePickerMarksTheCurrentReactionOnly) {
    // A current of -1 matches no choice, so the loop below expects every button unselected. The
    // handler assigns a new list with the choice added, which the test reads back from the page.
    load(page(R"(MessageReactionPicker { objectName: "picker"; width: 360; current: -1
            onChosen: function(choice) { root.chosen = root.chosen.concat([choice]) } })"));
    for (const char* key : {"reaction-choice-thumbsUp", "reaction-choice-heart", "reaction-choice-laugh",
                            "reaction-choice-surprised", "reaction-choice-sad", "reaction-choice-thanks"}) {
        QQuickItem* button = item(QString::fromLatin1(key));
        ASSERT_NE(button, nullptr) << key;
        EXPECT_FALSE(button->property("selected").toBool()) << key;
        // Each button must measure at least 48 by 48, so that it stays easy to touch.
        EXPECT_GE(button->width(), 48);
        EXPECT_GE(button->height(), 48);
    }
    // Heart is choice 1, so the mark has to follow a change of current on a picker that is already
    // shown.
    find(QStringLiteral("picker"))->setProperty("current", 1);
    settleScreen();
    EXPECT_TRUE(item(QStringLiteral("reaction-choice-heart"))->property("selected").toBool());
    tap(QStringLiteral("reaction-choice-heart"));
    tap(QStringLiteral("reaction-choice-sad"));
    const auto chosen = find(QStringLiteral("reactionsPage"))->property("chosen").toList();
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(chosen[0].toInt(), 1) << "the current one is reported too";
    // The number reported is the button's place counted from 0: sad is the fifth in the list
    // above, hence 4.
    EXPECT_EQ(chosen[1].toInt(), 4);
}

TEST_F(MessageReactionsPageTest, TheStatusIndicatorReadsItsLabel) {
    load(page(R"(MessageStatusIndicator { objectName: "downloading"; status: 10 }
        MessageStatusIndicator { objectName: "hidden"; status: 6; shown: false })"));
    EXPECT_EQ(textOf(QStringLiteral("message-status-label")), QStringLiteral("Receiving"));
    EXPECT_FALSE(shows(QStringLiteral("hidden")));
}

TEST_F(MessageReactionsPageTest, TheFailureNoticeIsAShortMessage) {
    // The page body is an empty Item because the notice goes through the application's ui and not
    // through anything on the page.
    load(page("Item {}"));
    showReactionSendFailure(ui());
    settleScreen();
    // Stops the test here when nothing was shown, since back() on an empty list is undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "|Reaction not sent. Try again when the person is nearby.");
}

}  // namespace
}  // namespace ulvox
