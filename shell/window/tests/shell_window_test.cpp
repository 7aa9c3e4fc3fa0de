// The window of the ulvoxen process, offscreen: the start-up screen, the
// failure screen with the buttons each kind of failure gets (and a busy
// retry), and the application mounted over a graph with its root page,
// replaced whole by the next screen.
#include "shell/window/shell_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QColor>
#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/app_theme.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/app/root_decision.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Puts a ShellWindow into the screen fixture's window, moves it between start-up, failure and
// application, and checks the result by finding named items, tapping them and reading the
// controllers behind them. Failure screens are built from a StartupFailure whose callbacks return
// SharedResults, so a test can hold an action open and settle it when it chooses. Mounting the
// application needs the root's services on the graph first, supplied by the fixture or by
// FirstRunServices; the loading flag and the login's readiness then let the root leave its
// spinner. The two service classes at the top keep no stored data.
class WindowAgeRecords final : public AgeRecordStore {
public:
    // No record is ever found, so the age gate still has its question to ask once the welcome page
    // is left.
    QCoro::Task<std::optional<std::string>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// Counts the starts the home asks of the transport.
class CountingTransport final : public TransportService {
public:
    QCoro::Task<void> start() override {
        ++starts;
        co_return;
    }
    QCoro::Task<void> shutdown() override { co_return; }
    QCoro::Task<void> shutdownForProfileMigration() override { co_return; }
    QCoro::Task<void> settleIdentityStorage() override { co_return; }
    QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) override { co_await body(); }
    QCoro::Task<void> clearAreaHistory() override { co_return; }
    bool groupsReady() const override { return false; }
    QCoro::Task<void> clearGroupHistory() override {
        throw StateError("No groups");
        // Never reached, but it makes this function a coroutine: the error is then kept in the
        // returned task and surfaces when that is awaited, not at the call itself.
        co_return;
    }
    int starts = 0;
};

// The shell's screens in the fixture's window: found, tapped and checked for
// unnamed controls as every page is.
class ShellWindowTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        showWindow({480, 720});
        lockWindow = std::make_shared<QuickApplicationLockWindow>();
        lockWindow->setWindow(&window());
        screens = std::make_unique<ShellWindow>(window(), lockWindow);
    }

    // The ShellWindow works on the fixture's window, so it goes first. Left to the member's own
    // destructor it would outlive the base TearDown, which runs earlier than that.
    void TearDown() override {
        screens.reset();
        test::ScreenFixture::TearDown();
    }

    // The first-run services the application's root reads, on the
    // fixture's graph.
    void registerFirstRun() {
        loading = graph().registerService(std::make_shared<LoadingController>(graph()));
        graph().registerService(std::make_shared<AgeGateService>(std::make_shared<WindowAgeRecords>(), timers));
        graph().registerService(std::make_shared<CommunityPolicyService>(preferences, nullptr));
        login = graph().registerService(
            std::make_shared<LoginController>(graph(), preferences, ProfileMigrationMode::ordinary));
    }

    std::shared_ptr<QuickApplicationLockWindow> lockWindow;
    std::unique_ptr<ShellWindow> screens;
    test::MemoryPreferencesStore preferences;
    std::shared_ptr<LoadingController> loading;
    std::shared_ptr<LoginController> login;
};

TEST_F(ShellWindowTest, TheStartUpScreenShowsTheOpeningText) {
    screens->showStartup(ThemeMode::dark, false);
    settleScreen();
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::startup);
    EXPECT_EQ(textOf(u"startupOpening"_qs).toStdString(), "Opening Ulvoxen\u2026");
    EXPECT_TRUE(shows(u"startupProgress"_qs));
    EXPECT_TRUE(shows(u"startupIcon"_qs));
    // The kit's theme, made from the start-up's inputs on the screen's own
    // engine: dark here, with the dark page background.
    QQuickItem* page = item(u"startupPage"_qs);
    ASSERT_NE(page, nullptr);
    // The page's background is an object behind a generic property, so its color takes a second
    // property lookup and is compared as one packed rgba number.
    QObject* background = qvariant_cast<QObject*>(page->property("background"));
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->property("color").value<QColor>().rgba(),
              appTheme(false, ThemeBrightness::dark).pageBackground);
}

