// The browser monitor's binding in the application: the graph's reserver is
// registered for the settings entry's screen, and refuses a session while
// the graph lacks what a session needs or nobody is signed in.
#include <gtest/gtest.h>

#include <memory>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/browser_monitor_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"

namespace ulvox {
namespace {

class Checks final : public BrowserMonitorPageChecks {
public:
    bool foreground() override { return true; }
    bool routeCurrent() override { return true; }
};

class BrowserMonitorBindingTest : public test::AsyncTest {};

TEST_F(BrowserMonitorBindingTest, RegistersTheReserverThatRefusesWithoutItsServices) {
    AppServices services;
    registerBrowserMonitorScreen(services, timers);
    ASSERT_TRUE(services.contains<BrowserMonitorReserver>());
    const auto reserver = services.read<BrowserMonitorReserver>();
    test::expectError<StateError>(
        [&] { reserver->reserve(services, false, BabyMonitorIndicatorCopy{}, std::make_shared<Checks>()); },
        "Browser monitor unavailable");
    EXPECT_FALSE(services.contains<BrowserMonitorRuntime>());
}

}  // namespace
}  // namespace ulvox
