// The composer in a window: blank text never sends, Enter during an input
// method's composition does not send, Shift+Enter replaces a selection, and
// with canSend false the field and both buttons are disabled.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/conversation/composer_model.h"

namespace ulvox {
namespace {

class MessageComposerPageTest : public test::ScreenFixture {
protected:
    // The model gets its flags before the page loads, so the first bindings already see them.
    // componentComplete is called by hand because the QML engine calls it only on objects it
    // creates itself, and this model belongs to the fixture. A test that needs other state sets it
    // on the model before calling open.
    void open(bool canSend = true) {
        model.setCanSend(canSend);
        model.setHasVoice(true);
        model.setHasQuickMessage(true);
        model.setHasAttach(true);
        model.componentComplete();
        load(moduleUrl("Conversation", "MessageComposer.qml"), {400, 300},
             {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}});
        settleScreen();
    }
    QQuickItem* field() { return item(QStringLiteral("message-draft")); }
    // Sends the key to the window, so it reaches whichever item has the focus, and settles before
    // the caller checks anything.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&window(), key, modifiers);
        settleScreen();
    }

    ComposerModel model;
};

// Three spaces count as no text: the model stays in voice mode, Return sends nothing, and the
// action button asks for a recording, which gives 0 sends and 1 voice request.
TEST_F(MessageComposerPageTest, BlankTextNeverSends) {
    open();
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    QSignalSpy voices(&model, &ComposerModel::voiceRequested);
    typeInto(QStringLiteral("message-draft"), QStringLiteral("   "));
    EXPECT_TRUE(model.voiceMode()) << "spaces show the microphone";
    press(Qt::Key_Return);
    tap(QStringLiteral("composer-action"));
    EXPECT_EQ(sends.count(), 0);
    EXPECT_EQ(voices.count(), 1) << "the button records instead";
}

TEST_F(MessageComposerPageTest, EnterSendsAndGivesTheFocusBack) {
    open();
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    typeInto(QStringLiteral("message-draft"), QStringLiteral("hello"));
    press(Qt::Key_Return);
    EXPECT_EQ(sends.count(), 1);
    EXPECT_TRUE(field()->hasActiveFocus());
    EXPECT_EQ(model.actionTooltip(), QStringLiteral("Send message"));
}

// Tab and Shift+Tab leave the draft as they leave any field; they once
// typed a tab character into it and kept the keyboard there.
TEST_F(MessageComposerPageTest, TabAndShiftTabLeaveTheDraftWithoutTypingIntoIt) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        open();
        // Both passes share one model, so the draft is emptied before typing; a leftover "hi" from
        // the Tab pass would spoil the comparison in the Shift+Tab pass.
        field()->setProperty("text", QString());
        typeInto(QStringLiteral("message-draft"), QStringLiteral("hi"));
        press(forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        EXPECT_FALSE(field()->hasActiveFocus());
        EXPECT_EQ(field()->property("text").toString(), QStringLiteral("hi"));
    }
}

TEST_F(MessageComposerPageTest, EnterDuringACompositionDoesNotSend) {
    open();
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    typeInto(QStringLiteral("message-draft"), QStringLiteral("ni"));
    // "hao" is preedit text with no commit string, as an input method sends while the user is
    // still choosing. The draft then holds the typed "ni" with the composition open beside it.
    QInputMethodEvent composing(QStringLiteral("hao"), {});
    QCoreApplication::sendEvent(window().activeFocusItem(), &composing);
    settleScreen();
    // Without an open composition the Return below would be an ordinary send, so the test stops
    // here if the model has not noticed it.
    ASSERT_TRUE(model.value().composing());
    press(Qt::Key_Return);
    EXPECT_EQ(sends.count(), 0);
    press(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field()->property("text").toString().count(QLatin1Char('\n')), 0) << "no line break either";
}

TEST_F(MessageComposerPageTest, ShiftEnterReplacesTheSelection) {
    open();
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    typeInto(QStringLiteral("message-draft"), QStringLiteral("hello world"));
    // The range 5 to 11 covers " world", the space included. Replacing it with one line break
    // leaves "hello" and the break, six characters, so the cursor ends at 6.
    QMetaObject::invokeMethod(field(), "select", Q_ARG(int, 5), Q_ARG(int, 11));
    settleScreen();
    press(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field()->property("text").toString(), QStringLiteral("hello\n"));
    EXPECT_EQ(field()->property("cursorPosition").toInt(), 6);
    // The model must hold the same text as the field, since the break is an edit of the draft and
    // not just of its display.
    EXPECT_EQ(model.text(), QStringLiteral("hello\n"));
    EXPECT_EQ(sends.count(), 0);
}

TEST_F(MessageComposerPageTest, CanSendFalseDisablesEverything) {
    // The draft has text before the page opens, so a blank draft cannot be the reason that nothing
    // is sent.
    model.setText(QStringLiteral("hello"));
    open(false);
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("composer-express"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("composer-action"))->isEnabled());
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    // Called on the model directly, past the disabled button: the model itself has to refuse while
    // canSend is false.
    model.pressAction();
    EXPECT_EQ(sends.count(), 0);
}

// open() turns the attach button on, so its absence here comes from the busy state, in which the
// ring takes its place.
TEST_F(MessageComposerPageTest, AttachmentBusyShowsTheSendingRing) {
    model.setAttachmentBusy(true);
    open();
    EXPECT_TRUE(shows(QStringLiteral("composer-attach-busy")));
    EXPECT_FALSE(shows(QStringLiteral("composer-attach")));
}

}  // namespace
}  // namespace ulvox
