// The notice board over a fake area: what shows while notices cannot be
// read or published, the transport's order, a flagged notice without its
// content until shown again, the editor's limits and refusals, guards that
// fail once the board is deactivated, the withdrawal that keeps its dialog
// when it fails, the anonymous hint and the notice report.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/content_report_controller.h"
#include "ulvoxen_app/screens/area/notice_board_controller.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Drives the board and its editor against a fake area and checks the rows, the notes shown and the
// calls the fake recorded. A test usually fills the area, calls start() to wire everything up,
// acts on a controller, and lets settle() run the asynchronous part before it looks at the result.
// The fake's failure and gate fields decide whether such a call succeeds, throws or waits. Members
// are destroyed in reverse order, so the editor and the board go before the services and the area
// they work with.
class NoticeBoardTest : public test::ScreenFixture {
protected:
    // Preferences are stored and reloaded before the services are registered, and the area is in
    // the graph before the board attaches. Notices added before this call are therefore there for
    // the board's first read; later ones need a refresh or a change raised by the area.
    void start() {
        services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
        services.storedBirthDate() = "2000-01-01";
        run(services.preferences.reload());
        graph().registerService<AreaScreensTransport>(area);
        services.registerOn(graph(), timers);
        settle();
        // The interface's notes reach the test through a mounted root.
        loadRoot();
        board.attach(graph());
        board.setActive(true);
        editor.setBoard(&board);
    }
    // Keeps the row order, so comparing the result with a list also checks the sorting.
    QStringList ids() {
        QStringList shown;
        for (const QVariantMap& row : board.notices()->rows()) shown << row.value(QStringLiteral("id")).toString();
        return shown;
    }
    QVariantMap row(const char* id) { return board.notices()->get(board.notices()->indexOf(QString::fromLatin1(id))); }

    // Calling back() on an empty vector is undefined, so "none" stands for no note at all and
    // makes a failed comparison readable.
    std::string lastMessage() const { return messages.empty() ? std::string("none") : messages.back(); }

    std::shared_ptr<test::FakeAreaTransport> area = std::make_shared<test::FakeAreaTransport>();
    test::FirstRunServices services;
    NoticeBoardController board;
    NoticeEditorController editor;
};

TEST_F(NoticeBoardTest, WhatTheBoardOffersAsTheProfileAllows) {
    area->addNotice("n1", "alias-a", "Lost dog");
    start();
    EXPECT_TRUE(board.showNewButton());
    EXPECT_TRUE(board.newEnabled());
    EXPECT_FALSE(board.showInvisibleHint());
    // Reading is still allowed here, so the button stays in place but disabled, and the hint gives
    // the reason. Once reading is refused as well, the button and the rows go.
    area->publishable = false;
    board.refresh();
    EXPECT_TRUE(board.showNewButton());
    EXPECT_FALSE(board.newEnabled());
    EXPECT_TRUE(board.showInvisibleHint());
    area->readable = false;
    board.refresh();
    EXPECT_FALSE(board.showNewButton());
    EXPECT_TRUE(ids().isEmpty());
    // Inactive, it shows and reads nothing.
    area->readable = true;
    // The area is readable again at this point, so the empty list and the missing button can come
    // only from the board being inactive.
    board.setActive(false);
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_FALSE(board.showNewButton());
}

TEST_F(NoticeBoardTest, TheTransportsOrderStandsAndHiddenNoticesLeave) {
    // The transport gives urgent first, then newest.
    area->addNotice("urgent", "alias-a", "Road closed").content.urgent = true;
    // Added in the expected order on purpose: sorting by id would put "newer" first, and sorting
    // by title would put "Choir" first, so a sort made by the board itself would be noticed.
    area->addNotice("newer", "alias-b", "Market");
    area->addNotice("older", "alias-c", "Choir");
    start();
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("urgent"), QStringLiteral("newer"), QStringLiteral("older")}));
    ReportedContent hidden;
    hidden.id = "urgent";
    // The report goes to the community service and no refresh follows, so the board has to drop
    // the row on its own.
    run(test::awaitResult(services.community->report(hidden, "area", std::nullopt)));
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("newer"), QStringLiteral("older")}));
}

