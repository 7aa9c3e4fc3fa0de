// The lock surface and the lock setting: their controllers alone on fake
// windows and frames, then the application root loaded offscreen with the
// lock surface over a page; the theme controller; the root navigator; the
// mapping of Qt's life cycle. Screenshots of the lock surface and the
// themes are written under Xvfb by the tests named *Screenshot*, which
// assert nothing.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include "shell/window/application_lock_window_handler.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/screens/home/app_root.h"
#include "ulvoxen_app/screens/home/application_state.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/qt_lifecycle_mapper.h"
#include "ulvoxen_app/screens/lock/lock_setting_controller.h"
#include "ulvoxen_app/screens/lock/lock_surface_controller.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"
#include "ulvoxen_app/lock/system_local_authentication.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {
namespace {

void settle() {
    test::runTask([]() -> QCoro::Task<void> {
        for (int i = 0; i < 4; ++i) {
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
        }
    }());
}

bool awaited(const SharedResult<bool>& result) {
    return test::runTask([](SharedResult<bool> r) -> QCoro::Task<bool> {
        const bool value = co_await r;
        co_return value;
    }(result));
}

class ScreenAuthentication final : public SystemLocalAuthentication {
public:
    QCoro::Task<bool> isAvailable() override { co_return available; }
    QCoro::Task<bool> authenticate(QString) override {
        SharedResult<bool> prompt;
        prompts.push_back(prompt);
        const bool accepted = co_await prompt;
        co_return accepted;
    }
    QCoro::Task<void> cancel() override {
        for (auto& prompt : prompts) prompt.complete(false);
        co_return;
    }
    bool available = true;
    std::vector<SharedResult<bool>> prompts;
};

// A window bridge whose tickets the test confirms or refuses: the scripted
// answers first, in order, then `confirm`.
class ScriptedLockWindow final : public ApplicationLockWindow {
public:
    QCoro::Task<std::optional<QString>> identity() override { co_return u"w"_qs; }
    QCoro::Task<bool> protect(QString, bool) override { co_return true; }
    QCoro::Task<std::optional<QString>> ticket() override {
        ++tickets;
        co_return QString::number(tickets);
    }
    QCoro::Task<bool> painted(QString ticket) override {
        reported.push_back(ticket);
        if (answers.empty()) co_return confirm;
        const bool answer = answers.front();
        answers.pop_front();
        co_return answer;
    }
    QCoro::Task<bool> screenshotsBlocked() override { co_return blocksScreenshots; }
    int tickets = 0;
    std::deque<bool> answers;
    bool confirm = true;
    bool blocksScreenshots = false;
    std::vector<QString> reported;
};

// Frames the test draws one at a time. Frames still asked for when the
// test ends are drawn then, as a window going away ends its frame waits:
// the waits run on past the surface that gave up on them, and resume from
// the event loop.
class ManualFrames {
public:
    ManualFrames() = default;
    ManualFrames(const ManualFrames&) = delete;
    ManualFrames& operator=(const ManualFrames&) = delete;
    ~ManualFrames() {
        if (!waiting.empty()) draw();
    }
    std::function<QCoro::Task<void>()> source() {
        return [this]() -> QCoro::Task<void> {
            SharedResult<void> frame;
            waiting.push_back(frame);
            co_await frame;
        };
    }
    void draw() {
        for (auto& frame : std::exchange(waiting, {})) frame.complete();
        settle();
    }
    std::vector<SharedResult<void>> waiting;
};

// The lock, its authentication, window bridge and frames, on the AppUi
// that the surface reports to.
class LockBed {
protected:
    explicit LockBed(AppUi& surfaceUi) : m_surfaceUi(surfaceUi) { binding.setState(AppLifecycleState::resumed); }

    std::shared_ptr<ApplicationLock> makeLock(bool enabled) {
        ApplicationLock::Collaborators c;
        c.authentication = authentication;
        c.availability = [this]() -> QCoro::Task<std::optional<bool>> { co_return authentication->available; };
        c.enabled = enabled;
        c.windowIdentity = [this] { return window->identity(); };
        c.retirePreviews = []() -> QCoro::Task<bool> { co_return true; };
        c.protectWindow = [this](QString identity) { return window->protect(identity, true); };
        c.writeSetting = [this](bool setting, std::optional<QString>, ApplicationLock::Admission admission)
            -> QCoro::Task<std::optional<bool>> {
            SharedResult<bool> gate;
            writes.push_back(gate);
            const bool stored = co_await gate;
            co_return stored && admission() ? std::optional<bool>(setting) : std::optional<bool>(false);
        };
        return std::make_shared<ApplicationLock>(std::move(c));
    }

