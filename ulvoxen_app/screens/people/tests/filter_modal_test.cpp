// The sort-and-filter sheet: the rules of its controls over the settings,
// that a choice that changes nothing is not written, and the sheet in a
// window over the devices controller's own settings.
#include "ulvoxen_app/screens/people/filter_modal_controller.h"
#include "ulvoxen_app/screens/people/conversation_entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QDir>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {
namespace {

// Tests the sort-and-filter sheet at three levels. The rules are pure functions that take the
// settings and return changed ones; the controller applies them through a read and a write port
// and skips the write when nothing changed; the page runs the real sheet over a devices
// controller. Each level relies on the one before it, so a broken rule shows up first in the table
// of rules. Choices take effect as they are made, and Apply does no more than close the sheet.
PeopleListFilters filtersOf(DeviceStatus status, DeviceType type, std::vector<Gender> genders, SortCriteria sort) {
    // The struct takes the type before the status, the reverse of this helper's parameters. The
    // two are different enum types, so a mix-up does not compile.
    return PeopleListFilters{type, status, std::move(genders), sort};
}

// Compares field by field so that a failure names the setting that differs. The genders are
// compared as a list, so their order counts.
void expectFilters(const PeopleListFilters& actual, const PeopleListFilters& expected) {
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.type, expected.type);
    EXPECT_EQ(actual.genders, expected.genders);
    EXPECT_EQ(actual.sort, expected.sort);
}

TEST(FilterModalRulesTest, EachControlOverTheSettings) {
    using F = std::function<PeopleListFilters(PeopleListFilters)>;
    struct Case {
        const char* name;
        PeopleListFilters before;
        // Takes and returns the settings by value, so a case cannot alter the settings of another.
        F choose;
        PeopleListFilters after;
    };
    // The default settings, with status and type at all, no gender and no sort. They serve both as
    // a starting point and as the expected result of a reset.
    const auto none = PeopleListFilters{};
    // The groups of chips follow different rules. Status holds one value, and unselecting a chip
    // clears it to all if that chip is the current one. Type also holds one value but cannot be
    // unselected, so another type has to be chosen. Genders add up: a new one goes to the end, so
    // female and then unspecified gives that order, and toggling female in female, male leaves
    // male.
    const Case cases[] = {
        {"a sort button sets its criterion", none, [](auto f) { return withSortCriterion(f, SortCriteria::ageDesc); },
         filtersOf(DeviceStatus::all, DeviceType::all, {}, SortCriteria::ageDesc)},
        {"selecting Online sets it", none, [](auto f) { return withStatusChip(f, DeviceStatus::online, true); },
         filtersOf(DeviceStatus::online, DeviceType::all, {}, SortCriteria::none)},
        {"unselecting Online returns to all", filtersOf(DeviceStatus::online, DeviceType::all, {}, SortCriteria::none),
         [](auto f) { return withStatusChip(f, DeviceStatus::online, false); }, none},
        {"Nearby while Online is set replaces it",
         filtersOf(DeviceStatus::online, DeviceType::all, {}, SortCriteria::none),
         [](auto f) { return withStatusChip(f, DeviceStatus::nearby, true); },
         filtersOf(DeviceStatus::nearby, DeviceType::all, {}, SortCriteria::none)},
        {"unselecting a chip that is not the status keeps the status",
         filtersOf(DeviceStatus::nearby, DeviceType::all, {}, SortCriteria::none),
         [](auto f) { return withStatusChip(f, DeviceStatus::online, false); },
         filtersOf(DeviceStatus::nearby, DeviceType::all, {}, SortCriteria::none)},
        {"offline has no chip", none, [](auto f) { return withStatusChip(f, DeviceStatus::offline, true); }, none},
        {"a type chip sets its type", none, [](auto f) { return withTypeChip(f, DeviceType::blacklisted, true); },
         filtersOf(DeviceStatus::all, DeviceType::blacklisted, {}, SortCriteria::none)},
        {"unselecting the selected type keeps it",
         filtersOf(DeviceStatus::all, DeviceType::trusted, {}, SortCriteria::none),
         [](auto f) { return withTypeChip(f, DeviceType::trusted, false); },
         filtersOf(DeviceStatus::all, DeviceType::trusted, {}, SortCriteria::none)},
        {"a gender chip adds its gender",
         filtersOf(DeviceStatus::all, DeviceType::all, {Gender::female}, SortCriteria::none),
         [](auto f) { return withGenderToggled(f, Gender::unspecified); },
         filtersOf(DeviceStatus::all, DeviceType::all, {Gender::female, Gender::unspecified}, SortCriteria::none)},
        {"and removes it again",
         filtersOf(DeviceStatus::all, DeviceType::all, {Gender::female, Gender::male}, SortCriteria::none),
         [](auto f) { return withGenderToggled(f, Gender::female); },
         filtersOf(DeviceStatus::all, DeviceType::all, {Gender::male}, SortCriteria::none)},
        {"reset leaves no filter and no sort",
         filtersOf(DeviceStatus::online, DeviceType::trusted, {Gender::male, Gender::other}, SortCriteria::nameDesc),
         [](auto) { return resetPeopleFilters(); }, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFilters(c.choose(c.before), c.after);
    }
}

// Puts the controller over a plain settings member, without a page or a devices controller, and
// counts the writes that reach it.
class FilterModalControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PeopleFilterPort port;
        // Reads the member at each call, so the controller sees what the last write stored.
        port.read = [this] { return settings; };
        // Replaces the settings as a whole, so one choice is one write however many fields it
        // changes.
        port.write = [this](const PeopleListFilters& next) {
            settings = next;
            ++writes;
        };
        sheet.attach(std::move(port), lookupAppLocalizations(LocaleCode::parse(u"en")));
    }

    PeopleListFilters settings;
    int writes = 0;
    // Declared last and so destroyed first, while the settings and the counter that its ports
    // point to still exist.
    FilterModalController sheet;
};

