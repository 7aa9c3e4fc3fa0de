// The community page's hidden content names a hidden notice by its author
// and title, and leaves out one the board no longer shows.
#include <gtest/gtest.h>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/community/community_controller.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

class HiddenNoticesTest : public test::ScreenFixture {};

TEST_F(HiddenNoticesTest, AHiddenNoticeIsNamedByItsAuthorAndTitle) {
    test::FirstRunServices services;
    services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
    services.preferences.stored.emplace(kCommunityHiddenKey, std::vector<std::string>{"n1", "gone"});
    services.storedBirthDate() = "2000-01-01";
    run(services.preferences.reload());
    auto area = std::make_shared<test::FakeAreaTransport>();
    area->addNotice("n1", "Rosa", "Lost dog");
    graph().registerService<AreaScreensTransport>(area);
    services.registerOn(graph(), timers);
    settle();
    CommunityController community;
    community.attach(graph());
    const QVariantList lines = community.hiddenEntries();
    ASSERT_EQ(lines.size(), 1);
    const QVariantMap line = lines.at(0).toMap();
    EXPECT_EQ(line.value(QStringLiteral("id")).toString().toStdString(), "n1");
    EXPECT_EQ(line.value(QStringLiteral("name")).toString().toStdString(), "Rosa");
    EXPECT_EQ(line.value(QStringLiteral("text")).toString().toStdString(), "Lost dog");
    EXPECT_TRUE(community.showHiddenContent());
}

}  // namespace
}  // namespace ulvox
