// The beacon home while the beacon is up: the lost alert in its beacon
// variant over a finding runtime on the in-memory native service, beacon
// mode on a memory record and an SOS sender that keeps its batches in
// memory. The recipients are the configuration's contacts that finding
// still allows; the alert goes out as the beacon's SOS; a round nobody
// answered is reset for a new attempt; "I no longer need help" closes the
// batch; the way out covers (and so ends) the alert; and the screenshots
// in every look (under Xvfb only).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/screens/finding/beacon_home_controller.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/tests/finding_page_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using finding::FindingRuntime;
using test::awaitResult;
using test::runTask;

// Handed to activate() in install(). The texts below are the English ones the page must show; the
// comparisons go through fromUtf8 because the ellipsis in kPending is not ASCII.
constexpr const char* kGoodCode = "482915";
constexpr const char* kPending = "Waiting for someone to come within range…";
constexpr const char* kDelivered = "Alert sent to your trusted contacts.";
constexpr const char* kNoResponse = "No response. Try again.";

// 64 copies of one character: 'a' stands for the owner and 'b' for the sister. The configuration,
// the granted ports and the device's fingerprints must agree on these letters for a contact to be
// the same one in all three.
std::string fingerprintOf(char digit) { return std::string(64, digit); }

// The owner is in the contact list and is also passed as the owner, so the beacon has two contacts
// in all, not three.
std::shared_ptr<const BeaconConfiguration> beaconConfiguration() {
    const BeaconContact owner{fingerprintOf('a'), "owner-peer"};
    return std::make_shared<const BeaconConfiguration>(
        std::vector<BeaconContact>{owner, BeaconContact{fingerprintOf('b'), "sister-peer"}}, "Grandma's phone", owner);
}

// A test calls install() first and open() second, since the page is loaded over the services that
// install() puts in place; raise() then brings the alert from ready to active. Time moves by
// advance(), so the countdown takes no real waiting.
class BeaconLostPageTest : public test::FindingPageFixture {
protected:
    // Both contacts are granted on the beacon's side in each test. Who may be alerted is narrowed
    // separately, by the list given to install().
    BeaconLostPageTest() {
        ports.grant("owner-peer", fingerprintOf('a'));
        ports.grant("sister-peer", fingerprintOf('b'));
    }
    ~BeaconLostPageTest() override {
        // The alert's session goes before the beacon it was raised on.
        endLostSession();
        // The participation was built on *mode, so it closes first. Both pointers are still null
        // when a test ended before install() got that far.
        if (participation) runTask(participation->onClose());
        if (mode) runTask(mode->onClose());
    }

