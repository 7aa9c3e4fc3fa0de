// The author's update of an own public post: the limits, the choice rows,
// the clarification's 2,048-byte check, and the flow in a window: a plain
// post's clarification, the hand-over of an SOS post's end to its batch,
// an end without a batch, the rate limit, and a cancelled confirmation.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/author_update_flow.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Rule tests call the limit, choice and clarification functions directly with tables of posts and
// texts, while the window tests drive the whole flow through taps. ownPost builds the posts for
// both, and RecordingUpdateHost takes the place of the publishing side and logs what it is asked
// to do. A window test starts the flow, leaves it suspended on its dialog, taps an answer, and
// only then runs the task to its end before comparing calls and messages. The texts are looked up
// for English once, because the expected strings are English literals.
const AppLocalizations& updateTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

// Attaches the updates u0, u1 and so on, each pointing back to post1. They are all info updates,
// so they use up the limit without ending the post. An aid post gets the category other; only need
// or offer varies.
AreaPost ownPost(bool alert, std::optional<AidType> aid, std::size_t updates, bool sos = false) {
    AreaPost post;
    post.id = "post1";
    post.text = "Water at the gym";
    post.alert = alert;
    post.sos = sos;
    if (aid) post.aid = MutualAid{*aid, AidCategory::other};
    std::vector<AreaPost> attached;
    for (std::size_t at = 0; at < updates; ++at) {
        AreaPost update;
        update.id = "u" + std::to_string(at);
        update.update = AuthorUpdate{"post1", AuthorUpdateStatus::info};
        attached.push_back(update);
    }
    return post.withUpdates(attached);
}

// Keeps the rows' order, so one vector comparison checks the wording, the number and the order of
// the choices together.
std::vector<std::string> labels(const std::vector<AuthorUpdateChoice>& choices) {
    std::vector<std::string> listed;
    for (const auto& choice : choices) listed.push_back(choice.label.toStdString());
    return listed;
}

// A post with neither alert nor aid takes three updates, the alert, aid and SOS posts here take
// two. Reaching the limit removes only the clarification row: with two updates on an alert the
// limit of 2 is used up, yet both ways to end it stay on offer.
TEST(AuthorUpdateRulesTest, LimitsAndChoices) {
    struct Case {
        const char* name;
        AreaPost post;
        std::size_t limit;
        std::vector<std::string> choices;
    };
    // Aid posts have a single end row, worded by need or offer, and no false alarm. The SOS post
    // keeps both ends, but its resolved row speaks for the person who asked for help.
    const std::vector<Case> cases = {
        {"plain, none", ownPost(false, std::nullopt, 0), 3,
         {"Add a clarification", "Situation resolved", "False alarm"}},
        {"plain, three", ownPost(false, std::nullopt, 3), 3, {"Situation resolved", "False alarm"}},
        {"alert, one", ownPost(true, std::nullopt, 1), 2, {"Add a clarification", "Situation resolved", "False alarm"}},
        {"alert, two", ownPost(true, std::nullopt, 2), 2, {"Situation resolved", "False alarm"}},
        {"aid need", ownPost(false, AidType::need, 0), 2, {"Add a clarification", "Need met"}},
        {"aid offer, two", ownPost(false, AidType::offer, 2), 2, {"No longer available"}},
        {"sos", ownPost(true, std::nullopt, 0, true), 2,
         {"Add a clarification", "I no longer need help", "False alarm"}},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(authorUpdateLimit(row.post), row.limit) << row.name;
        EXPECT_EQ(labels(authorUpdateChoices(row.post, updateTexts())), row.choices) << row.name;
    }
    // The end label is looked up by status rather than by row, and must agree with the rows above:
    // resolved on a need is "Need met", while a false alarm keeps the common wording even on an
    // SOS post.
    EXPECT_EQ(authorUpdateEndLabel(ownPost(false, AidType::need, 0), AuthorUpdateStatus::resolved, updateTexts()),
              QStringLiteral("Need met"));
    EXPECT_EQ(authorUpdateEndLabel(ownPost(true, std::nullopt, 0, true), AuthorUpdateStatus::falseAlarm, updateTexts()),
              QStringLiteral("False alarm"));
}

