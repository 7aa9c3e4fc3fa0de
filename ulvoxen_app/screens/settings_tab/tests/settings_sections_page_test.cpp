// The settings tab below the profile card, on a graph of the first run's
// services: every entry opens its page or a named placeholder; the entries
// that depend on the registry, on communication and on the age; the two
// message settings with a refused write and a stored value outside their
// choices; the notification permission row; the privacy dialog under the
// legal page; and the version line.
#include "ulvoxen_app/screens/settings_tab/settings_sections_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/feature_presence.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

// Runs the real settings page on a service graph and checks what its entries show and open. A test
// calls given() to fill and register the services, then open() to load the page, and then taps
// items by their object names. open() replaces the controller's opener with one that records into
// opened, while pages pushed directly on the navigator show up in routes; tests compare both to
// tell the two ways apart. The permission answers are fixture fields read at call time, so they
// can change between steps.
class SettingsSectionsPageTest : public test::ScreenFixture {
protected:
    // An adult who accepted the rules, unless the test says otherwise.
    void given(const char* birthDate = "1990-01-01", bool rulesAccepted = true,
               std::set<FeaturePresence::Feature> features = {}) {
        services.storedBirthDate() = birthDate;
        services.preferences.stored.emplace("username", std::string("Ana Lee"));
        if (rulesAccepted) services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        // Loads the seeded values before registerOn, so that the services find the birth date, the
        // name and the accepted terms when they start.
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
        SettingsControllerPorts ports;
        ports.preferences = &settingsStore;
        // This and the other permission ports capture the fixture and not the values, so a test
        // can change the system's answers after the controller was registered.
        ports.canRequestPermission = [this] { return permissionDialog; };
        ports.permissionGranted = [this] { return answer(systemGrant, false); };
        ports.requestPermission = [this] {
            ++permissionRequests;
            return answer(requestAnswer, requestFails);
        };
        ports.openPermissionSettings = [this] {
            ++systemSettingsOpened;
            return done();
        };
        settings = graph().registerService(std::make_shared<SettingsController>(std::move(ports)));
        settings->onInit();
        // The set is copied into the function, which outlives this call. A feature that isn't in
        // the set counts as absent.
        graph().registerService(std::make_shared<FeaturePresence>(
            [features](FeaturePresence::Feature feature) { return features.count(feature) != 0; }));
    }
    // Loads the page again on each call and returns the controller of that page, so what was
    // registered since the last call is taken into account. The default height of 3600 leaves room
    // to tap entries far down the page.
    SettingsSectionsController& open(QSize size = {480, 3600}) {
        load(moduleUrl("SettingsTab", "SettingsPage.qml"), size);
        auto* found = qobject_cast<QQuickItem*>(find(u"settingsSections"_qs));
        EXPECT_NE(found, nullptr);
        auto* controller =
            qobject_cast<SettingsSectionsController*>(found->property("controller").value<QObject*>());
        // Records instead of opening. Each entry becomes the page's file name, then the
        // placeholder's name or the hosted source's file name, then the initial document: for
        // example "HostedPage.qml CommunityPage.qml" or "LegalDocumentsPage.qml terms".
        controller->setOpen([this](const QUrl& url, const QVariantMap& properties) {
            const QString name = properties.value(u"pageName"_qs).toString();
            const QString source = properties.value(u"source"_qs).toString();
            QStringList parts{url.fileName(), name.isEmpty() ? QUrl(source).fileName() : name,
                              properties.value(u"initialDocument"_qs).toString()};
            // A null QString compares equal to an empty one, so this drops the parts that the
            // entry didn't give and leaves no stray spaces in the joined text.
            parts.removeAll(QString());
            opened.push_back(parts.join(u' ').toStdString());
        });
        settleScreen();
        return *controller;
    }
    // Opens the contacts, advanced and about sections. The profile and statistics sections aren't
    // among them: tests that need those tap their headers themselves.
    void expandSections() {
        for (const char* header : {"settingsContacts-header", "settingsAdvanced-header", "settingsAbout-header"}) {
            tap(QString::fromLatin1(header));
        }
        settleScreen();
    }

