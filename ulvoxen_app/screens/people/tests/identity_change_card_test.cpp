// The identity-change card: its three states, "Accept again" while contacts
// are restricted opening in-person adding and never the transport, leaving
// while the request is being sent cancelling once even when the card is
// also destroyed, a refused renewal's message, and the contact helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>
#include <QTest>

#include "ulvox_async/task_owner.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

class IdentityChangeCardTest : public test::AsyncTest {
protected:
    IdentityChangeCardTest() {
        ports.restricted = [this] { return restricted; };
        ports.openInPersonAdding = [this]() -> QCoro::Task<void> {
            inPersonOpened += 1;
            co_return;
        };
        ports.accept = [this](std::function<bool()> current,
                              std::function<void(ContactRenewalScene::Check)>) -> QCoro::Task<bool> {
            accepts += 1;
            // The check given to the acceptance is kept, so a test can still ask it after the card
            // is gone.
            checks.push_back(current);
            // A local copy keeps this acceptance tied to its own result, even when a test later
            // puts a new one into renewal.
            const SharedResult<bool> answer = renewal;
            co_return co_await answer;
        };
        ports.sending = [this] { return sending; };
        ports.cancelPending = [this](std::function<bool()>) { cancels += 1; };
        ports.message = [this](const QString& text) { shown.push_back(text.toStdString()); };
    }
    IdentityChangeCardPorts ports;
    bool restricted = false;
    bool sending = true;
    int inPersonOpened = 0;
    int accepts = 0;
    int cancels = 0;
    std::vector<std::function<bool()>> checks;
    std::vector<std::string> shown;
    SharedResult<bool> renewal;
};

TEST_F(IdentityChangeCardTest, TheTextAndButtonOfEachState) {
    ContactIdentityChangeCardController card(ports, test::englishTexts(), "Ana");
    // The effect of the three flags, in order: the first shows the waiting text and hides the
    // button, the second shows the sending label with progress and a disabled button, and the
    // third, when false, disables the button.
    card.setState(false, false, true);
    EXPECT_EQ(card.text(), QStringLiteral("\u2068Ana\u2069 may have reinstalled Ulvoxen or changed phones."));
    EXPECT_EQ(card.buttonText(), QStringLiteral("Accept again"));
    EXPECT_TRUE(card.buttonEnabled());
    card.setState(false, true, true);
    EXPECT_EQ(card.buttonText(), QStringLiteral("Sending the request…"));
    EXPECT_FALSE(card.buttonEnabled());
    EXPECT_TRUE(card.progressShown());
    card.setState(true, false, true);
    EXPECT_EQ(card.text(), QStringLiteral("Waiting for \u2068Ana\u2069 to accept"));
    EXPECT_FALSE(card.buttonShown());
    card.setState(false, false, false);
    EXPECT_FALSE(card.buttonEnabled()) << "an inactive card shows a disabled button";
}

// The restriction is looked at before the accept port is used, so accepts stays at 0 and no
// request starts.
TEST_F(IdentityChangeCardTest, RestrictedContactsOpenInPersonAddingAndNeverTheTransport) {
    restricted = true;
    ContactIdentityChangeCardController card(ports, test::englishTexts(), "Ana");
    card.accept();
    settle();
    EXPECT_EQ(inPersonOpened, 1);
    EXPECT_EQ(accepts, 0);
}

TEST_F(IdentityChangeCardTest, LeavingWhileSendingCancelsOnceAlsoWhenTheCardIsDestroyed) {
    // Held by pointer so that the test can destroy the card in the middle of an acceptance.
    auto card = std::make_unique<ContactIdentityChangeCardController>(ports, test::englishTexts(), "Ana");
    card->accept();
    settle();
    ASSERT_EQ(accepts, 1);
    EXPECT_TRUE(card->accepting());
    // The renewal is still open, so the first acceptance is running and this second press has to
    // be ignored.
    card->accept();
    EXPECT_EQ(accepts, 1) << "one acceptance at a time";
    // The card becomes inactive here and is destroyed just below. Either one ends the acceptance,
    // and the count of one cancel afterwards shows that they do not add up.
    card->setState(false, true, false);
    // The counter belongs to the whole process, so it is compared with its value from just before
    // the destruction, not with zero.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    card.reset();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the card's wait ends with it";
    settle();
    EXPECT_EQ(cancels, 1);
    // Called after the card has been destroyed, so the check has to give its answer without
    // reaching into the card.
    EXPECT_FALSE(checks[0]()) << "the acceptance's check answers false once stopped";
    // The result arrives late, after the card is gone. A refusal would normally show a message, so
    // the empty list proves that it was dropped.
    renewal.complete(false);
    settle();
    EXPECT_TRUE(shown.empty()) << "nothing shown for a card gone";
}

