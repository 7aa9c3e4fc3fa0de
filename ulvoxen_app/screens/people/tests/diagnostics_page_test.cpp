// The diagnostics page: the cards at 699 and 700 wide, the refresh every
// 3 seconds on virtual time and none in the background, the field test's
// buttons and result lines, the export of "Ulvoxen-test.csv" with a sample
// first, an export failure, and its screenshots (written under Xvfb only).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/interface_font.h"
#include "ulvoxen_app/screens/people/diagnostics_controller.h"
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"

namespace ulvox {
namespace {

// Tests the diagnostics page from its width rule up to the loaded QML page. The fixture attaches
// the page's controller to ports that read and write the fixture's own members, and gives the same
// virtual timers to the controller and to a real field diagnostics service. A test therefore
// changes a member or the service, advances time to reach the next refresh and reads the texts and
// button states from the screen. The screenshot tests at the end write images and compare nothing.
TEST(DiagnosticsRules, CardsTakeTheFullWidthBelowSevenHundredAndPairUpFromIt) {
    EXPECT_DOUBLE_EQ(diagnosticsCardWidth(699), 699);
    // From 700 on, two cards share the width with a gap of 12 between them: (700 - 12) / 2 = 344
    // and (868 - 12) / 2 = 428.
    EXPECT_DOUBLE_EQ(diagnosticsCardWidth(700), 344);
    EXPECT_DOUBLE_EQ(diagnosticsCardWidth(868), 428);
}

class DiagnosticsPageTest : public test::ScreenFixture {
protected:
    // The base class is complete before this body runs, so its timers can already be handed to the
    // service.
    DiagnosticsPageTest() { field = std::make_shared<FieldDiagnosticsService>(timers); }
    // This body runs before any member or the base class is destroyed, so the service still has
    // its timers while it closes.
    ~DiagnosticsPageTest() override { test::runTask(field->onClose()); }

    // Loads the page at the given size, takes the controller that the page itself created from its
    // property and attaches the ports to it. A test may call it again for another size; the
    // figures and the recorded saves and messages live in the fixture and carry over.
    DiagnosticsController* open(QSize size = {420, 900}, const char* locale = "en") {
        load(moduleUrl("People", "DiagnosticsPage.qml"), size);
        auto* controller = qobject_cast<DiagnosticsController*>(
            find(QStringLiteral("diagnosticsPage"))->property("controller").value<QObject*>());
        EXPECT_NE(controller, nullptr);
        DiagnosticsPorts ports;
        // Returns a copy at each read, so a test that edits the figures sees the change on the
        // page at the next refresh and not before.
        ports.figures = [this] {
            reads += 1;
            return figures;
        };
        ports.field = field;
        // The bytes are recorded before the wait, so a save counts as called even while it is
        // unanswered or when it fails. The answer is copied into the coroutine first; the copy
        // shares its state with the member, so completing the member later wakes the waiting save.
        ports.save = [this](Bytes bytes, QQuickItem*) -> QCoro::Task<bool> {
            saved.emplace_back(bytes.begin(), bytes.end());
            const SharedResult<bool> answer = saveAnswer;
            co_return co_await answer;
        };
        // Title and text are joined by a bar so that one string comparison checks both.
        ports.message = [this](QString title, QString text) { shown.push_back((title + u'|' + text).toStdString()); };
        controller->attach(ports, timers, lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(locale))),
                           AppLifecycleBinding::instance());
        settleScreen();
        return controller;
    }

    std::shared_ptr<FieldDiagnosticsService> field;
    // Filled by position. The page shows 12345 as the queue number and 80 as the battery
    // percentage.
    DiagnosticsFigures figures{2, 1, 3, 4, 12345, 80};
    int reads = 0;
    std::vector<std::string> saved;
    std::vector<std::string> shown;
    // Already completed with true, so a save succeeds at once unless the test puts another answer
    // here before it taps export.
    SharedResult<bool> saveAnswer = SharedResult<bool>::completed(true);
};

TEST_F(DiagnosticsPageTest, TheCardsPairUpFromSevenHundredWide) {
    // The column is the page less 32, at most 900 wide.
    open({731, 900});
    // 731 - 32 leaves 699, one short of pairing up. One pixel more leaves 700, and the card drops
    // to 344.
    EXPECT_DOUBLE_EQ(item(QStringLiteral("diagnostic-bluetooth"))->width(), 699);
    open({732, 900});
    EXPECT_DOUBLE_EQ(item(QStringLiteral("diagnostic-bluetooth"))->width(), 344);
    EXPECT_EQ(textOf(QStringLiteral("diagnostic-queue-number")), QStringLiteral("12,345"));
}

