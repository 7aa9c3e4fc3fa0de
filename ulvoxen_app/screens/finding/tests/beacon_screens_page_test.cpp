// The beacon's home and exit screens over beacon mode and its participation
// on fake ports and a memory record: what the home shows up, down after a
// failed start and after a failed load; the exit's outcomes (the delay in
// minutes, a wrong code, the right one), the field emptied after each
// attempt and no message once the application left the foreground; and the
// screenshots in every look (under Xvfb only).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/screens/finding/beacon_exit_controller.h"
#include "ulvoxen_app/screens/finding/beacon_home_controller.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::awaitResult;
using test::runTask;

// Six digits that the set-up form accepts: not one repeated digit and not a run up or down. The
// same code activates the mode, leaves it and fills the form, so it must keep satisfying those
// rules.
constexpr const char* kGoodCode = "482915";
constexpr const char* kOwner = "profile-owner";
constexpr const char* kRecordId = "AAAAAAAAAAAAAAAAAAAAAAAA";

// Repeats one character 64 times, so two peers differ just by the character passed. The fixture's
// grants and beaconConfiguration() must use the same character for the same peer: 'a' for
// owner-peer, 'b' for sister-peer.
std::string fingerprintOf(char digit) { return std::string(64, digit); }

// The owner stands first in the contact list and is also passed separately as the owner. Both
// peers match the permissions granted in the fixture's constructor.
std::shared_ptr<const BeaconConfiguration> beaconConfiguration() {
    const BeaconContact owner{fingerprintOf('a'), "owner-peer"};
    return std::make_shared<const BeaconConfiguration>(
        std::vector<BeaconContact>{owner, BeaconContact{fingerprintOf('b'), "sister-peer"}}, "Grandma's phone", owner);
}
// Also six digits long, because the exit button stays disabled for anything shorter and attempt()
// asserts that it can be pressed.
constexpr const char* kWrongCode = "000001";

// The list is public so that a test can replace it while the set-up page is open. Callers get a
// copy, so a change shows up at the next call of knownContacts().
class FixedContactNames final : public FindingContactNames {
public:
    std::vector<std::pair<std::string, QString>> knownContacts() override { return names; }
    std::vector<std::pair<std::string, QString>> names;
};

class BeaconScreensTest : public test::ScreenFixture {
protected:
    BeaconScreensTest() {
        ports.grant("owner-peer", fingerprintOf('a'));
        ports.grant("sister-peer", fingerprintOf('b'));
    }
    // Closes the participation before the mode it was built on, and both while the records and
    // ports still exist. Either pointer is null when a test never called install().
    ~BeaconScreensTest() override {
        if (participation) runTask(participation->onClose());
        if (mode) runTask(mode->onClose());
    }

    // The mode loaded (a failed read when asked) and the participation
    // registered where the screens find it.
    void install(bool failLoad = false) {
        // Must come before load(): it arms the failure for the next read, and the load below is
        // meant to meet it.
        if (failLoad) records.failNext(test::MemoryBeaconRecords::Step::read);
        mode = std::make_shared<safety::BeaconMode>(records, kOwner, [] { return true; },
                                                    [] { return std::string(kRecordId); });
        // The exception must not leave install(), because the participation still has to be built
        // on the mode and registered. The failed-load test then checks for needsRetry itself.
        try {
            runTask(mode->load());
        } catch (const std::exception&) {
            // A failed read leaves the mode waiting for a retry.
        }
        // Takes the mode and the ports by dereferenced member, so install() has to create the mode
        // first.
        participation = std::make_shared<safety::BeaconParticipation>(*mode, ports);
        graph().registerService<safety::BeaconParticipation>(participation);
    }
    void activate() { runTask(participation->activate(beaconConfiguration(), kGoodCode, {})); }

    // The wrong tries that make the next one wait, each after the delay
    // before it ran out; then the clock stands `remaining` before the end
    // of the last delay.
    void delayBy(int wrongTries, std::chrono::milliseconds delay, std::chrono::milliseconds remaining) {
        // Every wrong try first moves the clock on by an hour, which covers the longest delay used
        // here (3600 s), so the try is checked as a code and not turned away. Afterwards the clock
        // moves by delay minus remaining: with 60 s and 59 s it stands 1 s into the delay.
        for (int i = 0; i < wrongTries; ++i) {
            ports.clock.elapsedMs += std::chrono::milliseconds(1h).count();
            EXPECT_FALSE(runTask(participation->exitWithCode(kWrongCode, {})));
        }
        ports.clock.elapsedMs += (delay - remaining).count();
    }

