// A contact's moments page over a scripted reading: the direction rule of a
// moment's text; the menus of one's own moment and a contact's; hide with its
// undo offer, report, block and delete with their confirmations; the menu or
// a confirmation open when the app goes to the background; a moment ceasing
// to be current under its confirmation; a failed operation; a pending
// withdrawal's retry; the "Show again" offer on the root messenger; and the
// page on screen with its screenshots.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/contact_moments.h"
#include "ulvoxen_app/screens/social/contact_moments_binding.h"
#include "ulvoxen_app/screens/social/contact_moments_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/social/moments/contact_moment_reading.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// A moment with fixed fields, except `live`: a test clears it to make current() answer false while
// the entry stays in the port's list.
class ScriptedEntry final : public ContactMomentEntry {
public:
    ScriptedEntry(QString id, QString author, QString text, bool own)
        : m_id(std::move(id)), m_author(std::move(author)), m_text(std::move(text)), m_own(own) {}
    QString id() override { return m_id; }
    QString author() override { return m_author; }
    QString text() override { return m_text; }
    bool own() override { return m_own; }
    bool current() override { return live; }
    bool live = true;

private:
    QString m_id;
    QString m_author;
    QString m_text;
    bool m_own;
};

// The page's outside world as plain fields: tests set the answers directly, and what the state
// asks for is written to `calls` in order. Operations are written down before they wait, so a call
// shows there even while its result is still open.
class ScriptedMomentsPort final : public ContactMomentsPort {
public:
    bool account() override { return owned; }
    bool foreground() override { return focused; }
    bool runtimeBusy() override { return running; }
    std::optional<MomentPendingKind> pending() override { return pendingKind; }
    // Counts the attempt before waiting, so a retry in flight is already visible in `reconciles`.
    // The pending kind is cleared only when the action can still be claimed; after a failure or
    // for a retired action it stays, and the retry can be offered again.
    QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) override {
        ++reconciles;
        const auto waiting = reconciliation;
        const bool answer = co_await waiting;
        // Read after the wait, so a failing attempt drops the answer it was given: with
        // `reconcileFails` set, completing the result with false or true ends alike in the error.
        if (reconcileFails) throw StateError("storage");
        if (action->claim()) pendingKind.reset();
        co_return answer;
    }
    bool readerCurrent() override { return readable; }
    bool readerLoading() override { return loading; }
    bool readerFailed() override { return failed; }
    // Converts to the interface's pointers on each call and leaves out nothing: entries whose
    // `live` is false are still handed over, so dropping them is left to the state under test.
    std::vector<std::shared_ptr<ContactMomentEntry>> items() override { return {entries.begin(), entries.end()}; }
    bool hasNext() override { return next; }
    bool hasPrevious() override { return previous; }
    void refresh() override { calls.push_back("refresh"); }
    void nextPage() override { calls.push_back("next"); }
    void previousPage() override { calls.push_back("previous"); }
    // Serves both hide and report, which differ here only in the word written down; that is why a
    // report ends with an undo offer too. A failure is thrown before the claim, so the action is
    // then left unclaimed by this port.
    QCoro::Task<std::shared_ptr<MomentHideUndo>> hide(std::shared_ptr<ContactMomentEntry> entry,
                                                      std::shared_ptr<SocialProfileAction> action,
                                                      bool report) override {
        calls.push_back((report ? "report " : "hide ") + entry->id().toStdString());
        // The copy shares its completion with the field: when a test calls operation.complete(),
        // this wait ends. Holding a copy also keeps the awaited result alive if the test assigns
        // another one to the field meanwhile.
        const auto waiting = operation;
        co_await waiting;
        if (fails) throw StateError("storage");
        // Claimed only after the wait, as the page may have gone to the background meanwhile. A
        // refused claim gives a null undo, so there is nothing to offer.
        if (!action->claim()) co_return std::shared_ptr<MomentHideUndo>();
        // A copy: the task moves from what it is given.
        std::shared_ptr<MomentHideUndo> given = undo;
        co_return given;
    }
    QCoro::Task<bool> block(std::shared_ptr<ContactMomentEntry> entry,
                            std::shared_ptr<SocialProfileAction> action) override {
        calls.push_back("block " + entry->id().toStdString());
        const auto waiting = operation;
        co_await waiting;
        if (fails) throw StateError("storage");
        // The claim itself is the answer: false means the action was retired while the operation
        // was running.
        co_return action->claim();
    }
    QCoro::Task<bool> withdraw(std::shared_ptr<ContactMomentEntry> entry,
                               std::shared_ptr<SocialProfileAction> action) override {
        calls.push_back("withdraw " + entry->id().toStdString());
        const auto waiting = operation;
        co_await waiting;
        if (fails) throw StateError("storage");
        co_return action->claim();
    }
    bool messageAreaMounted() override { return messageArea; }
    void showSaved() override { calls.push_back("saved"); }
    // Keeps the handle besides the message, so that a test can count the offers as well as compare
    // their texts and their place among the other calls.
    void offerUndo(std::shared_ptr<MomentHideUndo> offered, const QString& message) override {
        calls.push_back("undo " + message.toStdString());
        offers.push_back(std::move(offered));
    }

    // The defaults describe a usable page: an account, in front, nothing running, a readable list
    // of one page and operations that succeed. A test changes only the fields it is about.
    bool owned = true;
    bool focused = true;
    bool running = false;
    bool readable = true;
    bool loading = false;
    bool failed = false;
    bool next = false;
    bool previous = false;
    bool messageArea = true;
    bool fails = false;
    bool reconcileFails = false;
    std::optional<MomentPendingKind> pendingKind;
    // The tests rely on this order and ownership: `m1` at index 0 is a contact's moment, `m2` is
    // one's own.
    std::vector<std::shared_ptr<ScriptedEntry>> entries{
        std::make_shared<ScriptedEntry>(u"m1"_s, u"Amira"_s, u"Tea by the river at five"_s, false),
        std::make_shared<ScriptedEntry>(u"m2"_s, u"Ana Lee"_s, u"On my way"_s, true)};
    // Already complete, so an operation runs through without being held up. A test that needs one
    // in flight assigns a fresh SharedResult<void>() and completes it later.
    SharedResult<void> operation = SharedResult<void>::completed();
    SharedResult<bool> reconciliation = SharedResult<bool>::completed(true);
    // One undo object for every hide of this port, not one per call. Its restore succeeds without
    // claiming the action, so a false from call() comes from the undo itself.
    std::shared_ptr<MomentHideUndo> undo = std::make_shared<MomentHideUndo>(
        [](std::shared_ptr<SocialProfileAction>) -> QCoro::Task<bool> { co_return true; });
    std::vector<std::shared_ptr<MomentHideUndo>> offers;
    std::vector<std::string> calls;
    int reconciles = 0;
};