TEST_F(DiagnosticsPageTest, TheFiguresRefreshEveryThreeSecondsOnlyWhileResumed) {
    DiagnosticsController* controller = open();
    const int builds = controller->builds();
    // Nothing announces this change, so the 9 can reach the screen through the timed refresh
    // alone.
    figures.neighbours = 9;
    advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(controller->builds(), builds);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(controller->builds(), builds + 1);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("diagnostic-neighbours-number")), QStringLiteral("9"));

    setLifecycle(AppLifecycleState::paused);
    // Counted after the pause, so that a build caused by the lifecycle change itself is not taken
    // for a refresh. The 30 seconds that follow would hold ten refreshes in the foreground.
    const int paused = controller->builds();
    advance(std::chrono::seconds(30));
    EXPECT_EQ(controller->builds(), paused) << "no refresh in the background";
    setLifecycle(AppLifecycleState::resumed);
    // No time is advanced here: resuming refreshes by itself instead of waiting for the next 3
    // seconds.
    EXPECT_EQ(controller->builds(), paused + 1) << "at once when resumed";
}

TEST_F(DiagnosticsPageTest, AnEmptyLogDisablesExportAndResetUntilANewTestWritesItsFirstRow) {
    open();
    EXPECT_FALSE(item(QStringLiteral("field-export"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("field-reset"))->isEnabled());
    EXPECT_EQ(textOf(QStringLiteral("fieldTestDelivery")), QStringLiteral("No delivery measured yet"));
    EXPECT_EQ(textOf(QStringLiteral("fieldTestBattery")), QStringLiteral("Battery: 80%"));
    EXPECT_EQ(textOf(QStringLiteral("field-toggle")), QStringLiteral("Start a new test"));
    // Starting a test writes the first row of the log, which is what makes export and reset
    // available.
    tap(QStringLiteral("field-toggle"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("field-toggle")), QStringLiteral("Stop recording"));
    EXPECT_TRUE(item(QStringLiteral("field-export"))->isEnabled());
    EXPECT_TRUE(item(QStringLiteral("field-reset"))->isEnabled());
    // Deliveries are matched by their id and timed on the virtual clock: a takes 10 ms and b takes
    // 21 ms. Their median is 15.5 ms, which the page shows as 16.
    field->beginDelivery("a");
    advance(std::chrono::milliseconds(10));
    field->completeDelivery("a");
    field->beginDelivery("b");
    advance(std::chrono::milliseconds(21));
    field->completeDelivery("b");
    field->blePacket(true, 1200);
    // The page reads the service at its refresh, so a full interval has to pass before the new
    // lines can be checked.
    advance(std::chrono::seconds(3));
    EXPECT_EQ(textOf(QStringLiteral("fieldTestDelivery")),
              QStringLiteral("Private messages: 2 delivered · median 16 ms"));
    EXPECT_EQ(textOf(QStringLiteral("fieldTestBytes")), QStringLiteral("BLE (ATT): 1,200 B sent · 0 B received"));
    // A missing battery figure must give its own sentence rather than a percentage.
    figures.battery.reset();
    advance(std::chrono::seconds(3));
    EXPECT_EQ(textOf(QStringLiteral("fieldTestBattery")), QStringLiteral("Measurement unavailable"));
}

TEST_F(DiagnosticsPageTest, TheExportSavesTheLogAfterASampleAndDisablesEveryButtonMeanwhile) {
    open();
    field->setSampler([]() -> QCoro::Task<std::optional<transport::TransportDiagnosticsSample>> {
        co_return transport::TransportDiagnosticsSample{};
    });
    tap(QStringLiteral("field-toggle"));
    settleScreen();
    // An answer not yet completed holds the export open, so the buttons can be checked while the
    // save is under way.
    saveAnswer = SharedResult<bool>();
    // Taken after the test has started, so the row written by the start is not counted as the
    // sample.
    const std::size_t before = field->rowCount();
    tap(QStringLiteral("field-export"));
    settleScreen();
    EXPECT_EQ(field->rowCount(), before + 1) << "a sample first";
    for (const char* key : {"field-toggle", "field-export", "field-reset"}) {
        EXPECT_FALSE(item(QString::fromLatin1(key))->isEnabled()) << key;
    }
    // False stands for a save the user cancelled, which is no error: no message appears and the
    // buttons work again.
    saveAnswer.complete(false);
    settleScreen();
    ASSERT_EQ(saved.size(), 1u);
    // No row may be added after the sample, or the log exported now would differ from the bytes
    // handed to the save.
    EXPECT_EQ(saved[0], field->exportCsv());
    EXPECT_TRUE(shown.empty()) << "a cancelled save shows nothing";
    EXPECT_TRUE(item(QStringLiteral("field-export"))->isEnabled());
}

TEST_F(DiagnosticsPageTest, AFailedExportShowsTheGenericErrorAndKeepsTheLog) {
    open();
    tap(QStringLiteral("field-toggle"));
    settleScreen();
    // The exception's own text must not reach the screen; the user gets the general sentence
    // instead.
    saveAnswer = SharedResult<bool>::failed(std::runtime_error("disk full"));
    // No sampler is set in this test, so the export adds no sample row and the count has to stay
    // exactly as it was.
    const std::size_t rows = field->rowCount();
    tap(QStringLiteral("field-export"));
    settleScreen();
    EXPECT_EQ(shown, (std::vector<std::string>{"Error|Something went wrong. Please try again."}));
    EXPECT_EQ(field->rowCount(), rows);
    EXPECT_TRUE(item(QStringLiteral("field-export"))->isEnabled());
}

TEST_F(DiagnosticsPageTest, ScreenshotDiagnosticsPage) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        double scale;
        const char* locale;
    };
    for (const Variant& variant :
         {Variant{"narrow", {360, 640}, false, 1, "en"}, Variant{"wide", {1280, 800}, false, 1, "en"},
          Variant{"dark", {360, 640}, true, 1, "en"}, Variant{"scale2", {360, 640}, false, 2, "en"},
          Variant{"arabic", {360, 640}, false, 1, "ar"}}) {
        const bool rtl = std::string(variant.locale) == "ar";
        // The layout direction belongs to the whole application and outlives the page, so it is
        // set for each variant and put back after the loop, as are the theme's brightness and text
        // scale.
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        open(variant.size);
        // The frames have to settle first, since the grab takes whatever the window shows at that
        // moment.
        settleFrames();
        window().grabWindow().save(folder + QStringLiteral("/diagnostics_") + QString::fromLatin1(variant.name) +
                                   QStringLiteral(".png"));
    }
    theme().setTextScale(1);
    theme().setSystemDark(false);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// At text scale 2 in languages of long words and of tall scripts, tall