    // Looked up again at each call because every loaded exit page brings its own controller. The
    // cast gives null when nothing of that type is found, which attempt() asserts against.
    BeaconExitController* exitController() {
        return qobject_cast<BeaconExitController*>(find(QStringLiteral("beaconExitController")));
    }
    // Types the code and presses the button; the attempt derives the code
    // on a worker, so the loop turns until it ended.
    void attempt(const QString& code, const std::function<void()>& meanwhile = {}) {
        // The ASSERT macros return from this helper and not from the calling test, so a test goes
        // on to its own expectations after a failure here.
        BeaconExitController* exit = exitController();
        ASSERT_NE(exit, nullptr);
        typeInto(QStringLiteral("beaconExitCode"), code);
        settleScreen();
        ASSERT_TRUE(exit->canLeave());
        // wait() returns at the next signal after it starts, or after 20000 ms. Testing busy()
        // before each wait means an attempt that has already ended does not wait, and a change
        // that leaves it busy leads to another wait.
        QSignalSpy changes(exit, &BeaconExitController::changed);
        tap(QStringLiteral("beaconExitLeave"));
        // Runs after the press and before the waiting loop, which lets a test change the
        // surroundings of an attempt already under way.
        if (meanwhile) meanwhile();
        while (exit->busy()) ASSERT_TRUE(changes.wait(20000));
        settleScreen();
    }
    // Reaches the exit page through the home's own button, so the exit lies above the home and
    // closing it lowers the navigator's depth by one.
    QQuickItem* loadExit() {
        load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"));
        settleScreen();
        tap(QStringLiteral("beaconHomeLeave"));
        settleScreen();
        return item(QStringLiteral("beaconExitPage"));
    }

    // The order of these members matters: the mode is built on the records and the participation
    // on the mode and ports, and members are destroyed in reverse order, so what is used outlives
    // its user.
    test::MemoryBeaconRecords records;
    test::FakeBeaconPorts ports;
    std::shared_ptr<safety::BeaconMode> mode;
    std::shared_ptr<safety::BeaconParticipation> participation;
};

TEST_F(BeaconScreensTest, TheHomeOfABeaconThatIsUpOffersOnlyTheWayOut) {
    install();
    activate();
    ASSERT_TRUE(participation->active());
    load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"));
    settleScreen();
    EXPECT_EQ(item(QStringLiteral("beaconHomePage"))->property("title").toString(),
              QStringLiteral("This phone is in beacon mode."));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeRetry")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeProblem")));
    EXPECT_TRUE(unnamedControls().empty());
}

// The mode is activated first and just the participation is stopped and started again with the
// radio failing. The phone therefore stays in beacon mode while the beacon is down, which is why
// the way out is offered next to the retry.
TEST_F(BeaconScreensTest, AFailedStartShowsTheBluetoothTextWithRetryAndTheWayOut) {
    install();
    activate();
    runTask(awaitResult(participation->stop()));
    ports.failBluetooth = true;
    // The thrown start failure is expected; what counts is that the participation is not active
    // afterwards, which the assertion below checks.
    try {
        runTask(awaitResult(participation->start()));
    } catch (const std::exception&) {
    }
    ASSERT_FALSE(participation->active());
    load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("beaconHomeProblem")),
              QStringLiteral("Check Bluetooth and allow notifications, then try again."));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeRetry")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));

    // The retry brings the beacon up once the radio starts; meanwhile the
    // page waits.
    ports.failBluetooth = false;
    // Armed before the tap so that the retry stops inside its refresh. Without the hold the start
    // could finish before the waiting state is looked at.
    ports.holdNext(test::FakeBeaconPorts::Hold::refresh);
    tap(QStringLiteral("beaconHomeRetry"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeRetry")));
    ports.release();
    // First lets the released start run to its end, then lets the page redraw; the expectations
    // below need both.
    settle();
    settleScreen();
    EXPECT_TRUE(participation->active());
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeProblem")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
}

TEST_F(BeaconScreensTest, AFailedLoadShowsTheStorageTextWithRetryOnly) {
    // There is no activate() here: the record could not be read, so the page keeps the neutral
    // title and offers no way out, just another try.
    install(/*failLoad=*/true);
    ASSERT_EQ(mode->state(), safety::BeaconState::needsRetry);
    load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"));
    settleScreen();
    EXPECT_EQ(item(QStringLiteral("beaconHomePage"))->property("title").toString(), QStringLiteral("Beacon mode"));
    EXPECT_EQ(textOf(QStringLiteral("beaconHomeProblem")),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeRetry")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeLeave")));
}

