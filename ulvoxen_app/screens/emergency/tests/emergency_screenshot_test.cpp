// Screenshots of the emergency tab and the relay mode screen (written under
// Xvfb only, asserting nothing), in each of the fixture's looks: the tab with
// every entry offered and the outdoor section unfolded, and relay mode
// starting, then active with its counters.
#include <gtest/gtest.h>

#include <QProperty>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/emergency/emergency_tab_controller.h"
#include "ulvoxen_app/screens/emergency/relay_mode_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Loads the emergency tab and the relay mode page once per look, puts each into a fixed situation
// and saves a picture of it. The tab gets constant facts and actions that do nothing, while relay
// mode runs on a source that holds its start open until activate() is called. Each picture is
// taken after settleScreen(), so that the last change is already on the screen.
class ShotActions final : public EmergencyTabActions {
public:
    void sos() override {}
    void guide() override {}
    void lost() override {}
    void safety() override {}
    void express() override {}
    void protection() override {}
    void relayMode() override {}
    void selfTest() override {}
};

// Keeps its state in properties so that the controller hears of each change, and returns constant
// statistics so that the counters look the same in every run.
class ShotRelaySource final : public RelayModeScreenSource {
public:
    bool requested() const override { return m_requested.value(); }
    bool busy() const override { return m_busy.value(); }
    RelayModeState state() const override { return m_state.value(); }
    bool discoverySupported() const override { return false; }
    MeshRelayStatistics statistics() const override { return {0, 3, 1250, 48213}; }
    // Only the request and the busy flag change here. The state stays stopped and the result
    // unfinished, which keeps the screen in its starting phase for as long as the picture needs.
    SharedResult<void> setEnabled(bool enabled, const AppLocalizations&) override {
        m_requested = enabled;
        m_busy = true;
        return m_pending;
    }
    SharedResult<void> refresh() override { return SharedResult<void>::completed(); }
    SharedResult<void> openBatterySettings() override { return SharedResult<void>::completed(); }
    std::vector<QPropertyNotifier> watch(std::function<void()> changed) override {
        std::vector<QPropertyNotifier> notifiers;
        // The callback is copied, not moved, because all three properties need it.
        notifiers.push_back(m_requested.addNotifier(changed));
        notifiers.push_back(m_busy.addNotifier(changed));
        notifiers.push_back(m_state.addNotifier(changed));
        return notifiers;
    }
    // The properties are set before the result completes, so whoever waits on it already finds
    // relay mode active and no longer busy.
    void activate() {
        m_busy = false;
        m_state = RelayModeState::active;
        m_pending.complete();
    }

private:
    QProperty<bool> m_requested{false};
    QProperty<bool> m_busy{false};
    QProperty<RelayModeState> m_state{RelayModeState::stopped};
    SharedResult<void> m_pending;
};

class EmergencyScreenshotTest : public test::ScreenFixture {};

TEST_F(EmergencyScreenshotTest, TheTabAndRelayModeInEveryLook) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        load(moduleUrl("Emergency", "EmergencyPage.qml"), look.size);
        auto* tab = page()->findChild<EmergencyTabController*>();
        ASSERT_NE(tab, nullptr);
        // Communication, the arrival service, a shared trip and relay mode are on; sending and the
        // lost entry are off.
        tab->attach([] { return EmergencyTabFacts{true, false, true, true, true, false}; },
                    std::make_shared<ShotActions>(), graphTexts(graph()));
        settleScreen();
        saveScreenshot(u"emergency_tab_"_qs + name);
        if (QQuickItem* outdoor = item(u"emergency-outdoor"_qs)) outdoor->setProperty("expanded", true);
        settleScreen();
        saveScreenshot(u"emergency_tab_outdoor_"_qs + name);

        // Built anew for each look, because activate() leaves the source active with its result
        // completed, and the starting phase could not be shown again.
        auto source = std::make_shared<ShotRelaySource>();
        RelayModeController relay(source, timers, graphTexts(graph()), {});
        load(moduleUrl("Emergency", "RelayModePage.qml"), look.size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&relay)}});
        relay.toggle();
        settleScreen();
        saveScreenshot(u"relay_mode_starting_"_qs + name);
        source->activate();
        settleScreen();
        saveScreenshot(u"relay_mode_active_"_qs + name);
    }
}

}  // namespace
}  // namespace ulvox
