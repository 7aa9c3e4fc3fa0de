// The kit's keyboard rules on pages shown by the application root: Tab
// reaches every control, Enter presses a focused button, Escape closes a
// notice, a new page takes the keyboard at its first control, the focused
// control stays in view, a press during a page change acts, and a tooltip
// goes when a page or a dialog opens over its control; Enter presses every
// kind of button, a closed notice gives the keyboard back, and a row rebuilt
// by its own tick keeps it.
#include <gtest/gtest.h>
#include <QCoroTask>
#include <QFile>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"

namespace ulvox {
namespace {

class KitKeyboardTest : public test::ScreenFixture {
protected:
    QUrl pageFile(const char* name, const char* body) {
        const QString path = m_folder.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Ulvoxen.Kit\n") + body);
        return QUrl::fromLocalFile(path);
    }
    // A form: a field, a button that counts its presses, a second button.
    QUrl formPage() {
        return pageFile("Form.qml", R"(Page {
    id: form
    objectName: "formPage"
    title: "Form"
    Accessible.name: title
    property int pressed: 0
    Column {
        OutlinedTextField { objectName: "nameField"; label: "Nickname"; width: 300 }
        KitButton { objectName: "goButton"; text: "Go"; onClicked: form.pressed++ }
        KitButton { objectName: "otherButton"; text: "Other" }
    }
})");
    }
    QQuickItem* focused() { return window().activeFocusItem(); }
    QQuickItem* inputOf(const QString& name) { return qvariant_cast<QQuickItem*>(item(name)->property("input")); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&window(), key, modifiers);
        settleScreen();
    }

private:
    QTemporaryDir m_folder;
};

TEST_F(KitKeyboardTest, ANewPageFocusesItsFirstFieldAndTabAndShiftTabWalkItsControls) {
    load(formPage());
    ASSERT_NE(item(QStringLiteral("nameField")), nullptr);
    EXPECT_EQ(focused(), inputOf(QStringLiteral("nameField"))) << "the new page's first control has the keyboard";
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), item(QStringLiteral("goButton")));
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), item(QStringLiteral("otherButton")));
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), inputOf(QStringLiteral("nameField"))) << "the field is in the Tab chain";
}

TEST_F(KitKeyboardTest, EnterAndSpacePressTheFocusedButton) {
    QQuickItem* form = load(formPage());
    ASSERT_NE(form, nullptr);
    const std::pair<Qt::Key, int> presses[] = {{Qt::Key_Return, 1}, {Qt::Key_Enter, 2}, {Qt::Key_Space, 3}};
    for (const auto& [pressing, count] : presses) {
        item(QStringLiteral("goButton"))->forceActiveFocus(Qt::TabFocusReason);
        key(pressing);
        EXPECT_EQ(form->property("pressed").toInt(), count) << pressing;
    }
}

TEST_F(KitKeyboardTest, TheFocusedControlIsScrolledIntoViewAndKeptThereWhenTheContentAboveGrows) {
    QQuickItem* shown = load(pageFile("Long.qml", R"(Page {
    objectName: "longPage"
    title: "Long"
    Accessible.name: title
    Flickable {
        objectName: "longArea"
        anchors.fill: parent
        contentHeight: column.height
        Column {
            id: column
            width: parent.width
            KitButton { objectName: "topButton"; text: "Top" }
            Rectangle { objectName: "opened"; width: 10; height: 1200; color: "transparent" }
            KitButton { objectName: "bottomButton"; text: "Bottom" }
        }
    }
})"), {480, 600});
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(focused(), item(QStringLiteral("topButton")));
    const auto inView = [&] {
        QQuickItem* button = item(QStringLiteral("bottomButton"));
        const QPointF top = button->mapToItem(shown, QPointF(0, 0));
        return top.y() >= 0 && top.y() + button->height() <= shown->height();
    };
    EXPECT_FALSE(inView());
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), item(QStringLiteral("bottomButton")));
    EXPECT_TRUE(inView()) << "Tab scrolled to the focused button";
    // Something opening above the focused button must not push it out.
    item(QStringLiteral("opened"))->setHeight(2400);
    settleScreen();
    EXPECT_TRUE(inView()) << "the focused button stays in view as the content grows";
}