// The remaining time is rounded up to whole minutes: 59 s gives 1, 61 s gives 2, and exactly 3600
// s gives 60. Even the right code is refused while a delay runs, and the phone stays in beacon
// mode.
TEST_F(BeaconScreensTest, ADelayedTryNamesTheStartedMinutes) {
    struct Case {
        int wrongTries;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds remaining;
        const char* message;
    };
    // wrongTries is the total since activation and not the number added by the row. The totals 5,
    // 6 and 9 therefore mean 5, then 1, then 3 further wrong tries.
    const Case cases[] = {
        {5, 60s, 59s, "Try again in 1 min."},
        {6, 300s, 61s, "Try again in 2 min."},
        {9, 3600s, 3600s, "Try again in 60 min."},
    };
    install();
    activate();
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Adds just the tries still lacking to reach the row's total. This relies on the refused
        // attempt below not being counted as a wrong try; otherwise the later rows would meet a
        // longer delay.
        delayBy(c.wrongTries - made, c.delay, c.remaining);
        made = c.wrongTries;
        ASSERT_NE(loadExit(), nullptr);
        attempt(QString::fromLatin1(kGoodCode));
        EXPECT_EQ(textOf(QStringLiteral("beaconExitMessage")), QString::fromLatin1(c.message));
        EXPECT_TRUE(exitController()->code().isEmpty()) << "the field is emptied after the attempt";
        EXPECT_FALSE(exitController()->canLeave());
        EXPECT_TRUE(mode->holdsMarker());
        // Lets the rest of the delay run out before the next row, for example 1 s already passed
        // plus 59 s for the first one.
        ports.clock.elapsedMs += c.remaining.count();
    }
}

TEST_F(BeaconScreensTest, AWrongCodeSaysSoAndTheRightOneLeaves) {
    install();
    activate();
    ASSERT_NE(loadExit(), nullptr);
    BeaconExitController* exit = exitController();
    // Only digits, at most six, and the button waits for the sixth.
    exit->setCode(QStringLiteral("12a345678"));
    EXPECT_EQ(exit->code(), QStringLiteral("123456"));
    exit->setCode(QStringLiteral("12345"));
    EXPECT_FALSE(exit->canLeave());

    // The clock is not moved between this attempt and the right one below, so the test also holds
    // that a single wrong try brings no delay.
    attempt(QString::fromLatin1(kWrongCode));
    EXPECT_EQ(textOf(QStringLiteral("beaconExitMessage")), QStringLiteral("That code is incorrect."));
    EXPECT_TRUE(exitController()->code().isEmpty());

    // Taken after the wrong attempt, with the exit still open, so the difference of one below
    // comes from the successful attempt alone.
    const auto depth = navigator().depth();
    attempt(QString::fromLatin1(kGoodCode));
    EXPECT_FALSE(mode->holdsMarker());
    EXPECT_EQ(navigator().depth(), depth - 1) << "the exit screen closed";
}

TEST_F(BeaconScreensTest, LeavingTheForegroundDuringAnAttemptShowsNoMessage) {
    install();
    activate();
    ASSERT_NE(loadExit(), nullptr);
    attempt(QString::fromLatin1(kWrongCode), [this] { setLifecycle(AppLifecycleState::hidden); });
    // The application returns before the check, so the missing message means it was dropped and
    // not merely kept back while the application was hidden.
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("beaconExitMessage")));
    EXPECT_TRUE(exitController()->code().isEmpty()) << "the field is still emptied";
    EXPECT_TRUE(mode->holdsMarker());
}

