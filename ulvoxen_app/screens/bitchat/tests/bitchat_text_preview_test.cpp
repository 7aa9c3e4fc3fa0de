// The Bitchat text preview: the parts it shows for the private and public
// limits, a second send tap while the first runs, a tap built before the
// application went to the background, Cancel; then its screenshots.
#include "ulvoxen_app/screens/bitchat/bitchat_text_preview_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using bitchat::BitchatTextPlan;

// Each test opens the preview through open() and reads the live page through screen(). The members
// allowed, holdSend, held and sent are shared with the callbacks handed to the page, so a test can
// change what they answer while the page is already up.
class BitchatTextPreviewTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The lifecycle binding is one process-wide instance, so a state left by an earlier test
        // would carry into this one. TearDown resets it again, last, after the pages are gone.
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    }
    void TearDown() override {
        while (navigator().depth() > 1) navigator().pop();
        // Popping the preview lets work still waiting on it finish. That has to happen while the
        // fixture's members and the base screen still exist.
        settleScreen();
        ScreenFixture::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // Opens the preview over a root page; the page's send records the parts
    // it was given and, while `holdSend`, waits until released.
    SharedResult<bool> open(BitchatTextPlan plan, QSize size = {480, 1800}) {
        // The root page is loaded only once. Later calls reuse it and ignore size, which lets a
        // test loop over open() or load its own root first.
        if (appRoot() == nullptr) load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        BitchatTextPreviewActions actions;
        // Reads allowed at the moment of the call, so flipping it after open() changes the next
        // tap.
        actions.canSend = [this] { return allowed; };
        actions.send = [this](BitchatTextPlan shown) -> QCoro::Task<void> {
            std::vector<std::string> texts;
            for (const auto& part : shown.parts()) texts.push_back(part.text);
            // Recorded before the wait, so a test can count a send that is still running.
            sent.push_back(texts);
            if (holdSend) {
                held = SharedResult<void>();
                // The coroutine awaits its own copy; complete() on held still releases it because
                // both share one result.
                const SharedResult<void> waiting = *held;
                co_await waiting;
            }
        };
        auto shown = SharedResult<bool>::fromTask(showBitchatTextPreview(graph(), std::move(plan), std::move(actions)));
        settleScreen();
        return shown;
    }

    // Null when no page is shown or its controller is another type; tests that depend on it assert
    // this first.
    BitchatTextPreviewScreen* screen() {
        QQuickItem* shown = page();
        if (shown == nullptr) return nullptr;
        return qobject_cast<BitchatTextPreviewScreen*>(shown->property("controller").value<QObject*>());
    }

    bool allowed = true;
    bool holdSend = false;
    std::optional<SharedResult<void>> held;
    std::vector<std::vector<std::string>> sent;
};

