// The incoming SOS banner in the application root: over every page, with
// View SOS and Close named, gone once dismissed and replaced by the next;
// and screenshots in each of the fixture's looks (under Xvfb only).
#include <gtest/gtest.h>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/safety/emergency_shell_controller.h"
#include "ulvoxen_app/screens/safety/tests/emergency_shell_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using test::FakeEmergencySource;

// A fake SOS source is registered in the graph, the application root is loaded over it, and the
// banner is then checked and tapped as a user would. Registration has to come before loadRoot,
// since the shell takes its source from the graph; without one the root simply shows no banner.
// The returned source is the same object the shell uses, so a test can read from it which
// conversation was opened.
class EmergencyBannerPageTest : public test::ScreenFixture {
protected:
    std::shared_ptr<FakeEmergencySource> install() {
        auto source = std::make_shared<FakeEmergencySource>();
        source->privateSos = {test::incomingSosFrom("p1", "ada", "Ada Lovelace")};
        source->posts = {test::publicSos("a1", "Cy")};
        graph().registerService<EmergencyShellSource>(source);
        return source;
    }
};

TEST_F(EmergencyBannerPageTest, AnnouncesViewsAndDismisses) {
    const auto source = install();
    loadRoot();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("emergencyBanner")));
    EXPECT_TRUE(shows(QStringLiteral("emergencyAnnouncement-p1")));
    // The two escapes are Unicode isolate marks around the name, which keep a right-to-left name
    // from reordering the words beside it.
    EXPECT_EQ(textOf(QStringLiteral("emergencyAnnouncement-p1")), QStringLiteral("SOS from \u2068Ada Lovelace\u2069"));
    EXPECT_TRUE(unnamedControls().empty());
    QQuickItem* banner = item(QStringLiteral("emergencyBanner"));
    QQuickItem* stack = item(QStringLiteral("rootStack"));
    ASSERT_NE(stack, nullptr);
    // One pixel of slack allows for a banner height that is not a whole number.
    EXPECT_GE(stack->mapToScene(QPointF(0, 0)).y(), banner->height() - 1) << "the pages start below the banner";
    tap(QStringLiteral("emergencyView"));
    EXPECT_EQ(source->opened, std::vector<std::string>{"chat:ada"});
    // View SOS has left the banner in place, so the private SOS still has to be dismissed before
    // the public one can follow.
    tap(QStringLiteral("emergencyDismiss"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("emergencyAnnouncement-a1"))) << "the public SOS takes its place";
    tap(QStringLiteral("emergencyDismiss"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("emergencyBanner")));
    EXPECT_EQ(stack->mapToScene(QPointF(0, 0)).y(), 0.0) << "without an SOS the pages fill the window";
}

TEST_F(EmergencyBannerPageTest, NoSourceNoBanner) {
    loadRoot();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("emergencyBanner")));
}

class EmergencyBannerScreenshotTest : public test::ScreenFixture {};

TEST_F(EmergencyBannerScreenshotTest, TheBannerInEveryLook) {
    auto source = std::make_shared<FakeEmergencySource>();
    // A long name shows how the banner copes with the width of each look.
    source->privateSos = {test::incomingSosFrom("p1", "ada", "Ada Lovelace of the north ridge hikers")};
    // Registered once; each pass of the loop loads a new root over the same source.
    graph().registerService<EmergencyShellSource>(source);
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        loadRoot(look.size);
        settleScreen();
        // The root mounts with its locale after the shell attached.
        auto* shell = qobject_cast<EmergencyShellController*>(
            item(QStringLiteral("emergencyShell"))->property("controller").value<QObject*>());
        ASSERT_NE(shell, nullptr);
        shell->retranslate();
        settleScreen();
        saveScreenshot(QStringLiteral("emergency_banner_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
