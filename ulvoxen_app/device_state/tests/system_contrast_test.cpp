// The operating system contrast reader's answer on the desktop.
#include "ulvoxen_app/device_state/appearance/system_contrast.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support/async_test.h"

namespace ulvox {
namespace {

// Both fixed answers are tried below because a function that returned a constant would pass with
// one of them.
class SystemContrastTest : public test::AsyncTest {};

// The empty optional means no answer, which is not the same as a contrast setting of false.
TEST_F(SystemContrastTest, DesktopHasNoSystemContrast) { EXPECT_EQ(run(readAndroidSystemContrast()), std::nullopt); }

TEST_F(SystemContrastTest, StartupChoiceEqualsTheStoredPreference) {
    EXPECT_TRUE(run(startupHighContrast(true)));
    EXPECT_FALSE(run(startupHighContrast(false)));
}

TEST_F(SystemContrastTest, RefreshingNeverChangesTheAppearance) {
    EXPECT_TRUE(run(refreshedSystemContrast(true)));
    EXPECT_FALSE(run(refreshedSystemContrast(false)));
}

}  // namespace
}  // namespace ulvox
