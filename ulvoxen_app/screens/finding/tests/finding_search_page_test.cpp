// The search screen over a finding runtime on the in-memory native service,
// whose contact's answers the test hands to the runtime's queries: asking at
// once while the native side can search, asking for notifications first
// while it cannot, a denied and an unanswered query, a granted answer that
// starts the search, the background ending it ("Search stopped"), a ring
// through a query kept at most two minutes after its acknowledgement, and a
// runtime that could not start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/finding_search_controller.h"
#include "ulvoxen_app/screens/finding/tests/finding_page_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using finding::FindingRuntime;
using test::awaitResult;
using test::runTask;

// The one contact of these tests: the fingerprint given to the device, the page's peer property
// and the lookups in the runtime must all use this same id.
constexpr const char* kPeer = "ana-peer";

// Lets every control through, so a page with a beacon answer can offer its exit, and answers a
// request at once with an unknown result. The beacon tests register it in the graph before the
// runtime starts.
class QuietRecovery final : public BeaconOwnerExitPorts {
public:
    bool allows(const transport::FindingContactPort&, const FindingControl&) override { return true; }
    QCoro::Task<safety::BeaconExitResult> request(transport::FindingContactPort, FindingControl,
                                                  std::function<bool()>) override {
        co_return safety::BeaconExitResult::unknown;
    }
};

// A test sets up the device, the notifications and the graph first, then calls install() and
// open() in that order, taps a control and plays the contact's part with answer() or
// hearContact(). The controller is read back through search(), the page's own controls through
// enabled() and shown(), so a case can check both sides of the same state.
class FindingSearchPageTest : public test::FindingPageFixture {
protected:
    // A runtime that cannot start is one of the cases.
    void install() {
        device.fingerprints = {{kPeer, std::string(64, 'a')}};
        startRuntime();
    }
    // The search page is pushed over a placeholder page, so it arrives as a route of the navigator
    // with its properties. Its displayName, "Ana", is the name shown until an answer brings a
    // beacon's name.
    void open(QSize size = {480, 800}) {
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), size,
             {{QStringLiteral("pageName"), QStringLiteral("Chat")}});
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kFindingSearchPageUrl)),
                         {{QStringLiteral("peer"), QString::fromLatin1(kPeer)},
                          {QStringLiteral("displayName"), QStringLiteral("Ana")}});
        settleScreen();
    }
    // Looks the controller up anew on each call and gives null when it is not found or has another
    // type. A test that covers the page with another one takes the pointer beforehand.
    FindingSearchController* search() {
        return qobject_cast<FindingSearchController*>(find(QStringLiteral("findingSearchController")));
    }
    bool enabled(const char* name) { return item(QString::fromLatin1(name))->isEnabled(); }
    bool shown(const char* name) { return item(QString::fromLatin1(name))->isVisible(); }
    void waitFor(const std::function<bool()>& done) { waitForChange(QStringLiteral("findingSearchController"), done); }
    // Not busy does not mean answered: once the notification prompt is over the controller is idle
    // while its query is still pending. Tests that need the answer taken in wait for
    // pendingQuery() to be null as well.
    void waitIdle() {
        waitFor([this] { return !search()->busy(); });
    }
    // The contact's phone answers the pending query, through the runtime's
    // one receiver when `beaconName` is given (so the answer's grant is the
    // contact's advice too).
    void answer(bool grants, std::optional<std::string> beaconName = std::nullopt) {
        // The answer repeats the id of the pending query's control, so it can only be made while a
        // query is pending. A failed ASSERT leaves just this helper, and the calling test runs on.
        const auto query = search()->pendingQuery();
        ASSERT_NE(query, nullptr);
        FindingControlFields fields;
        // The state and the challenge tell a yes from a no: the grant is sent in both cases, the
        // challenge only with a yes.
        fields.state = grants;
        fields.grant = std::string("R3JhbnRHcmFudEdyYW50R3Jh");
        if (grants) fields.challenge = std::string("TicketTicketTicketTicket");
        fields.beaconName = beaconName;
        const auto port = runtime->contact(kPeer);
        ASSERT_TRUE(port);
        const FindingControl status(query->control().id(), FindingMethod::status, 2, fields);
        if (beaconName) runTask(runtime->receive(*port, status));
        else runtime->queries()->receive(*port, status);
        settleScreen();
    }
    QString error() { return search()->error(); }
    void hearContact();
    void ringAcknowledgedAfter(std::chrono::seconds waited);
    void sample(int rssi);

};

