// Screenshots of the first run's pages, written under Xvfb only (label
// "screenshots"); they assert nothing. Each page narrow and wide, dark, at
// text scale 2 and in Persian (right to left).
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "test_support/screens/first_run_services.h"
#include "test_support/screens/screen_fixture.h"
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
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    struct Page {
        const char* name;
        const char* module;
        const char* file;
        QVariantMap properties;
    };
    const Page pages[] = {
        {"welcome", "Onboarding", "WelcomePage.qml", {}},
        {"age_gate", "Onboarding", "AgeGatePage.qml", {{QStringLiteral("onboarding"), true}}},
        {"community", "Community", "CommunityPage.qml", {{QStringLiteral("onboarding"), true}}},
        {"profile", "Onboarding", "ProfilePage.qml", {}},
        {"community_later", "Community", "CommunityPage.qml", {{QStringLiteral("onboarding"), false}}},
    };
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
        const char* locale;
    };
    const Variant variants[] = {
        {"narrow", {360, 640}, false, 1, "en"},   {"wide", {1280, 800}, false, 1, "en"},
        {"dark", {360, 640}, true, 1, "en"},      {"scale2", {360, 640}, false, 2, "en"},
        {"persian", {360, 640}, false, 1, "fa"},
    };
    for (const Variant& variant : variants) {
        ui().setLocale(LocaleCode::parse(QString::fromLatin1(variant.locale)));
        QGuiApplication::setLayoutDirection(std::string(variant.locale) == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        for (const Page& page : pages) {
            load(moduleUrl(page.module, page.file), variant.size, page.properties);
            for (int frame = 0; frame < 20; ++frame) {
                window().update();
                QTest::qWait(10);
            }
            window().grabWindow().save(folder + QStringLiteral("/first_run_") + QString::fromLatin1(page.name) +
                                       u'_' + QString::fromLatin1(variant.name) + QStringLiteral(".png"));
        }
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace ulvox