    std::unique_ptr<LockSurfaceController> makeSurface(std::shared_ptr<ApplicationLock> lock,
                                                       std::shared_ptr<ApplicationLockWindow> bridge) {
        LockSurfaceController::Dependencies d;
        d.lock = std::move(lock);
        d.window = std::move(bridge);
        d.nextFrame = frames.source();
        // As the application's root does: it finds the content hidden and
        // shows it.
        d.painted = [this] {
            ++paintedCalls;
            if (m_surfaceUi.hasVisibleContent()) ++paintedOverVisibleContent;
            m_surfaceUi.setContentVisibility(true);
        };
        d.lifecycle = &binding;
        d.ui = &m_surfaceUi;
        d.unlockLabel = u"Unlock"_qs;
        d.retryText = u"Try again to unlock Ulvoxen."_qs;
        return std::make_unique<LockSurfaceController>(std::move(d));
    }

    void openLock(ApplicationLock& lock) {
        auto unlocking = lock.unlock(u"Unlock"_qs, [] { return true; });
        settle();
        authentication->prompts.back().complete(true);
        ASSERT_TRUE(awaited(unlocking));
    }

    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    std::shared_ptr<ScreenAuthentication> authentication = std::make_shared<ScreenAuthentication>();
    std::shared_ptr<ScriptedLockWindow> window = std::make_shared<ScriptedLockWindow>();
    std::vector<SharedResult<bool>> writes;
    ManualFrames frames;
    int paintedCalls = 0;
    // Restores the root was asked for with the content already shown.
    int paintedOverVisibleContent = 0;

private:
    AppUi& m_surfaceUi;
};

// The controllers alone, on an AppUi of their own.
class LockControllerTest : public ::testing::Test, public LockBed {
protected:
    LockControllerTest() : LockBed(ui) {}

    AppUi ui;
    ScreensRoot& screensRoot = attachScreensRoot(ui);
};

TEST_F(LockControllerTest, WithoutAWindowBridgeOnePaintedFrameRestoresTheContent) {
    auto lock = makeLock(false);
    auto surface = makeSurface(lock, nullptr);
    EXPECT_FALSE(surface->contentShown());
    EXPECT_EQ(frames.waiting.size(), 1u);
    frames.draw();
    EXPECT_EQ(paintedCalls, 1);
    EXPECT_TRUE(surface->contentShown());
    EXPECT_FALSE(surface->paintRequestRunning());
}

TEST_F(LockControllerTest, ContentHiddenElsewhereReturnsOnARepaintedFrame) {
    auto lock = makeLock(false);
    auto surface = makeSurface(lock, window);
    settle();
    frames.draw();
    ASSERT_EQ(paintedCalls, 1);
    // The beacon surface hid the content while the lock stayed open: no
    // change of the lock brings it back, only a frame the surface asks for.
    ui.setContentVisibility(false);
    settle();
    EXPECT_TRUE(frames.waiting.empty());
    const int overVisible = paintedOverVisibleContent;
    surface->repaint();
    settle();
    ASSERT_EQ(frames.waiting.size(), 1u);
    EXPECT_FALSE(ui.hasVisibleContent()) << "not before the frame";
    frames.draw();
    EXPECT_EQ(paintedCalls, 2);
    EXPECT_TRUE(ui.hasVisibleContent());
    EXPECT_EQ(paintedOverVisibleContent, overVisible) << "the root's restore finds the content hidden";
    EXPECT_EQ(window->reported.size(), 2u) << "through the window's ticket, as after an unlock";
}

// After an unlock the root's restore must find the content still hidden:
// only then does it show it and tell the notifications the interface is
// ready again (the surface once showed it first, and the root then did
// nothing).
TEST_F(LockControllerTest, AfterAnUnlockTheRootsRestoreShowsTheContent) {
    auto lock = makeLock(true);
    auto surface = makeSurface(lock, window);
    // The root hid the content while the lock may not reveal it.
    ui.setContentVisibility(false);
    settle();
    frames.draw();
    EXPECT_EQ(paintedCalls, 0);
    openLock(*lock);
    settle();
    // The request the attempt's start asked for ran while still locked: it
    // gives way to a new one on a later frame.
    for (int frame = 0; frame < LockSurfaceController::kPaintAttempts && paintedCalls == 0; ++frame) frames.draw();
    ASSERT_EQ(paintedCalls, 1);
    EXPECT_EQ(paintedOverVisibleContent, 0);
    EXPECT_TRUE(ui.hasVisibleContent());
    EXPECT_TRUE(surface->contentShown());
}

TEST_F(LockControllerTest, AnUnconfirmedTicketKeepsTheContentHidden) {
    window->confirm = false;
    auto lock = makeLock(false);
    auto surface = makeSurface(lock, window);
    settle();
    frames.draw();
    EXPECT_EQ(window->reported, std::vector<QString>{u"1"_qs});
    EXPECT_EQ(paintedCalls, 0);
    EXPECT_FALSE(surface->contentShown());
    // Every ticket refused: the request gives up after its bounded tries,
    // and the content stays hidden.
    for (int i = 1; i < LockSurfaceController::kPaintAttempts; ++i) frames.draw();
    EXPECT_EQ(window->reported.size(), static_cast<std::size_t>(LockSurfaceController::kPaintAttempts));
    EXPECT_FALSE(surface->paintRequestRunning());
    EXPECT_TRUE(frames.waiting.empty()) << "no frame asked for after the last refusal";
    EXPECT_EQ(paintedCalls, 0);
    EXPECT_FALSE(surface->contentShown());
}

TEST_F(LockControllerTest, ARefusedTicketIsAskedAgainOnALaterFrame) {
    // The window was busy: its first answer comes before the ticket's frame swapped.
    window->answers = {false};
    auto lock = makeLock(false);
    auto surface = makeSurface(lock, window);
    settle();
    frames.draw();
    EXPECT_EQ(window->reported, std::vector<QString>{u"1"_qs});
    EXPECT_EQ(paintedCalls, 0);
    EXPECT_TRUE(surface->paintRequestRunning());
    frames.draw();
    EXPECT_EQ(window->reported, (std::vector<QString>{u"1"_qs, u"2"_qs})) << "a fresh ticket each time";
    EXPECT_EQ(paintedCalls, 1);
    EXPECT_TRUE(surface->contentShown());
    EXPECT_FALSE(surface->paintRequestRunning());
}

TEST_F(LockControllerTest, ALockAndUnlockDuringTheExchangeSkipsTheCallbackAndStartsAgain) {
    auto lock = makeLock(true);
    auto surface = makeSurface(lock, window);
    settle();
    frames.draw();  // the lock page's own frame: no restore while hidden
    EXPECT_EQ(paintedCalls, 0);
    openLock(*lock);
    settle();
    // Unlocking started a request; lock and unlock before its frame.
    ASSERT_FALSE(frames.waiting.empty());
    binding.setState(AppLifecycleState::hidden);
    binding.setState(AppLifecycleState::resumed);
    openLock(*lock);
    settle();
    frames.draw();
    EXPECT_EQ(paintedCalls, 0) << "the guard died with the lock";
    settle();
    EXPECT_TRUE(surface->paintRequestRunning()) << "a new request started at the end";
    frames.draw();
    EXPECT_EQ(paintedCalls, 1);
    EXPECT_TRUE(surface->contentShown());
}

TEST_F(LockControllerTest, LeavingTheForegroundEndsTheExchangeWithoutTheCallback) {
    auto lock = makeLock(false);
    auto surface = makeSurface(lock, window);
    settle();
    binding.setState(AppLifecycleState::paused);
    frames.draw();
    EXPECT_EQ(paintedCalls, 0);
    EXPECT_FALSE(surface->paintRequestRunning());
    binding.setState(AppLifecycleState::resumed);
}

TEST_F(LockControllerTest, UnlockFailureShowsTheRetryTextOnlyWhileItCanStillUnlock) {
    auto lock = makeLock(true);
    auto surface = makeSurface(lock, window);
    EXPECT_TRUE(surface->hidden());
    surface->unlock();
    EXPECT_TRUE(surface->attemptRunning());
    EXPECT_FALSE(surface->canUnlock()) << "the button is disabled while an attempt runs";
    settle();
    authentication->prompts.back().complete(false);
    settle();
    EXPECT_TRUE(surface->failed());
    surface->unlock();
    EXPECT_FALSE(surface->failed());
    settle();
    binding.setState(AppLifecycleState::paused);
    settle();
    EXPECT_FALSE(surface->failed()) << "ended by the background";
    binding.setState(AppLifecycleState::resumed);
}

TEST_F(LockControllerTest, PasswordPromptHandsOverSecretBytesOnce) {
    LockPasswordPrompt prompt;
    auto asking = SharedResult<bool>::fromTask([](LockPasswordPrompt& p) -> QCoro::Task<bool> {
        auto request = p.requestPassword(u"Unlock"_qs);
        std::optional<SecretBytes> typed = co_await std::move(request);
        co_return typed && std::string(reinterpret_cast<const char*>(typed->data()), typed->size()) == "hunter2";
    }(prompt));
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_EQ(prompt.reason(), u"Unlock"_qs);
    prompt.submit(u"hunter2"_qs);
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_TRUE(awaited(asking));
    auto cancelled = SharedResult<bool>::fromTask([](LockPasswordPrompt& p) -> QCoro::Task<bool> {
        auto request = p.requestPassword(u"Unlock"_qs);
        std::optional<SecretBytes> typed = co_await std::move(request);
        co_return typed.has_value();
    }(prompt));
    prompt.cancel();
    EXPECT_FALSE(awaited(cancelled));
}

TEST_F(LockControllerTest, SettingIsHiddenWithoutAuthenticationAndDisabledOffItsTab) {
    authentication->available = false;
    auto lock = makeLock(false);
    LockSettingController absent(lock, window, {u"App lock"_qs, u"Hint"_qs, u"Shots"_qs, u"Error"_qs}, &binding);
    settle();
    EXPECT_FALSE(absent.availabilityPending());
    EXPECT_FALSE(absent.shown());

    authentication->available = true;
    window->blocksScreenshots = true;
    LockSettingController setting(lock, window, {u"App lock"_qs, u"Hint"_qs, u"Shots"_qs, u"Error"_qs}, &binding);
    settle();
    EXPECT_TRUE(setting.shown());
    EXPECT_EQ(setting.hint(), u"Hint\nShots"_qs);
    EXPECT_FALSE(setting.switchEnabled());
    setting.setActive(true);
    settle();
    EXPECT_TRUE(setting.switchEnabled());
}

TEST_F(LockControllerTest, LeavingTheRouteAbandonsAPendingChangeWithoutAnError) {
    auto lock = makeLock(false);
    lock->setLifecycle(AppLifecycleState::resumed);
    LockSettingController setting(lock, window, {u"App lock"_qs, u"Hint"_qs, u"Shots"_qs, u"Error"_qs}, &binding);
    setting.setActive(true);
    bool routeCurrent = true;
    setting.setRouteCurrent([&] { return routeCurrent; });
    settle();
    setting.change(true);
    settle();
    EXPECT_FALSE(setting.switchEnabled());
    routeCurrent = false;
    setting.routeChanged();
    authentication->prompts.back().complete(true);
    settle();
    EXPECT_FALSE(setting.error());
    EXPECT_FALSE(lock->enabled());

    // A refusal on the current route shows the error.
    routeCurrent = true;
    setting.routeChanged();
    setting.change(true);
    settle();
    authentication->prompts.back().complete(false);
    settle();
    EXPECT_TRUE(setting.error());
    EXPECT_FALSE(setting.lockEnabled());
}

class NullPreferences final : public PreferencesStore {
public:
    QCoro::Task<void> reload() override { co_return; }
    std::vector<std::string> keys() const override { return {}; }
    bool containsKey(const std::string&) const override { return false; }
    QCoro::Task<bool> remove(std::string) override { co_return true; }
    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
        values.insert_or_assign(key, value);
        co_return true;
    }
    std::map<std::string, PreferenceValue> values;
};