TEST_F(IdentityChangeCardTest, ARefusedRenewalSaysSoOnceAndASentOneSaysNothing) {
    ContactIdentityChangeCardController card(ports, test::englishTexts(), "Ana");
    card.accept();
    renewal.complete(false);
    settle();
    EXPECT_EQ(shown, (std::vector<std::string>{"Request cancelled. Try again when the person is nearby."}));
    EXPECT_FALSE(card.accepting());
    // A result can be completed only once and the old one already holds false, so the second
    // acceptance needs a new one.
    renewal = SharedResult<bool>::completed(true);
    card.accept();
    settle();
    // Still the one message from the refusal, so the sent renewal added none.
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(cancels, 0) << "nothing to cancel after the result";
}

// The counters run on through both blocks. The first press brings dismissed and areaShown to 1,
// the failed retry brings areaShown to 2, and the successful retry raises only dismissed, to 3.
TEST_F(IdentityChangeCardTest, ACancelledRenewalRetriesOrLeadsToTheArea) {
    int dismissed = 0;
    int areaShown = 0;
    bool reachable = false;
    RenewalCancelledPorts cancelled;
    cancelled.current = [] { return true; };
    cancelled.dismiss = [&dismissed] { dismissed += 1; };
    cancelled.openPeople = [&areaShown] { areaShown += 1; };
    {
        // No retry port is set yet, and its absence is what turns the button into the way to the
        // area.
        ContactRenewalCancelledCardController card(cancelled, test::englishTexts());
        EXPECT_EQ(card.buttonText(), QStringLiteral("Around me")) << "no retry";
        card.press();
        EXPECT_EQ(dismissed, 1);
        EXPECT_EQ(areaShown, 1);
    }
    // Set before the second card is built, since a card gets its ports on construction. The flag
    // is captured by reference, so the same card sees the change to true further down.
    cancelled.retry = [&reachable]() -> QCoro::Task<bool> { co_return reachable; };
    {
        ContactRenewalCancelledCardController card(cancelled, test::englishTexts());
        EXPECT_EQ(card.buttonText(), QStringLiteral("Retry"));
        card.press();
        settle();
        EXPECT_EQ(areaShown, 2) << "a retry that sent nothing leads to the area";
        reachable = true;
        card.press();
        settle();
        EXPECT_EQ(dismissed, 3);
        EXPECT_EQ(areaShown, 2) << "a sent retry only dismisses";
    }
}

class IdentityChangeCardPageTest : public test::ScreenFixture {};

TEST_F(IdentityChangeCardPageTest, TheCardShowsItsStateAndAcceptsAgain) {
    int accepts = 0;
    IdentityChangeCardPorts ports;
    ports.accept = [&accepts](std::function<bool()>, std::function<void(ContactRenewalScene::Check)>)
        -> QCoro::Task<bool> {
        // Counts the press that comes through the QML button, which shows that the page is really
        // wired to the controller.
        accepts += 1;
        co_return true;
    };
    ContactIdentityChangeCardController card(ports, test::englishTexts(), "Ana");
    card.setState(false, false, true);
    load(moduleUrl("People", "ContactIdentityChangeCard.qml"), {420, 400},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&card)}});
    EXPECT_EQ(textOf(QStringLiteral("acceptContactAgain")), QStringLiteral("Accept again"));
    tap(QStringLiteral("acceptContactAgain"));
    settleScreen();
    EXPECT_EQ(accepts, 1);
    // The state is set on the controller only. The page has to follow it through its bindings,
    // which is why each change is followed by settling the screen.
    card.setState(false, true, true);
    settleScreen();
    EXPECT_FALSE(item(QStringLiteral("acceptContactAgain"))->isEnabled());
    card.setState(true, false, true);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("acceptContactAgain")));
}

TEST(ContactHelpers, ResetDialogsAndTheErasureExplanation) {
    EXPECT_EQ(contactResetDialog(true, test::englishTexts()).title, QStringLiteral("Untrust"));
    EXPECT_EQ(contactResetDialog(false, test::englishTexts()).title, QStringLiteral("Reset pairing"));
    const QString text = QStringLiteral("All messages go.");
    EXPECT_EQ(historyErasureExplanation(text, std::nullopt, test::englishTexts()), text)
        << "no arrival runtime: unchanged";
    EXPECT_EQ(historyErasureExplanation(text, false, test::englishTexts()), text);
    // Only a true value adds the warning, after a blank line. An absent value and false both leave
    // the text as it was.
    EXPECT_EQ(historyErasureExplanation(text, true, test::englishTexts()),
              text + QStringLiteral("\n\n") + test::englishTexts().arrivalClearWarning());
}

