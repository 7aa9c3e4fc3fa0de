// The mutual-aid composer: the draft as a table of user steps (quick
// messages kept or touched, the kind switched, the category changed), the
// 2,048-byte limit (683 three-byte characters do not fit), a send that hits
// the public rate limit, and the composer in a window.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/aid_composer_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Built once and kept for the whole run, so the reference stays valid for each composer. The
// locale is fixed to English because the tests compare literal English sentences.
const AppLocalizations& aidTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

// The composer's choosing methods take plain integers, so the tests convert the enum values
// through the same protocol codes the drafts carry.
int code(ExpressMessage message) { return static_cast<int>(expressMessageCode(message)); }
int code(AidCategory category) { return static_cast<int>(aidCategoryCode(category)); }

TEST(AidComposerDraftTest, TheDraftAfterEachWayOfWriting) {
    // One row is a series of user steps with the draft and the raw field text they must leave. An
    // empty draft means that nothing can be sent.
    struct Case {
        const char* name;
        std::function<void(AidComposerController&)> steps;
        std::optional<AidDraft> draft;
        QString text;
    };
    const auto water = expressMessageCode(ExpressMessage::water);
    // The last two rows sit on either side of the byte limit. U+65E5 takes three bytes in UTF-8:
    // 682 of them and "ab" make 2,046 + 2 = 2,048, which fits, while 683 make 2,049, which does
    // not.
    const std::vector<Case> cases = {
        {"nothing typed", [](auto&) {}, std::nullopt, QString()},
        {"spaces only", [](auto& c) { c.edit(QStringLiteral("   ")); }, std::nullopt, QStringLiteral("   ")},
        {"typed, trimmed", [](auto& c) { c.edit(QStringLiteral("  two bottles ")); },
         AidDraft{{AidType::need, AidCategory::other}, "two bottles", std::nullopt}, QStringLiteral("  two bottles ")},
        {"quick water, untouched", [](auto& c) { c.chooseQuickMessage(code(ExpressMessage::water)); },
         AidDraft{{AidType::need, AidCategory::water}, "I need water", water}, QStringLiteral("I need water")},
        {"quick medical sets care", [](auto& c) { c.chooseQuickMessage(code(ExpressMessage::medical)); },
         AidDraft{{AidType::need, AidCategory::care}, "I need medical care", expressMessageCode(ExpressMessage::medical)},
         QStringLiteral("I need medical care")},
        {"quick water, one character more",
         [](auto& c) {
             c.chooseQuickMessage(code(ExpressMessage::water));
             // One added character makes the text the user's own: the quick message code is
             // dropped, but the category it set stays.
             c.edit(QStringLiteral("I need water!"));
         },
         AidDraft{{AidType::need, AidCategory::water}, "I need water!", std::nullopt}, QStringLiteral("I need water!")},
        {"quick water, then an offer",
         [](auto& c) {
             c.chooseQuickMessage(code(ExpressMessage::water));
             // An untouched quick message speaks of a need, so switching to an offer clears the
             // field and leaves no draft.
             c.chooseType(false);
         },
         std::nullopt, QString()},
        {"edited, then an offer",
         [](auto& c) {
             c.chooseQuickMessage(code(ExpressMessage::water));
             c.edit(QStringLiteral("Water for four"));
             // Text the user has edited survives the switch, and so does the water category.
             c.chooseType(false);
         },
         AidDraft{{AidType::offer, AidCategory::water}, "Water for four", std::nullopt}, QStringLiteral("Water for four")},
        {"quick water, then food",
         [](auto& c) {
             c.chooseQuickMessage(code(ExpressMessage::water));
             // The untouched sentence asks for water and would contradict the new category, so it
             // is cleared.
             c.chooseCategory(code(AidCategory::food));
         },
         std::nullopt, QString()},
        {"quick water, the same category again",
         [](auto& c) {
             c.chooseQuickMessage(code(ExpressMessage::water));
             // Choosing the category already set is no change, so both the sentence and its code
             // remain.
             c.chooseCategory(code(AidCategory::water));
         },
         AidDraft{{AidType::need, AidCategory::water}, "I need water", water}, QStringLiteral("I need water")},
        {"an offer has no quick messages",
         [](auto& c) {
             c.chooseType(false);
             // Once the kind is an offer the call has no effect, and the field stays empty.
             c.chooseQuickMessage(code(ExpressMessage::help));
         },
         std::nullopt, QString()},
        {"2,048 bytes", [](auto& c) { c.edit(QString(682, QChar(0x65e5)) + QStringLiteral("ab")); },
         AidDraft{{AidType::need, AidCategory::other},
                  (QString(682, QChar(0x65e5)) + QStringLiteral("ab")).toStdString(), std::nullopt},
         QString(682, QChar(0x65e5)) + QStringLiteral("ab")},
        {"683 three-byte characters", [](auto& c) { c.edit(QString(683, QChar(0x65e5))); }, std::nullopt,
         QString(683, QChar(0x65e5))},
    };
    for (const Case& row : cases) {
        // A new composer for each row keeps the steps of one from leaking into the next.
        AidComposerController composer([](AidDraft) -> QCoro::Task<void> { co_return; }, aidTexts());
        row.steps(composer);
        EXPECT_EQ(composer.draft(), row.draft) << row.name;
        // The field keeps exactly what was typed, outer spaces included; only the draft is
        // trimmed.
        EXPECT_EQ(composer.text(), row.text) << row.name;
        EXPECT_EQ(composer.canSend(), row.draft.has_value()) << row.name;
    }
    AidComposerController tooLong([](AidDraft) -> QCoro::Task<void> { co_return; }, aidTexts());
    tooLong.edit(QString(683, QChar(0x65e5)));
    EXPECT_EQ(tooLong.fieldError(), QStringLiteral("Keep it short: maximum 2,048 UTF-8 bytes."));
    // Spaces alone give no draft either, yet they count as blank and not as an error, so the
    // length error must vanish.
    tooLong.edit(QStringLiteral("   "));
    EXPECT_TRUE(tooLong.blank()) << "the hint stays under a blank field";
    EXPECT_TRUE(tooLong.fieldError().isEmpty());
}

