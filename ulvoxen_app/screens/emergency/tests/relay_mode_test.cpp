// The relay mode screen over a scripted source: the state table, the switch
// (a stop while a start runs), the counters on the three-second ticker only
// in the foreground, the host's hint, and the page as it shows them.
#include <gtest/gtest.h>

#include <QProperty>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/emergency/relay_mode_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Pins the locale to English, so the expected strings below can be plain literals whatever locale
// the machine runs in.
AppLocalizations relayTexts() { return AppLocalizations::forLocaleName(u"en"); }

// Plays the service behind the controller. Requested, busy and state are properties, so changing
// them calls the callbacks given to watch(). Discovery and the counters are plain fields: a change
// to them stays unnoticed until the controller asks again, which is what lets the counter test
// tell a tick from a notification.
class RelayScriptedSource final : public RelayModeScreenSource {
public:
    bool requested() const override { return m_requested.value(); }
    bool busy() const override { return m_busy.value(); }
    RelayModeState state() const override { return m_state.value(); }
    bool discoverySupported() const override { return discovery; }
    MeshRelayStatistics statistics() const override { return counters; }
    // Takes the new position at once but leaves the result open, so a test can look at the screen
    // in the middle of a switch and end it later with finish(). The returned result shares its
    // outcome with the entry kept in pending.
    SharedResult<void> setEnabled(bool enabled, const AppLocalizations&) override {
        switches.push_back(enabled);
        m_requested = enabled;
        m_busy = true;
        pending.emplace_back();
        return pending.back();
    }
    SharedResult<void> refresh() override {
        ++refreshes;
        return SharedResult<void>::completed();
    }
    SharedResult<void> openBatterySettings() override {
        ++batterySettings;
        return batteryFails ? SharedResult<void>::failed(StateError("no settings")) : SharedResult<void>::completed();
    }
    // A QPropertyNotifier unregisters its callback when it is destroyed, so the caller hears of
    // changes only as long as it keeps the returned vector.
    std::vector<QPropertyNotifier> watch(std::function<void()> changed) override {
        std::vector<QPropertyNotifier> notifiers;
        notifiers.push_back(m_requested.addNotifier(changed));
        notifiers.push_back(m_busy.addNotifier(changed));
        notifiers.push_back(m_state.addNotifier(changed));
        return notifiers;
    }
    // The service ends a switch: busy clears and the position follows the mode.
    void finish(std::size_t at, bool on, std::exception_ptr error = nullptr) {
        // The properties change before the result ends, so code that resumes on the result already
        // reads the final position. The index counts setEnabled() calls from zero and is not
        // range-checked: finish(1, ...) needs two earlier calls.
        m_busy = false;
        m_requested = on;
        if (error) {
            pending[at].fail(error);
        } else {
            pending[at].complete();
        }
    }
    void setState(RelayModeState state) { m_state = state; }

    bool discovery = false;
    bool batteryFails = false;
    MeshRelayStatistics counters;
    std::vector<bool> switches;
    std::vector<SharedResult<void>> pending;
    int refreshes = 0;
    int batterySettings = 0;

private:
    QProperty<bool> m_requested{false};
    QProperty<bool> m_busy{false};
    QProperty<RelayModeState> m_state{RelayModeState::stopped};
};

class RelayModeControllerTest : public test::AsyncTest {
protected:
    // Builds the controller on the fixture's virtual timers and records each message as
    // "title|body". The callback captures the fixture, so a controller has to stay a local of the
    // test and end before the fixture does.
    std::unique_ptr<RelayModeController> make() {
        return std::make_unique<RelayModeController>(source, timers, relayTexts(),
                                                     [this](const QString& title, const QString& body) {
                                                         messages.push_back(title + u'|' + body);
                                                     });
    }
    std::shared_ptr<RelayScriptedSource> source = std::make_shared<RelayScriptedSource>();
    QStringList messages;
};