// Drives the state directly, without QML, in the steps a page would take.
class ContactMomentsTest : public test::AsyncTest {
protected:
    // dispose() is a task and has to be run to its end here, while the port and the texts still
    // exist. The state is null if a test ends before open().
    ~ContactMomentsTest() override {
        if (state) test::runTask(state->dispose());
    }
    // The route is made current first, then the items are read as a page would read them; the list
    // itself is not needed, so it is dropped.
    void open() {
        state = std::make_shared<ContactMomentsState>(port, texts, [] {});
        state->setRouteCurrent(true);
        state->entries();
    }
    void turn() {
        // Several passes, so that work queued by one event or by a resumed coroutine gets its turn
        // as well. Nothing here waits for time to pass: a result still open stays open.
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }
    // Opens the item's menu and chooses the entry, as the page does.
    void choose(const QString& id, MomentAction action) {
        // The menu has to be opened first, as a choice counts only for the item whose menu is
        // open.
        state->openMenu(id);
        state->chooseMenu(id, action);
        turn();
    }

    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    std::shared_ptr<ScriptedMomentsPort> port = std::make_shared<ScriptedMomentsPort>();
    std::shared_ptr<ContactMomentsState> state;
};

TEST(MomentTextDirectionTest, TheFirstStrongCharacterAfterTheSkippedOnesDecides) {
    // The rows pair neutral openings with strong ones: in "12:30" followed by Arabic the digits,
    // colon and space decide nothing and the first Arabic letter gives true, while in "Tea"
    // followed by Arabic the T gives false at once. Empty text and text of punctuation alone fall
    // back to left to right.
    const struct {
        QString text;
        bool rightToLeft;
    } cases[] = {
        {u""_s, false},
        {u"Tea at five"_s, false},
        {u"\u0634\u0627\u064A \u0627\u0644\u0633\u0627\u0639\u0629"_s, true},  // Arabic
        {u"\u05E9\u05DC\u05D5\u05DD"_s, true},                                 // Hebrew
        {u"12:30 \u0634\u0627\u064A"_s, true},                                 // digits and punctuation skipped
        {u"\U0001F375 \u05E9\u05DC\u05D5\u05DD"_s, true},                      // an emoji skipped
        {u"Tea \u0634\u0627\u064A"_s, false},                                  // Latin first
        {u"\u00E9t\u00E9"_s, false},                                           // Latin with accents
        {u"\u0416\u0443\u043A"_s, false},                                      // Cyrillic
        {u"\uFEF5"_s, true},                                                   // Arabic presentation form
        {u"\u2014 \u00A0 !?"_s, false},                                        // nothing strong
    };
    for (const auto& c : cases) EXPECT_EQ(momentTextRightToLeft(c.text), c.rightToLeft) << c.text.toStdString();
}

TEST_F(ContactMomentsTest, HideAsksNothingAndOffersTheUndoOnlyWhileTheMessageAreaStays) {
    open();
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_EQ(port->calls, (std::vector<std::string>{"hide m1", "undo Content hidden on this device."}));
    EXPECT_FALSE(state->confirmation());
    EXPECT_FALSE(state->busy());
    ASSERT_EQ(port->offers.size(), 1u);
    // Without a message area the undo is closed at once: it restores nothing.
    port->calls.clear();
    port->messageArea = false;
    // The same object the first hide offered, since the port hands out one undo for all. The
    // second hide finds no message area and closes it, so the call below gives false although the
    // restore function would return true.
    const auto undo = port->undo;
    state->entries();
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_EQ(port->calls, std::vector<std::string>{"hide m1"});
    // An action that stays valid, so that only the closed undo can explain the refusal.
    auto action = std::make_shared<SocialProfileAction>([] { return true; });
    EXPECT_FALSE(test::runTask(undo->call(action)));
}

TEST_F(ContactMomentsTest, ReportBlockAndDeleteAskWithTheirTitleAndBodyAndCancelDoesNothing) {
    // `done` is the exact list of calls after a yes: a report hides the moment and so ends in the
    // undo offer, while block and delete end in "saved". Block has no body, and a default QString
    // compares equal to an empty one.
    const struct {
        const char* id;
        MomentAction action;
        const char* title;
        QString body;
        std::vector<std::string> done;
    } cases[] = {
        {"m1",
         MomentAction::report,
         "Report",
         texts.communityReportNotice(),
         {"report m1", "undo Content hidden on this device."}},
        {"m1", MomentAction::block, "Block", QString(), {"block m1", "saved"}},
        {"m2", MomentAction::withdraw, "Delete", texts.momentWithdrawalNotice(), {"withdraw m2", "saved"}},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        port->calls.clear();
        choose(QString::fromLatin1(c.id), c.action);
        ASSERT_TRUE(state->confirmation());
        EXPECT_EQ(state->confirmation()->title, QString::fromLatin1(c.title));
        EXPECT_EQ(state->confirmation()->body, c.body);
        EXPECT_TRUE(state->confirmEnabled());
        // No is tried before yes on the same item: this shows that the port is not touched by a
        // cancelled question, and that the menu works again afterwards.
        state->answerConfirmation(false);
        turn();
        EXPECT_FALSE(state->confirmation());
        EXPECT_TRUE(port->calls.empty());
        state->entries();
        choose(QString::fromLatin1(c.id), c.action);
        state->answerConfirmation(true);
        turn();
        EXPECT_EQ(port->calls, c.done);
        EXPECT_FALSE(state->busy());
        state->entries();
    }
}