    static QCoro::Task<void> done() { co_return; }
    // A coroutine because of its co_return, so the throw doesn't leave this call directly: it is
    // kept in the task and reaches whoever awaits it, as a failing system service would.
    static QCoro::Task<std::optional<bool>> answer(std::optional<bool> granted, bool fails) {
        if (fails) throw StateError("Permission service unavailable");
        co_return granted;
    }

    test::FirstRunServices services;
    // Holds the message settings and is separate from the preferences in services. A test can
    // refuse its writes or read what was written without touching the profile.
    test::MemoryPreferencesStore settingsStore;
    // The system's notification permission: whether it has a dialog, what
    // it reports, and what a request answers.
    bool permissionDialog = false;
    // Three answers are possible: granted, refused, or empty when the system gives none.
    std::optional<bool> systemGrant;
    std::optional<bool> requestAnswer;
    bool requestFails = false;
    int permissionRequests = 0;
    int systemSettingsOpened = 0;
    std::shared_ptr<SettingsController> settings;
    std::vector<std::string> opened;
};

TEST_F(SettingsSectionsPageTest, EveryEntryOpensItsPageOrANamedPlaceholder) {
    given();
    open();
    expandSections();
    struct Case {
        const char* entry;
        const char* opens;
    };
    const Case cases[] = {
        {"private-internet-settings-entry", "PrivateInternetOptions.qml"},
        {"settings-community", "HostedPage.qml CommunityPage.qml"},
        {"settings-legal-documents", "LegalDocumentsPage.qml terms"},
        {"settings-software-licenses", "HostedPage.qml SoftwareNoticesPage.qml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Cleared for each row, so the comparison covers exactly what this tap opened.
        opened.clear();
        tap(QString::fromLatin1(c.entry));
        EXPECT_EQ(opened, std::vector<std::string>{c.opens});
    }
}

// The invitation page is pushed with the registry's transport; a registry
// without one opens nothing.
// In a 480-pixel window "ChaCha20-Poly1305" ran over "SQLite": each security
// fact keeps its value inside its own half of the row, at every text scale.
TEST_F(SettingsSectionsPageTest, TheSecurityFactsStayInsideTheirCardsInANarrowWindow) {
    // Item positions are relative to their parents. Mapping to the scene puts the cards and their
    // values in one coordinate system, which the overlap checks need.
    const auto sceneRect = [](const QQuickItem* shown) {
        return shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height()));
    };
    for (const qreal scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        // Set before the page is loaded, so the layout is made at this scale.
        theme().setTextScale(scale);
        open({480, 3600});
        expandSections();
        // The statistics section isn't opened by expandSections, and its cards have to be visible
        // to be measured.
        tap(u"settingsStatistics-header"_qs);
        QQuickItem* encryption = item(u"app-statistics-encryption"_qs);
        QQuickItem* database = item(u"app-statistics-database"_qs);
        ASSERT_TRUE(encryption && database && encryption->isVisible());
        const QRectF left = sceneRect(encryption);
        const QRectF right = sceneRect(database);
        // Rectangles that merely touch at an edge don't count as intersecting, so cards side by
        // side without a gap would still pass.
        EXPECT_FALSE(left.intersects(right)) << "the two cards overlap";
        EXPECT_NEAR(left.width(), right.width(), 1.0) << "the row is shared evenly";
        for (QQuickItem* card : {encryption, database}) {
            auto* value = card->findChild<QQuickItem*>(u"securityValue"_qs);
            ASSERT_NE(value, nullptr);
            // contentWidth is the width that the text really takes, which can exceed the item's
            // own width when it runs over. The half pixel allows for rounding.
            EXPECT_LE(value->property("contentWidth").toReal(), value->width() + 0.5);
            EXPECT_TRUE(sceneRect(card).contains(sceneRect(value))) << value->property("text").toString().toStdString();
        }
    }
}

TEST_F(SettingsSectionsPageTest, TheInvitationEntryOpensNothingWithoutATransport) {
    given();
    open();
    expandSections();
    opened.clear();
    // Counted after the page was opened, so routes recorded by the loading itself don't count
    // against the tap.
    const std::size_t before = routes.size();
    tap(QStringLiteral("app-sharing-settings-entry"));
    settleScreen();
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(routes.size(), before);
}