// The limit counts UTF-8 bytes of the trimmed text plus its prefix, which leaves 2,040 bytes to
// the author. 680 letters of three bytes make 2,040 and fit; 681 make 2,043, or 2,051 with the
// prefix, although the letter count is far below the limit.
TEST(AuthorUpdateRulesTest, TheClarificationFits2048BytesWithItsPrefix) {
    // "Update: " is 8 bytes.
    struct Case {
        const char* name;
        QString typed;
        // Two flags, because a blank text cannot be sent but is not a mistake to report either:
        // the spaces-only row is blank and also not valid, the too-long rows are only not valid.
        bool blank;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"2,048 bytes", QString(2040, QLatin1Char('a')), false, true},
        {"2,049 bytes", QString(2041, QLatin1Char('a')), false, false},
        {"spaces around do not count", QStringLiteral("  ") + QString(2040, QLatin1Char('a')) + QStringLiteral(" "),
         false, true},
        {"three-byte letters, 680 fit", QString(680, QChar(0x65e5)), false, true},
        {"three-byte letters, 681 do not", QString(681, QChar(0x65e5)), false, false},
        {"spaces only", QStringLiteral("   "), true, false},
    };
    for (const Case& row : cases) {
        const Clarification made = clarificationOf(row.typed, updateTexts());
        EXPECT_EQ(made.blank, row.blank) << row.name;
        EXPECT_EQ(made.valid, row.valid) << row.name;
    }
    // Outer spaces are dropped before the prefix is joined on; the space inside the text stays.
    EXPECT_EQ(clarificationOf(QStringLiteral(" road open "), updateTexts()).candidate, QStringLiteral("Update: road open"));
    UpdateClarificationController field(updateTexts());
    field.setText(QStringLiteral("   "));
    EXPECT_TRUE(field.error().isEmpty()) << "no error for a blank text";
    // One letter too many: 2,041 plus the 8 bytes of the prefix is 2,049. Unlike the blank text,
    // this one must show the error as well as block sending.
    field.setText(QString(2041, QLatin1Char('a')));
    EXPECT_EQ(field.error(), QStringLiteral("Keep it short: maximum 2,048 UTF-8 bytes."));
    EXPECT_FALSE(field.canSend());
}

// Each call becomes one string that ends in the status as a number. In the expectations below 0
// belongs to a clarification, 1 to the resolved end and 2 to a false alarm, so reordering the enum
// would break these literals.
class RecordingUpdateHost final : public PublicPostUpdateHost {
public:
    std::vector<std::string> calls;
    // Given for whichever post is asked about; empty means that the post has no SOS batch to
    // close.
    std::optional<std::string> batch;
    // The message of the StateError that publishAreaUpdate throws; endSos does not look at it.
    std::optional<std::string> failure;

    // The call is logged before the failure is thrown, so a refused publish still appears in
    // calls. As this is a coroutine, the exception is kept in the task and reaches the flow where
    // it awaits the result, not at the call itself.
    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) override {
        calls.push_back("publish " + postId + " " + text + " " + std::to_string(static_cast<int>(status)));
        if (failure) throw StateError(*failure);
        co_return;
    }
    std::optional<std::string> sosBatchFor(const std::string&) const override { return batch; }
    QCoro::Task<void> endSos(std::string batchId, AuthorUpdateStatus status) override {
        calls.push_back("end " + batchId + " " + std::to_string(static_cast<int>(status)));
        co_return;
    }
};

class AuthorUpdatePageTest : public test::ScreenFixture {
protected:
    // Hands back the flow's own task while it is still waiting on a dialog. The caller has to keep
    // it, answer the dialog and then run it to its end; running it first would wait for an answer
    // that no tap has given.
    QCoro::Task<void> start(AreaPost post) {
        loadRoot();
        auto flow = runPublicPostUpdate(host, ui(), graphTexts(graph()), std::move(post), {});
        settleScreen();
        return flow;
    }
    // The suspended flow goes on using the host after start has returned, so it lives in the
    // fixture and not in start.
    RecordingUpdateHost host;
};

TEST_F(AuthorUpdatePageTest, APlainPostOpensTheClarificationAtOnceAndPublishesIt) {
    auto flow = start(ownPost(false, std::nullopt, 0));
    ASSERT_TRUE(shows(QStringLiteral("updateClarificationDialog")));
    EXPECT_FALSE(item(QStringLiteral("updateClarificationSend"))->isEnabled());
    typeInto(QStringLiteral("updateClarification"), QStringLiteral("Open until nine"));
    EXPECT_TRUE(item(QStringLiteral("updateClarificationSend"))->isEnabled());
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("updateClarificationSend"));
    settleScreen();
    test::runTask(std::move(flow));
    EXPECT_EQ(host.calls, std::vector<std::string>{"publish post1 Update: Open until nine 0"});
    EXPECT_EQ(messages, std::vector<std::string>{"|Update saved. It will be sent as soon as possible."});
}

