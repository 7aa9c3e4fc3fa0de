// The foreground gate: the focus answer, the wait for the return to the
// foreground with its time-out and cancellation, the native focus poll; the
// life-cycle watcher's forwarding to the foreground roles.
#include "ulvoxen_app/kernel/foreground_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"

namespace ulvox {
namespace {

void settleLoop() {
    test::runTask([]() -> QCoro::Task<void> {
        for (int i = 0; i < 4; ++i) {
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
        }
    }());
}

bool outcome(const SharedResult<bool>& result) {
    return test::runTask([](SharedResult<bool> r) -> QCoro::Task<bool> {
        const bool value = co_await r;
        co_return value;
    }(result));
}

class ForegroundGateTest : public test::AsyncTest {
protected:
    ForegroundGateTest() { AppLifecycleBinding::instance().setState(AppLifecycleState::paused); }
    ~ForegroundGateTest() override { AppLifecycleBinding::instance().setState(AppLifecycleState::resumed); }
};

TEST_F(ForegroundGateTest, FocusAnswers) {
    EXPECT_FALSE(appHasForegroundFocus());
    EXPECT_TRUE(appHasForegroundFocus({}, true));
    EXPECT_TRUE(appHasForegroundFocus([] { return std::optional<bool>(true); }, false));
    EXPECT_FALSE(appHasForegroundFocus([] { return std::optional<bool>(); }));
}

TEST_F(ForegroundGateTest, WaitsForTheReturnOrGivesUp) {
    CancellationSource cancel;
    auto waiting = waitForAppForeground(cancel.token(), [] { return true; }, std::chrono::seconds(30), timers);
    auto result = SharedResult<bool>::fromTask(std::move(waiting));
    settleLoop();
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    EXPECT_TRUE(outcome(result));

    AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
    auto timedOut = SharedResult<bool>::fromTask(
        waitForAppForeground(cancel.token(), [] { return true; }, std::chrono::seconds(30), timers));
    timers.advance(std::chrono::seconds(29));
    EXPECT_FALSE(timedOut.isFinished());
    timers.advance(std::chrono::seconds(1));
    EXPECT_FALSE(outcome(timedOut));
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
    settleLoop();

    auto cancelled = SharedResult<bool>::fromTask(
        waitForAppForeground(cancel.token(), [] { return true; }, std::chrono::seconds(30), timers));
    cancel.cancel();
    EXPECT_FALSE(outcome(cancelled));
    EXPECT_FALSE(test::runTask(waitForAppForeground({}, [] { return false; }, std::chrono::seconds(1), timers)));
}

TEST_F(ForegroundGateTest, PollsANativeReader) {
    bool focused = false;
    auto result = SharedResult<bool>::fromTask(waitForAppForeground(
        {}, [] { return true; }, std::chrono::seconds(30), timers, [&] { return std::optional<bool>(focused); }));
    timers.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(result.isFinished());
    focused = true;
    timers.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(outcome(result));
}

class RecordingForeground final : public UiForegroundListener, public ConnectionHealthModes {
public:
    void setUiForeground(bool foreground) override { seen.push_back(foreground ? "fg" : "bg"); }
    void enterPerformanceMode() override { seen.push_back("performance"); }
    void enterPowerSavingMode() override { seen.push_back("saving"); }
    std::vector<std::string> seen;
};

TEST(LifecycleWatcherTest, ForwardsForegroundChanges) {
    AppServices services;
    auto recorder = std::make_shared<RecordingForeground>();
    services.registerService<UiForegroundListener>(recorder);
    auto& binding = AppLifecycleBinding::instance();
    binding.setState(AppLifecycleState::detached);
    LifecycleWatcher watcher(services, binding, UiForegroundRule::phone);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::paused);
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"fg", "bg"})) << "no health manager registered";
    services.registerService<ConnectionHealthModes>(recorder);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::inactive);
    binding.setState(AppLifecycleState::paused);
    // Paused after inactive leaves the transport in the background it is
    // already in: only the health manager hears of it.
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"fg", "bg", "fg", "performance", "bg", "saving"}));
}

TEST(LifecycleWatcherTest, EachStateIsInTheForegroundOrNotByThePlatformsRule) {
    struct Case {
        AppLifecycleState state;
        bool onPhone;
        bool onDesktop;
    };
    const Case cases[] = {
        {AppLifecycleState::resumed, true, true},
        // Another window has the focus: a desktop window is still in view.
        {AppLifecycleState::inactive, false, true},
        {AppLifecycleState::hidden, false, false},
        {AppLifecycleState::paused, false, false},
        {AppLifecycleState::detached, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(appLifecycleStateName(row.state));
        EXPECT_EQ(isUiForeground(row.state, UiForegroundRule::phone), row.onPhone);
        EXPECT_EQ(isUiForeground(row.state, UiForegroundRule::desktop), row.onDesktop);
    }
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    EXPECT_EQ(platformUiForegroundRule(), UiForegroundRule::phone);
#else
    EXPECT_EQ(platformUiForegroundRule(), UiForegroundRule::desktop);
#endif
}

// Two windows on one desktop take the focus from each other: the transport
// stays in the foreground until its window is minimised or hidden.
TEST(LifecycleWatcherTest, ADesktopWindowThatLosesTheFocusKeepsTheTransportInTheForeground) {
    AppServices services;
    auto recorder = std::make_shared<RecordingForeground>();
    services.registerService<UiForegroundListener>(recorder);
    services.registerService<ConnectionHealthModes>(recorder);
    auto& binding = AppLifecycleBinding::instance();
    binding.setState(AppLifecycleState::detached);
    LifecycleWatcher watcher(services, binding, UiForegroundRule::desktop);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::inactive);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::inactive);
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"fg", "performance", "performance"}));
    binding.setState(AppLifecycleState::hidden);
    binding.setState(AppLifecycleState::inactive);
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"fg", "performance", "performance", "bg", "fg"}));

    // A listener registered since (a rebuilt transport) hears the present
    // state at the next change even when the state keeps its side.
    auto rebuilt = std::make_shared<RecordingForeground>();
    test::runTask(services.remove<UiForegroundListener>());
    services.registerService<UiForegroundListener>(rebuilt);
    binding.setState(AppLifecycleState::resumed);
    EXPECT_EQ(rebuilt->seen, (std::vector<std::string>{"fg"}));
}

}  // namespace
}  // namespace ulvox