// The self-test entry starts the connection test over the registry's
// transport, no placeholder; a registry without one opens nothing.
TEST_F(SettingsSectionsPageTest, TheSelfTestEntryOpensNoPlaceholder) {
    given();
    open();
    expandSections();
    opened.clear();
    const std::size_t before = routes.size();
    tap(u"settings-self-test"_qs);
    settleScreen();
    // Both checks are needed: opened catches a placeholder sent through the opener, and the count
    // of routes a page pushed straight on the navigator.
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(routes.size(), before);
}

// The outdoor entry opens the outdoor-use warning, which its button closes.
TEST_F(SettingsSectionsPageTest, TheOutdoorEntryOpensTheOutdoorWarning) {
    given();
    open();
    expandSections();
    opened.clear();
    tap(u"settings-outdoor-use"_qs);
    settleScreen();
    // The warning doesn't go through the entry's opener, so the recorder stays empty although
    // something opens.
    EXPECT_EQ(opened, std::vector<std::string>{});
    ASSERT_TRUE(shows(u"outdoorSafetySummary"_qs));
    EXPECT_EQ(textOf(u"outdoorSafetySummary"_qs),
              u"Ulvoxen is not an avalanche transceiver and does not notify emergency services."_qs);
    tap(u"outdoorSafetyClose"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"outdoorSafetySummary"_qs));
}

// The guide entry pushes the survival guide itself, over the built-in guide.
TEST_F(SettingsSectionsPageTest, TheGuideEntryPushesTheSurvivalGuide) {
    given();
    open();
    expandSections();
    opened.clear();
    const std::size_t before = routes.size();
    tap(u"settings-survival-guide"_qs);
    settleScreen();
    EXPECT_EQ(opened, std::vector<std::string>{});
    // Exactly one more route. An assertion, because the steps after it use the pushed page.
    ASSERT_EQ(routes.size(), before + 1);
    ASSERT_TRUE(shows(u"survivalGuidePage"_qs));
    tap(u"topBarBack"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"survivalGuidePage"_qs));
}

// The offline translation page is pushed on the root navigator with the
// registry's runtime; without an engine it says translation is unavailable.
TEST_F(SettingsSectionsPageTest, TheTranslationEntryPushesTheOfflineTranslationPage) {
    // The feature makes the entry show; the runtime registered next is what its page works with.
    // With the first alone there would be an entry and no runtime for the page.
    given("1990-01-01", true, {FeaturePresence::Feature::translation});
    // An empty catalogue and no engine are enough to open the page and lead to its text about
    // translation being unavailable.
    graph().registerService(std::make_shared<TranslationRuntime>(TranslationCatalogue(), nullptr));
    open();
    opened.clear();
    const std::size_t before = routes.size();
    tap(u"settings-offline-translation"_qs);
    settleScreen();
    EXPECT_EQ(opened, std::vector<std::string>{});
    ASSERT_EQ(routes.size(), before + 1);
    ASSERT_TRUE(shows(u"offlineTranslationPage"_qs));
    EXPECT_EQ(textOf(u"translation-unavailable"_qs), u"Translation is unavailable on this device."_qs);
    tap(u"topBarBack"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"offlineTranslationPage"_qs));
}

// The contacts section's two lists are pages of their own, pushed on the
// root navigator rather than opened through the entry's opener.
TEST_F(SettingsSectionsPageTest, TheBlockedAndTrustedEntriesPushTheirLists) {
    given();
    open();
    expandSections();
    const std::pair<const char*, const char*> cases[] = {
        {"settings-blocked-users", "blockedUsersPage"},
        {"settings-trusted-contacts", "trustedDevicesPage"},
    };
    for (const auto& [entry, page] : cases) {
        SCOPED_TRACE(entry);
        opened.clear();
        // Taken again for each row, since the routes recorded for the previous list remain in the
        // vector.
        const std::size_t before = routes.size();
        tap(QString::fromLatin1(entry));
        settleScreen();
        EXPECT_EQ(opened, std::vector<std::string>{});
        ASSERT_EQ(routes.size(), before + 1);
        EXPECT_TRUE(shows(QString::fromLatin1(page)));
        // The list is closed before the next row, whose entry lies on the settings page
        // underneath.
        tap(u"topBarBack"_qs);
        settleScreen();
        EXPECT_FALSE(shows(QString::fromLatin1(page)));
    }
}