TEST_F(NoticeBoardTest, AFlaggedNoticeShowsNoContentUntilShownAgain) {
    // Urgent as well as flagged: urgency does not keep a notice from collapsing.
    area->addNotice("n1", "alias-a", "Spam").content.urgent = true;
    area->flagged.insert("n1");
    start();
    EXPECT_TRUE(row("n1").value(QStringLiteral("collapsed")).toBool());
    board.showAgain(QStringLiteral("n1"));
    EXPECT_FALSE(row("n1").value(QStringLiteral("collapsed")).toBool());
    // Its flag changing twice forgets the choice.
    area->flagged.clear();
    // The board has to see the unflagged state in between. With a single refresh after both
    // changes it would find the notice flagged as before and keep it open.
    board.refresh();
    area->flagged.insert("n1");
    board.refresh();
    EXPECT_TRUE(row("n1").value(QStringLiteral("collapsed")).toBool());
}

TEST_F(NoticeBoardTest, TheMenuOfOwnAndOthersNotices) {
    area->addNotice("mine", "alias-me", "Mine", true);
    area->addNotice("theirs", "alias-a", "Theirs");
    start();
    const auto keys = [this](const char* id) {
        QStringList shown;
        for (const QVariant& entry : row(id).value(QStringLiteral("menu")).toList()) {
            shown << entry.toMap().value(QStringLiteral("key")).toString();
        }
        return shown;
    };
    EXPECT_EQ(keys("mine"), QStringList{QStringLiteral("withdraw")});
    EXPECT_EQ(keys("theirs"),
              (QStringList{QStringLiteral("report"), QStringLiteral("mute"), QStringLiteral("block")}));
}

TEST_F(NoticeBoardTest, TheEditorsLimits) {
    start();
    editor.open();
    // A title of spaces alone counts as missing.
    editor.setTitle(QStringLiteral("   "));
    editor.setText(QStringLiteral("Some text"));
    EXPECT_EQ(editor.messageText().toStdString(), "Add a title and some text.");
    EXPECT_FALSE(editor.publishEnabled());
    editor.setTitle(QString(10, QLatin1Char('t')));
    // With a title of ten characters, 492 characters of text is the longest that passes and 493
    // the first that is refused. The text is plain ASCII, so characters and UTF-8 bytes are the
    // same number here.
    editor.setText(QString(492, QLatin1Char('x')));
    EXPECT_TRUE(editor.publishEnabled());
    EXPECT_TRUE(editor.messageText().isEmpty());
    editor.setText(QString(493, QLatin1Char('x')));
    EXPECT_FALSE(editor.publishEnabled());
    EXPECT_EQ(editor.messageText().toStdString(), "Shorten the title or text.");
    editor.setText(QString(503, QLatin1Char('x')));
    EXPECT_EQ(editor.messageText().toStdString(), "Shorten the title or text.");
    // No refresh or edit follows, so the message must be worked out when it is asked for. The text
    // is still 503 characters long, which shows that the publishing hint comes before the length
    // message.
    area->publishable = false;
    EXPECT_EQ(editor.messageText().toStdString(), "To publish, turn off invisible mode in Settings.");
}

TEST_F(NoticeBoardTest, APublicationRefusedKeepsTheSheetAndAnEditClearsTheMessage) {
    start();
    editor.open();
    editor.setTitle(QStringLiteral("Lost cat"));
    editor.setText(QStringLiteral("Grey, answers to Mia"));
    // The refusal appears in the sheet through messageText() and done is not emitted. The title is
    // not typed again before the second publish(), so the fields have to survive the failure.
    area->publishFailure = std::make_exception_ptr(StateError("Notice publication refused"));
    QSignalSpy done(&editor, &NoticeEditorController::done);
    editor.publish();
    settle();
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(editor.messageText().toStdString(),
              "Wait a moment and try again. You can keep up to five notices at a time.");
    editor.setText(QStringLiteral("Grey, answers to Mia, reward"));
    EXPECT_TRUE(editor.messageText().isEmpty());
    area->publishFailure = nullptr;
    editor.publish();
    settle();
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(lastMessage(), "|Saved here; it will be shared when someone is within reach.");
    EXPECT_EQ(ids().size(), 1);
}

