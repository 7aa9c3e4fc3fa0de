// The application element's state over a graph: back actions are swallowed
// exactly while the content is hidden, and the content shows again only
// through the lock surface's restore.
#include "ulvoxen_app/screens/home/application_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {
namespace {

class ApplicationStateTest : public test::AsyncTest {
protected:
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        binding.reset();
        test::AsyncTest::TearDown();
    }

    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    AppServices services;
    std::shared_ptr<AppUi> ui = services.registerService(std::make_shared<AppUi>(&binding));
};

TEST_F(ApplicationStateTest, BackIsSwallowedOnlyWhileTheContentIsHidden) {
    ApplicationState state(services, binding);
    EXPECT_FALSE(state.didPopRoute());
    EXPECT_FALSE(state.handleStartBackGesture());
    ui->setContentVisibility(false);
    EXPECT_TRUE(state.didPopRoute());
    EXPECT_TRUE(state.handleStartBackGesture());

    // Without a lock, the painted content restores the visibility.
    state.restorePaintedContent();
    EXPECT_TRUE(ui->hasVisibleContent());
    EXPECT_FALSE(state.didPopRoute());
}

TEST_F(ApplicationStateTest, ResumingWithoutTheRefreshedServicesIsHarmless) {
    ApplicationState state(services, binding);
    binding.setState(AppLifecycleState::paused);
    binding.setState(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(ui->hasVisibleContent());
}

}  // namespace
}  // namespace ulvox
