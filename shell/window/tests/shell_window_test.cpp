// The window of the ulvoxen process, offscreen: the start-up screen, the
// failure screen with the buttons each kind of failure gets (and a busy
// retry), and the application mounted over a graph with its root page,
// replaced whole by the next screen.
#include "shell/window/shell_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/navigator.h"
#include "ulvoxen_app/app/root_decision.h"
#include "ulvoxen_app/app/screens_root.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

class WindowAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(std::string) override { co_return; }
};

class ShellWindowTest : public test::AsyncTest {
protected:
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override {
        window = std::make_unique<QQuickWindow>();
        window->resize(480, 720);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        lockWindow = std::make_shared<QuickApplicationLockWindow>();
        lockWindow->setWindow(window.get());
        screens = std::make_unique<ShellWindow>(*window, lockWindow);
    }

    void TearDown() override {
        screens.reset();
        if (graph != nullptr) run(test::awaitResult(graph->reset()));
        window.reset();
        test::AsyncTest::TearDown();
    }

    // Looks through the object tree and the visual tree: a repeater's
    // delegates are only children of their visual parent.
    QQuickItem* find(const char* name) const {
        QQuickItem* root = screens->item();
        if (root == nullptr) return nullptr;
        if (auto* found = root->findChild<QQuickItem*>(QString::fromLatin1(name))) return found;
        return findVisual(root, QString::fromLatin1(name));
    }

    static QQuickItem* findVisual(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems()) {
            if (auto* found = findVisual(child, name)) return found;
        }
        return nullptr;
    }

    bool shows(const char* name) const {
        QQuickItem* item = find(name);
        return item != nullptr && item->isVisible();
    }

    void click(const char* name) {
        QQuickItem* item = find(name);
        ASSERT_NE(item, nullptr) << name;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    std::unique_ptr<QQuickWindow> window;
    std::shared_ptr<QuickApplicationLockWindow> lockWindow;
    std::unique_ptr<ShellWindow> screens;
    test::MemoryPreferencesStore preferences;
    std::shared_ptr<AppServices> graph;
};

TEST_F(ShellWindowTest, TheStartUpScreenShowsTheOpeningText) {
    screens->showStartup(ThemeMode::dark, false);
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::startup);
    QQuickItem* text = find("startupOpening");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString().toStdString(), "Opening Ulvoxen\u2026");
    EXPECT_TRUE(shows("startupProgress"));
    EXPECT_TRUE(shows("startupIcon"));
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
        failure.informational = row.retry;
        if (row.retry) failure.retry = [] { return SharedResult<void>(); };
        if (row.restart) failure.restartWithoutHistory = [] { return SharedResult<void>(); };
        screens->showFailure(std::move(failure));
        EXPECT_EQ(screens->shown(), ShellWindow::Shown::failure);
        EXPECT_TRUE(shows("failureTitle"));
        EXPECT_EQ(shows("failureRetry"), row.retry);
        EXPECT_EQ(shows("failureRestart"), row.restart);
        EXPECT_EQ(shows("failureDetail"), row.detail);
        EXPECT_TRUE(shows(row.icon));
    }
}

TEST_F(ShellWindowTest, ARunningRetryShowsABusyButtonAndDisablesTheRestart) {
    StartupFailure failure;
    failure.informational = true;
    SharedResult<void> pending;
    failure.retry = [pending] { return pending; };
    failure.restartWithoutHistory = [] { return SharedResult<void>(); };
    screens->showFailure(std::move(failure));
    EXPECT_FALSE(shows("failureRetryProgress"));

    click("failureRetry");
    ASSERT_NE(screens->failureController(), nullptr);
    EXPECT_TRUE(screens->failureController()->busy());
    EXPECT_TRUE(shows("failureRetryProgress"));
    EXPECT_FALSE(find("failureRetry")->isEnabled());
    EXPECT_FALSE(find("failureRestart")->isEnabled());

    pending.complete();
    settle();
    EXPECT_FALSE(shows("failureRetryProgress"));
    EXPECT_TRUE(find("failureRetry")->isEnabled());
}

TEST_F(ShellWindowTest, TheRestartConfirmationStaysOpenOnATapOutside) {
    StartupFailure failure;
    failure.retry = [] { return SharedResult<void>(); };
    failure.restartWithoutHistory = [] { return SharedResult<void>(); };
    screens->showFailure(std::move(failure));
    click("failureRestart");
    QObject* dialog = screens->item()->findChild<QObject*>(QStringLiteral("restartConfirmation"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("visible").toBool());
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_TRUE(dialog->property("visible").toBool());
}

TEST_F(ShellWindowTest, TheApplicationMountsTheRootOverItsGraphAndGoesWithUnmount) {
    graph = std::make_shared<AppServices>();
    auto ui = graph->registerService(std::make_shared<AppUi>());
    ScreensRoot& root = attachScreensRoot(*ui, &timers);
    auto loading = graph->registerService(std::make_shared<LoadingController>(*graph));
    graph->registerService(std::make_shared<AgeGateService>(std::make_shared<WindowAgeRecords>(), timers));
    graph->registerService(std::make_shared<CommunityPolicyService>(preferences, nullptr));
    auto login =
        graph->registerService(std::make_shared<LoginController>(*graph, preferences, ProfileMigrationMode::ordinary));
    screens->showStartup(ThemeMode::system, false);

    screens->mountApplication(graph);
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::application);
    EXPECT_TRUE(root.navigator().isMounted());
    EXPECT_EQ(root.navigator().depth(), 1);
    ASSERT_NE(screens->rootController(), nullptr);
    EXPECT_TRUE(shows("rootSpinner"));
    // The screens reach this graph, and only this one, through their engine.
    EXPECT_EQ(AppGraph::of(find("rootPage")), graph.get());

    loading->loading = false;
    run(test::awaitResult(login->ready()));
    settle();
    EXPECT_EQ(screens->rootController()->pageName().toStdString(), "welcome");
    EXPECT_TRUE(shows("welcomePage"));
    click("welcomeStart");
    EXPECT_TRUE(shows("ageGatePage"));

    run(screens->unmount());
    EXPECT_EQ(screens->shown(), ShellWindow::Shown::nothing);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(root.navigator().isMounted());
}

// Written under Xvfb only (label "screenshots"); asserts nothing.
TEST_F(ShellWindowTest, ScreenshotStartupFailureAndRootScreens) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const auto render = [&](const QString& name) {
        for (int frame = 0; frame < 30; ++frame) {
            window->update();
            QTest::qWait(10);
        }
        window->grabWindow().save(folder + QStringLiteral("/startup_") + name + QStringLiteral(".png"));
    };
    graph = std::make_shared<AppServices>();
    attachScreensRoot(*graph->registerService(std::make_shared<AppUi>()), &timers);
    auto loading = graph->registerService(std::make_shared<LoadingController>(*graph));
    graph->registerService(std::make_shared<AgeGateService>(std::make_shared<WindowAgeRecords>(), timers));
    graph->registerService(std::make_shared<CommunityPolicyService>(preferences, nullptr));
    auto login =
        graph->registerService(std::make_shared<LoginController>(*graph, preferences, ProfileMigrationMode::ordinary));
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    for (const auto& [size, sizeName] :
         {std::pair{QSize(360, 720), QStringLiteral("narrow")}, std::pair{QSize(1000, 720), QStringLiteral("wide")}}) {
        window->resize(size);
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
        screens->mountApplication(graph);
        render(QStringLiteral("root_") + sizeName);
        run(screens->unmount());
    }
}

}  // namespace
}  // namespace ulvox