TEST_F(RelayModeControllerTest, EachStateHasItsTextAndOnlyActiveTheHubIcon) {
    const struct {
        RelayModeState state;
        const char* text;
        const char* icon;
    } cases[] = {
        {RelayModeState::stopped, "Normal operation", "power_settings_new"},
        {RelayModeState::waitingForPower, "Plug in this device to turn it on.", "power_settings_new"},
        {RelayModeState::powerStatusUnavailable, "Relay paused. We can’t tell if this computer is plugged in.",
         "power_settings_new"},
        {RelayModeState::active, "Relay active", "hub"},
        {RelayModeState::unavailable, "Relay mode is not available on this device.", "power_settings_new"},
    };
    const auto controller = make();
    for (const auto& c : cases) {
        // The first case sets the value the source already has. QProperty does not notify for an
        // equal value, so that row checks the text shown right after construction, and the later
        // rows check the update through the notifiers.
        source->setState(c.state);
        // The text is read as UTF-8 because one row holds a typographic apostrophe; the icon names
        // are plain ASCII.
        EXPECT_EQ(controller->stateText(), QString::fromUtf8(c.text));
        EXPECT_EQ(controller->stateIcon(), QString::fromLatin1(c.icon));
    }
}

TEST_F(RelayModeControllerTest, AStartInProgressCanBeStoppedButAStopInProgressCannotBeUndone) {
    const auto controller = make();
    EXPECT_EQ(controller->switchLabel(), u"Enable relay mode"_qs);
    EXPECT_EQ(controller->switchIcon(), u"power_settings_new"_qs);
    // Requested and busy are now both true. The spinner shows, but the button stays usable because
    // a start may still be taken back.
    controller->toggle();
    EXPECT_EQ(controller->switchIcon(), u"progress"_qs);
    EXPECT_EQ(controller->switchLabel(), u"Stop relay mode"_qs);
    EXPECT_TRUE(controller->switchEnabled());
    // The second press asks for false while the first result is still open. Busy with requested
    // false is the one combination here that locks the button.
    controller->toggle();
    EXPECT_EQ(source->switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(controller->switchEnabled()) << "busy switching off";
    // A press on the locked button must not reach the source, so the list of switches stays at two
    // entries.
    controller->toggle();
    EXPECT_EQ(source->switches.size(), 2u);
    // Both open results are ended, the overtaken start as well as the stop. Neither carries an
    // error, so no message may appear, and with busy cleared the button works again.
    source->finish(0, false);
    source->finish(1, false);
    settle();
    EXPECT_TRUE(controller->switchEnabled());
    EXPECT_EQ(controller->switchLabel(), u"Enable relay mode"_qs);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(RelayModeControllerTest, AFailedSwitchShowsTheErrorMessage) {
    const auto controller = make();
    controller->toggle();
    // The error has its own text, yet the user is shown the general message. The source falls back
    // to off, which returns the label to the enabling one.
    source->finish(0, false, std::make_exception_ptr(StateError("Relay unavailable")));
    settle();
    EXPECT_EQ(messages, QStringList{u"Error|Something went wrong. Please try again."_qs});
    EXPECT_EQ(controller->switchLabel(), u"Enable relay mode"_qs);
}

TEST_F(RelayModeControllerTest, CountersRefreshEveryThreeSecondsOnlyInTheForeground) {
    // By the expectations below, the second value is the neighbours, the third the stored messages
    // and the fourth the forwarded ones. The large values also check the digit grouping: 56789
    // becomes 56,789.
    source->counters = {0, 2, 1234, 56789};
    const auto controller = make();
    EXPECT_EQ(controller->neighbours(), u"2"_qs);
    EXPECT_EQ(controller->forwarded(), u"56,789"_qs);
    EXPECT_EQ(controller->storage(), u"1,234 messages waiting to pass"_qs);
    // Changing the counters notifies nobody, so the new values can only arrive with a tick. At
    // 2999 ms none has run; one more millisecond completes the three seconds.
    source->counters = {0, 3, 0, 60000};
    advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(controller->counterRefreshes(), 0);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(controller->counterRefreshes(), 1);
    EXPECT_EQ(controller->neighbours(), u"3"_qs);
    controller->setLifecycle(AppLifecycleState::paused);
    // Nine seconds would hold three ticks in the foreground. While paused the count stays at 1 and
    // the page keeps the old 3 instead of this 9.
    source->counters = {0, 9, 0, 0};
    advance(std::chrono::seconds(9));
    EXPECT_EQ(controller->counterRefreshes(), 1);
    EXPECT_EQ(controller->neighbours(), u"3"_qs);
    // Taken before the return, so the check measures just the one refresh caused by resuming and
    // does not depend on how many came earlier.
    const int refreshes = source->refreshes;
    controller->setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(source->refreshes, refreshes + 1) << "the state is refreshed at once on return";
    // The ticker starts a full new period on return: the second counter refresh comes three
    // seconds after resuming, and the 9 set during the pause is then shown.
    advance(std::chrono::seconds(3));
    EXPECT_EQ(controller->counterRefreshes(), 2);
    EXPECT_EQ(controller->neighbours(), u"9"_qs);
}

// Without discovery support the help is not offered, and calling the action directly must not
// reach the source either. The inner block ends the first controller before the support is
// switched on for the second.
TEST_F(RelayModeControllerTest, TheBatterySettingsAreOfferedOnlyWhereTheHostHandlesRelayMode) {
    {
        const auto controller = make();
        EXPECT_FALSE(controller->batteryHelp());
        controller->openBatterySettings();
        EXPECT_EQ(source->batterySettings, 0);
    }
    source->discovery = true;
    // Makes the one allowed call fail, so the test covers both the call being passed on and its
    // error ending in the general message.
    source->batteryFails = true;
    const auto controller = make();
    EXPECT_TRUE(controller->batteryHelp());
    controller->openBatterySettings();
    settle();
    EXPECT_EQ(source->batterySettings, 1);
    EXPECT_EQ(messages, QStringList{u"Error|Something went wrong. Please try again."_qs});
}

class RelayModePageTest : public test::ScreenFixture {};

TEST_F(RelayModePageTest, ThePageShowsTheStateTheSwitchAndTheDesktopHint) {
    auto source = std::make_shared<RelayScriptedSource>();
    source->counters = {0, 4, 7, 12};
    RelayModeController controller(source, timers, relayTexts(), {});
    load(moduleUrl("Emergency", "RelayModePage.qml"), {420, 800},
         {{u"controller"_qs, QVariant::fromValue<QObject*>(&controller)}});
    settleScreen();
    EXPECT_EQ(textOf(u"relayModeStateText"_qs), u"Normal operation"_qs);
    EXPECT_EQ(textOf(u"relayModeNeighbours-value"_qs), u"4"_qs);
    EXPECT_EQ(textOf(u"relayModeStorage-value"_qs), u"7 messages waiting to pass"_qs);
    // The source reports no discovery support, so the page shows the desktop hint in place of the
    // battery settings button.
    EXPECT_TRUE(shows(u"relayModeDesktopHint"_qs));
    EXPECT_FALSE(shows(u"relayModeBatterySettings"_qs));
    // The tap leaves the switch pending in the source. The label has to change from the requested
    // position alone, before anything is finished.
    tap(u"relayModeSwitch"_qs);
    settleScreen();
    EXPECT_EQ(textOf(u"relayModeSwitch"_qs), u"Stop relay mode"_qs);
    // The state text follows the reported state and not the switch, so the state has to be set
    // separately from finishing the request.
    source->setState(RelayModeState::active);
    source->finish(0, true);
    settleScreen();
    EXPECT_EQ(textOf(u"relayModeStateText"_qs), u"Relay active"_qs);
}

}  // namespace
}  // namespace ulvox
