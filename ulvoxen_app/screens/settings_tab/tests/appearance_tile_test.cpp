// The appearance row: a choice takes effect at once; one the store refuses
// stays applied and is said with "Retry", which stores it again only while
// it is still the current choice.
#include "ulvoxen_app/screens/settings_tab/appearance_tile_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

class AppearanceTileTest : public test::AsyncTest {
protected:
    AppearanceTileController& tile() {
        controller.attach(service, lookupAppLocalizations(LocaleCode::parse(u"en")));
        return controller;
    }
    // The writes of one key, in order.
    std::vector<PreferenceValue> writesOf(const char* key) const {
        std::vector<PreferenceValue> values;
        for (const auto& [written, value] : store.writes) {
            if (written == key) values.push_back(value);
        }
        return values;
    }

    test::MemoryPreferencesStore store;
    std::shared_ptr<AppearanceService> service = std::make_shared<AppearanceService>(store);
    AppearanceTileController controller;
};

TEST_F(AppearanceTileTest, TheRowShowsTheCurrentModeAndTheSheetItsThreeChoices) {
    AppearanceTileController& row = tile();
    EXPECT_EQ(row.title().toStdString(), "Appearance");
    EXPECT_EQ(row.modeLabels(), (QStringList{u"Automatic"_qs, u"Light"_qs, u"Dark"_qs}));
    const std::pair<int, const char*> choices[] = {{2, "Dark"}, {1, "Light"}, {0, "Automatic"}};
    for (const auto& [index, label] : choices) {
        SCOPED_TRACE(label);
        row.chooseMode(index);
        // At once, before the store answers.
        EXPECT_EQ(row.modeText().toStdString(), label);
        EXPECT_EQ(row.modeIndex(), index);
        settle();
        EXPECT_FALSE(row.saveFailed());
    }
    EXPECT_EQ(std::get<std::string>(store.stored.at(kAppearanceThemeModeKey)), "system");
    // Out of range: nothing changes, nothing is written.
    const std::size_t written = store.writes.size();
    row.chooseMode(3);
    row.chooseMode(-1);
    settle();
    EXPECT_EQ(store.writes.size(), written);
}

TEST_F(AppearanceTileTest, ARefusedChoiceStaysAppliedAndRetryStoresItWhileItIsCurrent) {
    struct Case {
        const char* name;
        const char* key;
        std::function<void(AppearanceTileController&)> choose;
        // Changes the choice elsewhere, after which the retry does nothing.
        std::function<void()> changeElsewhere;
        std::function<bool()> applied;
    };
    const Case cases[] = {
        {"mode", kAppearanceThemeModeKey, [](auto& row) { row.chooseMode(2); },
         [this] { (void)service->setMode(ThemeMode::light); },
         [this] { return service->mode() == ThemeMode::dark; }},
        {"contrast", kAppearanceHighContrastKey, [](auto& row) { row.chooseContrast(true); },
         [this] { (void)service->setContrast(false); }, [this] { return service->userHighContrast(); }},
    };
    for (const bool changedElsewhere : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (changedElsewhere ? " changed elsewhere" : ""));
            store.writes.clear();
            (void)service->setMode(ThemeMode::system);
            (void)service->setContrast(false);
            settle();
            store.writes.clear();
            AppearanceTileController& row = tile();
            store.refuseWrites = true;
            c.choose(row);
            settle();
            EXPECT_TRUE(c.applied());
            ASSERT_TRUE(row.saveFailed());
            EXPECT_EQ(row.failedText().toStdString(),
                      "Theme applied, but your choice could not be saved. Please try again.");
            EXPECT_EQ(row.retryText().toStdString(), "Retry");
            store.refuseWrites = false;
            if (changedElsewhere) {
                c.changeElsewhere();
                settle();
            }
            const std::size_t before = writesOf(c.key).size();
            row.retry();
            settle();
            if (changedElsewhere) {
                // Only the other choice's own write: the refused one is not
                // stored over it.
                EXPECT_EQ(writesOf(c.key).size(), before);
            } else {
                EXPECT_EQ(writesOf(c.key).size(), before + 1);
                EXPECT_TRUE(c.applied());
                EXPECT_FALSE(row.saveFailed());
            }
        }
    }
}

// A refusal that arrives once a newer choice was made elsewhere is not
// reported: the newer one is what the row shows.
TEST_F(AppearanceTileTest, ARefusalOfAnOlderChoiceIsNotReported) {
    test::GatedPreferencesStore gated;
    auto slow = std::make_shared<AppearanceService>(gated);
    AppearanceTileController row;
    row.attach(slow, lookupAppLocalizations(LocaleCode::parse(u"en")));
    row.chooseMode(2);
    (void)slow->setMode(ThemeMode::light);
    settle();
    gated.answer(false);
    settle();
    gated.answer(true);
    settle();
    EXPECT_FALSE(row.saveFailed());
    EXPECT_EQ(row.modeText().toStdString(), "Light");
}

TEST_F(AppearanceTileTest, WithoutTheServiceTheRowIsAbsentAndChoosesNothing) {
    controller.attach(nullptr, lookupAppLocalizations(LocaleCode::parse(u"en")));
    EXPECT_FALSE(controller.available());
    EXPECT_EQ(controller.modeIndex(), -1);
    controller.chooseMode(1);
    controller.chooseContrast(true);
    controller.retry();
    settle();
    EXPECT_TRUE(store.writes.empty());
}

// The row and its sheet as drawn: the sheet's choices reach the service, and
// a refused save shows its notice with the retry under the row.
class AppearanceTilePageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        graph().registerService<AppearanceService>(service);
        load(moduleUrl("SettingsTab", "AppearanceTile.qml"));
        settleScreen();
    }

    test::MemoryPreferencesStore store;
    std::shared_ptr<AppearanceService> service = std::make_shared<AppearanceService>(store);
};

TEST_F(AppearanceTilePageTest, TheSheetChoosesAndARefusedSaveOffersRetry) {
    ASSERT_TRUE(shows(u"appearance-choice"_qs));
    EXPECT_FALSE(shows(u"appearance-save-failed"_qs));
    tap(u"appearance-choice"_qs);
    settleScreen();
    ASSERT_TRUE(shows(u"appearance-dark"_qs));
    EXPECT_TRUE(shows(u"appearance-contrast"_qs));
    store.refuseWrites = true;
    tap(u"appearance-dark"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"appearance-dark"_qs));
    EXPECT_EQ(service->mode(), ThemeMode::dark);
    EXPECT_EQ(item(u"appearance-choice"_qs)->property("subtitle").toString().toStdString(), "Dark");
    ASSERT_TRUE(shows(u"appearance-save-failed"_qs));
    store.refuseWrites = false;
    tap(u"appearance-retry"_qs);
    settleScreen();
    EXPECT_FALSE(shows(u"appearance-save-failed"_qs));
    EXPECT_EQ(std::get<std::string>(store.stored.at(kAppearanceThemeModeKey)), "dark");
}

}  // namespace
}  // namespace ulvox