struct ScreenCase {
    const char* name;
    bool retry;
    bool restart;
    bool detail;
    const char* icon;
};

TEST_F(ShellWindowTest, TheFailureScreenOffersOnlyTheActionsItWasGiven) {
    const ScreenCase cases[] = {
        {"bare failure", false, false, true, "failureErrorIcon"},
        {"storage failure", true, false, false, "failureInfoIcon"},
        {"missing history key", true, true, false, "failureInfoIcon"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StartupFailure failure;
        failure.errorText = "Storage ownership could not be established";
        // The error text is the same in each row, yet the detail is expected on the bare failure
        // alone: with retry true the failure is informational, which changes the icon and leaves
        // the detail out. The buttons follow from which callbacks are set. The third row, for
        // example, sets both and so shows both buttons, the info icon and no detail.
        failure.informational = row.retry;
        if (row.retry) failure.retry = [] { return SharedResult<void>(); };
        if (row.restart) failure.restartWithoutHistory = [] { return SharedResult<void>(); };
        screens->showFailure(std::move(failure));
        settleScreen();
        EXPECT_EQ(screens->shown(), ShellWindow::Shown::failure);
        EXPECT_TRUE(shows(u"failureTitle"_qs));
        EXPECT_EQ(shows(u"failureRetry"_qs), row.retry);
        EXPECT_EQ(shows(u"failureRestart"_qs), row.restart);
        EXPECT_EQ(shows(u"failureDetail"_qs), row.detail);
        EXPECT_TRUE(shows(QString::fromLatin1(row.icon)));
    }
}

TEST_F(ShellWindowTest, ARunningRetryShowsABusyButtonAndDisablesTheRestart) {
    StartupFailure failure;
    failure.informational = true;
    // Copies of a SharedResult share one state: the callback hands out a copy, and completing this
    // one later ends the retry the screen is waiting for. Until then both buttons are disabled, so
    // a restart cannot be begun on top of a running retry.
    SharedResult<void> pending;
    failure.retry = [pending] { return pending; };
    failure.restartWithoutHistory = [] { return SharedResult<void>(); };
    screens->showFailure(std::move(failure));
    settleScreen();
    EXPECT_FALSE(shows(u"failureRetry-progress"_qs));

    tap(u"failureRetry"_qs);
    ASSERT_NE(screens->failureController(), nullptr);
    EXPECT_TRUE(screens->failureController()->busy());
    EXPECT_TRUE(shows(u"failureRetry-progress"_qs));
    EXPECT_FALSE(item(u"failureRetry"_qs)->isEnabled());
    EXPECT_FALSE(item(u"failureRestart"_qs)->isEnabled());

    pending.complete();
    settleScreen();
    EXPECT_FALSE(shows(u"failureRetry-progress"_qs));
    EXPECT_TRUE(item(u"failureRetry"_qs)->isEnabled());
}

TEST_F(ShellWindowTest, TheRestartConfirmationStaysOpenOnATapOutside) {
    StartupFailure failure;
    failure.retry = [] { return SharedResult<void>(); };
    failure.restartWithoutHistory = [] { return SharedResult<void>(); };
    screens->showFailure(std::move(failure));
    settleScreen();
    tap(u"failureRestart"_qs);
    EXPECT_TRUE(shows(u"restartConfirmation"_qs));
    EXPECT_TRUE(shows(u"confirm-unavailable-history-reset"_qs));
    // A point near the top left corner, outside the dialog in a 480 by 720 window. The click must
    // change nothing.
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    settleScreen();
    EXPECT_TRUE(shows(u"restartConfirmation"_qs));
    // Cancel closes it.
    tap(u"resetCancel"_qs);
    EXPECT_FALSE(shows(u"restartConfirmation"_qs));
}

TEST_F(ShellWindowTest, TheRestartRunsFromTheKitsDialogAndItsFailureShowsThere) {
    StartupFailure failure;
    failure.retry = [] { return SharedResult<void>(); };
    SharedResult<void> pending;
    failure.restartWithoutHistory = [pending] { return pending; };
    screens->showFailure(std::move(failure));
    settleScreen();
    tap(u"failureRestart"_qs);
    tap(u"confirm-unavailable-history-reset"_qs);
    EXPECT_TRUE(screens->failureController()->restartRunning());
    // With cancel disabled and Escape ignored, the dialog stays until the restart settles, so its
    // outcome has a place to be shown.
    EXPECT_FALSE(item(u"resetCancel"_qs)->isEnabled());
    QTest::keyClick(&window(), Qt::Key_Escape);
    settleScreen();
    EXPECT_TRUE(shows(u"restartConfirmation"_qs)) << "not dismissible while the restart runs";
    // The failure carries an internal message, but the dialog must show a general text for the
    // user in its place. Cancel works again afterwards, so a failed restart does not lock the user
    // into the dialog.
    pending.fail(std::make_exception_ptr(StateError("Local history recovery is no longer current")));
    settleScreen();
    EXPECT_TRUE(shows(u"restartConfirmation"_qs));
    EXPECT_EQ(textOf(u"resetError"_qs).toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    EXPECT_TRUE(item(u"resetCancel"_qs)->isEnabled());
}

TEST_F(ShellWindowTest, TheApplicationMountsTheRootOverItsGraphAndGoesWithUnmount) {
    registerFirstRun();
    screens->showStartup(ThemeMode::system, false);
    // The services below the screens read the window's language from the
    // interface once it is mounted (the Bluetooth explanation, error texts).
    const auto ui = graph().read<AppUi>();
    // Clears the locale first, so that the value found after mounting must have been set by the
    // mount.
    ui->setLocale(std::nullopt);

    screens->mountApplication(sharedGraph());
    settleScreen();
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::application);
    ASSERT_TRUE(ui->locale().has_value());
    EXPECT_EQ(ui->locale()->toString(), AppLocalizations(systemLocalizations()).localeName());
    EXPECT_TRUE(navigator().isMounted());
    // Just the root page is on the stack, and it still shows its spinner, because the loading flag
    // has not been cleared yet.
    EXPECT_EQ(navigator().depth(), 1);
    ASSERT_NE(screens->rootController(), nullptr);
    EXPECT_TRUE(shows(u"rootSpinner"_qs));
    // The screens reach this graph, and only this one, through their engine.
    EXPECT_EQ(AppGraph::of(item(u"rootPage"_qs)), &graph());

    // Loading is ended and the login awaited before the root is asked for its page. With empty
    // preferences and no age record that page is the welcome one, and its start button leads on to
    // the age gate.
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    settleScreen();
    EXPECT_EQ(screens->rootController()->pageName().toStdString(), "welcome");
    EXPECT_TRUE(shows(u"welcomePage"_qs));
    tap(u"welcomeStart"_qs);
    EXPECT_TRUE(shows(u"ageGatePage"_qs));

    // unmount is a task and is run to its end here; the navigator is checked after one more
    // settling of the screen.
    run(screens->unmount());
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::nothing);
    settleScreen();
    EXPECT_FALSE(navigator().isMounted());
}

TEST_F(ShellWindowTest, TheFirstRunEndsByKeysAtTheHomeWhichStartsTheTransportOnce) {
    // An adult who accepted the rules: the root opens the profile form.
    test::FirstRunServices services;
    // Both answers are in place before the services are registered and the root is mounted, so its
    // first decision already goes past the welcome page and the age gate to the profile form. The
    // terms version is written straight into the store's contents, hence the reload that follows.
    services.storedBirthDate() = "2000-01-01";
    services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
    run(services.preferences.reload());
    auto transport = std::make_shared<CountingTransport>();
    graph().registerService<TransportService>(transport);
    loading = graph().registerService(std::make_shared<LoadingController>(graph()));
    services.registerOn(graph(), timers);
    login = services.login;
    screens->mountApplication(sharedGraph());
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    settleScreen();
    RootController& root = *screens->rootController();
    ASSERT_EQ(root.pageName().toStdString(), "initialProfileFlow");

    typeInto(u"nicknameField"_qs, u"Ana Lee"_qs);
    tap(u"profileContinue"_qs);
    settleScreen();
    ASSERT_TRUE(shows(u"setupStep"_qs));
    EXPECT_EQ(textOf(u"setupTitle"_qs).toStdString(), "How would you like to use Ulvoxen?");
    tap(u"setup-use-emergency"_qs);
    // The same button moves the setup on at each step: this tap leads from the question about use
    // to the settings, and the next one ends the setup and brings the home. The transport must
    // still be at zero starts in between.
    tap(u"setupMain"_qs);
    EXPECT_EQ(textOf(u"setupTitle"_qs).toStdString(), "Your settings");
    EXPECT_EQ(transport->starts, 0);
    tap(u"setupMain"_qs);
    settleScreen();
    EXPECT_EQ(root.pageName().toStdString(), "home");
    EXPECT_FALSE(shows(u"setupStep"_qs));
    EXPECT_EQ(transport->starts, 1);

    // Another change of what the root reads decides again; the home is
    // already up and its transport is not started twice.
    login->discoverable = false;
    settleScreen();
    EXPECT_EQ(root.pageName().toStdString(), "home");
    EXPECT_EQ(transport->starts, 1);
    // services is a local that ends before TearDown runs, so the application is unmounted while it
    // still exists.
    run(screens->unmount());
}