TEST_F(ContactMomentsTest, TheBackgroundWhileTheMenuIsOpenLeavesTheChoiceDoingNothing) {
    open();
    state->openMenu(u"m1"_s);
    // Going to the background drops the menu's target and coming back does not restore it, so the
    // choice that arrives afterwards finds no open menu.
    state->setResumed(false);
    state->setResumed(true);
    state->chooseMenu(u"m1"_s, MomentAction::hide);
    turn();
    EXPECT_TRUE(port->calls.empty());
    // A dismissed menu forgets its target too; another item's choice does nothing.
    state->openMenu(u"m1"_s);
    state->dismissMenu(u"m1"_s);
    state->chooseMenu(u"m1"_s, MomentAction::hide);
    state->openMenu(u"m1"_s);
    // Delete is a valid choice for `m2`, but the open menu belongs to `m1`; the mismatch of the
    // two ids alone must stop it.
    state->chooseMenu(u"m2"_s, MomentAction::withdraw);
    turn();
    EXPECT_TRUE(port->calls.empty());
}

TEST_F(ContactMomentsTest, TheBackgroundOrTheMomentCeasingToBeCurrentClosesAnOpenConfirmationWithNo) {
    open();
    choose(u"m1"_s, MomentAction::block);
    ASSERT_TRUE(state->confirmation());
    state->setResumed(false);
    turn();
    EXPECT_FALSE(state->confirmation());
    state->setResumed(true);
    // A yes that comes after the return: the question was already closed with no, so there is
    // nothing left to answer and no block is called.
    state->answerConfirmation(true);
    turn();
    EXPECT_TRUE(port->calls.empty());

    // The reader read again (another moment came): the confirmed view is gone.
    state->entries();
    choose(u"m1"_s, MomentAction::report);
    ASSERT_TRUE(state->confirmation());
    // Only the flag changes and nobody is told. confirmEnabled() turns false at once because the
    // moment is asked again, but the confirmation stays open until readerChanged() is called.
    port->entries[0]->live = false;
    EXPECT_FALSE(state->confirmEnabled());
    state->answerConfirmation(true);
    EXPECT_TRUE(state->confirmation()) << "the title button counts only for a current moment";
    state->readerChanged();
    turn();
    EXPECT_FALSE(state->confirmation());
    EXPECT_TRUE(port->calls.empty());
    // The item no longer current is no longer shown: its menu opens on nothing.
    EXPECT_EQ(state->entries().size(), 1u);
    // The entry is still in the port's list, only not current; the state must refuse it by that
    // and not by its absence.
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_TRUE(port->calls.empty());
}

TEST_F(ContactMomentsTest, AFailedOperationSetsTheMessageOnceAndThePageStaysUsable) {
    open();
    // The port then throws StateError("storage"), which the state has to turn into the storage
    // text while also letting go of its busy mark, or the second hide could not start.
    port->fails = true;
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    EXPECT_FALSE(state->busy());
    port->fails = false;
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_TRUE(state->message().isEmpty());
    // One offer after two hides: the failed one gave none.
    EXPECT_EQ(port->offers.size(), 1u);
}

TEST_F(ContactMomentsTest, OneOperationAtATimeAndItsLateResultAfterTheBackgroundShowsNothing) {
    open();
    // A fresh result stays open, so the hide is written down and then held. This is what keeps the
    // state busy for the checks below.
    port->operation = SharedResult<void>();
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_TRUE(state->busy());
    EXPECT_FALSE(state->menuEnabled(port->entries[0]));
    choose(u"m1"_s, MomentAction::hide);
    EXPECT_EQ(port->calls, std::vector<std::string>{"hide m1"});
    // The order matters: the action is retired first and its result comes afterwards. The late
    // result must still end the busy state, though it shows nothing.
    state->setResumed(false);
    port->operation.complete();
    turn();
    EXPECT_EQ(port->calls, std::vector<std::string>{"hide m1"}) << "no undo offered for a retired action";
    EXPECT_FALSE(state->busy());
}