// The reset dialog, untrusting and resetting: only the filled answer runs
// the operation, once; a tap outside leaves the dialog open, Cancel and a
// dialog closed any other way run nothing; a failure becomes the generic
// message.
class ContactResetDialogTest : public test::ScreenFixture {
protected:
    ContactResetDialogTest() {
        // Builds both operations from one recorder, so calls shows which one ran and for whom, as
        // in "clear:bob".
        auto record = [this](const char* name) {
            return [this, name](std::string peerId) -> QCoro::Task<void> {
                // Recorded before the throw, so a failed operation still counts as called.
                calls.push_back(std::string(name) + ":" + peerId);
                if (fails) throw StateError("Storage gone");
                co_return;
            };
        };
        ports.clearVerification = record("clear");
        ports.resetPairing = record("reset");
    }
    void open(bool untrust) {
        done = false;
        // Self and the choice are parameters because the coroutine goes on after this temporary
        // lambda is gone. The done flag is set only when the whole confirmation has returned,
        // including the operation it ran.
        [](ContactResetDialogTest* self, bool chosen) -> QCoro::Task<void> {
            co_await confirmContactReset(self->ui(), test::englishTexts(), self->ports, "bob", chosen,
                                         [self] { return self->mounted; });
            self->done = true;
        }(this, untrust);
        settleScreen();
    }
    ContactResetPorts ports;
    std::vector<std::string> calls;
    bool fails = false;
    bool mounted = true;
    bool done = false;
};

TEST_F(ContactResetDialogTest, OnlyTheFilledAnswerRunsTheChosenOperation) {
    struct Case {
        bool untrust;
        const char* title;
        const char* expected;
    };
    for (const Case& row : {Case{true, "Untrust", "clear:bob"}, Case{false, "Reset pairing", "reset:bob"}}) {
        calls.clear();
        loadRoot({420, 800});
        open(row.untrust);
        ASSERT_TRUE(shows(QStringLiteral("alertDialog"))) << row.title;
        EXPECT_EQ(textOf(QStringLiteral("alertAction-confirm")), QString::fromUtf8(row.title));
        EXPECT_EQ(textOf(QStringLiteral("alertText")),
                  contactResetDialog(row.untrust, test::englishTexts()).text);
        // A point near the window's corner, outside the dialog.
        QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
        settleScreen();
        EXPECT_TRUE(shows(QStringLiteral("alertDialog"))) << "a tap outside leaves it open";
        tap(QStringLiteral("alertAction-confirm"));
        settleScreen();
        EXPECT_TRUE(done);
        EXPECT_EQ(calls, std::vector<std::string>{row.expected});
        EXPECT_TRUE(messages.empty());
    }
}

TEST_F(ContactResetDialogTest, CancelAClosedDialogOrAnUnmountedHostRunNothing) {
    loadRoot({420, 800});
    open(false);
    tap(QStringLiteral("alertAction-cancel"));
    settleScreen();
    EXPECT_TRUE(done);
    open(false);
    // Closes the route from outside, so the dialog ends with no answer at all, which must count as
    // a no.
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(done) << "closed without an answer";
    open(true);
    // The host goes away between opening and confirming. The filled button is still pressed, but
    // the mounted check then stops the operation.
    mounted = false;
    tap(QStringLiteral("alertAction-confirm"));
    settleScreen();
    EXPECT_TRUE(done);
    // Checked once for all three ways, as nothing clears calls in between.
    EXPECT_TRUE(calls.empty());
}

TEST_F(ContactResetDialogTest, AFailedOperationShowsTheGenericMessage) {
    loadRoot({420, 800});
    fails = true;
    open(false);
    tap(QStringLiteral("alertAction-confirm"));
    settleScreen();
    EXPECT_TRUE(done);
    EXPECT_EQ(calls, std::vector<std::string>{"reset:bob"});
    ASSERT_EQ(messages.size(), 1u);
    // The text of the exception, "Storage gone", does not reach the user.
    EXPECT_EQ(messages.front(), "|Something went wrong. Please try again.");
}

}  // namespace
}  // namespace ulvox