TEST_F(BeaconScreensTest, TheRootShowsTheBeaconHomeWhenItDecidesForIt) {
    install();
    activate();
    // A first page has to be loaded before the component is made, because the component uses that
    // page's QML engine.
    load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), {480, 800},
         {{QStringLiteral("pageName"), QStringLiteral("First")}});
    QQmlComponent component(qmlEngine(page()));
    // A small QML object takes the controller's place, with the three properties it gives the root
    // page. Its page value picks the beacon home.
    component.setData("import QtQml\nQtObject { property string page: \"beaconHome\"; "
                      "property bool flowAdvanced: false; property bool onboarding: false }",
                      QUrl());
    std::unique_ptr<QObject> decision(component.create());
    ASSERT_NE(decision, nullptr) << component.errorString().toStdString();
    navigator().push(RouteKind::page, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/RootPage.qml")),
                     {{QStringLiteral("controller"), QVariant::fromValue(decision.get())}});
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("beaconHomePage")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
    EXPECT_FALSE(shows(QStringLiteral("placeholder-beaconHome")));
    // The root page is closed while the decision object still exists; the object is destroyed at
    // the end of the test and the page refers to it as its controller.
    navigator().pop();
    settleScreen();
}

// The set-up over the first page, as the settings tab opens it.
class BeaconSetupTest : public BeaconScreensTest {
protected:
    BeaconSetupController* setup() {
        return qobject_cast<BeaconSetupController*>(find(QStringLiteral("beaconSetupController")));
    }
    // The names are registered before the page is pushed, and the page lies above a placeholder,
    // so the navigator's depth is 2 while the form is open. The registered object stays the
    // member, so a test can change its list later.
    void openSetup(const std::vector<std::pair<std::string, QString>>& known) {
        names->names = known;
        graph().registerService<FindingContactNames>(names);
        install();
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), {480, 1400},
             {{QStringLiteral("pageName"), QStringLiteral("Settings")}});
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kBeaconSetupPageUrl)));
        settleScreen();
        ASSERT_NE(setup(), nullptr);
    }
    // Sets the values through the controller and not by typing, so its rules for length and
    // characters still apply.
    void fill(const QString& name, const QString& code, const QString& confirmation) {
        setup()->setName(name);
        setup()->setCode(code);
        setup()->setConfirmation(confirmation);
        settleScreen();
    }
    std::shared_ptr<FixedContactNames> names = std::make_shared<FixedContactNames>();
};