TEST_F(ContactMomentsTest, APendingWithdrawalsRetryRunsOnceSetsOrClearsTheMessage) {
    port->pendingKind = MomentPendingKind::withdrawal;
    open();
    EXPECT_TRUE(state->recoverEnabled());
    port->reconciliation = SharedResult<bool>();
    port->reconcileFails = true;
    // Both calls use the same generation and come before any event is processed, so the second
    // must be turned away by the state at once; `reconciles` then stays at 1.
    state->recover(state->generation());
    state->recover(state->generation());
    turn();
    EXPECT_EQ(port->reconciles, 1);
    EXPECT_TRUE(state->busy());
    EXPECT_FALSE(state->recoverEnabled());
    // The value plays no part here: completing the result only ends the wait, after which the port
    // throws.
    port->reconciliation.complete(false);
    turn();
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    EXPECT_TRUE(state->recoverEnabled());
    port->reconciliation = SharedResult<bool>::completed(true);
    port->reconcileFails = false;
    // The second attempt succeeds: the port claims the action and clears its pending kind, so the
    // message and the pending mark both go and the count reaches 2.
    state->recover(state->generation());
    turn();
    EXPECT_TRUE(state->message().isEmpty());
    EXPECT_FALSE(state->withdrawalPending());
    // A retry from a build before a retirement does nothing.
    port->pendingKind = MomentPendingKind::withdrawal;
    // Taken before the route leaves and returns. The route is current and a withdrawal is pending
    // again, so only the outdated generation can hold the retry back, and the count stays at 2.
    const auto built = state->generation();
    state->setRouteCurrent(false);
    state->setRouteCurrent(true);
    state->recover(built);
    turn();
    EXPECT_EQ(port->reconciles, 2);
}

TEST_F(ContactMomentsTest, PageButtonsCallTheReaderOnlyInFrontAndNotWhileBusy) {
    open();
    state->nextPage();
    state->previousPage();
    state->refresh();
    port->focused = false;
    // Asked while the page is not in front, so it must leave no second "next" in the list. The
    // flag is put back right after, as the hide below needs it.
    state->nextPage();
    port->focused = true;
    port->operation = SharedResult<void>();
    choose(u"m1"_s, MomentAction::hide);
    // The hide is still waiting, so this press is dropped, not kept for later: no "next" follows
    // once the operation completes.
    state->nextPage();
    port->operation.complete();
    turn();
    EXPECT_EQ(port->calls, (std::vector<std::string>{"next", "previous", "refresh", "hide m1",
                                                     "undo Content hidden on this device."}));
}