// The steps run in order on one sheet, each starting from the state the step before it left.
// Moving or removing a step changes the expectations of those after it.
TEST_F(FilterModalControllerTest, AChoiceThatChangesNothingIsNotWritten) {
    struct Step {
        const char* name;
        std::function<void(FilterModalController&)> act;
        // The running total since the start of the test, not the writes of this step. A step
        // without effect repeats the number of the step before it.
        int writes;
        const char* sort;
        const char* status;
        const char* type;
        QStringList genders;
    };
    // Four of the twelve steps must not write: the current sort again, the name none, unselecting
    // the type All and an unknown gender. That leaves eight writes. None is a valid sort criterion
    // but not one that a sort button may choose; reset is the way back to it, and it clears sort,
    // status, type and genders in a single write.
    const Step steps[] = {
        {"name descending", [](auto& s) { s.chooseSort(QStringLiteral("nameDesc")); }, 1, "nameDesc", "all", "all", {}},
        {"the current sort again", [](auto& s) { s.chooseSort(QStringLiteral("nameDesc")); }, 1, "nameDesc", "all",
         "all", {}},
        {"no sort button names none", [](auto& s) { s.chooseSort(QStringLiteral("none")); }, 1, "nameDesc", "all",
         "all", {}},
        {"Online", [](auto& s) { s.chooseStatus(QStringLiteral("online"), true); }, 2, "nameDesc", "online", "all", {}},
        {"Online unselected", [](auto& s) { s.chooseStatus(QStringLiteral("online"), false); }, 3, "nameDesc", "all",
         "all", {}},
        {"Nearby", [](auto& s) { s.chooseStatus(QStringLiteral("nearby"), true); }, 4, "nameDesc", "nearby", "all", {}},
        {"All unselected", [](auto& s) { s.chooseType(QStringLiteral("all"), false); }, 4, "nameDesc", "nearby", "all",
         {}},
        {"Trusted", [](auto& s) { s.chooseType(QStringLiteral("trusted"), true); }, 5, "nameDesc", "nearby", "trusted",
         {}},
        {"Male", [](auto& s) { s.toggleGender(QStringLiteral("male")); }, 6, "nameDesc", "nearby", "trusted",
         {QStringLiteral("male")}},
        {"Other", [](auto& s) { s.toggleGender(QStringLiteral("other")); }, 7, "nameDesc", "nearby", "trusted",
         {QStringLiteral("male"), QStringLiteral("other")}},
        {"an unknown gender", [](auto& s) { s.toggleGender(QStringLiteral("robot")); }, 7, "nameDesc", "nearby",
         "trusted", {QStringLiteral("male"), QStringLiteral("other")}},
        {"Reset", [](auto& s) { s.reset(); }, 8, "none", "all", "all", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(sheet);
        // Checked after each step, so an unneeded write is reported at the step that made it and
        // not as a wrong total at the end.
        EXPECT_EQ(writes, step.writes);
        EXPECT_EQ(sheet.sort(), QString::fromLatin1(step.sort));
        EXPECT_EQ(sheet.status(), QString::fromLatin1(step.status));
        EXPECT_EQ(sheet.type(), QString::fromLatin1(step.type));
        EXPECT_EQ(sheet.genders(), step.genders);
    }
    // Asks the stored settings rather than the sheet, which shows that the reset also counts as no
    // active filter for the conversation list's own rule.
    EXPECT_FALSE(conversationFiltersActive(settings));
}

TEST_F(FilterModalControllerTest, TheSheetsTextsAreTheCataloguesOwn) {
    const QVariantMap texts = sheet.texts();
    const std::pair<const char*, const char*> expected[] = {
        {"title", "Sort & Filter"}, {"sortBy", "Sort by"},       {"age", "Age"},
        {"name", "Name"},           {"ascending", "Ascending"},  {"descending", "Descending"},
        {"filterBy", "Filter by"},  {"online", "Online"},        {"nearby", "Nearby"},
        {"all", "All"},             {"trusted", "Trusted"},      {"blacklisted", "Blacklisted"},
        {"male", "Male"},           {"female", "Female"},        {"other", "Other"},
        {"unspecified", "Not specified"}, {"reset", "Reset"},    {"apply", "Apply"},
    };
    for (const auto& [key, text] : expected) {
        // A key missing from the map yields an empty text and fails here under its name. A key
        // that the sheet has beyond those listed goes unnoticed.
        EXPECT_EQ(texts.value(QString::fromLatin1(key)).toString(), QString::fromUtf8(text)) << key;
    }
}

class FilterModalPageTest : public test::ScreenFixture {
protected:
    // Registered before a page is loaded, so the sheet finds this controller in the service graph
    // and the tests can read the settings straight from it.
    void SetUp() override { devices = graph().registerService(std::make_shared<DevicesController>(graph(), timers)); }

    std::shared_ptr<DevicesController> devices;
};

TEST_F(FilterModalPageTest, EveryChoiceTakesEffectAtOnceAndApplyOnlyCloses) {
    // The sheet is pushed as a route over another page, so a plain page has to be there first.
    load(moduleUrl("Home", "PlaceholderPage.qml"), {360, 800}, {{QStringLiteral("pageName"), QStringLiteral("Area")}});
    const auto opened = navigator().push(RouteKind::bottomSheet, moduleUrl("People", "FilterModal.qml"));
    // Stops the test here when the push fails, since the id of the opened route is needed at the
    // end.
    ASSERT_TRUE(opened);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("filterModal")));
    EXPECT_EQ(textOf(QStringLiteral("filterModalTitle")), QStringLiteral("Sort & Filter"));

    tap(QStringLiteral("filterSort-nameDesc"));
    tap(QStringLiteral("filterStatus-online"));
    tap(QStringLiteral("filterType-trusted"));
    tap(QStringLiteral("filterGender-female"));
    tap(QStringLiteral("filterGender-unspecified"));
    settleScreen();
    // Read before Apply is tapped, which proves that each choice is already in force while the
    // sheet is open.
    EXPECT_EQ(devices->sortCriteria.value(), SortCriteria::nameDesc);
    EXPECT_EQ(devices->statusFilter.value(), DeviceStatus::online);
    EXPECT_EQ(devices->typeFilter.value(), DeviceType::trusted);
    // The genders stand in the order in which they were tapped.
    EXPECT_EQ(devices->genderFilter.value(), (std::vector<Gender>{Gender::female, Gender::unspecified}));
    EXPECT_TRUE(item(QStringLiteral("filterStatus-online"))->property("selected").toBool());

    // Unselecting Online returns to all; Nearby is then the status.
    tap(QStringLiteral("filterStatus-online"));
    settleScreen();
    EXPECT_EQ(devices->statusFilter.value(), DeviceStatus::all);
    tap(QStringLiteral("filterStatus-nearby"));
    settleScreen();
    EXPECT_EQ(devices->statusFilter.value(), DeviceStatus::nearby);

    // Clears the settings but leaves the sheet open, so the taps after it still find their
    // buttons.
    tap(QStringLiteral("filterReset"));
    settleScreen();
    EXPECT_EQ(devices->sortCriteria.value(), SortCriteria::none);
    EXPECT_EQ(devices->statusFilter.value(), DeviceStatus::all);
    EXPECT_EQ(devices->typeFilter.value(), DeviceType::all);
    EXPECT_TRUE(devices->genderFilter.value().empty());
    // After a reset the type group still has a selected chip, because all is itself a choice
    // there. The status group has no such chip.
    EXPECT_TRUE(item(QStringLiteral("filterType-all"))->property("selected").toBool());

    // A choice made after the reset, so that the last check can tell a kept setting from one that
    // Apply cleared.
    tap(QStringLiteral("filterGender-male"));
    tap(QStringLiteral("filterApply"));
    settleScreen();
    EXPECT_FALSE(navigator().contains(opened->id)) << "Apply closes the sheet";
    EXPECT_EQ(devices->genderFilter.value(), std::vector<Gender>{Gender::male}) << "and keeps what was chosen";
}