// No tap is needed before the task is run, because no dialog opens. The rules still list the two
// end rows for such a post, but the flow for a plain post leads only to the clarification, and its
// limit of 3 is used up.
TEST_F(AuthorUpdatePageTest, APlainPostWithThreeUpdatesDoesNothing) {
    auto flow = start(ownPost(false, std::nullopt, 3));
    test::runTask(std::move(flow));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(messages.empty());
}

// With a batch known for the post, the resolved choice goes straight to endSos: no confirmation is
// answered here and no update is published.
TEST_F(AuthorUpdatePageTest, AnSosPostsEndGoesToItsBatch) {
    host.batch = "batch1";
    auto flow = start(ownPost(true, std::nullopt, 0, true));
    ASSERT_TRUE(shows(QStringLiteral("updateChoiceDialog")));
    EXPECT_EQ(item(QStringLiteral("updateChoice-1"))->property("title").toString(), QStringLiteral("I no longer need help"));
    tap(QStringLiteral("updateChoice-1"));
    settleScreen();
    test::runTask(std::move(flow));
    EXPECT_EQ(host.calls, std::vector<std::string>{"end batch1 1"}) << "the batch is closed, nothing is published";
}

TEST_F(AuthorUpdatePageTest, AnEndWithoutABatchConfirmsThenPublishesAndTheRateLimitSaysWait) {
    struct Case {
        const char* name;
        const char* answer;
        // The flow tells failures apart by the error's text: the rate limit asks the author to
        // wait, while the other message shown here is reported as a post that can no longer be
        // updated.
        std::optional<std::string> failure;
        std::vector<std::string> calls;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"confirmed", "yes", std::nullopt, {"publish post1 Update: False alarm 2"},
         {"|Update saved. It will be sent as soon as possible."}},
        {"rate limit", "yes", std::string("Public rate limit"), {"publish post1 Update: False alarm 2"},
         {"|Please wait before posting again."}},
        {"another failure", "yes", std::string("Invalid public post"), {"publish post1 Update: False alarm 2"},
         {"|This post can no longer be updated. Other people may still have a copy."}},
        {"cancelled", "no", std::nullopt, {}, {}},
    };
    // All rows share one fixture, so the recorded calls and messages are emptied and the failure
    // is set again before each flow starts.
    for (const Case& row : cases) {
        host.calls.clear();
        host.failure = row.failure;
        messages.clear();
        // One update is below the alert's limit of 2, so the clarification row is still there and
        // the false alarm is choice 2, counted from 0. The host's batch stays empty, which leads
        // to the confirmation.
        auto flow = start(ownPost(true, std::nullopt, 1));
        tap(QStringLiteral("updateChoice-2"));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog"))) << row.name;
        tap(QStringLiteral("alertAction-") + QString::fromLatin1(row.answer));
        settleScreen();
        test::runTask(std::move(flow));
        EXPECT_EQ(host.calls, row.calls) << row.name;
        EXPECT_EQ(messages, row.messages) << row.name;
    }
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

class AuthorUpdateScreenshotTest : public test::ScreenFixture {};

TEST_F(AuthorUpdateScreenshotTest, TheChoiceAndTheClarificationInEveryLook) {
    RecordingUpdateHost host;
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        loadRoot(look.size);
        // An SOS post with one update still has its clarification row, so a single flow gives both
        // pictures.
        auto choosing = runPublicPostUpdate(host, ui(), graphTexts(graph()), ownPost(true, std::nullopt, 1, true), {});
        settleScreen();
        saveScreenshot(QStringLiteral("author_update_choice_") + name);
        tap(QStringLiteral("updateChoice-0"));
        settleScreen();
        typeInto(QStringLiteral("updateClarification"), QString(2041, QLatin1Char('a')));
        saveScreenshot(QStringLiteral("author_update_clarification_too_long_") + name);
        // Cancelling lets the flow finish within its own look, before the next look loads the root
        // again.
        tap(QStringLiteral("updateClarificationCancel"));
        settleScreen();
        test::runTask(std::move(choosing));
    }
}

}  // namespace
}  // namespace ulvox