// One registry and user for the parameterised test, with the entries that must show and those that
// must not. An entry in neither list isn't checked, so a row can stay limited to what it is about.
struct GraphCase {
    const char* name;
    const char* birthDate;
    bool rulesAccepted;
    std::set<FeaturePresence::Feature> features;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const GraphCase& graphCase, std::ostream* out) { *out << graphCase.name; }

class SettingsEntriesGraphTest : public SettingsSectionsPageTest, public testing::WithParamInterface<GraphCase> {};

// Asks the controller's map instead of tapping, so no section has to be expanded. A key missing
// from the map reads as false, so the names under hidden have to be spelled like the map's keys
// for their check to mean anything.
TEST_P(SettingsEntriesGraphTest, EntriesFollowTheRegistryCommunicationAndAge) {
    const GraphCase& c = GetParam();
    given(c.birthDate, c.rulesAccepted, c.features);
    SettingsSectionsController& sections = open();
    const QVariantMap shown = sections.shown();
    for (const std::string& entry : c.shown) EXPECT_TRUE(shown.value(QString::fromStdString(entry)).toBool()) << entry;
    for (const std::string& entry : c.hidden) {
        EXPECT_FALSE(shown.value(QString::fromStdString(entry)).toBool()) << entry;
    }
}

using F = FeaturePresence::Feature;
// The rows separate the causes. Without accepted rules the browser monitor is hidden although
// media indicators are registered, and for the minor it is hidden although the rules are accepted
// too. The adult with the runtimes still has no beacon. The names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    SettingsRegistry, SettingsEntriesGraphTest,
    testing::Values(
        GraphCase{"adultWithNothingRegistered", "1990-01-01", true, {}, {"appSharing"},
                  {"translation", "socialProfile", "relayMode", "browserMonitor", "transfer", "beacon",
                   "findingAccess", "erase"}},
        GraphCase{"adultWithTheFeatureRuntimes", "1990-01-01", true,
                  {F::translation, F::socialProfile, F::relayMode, F::localMediaIndicators},
                  {"translation", "socialProfile", "relayMode", "browserMonitor", "appSharing"}, {"beacon"}},
        GraphCase{"rulesNotAccepted", "1990-01-01", false, {F::localMediaIndicators}, {},
                  {"appSharing", "browserMonitor"}},
        GraphCase{"protectedMinor", "2012-01-01", true, {F::localMediaIndicators}, {}, {"browserMonitor"}}),
    [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsSectionsPageTest, MyContactDetailsShowsWithItsProfileAndOpensItsPage) {
    given();
    open();
    tap(u"settingsProfile-header"_qs);
    // Checked with the profile section expanded, so that the entry is missing for want of its
    // profile and not because it is folded away.
    EXPECT_FALSE(shows(u"settings-my-contact-details"_qs));
    // The page reads the profile through the history's feature store.
    test::TemporaryFolder folder;
    test::TestClock clock;
    auto database = std::make_shared<DatabaseService>(
        encryptedHistoryOptions(folder.file("history.db"), test::historyKey()), clock.function());
    // Opened before anything is registered, so the page finds a usable database when it reads the
    // profile through the feature store.
    run(database->open());
    graph().registerService<DatabaseService>(database);
    graph().registerService(std::make_shared<ContactDetailsProfile>("owner", [] { return true; },
                                                                    std::make_shared<FeatureStore>(*database)));
    // Loads the page anew, now that the profile is in the graph, and the section has to be
    // expanded once more.
    SettingsSectionsController& sections = open();
    tap(u"settingsProfile-header"_qs);
    ASSERT_TRUE(sections.shown().value(u"contactDetails"_qs).toBool());
    opened.clear();
    routes.clear();
    tap(u"settings-my-contact-details"_qs);
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(routes, std::vector<std::string>{"push ContactDetailsPage.qml"});
    EXPECT_TRUE(shows(u"contactDetailsPage"_qs));
}