TEST_F(BeaconSetupTest, TheCandidatesAreTheKnownContactsThatMayFindThisPhone) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, QString>> known;
        std::vector<std::string> candidates;
    };
    // A candidate must be both known by name and permitted by the ports: cousin-peer has no
    // permission and drops out. In the last row the known list starts with the sister but the
    // owner comes first, so the order is not taken from that list.
    const Case cases[] = {
        {"nobody known", {}, {}},
        {"known but not allowed", {{"cousin-peer", QStringLiteral("Cousin")}}, {}},
        {"one of them", {{"owner-peer", QStringLiteral("Ana")}, {"cousin-peer", QStringLiteral("Cousin")}},
         {"owner-peer"}},
        {"both", {{"sister-peer", QStringLiteral("Sue")}, {"owner-peer", QStringLiteral("Ana")}},
         {"owner-peer", "sister-peer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        names->names = c.known;
        // Just the first row opens the page, since the participation is null until then. Later
        // rows swap the names under the open page.
        if (!participation) openSetup(c.known);
        setup()->setView(item(QStringLiteral("beaconSetupPage")));
        // The names list sends no signal of its own, so the participation's signal is raised by
        // hand to have the candidates built again.
        Q_EMIT participation->changed();
        settleScreen();
        std::vector<std::string> shown;
        for (const QVariant& row : setup()->candidates())
            shown.push_back(row.toMap().value(QStringLiteral("peer")).toString().toStdString());
        EXPECT_EQ(shown, c.candidates);
        EXPECT_EQ(shows(QStringLiteral("beaconSetupPrepare")), c.candidates.empty());
        EXPECT_EQ(shows(QStringLiteral("beaconSetupAccess")), c.candidates.empty());
        EXPECT_EQ(shows(QStringLiteral("beaconSetupEnable")), !c.candidates.empty());
    }
}

TEST_F(BeaconSetupTest, TheOwnerLeavesTheOtherAdultsAndTheCodeRulesHoldTheButton) {
    openSetup({{"owner-peer", QStringLiteral("Ana")}, {"sister-peer", QStringLiteral("Sue")}});
    EXPECT_TRUE(setup()->others().isEmpty()) << "no other adults before an owner is chosen";
    // With the sister as owner, Ana is the one other adult left and gets checked. Making Ana the
    // owner must then remove her check as well, so that no contact is both owner and other adult.
    tap(QStringLiteral("beaconOwner-sister-peer"));
    tap(QStringLiteral("beaconOther-owner-peer"));
    settleScreen();
    ASSERT_EQ(setup()->others().size(), 1);
    EXPECT_TRUE(setup()->others().front().toMap().value(QStringLiteral("checked")).toBool());
    // The other adult made owner leaves the others; the former owner is offered.
    tap(QStringLiteral("beaconOwner-owner-peer"));
    settleScreen();
    ASSERT_EQ(setup()->others().size(), 1);
    EXPECT_EQ(setup()->others().front().toMap().value(QStringLiteral("peer")).toString(), QStringLiteral("sister-peer"));
    EXPECT_FALSE(setup()->others().front().toMap().value(QStringLiteral("checked")).toBool());

    struct Case {
        const char* name;
        QString beacon;
        QString code;
        QString confirmation;
        bool enabled;
    };
    // Each refused row breaks one rule and keeps the others, so a wrong result points to that
    // rule. The last row passes with no other adult checked: an owner, a name and a confirmed code
    // are enough.
    const Case cases[] = {
        {"spaces only", QStringLiteral("   "), QStringLiteral("482915"), QStringLiteral("482915"), false},
        {"one repeated digit", QStringLiteral("Grandma"), QStringLiteral("777777"), QStringLiteral("777777"), false},
        {"six ascending", QStringLiteral("Grandma"), QStringLiteral("123456"), QStringLiteral("123456"), false},
        {"six descending", QStringLiteral("Grandma"), QStringLiteral("987654"), QStringLiteral("987654"), false},
        {"five digits", QStringLiteral("Grandma"), QStringLiteral("48291"), QStringLiteral("48291"), false},
        {"confirmation differs", QStringLiteral("Grandma"), QStringLiteral("482915"), QStringLiteral("482916"), false},
        {"all good", QStringLiteral("Grandma"), QStringLiteral("482915"), QStringLiteral("482915"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.beacon, c.code, c.confirmation);
        EXPECT_EQ(setup()->canEnable(), c.enabled);
        EXPECT_EQ(item(QStringLiteral("beaconSetupEnable"))->isEnabled(), c.enabled);
    }
    setup()->setName(QString(50, u'x'));
    EXPECT_EQ(setup()->name().size(), 40) << "no more than 40 characters";

    // The owner no longer a candidate: the button is off at the next redraw.
    fill(QStringLiteral("Grandma"), QStringLiteral("482915"), QStringLiteral("482915"));
    ASSERT_TRUE(setup()->canEnable());
    // The fake's map is changed directly, so the signal has to be raised by hand. Name and code
    // are still valid, which leaves the lost owner as the reason for the button going off.
    ports.permissions.erase("owner-peer");
    Q_EMIT participation->changed();
    settleScreen();
    EXPECT_FALSE(setup()->canEnable());
}

TEST_F(BeaconSetupTest, TurningTheModeOnClosesDownToTheRootWhichShowsTheBeaconHome) {
    openSetup({{"owner-peer", QStringLiteral("Ana")}, {"sister-peer", QStringLiteral("Sue")}});
    tap(QStringLiteral("beaconOwner-owner-peer"));
    tap(QStringLiteral("beaconOther-sister-peer"));
    // The extra spaces test the clean-up of the name: both ends are trimmed and the inner run
    // shrinks to one space, giving "Grandma's phone" in the stored configuration.
    fill(QStringLiteral("  Grandma's   phone "), QString::fromLatin1(kGoodCode), QString::fromLatin1(kGoodCode));
    ASSERT_EQ(navigator().depth(), 2);
    QSignalSpy changes(setup(), &BeaconSetupController::changed);
    tap(QStringLiteral("beaconSetupEnable"));
    // The code is derived on a worker: the loop turns until the mode is on.
    while (mode->allowsOrdinary() && changes.wait(20000)) {
    }
    settle();
    settleScreen();
    ASSERT_FALSE(mode->allowsOrdinary());
    EXPECT_EQ(navigator().depth(), 1) << "every screen above the root closed";
    ASSERT_NE(mode->configuration(), nullptr);
    EXPECT_EQ(mode->configuration()->name(), "Grandma's phone");
    ASSERT_EQ(mode->configuration()->contacts().size(), 2U);
    EXPECT_EQ(mode->configuration()->owner().peer, "owner-peer");
    EXPECT_EQ(mode->configuration()->contacts()[1].peer, "sister-peer");
}

TEST_F(BeaconSetupTest, AFailedActivationKeepsTheFormAndSaysSo) {
    openSetup({{"owner-peer", QStringLiteral("Ana")}, {"sister-peer", QStringLiteral("Sue")}});
    tap(QStringLiteral("beaconOwner-owner-peer"));
    tap(QStringLiteral("beaconOther-sister-peer"));
    fill(QStringLiteral("Grandma"), QString::fromLatin1(kGoodCode), QString::fromLatin1(kGoodCode));
    QSignalSpy changes(setup(), &BeaconSetupController::changed);
    tap(QStringLiteral("beaconSetupEnable"));
    // While the code is derived on a worker the other adult's permission
    // is revoked: the mode refuses before anything is stored.
    *ports.permissions.at("sister-peer").held = false;
    while (!setup()->failed() && changes.wait(20000)) {
    }
    settleScreen();
    EXPECT_TRUE(mode->allowsOrdinary());
    ASSERT_TRUE(setup()->failed());
    EXPECT_TRUE(item(QStringLiteral("beaconSetupFailed"))->isVisible());
    EXPECT_EQ(textOf(QStringLiteral("beaconSetupFailed")),
              QStringLiteral("Check Bluetooth and allow notifications, then try again."));
    EXPECT_EQ(setup()->name(), QStringLiteral("Grandma")) << "the form stays filled";
    EXPECT_EQ(navigator().depth(), 2);
}

// The empty subclass gives the screenshots a suite name of their own, by which a test filter can
// select or skip them.
class BeaconScreensScreenshotTest : public BeaconScreensTest {};

TEST_F(BeaconScreensScreenshotTest, HomeAndExitInEveryLook) {
    install();
    activate();
    // The beacon is stopped while the mode stays on, so the home is pictured with the beacon down
    // and can still lead to the exit.
    runTask(awaitResult(participation->stop()));
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"), look.size);
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_home_") + QString::fromLatin1(look.name));
        tap(QStringLiteral("beaconHomeLeave"));
        settleScreen();
        // Three of six digits show the field partly filled with the button still disabled.
        exitController()->setCode(QStringLiteral("123"));
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_exit_") + QString::fromLatin1(look.name));
        // This test registers no contact names, so the set-up page pushed above the exit is
        // pictured without candidates.
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kBeaconSetupPageUrl)));
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_setup_none_") + QString::fromLatin1(look.name));
    }
}

class BeaconSetupScreenshotTest : public BeaconSetupTest {};

TEST_F(BeaconSetupScreenshotTest, TheFormInEveryLook) {
    names->names = {{"owner-peer", QStringLiteral("Ana Lee")}, {"sister-peer", QStringLiteral("Sue Okafor")}};
    // Registered once before the loop: each look reloads the page, while the names and the
    // participation carry over.
    graph().registerService<FindingContactNames>(names);
    install();
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), look.size,
             {{QStringLiteral("pageName"), QStringLiteral("Settings")}});
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kBeaconSetupPageUrl)));
        settleScreen();
        tap(QStringLiteral("beaconOwner-owner-peer"));
        // Four digits and no confirmation leave the form half filled, a state in which the mode
        // cannot be turned on.
        fill(QStringLiteral("Grandma's phone"), QStringLiteral("4829"), QString());
        saveScreenshot(QStringLiteral("beacon_setup_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