TEST_F(NoticeBoardTest, ADeactivatedBoardOrASheetDismissedMidPublicationShowsNothing) {
    start();
    editor.open();
    editor.setTitle(QStringLiteral("Lost cat"));
    editor.setText(QStringLiteral("Grey"));
    // Switching sections and back: the sheet's guard stays failed.
    board.setActive(false);
    board.setActive(true);
    QSignalSpy done(&editor, &NoticeEditorController::done);
    editor.publish();
    settle();
    // The sheet closes with the general error although nothing was published: the failed guard
    // stops the notice before the fake records it.
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(lastMessage(), "|Something went wrong. Please try again.");
    EXPECT_TRUE(area->publishedNotices.empty());

    // Opened again, then deactivated while the publication waits.
    const std::size_t before = messages.size();
    auto again = std::make_unique<NoticeEditorController>();
    again->setBoard(&board);
    again->open();
    again->setTitle(QStringLiteral("Lost cat"));
    again->setText(QStringLiteral("Grey"));
    // A new, uncompleted result holds the publication until complete() is called. The settle()
    // after publish() lets it reach that point, so the board is deactivated during the call and
    // not before it.
    area->gate = SharedResult<void>();
    again->publish();
    settle();
    board.setActive(false);
    area->gate.complete();
    settle();
    EXPECT_EQ(messages.size(), before);
    EXPECT_TRUE(again->messageText().isEmpty() || again->messageText().toStdString() != "Shorten the title or text.");
    // A sheet dismissed mid-publication: nothing shows either.
    board.setActive(true);
    auto dismissed = std::make_unique<NoticeEditorController>();
    dismissed->setBoard(&board);
    dismissed->open();
    dismissed->setTitle(QStringLiteral("Found keys"));
    dismissed->setText(QStringLiteral("At the bakery"));
    area->gate = SharedResult<void>();
    dismissed->publish();
    settle();
    // Destroys the controller while its publication is still waiting. Completing the gate
    // afterwards must neither use the destroyed sheet nor add a note.
    dismissed.reset();
    area->gate.complete();
    settle();
    EXPECT_EQ(messages.size(), before);
}

TEST_F(NoticeBoardTest, AFailedWithdrawalKeepsItsDialogAndARetryWithdraws) {
    area->addNotice("mine", "alias-me", "Mine", true);
    start();
    board.act(QStringLiteral("mine"), QStringLiteral("withdraw"));
    ASSERT_TRUE(board.confirming());
    EXPECT_EQ(board.confirmTitle().toStdString(), "Withdraw notice");
    area->withdrawFailure = std::make_exception_ptr(StateError("Notice withdrawal refused"));
    board.apply();
    settle();
    EXPECT_TRUE(board.confirming());
    EXPECT_TRUE(board.confirmFailed());
    area->withdrawFailure = nullptr;
    // The dialog still remembers the notice and the action, so the retry needs no second act().
    board.apply();
    settle();
    EXPECT_FALSE(board.confirming());
    EXPECT_EQ(lastMessage(), "|Notice withdrawn.");
    EXPECT_TRUE(ids().isEmpty());
    // A cancelled confirmation does nothing.
    area->addNotice("theirs", "alias-a", "Theirs");
    board.refresh();
    board.act(QStringLiteral("theirs"), QStringLiteral("block"));
    board.cancelConfirmation();
    settle();
    EXPECT_TRUE(area->blocked.empty());
}

TEST_F(NoticeBoardTest, HidingAnAnonymousAuthorShowsTheHintAndAContactsName) {
    area->addNotice("anon", "alias-a", "Anonymous");
    area->addNotice("known", "alias-b", "Known");
    // This alias now resolves to a contact. That changes two things below: the dialog shows a name
    // instead of the anonymous hint, and the mute is stored under "contact-alias-b", not under the
    // alias.
    area->resolved.insert("alias-b");
    start();
    board.act(QStringLiteral("anon"), QStringLiteral("mute"));
    EXPECT_EQ(board.confirmMessage().toStdString(),
              "This blocks the current anonymous profile. It may appear again after its identifier changes.");
    board.cancelConfirmation();
    board.act(QStringLiteral("known"), QStringLiteral("mute"));
    // U+2068 and U+2069 are the Unicode first strong isolate and its closing mark. They keep a
    // name's writing direction from reordering the text around it, and a comparison without them
    // would fail.
    EXPECT_EQ(board.confirmMessage(), QChar(0x2068) + QStringLiteral("alias-b") + QChar(0x2069));
    board.apply();
    settle();
    EXPECT_EQ(services.community->mutedAuthors.value(), std::vector<std::string>{"contact-alias-b"});
    EXPECT_EQ(lastMessage(), "|Content hidden on this device.");
}

TEST_F(NoticeBoardTest, ANoticeReportFlagsItAndDoesNothingFromABoardNoLongerCurrent) {
    area->addNotice("n1", "alias-a", "Spam");
    start();
    QSignalSpy asked(&board, &NoticeBoardController::reportRequested);
    // The board does not report by itself: it emits the notice as a map, which the report
    // controller takes as its content.
    board.act(QStringLiteral("n1"), QStringLiteral("report"));
    ASSERT_EQ(asked.count(), 1);
    ContentReportController report;
    report.attach(graph());
    report.setContent(asked.at(0).at(0).toMap());
    report.setBoard(&board);
    board.setActive(false);
    report.submit();
    settle();
    EXPECT_FALSE(services.community->isHidden("n1"));
    // The same report passes once the board is active again, unlike the editor, whose guard stays
    // failed after the board was switched off and on.
    board.setActive(true);
    QSignalSpy done(&report, &ContentReportController::done);
    report.submit();
    settle();
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(services.community->isHidden("n1"));
    EXPECT_EQ(area->flags, std::vector<std::string>{"n1"});
}

TEST_F(NoticeBoardTest, TheEditorSheetOpensAtTheBoardsWidthWithEveryControlNamed) {
    start();
    load(moduleUrl("Area", "NoticeBoardPage.qml"), {360, 800}, {{QStringLiteral("active"), true}});
    tap(QStringLiteral("notice-new"));
    settleScreen();
    QQuickItem* publish = item(QStringLiteral("notice-publish"));
    ASSERT_NE(publish, nullptr);
    EXPECT_TRUE(shows(QStringLiteral("notice-publish")));
    QQuickItem* title = item(QStringLiteral("notice-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_GT(title->width(), 250.0);
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
}


// A notice that arrives, or leaves, is read once the transport raises the
// area's change; nothing before.
TEST_F(NoticeBoardTest, TheBoardReadsAgainWhenTheAreaChanges) {
    area->addNotice("n1", "alias-a", "Lost dog");
    start();
    EXPECT_EQ(ids(), QStringList{QStringLiteral("n1")});
    area->addNotice("n2", "alias-b", "Choir practice moved");
    // Without a raised change, letting pending work finish must leave the old rows, which shows
    // that the board does not read on its own.
    settle();
    EXPECT_EQ(ids(), QStringList{QStringLiteral("n1")});
    area->changeArea();
    area->changeArea();
    settle();
    EXPECT_EQ(ids().size(), 2);
    std::erase_if(area->notices, [](const AreaNotice& notice) { return notice.id == "n1"; });
    area->changeArea();
    settle();
    EXPECT_EQ(ids(), QStringList{QStringLiteral("n2")});
}

}  // namespace
}  // namespace ulvox