TEST_F(FilterModalPageTest, ScreenshotFilterModal) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // Set directly on the controller before the sheet opens, so the pictures show selected buttons
    // and chips as well as plain ones.
    devices->sortCriteria = SortCriteria::nameDesc;
    devices->statusFilter = DeviceStatus::online;
    devices->genderFilter = std::vector<Gender>{Gender::female};
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
    };
    for (const Variant& variant : {Variant{"narrow", {360, 640}, false, 1}, Variant{"wide", {1280, 800}, false, 1},
                                   Variant{"dark", {360, 640}, true, 1}, Variant{"scale2", {360, 640}, false, 2}}) {
        // The look is set before the page and the sheet are loaded, so both are built with it.
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        // Loaded again for each variant to get its window size; the sheet is then pushed anew over
        // it, while the chosen filters stay in the devices controller.
        load(moduleUrl("Home", "PlaceholderPage.qml"), variant.size,
             {{QStringLiteral("pageName"), QStringLiteral("Area")}});
        navigator().push(RouteKind::bottomSheet, moduleUrl("People", "FilterModal.qml"));
        settleFrames();
        window().grabWindow().save(folder + QStringLiteral("/filter_modal_") + QString::fromLatin1(variant.name) +
                                   QStringLiteral(".png"));
    }
}

}  // namespace
}  // namespace ulvox
