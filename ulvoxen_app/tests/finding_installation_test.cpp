// The finding installation step on a platform without native finding (this
// one): it registers no runtime and no transport feature, and every entry
// check answers false, whatever else the registry holds.
#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvoxen_app/app/finding_installation.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"

namespace ulvox {
namespace {

class FindingInstallationTest : public test::AsyncTest {};

TEST_F(FindingInstallationTest, WithoutNativeFindingNothingIsRegistered) {
    AppServices services;
    FindingInstallation installation;
    installation.timers = &timers;
    EXPECT_EQ(installFindingFeature(services, installation), nullptr);
    EXPECT_FALSE(services.contains<finding::FindingRuntime>());
}

TEST_F(FindingInstallationTest, EveryEntryCheckIsFalseWithoutARegisteredRuntime) {
    AppServices services;
    EXPECT_FALSE(findingAccessEntryAvailable(services));
    EXPECT_FALSE(findingLostEntryAvailable(services));
    EXPECT_FALSE(findingSearchEntryAvailable(services, "bob"));
    EXPECT_FALSE(findingSearchEntryAvailable(services, ""));
}

TEST_F(FindingInstallationTest, TheScreensEntryChecksAreTheInstallationsOwn) {
    AppServices services;
    registerFindingEntryChecks(services);
    ASSERT_TRUE(services.contains<FindingEntryChecks>());
    FindingEntryChecks& checks = *services.read<FindingEntryChecks>();
    EXPECT_FALSE(checks.accessAvailable(services));
    EXPECT_FALSE(checks.lostAvailable(services));
    EXPECT_FALSE(checks.searchAvailable(services, "bob"));
}

}  // namespace
}  // namespace ulvox
