// The community page in the first run: no way back, one acceptance at a
// time, a refused one that says error_generic and lets the user try again;
// the principles follow the protected mode.
#include <gtest/gtest.h>

#include "test_support/screens/first_run_services.h"
#include "test_support/screens/screen_fixture.h"
#include "ulvoxen_app/app/navigator.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/community/community_controller.h"

namespace ulvox {
namespace {

class CommunityPageTest : public test::ScreenFixture {
protected:
    void start(const char* birthDate = "2000-01-01") {
        services.storedBirthDate() = birthDate;
        services.registerOn(graph(), timers);
    }
    int termWrites() const {
        int count = 0;
        for (const auto& [key, value] : services.preferences.writes) count += key == kCommunityTermsKey ? 1 : 0;
        return count;
    }
    test::FirstRunServices services;
};

TEST_F(CommunityPageTest, TheFirstRunOffersNoWayBack) {
    start();
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    ASSERT_NE(item(QStringLiteral("topBarBack")), nullptr);
    EXPECT_FALSE(shows(QStringLiteral("topBarBack")));
    EXPECT_TRUE(shows(QStringLiteral("communityAgree")));
    auto* controller = qvariant_cast<QObject*>(page()->property("controller"));
    ASSERT_NE(controller, nullptr);
    bool handled = true;
    QMetaObject::invokeMethod(controller, "handleBack", Q_RETURN_ARG(bool, handled));
    EXPECT_FALSE(handled);
    EXPECT_FALSE(navigator().handleBack());
    EXPECT_EQ(navigator().depth(), 1);

    // Opened later, it has its back arrow and no acceptance.
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), false}});
    EXPECT_TRUE(shows(QStringLiteral("topBarBack")));
    EXPECT_FALSE(shows(QStringLiteral("communityAgree")));
}

TEST_F(CommunityPageTest, ARefusedAgreementSaysSoAndTheButtonWorksAgain) {
    start();
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    services.preferences.refuseWrites = true;
    tap(QStringLiteral("communityAgree"));
    EXPECT_EQ(messages, std::vector<std::string>{"|Something went wrong. Please try again."});
    EXPECT_TRUE(item(QStringLiteral("communityAgree"))->isEnabled());
    EXPECT_FALSE(services.community->termsAccepted.value());
    services.preferences.refuseWrites = false;
    tap(QStringLiteral("communityAgree"));
    EXPECT_TRUE(services.community->termsAccepted.value());
}

TEST_F(CommunityPageTest, ADoubleTapSavesOnce) {
    start();
    CommunityController controller;
    controller.setOnboarding(true);
    controller.attach(graph());
    services.held.hold = true;
    controller.agree();
    settle();
    EXPECT_TRUE(controller.busy());
    EXPECT_FALSE(controller.agreeEnabled());
    controller.agree();
    services.held.release();
    settle();
    EXPECT_EQ(termWrites(), 1);
    EXPECT_FALSE(controller.busy());
    EXPECT_TRUE(services.community->termsAccepted.value());
}

TEST_F(CommunityPageTest, ThePrinciplesFollowTheProtectedMode) {
    for (const auto& [born, second] :
         {std::pair{"2000-01-01", "communityPublicSummary"}, std::pair{"2012-01-01", "protectedModeDescription"}}) {
        test::FirstRunServices fresh;
        fresh.storedBirthDate() = born;
        auto scope = std::make_shared<AppServices>();
        fresh.registerOn(*scope, timers);
        CommunityController controller;
        controller.setOnboarding(true);
        controller.attach(*scope);
        const QVariantList lines = controller.principles();
        ASSERT_EQ(lines.size(), 3);
        const QString text = lines.at(1).toMap().value(QStringLiteral("text")).toString();
        EXPECT_EQ(text.startsWith(u"You choose who can contact you"), std::string(second) == "protectedModeDescription")
            << born;
        EXPECT_TRUE(controller.showProgress());
        run(test::awaitResult(scope->reset()));
    }
}

}  // namespace
}  // namespace ulvox
