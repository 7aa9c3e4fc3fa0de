// The emergency tab: which entries stand and act over the profile's right
// to communicate, the registered services and the sending flag (one table),
// the SOS button's fixed label in every locale, what a tap opens, and the
// page in the home shell's tab.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/emergency/emergency_tab_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Checks the tab in two layers: emergencyTabEntries as a plain function from facts to a list of
// entries, and the loaded page with its controller. The page tests attach a function that returns
// the fixture's facts and an object that records each opened tool, then tap items by name and
// compare the record. The controller has to be told with refresh() when the facts change. Texts
// are English unless a test names another locale, so results do not depend on the system's
// language.
AppLocalizations tabTexts() { return AppLocalizations::forLocaleName(u"en"); }

// "key" for an active entry, "(key)" for an inactive one, in order.
QStringList entryLine(const EmergencyTabFacts& facts) {
    QStringList line;
    for (const EmergencyTabEntry& entry : emergencyTabEntries(facts, tabTexts())) {
        QString key = entry.key;
        // Shortens the keys for the table below. A key without this prefix, such as
        // finding-lost-entry, stays as it is.
        key.remove(u"emergency-"_qs);
        line.append(entry.active ? key : u'(' + key + u')');
    }
    return line;
}

// A missing service removes its entry, while a missing right to communicate leaves the entry in
// place but inactive. The guide and relay mode stay active without that right, and a running send
// blocks only safety. The lost entry, when offered, comes second.
TEST(EmergencyTabEntries, EntriesFollowTheRightToCommunicateTheServicesAndTheSendingFlag) {
    struct Case {
        const char* name;
        EmergencyTabFacts facts;
        const char* line;
    };
    //                     communicate sending arrival outgoing relay lost
    const Case cases[] = {
        {"all offered", {true, false, true, false, true, false},
         "survival-guide safety express protection relay-mode self-test"},
        {"no communication", {false, false, true, false, true, false},
         "survival-guide (safety) (express) (protection) relay-mode (self-test)"},
        {"sending", {true, true, true, false, true, false},
         "survival-guide (safety) express protection relay-mode self-test"},
        {"no arrival sender", {true, false, false, false, true, false},
         "survival-guide safety express relay-mode self-test"},
        {"no relay mode", {true, false, true, false, false, false},
         "survival-guide safety express protection self-test"},
        {"neither", {true, false, false, false, false, false}, "survival-guide safety express self-test"},
        {"lost offered", {true, false, false, false, false, true},
         "survival-guide finding-lost-entry safety express self-test"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(entryLine(c.facts).join(u' '), QString::fromLatin1(c.line)) << c.name;
    }
}

// With the arrival service present, the outgoing flag alone switches the subtitle from the general
// title to the user's own trip.
TEST(EmergencyTabEntries, TheProtectionSubtitleNamesTheTripWhileOneIsShared) {
    const AppLocalizations texts = tabTexts();
    for (const bool outgoing : {false, true}) {
        const auto entries = emergencyTabEntries({true, false, true, outgoing, false, false}, texts);
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [](const auto& entry) { return entry.key == u"emergency-protection"; });
        // Stops the test before a missing entry could be dereferenced.
        ASSERT_NE(found, entries.end());
        EXPECT_EQ(found->subtitle, outgoing ? texts.arrivalYourTrip() : texts.arrivalTitle());
    }
}

// Keeps the calls in order under short names of its own, which differ from the entry keys:
// emergency-relay-mode is recorded as relay.
class RecordedActions final : public EmergencyTabActions {
public:
    void sos() override { opened.append(u"sos"_qs); }
    void guide() override { opened.append(u"guide"_qs); }
    void lost() override { opened.append(u"lost"_qs); }
    void safety() override { opened.append(u"safety"_qs); }
    void express() override { opened.append(u"express"_qs); }
    void protection() override { opened.append(u"protection"_qs); }
    void relayMode() override { opened.append(u"relay"_qs); }
    void selfTest() override { opened.append(u"selfTest"_qs); }
    QStringList opened;
};