TEST(AppThemeControllerTest, FollowsModeContrastAndTheSystemScheme) {
    NullPreferences preferences;
    AppearanceService appearance(preferences);
    AppUi ui;
    ScreensRoot& screensRoot = attachScreensRoot(ui);
    AppThemeController theme(&appearance, &ui);
    screensRoot.navigator().setMounted(true);
    EXPECT_FALSE(theme.dark());
    theme.setSystemDark(true);
    EXPECT_TRUE(theme.dark());
    appearance.setMode(ThemeMode::light);
    EXPECT_FALSE(theme.dark());
    EXPECT_EQ(theme.surface(), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(theme.pageBackground(), QColor::fromRgba(0xFFF8F9FA));
    appearance.setContrast(true);
    EXPECT_TRUE(theme.highContrast());
    EXPECT_EQ(theme.onSurface(), QColor(0, 0, 0));
    appearance.setMode(ThemeMode::dark);
    EXPECT_EQ(theme.surface(), QColor(0, 0, 0));
    EXPECT_EQ(ui.theme().error, 0xFFFFC9C4u);
    EXPECT_EQ(theme.paletteObject().onSentBubble(), QColor::fromRgba(0xFFEFF6FF));
    settle();
}

TEST(QtLifecycleMappingTest, ApplicationAndWindowStates) {
    struct Case {
        Qt::ApplicationState application;
        QWindow::Visibility visibility;
        bool window;
        AppLifecycleState expected;
    };
    const std::vector<Case> cases{
        {Qt::ApplicationActive, QWindow::Windowed, true, AppLifecycleState::resumed},
        {Qt::ApplicationActive, QWindow::FullScreen, true, AppLifecycleState::resumed},
        {Qt::ApplicationInactive, QWindow::Windowed, true, AppLifecycleState::inactive},
        {Qt::ApplicationHidden, QWindow::Windowed, true, AppLifecycleState::hidden},
        {Qt::ApplicationSuspended, QWindow::Windowed, true, AppLifecycleState::paused},
        {Qt::ApplicationActive, QWindow::Minimized, true, AppLifecycleState::hidden},
        {Qt::ApplicationActive, QWindow::Hidden, true, AppLifecycleState::hidden},
        {Qt::ApplicationInactive, QWindow::Minimized, true, AppLifecycleState::hidden},
        {Qt::ApplicationActive, QWindow::Windowed, false, AppLifecycleState::detached},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(mapQtLifecycle(row.application, row.visibility, row.window), row.expected)
            << appLifecycleStateName(row.expected);
    }
}

// How the root is shown: the window's size, the layout direction and the
// theme's text scale.
struct RootPresentation {
    QSize size{400, 700};
    bool rightToLeft = false;
    qreal textScale = 1.0;
};

// The root loaded in the screen fixture's sized window, as the application
// shows it, with the lock surface over its pages.
class RootPageTest : public test::ScreenFixture, public LockBed {
protected:
    RootPageTest() : LockBed(ui()) {}

    // The lock surface talks to the window through the shell's channel, as
    // in the application.
    void load(std::shared_ptr<ApplicationLock> lock, RootPresentation presentation = {},
              QString unlockLabel = u"Unlock"_qs, QString retryText = u"Try again to unlock Ulvoxen."_qs,
              QObject* applicationState = nullptr) {
        QGuiApplication::setLayoutDirection(presentation.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        theme().setTextScale(presentation.textScale);
        root = loadRoot(presentation.size, [&](QQuickWindow& shown) {
            nativeWindow = std::make_shared<QuickApplicationLockWindow>();
            nativeWindow->setWindow(&shown);
            handler = std::make_unique<ApplicationLockWindowHandler>(nativeWindow);
            handler->install(channels);
            LockSurfaceController::Dependencies d;
            d.lock = lock;
            d.window = std::make_shared<ChannelApplicationLockWindow>(channels);
            d.nextFrame = [b = nativeWindow] { return b->nextFrame(); };
            d.lifecycle = &binding;
            d.ui = &ui();
            d.unlockLabel = std::move(unlockLabel);
            d.retryText = std::move(retryText);
            surface = std::make_unique<LockSurfaceController>(std::move(d));
            return QVariantMap{{u"lockSurface"_qs, QVariant::fromValue<QObject*>(surface.get())},
                               {u"applicationState"_qs, QVariant::fromValue<QObject*>(applicationState)}};
        });
        ASSERT_NE(root, nullptr);
        quickWindow = &test::ScreenFixture::window();
    }

    QQuickItem* find(const char* name) const { return item(QString::fromLatin1(name)); }

    // Lets frames render until the condition holds, for about a second by
    // default; a busy machine needs more rounds before content appears.
    bool waitFor(const std::function<bool()>& condition, int rounds = 100) {
        for (int i = 0; i < rounds && !condition(); ++i) {
            quickWindow->update();
            QTest::qWait(10);
        }
        return condition();
    }

    void TearDown() override {
        // The window's going ends the frame waits the surface left; they
        // resume from the event loop.
        test::ScreenFixture::TearDown();
        root = nullptr;
        quickWindow = nullptr;
        surface.reset();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    PlatformChannels channels;
    std::shared_ptr<QuickApplicationLockWindow> nativeWindow;
    std::unique_ptr<ApplicationLockWindowHandler> handler;
    std::unique_ptr<LockSurfaceController> surface;
    // The fixture's window and application root.
    QQuickWindow* quickWindow = nullptr;
    QQuickItem* root = nullptr;
};

TEST_F(RootPageTest, TheLockedSurfaceHidesTheContentAndSwallowsBackActions) {
    auto lock = makeLock(true);
    load(lock);
    ASSERT_TRUE(navigator().isMounted());
    ui().open(QUrl(u"qrc:/qt-project.org/imports/Ulvoxen/Notices/SoftwareNoticesPage.qml"_qs));
    ui().open(QUrl(u"qrc:/qt-project.org/imports/Ulvoxen/Notices/SoftwareNoticesPage.qml"_qs));
    // The unlock button, the only control shown, is named.
    settleScreen();
    ASSERT_EQ(navigator().depth(), 2);
    EXPECT_EQ(find("rootStack")->property("depth").toInt(), 2);
    EXPECT_FALSE(find("content")->isVisible());
    ASSERT_TRUE(find("lockPage"));
    EXPECT_TRUE(find("lockPage")->isVisible());
    EXPECT_EQ(find("lockAppName")->property("text").toString(), u"Ulvoxen"_qs);
    EXPECT_EQ(root->property("theme").value<QObject*>(), &theme()) << "the engine's AppTheme";
    QTest::keyClick(quickWindow, Qt::Key_Escape);
    QTest::keyClick(quickWindow, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(navigator().depth(), 2) << "back actions swallowed";

    // Unlock through the page: the content shows only after a painted frame.
    QMetaObject::invokeMethod(find("unlockButton"), "clicked");
    settle();
    EXPECT_TRUE(find("unlockProgress")->isVisible());
    // Frames are drawn whenever the loop gets to them: count the swaps seen
    // when the content first shows instead of guessing when none came.
    int swaps = 0;
    std::optional<int> swapsWhenShown;
    QObject watching;
    QObject::connect(quickWindow, &QQuickWindow::frameSwapped, &watching, [&] { ++swaps; },
                     Qt::DirectConnection);
    QObject::connect(surface.get(), &LockSurfaceController::changed, &watching, [&] {
        if (!swapsWhenShown && surface->contentShown()) swapsWhenShown = swaps;
    });
    authentication->prompts.back().complete(true);
    settle();
    EXPECT_FALSE(lock->locked());
    EXPECT_TRUE(waitFor([&] { return surface->contentShown(); }, 1000));
    ASSERT_TRUE(swapsWhenShown);
    EXPECT_GE(*swapsWhenShown, 1) << "not before a frame after the unlock was swapped";
    EXPECT_TRUE(find("content")->isVisible());
    EXPECT_FALSE(find("lockPage")->isVisible());
    QTest::keyClick(quickWindow, Qt::Key_Escape);
    EXPECT_EQ(navigator().depth(), 1) << "back reaches the route again";
    EXPECT_EQ(find("rootStack")->property("depth").toInt(), 1);
}

// While a beacon record is held the beacon's home is the only screen: the
// lock page does not cover it even while the lock is locked, back actions
// reach the navigator and no short message shows; once the record goes, the
// lock page covers the content again.
class RootBeaconPageTest : public RootPageTest {
protected:
    RootBeaconPageTest() { ports.grant("owner-peer", std::string(64, 'a')); }

    void installBeacon() {
        mode = std::make_shared<safety::BeaconMode>(records, "profile-owner", [] { return true; },
                                                    [] { return std::string(24, 'A'); });
        test::runTask(mode->load());
        participation = graph().registerService(std::make_shared<safety::BeaconParticipation>(*mode, ports));
    }
    void activateBeacon() {
        const BeaconContact owner{std::string(64, 'a'), "owner-peer"};
        test::runTask(participation->activate(
            std::make_shared<const BeaconConfiguration>(std::vector<BeaconContact>{owner}, "Grandma's phone", owner),
            "482915", {}));
    }
    void TearDown() override {
        state.reset();
        RootPageTest::TearDown();
        if (participation) test::runTask(participation->onClose());
        if (mode) test::runTask(mode->onClose());
    }

    test::MemoryBeaconRecords records;
    test::FakeBeaconPorts ports;
    std::shared_ptr<safety::BeaconMode> mode;
    std::shared_ptr<safety::BeaconParticipation> participation;
    std::unique_ptr<ApplicationState> state;
};

TEST_F(RootBeaconPageTest, TheBeaconSurfaceIsTheOnlyScreenEvenWhileLocked) {
    installBeacon();
    auto lock = makeLock(true);
    state = std::make_unique<ApplicationState>(graph(), binding);
    load(lock, {}, u"Unlock"_qs, u"Try again to unlock Ulvoxen."_qs, state.get());
    // The beacon home over the first page, as the beacon's navigator holds it.
    const QUrl page = ScreenFixture::moduleUrl("Home", "PlaceholderPage.qml");
    ui().open(page, {{u"pageName"_qs, u"First"_qs}});
    ui().open(page, {{u"pageName"_qs, u"Beacon"_qs}});
    settleScreen();
    ASSERT_EQ(navigator().depth(), 2);
    EXPECT_FALSE(find("content")->isVisible());
    ASSERT_TRUE(find("lockPage"));

    activateBeacon();
    ASSERT_TRUE(state->beaconSurface());
    settleScreen();
    EXPECT_TRUE(find("content")->isVisible()) << "the beacon home shows though the lock is locked";
    EXPECT_EQ(find("lockPage"), nullptr) << "no lock page over the beacon";
    ui().message("Sent", "Your message was sent.", std::nullopt, std::nullopt);
    settleScreen();
    EXPECT_FALSE(find("snackBar")->isVisible()) << "no short message over the beacon";
    QTest::keyClick(quickWindow, Qt::Key_Escape);
    EXPECT_EQ(navigator().depth(), 1) << "back reaches the beacon's navigator";

    ASSERT_TRUE(test::runTask(participation->exitWithCode("482915", {})));
    ASSERT_FALSE(state->beaconSurface());
    settleScreen();
    ASSERT_TRUE(find("lockPage"));
    EXPECT_TRUE(find("lockPage")->isVisible()) << "the lock covers the ordinary content again";
    EXPECT_FALSE(find("content")->isVisible());
}

TEST_F(RootPageTest, WhatQtReportsForTheWindowHere) {
    auto lock = makeLock(false);
    load(lock);
    QtLifecycleMapper mapper(binding);
    mapper.setWindow(quickWindow);
    std::cout << "[ platform ] " << QGuiApplication::platformName().toStdString()
              << " application state " << QGuiApplication::applicationState() << " visibility "
              << quickWindow->visibility() << " -> " << appLifecycleStateName(*binding.state()) << '\n';
    quickWindow->showMinimized();
    QTest::qWait(50);
    std::cout << "[ platform ] minimised: application state " << QGuiApplication::applicationState()
              << " visibility " << quickWindow->visibility() << " -> " << appLifecycleStateName(*binding.state())
              << '\n';
    quickWindow->hide();
    QTest::qWait(50);
    std::cout << "[ platform ] hidden: application state " << QGuiApplication::applicationState() << " visibility "
              << quickWindow->visibility() << " -> " << appLifecycleStateName(*binding.state()) << '\n';
    EXPECT_EQ(*binding.state(), AppLifecycleState::hidden);
    binding.setState(AppLifecycleState::resumed);
}

TEST_F(RootPageTest, ScreenshotLockSurfaceAndThemes) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    auto lock = makeLock(true);
    load(lock);
    waitFor([] { return false; });
    quickWindow->grabWindow().save(folder + u"/lock_surface_light.png"_qs);
    NullPreferences preferences;
    AppearanceService appearance(preferences);
    for (const auto& [name, mode, contrast] :
         std::vector<std::tuple<QString, ThemeMode, bool>>{{u"light"_qs, ThemeMode::light, false},
                                                          {u"dark"_qs, ThemeMode::dark, false},
                                                          {u"high_contrast_light"_qs, ThemeMode::light, true},
                                                          {u"high_contrast_dark"_qs, ThemeMode::dark, true}}) {
        appearance.setMode(mode);
        appearance.setContrast(contrast);
        // Owned by the window, which outlives the root's bindings.
        auto* themed = new AppThemeController(&appearance, &ui(), quickWindow);
        root->setProperty("theme", QVariant::fromValue<QObject*>(themed));
        waitFor([] { return false; });
        quickWindow->grabWindow().save(folder + u"/lock_surface_"_qs + name + u".png"_qs);
    }
}

// The lock page and the root screen as they are shown: narrow and wide,
// left-to-right and right-to-left, at text scale 1 and 2.
struct RootPresentationCase {
    const char* name;
    QSize size;
    bool rightToLeft;
    qreal textScale;
};

const RootPresentationCase kRootPresentationCases[] = {
    {"narrow", {320, 560}, false, 1.0},
    {"narrow_scale2", {320, 560}, false, 2.0},
    {"narrow_rtl_scale2", {320, 560}, true, 2.0},
    {"wide", {1280, 800}, false, 1.0},
    {"wide_rtl", {1280, 800}, true, 1.0},
    {"wide_scale2", {1280, 800}, false, 2.0},
};

class RootPresentationTest : public RootPageTest, public ::testing::WithParamInterface<RootPresentationCase> {
protected:
    // Right-to-left texts for the right-to-left cases, so that the mirrored
    // layout is seen with the text it is made for.
    void loadLocked() {
        const auto& row = GetParam();
        lock = makeLock(true);
        if (row.rightToLeft) {
            // "Unlock" and "Try again to unlock Ulvoxen." in Persian.
            load(lock, {row.size, true, row.textScale},
                 u"\u0628\u0627\u0632 \u06A9\u0631\u062F\u0646 \u0642\u0641\u0644"_qs,
                 u"\u0628\u0631\u0627\u06CC \u0628\u0627\u0632 \u06A9\u0631\u062F\u0646 Ulvoxen "
                 u"\u062F\u0648\u0628\u0627\u0631\u0647 \u062A\u0644\u0627\u0634 \u06A9\u0646\u06CC\u062F."_qs);
        } else {
            load(lock, {row.size, false, row.textScale});
        }
    }

    // A failed attempt, so that the retry text shows too.
    void failOnce() {
        surface->unlock();
        settle();
        authentication->prompts.back().complete(false);
        settle();
        ASSERT_TRUE(surface->failed());
    }

    // Empty when the text item shows all its text inside `area`; else what
    // is cut.
    static std::string clipping(QQuickItem* text, QQuickItem* area) {
        if (text == nullptr) return "missing";
        if (!text->isVisible()) return "not shown";
        const qreal contentWidth = text->property("contentWidth").toReal();
        const qreal contentHeight = text->property("contentHeight").toReal();
        if (contentWidth > text->width() + 1 || contentHeight > text->height() + 1) {
            return "content " + std::to_string(contentWidth) + "x" + std::to_string(contentHeight) + " in " +
                   std::to_string(text->width()) + "x" + std::to_string(text->height());
        }
        const QRectF placed = text->mapRectToItem(area, QRectF(0, 0, text->width(), text->height()));
        if (!area->boundingRect().adjusted(-1, -1, 1, 1).contains(placed)) return "outside its area";
        return {};
    }

    std::shared_ptr<ApplicationLock> lock;
};

TEST_P(RootPresentationTest, LockPageTextsAreNeverCut) {
    loadLocked();
    failOnce();
    waitFor([] { return false; });
    for (const char* name : {"lockAppName", "lockRetry"}) {
        EXPECT_EQ(clipping(find(name), root), "") << name;
    }
    QQuickItem* button = find("unlockButton");
    EXPECT_EQ(clipping(find("unlockLabel"), button), "");
    EXPECT_EQ(clipping(button, root), "");
    EXPECT_TRUE(find("unlockIcon")->isVisible());
    EXPECT_FALSE(find("unlockProgress")->isVisible());
    // The icon sits before the label in the reading direction.
    const qreal iconX = find("unlockIcon")->mapToItem(button, QPointF(0, 0)).x();
    const qreal labelX = find("unlockLabel")->mapToItem(button, QPointF(0, 0)).x();
    EXPECT_EQ(iconX < labelX, !GetParam().rightToLeft);
}

TEST_P(RootPresentationTest, ScreenshotLockSurfaceAndRootScreen) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString name = QString::fromLatin1(GetParam().name);
    // The root screen shows the licence page, with the bundled notices.
    registerBundledSoftwareNotices(std::make_shared<ResourceAssetSource>());
    loadLocked();
    failOnce();
    waitFor([] { return false; });
    quickWindow->grabWindow().save(folder + u"/lock_surface_"_qs + name + u".png"_qs);
    ui().open(QUrl(u"qrc:/qt-project.org/imports/Ulvoxen/Notices/SoftwareNoticesPage.qml"_qs));
    openLock(*lock);
    EXPECT_TRUE(waitFor([this] { return surface->contentShown(); }, 1000));
    waitFor([] { return false; });
    quickWindow->grabWindow().save(folder + u"/root_"_qs + name + u".png"_qs);
}

INSTANTIATE_TEST_SUITE_P(Presentations, RootPresentationTest, ::testing::ValuesIn(kRootPresentationCases),
                         [](const ::testing::TestParamInfo<RootPresentationCase>& presented) {
                             return std::string(presented.param.name);
                         });

}  // namespace
}  // namespace ulvox
