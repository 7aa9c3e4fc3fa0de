// The battery status notice and the automatic battery card: when the
// notice shows and in which form, that it follows the battery mode
// service's values, and that neither shows without that service.
#include "ulvoxen_app/screens/settings/battery_notice_controller.h"

#include <gtest/gtest.h>

#include <QProperty>
#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {
namespace {

// Fixed to English, so the expected strings do not depend on the machine's locale.
AppLocalizations batteryTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// The notice needs both a saving mode and a low or critical band. A critical band under balanced
// mode shows nothing, and a saving mode at a normal or unknown band shows nothing either. Each row
// is checked on the free function and then on a controller bound to the same values.
TEST(BatteryNoticeTest, AModeAndABandAsATable) {
    struct Case {
        std::optional<RuntimePowerMode> mode;
        BatteryBand band;
        bool shown;
        const char* title;
    };
    const Case cases[] = {
        {RuntimePowerMode::powerSaver, BatteryBand::low, true, "Energy saving"},
        {RuntimePowerMode::ultraLowPower, BatteryBand::low, true, "Energy saving"},
        {RuntimePowerMode::powerSaver, BatteryBand::critical, true, "Very low battery"},
        {RuntimePowerMode::ultraLowPower, BatteryBand::critical, true, "Very low battery"},
        {RuntimePowerMode::powerSaver, BatteryBand::normal, false, ""},
        {RuntimePowerMode::powerSaver, BatteryBand::unknown, false, ""},
        {RuntimePowerMode::balanced, BatteryBand::critical, false, ""},
        {RuntimePowerMode::performance, BatteryBand::critical, false, ""},
        {std::nullopt, BatteryBand::critical, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mode ? static_cast<int>(*c.mode) : -1) << "/"
                                        << static_cast<int>(c.band));
        EXPECT_EQ(batteryStatusNoticeShown(c.mode, c.band), c.shown);
        // The controller binds to a property that always holds a mode, so the row without one can
        // only be checked on the free function.
        if (!c.mode) continue;
        // Both properties are declared before the controller, so they are destroyed after it and
        // its bindings never point at a dead property.
        QProperty<RuntimePowerMode> mode(*c.mode);
        QProperty<BatteryBand> band(c.band);
        BatteryNoticeController notice;
        notice.attach(std::make_pair(QBindable<RuntimePowerMode>(&mode), QBindable<BatteryBand>(&band)), batteryTexts());
        EXPECT_TRUE(notice.available());
        EXPECT_EQ(notice.noticeShown(), c.shown);
        // critical() implies a shown notice: the balanced row with a critical band must answer
        // false.
        EXPECT_EQ(notice.critical(), c.shown && c.band == BatteryBand::critical);
        EXPECT_EQ(notice.noticeTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(notice.noticeHint().isEmpty(), !c.shown);
    }
}

// Changes the bound properties after attaching and expects one signal for each change, then
// attaches with no service at all.
TEST(BatteryNoticeTest, FollowsTheServicesValuesAndHasNothingWithoutIt) {
    QProperty<RuntimePowerMode> mode(RuntimePowerMode::balanced);
    QProperty<BatteryBand> band(BatteryBand::low);
    BatteryNoticeController notice;
    notice.attach(std::make_pair(QBindable<RuntimePowerMode>(&mode), QBindable<BatteryBand>(&band)), batteryTexts());
    // Created after attach(), so the counts below cover only the later value changes.
    QSignalSpy changed(&notice, &BatteryNoticeController::changed);
    // The band is already low here; the balanced mode alone keeps the notice hidden.
    EXPECT_FALSE(notice.noticeShown());
    mode = RuntimePowerMode::powerSaver;
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(notice.noticeShown());
    band = BatteryBand::critical;
    // The count is cumulative: one signal for the mode and one for the band, though the notice was
    // already shown and only its form changed.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(notice.noticeTitle(), QStringLiteral("Very low battery"));
    EXPECT_EQ(notice.noticeHint(),
              QStringLiteral("Discovery runs less often to save battery. Ongoing conversations continue."));
    EXPECT_EQ(notice.automaticTitle(), QStringLiteral("Automatic battery management"));

    BatteryNoticeController without;
    without.attach(std::nullopt, batteryTexts());
    EXPECT_FALSE(without.available());
    EXPECT_FALSE(without.noticeShown());
    EXPECT_TRUE(without.noticeTitle().isEmpty());
    // The card's own texts stay; the card itself is not shown.
    EXPECT_EQ(without.automaticTitle(), QStringLiteral("Automatic battery management"));
}

// Loads the real settings page on services that include no battery service.
class BatteryAutomaticInfoPageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        services.storedBirthDate() = "2000-01-01";
        services.preferences.stored.emplace("username", std::string("Ana Lee"));
        // Runs after the name is put into the stored map, and before the services are registered
        // on the graph the page reads from.
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
    }

    test::FirstRunServices services;
};

TEST_F(BatteryAutomaticInfoPageTest, WithoutABatteryServiceTheAdvancedSectionHoldsNoCard) {
    load(moduleUrl("SettingsTab", "SettingsPage.qml"), {360, 1200});
    // Asserted first, so that the missing card at the end cannot be explained by a page that
    // failed to load.
    ASSERT_TRUE(shows(QStringLiteral("settingsAdvancedCard")));
    // The section is opened before the check; a card in a closed section could be hidden for that
    // reason alone.
    tap(QStringLiteral("settingsAdvanced-header"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("batteryAutomaticInfo")));
}

}  // namespace
}  // namespace ulvox
