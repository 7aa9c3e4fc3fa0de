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
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::awaitResult;
using test::runTask;

constexpr const char* kGoodCode = "482915";
constexpr const char* kOwner = "profile-owner";
constexpr const char* kRecordId = "AAAAAAAAAAAAAAAAAAAAAAAA";

std::string fingerprintOf(char digit) { return std::string(64, digit); }

std::shared_ptr<const BeaconConfiguration> beaconConfiguration() {
    const BeaconContact owner{fingerprintOf('a'), "owner-peer"};
    return std::make_shared<const BeaconConfiguration>(
        std::vector<BeaconContact>{owner, BeaconContact{fingerprintOf('b'), "sister-peer"}}, "Grandma's phone", owner);
}
constexpr const char* kWrongCode = "000001";

class BeaconScreensTest : public test::ScreenFixture {
protected:
    BeaconScreensTest() {
        ports.grant("owner-peer", fingerprintOf('a'));
        ports.grant("sister-peer", fingerprintOf('b'));
    }
    ~BeaconScreensTest() override {
        if (participation) runTask(participation->onClose());
        if (mode) runTask(mode->onClose());
    }

    // The mode loaded (a failed read when asked) and the participation
    // registered where the screens find it.
    void install(bool failLoad = false) {
        if (failLoad) records.failNext(test::MemoryBeaconRecords::Step::read);
        mode = std::make_shared<safety::BeaconMode>(records, kOwner, [] { return true; },
                                                    [] { return std::string(kRecordId); });
        try {
            runTask(mode->load());
        } catch (const std::exception&) {
            // A failed read leaves the mode waiting for a retry.
        }
        participation = std::make_shared<safety::BeaconParticipation>(*mode, ports);
        graph().registerService<safety::BeaconParticipation>(participation);
    }
    void activate() { runTask(participation->activate(beaconConfiguration(), kGoodCode, {})); }

    // The wrong tries that make the next one wait, each after the delay
    // before it ran out; then the clock stands `remaining` before the end
    // of the last delay.
    void delayBy(int wrongTries, std::chrono::milliseconds delay, std::chrono::milliseconds remaining) {
        for (int i = 0; i < wrongTries; ++i) {
            ports.clock.elapsedMs += std::chrono::milliseconds(1h).count();
            EXPECT_FALSE(runTask(participation->exitWithCode(kWrongCode, {})));
        }
        ports.clock.elapsedMs += (delay - remaining).count();
    }

    BeaconExitController* exitController() {
        return qobject_cast<BeaconExitController*>(find(QStringLiteral("beaconExitController")));
    }
    // Types the code and presses the button; the attempt derives the code
    // on a worker, so the loop turns until it ended.
    void attempt(const QString& code, const std::function<void()>& meanwhile = {}) {
        BeaconExitController* exit = exitController();
        ASSERT_NE(exit, nullptr);
        typeInto(QStringLiteral("beaconExitCode"), code);
        settleScreen();
        ASSERT_TRUE(exit->canLeave());
        QSignalSpy changes(exit, &BeaconExitController::changed);
        tap(QStringLiteral("beaconExitLeave"));
        if (meanwhile) meanwhile();
        while (exit->busy()) ASSERT_TRUE(changes.wait(20000));
        settleScreen();
    }
    QQuickItem* loadExit() {
        load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"));
        settleScreen();
        tap(QStringLiteral("beaconHomeLeave"));
        settleScreen();
        return item(QStringLiteral("beaconExitPage"));
    }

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

TEST_F(BeaconScreensTest, AFailedStartShowsTheBluetoothTextWithRetryAndTheWayOut) {
    install();
    activate();
    runTask(awaitResult(participation->stop()));
    ports.failBluetooth = true;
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
    ports.holdNext(test::FakeBeaconPorts::Hold::refresh);
    tap(QStringLiteral("beaconHomeRetry"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeRetry")));
    ports.release();
    settle();
    settleScreen();
    EXPECT_TRUE(participation->active());
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeProblem")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
}

TEST_F(BeaconScreensTest, AFailedLoadShowsTheStorageTextWithRetryOnly) {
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

TEST_F(BeaconScreensTest, ADelayedTryNamesTheStartedMinutes) {
    struct Case {
        int wrongTries;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds remaining;
        const char* message;
    };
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
        delayBy(c.wrongTries - made, c.delay, c.remaining);
        made = c.wrongTries;
        ASSERT_NE(loadExit(), nullptr);
        attempt(QString::fromLatin1(kGoodCode));
        EXPECT_EQ(textOf(QStringLiteral("beaconExitMessage")), QString::fromLatin1(c.message));
        EXPECT_TRUE(exitController()->code().isEmpty()) << "the field is emptied after the attempt";
        EXPECT_FALSE(exitController()->canLeave());
        EXPECT_TRUE(mode->holdsMarker());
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

    attempt(QString::fromLatin1(kWrongCode));
    EXPECT_EQ(textOf(QStringLiteral("beaconExitMessage")), QStringLiteral("That code is incorrect."));
    EXPECT_TRUE(exitController()->code().isEmpty());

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
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("beaconExitMessage")));
    EXPECT_TRUE(exitController()->code().isEmpty()) << "the field is still emptied";
    EXPECT_TRUE(mode->holdsMarker());
}

TEST_F(BeaconScreensTest, TheRootShowsTheBeaconHomeWhenItDecidesForIt) {
    install();
    activate();
    load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), {480, 800},
         {{QStringLiteral("pageName"), QStringLiteral("First")}});
    QQmlComponent component(qmlEngine(page()));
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
    navigator().pop();
    settleScreen();
}

class BeaconScreensScreenshotTest : public BeaconScreensTest {};

TEST_F(BeaconScreensScreenshotTest, HomeAndExitInEveryLook) {
    install();
    activate();
    runTask(awaitResult(participation->stop()));
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"), look.size);
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_home_") + QString::fromLatin1(look.name));
        tap(QStringLiteral("beaconHomeLeave"));
        settleScreen();
        exitController()->setCode(QStringLiteral("123"));
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_exit_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