TEST_F(KitKeyboardTest, EscapeClosesTheBluetoothExplanationAsItsButtonDoes) {
    load(formPage());
    const auto prompt = transport::appUiBluetoothPrompt(graph().read<AppUi>());
    bool explained = false;
    transport::BluetoothExplanationTexts texts;
    texts.title = "Bluetooth";
    texts.body = "Ulvoxen uses Bluetooth to find people near you.";
    texts.button = "Close";
    const auto explain = [&]() -> QCoro::Task<void> {
        auto explanation = prompt->explain(texts);
        explained = co_await std::move(explanation);
    };
    auto explaining = explain();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("noticeDialog")));
    EXPECT_EQ(focused(), item(QStringLiteral("noticeClose"))) << "the notice takes the keyboard at its button";
    key(Qt::Key_Escape);
    EXPECT_FALSE(shows(QStringLiteral("noticeDialog")));
    EXPECT_TRUE(explained);
    EXPECT_EQ(navigator().depth(), 1);
    run(std::move(explaining));
}

// A press that lands while the page above slides away once went nowhere:
// the stack took no press while a transition of its own ran.
TEST_F(KitKeyboardTest, APressJustAfterBackOrOpeningActs) {
    loadAnimatedRoot({480, 800});
    ASSERT_TRUE(navigator().push(RouteKind::page, formPage(), {}));
    stepFrames(40);
    QQuickItem* form = page();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(navigator().push(RouteKind::page,
                                 pageFile("Above.qml", R"(Page { objectName: "abovePage"; title: "Above"; Accessible.name: title })"),
                                 {}));
    stepFrames(40);
    ASSERT_TRUE(shows(QStringLiteral("abovePage")));
    ASSERT_TRUE(navigator().handleBack());
    // One frame in: on the stepped clock the stack's own slide was still
    // running then (it had ended by the third).
    stepFrames(1);
    tap(QStringLiteral("goButton"));
    EXPECT_EQ(form->property("pressed").toInt(), 1) << "the press just after Back acted";
    // And a press into a page just opened reaches it.
    ASSERT_TRUE(navigator().push(RouteKind::page,
                                 pageFile("Next.qml", R"(Page {
    id: next
    objectName: "nextPage"
    title: "Next"
    Accessible.name: title
    property int pressed: 0
    KitButton { objectName: "nextButton"; text: "Next"; anchors.fill: parent; onClicked: next.pressed++ }
})"),
                                 {}));
    stepFrames(1);
    QQuickItem* next = page();
    ASSERT_NE(next, nullptr);
    tap(QStringLiteral("nextButton"));
    EXPECT_EQ(next->property("pressed").toInt(), 1) << "the press just after opening a page acted";
}

// The toolkit's one tooltip stayed over the page or dialog opened above the
// control it was shown for.
TEST_F(KitKeyboardTest, ATooltipClosesWhenAPageOrADialogOpensOverItsControl) {
    QQuickItem* tipped = load(pageFile("Tipped.qml", R"(Page {
    id: tippedPage
    objectName: "tippedPage"
    title: "Tipped"
    Accessible.name: title
    property bool tipWanted: true
    readonly property bool tipOpen: tippedButton.ToolTip.toolTip.visible
    // The style's fades run on the real clock: without them the tooltip is
    // there or gone at once.
    Component.onCompleted: {
        tippedButton.ToolTip.toolTip.enter = null
        tippedButton.ToolTip.toolTip.exit = null
    }
    KitButton {
        id: tippedButton
        objectName: "tippedButton"
        text: "Go"
        ToolTip.text: "Goes on"
        ToolTip.visible: tippedPage.tipWanted
    }
})"));
    ASSERT_NE(tipped, nullptr);
    const QUrl above[] = {
        pageFile("AbovePage.qml", R"(Page { objectName: "abovePage"; title: "Above"; Accessible.name: title })"),
        pageFile("AboveDialog.qml", R"(Dialog { objectName: "aboveDialog"; title: "Above"; standardButtons: Dialog.Close })"),
    };
    const RouteKind kinds[] = {RouteKind::page, RouteKind::dialog};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "a page" : "a dialog");
        tipped->setProperty("tipWanted", false);
        tipped->setProperty("tipWanted", true);
        settleScreen();
        ASSERT_TRUE(tipped->property("tipOpen").toBool()) << "the tooltip shows over its own page";
        ASSERT_TRUE(navigator().push(kinds[i], above[i], {}));
        settleScreen();
        EXPECT_FALSE(tipped->property("tipOpen").toBool());
        ASSERT_TRUE(navigator().handleBack());
        settleScreen();
    }
}

