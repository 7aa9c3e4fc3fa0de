// The group message bubble in a window, one of each kind in a small host
// list: what each shows and hides, own messages at the end and others' at
// the start within the width limit, the footer, the actions button and the
// long press, the poll card voting through its model, and every control
// named.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "ulvoxen_app/screens/groups/tests/group_bubble_page_fixture.h"

namespace ulvox {
namespace {

// Loads group message bubbles by kind name into a host page, then reads back what the visual tree
// shows. A check finds the bubble by "group-message-" plus its kind and searches below it for a
// named part, because the same part names recur in each bubble. One helper returns a part's text
// or a marker saying why there is none, the other tells whether the part takes up space on screen.
// Later tests load one or two kinds to measure positions, send mouse input, and call the poll's
// model directly.
class GroupMessageBubblePageTest : public test::GroupBubblePageFixture {
protected:
    // Through the visual tree: a repeater's items are not its QObject children.
    static QQuickItem* partOf(QQuickItem* root, const QString& name) {
        // Depth first: a child's own name is compared before its subtree is entered, and the first
        // match ends the search. The root itself is not compared, and it must not be null.
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = partOf(child, name)) return found;
        }
        return nullptr;
    }
    // Returns a marker in parentheses instead of failing, so that a mismatch in the caller's
    // comparison prints how far the lookup got. "(hidden)" also serves as an expected value: it
    // proves that the part exists but is not visible. isVisible() takes the ancestors into
    // account, so a part inside a hidden parent counts as hidden too.
    QString bubbleText(const QString& bubble, const QString& part) {
        QQuickItem* root = item(QStringLiteral("group-message-") + bubble);
        if (root == nullptr) return QStringLiteral("(no bubble)");
        QObject* found = partOf(root, part);
        if (found == nullptr) return QStringLiteral("(no part)");
        auto* shownItem = qobject_cast<QQuickItem*>(found);
        if (shownItem != nullptr && !shownItem->isVisible()) return QStringLiteral("(hidden)");
        return found->property("text").toString();
    }
    // False covers a missing bubble, a missing part, a hidden part and one of height 0. The height
    // is asked because an item can be visible in Qt Quick and still be collapsed to nothing.
    bool partShows(const QString& bubble, const QString& part) {
        QQuickItem* root = item(QStringLiteral("group-message-") + bubble);
        if (root == nullptr) return false;
        QQuickItem* found = partOf(root, part);
        return found != nullptr && found->isVisible() && found->height() > 0;
    }
};

TEST_F(GroupMessageBubblePageTest, EachKindShowsWhatItsPresentationSays) {
    loadKinds(kinds(false), {480, 2600});
    expectNoBindingFaults();

    EXPECT_EQ(bubbleText(QStringLiteral("text-mention"), QStringLiteral("group-bubble-author")), QStringLiteral("Chiara"));
    EXPECT_TRUE(partShows(QStringLiteral("text-mention"), QStringLiteral("group-bubble-quote")));
    // The text property holds rich text, so the test looks for the style inside the markup and
    // does not compare the whole string.
    EXPECT_TRUE(bubbleText(QStringLiteral("text-mention"), QStringLiteral("group-bubble-text"))
                    .contains(QStringLiteral("font-weight:600")))
        << "the mention is bold";
    // Someone else's message has the status item in its tree but keeps it invisible, hence
    // "(hidden)" and not "(no part)".
    EXPECT_EQ(bubbleText(QStringLiteral("text-mention"), QStringLiteral("group-bubble-status")),
              QStringLiteral("(hidden)"));

    EXPECT_FALSE(partShows(QStringLiteral("text-own"), QStringLiteral("group-bubble-author")));
    EXPECT_EQ(bubbleText(QStringLiteral("text-own"), QStringLiteral("group-bubble-status")),
              QStringLiteral("2/3 · Pending"));
    // The character before PM is a narrow no-break space (U+202F); an ordinary space would not
    // compare equal.
    EXPECT_EQ(bubbleText(QStringLiteral("text-own"), QStringLiteral("group-bubble-time")),
              QStringLiteral("12:01\u202fPM"));
    EXPECT_EQ(bubbleText(QStringLiteral("text-failed"), QStringLiteral("group-bubble-status")),
              QStringLiteral("1/2 · The message is not sent. Offline at the moment."));

    EXPECT_TRUE(partShows(QStringLiteral("express"), QStringLiteral("group-bubble-express")));

    EXPECT_EQ(bubbleText(QStringLiteral("sos"), QStringLiteral("group-bubble-heading-text")), QStringLiteral("SOS"));
    EXPECT_TRUE(partShows(QStringLiteral("sos"), QStringLiteral("group-bubble-location")));
    EXPECT_TRUE(partShows(QStringLiteral("sos"), QStringLiteral("group-bubble-update-0")));
    EXPECT_TRUE(partShows(QStringLiteral("sos"), QStringLiteral("group-bubble-delayed")));
    EXPECT_EQ(bubbleText(QStringLiteral("sos"), QStringLiteral("group-bubble-text")).contains(QStringLiteral("geo:")),
              false)
        << "the location's fallback line is cut off";
    // Updates are numbered from 0, so update-1 means that the resolved alert shows a second one.
    // The open alert above has the delayed line, the resolved one must not.
    EXPECT_TRUE(partShows(QStringLiteral("sos-resolved"), QStringLiteral("group-bubble-update-1")));
    EXPECT_FALSE(partShows(QStringLiteral("sos-resolved"), QStringLiteral("group-bubble-delayed")));

    // The apostrophe is the typographic U+2019, not the ASCII one.
    EXPECT_EQ(bubbleText(QStringLiteral("safety"), QStringLiteral("group-bubble-heading-text")),
              QStringLiteral("I\u2019m safe"));
    EXPECT_FALSE(partShows(QStringLiteral("safety"), QStringLiteral("group-bubble-text"))) << "the text alone is the title";

    EXPECT_EQ(bubbleText(QStringLiteral("meeting"), QStringLiteral("group-bubble-meeting")),
              QStringLiteral("Meeting point"));
    EXPECT_EQ(bubbleText(QStringLiteral("meeting"), QStringLiteral("group-bubble-status")), QStringLiteral("2/2 · Read"));

    EXPECT_TRUE(partShows(QStringLiteral("poll"), QStringLiteral("group-poll-card")));
    EXPECT_FALSE(partShows(QStringLiteral("poll"), QStringLiteral("group-bubble-text")));
    EXPECT_TRUE(partShows(QStringLiteral("photo"), QStringLiteral("group-bubble-attachment")));
    EXPECT_FALSE(partShows(QStringLiteral("photo"), QStringLiteral("group-bubble-text")));

    // Comparing with an empty list, and not just asking for emptiness, makes a failure print the
    // names of the offending controls.
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
}

TEST_F(GroupMessageBubblePageTest, OwnMessagesStandAtTheEndWithinTheWidthLimit) {
    loadKinds(kinds(false), {1280, 800}, {QStringLiteral("text-mention"), QStringLiteral("text-own")});
    QQuickItem* theirs = partOf(item(QStringLiteral("group-message-text-mention")), QStringLiteral("group-bubble-body"));
    QQuickItem* mine =
        partOf(item(QStringLiteral("group-message-text-own")), QStringLiteral("group-bubble-body"));
    ASSERT_NE(theirs, nullptr);
    ASSERT_NE(mine, nullptr);
    // Scene coordinates are relative to the window, which is 1280 wide. Both edges get the same
    // tolerance: the left bubble starts before 20, the right one ends after 1280 - 20 = 1260.
    EXPECT_LT(theirs->mapToScene({}).x(), 20);
    EXPECT_GT(mine->mapToScene({}).x() + mine->width(), 1260);
    EXPECT_LE(mine->width(), 560);
    EXPECT_LE(theirs->width(), 560);
}

TEST_F(GroupMessageBubblePageTest, TheActionsOpenFromTheButtonAndTheLongPress) {
    loadKinds(kinds(false), {480, 800}, {QStringLiteral("text-mention")});
    QQuickItem* button = item(QStringLiteral("group-bubble-actions"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->property("label").toString(), QStringLiteral("Message actions"));
    tap(QStringLiteral("group-bubble-actions"));
    QQuickItem* body = item(QStringLiteral("group-bubble-body"));
    ASSERT_NE(body, nullptr);
    // The point is in the middle of the body horizontally and 8 pixels below its top edge.
    const QPoint centre = body->mapToScene(QPointF(body->width() / 2, 8)).toPoint();
    QTest::mousePress(&window(), Qt::LeftButton, Qt::NoModifier, centre);
    // qWait keeps the event loop running, which a press-and-hold timer needs in order to fire; a
    // plain sleep would block it. One second is above Qt's default hold interval of 800 ms.
    QTest::qWait(1000);
    QTest::mouseRelease(&window(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseClick(&window(), Qt::RightButton, Qt::NoModifier, centre);
    settleScreen();
    const auto requested = find(QStringLiteral("group-bubbles-page"))->property("requested").toList();
    // One request each from the button, the long press and the right click. The exact count also
    // shows that releasing the held button adds no further request. It is an assertion because the
    // next line reads element 0.
    ASSERT_EQ(requested.size(), 3);
    EXPECT_EQ(requested[0].toString(), QStringLiteral("text-mention"));
}

TEST_F(GroupMessageBubblePageTest, ThePollCardVotesThroughItsModel) {
    loadKinds(kinds(false), {480, 800}, {QStringLiteral("poll")});
    ASSERT_TRUE(partShows(QStringLiteral("poll"), QStringLiteral("group-poll-card")));
    ASSERT_TRUE(m_poll->canVote());
    // The model is called directly, without a tap on the card. The number is the option's index,
    // and the request for voters is recorded in a list of its own.
    m_poll->vote(1);
    EXPECT_EQ(votes, std::vector<int>{1});
    m_poll->showVoters(0);
    EXPECT_EQ(voterRequests, std::vector<int>{0});
}

}  // namespace
}  // namespace ulvox