// Puts the real QML page over the same scripted port, with the controller between them.
class ContactMomentsPageTest : public test::ScreenFixture {
protected:
    ~ContactMomentsPageTest() override {
        if (controller) test::runTask(controller->dispose());
    }
    // Can be called again within one test, as the screenshots do: the previous controller is
    // disposed of before it is replaced. The page gets a bare pointer, and the fixture keeps the
    // ownership.
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 900}) {
        if (controller) test::runTask(controller->dispose());
        controller = std::make_unique<ContactMomentsController>(port, texts, u"Amira"_s);
        QQuickItem* shown = load(moduleUrl("Social", "ContactMomentsPage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }
    // The menu's entries as the page offers them for the item.
    std::vector<QString> offered(const QString& id) {
        std::vector<QString> out;
        for (const char* value : {"hide", "report", "block", "withdraw"}) {
            if (find(u"moment-"_s + QString::fromLatin1(value) + u"-"_s + id))
                out.push_back(QString::fromLatin1(value));
        }
        return out;
    }

    std::shared_ptr<ScriptedMomentsPort> port = std::make_shared<ScriptedMomentsPort>();
    std::unique_ptr<ContactMomentsController> controller;
};

TEST_F(ContactMomentsPageTest, TheMomentsShowWithTheirMenusAndBlockConfirmsWithTheAuthorsName) {
    port->entries.push_back(std::make_shared<ScriptedEntry>(
        u"m3"_s, u"Amira"_s, u"\u0634\u0627\u064A \u0639\u0644\u0649 \u0627\u0644\u0646\u0647\u0631"_s, false));
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_EQ(textOf(u"contact-moments-lifetime"_s), u"Private · 24 hours"_s);
    EXPECT_TRUE(shows(u"moment:m1"_s));
    EXPECT_TRUE(shows(u"moment:m2"_s));
    EXPECT_EQ(textOf(u"moment-text-m1"_s), u"Tea by the river at five"_s);
    // Both moments stand on one English page, so the alignment follows each moment's own text:
    // `m3` begins with an Arabic letter, `m1` with a Latin one.
    EXPECT_EQ(item(u"moment-text-m3"_s)->property("horizontalAlignment").toInt(), int(Qt::AlignRight));
    EXPECT_EQ(item(u"moment-text-m1"_s)->property("horizontalAlignment").toInt(), int(Qt::AlignLeft));
    EXPECT_FALSE(shows(u"contact-moments-empty"_s));
    EXPECT_FALSE(shows(u"contact-moments-next"_s));
    // One's own moment offers only Delete; a contact's Hide, Report, Block.
    EXPECT_EQ(offered(u"m2"_s), std::vector<QString>{u"withdraw"_s});
    EXPECT_EQ(offered(u"m1"_s), (std::vector<QString>{u"hide"_s, u"report"_s, u"block"_s}));
    tap(u"moment-menu-m1"_s);
    // The menu has to be on screen before its entry can be tapped, hence a settling between the
    // taps.
    settleScreen();
    tap(u"moment-block-m1"_s);
    settleScreen();
    EXPECT_TRUE(shows(u"contact-moments-confirm"_s));
    EXPECT_EQ(textOf(u"contact-moments-confirm-author"_s), u"Amira"_s);
    EXPECT_FALSE(shows(u"contact-moments-confirm-body"_s));
    saveScreenshot(u"contact_moments_block_confirmation"_s);
    tap(u"contact-moments-confirm-accept"_s);
    settleScreen();
    EXPECT_FALSE(shows(u"contact-moments-confirm"_s));
    EXPECT_EQ(port->calls, (std::vector<std::string>{"block m1", "saved"}));
}

TEST_F(ContactMomentsPageTest, NoCurrentMomentAReaderFailureAndAPendingWithdrawalOnScreen) {
    // The port still returns both entries; the page counts as empty because none of them is
    // current.
    for (const auto& entry : port->entries) entry->live = false;
    port->pendingKind = MomentPendingKind::withdrawal;
    port->next = true;
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_EQ(textOf(u"contact-moments-empty"_s), u"No moments yet."_s);
    EXPECT_TRUE(shows(u"contact-moments-recover"_s));
    tap(u"contact-moments-next"_s);
    EXPECT_EQ(port->calls, std::vector<std::string>{"next"});
    tap(u"contact-moments-recover"_s);
    settleScreen();
    EXPECT_EQ(port->reconciles, 1);
    EXPECT_FALSE(shows(u"contact-moments-recover"_s));
    port->failed = true;
    // Setting a field of the port sends no signal, so the state has to be told before the page can
    // show the change.
    controller->state().readerChanged();
    settleScreen();
    EXPECT_FALSE(shows(u"contact-moments-empty"_s));
    EXPECT_EQ(textOf(u"contact-moments-unavailable"_s),
              AppLocalizations::forLocaleName(u"en").storageUnavailableBody());
    tap(u"contact-moments-refresh"_s);
    EXPECT_EQ(port->calls, (std::vector<std::string>{"next", "refresh"}));
    // `failed` is still true here, so this also checks the precedence: an unreadable reader shows
    // the mode text instead of the failure.
    port->readable = false;
    controller->state().readerChanged();
    settleScreen();
    EXPECT_EQ(textOf(u"contact-moments-mode-required"_s), u"Turn on Sociable mode in Settings to share a moment."_s);
    EXPECT_FALSE(shows(u"contact-moments-unavailable"_s));
}

TEST_F(ContactMomentsPageTest, ShowAgainRestoresOnceAFailedRestoreComesBackAndADismissedOfferGivesItUp) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    // Shared by all the undos of this test: it reaches 2 with the first one and must still be 2
    // after the second was dismissed.
    int restores = 0;
    bool fail = true;
    const auto undo = [&restores, &fail] {
        return std::make_shared<MomentHideUndo>(
            [&restores, &fail](std::shared_ptr<SocialProfileAction> action) -> QCoro::Task<bool> {
                ++restores;
                // The exchange clears the flag as it reads it, so only the very first restore
                // throws and the retry of the same undo goes through.
                if (std::exchange(fail, false)) throw StateError("storage");
                co_return action->claim();
            });
    };
    UiMessenger& messenger = screensRootOf(ui()).messenger();
    Navigator& routes = navigator();
    // Read through the callback at the time of the offer, so changing it later in the test affects
    // the third offer.
    bool current = true;
    const auto first = undo();
    offerMomentShowAgain(
        &messenger, &routes, [&current] { return current; }, first, u"Content hidden on this device."_s,
        u"Show again"_s, u"Something went wrong."_s);
    settleScreen();
    EXPECT_EQ(textOf(u"snackText"_s), u"Content hidden on this device."_s);
    tap(u"snackAction"_s);
    settleScreen();
    // The restore failed: the same undo is offered again with the error.
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(textOf(u"snackText"_s), u"Something went wrong."_s);
    tap(u"snackAction"_s);
    settleScreen();
    EXPECT_EQ(restores, 2);
    EXPECT_FALSE(shows(u"snackBar"_s));
    // A new action that can be claimed: the false below then comes from the undo being used up.
    auto again = std::make_shared<SocialProfileAction>([] { return true; });
    EXPECT_FALSE(test::runTask(first->call(again))) << "an undo restores once";
    // Dismissed: the undo is given up.
    const auto second = undo();
    offerMomentShowAgain(
        &messenger, &routes, [&current] { return current; }, second, u"Hidden"_s, u"Show again"_s, u"Error"_s);
    settleScreen();
    tap(u"snackDismiss"_s);
    again = std::make_shared<SocialProfileAction>([] { return true; });
    EXPECT_FALSE(test::runTask(second->call(again)));
    EXPECT_EQ(restores, 2);
    // With the runtime no longer current nothing is offered.
    current = false;
    // Not offering it is only half of the rule: the undo must be given up as well, so a call on it
    // gives false.
    const auto third = undo();
    offerMomentShowAgain(
        &messenger, &routes, [&current] { return current; }, third, u"Hidden"_s, u"Show again"_s, u"Error"_s);
    settleScreen();
    EXPECT_FALSE(shows(u"snackBar"_s));
    again = std::make_shared<SocialProfileAction>([] { return true; });
    EXPECT_FALSE(test::runTask(third->call(again)));
}

TEST_F(ContactMomentsPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A look whose locale cannot be parsed or has no texts falls back to English, so its
        // screenshot is still taken.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // A new port for each look, as `m3` is appended below: on a reused port the list would
        // hold it twice by the second look.
        port = std::make_shared<ScriptedMomentsPort>();
        port->entries.push_back(std::make_shared<ScriptedEntry>(
            u"m3"_s, u"Amira"_s, u"\u0634\u0627\u064A \u0639\u0644\u0649 \u0627\u0644\u0646\u0647\u0631"_s, false));
        // Pages on both sides, so that the picture includes both page buttons.
        port->previous = true;
        port->next = true;
        ASSERT_NE(showPage(texts, look.size), nullptr);
        saveScreenshot(u"contact_moments_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