    // The runtime with the contacts finding still allows, and the beacon up
    // for its configuration.
    void install(const std::vector<std::string>& allowed = {"owner-peer", "sister-peer"}) {
        // The device knows both fingerprints whatever the allowed list says, so a contact missing
        // from an alert is missing because finding does not allow it.
        device.fingerprints = {{"owner-peer", fingerprintOf('a')}, {"sister-peer", fingerprintOf('b')}};
        device.beaconRadio = true;
        ASSERT_TRUE(startRuntime(allowed));
        // Both callbacks return constants, which keeps each run the same.
        mode = std::make_shared<safety::BeaconMode>(records, "profile-owner", [] { return true; },
                                                    [] { return std::string("AAAAAAAAAAAAAAAAAAAAAAAA"); });
        runTask(mode->load());
        participation = std::make_shared<safety::BeaconParticipation>(*mode, ports);
        graph().registerService<safety::BeaconParticipation>(participation);
        // Comes after load() and after the registration, so the beacon is already up when the home
        // page is loaded.
        runTask(participation->activate(beaconConfiguration(), kGoodCode, {}));
        ASSERT_TRUE(participation->active());
        settle();
    }
    void open(QSize size = {480, 800}) {
        load(ScreenFixture::moduleUrl("Finding", "BeaconHomePage.qml"), size);
        settleScreen();
    }
    // Looked up anew on each call, because open() can load the page again and the beacon going
    // down removes it. The result is null when no such controller is found; status() and the waits
    // below use it unchecked, so they need the lost page on screen.
    FindingLostController* alert() {
        return qobject_cast<FindingLostController*>(find(QStringLiteral("findingLostController")));
    }
    QString status() { return alert()->status(); }
    bool enabled(const char* name) { return item(QString::fromLatin1(name))->isEnabled(); }
    void waitFor(const std::function<bool()>& done) { waitForChange(QStringLiteral("findingLostController"), done); }
    // Waits for both flags: a tap starts work that goes on after it returns, and the phase is
    // worth comparing only when neither an action nor the closing of a session is still running.
    void waitIdle() {
        waitFor([this] { return !alert()->busy() && !alert()->closingSession(); });
    }
    // "I am lost", then the countdown to its end: the alert is out.
    void raise() {
        // Starts from the ready phase with an empty batch list: the last check wants exactly one
        // batch, so a test that raises twice has to clear the list in between.
        tap(QStringLiteral("finding-lost-start"));
        waitIdle();
        ASSERT_EQ(alert()->phaseName(), QStringLiteral("countdown")) << alert()->error().toStdString();
        // The whole length of the countdown in one step; the batch goes out at its end.
        advance(5000ms);
        waitFor([this] { return alert()->phaseName() == QStringLiteral("active"); });
        ASSERT_EQ(lost->batches.size(), 1U);
    }
    // Reads the first batch only. The set makes the order of the jobs irrelevant, and it also
    // merges two jobs for the same contact into one entry.
    std::set<std::string> targetsOfTheAlert() const {
        std::set<std::string> made;
        for (const PendingSos& job : lost->batches.at(0).jobs) made.insert(job.target.id());
        return made;
    }

    test::MemoryBeaconRecords records;
    test::FakeBeaconPorts ports;
    std::shared_ptr<safety::BeaconMode> mode;
    std::shared_ptr<safety::BeaconParticipation> participation;
};

// Checks both sides of the beacon variant: what the home offers, and which parts of the ordinary
// lost page stay away.
TEST_F(BeaconLostPageTest, TheHomeOfABeaconThatIsUpIsItsLostAlert) {
    install();
    open();
    ASSERT_NE(alert(), nullptr);
    EXPECT_TRUE(alert()->beaconVariant());
    EXPECT_EQ(item(QStringLiteral("beaconHomePage"))->property("title").toString(),
              QStringLiteral("This phone is in beacon mode."));
    EXPECT_EQ(textOf(QStringLiteral("finding-lost-start")), QStringLiteral("I am lost"));
    EXPECT_TRUE(enabled("finding-lost-start"));
    EXPECT_TRUE(shows(QStringLiteral("findingLostBeaconPointHint")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
    EXPECT_TRUE(shows(QStringLiteral("findingLostOutdoorSummary")));
    // Nothing of the chooser: the beacon's contacts are fixed.
    EXPECT_FALSE(shows(QStringLiteral("findingLostAudience")));
    EXPECT_FALSE(shows(QStringLiteral("findingLostNoAllowed")));
    EXPECT_FALSE(shows(QStringLiteral("finding-lost-access")));
    EXPECT_FALSE(shows(QStringLiteral("finding-lost-recipient-owner-peer")));
    EXPECT_FALSE(shows(QStringLiteral("findingLostChoose")));
    EXPECT_FALSE(shows(QStringLiteral("beaconHomeRetry")));
    // The home is the bottom page, so there is nothing to go back to; beaconHomeLeave is the way
    // out.
    EXPECT_FALSE(item(QStringLiteral("findingLostPage"))->property("showBack").toBool());
    EXPECT_TRUE(status().isEmpty());
    EXPECT_TRUE(unnamedControls().empty());
}

// The configuration names owner and sister, finding allows the owner, and the alert goes to those
// in both lists: one target.
TEST_F(BeaconLostPageTest, OnlyTheOwnerAllowedGetsTheAlertAlone) {
    install({"owner-peer"});
    open();
    raise();
    EXPECT_EQ(targetsOfTheAlert(), (std::set<std::string>{"owner-peer"}));
    // Ends the running round before the fixture is torn down.
    tap(QStringLiteral("finding-lost-stop"));
    waitIdle();
}

TEST_F(BeaconLostPageTest, WithNobodyAllowedIAmLostStaysDisabled) {
    // An explicit empty list, not the default of two contacts. The configuration still names both,
    // yet no recipient is left.
    install({});
    open();
    EXPECT_FALSE(enabled("finding-lost-start"));
}

// Follows one round through its phases: countdown, active, then back to ready. The pending text
// stays the same across the first two, because sending the batch does not yet mean that it reached
// someone.
TEST_F(BeaconLostPageTest, TheCountdownWaitsForSomeoneAndARoundNobodyAnsweredIsResetForANewAttempt) {
    install();
    open();
    tap(QStringLiteral("finding-lost-start"));
    waitIdle();
    ASSERT_EQ(alert()->phaseName(), QStringLiteral("countdown"));
    EXPECT_EQ(status(), QString::fromUtf8(kPending));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-cancel")));
    advance(5000ms);
    waitFor([this] { return alert()->phaseName() == QStringLiteral("active"); });
    ASSERT_EQ(lost->batches.size(), 1U);
    EXPECT_EQ(targetsOfTheAlert(), (std::set<std::string>{"owner-peer", "sister-peer"}));
    EXPECT_TRUE(lost->batches[0].beacon.has_value()) << "the beacon's SOS, scoped to its active id";
    EXPECT_EQ(status(), QString::fromUtf8(kPending)) << "out, but nobody reached yet";
    EXPECT_FALSE(shows(QStringLiteral("finding-lost-point"))) << "the beacon sends no location again";
    // Settles the jobs of batch 0 with nobody reached, which the page shows as kNoResponse. The
    // tests below pass false and get kDelivered.
    lost->settleJobs(0, true);
    settleScreen();
    EXPECT_EQ(status(), QString::fromUtf8(kNoResponse));
    tap(QStringLiteral("finding-lost-stop"));
    waitIdle();
    EXPECT_EQ(alert()->phaseName(), QStringLiteral("ready")) << "ready for a new attempt";
    // The old session is gone with the reset, so the next press on start begins with a new one.
    EXPECT_EQ(alert()->session(), nullptr);
    EXPECT_TRUE(enabled("finding-lost-start"));
    EXPECT_TRUE(lost->closed.empty()) << "a round nobody got is not closed";
}

// The counterpart of the round without an answer: the same stop button leads to "stopped" instead
// of "ready" once a contact has the alert, since that contact has yet to be told that it is over.
TEST_F(BeaconLostPageTest, StoppingARoundThatReachedSomeoneKeepsItStopped) {
    install();
    open();
    raise();
    lost->settleJobs(0, false);
    settleScreen();
    EXPECT_EQ(status(), QString::fromUtf8(kDelivered));
    tap(QStringLiteral("finding-lost-stop"));
    waitIdle();
    EXPECT_EQ(alert()->phaseName(), QStringLiteral("stopped"));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-safe"))) << "the batch is not closed yet";
}

// Pressed straight from the active phase, without a stop before it. One press both sends the
// closing text and brings the alert back to ready.
TEST_F(BeaconLostPageTest, INoLongerNeedHelpClosesTheBatchAndResetsTheAlert) {
    install();
    open();
    raise();
    lost->settleJobs(0, false);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("finding-lost-safe")));
    tap(QStringLiteral("finding-lost-safe"));
    waitIdle();
    ASSERT_EQ(lost->closed.size(), 1U);
    // Each closed entry pairs a batch id with the text sent; the id has to be that of the batch
    // raised above, so the update belongs to the alert it ends.
    EXPECT_EQ(lost->closed[0].first, lost->batches[0].id);
    EXPECT_EQ(lost->closed[0].second, "Update: I no longer need help");
    EXPECT_TRUE(lost->ended.empty()) << "the beacon asks nothing more";
    EXPECT_EQ(alert()->phaseName(), QStringLiteral("ready"));
    EXPECT_TRUE(alert()->error().isEmpty());
}

TEST_F(BeaconLostPageTest, TheWayOutCoversTheAlertAndEndsItsSession) {
    install();
    open();
    tap(QStringLiteral("finding-lost-start"));
    waitIdle();
    // Taken while the alert is still uncovered; the checks further down ask the session itself and
    // not the page.
    const auto session = alert()->session();
    ASSERT_NE(session, nullptr);
    tap(QStringLiteral("beaconHomeLeave"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("beaconExitPage")));
    // The cleanup finishes some turns of the event loop later. The limit of 50 makes a session
    // that never gets there fail the check below instead of hanging the test.
    for (int turn = 0; turn < 50 && !session->cleaned(); ++turn) settle();
    EXPECT_TRUE(session->retired());
    EXPECT_TRUE(session->cleaned());
    // The full countdown once more: had it survived the session, a batch would go out here.
    advance(5000ms);
    settle();
    EXPECT_TRUE(lost->batches.empty()) << "the countdown ended with the session";
}

// Here the beacon ends the session, not a tap. The lost page leaves the home, and the problem text
// with a retry button, hidden while the beacon is up, takes its place.
TEST_F(BeaconLostPageTest, TheBeaconGoingDownEndsTheAlertAndTheHomeShowsWhy) {
    install();
    open();
    tap(QStringLiteral("finding-lost-start"));
    waitIdle();
    // Asked of the runtime and not of the controller, whose page is about to disappear.
    const auto session = runtime->lostSession();
    ASSERT_NE(session, nullptr);
    runTask(awaitResult(participation->stop()));
    ASSERT_FALSE(participation->active());
    settleScreen();
    for (int turn = 0; turn < 50 && !session->cleaned(); ++turn) settle();
    settleScreen();
    EXPECT_TRUE(session->retired());
    EXPECT_FALSE(shows(QStringLiteral("findingLostPage")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeProblem")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeRetry")));
    EXPECT_TRUE(shows(QStringLiteral("beaconHomeLeave")));
}

TEST_F(BeaconLostPageTest, WhileTheModeHoldsItsRecordNoOtherPageStaysOverTheHome) {
    install();
    open();
    ASSERT_TRUE(mode->holdsMarker());
    // Depth 1 is the home alone, the value the navigator has to come back to after the push.
    ASSERT_EQ(navigator().depth(), 1);
    // A conversation a notification opened, say.
    navigator().push(RouteKind::page, ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"),
                     {{QStringLiteral("pageName"), QStringLiteral("Chat")}});
    settleScreen();
    // The push itself is let through and undone while the screen settles, so the depth may be
    // compared only after settleScreen().
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_FALSE(shows(QStringLiteral("findingPlaceholder-Chat")));
    EXPECT_TRUE(shows(QStringLiteral("findingLostPage")));
    // Its own exit screen may cover it.
    tap(QStringLiteral("beaconHomeLeave"));
    settleScreen();
    // One page more than the home: the rule that removed the chat makes an exception for the exit
    // screen.
    EXPECT_EQ(navigator().depth(), 2);
    EXPECT_TRUE(shows(QStringLiteral("beaconExitPage")));
}

// Gives the screenshots a suite name of their own, which a gtest filter can pick or leave out.
class BeaconLostScreenshotTest : public BeaconLostPageTest {};

TEST_F(BeaconLostScreenshotTest, ReadyAndNoResponseInEveryLook) {
    install();
    for (const ScreenshotLook& look : screenshotLooks()) {
        // The look is set before the page loads, so the page is built in it from the start.
        applyLook(look);
        open(look.size);
        saveScreenshot(QStringLiteral("beacon_alert_ready_") + QString::fromLatin1(look.name));
        raise();
        // The last batch, which is index 0 here because the list is emptied after each look.
        lost->settleJobs(lost->batches.size() - 1, true);
        settleScreen();
        saveScreenshot(QStringLiteral("beacon_alert_no_response_") + QString::fromLatin1(look.name));
        // Stopping a round that nobody answered returns the alert to ready, which the next look
        // needs for its first picture.
        tap(QStringLiteral("finding-lost-stop"));
        waitIdle();
        // Without this the second look would find two batches, and raise() would fail its check
        // for exactly one.
        lost->batches.clear();
    }
}

}  // namespace
}  // namespace ulvox
