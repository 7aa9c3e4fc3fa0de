// Screenshots of the settings tab and the pages and dialogs it opens,
// written under Xvfb only (label "screenshots"); they assert nothing. Each
// narrow and wide, dark, at text scale 2 and in Arabic (right to left).
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Takes pictures of the settings pages, one for each pair of look and shot. The test first sets up
// an adult who accepted the rules and registers the services that the pages read, then applies a
// look, loads the shot's page, runs its taps if it has any, and saves the window. Pages are loaded
// again for each shot, so every shot has to expand the sections it needs itself.
class SettingsScreenshotTest : public test::ScreenFixture {};

TEST_F(SettingsScreenshotTest, ScreenshotSettingsPages) {
    test::FirstRunServices services;
    services.storedBirthDate() = "1990-01-01";
    services.preferences.stored.emplace("username", std::string("Ana Lee"));
    services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
    // The values above go into the store's backing map. They are reloaded before registerOn, so
    // that the services start on a profile that is already filled in.
    run(services.preferences.reload());
    services.registerOn(graph(), timers);
    test::MemoryPreferencesStore stored;
    SettingsControllerPorts ports;
    ports.preferences = &stored;
    // A dialog that exists and a permission not yet granted make the notification row appear with
    // its button, so the pictures include that state.
    ports.canRequestPermission = [] { return true; };
    ports.permissionGranted = []() -> QCoro::Task<std::optional<bool>> { co_return false; };
    ports.requestPermission = []() -> QCoro::Task<std::optional<bool>> { co_return false; };
    graph().registerService(std::make_shared<SettingsController>(std::move(ports)))->onInit();
    // The appearance row shows only with its service.
    graph().registerService(std::make_shared<AppearanceService>(stored));
    // A shot with no taps is loaded at the look's own size; one with taps goes through the tall
    // window first. The name becomes part of the picture's file name and has to differ between
    // shots.
    struct Shot {
        const char* name;
        const char* module;
        const char* file;
        QVariantMap properties;
        std::function<void()> then;
    };
    // Opens the two sections that hold the entries tapped by the shots below. The legal and
    // history entries are reached after this, since a collapsed section doesn't offer its entries.
    const auto expand = [this] {
        for (const char* header : {"settingsContacts-header", "settingsAbout-header"}) tap(QString::fromLatin1(header));
    };
    const Shot shots[] = {
        {"settings", "SettingsTab", "SettingsPage.qml", {}, {}},
        {"settings_contacts", "SettingsTab", "SettingsPage.qml", {},
         [this] {
             tap(QStringLiteral("settingsContacts-header"));
         }},
        {"settings_about", "SettingsTab", "SettingsPage.qml", {},
         [this, expand] {
             expand();
             tap(QStringLiteral("settings-privacy-policy"));
         }},
        {"clear_history", "SettingsTab", "SettingsPage.qml", {},
         [this, expand] {
             expand();
             tap(QStringLiteral("settings-clear-history"));
         }},
        {"appearance", "SettingsTab", "SettingsPage.qml", {},
         [this] {
             tap(QStringLiteral("appearance-choice"));
         }},
        {"private_internet", "SettingsTab", "SettingsPage.qml", {},
         [this] {
             tap(QStringLiteral("settingsContacts-header"));
             tap(QStringLiteral("private-internet-settings-entry"));
         }},
        {"legal_terms", "Settings", "LegalDocumentsPage.qml", {{QStringLiteral("initialDocument"), QStringLiteral("terms")}},
         {}},
        {"legal_privacy", "Settings", "LegalDocumentsPage.qml",
         {{QStringLiteral("initialDocument"), QStringLiteral("privacy")}}, {}},
        {"placeholder", "SettingsTab", "SettingsPlaceholderPage.qml",
         {{QStringLiteral("pageName"), QStringLiteral("SelfTestPage")}}, {}},
    };
    for (const ScreenshotLook& look : screenshotLooks()) {
        // Applied before the pages load, so they are laid out from the start with this look's
        // theme, scale and direction.
        applyLook(look);
        for (const Shot& shot : shots) {
            // Tall enough to tap what the shot opens, then cut to the size.
            const bool taps = static_cast<bool>(shot.then);
            load(moduleUrl(shot.module, shot.file), taps ? QSize(look.size.width(), 6000) : look.size,
                 shot.properties);
            if (taps) {
                shot.then();
                // Comes after the taps: at the real height an entry far down the page could lie
                // outside the window and miss its tap.
                window().resize(look.size);
                // The root holds the sheets that routes open: it follows the
                // window, as in the application.
                if (QQuickItem* root = appRoot()) root->setSize(look.size);
            }
            // Joins the prefix, the shot and the look, so the shot "clear_history" is saved as
            // "settings_clear_history_" followed by the look's name.
            saveScreenshot(QStringLiteral("settings_") + QString::fromLatin1(shot.name) + u'_' + QString::fromLatin1(look.name));
        }
    }
}

}  // namespace
}  // namespace ulvox