// Enter pressed only KitButtons and tiles: a stock button, a box, an icon
// button or a destination of the navigation bar took Space alone.
TEST_F(KitKeyboardTest, EnterPressesEveryKindOfFocusedButtonOnceAsSpaceDoes) {
    QQuickItem* shown = load(pageFile("Buttons.qml", R"(Page {
    id: buttons
    objectName: "buttonsPage"
    title: "Buttons"
    Accessible.name: title
    property int stock: 0
    property int icon: 0
    Column {
        Button { objectName: "stockButton"; text: "Stock"; onClicked: buttons.stock++ }
        CheckBox { objectName: "box"; text: "Box" }
        RadioButton { objectName: "radio"; text: "Radio" }
        KitIconButton { objectName: "iconButton"; label: "Icon"; iconName: "add"; onClicked: buttons.icon++ }
    }
})"));
    ASSERT_NE(shown, nullptr);
    item(QStringLiteral("stockButton"))->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    EXPECT_EQ(shown->property("stock").toInt(), 1);
    key(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(shown->property("stock").toInt(), 2) << "the keypad's Enter too";
    // A held Enter presses once: its repeats are swallowed.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent firstRepeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QKeyEvent secondRepeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    for (QKeyEvent* event : {&press, &firstRepeat, &secondRepeat, &release}) QCoreApplication::sendEvent(&window(), event);
    settleScreen();
    EXPECT_EQ(shown->property("stock").toInt(), 3) << "one press for the held key";
    for (const char* name : {"box", "radio"}) {
        item(QString::fromLatin1(name))->forceActiveFocus(Qt::TabFocusReason);
        key(Qt::Key_Return);
        EXPECT_TRUE(item(QString::fromLatin1(name))->property("checked").toBool()) << name;
    }
    item(QStringLiteral("iconButton"))->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    EXPECT_EQ(shown->property("icon").toInt(), 1);
    // And the icon button shows where the keyboard is, as the kit's buttons do.
    auto* ring = qvariant_cast<QQuickItem*>(item(QStringLiteral("iconButton"))->property("background"));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(qvariant_cast<QObject*>(ring->property("border"))->property("width").toReal(), 2.0);
}

// After a notice closed nothing had the keyboard, so Tab began from nowhere:
// the control that had it before the notice takes it back.
TEST_F(KitKeyboardTest, TheControlThatHadTheKeyboardTakesItBackWhenANoticeCloses) {
    load(formPage());
    item(QStringLiteral("otherButton"))->forceActiveFocus(Qt::TabFocusReason);
    settleScreen();
    const auto prompt = transport::appUiBluetoothPrompt(graph().read<AppUi>());
    transport::BluetoothExplanationTexts texts;
    texts.title = "Bluetooth";
    texts.body = "Ulvoxen uses Bluetooth to find people near you.";
    texts.button = "Close";
    const auto explain = [&]() -> QCoro::Task<void> {
        auto explanation = prompt->explain(texts);
        co_await std::move(explanation);
    };
    auto explaining = explain();
    settleScreen();
    ASSERT_EQ(focused(), item(QStringLiteral("noticeClose")));
    key(Qt::Key_Escape);
    ASSERT_FALSE(shows(QStringLiteral("noticeDialog")));
    EXPECT_EQ(focused(), item(QStringLiteral("otherButton")));
    run(std::move(explaining));
}

// A tick that gives a list a new model rebuilds its rows: the row that had
// the keyboard went, the keyboard fell back to the page, and the next Tab
// began at the top. The rebuilt row of the same name takes it again.
TEST_F(KitKeyboardTest, ARowRebuiltByItsOwnTickKeepsTheKeyboard) {
    load(pageFile("Rows.qml", R"(Page {
    id: rows
    objectName: "rowsPage"
    title: "Rows"
    Accessible.name: title
    property var uses: [{key: "close", ticked: false}, {key: "ready", ticked: false}]
    Column {
        KitButton { objectName: "aboveRows"; text: "Above" }
        Repeater {
            model: rows.uses
            ListTile {
                required property var modelData
                objectName: "row-" + modelData.key
                title: modelData.key
                checkable: true
                checked: modelData.ticked
                onClicked: rows.uses = rows.uses.map(u => u.key === modelData.key ? {key: u.key, ticked: !u.ticked} : u)
            }
        }
    }
})"));
    QQuickItem* second = item(QStringLiteral("row-ready"));
    ASSERT_NE(second, nullptr);
    second->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    QQuickItem* rebuilt = item(QStringLiteral("row-ready"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(rebuilt->property("checked").toBool());
    EXPECT_EQ(focused(), rebuilt) << "the keyboard stays on the ticked row";
    // A row a click focused is let go: a list pinned to it would no longer
    // follow its newest rows.
    tap(QStringLiteral("row-close"));
    ASSERT_TRUE(item(QStringLiteral("row-close"))->property("checked").toBool());
    EXPECT_NE(focused(), item(QStringLiteral("row-close")));
}

}  // namespace
}  // namespace ulvox