TEST_F(SettingsSectionsPageTest, TheNotificationPermissionRowByTheSystemsAnswer) {
    struct Case {
        const char* name;
        std::optional<bool> systemGrant;
        std::optional<bool> requestAnswer;
        bool requestFails;
        // Once Grant was pressed, when offered.
        const char* subtitleAfter;
        int settingsOpened;
    };
    // Nothing but a grant changes the subtitle. A refusal and a missing answer are treated alike:
    // the subtitle stays and the system's settings are opened once, because asking didn't lead to
    // a grant.
    const Case cases[] = {
        {"granted already", true, std::nullopt, false, "Granted", 0},
        {"granted when asked", false, true, false, "Granted", 0},
        {"refused when asked", false, false, false, "Optional for message alerts", 1},
        {"no answer", std::nullopt, std::nullopt, false, "Optional for message alerts", 1},
        // The flag is read again: the system granted it meanwhile.
        {"the request fails", false, std::nullopt, true, "Granted", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        permissionDialog = true;
        systemGrant = c.systemGrant;
        requestAnswer = c.requestAnswer;
        requestFails = c.requestFails;
        permissionRequests = 0;
        systemSettingsOpened = 0;
        // The services are registered in the first round alone. Later rows reuse them and differ
        // just in the fields that the ports read, which is why those are set before this line.
        if (!graph().contains<SettingsController>()) given();
        SettingsSectionsController& sections = open();
        ASSERT_TRUE(shows(u"settings-notification-permission"_qs));
        QQuickItem* row = item(u"settings-notification-permission"_qs);
        // No answer from the system counts as not granted, so the row still offers its button.
        const bool granted = c.systemGrant.value_or(false);
        EXPECT_EQ(row->property("subtitle").toString().toStdString(),
                  granted ? "Granted" : "Optional for message alerts");
        EXPECT_EQ(row->property("tappable").toBool(), !granted);
        EXPECT_EQ(shows(u"settings-notification-grant"_qs), !granted);
        if (granted) {
            // Neither a button nor a tap action.
            tap(u"settings-notification-permission"_qs);
            // Calls the controller directly as well, so it has to refuse by itself and not rely on
            // the page hiding the button. No request may reach the system.
            sections.grantNotifications();
            settleScreen();
            EXPECT_EQ(permissionRequests, 0);
            continue;
        }
        // Changed after the page has shown the button and before it is pressed. The request then
        // throws, and the subtitle can turn to "Granted" only through a second reading of the
        // permission.
        if (c.requestFails) systemGrant = true;
        tap(u"settings-notification-grant"_qs);
        settleScreen();
        EXPECT_EQ(permissionRequests, 1);
        EXPECT_EQ(systemSettingsOpened, c.settingsOpened);
        EXPECT_EQ(row->property("subtitle").toString().toStdString(), c.subtitleAfter);
        // Even the failed request is handled without a message to the user.
        EXPECT_TRUE(messages.empty());
    }
    // Without a system dialog the row is absent.
    permissionDialog = false;
    open();
    EXPECT_FALSE(shows(u"settings-notification-permission"_qs));
}

TEST_F(SettingsSectionsPageTest, AProtectedMinorSeesInPersonOnlyOnAndFixed) {
    given("2012-01-01");
    SettingsSectionsController& sections = open();
    expandSections();
    EXPECT_TRUE(sections.restricted());
    // The birth date of 2012 makes the owner a minor in this setup: the restriction holds without
    // having been chosen and can't be lifted. The switch on the page has to show both facts, on
    // and not changeable.
    EXPECT_FALSE(sections.restrictionChangeable());
    QQuickItem* toggle = item(u"settings-in-person-only"_qs);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->property("switchedOn").toBool());
    EXPECT_FALSE(toggle->property("changeable").toBool());
}

