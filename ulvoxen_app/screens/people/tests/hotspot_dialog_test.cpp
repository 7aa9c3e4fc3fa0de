// The temporary Wi-Fi dialog: its variants as a table, nothing shown when
// the need already ended, an acceptance that comes too late, the end of the
// need and the background closing it with false.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/hotspot_dialog.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

// The rows switch the flags off from the top. With all three set the message wins, without it the
// public network help wins over the permission help, and with none set the file transfer variant
// is left.
TEST(HotspotDialogRules, TheFirstMatchingVariantWithItsButtonsAndAnswers) {
    struct Case {
        bool message;
        bool publicHelp;
        bool permissionHelp;
        HotspotDialogVariant variant;
        const char* title;
        // Label and answer of each button, in display order. The order is compared too: Cancel
        // comes second while sharing a network but first for a file transfer.
        std::vector<std::pair<std::string, bool>> buttons;
    };
    using V = HotspotDialogVariant;
    for (const Case& c : {
             Case{true, true, true, V::sharingNetwork, "Create temporary Wi-Fi",
                  {{"Use temporary Wi-Fi", true}, {"Cancel", false}}},
             Case{false, true, true, V::networkProfileHelp, "Error", {{"Close", false}}},
             Case{false, false, true, V::permissionHelp, "Wi-Fi access on Windows", {{"Cancel", false}, {"Settings", true}}},
             Case{false, false, false, V::fileTransfer, "Speed up this transfer",
                  {{"Cancel", false}, {"Use temporary Wi-Fi", true}}},
         }) {
        HotspotDialogOptions options;
        // The option stays unset in the other rows, because the presence of a message is what
        // selects the sharing variant.
        if (c.message) options.message = QStringLiteral("It stops when you leave this screen.");
        options.publicNetworkHelp = c.publicHelp;
        options.permissionHelp = c.permissionHelp;
        options.name = QStringLiteral("Ana");
        options.size = QStringLiteral("2 MB");
        const HotspotDialogContent content = hotspotDialogContent(options, test::englishTexts());
        EXPECT_EQ(content.variant, c.variant) << c.title;
        EXPECT_EQ(content.title.toStdString(), c.title);
        std::vector<std::pair<std::string, bool>> buttons;
        for (const auto& button : content.buttons) buttons.emplace_back(button.label.toStdString(), button.answer);
        EXPECT_EQ(buttons, c.buttons) << c.title;
    }
    HotspotDialogOptions file;
    file.name = QStringLiteral("Ana");
    file.size = QStringLiteral("2 MB");
    // The name stands between the isolate marks U+2068 and U+2069, so a name written in the other
    // direction cannot reorder the sentence around it. Only the start of the text is compared.
    EXPECT_TRUE(hotspotDialogContent(file, test::englishTexts())
                    .text.startsWith(QStringLiteral("To exchange this 2 MB file with \u2068Ana\u2069,")));
}

class HotspotDialogTest : public test::ScreenFixture {
protected:
    // Starts the dialog and returns while it is still open. The result lands in answer once the
    // dialog closes, so an empty answer means the wait is still running.
    void open(HotspotDialogOptions options = {}) {
        options.onOpened = [this](std::uint64_t route) { opened = route; };
        // The lambda captures nothing and gets everything as parameters, because the coroutine
        // outlives this temporary lambda object. Parameters are copied into the coroutine's frame,
        // while captures would be gone at the first resumption after this statement.
        [](AppUi* on, std::function<bool()> check, HotspotDialogOptions shown,
           std::optional<bool>* out) -> QCoro::Task<void> {
            *out = co_await showHotspotNetworkDialog(*on, test::englishTexts(), check, shown,
                                                     AppLifecycleBinding::instance());
        }(&ui(), [this] { return current; }, options, &answer);
        settleScreen();
    }
    // Read anew at each check, so a test can end the need while the dialog is open.
    bool current = true;
    std::optional<bool> answer;
    std::optional<std::uint64_t> opened;
};

TEST_F(HotspotDialogTest, ANeedAlreadyEndedShowsNothingAndAnswersFalse) {
    loadRoot({420, 800});
    current = false;
    open();
    EXPECT_EQ(answer, false);
    // The opened callback did not run either, so no route was reported to the caller.
    EXPECT_FALSE(opened.has_value());
    EXPECT_FALSE(shows(QStringLiteral("hotspotDialog")));
}

TEST_F(HotspotDialogTest, AnAcceptanceAnswersTrueOnlyWhileTheNeedStands) {
    loadRoot({420, 800});
    open();
    ASSERT_TRUE(shows(QStringLiteral("hotspotDialog")));
    EXPECT_TRUE(opened.has_value());
    tap(QStringLiteral("hotspot-accept"));
    settleScreen();
    EXPECT_EQ(answer, true);

    // Cleared so that the next value can only come from the second dialog.
    answer.reset();
    open();
    // The need ends without any signal to the dialog, so the dialog is still there to be tapped.
    // The check made on acceptance is what turns the tap into false.
    current = false;
    tap(QStringLiteral("hotspot-accept"));
    settleScreen();
    EXPECT_EQ(answer, false) << "accepted after the need ended";
}

TEST_F(HotspotDialogTest, TheBackgroundAndTheEndOfTheNeedCloseItWithFalse) {
    loadRoot({420, 800});
    open();
    setLifecycle(AppLifecycleState::paused);
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(shows(QStringLiteral("hotspotDialog")));
    // Back to resumed, so that the paused state cannot be what closes the next dialog.
    setLifecycle(AppLifecycleState::resumed);

    answer.reset();
    SharedResult<void> need;
    HotspotDialogOptions options;
    // Copies of a shared result refer to the same outcome, so ending need below also reaches the
    // dialog that holds the copy.
    options.cancelled = need;
    options.message = QStringLiteral("It stops when you leave this screen.");
    open(options);
    ASSERT_TRUE(shows(QStringLiteral("hotspotDialog")));
    // The need ends with an error here, not with a normal completion. The dialog treats that as an
    // end like any other: it closes and answers false.
    need.fail(std::make_exception_ptr(std::runtime_error("preparation failed")));
    settleScreen();
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(shows(QStringLiteral("hotspotDialog")));
}

// The application quitting with the dialog open: the navigator unmounts and
// no event-loop turn follows. The dialog's wait once waited for a turn that
// never came.
TEST_F(HotspotDialogTest, TheNavigatorGoingAnswersFalseAtOnce) {
    loadRoot({420, 800});
    SharedResult<void> need;
    HotspotDialogOptions options;
    options.cancelled = need;
    open(options);
    ASSERT_TRUE(shows(QStringLiteral("hotspotDialog")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the dialog's wait is one the navigator ends";
    // No settleScreen may follow this call. The answer has to be there when setMounted returns,
    // and running the event loop here would hide a wait that still needs another turn.
    navigator().setMounted(false);
    EXPECT_EQ(answer, false) << "nobody is left to accept";
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
}

}  // namespace
}  // namespace ulvox