// Written under Xvfb only (label "screenshots"); asserts nothing.
TEST_F(ShellWindowTest, ScreenshotStartupFailureAndRootScreens) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const auto render = [&](const QString& name) {
        // Thirty rounds of 10 ms give the screen about 300 ms of real time to load and draw before
        // the grab; update asks for a new frame in each round.
        for (int frame = 0; frame < 30; ++frame) {
            window().update();
            QTest::qWait(10);
        }
        window().grabWindow().save(folder + QStringLiteral("/startup_") + name + QStringLiteral(".png"));
    };
    registerFirstRun();
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    // For both widths the start-up screen, the failure with two actions and the bare failure are
    // drawn in light and in dark, then the root once: 2 x (2 x 3 + 1) = 14 pictures, with names
    // such as startup_opening_narrow_light.png.
    for (const auto& [size, sizeName] :
         {std::pair{QSize(360, 720), QStringLiteral("narrow")}, std::pair{QSize(1000, 720), QStringLiteral("wide")}}) {
        window().resize(size);
        for (const auto& [mode, modeName] : {std::pair{ThemeMode::light, QStringLiteral("light")},
                                             std::pair{ThemeMode::dark, QStringLiteral("dark")}}) {
            const QString suffix = sizeName + QLatin1Char('_') + modeName;
            screens->showStartup(mode, false);
            render(QStringLiteral("opening_") + suffix);
            StartupFailure keyMissing;
            keyMissing.themeMode = mode;
            keyMissing.informational = true;
            keyMissing.retry = [] { return SharedResult<void>(); };
            keyMissing.restartWithoutHistory = [] { return SharedResult<void>(); };
            screens->showFailure(std::move(keyMissing));
            render(QStringLiteral("history_key_missing_") + suffix);
            StartupFailure bare;
            bare.themeMode = mode;
            bare.errorText = "Storage ownership could not be established";
            screens->showFailure(std::move(bare));
            render(QStringLiteral("bare_failure_") + suffix);
        }
        screens->mountApplication(sharedGraph());
        render(QStringLiteral("root_") + sizeName);
        // Unmounted before the next size, because that begins again with the start-up screen in
        // the same window.
        run(screens->unmount());
    }
}

}  // namespace
}  // namespace ulvox