TEST_F(SettingsSectionsPageTest, ARefusedWriteKeepsTheStoredChoiceAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(SettingsSectionsController&)> choose;
        std::function<int(SettingsSectionsController&)> index;
        int before;
    };
    // The starting positions are the defaults with nothing stored: 1 is five minutes and 4 is
    // unlimited. The rows choose position 3, sixty minutes, and position 0, ten messages, so a
    // successful write is visible as a changed index.
    const Case cases[] = {
        {"notification cooldown", [](auto& s) { s.chooseCooldown(3); }, [](auto& s) { return s.cooldownIndex(); }, 1},
        {"message retention", [](auto& s) { s.chooseRetention(0); }, [](auto& s) { return s.retentionIndex(); }, 4},
    };
    given();
    SettingsSectionsController& sections = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        settingsStore.refuseWrites = true;
        EXPECT_EQ(c.index(sections), c.before);
        // The store refuses this write. The index has to be back at its old position afterwards,
        // so that the page doesn't show a choice that was not saved.
        c.choose(sections);
        settle();
        EXPECT_EQ(c.index(sections), c.before);
        EXPECT_EQ(messages,
                  std::vector<std::string>{"Settings|Your local data cannot be read or saved right now. Please try again."});
        settingsStore.refuseWrites = false;
        messages.clear();
        // The same choice again, now with writes allowed. The refused attempt must not count as
        // already made, or this one would be skipped.
        c.choose(sections);
        settle();
        EXPECT_NE(c.index(sections), c.before);
        EXPECT_TRUE(messages.empty());
    }
    // The types matter as much as the values: the cooldown is stored as a 64-bit integer and the
    // policy as text, even though "10" looks like a number. std::get throws if the other type was
    // written.
    EXPECT_EQ(std::get<std::int64_t>(settingsStore.stored.at("notificationCooldown")), 60);
    EXPECT_EQ(std::get<std::string>(settingsStore.stored.at("messageRetentionPolicy")), "10");
}

TEST_F(SettingsSectionsPageTest, AStoredValueOutsideTheChoicesSelectsNothingAndStays) {
    settingsStore.stored.emplace("notificationCooldown", std::int64_t{7});
    settingsStore.stored.emplace("messageRetentionPolicy", std::string("20"));
    // Seeded and reloaded before the settings controller is created in given(), so it starts from
    // these values and not from the defaults.
    run(settingsStore.reload());
    given();
    SettingsSectionsController& sections = open();
    expandSections();
    // What is an empty optional in the choice functions arrives here as -1, which a Qt Quick
    // ComboBox takes as no selection.
    EXPECT_EQ(sections.cooldownIndex(), -1);
    EXPECT_EQ(sections.retentionIndex(), -1);
    EXPECT_EQ(item(u"settings-notification-cooldown-box"_qs)->property("currentIndex").toInt(), -1);
    EXPECT_EQ(item(u"settings-message-retention-box"_qs)->property("currentIndex").toInt(), -1);
    // Showing the page must not correct the value: 7 minutes isn't replaced by a neighbouring
    // choice until the user picks one.
    EXPECT_TRUE(settingsStore.writes.empty());
    EXPECT_EQ(std::get<std::int64_t>(settingsStore.stored.at("notificationCooldown")), 7);
}

TEST_F(SettingsSectionsPageTest, WithNothingStoredTheFieldsShowFiveMinutesAndKeepAll) {
    given();
    open();
    expandSections();
    // Reads the text in the field itself, so it covers the step from the default index to the
    // words that the user sees.
    EXPECT_EQ(item(u"settings-notification-cooldown-box"_qs)->property("displayText").toString().toStdString(),
              "5 minutes");
    EXPECT_EQ(item(u"settings-message-retention-box"_qs)->property("displayText").toString().toStdString(),
              "Keep all messages");
}

TEST_F(SettingsSectionsPageTest, LegalInformationFromThePrivacyDialogLeavesTheDialogUnderneath) {
    given();
    SettingsSectionsController& sections = open();
    // Takes the recorder out again, so that the entries open for real on the navigator. The depth
    // and cover checks below depend on it.
    sections.setOpen({});
    expandSections();
    tap(u"settings-privacy-policy"_qs);
    settleScreen();
    ASSERT_TRUE(shows(u"privacy-policy-dialog"_qs));
    // Kept while the dialog is on top, to recognise the same route later: a dialog closed and
    // opened again would be a different one.
    const auto dialogRoute = navigator().currentRoute();
    tap(u"privacy-policy-legal"_qs);
    settleScreen();
    // Settings page, dialog and legal page. A depth of 2 would mean that the dialog was replaced
    // instead of covered.
    EXPECT_EQ(navigator().depth(), 3);
    ASSERT_TRUE(dialogRoute);
    EXPECT_TRUE(navigator().isCovered(*dialogRoute));
    EXPECT_EQ(textOf(u"legal-document-title"_qs).toStdString(), "Privacy policy");
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(navigator().isCurrent(*dialogRoute));
    EXPECT_TRUE(shows(u"privacy-policy-dialog"_qs));
    tap(u"privacy-policy-close"_qs);
    settleScreen();
    // Back to the settings page alone, with neither the dialog nor the legal page left behind.
    EXPECT_EQ(navigator().depth(), 1);
}

TEST_F(SettingsSectionsPageTest, ClearHistoryOpensItsConfirmation) {
    given();
    SettingsSectionsController& sections = open();
    // Without the recorder, the confirmation opens on the navigator, where its text and its cancel
    // button can be reached.
    sections.setOpen({});
    expandSections();
    tap(u"settings-clear-history"_qs);
    settleScreen();
    EXPECT_TRUE(shows(u"clear-history-confirm"_qs));
    EXPECT_EQ(textOf(u"clear-history-text"_qs).toStdString(),
              "This will permanently delete all stored messages. This action cannot be undone.");
    tap(u"clear-history-cancel"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"clear-history-confirm"_qs));
    EXPECT_EQ(navigator().depth(), 1);
}

TEST_F(SettingsSectionsPageTest, TheVersionLineComesFromThePackage) {
    given();
    SettingsSectionsController& sections = open();
    // Attaches the loaded controller a second time with a chosen package, so the result doesn't
    // depend on the version of the build under test.
    sections.attach(graph(), PackageInfo{u"Ulvoxen"_qs, u"1.4.0"_qs, u"27"_qs});
    EXPECT_EQ(sections.versionText().toStdString(), "1.4.0+27");
    // Attaching without package information replaces the earlier line: the old version must not
    // remain.
    sections.attach(graph(), std::nullopt);
    EXPECT_EQ(sections.versionText().toStdString(), "\xE2\x80\x94");
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// A reserver the entry's screen is given; the test only opens the page.
class UnusedBrowserMonitorReserver final : public BrowserMonitorReserver {
public:
    // Throws if it is called. The page therefore has to open and show its create button without
    // reserving anything first.
    std::shared_ptr<BrowserMonitorRuntime> reserve(AppServices&, bool, BabyMonitorIndicatorCopy,
                                                   std::shared_ptr<BrowserMonitorPageChecks>) override {
        throw StateError("Browser monitor unavailable");
    }
};

// The browser monitor entry pushes its page with the graph's reserver, and
// opens nothing without one.
TEST_F(SettingsSectionsPageTest, TheBrowserMonitorEntryOpensItsPage) {
    given("1990-01-01", true, {FeaturePresence::Feature::localMediaIndicators});
    open();
    expandSections();
    // The entry follows the feature and the user's state, not the reserver, so it is already
    // visible while none is registered.
    ASSERT_TRUE(shows(u"settings-browser-monitor"_qs));
    opened.clear();
    routes.clear();
    tap(u"settings-browser-monitor"_qs);
    settleScreen();
    EXPECT_EQ(routes, std::vector<std::string>{}) << "no reserver: nothing opens";

    // Registered under the interface's type, which is how the entry looks it up. The page isn't
    // loaded again, so the second tap has to find the reserver at the moment it happens.
    graph().registerService<BrowserMonitorReserver>(std::make_shared<UnusedBrowserMonitorReserver>());
    tap(u"settings-browser-monitor"_qs);
    settleScreen();
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(routes, std::vector<std::string>{"push BrowserMonitorPage.qml"});
    EXPECT_TRUE(shows(u"browserMonitorCreate"_qs));
}

}  // namespace
}  // namespace ulvox