TEST_F(FindingSearchPageTest, ReadyShowsTheNameAndOffersSearchAndSound) {
    install();
    open();
    ASSERT_NE(search(), nullptr);
    EXPECT_EQ(search()->name(), QStringLiteral("Ana"));
    EXPECT_TRUE(enabled("finding-start"));
    EXPECT_TRUE(shown("finding-ring"));
    EXPECT_TRUE(enabled("finding-ring"));
    EXPECT_FALSE(shown("findingSearchSignal"));
    EXPECT_TRUE(error().isEmpty());
    EXPECT_TRUE(search()->status().isEmpty());
}

TEST_F(FindingSearchPageTest, WhileTheNativeSideCanSearchTheContactIsAskedAtOnce) {
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    // A pending query with no prompt asked shows that the notification step was passed over, not
    // merely answered quickly.
    EXPECT_NE(search()->pendingQuery(), nullptr);
    EXPECT_EQ(notifications->asked, 0) << "no notification prompt";
    // The signal area is up from the tap on, before the contact has answered. The same waiting
    // text is shown later by a running search without a reading, so the text alone does not tell
    // the two apart.
    EXPECT_TRUE(shown("findingSearchSignal"));
    EXPECT_EQ(item(QStringLiteral("findingSearchBand"))->property("text").toString(),
              QStringLiteral("Waiting for a signal…"));
    EXPECT_FALSE(enabled("finding-start")) << "controls wait for the answer";
    EXPECT_FALSE(enabled("finding-ring"));
}

TEST_F(FindingSearchPageTest, WhileTheNativeSideCannotSearchNotificationsAreAskedFirst) {
    struct Case {
        const char* name;
        bool granted;
        bool asksContact;
        const char* error;
    };
    const Case cases[] = {
        {"granted, and the native side can search after its refresh", true, true, ""},
        {"refused", false, false,
         "Keep Ulvoxen open to see alerts, and check this device’s notification settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a runtime of its own, since the one before ends with a query pending or
        // an error shown.
        removeRuntime();
        // A new object starts its count at zero; with one shared by both cases the second would
        // read 2 where 1 is expected.
        notifications = std::make_shared<test::ScriptedNotifications>();
        notifications->granted = c.granted;
        device.native().state.set("ready", false);
        install();
        // The host takes in the changed native state through a refresh, so this has to be done
        // before the page opens and the two preconditions below are read.
        runTask(awaitResult(runtime->host()->refresh()));
        open();
        // Without these two the case would prove nothing: a host that can search asks the contact
        // directly, as in the test before, and one that cannot even prepare is no case for the
        // prompt.
        ASSERT_FALSE(runtime->host()->canSearch());
        ASSERT_TRUE(runtime->host()->canPrepareSearch());
        // The refresh after the prompt finds the native side ready.
        device.native().state.set("ready", true);
        tap(QStringLiteral("finding-start"));
        waitIdle();
        EXPECT_EQ(notifications->asked, 1);
        // A refusal must stop before the contact is asked, so the query is checked together with
        // the error text.
        EXPECT_EQ(search()->pendingQuery() != nullptr, c.asksContact);
        EXPECT_EQ(error(), QString::fromUtf8(c.error));
    }
}

TEST_F(FindingSearchPageTest, TheScreensOwnPermissionDialogEndsNothing) {
    notifications->dialog = true;
    // The gate keeps the prompt open until the test completes it, which leaves room to change the
    // lifecycle while the dialog is up.
    notifications->gate = SharedResult<void>();
    device.native().state.set("ready", false);
    install();
    runTask(awaitResult(runtime->host()->refresh()));
    open();
    device.native().state.set("ready", true);
    tap(QStringLiteral("finding-start"));
    settleScreen();
    ASSERT_EQ(notifications->asked, 1);
    // The dialog makes the application inactive: the screen stays current.
    setLifecycle(AppLifecycleState::inactive);
    settleScreen();
    // The prompt is answered while the application is still inactive. That order is the point of
    // the test: the answer alone must not send the query, and the return to resumed must.
    notifications->gate->complete();
    settleScreen();
    EXPECT_TRUE(search()->busy()) << "goes on only once the application is back";
    EXPECT_EQ(search()->pendingQuery(), nullptr);
    setLifecycle(AppLifecycleState::resumed);
    waitIdle();
    EXPECT_NE(search()->pendingQuery(), nullptr);
    EXPECT_TRUE(error().isEmpty());
}

TEST_F(FindingSearchPageTest, ADeniedOrUnansweredQueryEndsWithItsText) {
    struct Case {
        const char* name;
        bool answered;
        const char* error;
    };
    const Case cases[] = {
        {"denied", true, "This person has not allowed you to find them."},
        {"unanswered", false, "No response. Try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeRuntime();
        install();
        open();
        tap(QStringLiteral("finding-start"));
        settleScreen();
        if (c.answered) {
            answer(false);
        } else {
            // The test's clock is moved on, and 21 seconds without an answer are enough for the
            // query to give up.
            advance(21s);
            settleScreen();
        }
        // Both cases end with the query gone, whether a denial or the passed time took it away, so
        // one wait serves both.
        waitFor([this] { return search()->pendingQuery() == nullptr; });
        EXPECT_EQ(error(), QString::fromUtf8(c.error));
        // Retry is offered beside the ordinary start button here, unlike on a runtime that never
        // started, where neither can be used.
        EXPECT_TRUE(shown("finding-search-retry"));
        EXPECT_TRUE(enabled("finding-start")) << "idle again";
        EXPECT_FALSE(search()->searching());
    }
}

TEST_F(FindingSearchPageTest, AGrantedAnswerSearchesUntilTheBackgroundEndsIt) {
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->searching(); });
    EXPECT_TRUE(shown("finding-stop"));
    EXPECT_TRUE(enabled("finding-stop"));
    EXPECT_TRUE(shown("findingSearchKeepOpen"));
    EXPECT_TRUE(shown("findingSearchFeedback"));
    EXPECT_EQ(item(QStringLiteral("findingSearchBand"))->property("text").toString(),
              QStringLiteral("Waiting for a signal…"))
        << "no reading yet";
    // Taken before the pause so that the ended session itself can be checked afterwards, whatever
    // the controller holds by then.
    const auto session = search()->session();
    ASSERT_NE(session, nullptr);
    // Going to the background and back must leave the search ended: the checks come after the
    // return, so a search that started again by itself would fail them.
    setLifecycle(AppLifecycleState::paused);
    settleScreen();
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_FALSE(search()->searching());
    EXPECT_FALSE(session->current());
    EXPECT_EQ(search()->status(), QStringLiteral("Search stopped"));
    EXPECT_TRUE(shown("finding-start"));
}