TEST_F(BitchatTextPreviewTest, ShowsThePartsThatWillLeave) {
    struct Case {
        const char* name;
        BitchatTextPlan plan;
        int parts;
        const char* lastSuffix;
        std::size_t firstBytes;
    };
    // The pairs sit on either side of each limit, 255 bytes private and 99 public. At 256 bytes
    // the text splits, and the first part is 249 bytes of text plus the 6 of " (1/2)", 255 again.
    const Case cases[] = {
        {"255 bytes private", BitchatTextPlan::privateMessage(std::string(255, 'a')), 1, "", 255},
        {"256 bytes private", BitchatTextPlan::privateMessage(std::string(256, 'a')), 2, " (2/2)", 249 + 6},
        {"99 bytes public", BitchatTextPlan::publicMessage(std::string(99, 'a')), 1, "", 99},
        {"100 bytes public", BitchatTextPlan::publicMessage(std::string(100, 'a')), 2, " (2/2)", 99},
        // One byte past nine parts of 93: ten parts, each cut for " (10/10)".
        {"ten parts", BitchatTextPlan::publicMessage(std::string(9 * 93 + 1, 'a')), 10, " (10/10)", 98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shown = open(c.plan);
        ASSERT_NE(screen(), nullptr);
        EXPECT_EQ(textOf(QStringLiteral("bitchatTextPreviewHeading")).toStdString(), "Before sending");
        const QStringList parts = screen()->parts();
        // Stops here on a wrong count, since the checks below index into the list.
        ASSERT_EQ(parts.size(), c.parts);
        EXPECT_TRUE(parts.last().endsWith(QString::fromLatin1(c.lastSuffix)));
        EXPECT_EQ(parts.first().toUtf8().size(), static_cast<qsizetype>(c.firstBytes));
        for (int index = 0; index < c.parts; ++index) {
            EXPECT_TRUE(shows(QStringLiteral("bitchatTextPreviewPart-%1").arg(index)));
            if (c.parts > 1) {
                EXPECT_TRUE(parts[index].endsWith(QStringLiteral(" (%1/%2)").arg(index + 1).arg(c.parts)));
            }
        }
        EXPECT_FALSE(shows(QStringLiteral("bitchatTextPreviewBlank")));
        EXPECT_TRUE(unnamedControls().empty());
        // Closes this preview so the next case opens over the root again.
        tap(QStringLiteral("bitchatTextPreviewCancel"));
        settleScreen();
        ASSERT_TRUE(shown.isFinished());
        EXPECT_FALSE(shown.value());
    }
    EXPECT_TRUE(sent.empty()) << "Cancel sends nothing";
}

TEST_F(BitchatTextPreviewTest, ASecondSendTapWhileTheFirstRunsDoesNothing) {
    holdSend = true;
    auto shown = open(BitchatTextPlan::publicMessage(std::string(150, 'b')));
    tap(QStringLiteral("bitchatTextPreviewSend"));
    settleScreen();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(screen()->sending());
    tap(QStringLiteral("bitchatTextPreviewSend"));
    // Calls the screen directly with the current generation, so the refusal must come from the
    // screen itself and not only from the button.
    screen()->send(screen()->generation());
    settleScreen();
    EXPECT_EQ(sent.size(), 1u);
    held->complete();
    settleScreen();
    ASSERT_TRUE(shown.isFinished());
    EXPECT_TRUE(shown.value()) << "a send that ran closes the page";
    // 150 bytes split into 93 and 57.
    EXPECT_EQ(sent[0].size(), 2u);
}

TEST_F(BitchatTextPreviewTest, ATapBuiltBeforeTheBackgroundDoesNothing) {
    auto shown = open(BitchatTextPlan::publicMessage(std::string(120, 'c')));
    BitchatTextPreviewScreen* preview = screen();
    ASSERT_NE(preview, nullptr);
    const int before = preview->generation();
    setLifecycle(AppLifecycleState::paused);
    // The generation is read while paused, so it is current; the refusal here comes from the
    // paused state. The calls after the return use the number taken before the pause.
    preview->send(preview->generation());
    preview->cancel(preview->generation());
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    preview->send(before);
    preview->cancel(before);
    settleScreen();
    EXPECT_TRUE(sent.empty());
    // Still open, which shows that the cancels were refused along with the sends.
    EXPECT_FALSE(shown.isFinished());
    // The buttons built after the return act.
    allowed = false;
    tap(QStringLiteral("bitchatTextPreviewSend"));
    settleScreen();
    EXPECT_TRUE(sent.empty()) << "the page's check answered no";
    allowed = true;
    tap(QStringLiteral("bitchatTextPreviewSend"));
    settleScreen();
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_TRUE(shown.isFinished());
}

TEST_F(BitchatTextPreviewTest, ABlankTextCannotBeSent) {
    auto shown = open(BitchatTextPlan::publicMessage("   "));
    EXPECT_EQ(textOf(QStringLiteral("bitchatTextPreviewBlank")).toStdString(), "Write a message");
    EXPECT_FALSE(item(QStringLiteral("bitchatTextPreviewSend"))->isEnabled());
    // Goes past the disabled button to the screen's own check.
    screen()->send(screen()->generation());
    settleScreen();
    EXPECT_TRUE(sent.empty());
}

TEST_F(BitchatTextPreviewTest, Screenshot) {
    // One copy is 32 characters but 51 bytes in UTF-8. Three copies make 96 characters and 153
    // bytes, over the public limit only when counted in bytes.
    const std::string arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645 \u0641\u064a "
                               "\u063a\u0631\u0641\u0629 Bitchat \u0627\u0644\u064a\u0648\u0645 ";
    std::string text;
    for (int i = 0; i < 4; ++i) text += "Meet at the north gate after the market closes, bring water. ";
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        applyLook(look);
        // Loads a fresh root for each look's size, since open() keeps an existing one.
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        const bool rtl = std::string(look.locale) == "ar";
        auto shown = open(BitchatTextPlan::publicMessage(rtl ? arabic + arabic + arabic : text), look.size);
        saveScreenshot(QStringLiteral("bitchat_text_preview_%1").arg(QString::fromLatin1(look.name)));
        tap(QStringLiteral("bitchatTextPreviewCancel"));
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox
