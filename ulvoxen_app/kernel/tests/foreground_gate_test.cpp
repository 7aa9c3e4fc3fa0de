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
    LifecycleWatcher watcher(services, binding);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::paused);
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"fg", "bg"})) << "no health manager registered";
    services.registerService<ConnectionHealthModes>(recorder);
    binding.setState(AppLifecycleState::resumed);
    binding.setState(AppLifecycleState::inactive);
    binding.setState(AppLifecycleState::paused);
    EXPECT_EQ(recorder->seen,
              (std::vector<std::string>{"fg", "bg", "fg", "performance", "bg", "bg", "saving"}));
}

}  // namespace
}  // namespace ulvox