// The contact acknowledges the search and answers its probe, as its phone
// would: the search then hears its signal.
void FindingSearchPageTest::hearContact() {
    // Gives the newest control of a method the device has sent, searching from the back, or
    // nothing when there is none yet. The waits below use the empty result as "not sent so far".
    const auto last = [this](FindingMethod method) -> std::optional<FindingControl> {
        for (auto at = device.sent.rbegin(); at != device.sent.rend(); ++at)
            if (at->method() == method) return *at;
        return std::nullopt;
    };
    const auto port = runtime->contact(kPeer);
    ASSERT_TRUE(port);
    // The replies cannot be prepared in advance, because they repeat the id, revision, sequence
    // and grant of what the runtime sent. So each step waits for the control it answers, and the
    // probe is looked for only after the search is acknowledged.
    waitFor([&] { return last(FindingMethod::search).has_value(); });
    const FindingControl asked = *last(FindingMethod::search);
    FindingControlFields ack;
    ack.sequence = asked.sequence();
    ack.grant = asked.grant();
    ack.state = true;
    runTask(runtime->receive(*port, FindingControl(asked.id(), FindingMethod::searchAck, asked.revision(), ack)));
    waitFor([&] { return last(FindingMethod::probe).has_value(); });
    const FindingControl probe = *last(FindingMethod::probe);
    FindingControlFields reply;
    reply.sequence = probe.sequence();
    reply.grant = probe.grant();
    // The probe's challenge goes back with the reply; the acknowledgement above carries a state
    // instead.
    reply.challenge = probe.challenge();
    runTask(runtime->receive(*port, FindingControl(probe.id(), FindingMethod::probeReply, probe.revision(), reply)));
    settleScreen();
    // sample() and the band test reach through this pointer without checking it, so hearContact()
    // has to come before them.
    ASSERT_NE(device.signal, nullptr) << "the search never heard the contact";
}

// One sample a millisecond on from the last, then the screen redrawn.
void FindingSearchPageTest::sample(int rssi) {
    advance(1ms);
    // The reading goes straight into the device's filter, which must accept it, or the test would
    // compare the band of an older sample. The callback below then announces the change, if one is
    // set.
    ASSERT_TRUE(device.signal->filter.observe(rssi, device.now()));
    if (device.signalsChanged) device.signalsChanged();
    settleScreen();
}

TEST_F(FindingSearchPageTest, TheSignalsBandTurnsAtMinus55AndMinus70dBmAndItsTrendFollows) {
    struct Case {
        int rssi;
        const char* band;
    };
    // The cases sit on both sides of each limit and show that a limit belongs to the warmer band:
    // -55 is still Hot and -56 is Warm, -70 is still Warm and -71 is Cold.
    const Case cases[] = {{-55, "Hot"}, {-56, "Warm"}, {-70, "Warm"}, {-71, "Cold"}};
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->searching(); });
    hearContact();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rssi);
        // A first sample sets the level where it is.
        device.signal->filter.reset();
        sample(c.rssi);
        EXPECT_EQ(search()->band(), QString::fromLatin1(c.band));
        EXPECT_EQ(item(QStringLiteral("findingSearchBand"))->property("text").toString(), QString::fromLatin1(c.band));
    }
    // Clears the last case's -71 so that the trend starts from -80. The rise of 40 dB to -40 then
    // reads as stronger, and the fall of 60 dB to -100 as weaker.
    device.signal->filter.reset();
    sample(-80);
    sample(-40);
    EXPECT_EQ(search()->trend(), QStringLiteral("The signal is getting stronger."));
    sample(-100);
    EXPECT_EQ(search()->trend(), QStringLiteral("The signal is getting weaker."));
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(FindingSearchPageTest, SoundThenVibrationSelectsBothForTheSearch) {
    // The native abilities are set before the runtime starts and read by the refresh below, so
    // they are known when the page opens.
    device.native().state.set("canFeedback", true);
    device.native().state.set("canFence", true);
    install();
    runTask(awaitResult(runtime->host()->refresh()));
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->searching(); });
    hearContact();
    // Checked only after the contact has been heard; the taps below would otherwise fail for a
    // reason that has nothing to do with the selection.
    ASSERT_TRUE(search()->feedbackEnabled());
    auto* feedback = runtime->feedback();
    ASSERT_NE(feedback, nullptr);
    tap(QStringLiteral("findingSearchFeedback"));
    struct Step {
        const char* tapped;
        bool sound;
        bool haptic;
    };
    // The steps build on each other and cannot be reordered: sound goes on, vibration joins it,
    // and the second tap on sound turns only sound off, leaving vibration alone.
    const Step steps[] = {{"finding-feedback-sound", true, false},
                          {"finding-feedback-haptic", true, true},
                          {"finding-feedback-sound", false, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tapped);
        tap(QString::fromLatin1(step.tapped));
        settleScreen();
        EXPECT_EQ(search()->sound(), step.sound);
        EXPECT_EQ(search()->haptic(), step.haptic);
        // The controller's flags and the runtime's selection are compared with the same expected
        // values, so a tap that changes the page but never reaches the feedback controller fails
        // here. The selection is read again after each tap.
        const auto& selection = feedback->selection();
        ASSERT_NE(selection, nullptr);
        EXPECT_EQ(selection->sound(), step.sound);
        EXPECT_EQ(selection->haptic(), step.haptic);
        EXPECT_EQ(selection->session(), search()->session()) << "for this search";
    }
    EXPECT_TRUE(search()->error().isEmpty());
}

TEST_F(FindingSearchPageTest, TheStopButtonEndsTheSearch) {
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->searching(); });
    tap(QStringLiteral("finding-stop"));
    settleScreen();
    // The stop button ends with the same status text as a search ended by the background.
    EXPECT_FALSE(search()->searching());
    EXPECT_EQ(search()->status(), QStringLiteral("Search stopped"));
}

TEST_F(FindingSearchPageTest, ARingWithoutAKnownPermissionGoesThroughAQuery) {
    install();
    open();
    tap(QStringLiteral("finding-ring"));
    settleScreen();
    // With no permission known, the tap sends a query and the ring is not yet remembered; only the
    // granted answer turns it into a ring.
    ASSERT_NE(search()->pendingQuery(), nullptr) << "asked first";
    EXPECT_FALSE(search()->ringRemembered());
    answer(true);
    waitIdle();
    waitFor([this] { return search()->pendingQuery() == nullptr && !search()->busy(); });
    EXPECT_TRUE(search()->ringRemembered());
    EXPECT_EQ(item(QStringLiteral("finding-ring"))->property("text").toString(), QStringLiteral("Stop sound"));
    // The ring is still waiting in the outbox without an acknowledgement, so the button already
    // offers to stop it while the status says Pending.
    EXPECT_EQ(search()->status(), QStringLiteral("Pending"));
    EXPECT_TRUE(search()->ringExpiryArmed());
}

TEST_F(FindingSearchPageTest, ARuntimeThatCouldNotStartShowsUnavailableAndOffersNothing) {
    // Its profile ownership never came: the screen is not current either,
    // so not even Retry is offered.
    device.ownershipFails = true;
    install();
    open();
    ASSERT_FALSE(runtime->available());
    EXPECT_EQ(error(), QStringLiteral("Finding is unavailable. Try again."));
    EXPECT_FALSE(shown("finding-search-retry"));
    EXPECT_FALSE(enabled("finding-start"));
    EXPECT_FALSE(shown("finding-ring")) << "offered only when ready";
}

TEST_F(FindingSearchPageTest, AnAcknowledgedRingKeepsStopSoundForAtMostTwoMinutes) {
    install();
    open();
    tap(QStringLiteral("finding-ring"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->pendingQuery() == nullptr && !search()->busy(); });
    ASSERT_TRUE(search()->ringRemembered());
    // The whole day of the ring while it waits in the outbox.
    EXPECT_GT(search()->ringExpiryInterval(), 120s);
    // Dropping it from the outbox is what the contact's acknowledgement does.
    const auto pending = runtime->outbox()->pending();
    // Exactly one ring may be queued, since the acknowledgement below is built from the first
    // entry.
    ASSERT_EQ(pending.size(), 1U);
    const auto& queued = pending.front();
    // The acknowledgement repeats the queued control's id, revision, grant and sequence; the state
    // is the one thing it adds.
    FindingControlFields fields;
    fields.grant = queued.control.grant();
    fields.sequence = queued.control.sequence();
    fields.state = true;
    const auto port = runtime->contact(kPeer);
    ASSERT_TRUE(port);
    ASSERT_TRUE(runTask(runtime->outbox()->acknowledge(
        *port, FindingControl(queued.control.id(), FindingMethod::ringAck, queued.control.revision(), fields))));
    settleScreen();
    EXPECT_TRUE(search()->status().isEmpty()) << "no longer pending";
    // Nearly the whole day is left at this point, far more than two minutes, so the limit of 120
    // seconds decides.
    EXPECT_EQ(search()->ringExpiryInterval(), 120s);
    // 119 of the 120 seconds are gone and the ring is still kept; the 2 seconds added below make
    // 121 and it is forgotten.
    advance(119s);
    settleScreen();
    EXPECT_TRUE(search()->ringRemembered());
    advance(2s);
    settleScreen();
    EXPECT_FALSE(search()->ringRemembered());
    EXPECT_EQ(item(QStringLiteral("finding-ring"))->property("text").toString(), QStringLiteral("Play sound"));
}

// A ring through a query, acknowledged by the contact once `waited` of its
// day went by.
void FindingSearchPageTest::ringAcknowledgedAfter(std::chrono::seconds waited) {
    tap(QStringLiteral("finding-ring"));
    settleScreen();
    answer(true);
    waitFor([this] { return search()->pendingQuery() == nullptr && !search()->busy(); });
    ASSERT_TRUE(search()->ringRemembered());
    const auto pending = runtime->outbox()->pending();
    ASSERT_EQ(pending.size(), 1U);
    // Taken before the clock moves, so the acknowledgement does not depend on the outbox still
    // listing the ring after the wait.
    const auto queued = pending.front();
    advance(waited);
    settleScreen();
    FindingControlFields fields;
    fields.grant = queued.control.grant();
    fields.sequence = queued.control.sequence();
    fields.state = true;
    const auto port = runtime->contact(kPeer);
    ASSERT_TRUE(port);
    // The result is not checked, unlike in the test above, because one caller acknowledges only
    // when the whole day is gone.
    runTask(runtime->outbox()->acknowledge(
        *port, FindingControl(queued.control.id(), FindingMethod::ringAck, queued.control.revision(), fields)));
    settleScreen();
}

TEST_F(FindingSearchPageTest, ARingAcknowledgedWithFiftySecondsLeftIsKeptFiftySeconds) {
    install();
    open();
    // 86400 - 50 waits 86350 seconds of the day. The 50 left are fewer than the two minutes, so
    // the rest of the day decides how long the ring is kept.
    ringAcknowledgedAfter(std::chrono::seconds(86400 - 50));
    ASSERT_TRUE(search()->ringRemembered());
    EXPECT_EQ(search()->ringExpiryInterval(), 50s);
    // 49 of the 50 seconds leave one, and the ring is kept; 2 more make 51 and it is gone.
    advance(49s);
    settleScreen();
    EXPECT_TRUE(search()->ringRemembered());
    advance(2s);
    settleScreen();
    EXPECT_FALSE(search()->ringRemembered());
}

TEST_F(FindingSearchPageTest, ARingWithNothingLeftIsForgotten) {
    install();
    open();
    // The full day has passed, so the acknowledgement leaves zero seconds and the ring is
    // forgotten at once, without any further move of the clock.
    ringAcknowledgedAfter(std::chrono::seconds(86400));
    EXPECT_FALSE(search()->ringRemembered());
    EXPECT_EQ(item(QStringLiteral("finding-ring"))->property("text").toString(), QStringLiteral("Play sound"));
}

TEST_F(FindingSearchPageTest, TheOwnersBeaconOffersItsExitForTwentySeconds) {
    graph().registerService<BeaconOwnerExitPorts>(std::make_shared<QuietRecovery>());
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    // Naming a beacon sends the answer through the runtime's receiver, and its name takes the
    // place of the contact's on the page.
    answer(true, std::string("Hut beacon"));
    waitFor([this] { return search()->searching(); });
    EXPECT_TRUE(search()->beacon());
    EXPECT_TRUE(shown("finding-search-beacon-exit"));
    EXPECT_EQ(search()->name(), QStringLiteral("Hut beacon"));
    // Exactly 20 seconds are already too old: the exit goes away at the limit, not after it, and
    // the contact's own name returns.
    advance(20s);
    settleScreen();
    EXPECT_FALSE(search()->beacon()) << "the answer is 20 seconds old";
    EXPECT_EQ(search()->name(), QStringLiteral("Ana"));
}

TEST_F(FindingSearchPageTest, OpeningTheBeaconExitEndsTheSearch) {
    graph().registerService<BeaconOwnerExitPorts>(std::make_shared<QuietRecovery>());
    install();
    open();
    tap(QStringLiteral("finding-start"));
    settleScreen();
    answer(true, std::string("Hut beacon"));
    waitFor([this] { return search()->searching(); });
    // The session and the controller are kept before the tap, because afterwards the exit page is
    // on top and the checks are about the page beneath it.
    const auto session = search()->session();
    auto* controller = search();
    tap(QStringLiteral("finding-search-beacon-exit"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("beaconOwnerExitPage")));
    EXPECT_FALSE(controller->searching());
    EXPECT_FALSE(session->current());
    EXPECT_FALSE(controller->beacon()) << "covered, the answer is forgotten";
}

// Adds nothing to the fixture but a suite name of its own, by which a test filter can pick or
// leave out the screenshots.
class FindingSearchScreenshotTest : public FindingSearchPageTest {};

TEST_F(FindingSearchScreenshotTest, WaitingAndSearchingInEveryLook) {
    install();
    // One runtime serves all looks; only the page is opened again, in the size of the look.
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        open(look.size);
        saveScreenshot(QStringLiteral("finding_search_ready_") + QString::fromLatin1(look.name));
        tap(QStringLiteral("finding-start"));
        settleScreen();
        answer(true);
        waitFor([this] { return search()->searching(); });
        saveScreenshot(QStringLiteral("finding_search_searching_") + QString::fromLatin1(look.name));
        // The search must end before the next round, since the runtime is kept and the next look's
        // first picture is of the idle page.
        tap(QStringLiteral("finding-stop"));
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox
