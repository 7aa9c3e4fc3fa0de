// Screenshots of the first run's pages, written under Xvfb only (label
// "screenshots"); they assert nothing. Each page narrow and wide, dark, at
// text scale 2, in Persian and in Arabic (right to left), and at text scale 2
// in Hungarian, Japanese, Burmese and Shahmukhi Punjabi (right to left).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"

namespace ulvox {
namespace {

class FirstRunScreenshotTest : public test::ScreenFixture {};

TEST_F(FirstRunScreenshotTest, ScreenshotFirstRunPages) {
    // An adult who accepted the rules: the profile form shows itself, not
    // the age gate in its place.
    test::FirstRunServices services;
    services.storedBirthDate() = "2000-01-01";
    services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
    // Something hidden, for the community page opened later.
    services.preferences.stored.emplace("community_hidden", std::vector<std::string>{"profile:someone"});
    services.preferences.stored.emplace("community_muted", std::vector<std::string>{"author-a"});
    run(services.preferences.reload());
    services.registerOn(graph(), timers);
    struct Page {
        const char* name;
        const char* module;
        const char* file;
        QVariantMap properties;
        // What a user does on the page before the shot.
        std::function<void()> then;
    };
    const auto settingsPage = [this] {
        tap(QStringLiteral("setup-use-closePeople"));
        tap(QStringLiteral("setup-use-emergency"));
        tap(QStringLiteral("setup-use-quiet"));
        tap(QStringLiteral("setupMain"));
    };
    const QVariantMap setup{{QStringLiteral("showSetup"), true}};
    const Page pages[] = {
        {"welcome", "Onboarding", "WelcomePage.qml", {}, {}},
        {"age_gate", "Onboarding", "AgeGatePage.qml", {{QStringLiteral("onboarding"), true}}, {}},
        {"community", "Community", "CommunityPage.qml", {{QStringLiteral("onboarding"), true}}, {}},
        {"profile", "Onboarding", "ProfilePage.qml", {}, {}},
        {"community_later", "Community", "CommunityPage.qml", {{QStringLiteral("onboarding"), false}}, {}},
        {"setup_uses", "Onboarding", "InitialProfileFlow.qml", setup, {}},
        {"setup_settings", "Onboarding", "InitialProfileFlow.qml", setup, settingsPage},
        {"emergency_erase", "Onboarding", "EmergencyErasePage.qml", {}, {}},
        {"emergency_erase_pressed", "Onboarding", "EmergencyErasePage.qml", {},
         [this] {
             // Presses count only in the focused window.
             window().requestActivate();
             if (!QTest::qWaitForWindowActive(&window())) ADD_FAILURE() << "the window never became active";
             tap(QStringLiteral("emergency-erase-press"));
         }},
    };
    // The first run is also looked at in Persian: right to left, its own digits.
    std::vector<ScreenshotLook> looks = screenshotLooks();
    looks.push_back({"persian", {360, 640}, false, 1, "fa"});
    // And in second-group languages while their files are still being
    // written: the longest words and the tallest scripts at text scale 2.
    for (const char* locale : {"hu", "ja", "my", "pa_Arab"}) looks.push_back({locale, {360, 720}, false, 2, locale});
    for (const ScreenshotLook& look : looks) {
        applyLook(look);
        for (const Page& page : pages) {
            load(moduleUrl(page.module, page.file), look.size, page.properties);
            if (page.then) page.then();
            saveScreenshot(QStringLiteral("first_run_") + QString::fromLatin1(page.name) + u'_' +
                           QString::fromLatin1(look.name));
        }
    }
}

}  // namespace
}  // namespace ulvox