class EmergencyTabPageTest : public test::ScreenFixture {
protected:
    EmergencyTabController& loadTab(QSize size = {360, 900}) {
        load(moduleUrl("Emergency", "EmergencyPage.qml"), size);
        auto* controller = page()->findChild<EmergencyTabController*>();
        EXPECT_NE(controller, nullptr);
        // The function reads the fixture's facts each time it is called, so a test changes facts
        // and calls refresh() without attaching again.
        controller->attach([this] { return facts; }, actions, tabTexts());
        settleScreen();
        return *controller;
    }
    // Everything is offered except the lost entry, nothing is being sent and no trip is shared.
    EmergencyTabFacts facts{true, false, true, false, true, false};
    std::shared_ptr<RecordedActions> actions = std::make_shared<RecordedActions>();
};

// Taps everything twice, with and without the right to communicate. In the second round six
// entries are tapped, but only the guide and relay mode open.
TEST_F(EmergencyTabPageTest, EachEntryOpensItsToolAndInactiveOnesDoNothing) {
    EmergencyTabController& tab = loadTab();
    for (const char* key : {"emergency-sos", "emergency-survival-guide", "emergency-safety", "emergency-express",
                            "emergency-protection", "emergency-relay-mode", "emergency-self-test"}) {
        tap(QString::fromLatin1(key));
    }
    EXPECT_EQ(actions->opened,
              (QStringList{u"sos"_qs, u"guide"_qs, u"safety"_qs, u"express"_qs, u"protection"_qs, u"relay"_qs,
                           u"selfTest"_qs}));
    EXPECT_FALSE(shows(u"finding-lost-entry"_qs));
    // Emptied so that the second comparison sees only what opens after the right is gone.
    actions->opened.clear();
    facts.canCommunicate = false;
    tab.refresh();
    settleScreen();
    EXPECT_FALSE(item(u"emergency-sos"_qs)->isEnabled());
    for (const char* key : {"emergency-survival-guide", "emergency-safety", "emergency-express",
                            "emergency-protection", "emergency-relay-mode", "emergency-self-test"}) {
        tap(QString::fromLatin1(key));
    }
    // Calls the controller directly, past the disabled button, to show that it refuses an SOS by
    // itself as well.
    tab.pressSos();
    EXPECT_EQ(actions->opened, (QStringList{u"guide"_qs, u"relay"_qs}));
}

// The details start folded, and a tap on the header shows them. Only the beginning of the English
// text is compared, so the rest can change freely.
TEST_F(EmergencyTabPageTest, TheOutdoorEntryUnfoldsItsDetails) {
    loadTab();
    EXPECT_FALSE(shows(u"emergencyOutdoorDetails"_qs));
    tap(u"emergency-outdoor-header"_qs);
    settleScreen();
    EXPECT_TRUE(shows(u"emergencyOutdoorDetails"_qs));
    EXPECT_TRUE(textOf(u"emergencyOutdoorDetails"_qs).startsWith(u"Carry the safety equipment"_qs));
}

// SOS is an international signal, so the label must not be translated. The page is loaded again
// for each locale, which gives every round a new controller to attach its texts to.
TEST_F(EmergencyTabPageTest, TheSosButtonReadsSosInEveryLocale) {
    for (const LocaleCode& locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.toString().toStdString());
        load(moduleUrl("Emergency", "EmergencyPage.qml"), {360, 900});
        auto* controller = page()->findChild<EmergencyTabController*>();
        ASSERT_NE(controller, nullptr);
        controller->attach([this] { return facts; }, actions, AppLocalizations::forLocaleName(locale.toString()));
        settleScreen();
        EXPECT_EQ(textOf(u"emergency-sos"_qs), u"SOS"_qs);
    }
}

}  // namespace
}  // namespace ulvox