class AidComposerSendTest : public test::AsyncTest {};

TEST_F(AidComposerSendTest, TheRateLimitSaysWaitAndTheNextEditClearsIt) {
    int sends = 0;
    // Captured by reference, so changing it between sends chooses how the next one ends: a rate
    // limit, another error, then success.
    std::optional<std::string> failure = std::string("Public rate limit");
    AidComposerController composer(
        [&](AidDraft) -> QCoro::Task<void> {
            ++sends;
            // Thrown inside the coroutine, the error reaches the composer when it awaits the send,
            // as a failure of a real one would.
            if (failure) throw StateError(*failure);
            co_return;
        },
        aidTexts());
    int closed = 0;
    QObject::connect(&composer, &AidComposerController::done, [&closed] { ++closed; });
    composer.edit(QStringLiteral("A lift to the station"));
    composer.send();
    settle();
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(composer.error(), QStringLiteral("Please wait before posting again."));
    EXPECT_FALSE(composer.sending());
    // After a failure the draft is kept and may be sent again without retyping.
    EXPECT_TRUE(composer.canSend());
    composer.edit(QStringLiteral("A lift to the station, please"));
    EXPECT_TRUE(composer.error().isEmpty());
    // The same exception type with another text must give the general sentence, which shows that
    // the wait sentence depends on the rate limit text.
    failure = std::string("Invalid public post");
    composer.send();
    settle();
    EXPECT_EQ(composer.error(), QStringLiteral("Something went wrong. Please try again."));
    failure.reset();
    composer.send();
    settle();
    // Two sends have failed by now, so a count of one shows that done is emitted for the
    // successful send alone.
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(composer.sending()) << "sending stays while the dialog closes";
    composer.send();
    settle();
    // Four calls to send reach the callback three times: two failures and one success. The fourth
    // is ignored because sending is still true.
    EXPECT_EQ(sends, 3) << "no second send while one holds";
}

class AidComposerPageTest : public test::ScreenFixture {};

TEST_F(AidComposerPageTest, AQuickMessageIsSentAndTheComposerCloses) {
    loadRoot();
    std::vector<AidDraft> sent;
    // The callback stores into `sent` by reference, and the returned task is kept so that the test
    // can wait for the composer's end below.
    auto flow = showAidComposer(ui(), graphTexts(graph()), [&sent](AidDraft draft) -> QCoro::Task<void> {
        sent.push_back(std::move(draft));
        co_return;
    });
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("aid-composer-content")));
    // An empty composer cannot publish, and it shows the hint in place of an error.
    EXPECT_FALSE(item(QStringLiteral("aid-publish"))->isEnabled());
    EXPECT_TRUE(shows(QStringLiteral("aid-details-hint")));
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("aid-quick-messages"));
    settleScreen();
    // The item's name ends in the numeric message code, so the test finds it without relying on
    // list order.
    tap(QStringLiteral("aid-quick-") + QString::number(code(ExpressMessage::water)));
    settleScreen();
    // The category was never tapped, so this subtitle can only come from the quick message.
    EXPECT_EQ(item(QStringLiteral("aid-category"))->property("subtitle").toString(), QStringLiteral("Water"));
    tap(QStringLiteral("aid-publish"));
    settleScreen();
    // Runs the flow to its end, which shows that publishing closed the composer, before the sent
    // drafts are examined.
    test::runTask(std::move(flow));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (AidDraft{{AidType::need, AidCategory::water}, "I need water",
                                 expressMessageCode(ExpressMessage::water)}));
}

class AidComposerScreenshotTest : public test::ScreenFixture {};

TEST_F(AidComposerScreenshotTest, TheComposerAndItsCategoriesInEveryLook) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        loadRoot(look.size);
        auto flow = showAidComposer(ui(), graphTexts(graph()), [](AidDraft) -> QCoro::Task<void> { co_return; });
        settleScreen();
        // One character over the limit, so the picture includes the length error.
        typeInto(QStringLiteral("aid-details"), QString(683, QChar(0x65e5)));
        saveScreenshot(QStringLiteral("aid_composer_too_long_") + name);
        tap(QStringLiteral("aid-category"));
        settleScreen();
        saveScreenshot(QStringLiteral("aid_categories_") + name);
        // The category list is closed before the composer beneath it, and the flow is then run to
        // its end, so that the next look starts with no dialog left open.
        tap(QStringLiteral("aid-category-cancel"));
        settleScreen();
        tap(QStringLiteral("aid-cancel"));
        settleScreen();
        test::runTask(std::move(flow));
    }
}

}  // namespace
}  // namespace ulvox