// enough to show every card of the page.
TEST_F(DiagnosticsPageTest, ScreenshotDiagnosticsPageAtTextScaleTwo) {
    for (const char* locale : {"hu", "ja", "my"}) {
        const ScreenshotLook look{locale, {360, 1800}, false, 2, locale};
        applyLook(look);
        open(look.size, locale);
        saveScreenshot(QStringLiteral("diagnostics_") + QString::fromLatin1(look.name));
    }
    // Later tests in the same process expect normal text size.
    theme().setTextScale(1);
}

// Shahmukhi in its own process: the style keeps the font that was installed
// before its first page, so the Arabic-script font goes in first, as the
// application installs it for its language at start.
class DiagnosticsPageShahmukhiTest : public DiagnosticsPageTest {
protected:
    // This static function hides the one of the base class, and GoogleTest calls just this one for
    // the suite, so the base setup has to be called by name. The font follows it and still comes
    // before the first page is loaded.
    static void SetUpTestSuite() {
        DiagnosticsPageTest::SetUpTestSuite();
        installInterfaceFont(u"pa_Arab");
    }
    static void TearDownTestSuite() { installInterfaceFont(); }
};

TEST_F(DiagnosticsPageShahmukhiTest, ScreenshotDiagnosticsPageAtTextScaleTwoInShahmukhi) {
    const ScreenshotLook look{"pa_Arab", {360, 1800}, false, 2, "pa_Arab"};
    applyLook(look);
    open(look.size, look.locale);
    saveScreenshot(QStringLiteral("diagnostics_pa_Arab"));
    theme().setTextScale(1);
}

}  // namespace
}  // namespace ulvox
