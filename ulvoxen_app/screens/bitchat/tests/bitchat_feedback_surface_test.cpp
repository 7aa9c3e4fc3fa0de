/*
 * Checks that a feedback surface tells the UI which area its snack bar hides, so that the UI can
 * answer whether text in a rectangle is uncovered. Each test writes a QML page to a temporary
 * folder, loads it through the screen fixture and finds the surfaces by object name. It then
 * compares the surface's bounds with the UI's answer for rectangles derived from them, and in one
 * test with the visibility counter. After a route or property change the screen has to settle
 * before these are read again.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_feedback_surface.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QUrl>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// A page with a text line, a feedback message over its lower part and a
// surface outside any snack bar.
constexpr const char* kProbePage = R"(
import QtQuick
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Rectangle {
    objectName: "probePage"
    property bool messageShown: true
    color: "white"
    SnackBar {
        objectName: "probeSnack"
        visible: parent.messageShown
        title: "Copied"
        text: "The message was copied."
        BitchatFeedbackSurface {
            objectName: "probeSurface"
            anchors.fill: parent
        }
    }
    Item {
        BitchatFeedbackSurface { objectName: "looseSurface" }
    }
}
)";

class BitchatFeedbackSurfaceTest : public test::ScreenFixture {
protected:
    // The returned URL works only while the fixture's temporary folder exists. A failed open is
    // recorded without stopping the test, so a later load failure may be its consequence.
    QUrl written(const char* name, const char* content) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        return QUrl::fromLocalFile(path);
    }
    QUrl probeUrl() { return written("ProbePage.qml", kProbePage); }
    QUrl plainUrl() {
        return written("PlainPage.qml", "import QtQuick\nRectangle { objectName: \"plainPage\"; color: \"grey\" }\n");
    }

    // Null when no item has that name or the item is of another type, so tests assert the result
    // before using it.
    BitchatFeedbackSurface* surface(const char* name) { return qobject_cast<BitchatFeedbackSurface*>(find(QString::fromLatin1(name))); }

    QTemporaryDir folder;
};

TEST_F(BitchatFeedbackSurfaceTest, ItCoversWhatItsMessageHidesOnTheCurrentRouteOnly) {
    // Read before the load, so that a raise caused by the surface arriving counts too.
    const int before = ui().visibilityRevision();
    ASSERT_NE(load(probeUrl()), nullptr);
    BitchatFeedbackSurface* covering = surface("probeSurface");
    ASSERT_NE(covering, nullptr);
    EXPECT_EQ(covering->registeredUi(), &ui());
    EXPECT_GT(ui().visibilityRevision(), before);
    const std::optional<ScreenRect> box = covering->bounds();
    ASSERT_TRUE(box.has_value());
    ASSERT_FALSE(box->isEmpty());

    const ScreenRect covered{box->left + 4, box->top + 4, box->right - 4, box->bottom - 4};
    const double middle = (box->top + box->bottom) / 2;
    // With a box from 40 to 80 the middle is 60 and this rectangle runs from 20 to 60: its lower
    // half lies under the message, its upper half sticks out. Text that is only partly hidden
    // still counts as uncovered.
    const ScreenRect halfCovered{box->left + 4, middle - (box->bottom - box->top), box->right - 4, middle};
    EXPECT_FALSE(ui().isBitchatTextUncovered(covered));
    EXPECT_TRUE(ui().isBitchatTextUncovered(halfCovered));

    // A page in front: the message left behind hides nothing there.
    navigator().push(RouteKind::page, plainUrl());
    settleScreen();
    EXPECT_FALSE(covering->bounds().has_value());
    EXPECT_TRUE(ui().isBitchatTextUncovered(covered));
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(covering->bounds().has_value());

    // Dismissed, it raises the counter and no longer covers.
    const int shown = ui().visibilityRevision();
    page()->setProperty("messageShown", false);
    settleScreen();
    EXPECT_GT(ui().visibilityRevision(), shown);
    EXPECT_FALSE(covering->bounds().has_value());
    EXPECT_TRUE(ui().isBitchatTextUncovered(covered));
}

TEST_F(BitchatFeedbackSurfaceTest, OutsideASnackBarItRegistersButCoversNothing) {
    ASSERT_NE(load(probeUrl()), nullptr);
    BitchatFeedbackSurface* loose = surface("looseSurface");
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->registeredUi(), &ui());
    EXPECT_FALSE(loose->bounds().has_value());
}

TEST_F(BitchatFeedbackSurfaceTest, ItLeavesTheUiItMovesAwayFrom) {
    ASSERT_NE(load(probeUrl()), nullptr);
    BitchatFeedbackSurface* covering = surface("probeSurface");
    ASSERT_NE(covering, nullptr);
    const std::optional<ScreenRect> box = covering->bounds();
    ASSERT_TRUE(box.has_value());
    const ScreenRect covered{box->left + 4, box->top + 4, box->right - 4, box->bottom - 4};
    auto other = std::make_shared<AppUi>();
    covering->setUi(other);
    EXPECT_EQ(covering->registeredUi(), other.get());
    // The same rectangle is asked of both UIs, which shows that the registration moved and was not
    // duplicated.
    EXPECT_TRUE(ui().isBitchatTextUncovered(covered));
    EXPECT_FALSE(other->isBitchatTextUncovered(covered));
}

}  // namespace
}  // namespace ulvox
