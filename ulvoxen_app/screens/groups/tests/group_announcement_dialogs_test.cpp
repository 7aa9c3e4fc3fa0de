// The publish dialog's rules (the trimmed text within 2048 UTF-8 bytes and
// not empty, the lifetimes, the replaced announcement, busy, failure,
// closing) and the unpin flow (it confirms, then withdraws; a guard that
// turns false stops it without a word).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using Check = std::function<bool()>;

// Drives the dialog's controller against recorded ports, without a window or an engine. The tests
// steer it through two members: current answers the guard, and outcome decides how a publication
// ends.
class GroupAnnouncementDialogsTest : public test::AsyncTest {
protected:
    // The guard reads this member at the moment it is called, so changing it also affects a guard
    // the dialog captured earlier.
    bool current = true;
    // A completed result lets a publication succeed at once. A newly made one stays pending until
    // a test completes or fails it, so it has to be assigned before publish().
    SharedResult<void> outcome = SharedResult<void>::completed();
    struct Published {
        std::string text;
        std::int64_t lifetimeMs;
        std::optional<std::string> replaces;
    };
    std::vector<Published> published;
    int feedback = 0;

    // Returns a dialog that has already begun. The guard and the recorders point back to the
    // fixture, so several dialogs in one test write to the same lists.
    std::unique_ptr<GroupAnnouncementDialogController> dialog(std::optional<std::string> replaces = std::nullopt) {
        GroupAnnouncementPublishPorts ports;
        ports.capture = [this] { return Check([this] { return current; }); };
        ports.publish = [this](std::string text, Check, std::chrono::milliseconds lifetime,
                               std::optional<std::string> replacing) {
            // Recorded before the outcome is awaited, so published counts attempts that reached
            // the port, including those that fail later.
            published.push_back({text, lifetime.count(), replacing});
            return test::waitOn(outcome);
        };
        ports.selectionFeedback = [this] { ++feedback; };
        auto made = std::make_unique<GroupAnnouncementDialogController>(std::move(replaces), std::move(ports),
                                                                        test::englishTexts());
        made->begin();
        return made;
    }
};

// The limit is on encoded bytes after trimming, not on characters. For the accented letter 1024 ×
// 2 = 2048 just fits, and for the euro sign 683 × 3 = 2049 is one too many, although both texts
// are far below 2048 characters. The first long row has 2051 bytes before trimming and is still
// accepted.
TEST_F(GroupAnnouncementDialogsTest, TheTrimmedTextMustBeNonEmptyAndWithin2048Utf8Bytes) {
    struct Row {
        const char* name;
        QString text;
        bool publishable;
        bool tooLong;
    };
    const QString keepShort = QStringLiteral("Keep it short: maximum 2,048 UTF-8 bytes.");
    // An empty text and a blank one cannot be published but show no length error, so the two
    // answers are checked separately. The blank row includes a no-break space, which trimming has
    // to remove as well.
    const std::vector<Row> rows{
        {"empty", QString(), false, false},
        {"spaces only", QStringLiteral(" \n\t\u00a0 "), false, false},
        {"exactly 2048 bytes after trimming", QStringLiteral("  ") + QString(2048, u'a') + QStringLiteral("\n"), true,
         false},
        {"2049 bytes", QString(2049, u'a'), false, true},
        {"1024 two-byte letters", QString(1024, u'\u00e9'), true, false},
        {"683 three-byte signs are 2049 bytes", QString(683, u'\u20ac'), false, true},
    };
    auto made = dialog();
    for (const Row& row : rows) {
        // Rows that are refused keep the same dialog, so the length error left by the 2049-byte
        // row must disappear when the next text is set.
        made->setText(row.text);
        EXPECT_EQ(made->canPublish(), row.publishable) << row.name;
        EXPECT_EQ(made->lengthError(), row.tooLong ? keepShort : QString()) << row.name;
        // Called for refused texts too: publish() has to check the text itself and not rely on a
        // disabled button.
        made->publish();
        settle();
        ASSERT_EQ(published.size(), row.publishable ? 1U : 0U) << row.name;
        if (row.publishable) {
            EXPECT_EQ(published[0].text, row.text.trimmed().toStdString()) << row.name;
            published.clear();
            // A successful publication asks the dialog to close, so the next row gets a new one.
            made = dialog();
        }
    }
}

TEST_F(GroupAnnouncementDialogsTest, LifetimesAndTheAnnouncementItReplaces) {
    auto first = dialog();
    EXPECT_EQ(first->publishLabel(), QStringLiteral("Publish an announcement"));
    EXPECT_EQ(first->lifetime(), 86400) << "24 hours by default";
    first->setText(QStringLiteral("Gate"));
    // One hour is not among the offered lifetimes, so the call changes nothing and the default
    // stays.
    first->setLifetime(3600);
    EXPECT_EQ(first->lifetime(), 86400) << "only the offered lifetimes";
    first->publish();
    settle();

    // The reference handed to the constructor does two things: it changes the button's label, and
    // it travels to the port with the publication.
    auto second = dialog(std::string("ben:token"));
    EXPECT_EQ(second->publishLabel(), QStringLiteral("Replace the current announcement"));
    second->setText(QStringLiteral("Lake"));
    second->setLifetime(604800);
    second->publish();
    settle();
    // The recorder belongs to the fixture, so both dialogs' publications are here in order. The
    // controller counts lifetimes in seconds and the port in milliseconds: 86400 becomes 86400000
    // and 604800 becomes 604800000.
    ASSERT_EQ(published.size(), 2U);
    EXPECT_EQ(published[0].lifetimeMs, 86400000);
    EXPECT_EQ(published[0].replaces, std::nullopt);
    EXPECT_EQ(published[1].lifetimeMs, 604800000);
    EXPECT_EQ(published[1].replaces, std::optional<std::string>("ben:token"));
    const QVariantMap texts = second->texts();
    EXPECT_EQ(texts.value(QStringLiteral("day")).toString(), QStringLiteral("24 hours"));
    EXPECT_EQ(texts.value(QStringLiteral("week")).toString(), QStringLiteral("7 days"));
    EXPECT_EQ(texts.value(QStringLiteral("hint")).toString(),
              QStringLiteral("New participants can see this until it expires."));
}

TEST_F(GroupAnnouncementDialogsTest, OnePublicationAtATimeClosingOnSuccessKeepingTheTextOnFailure) {
    auto made = dialog();
    QSignalSpy closes(made.get(), &GroupAnnouncementDialogController::closeRequested);
    made->setText(QStringLiteral("Gate"));
    // A pending result holds the publication open after publish() returns, which makes the busy
    // state visible.
    outcome = SharedResult<void>();
    made->publish();
    // Checked without settle(): the dialog has to be busy before publish() returns, or a second
    // press could get through in between.
    EXPECT_TRUE(made->busy());
    EXPECT_FALSE(made->canPublish());
    made->publish();
    EXPECT_EQ(published.size(), 1U) << "a second publish while busy is ignored";
    // The exception's own wording is not shown to the user; the dialog replaces it with the
    // general message.
    outcome.fail(std::make_exception_ptr(StateError("Original group retired")));
    settle();
    EXPECT_FALSE(made->busy());
    EXPECT_EQ(made->failure(), QStringLiteral("Something went wrong. Please try again."));
    EXPECT_EQ(closes.count(), 0);
    EXPECT_EQ(made->text(), QStringLiteral("Gate"));
    made->setText(QStringLiteral("Gate!"));
    EXPECT_EQ(made->failure(), QString()) << "an edit clears the failure";

    // The same dialog publishes again after its failure. The totals below cover both attempts, so
    // the failed one must have neither closed the dialog nor given feedback.
    outcome = SharedResult<void>::completed();
    made->publish();
    settle();
    EXPECT_EQ(closes.count(), 1);
    EXPECT_EQ(feedback, 1);
}

TEST_F(GroupAnnouncementDialogsTest, APublicationWhoseGuardTurnsFalseStopsSilently) {
    auto made = dialog();
    QSignalSpy closes(made.get(), &GroupAnnouncementDialogController::closeRequested);
    made->setText(QStringLiteral("Gate"));
    // With the guard false from the start the port is not reached, and the dialog must not stay
    // busy, since the next publish() on it has to go through.
    current = false;
    made->publish();
    EXPECT_TRUE(published.empty()) << "refused before the engine";
    current = true;
    outcome = SharedResult<void>();
    made->publish();
    ASSERT_EQ(published.size(), 1U);
    // The guard changes after the port was called and before it finishes, so the dialog has to ask
    // it again after waiting. The publication itself stands; closing, feedback and the failure
    // text are what is left out.
    current = false;
    outcome.complete();
    settle();
    EXPECT_EQ(closes.count(), 0) << "published, but the dialog's route is gone";
    EXPECT_EQ(feedback, 0);
    EXPECT_EQ(made->failure(), QString());
}

// Runs the unpin flow against recorded ports. The members set the guard, the answer to the
// question and the outcome of the withdrawal, and the recorders show how far the flow came.
class GroupAnnouncementWithdrawTest : public test::AsyncTest {
protected:
    bool current = true;
    bool answer = true;
    // Called while the question is open, before the answer is given, so a test can change the
    // guard between the two.
    std::function<void()> whileAsking;
    std::vector<std::pair<QString, QString>> asked;
    std::vector<std::string> withdrawn;
    SharedResult<void> outcome = SharedResult<void>::completed();
    int feedback = 0;
    int errors = 0;

    // Runs the flow to its end, so outcome has to be settled beforehand. A test that needs it
    // pending starts the flow itself.
    void withdraw() {
        GroupAnnouncementWithdrawPorts ports;
        ports.capture = [this] { return Check([this] { return current; }); };
        ports.confirm = [this](QString title, QString text) {
            asked.emplace_back(title, text);
            if (whileAsking) whileAsking();
            return test::answerWith(SharedResult<void>::completed(), answer);
        };
        ports.withdraw = [this](std::string reference, Check) {
            withdrawn.push_back(reference);
            return test::waitOn(outcome);
        };
        ports.selectionFeedback = [this] { ++feedback; };
        ports.showError = [this] { ++errors; };
        run(withdrawGatheringAnnouncement(std::move(ports), "ben:token", test::englishTexts()));
    }
};

TEST_F(GroupAnnouncementWithdrawTest, ConfirmsThenUnpins) {
    withdraw();
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].first, QStringLiteral("Unpin announcement"));
    EXPECT_EQ(asked[0].second, QStringLiteral("The text stays in the history of people who received it."));
    // The reference given to the flow arrives at the port unchanged, and exactly once.
    EXPECT_EQ(withdrawn, std::vector<std::string>{"ben:token"});
    EXPECT_EQ(feedback, 1);
    EXPECT_EQ(errors, 0);
}

// The guard is asked at two points. False at the start, it prevents even the question, so asked is
// 0; false after a yes, it still stops the withdrawal, so asked is 1 while nothing is withdrawn.
TEST_F(GroupAnnouncementWithdrawTest, CancelledOrGuardFalseChangesNothingAndSaysNothing) {
    struct Row {
        const char* name;
        bool answer;
        bool falseAtStart;
        bool falseWhileAsking;
        std::size_t asked;
    };
    const std::vector<Row> rows{
        {"cancelled", false, false, false, 1},
        {"guard false from the start", true, true, false, 0},
        {"guard false once confirmed", true, false, true, 1},
    };
    for (const Row& row : rows) {
        // The fixture is shared by the rows, so the lists are emptied. The counters for feedback
        // and errors are not, because they have to stay at 0 throughout.
        asked.clear();
        withdrawn.clear();
        answer = row.answer;
        // Set for each row, since the last one turns the guard false from inside the question.
        current = !row.falseAtStart;
        whileAsking = [this, row] {
            if (row.falseWhileAsking) current = false;
        };
        withdraw();
        EXPECT_EQ(asked.size(), row.asked) << row.name;
        EXPECT_TRUE(withdrawn.empty()) << row.name;
        EXPECT_EQ(feedback, 0) << row.name;
        EXPECT_EQ(errors, 0) << row.name;
    }
}

TEST_F(GroupAnnouncementWithdrawTest, AFailureShowsTheErrorOnlyWhileTheGuardHolds) {
    // The guard holds here, so the failure is reported once and no feedback is given. That one
    // error stays in the count for the second half.
    outcome = SharedResult<void>::failed(StateError("Original group retired"));
    withdraw();
    EXPECT_EQ(withdrawn.size(), 1U);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(feedback, 0);

    outcome = SharedResult<void>();
    current = true;
    GroupAnnouncementWithdrawPorts ports;
    ports.capture = [this] { return Check([this] { return current; }); };
    ports.confirm = [](QString, QString) { return test::answerWith(SharedResult<void>::completed(), true); };
    ports.withdraw = [this](std::string, Check) { return test::waitOn(outcome); };
    ports.showError = [this] { ++errors; };
    // Starts the flow without waiting for its end; settle() then brings it past the question to
    // the pending withdrawal.
    auto running = SharedResult<void>::fromTask(withdrawGatheringAnnouncement(ports, "r", test::englishTexts()));
    settle();
    // This has to come before the failure. With the guard still true when the withdrawal fails,
    // the error would be shown and the count would become 2.
    current = false;
    outcome.fail(std::make_exception_ptr(StateError("Original group retired")));
    settle();
    EXPECT_EQ(errors, 1) << "the screen was left meanwhile";
}

}  // namespace
}  // namespace ulvox
