// "I am lost" over a finding runtime on the in-memory native service and an
// SOS sender that keeps its batches in memory: the phases and their main
// button, the countdown rounded up and held at 0 until the batch went out,
// Cancel keeping the choices, a refused notification permission, the
// background ending the session, the unavailable text with a Retry that
// repairs only what reports itself unavailable, and the screenshots in
// every look (under Xvfb only).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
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

// Both texts are compared whole with the controller's error(), so a change of wording there fails
// the tests that expect a refusal or an unavailable lost mode.
constexpr const char* kPermission = "Permission is required to continue.";
constexpr const char* kUnavailable = "Finding is unavailable. Try again.";

// Hands out a copy of `names` at each call, in the order the test gave them, so a list filled
// after registration is still seen by the next call.
class FixedNames final : public FindingContactNames {
public:
    std::vector<std::pair<std::string, QString>> knownContacts() override { return names; }
    std::vector<std::pair<std::string, QString>> names;
};

class FindingLostPageTest : public test::FindingPageFixture {
protected:
    // Ana and Ben may find this phone when `allow` says so; Cy is a
    // contact finding does not reach.
    void install(std::vector<std::string> allowed = {"ana-peer", "ben-peer"}) {
        // Cy gets no fingerprint, so the device reports no standing fingerprint for that peer. The
        // map is filled before startRuntime, which already allows the peers: a contact port takes
        // its fingerprint when it is made, and one made with an empty fingerprint stays refused.
        device.fingerprints = {{"ana-peer", std::string(64, 'a')}, {"ben-peer", std::string(64, 'b')}};
        names->names = {{"ana-peer", QStringLiteral("Ana")},
                        {"cy-peer", QStringLiteral("Cy")},
                        {"ben-peer", QStringLiteral("Ben")}};
        // removeRuntime() does not take this service off the graph, so a test that installs twice
        // removes it itself first.
        graph().registerService<FindingContactNames>(names);
        ASSERT_TRUE(startRuntime(allowed));
    }
    // Loads a placeholder as the bottom page and pushes the lost page over it, so the screen runs
    // as a pushed route. Calling it again starts from a newly loaded page, which the looping tests
    // rely on.
    void open(QSize size = {480, 800}) {
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), size,
             {{QStringLiteral("pageName"), QStringLiteral("Emergency")}});
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kFindingLostPageUrl)));
        settleScreen();
    }
    // Looked up at each call instead of being kept, because the looping tests load the page again
    // and a kept pointer would belong to the earlier page. The helpers below use the result at
    // once, so open() has to come first.
    FindingLostController* lostPage() {
        return qobject_cast<FindingLostController*>(find(QStringLiteral("findingLostController")));
    }
    QString recipient(const char* peer) {
        return QStringLiteral("finding-lost-recipient-") + QString::fromLatin1(peer);
    }
    bool enabled(const char* name) { return item(QString::fromLatin1(name))->isEnabled(); }
    QString status() { return lostPage()->status(); }
    // Turns the loop a fixed 50 times, for the cases with no controller change to wait for: when
    // nothing is expected to happen, or when the lost page is not there yet.
    void settleAll() {
        for (int turn = 0; turn < 50; ++turn) settle();
        settleScreen();
    }
    // `done` is tested after a first settle, so a state already reached returns without waiting
    // for a change.
    void waitFor(const std::function<bool()>& done) { waitForChange(QStringLiteral("findingLostController"), done); }
    // Until no operation or closing of the screen runs.
    void waitIdle() {
        // Both flags have to be down at the same moment, so a phase read afterwards is not one the
        // screen was only passing through.
        waitFor([this] { return !lostPage()->busy() && !lostPage()->closingSession(); });
    }
    // Selects Ana and sends the alert: the countdown runs.
    void startForAna() {
        // The contact comes first: with nobody chosen the start button is disabled, as the "none
        // selected" case shows.
        tap(recipient("ana-peer"));
        tap(QStringLiteral("finding-lost-start"));
        waitIdle();
    }

    std::shared_ptr<FixedNames> names = std::make_shared<FixedNames>();
};

TEST_F(FindingLostPageTest, ReadyListsTheContactsAllowedToFindThePhone) {
    // `allowed` and `select` are the input, the other three the expected page. An empty list gives
    // the text and the access button for nobody allowed; a filled list without a choice asks for
    // one; only a chosen contact enables the start.
    struct Case {
        const char* name;
        std::vector<std::string> allowed;
        bool select;
        bool noAllowed;
        bool choose;
        bool canStart;
    };
    const Case cases[] = {
        {"nobody allowed", {}, false, true, false, false},
        {"none selected", {"ana-peer", "ben-peer"}, false, false, true, false},
        {"one selected", {"ana-peer", "ben-peer"}, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From the second case on, the earlier runtime and its services leave the graph before
        // install() registers new ones. The names go separately because removeRuntime() leaves
        // them.
        if (runtime) {
            runTask(graph().remove<FindingContactNames>());
            removeRuntime();
        }
        install(c.allowed);
        open();
        EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("ready"));
        if (c.select) tap(recipient("ana-peer"));
        EXPECT_EQ(shows(QStringLiteral("findingLostNoAllowed")), c.noAllowed);
        EXPECT_EQ(shows(QStringLiteral("finding-lost-access")), c.noAllowed);
        EXPECT_EQ(shows(QStringLiteral("findingLostChoose")), c.choose);
        // Cy is among the known names, so being known is not enough to be listed.
        EXPECT_FALSE(shows(QStringLiteral("finding-lost-recipient-cy-peer")));
        // Ana's row follows the allowed list: absent in the first case, where the list is empty,
        // and present in the other two.
        EXPECT_EQ(shows(recipient("ana-peer")), !c.allowed.empty());
        EXPECT_EQ(enabled("finding-lost-start"), c.canStart);
        EXPECT_TRUE(unnamedControls().empty());
    }
}

TEST_F(FindingLostPageTest, TheCountdownRoundsUpAndCancelKeepsTheChoices) {
    install();
    open();
    startForAna();
    // Checked first because the failure message of the next assertion reads through session().
    ASSERT_NE(lostPage()->session(), nullptr);
    ASSERT_EQ(lostPage()->phaseName(), QStringLiteral("countdown"))
        << lostPage()->error().toStdString() << " retired " << lostPage()->session()->retired() << " cleaned "
        << lostPage()->session()->cleaned() << " active " << lostPage()->session()->active();
    // No virtual time has passed since the start, so the full 5 s are left.
    EXPECT_EQ(status(), QStringLiteral("Sending in 5 s"));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-cancel")));
    EXPECT_FALSE(shows(QStringLiteral("finding-lost-start")));
    // 5 s less 1.2 s leaves 3.8 s; cutting off the fraction would show 3.
    advance(1200ms);
    EXPECT_EQ(status(), QStringLiteral("Sending in 4 s")) << "3.8 s left shows as 4";
    tap(QStringLiteral("finding-lost-cancel"));
    waitIdle();
    EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("ready"));
    EXPECT_EQ(lostPage()->session(), nullptr);
    // Cancel drops the session but not the choice, which is why the start button is enabled again
    // without another tap on Ana.
    EXPECT_EQ(lostPage()->chosen(), (std::set<std::string>{"ana-peer"})) << "the same contact still chosen";
    EXPECT_TRUE(enabled("finding-lost-start"));
    EXPECT_TRUE(lost->batches.empty()) << "nothing went out";
}

TEST_F(FindingLostPageTest, TheCountdownHoldsAtZeroUntilTheAlertHasGoneOut) {
    install();
    open();
    SharedResult<void> held;
    // Set before the countdown starts, so the dispatch at its end meets the hold. Both copies
    // share one result, which lets the test complete it later through `held`.
    lost->holdDispatch = held;
    startForAna();
    advance(4500ms);
    settleScreen();
    EXPECT_EQ(status(), QStringLiteral("Sending in 1 s")) << "0.5 s left shows as 1";
    // Now 5.5 s have passed, half a second more than the countdown has. The status stays at 0
    // instead of going negative, and the phase is still the countdown because the dispatch has not
    // finished.
    advance(1000ms);
    settleScreen();
    EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("countdown"));
    EXPECT_EQ(status(), QStringLiteral("Sending in 0 s"));
    advance(3000ms);
    settleScreen();
    EXPECT_EQ(status(), QStringLiteral("Sending in 0 s")) << "held at 0 while the batch is not out";
    EXPECT_TRUE(lost->batches.empty());
    // The hold is taken away before it is completed, so a dispatch that starts afterwards does not
    // wait; the one already waiting is let go through the test's own copy.
    lost->holdDispatch.reset();
    held.complete();
    waitFor([this] { return lostPage()->phaseName() == QStringLiteral("active"); });
    // 8.5 s passed in all, yet the long hold led to one batch and not to a repeated send.
    EXPECT_EQ(lost->batches.size(), 1U);
    EXPECT_EQ(status(), QStringLiteral("SOS saved for transmission. Receipt by a person is not confirmed."));
    tap(QStringLiteral("finding-lost-stop"));
    waitIdle();
}

TEST_F(FindingLostPageTest, AfterTheCountdownTheAlertIsActiveAndStopLeavesItStopped) {
    install();
    open();
    startForAna();
    // Exactly the whole countdown. The send itself finishes on later turns of the loop, so the
    // phase is waited for and not read at once.
    advance(5000ms);
    waitFor([this] { return lostPage()->phaseName() == QStringLiteral("active"); });
    // A failed ASSERT inside waitFor leaves only that helper, so the phase is asserted again here.
    // The batch count is asserted too, because batches[0] is read at the end.
    ASSERT_EQ(lostPage()->phaseName(), QStringLiteral("active"));
    ASSERT_EQ(lost->batches.size(), 1U);
    EXPECT_EQ(status(), QStringLiteral("SOS saved for transmission. Receipt by a person is not confirmed."));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-stop")));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-safe")));
    // Ben is allowed as well but was not chosen, so he is no target.
    EXPECT_EQ(lostPage()->targets(), QStringList{QStringLiteral("ana-peer")});
    tap(QStringLiteral("finding-lost-stop"));
    waitIdle();
    EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("stopped"));
    EXPECT_EQ(status(), QStringLiteral("Searching has stopped. The alert remains in your chats."));
    EXPECT_FALSE(shows(QStringLiteral("finding-lost-stop")));
    EXPECT_TRUE(shows(QStringLiteral("finding-lost-safe"))) << "the batch is not closed yet";
    // Stop ended the searching but left the batch open. This second step ends the batch, and the
    // record holds exactly the id that was sent.
    tap(QStringLiteral("finding-lost-safe"));
    waitIdle();
    EXPECT_EQ(lost->ended, std::vector<std::string>{lost->batches[0].id});
}

TEST_F(FindingLostPageTest, ARefusedNotificationPermissionStartsNothing) {
    install();
    // The graph holds this same object, so the change reaches a runtime already started. prepare()
    // then answers false whatever its own check says.
    notifications->granted = false;
    open();
    startForAna();
    EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("ready"));
    // The refusal leaves no session behind, so the page is back in the ready phase with the error
    // shown on it.
    EXPECT_EQ(lostPage()->session(), nullptr);
    EXPECT_EQ(lostPage()->error(), QString::fromUtf8(kPermission));
    EXPECT_TRUE(shows(QStringLiteral("findingLostError")));
}

TEST_F(FindingLostPageTest, TheBackgroundEndsTheSession) {
    install();
    open();
    startForAna();
    ASSERT_NE(lostPage()->session(), nullptr);
    // Taken before the pause, because the checks below concern this very session, whatever the
    // page holds by then.
    const auto session = lostPage()->session();
    setLifecycle(AppLifecycleState::paused);
    // The closing runs to its end while the app is still paused, so the resume cannot be what
    // finished it.
    waitIdle();
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_EQ(lostPage()->phaseName(), QStringLiteral("stopped"));
    EXPECT_TRUE(session->retired());
    EXPECT_TRUE(session->cleaned());
    // A full countdown's worth of time: a timer still alive would fire here and send its batch.
    advance(5000ms);
    settleAll();
    EXPECT_TRUE(lost->batches.empty()) << "the countdown ended with the session";
}

TEST_F(FindingLostPageTest, WhenLostModeCannotBePreparedRetryRepairsOnlyWhatIsUnavailable) {
    // `flag` names what is broken and later repaired; `journalRetried` says whether Retry should
    // reach the revocation journal for it.
    struct Case {
        const char* name;
        const char* flag;
        bool journalRetried;
    };
    const Case cases[] = {
        {"the native side cannot do lost mode", "canLost", false},
        {"the revocation journal is unavailable", "revocationStore", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (runtime) {
            runTask(graph().remove<FindingContactNames>());
            removeRuntime();
        }
        // The journal is switched by the double's storeReady member and not by an entry of its
        // state, so `flag` only picks the branch here.
        const bool journal = std::string(c.flag) == "revocationStore";
        // The native double outlives the cases, so both switches are put back before install() and
        // each runtime starts with everything working.
        device.native().storeReady = true;
        device.native().state.set("canLost", true);
        install();
        // Broken only after the runtime is ready; the refresh below then makes the host read the
        // new state.
        if (journal) device.native().storeReady = false;
        else device.native().state.set(c.flag, false);
        runTask(awaitResult(runtime->host()->refresh()));
        settle();
        open();
        EXPECT_EQ(lostPage()->error(), QString::fromUtf8(kUnavailable));
        EXPECT_TRUE(shows(QStringLiteral("finding-lost-retry")));
        // With Ana chosen, a disabled start button can only come from the unavailable lost mode
        // and not from a missing choice.
        tap(recipient("ana-peer"));
        EXPECT_FALSE(enabled("finding-lost-start"));
        // Compared as differences, since the start and the refresh above may already have added to
        // both counts.
        const auto journalRetries = device.native().count("retryRevocations");
        const auto refreshes = runtime->refreshRuns();
        // The cause is repaired first, so the Retry that follows can succeed.
        if (journal) device.native().storeReady = true;
        else device.native().state.set(c.flag, true);
        tap(QStringLiteral("finding-lost-retry"));
        waitIdle();
        // With only canLost broken the count has to stay equal, so a Retry that touched the
        // journal needlessly would fail this case.
        EXPECT_EQ(device.native().count("retryRevocations") > journalRetries, c.journalRetried);
        EXPECT_GT(runtime->refreshRuns(), refreshes);
        EXPECT_TRUE(lostPage()->error().isEmpty());
        // Needs the choice of Ana to have outlived the failure as well, because the button is
        // disabled without one.
        EXPECT_TRUE(enabled("finding-lost-start")) << "lost mode can be prepared again";
    }
}

// Opens the access and search entries throughout and leaves only the lost entry to the test.
class OpenEntries final : public FindingEntryChecks {
public:
    bool accessAvailable(AppServices&) override { return true; }
    bool lostAvailable(AppServices&) override { return lost; }
    bool searchAvailable(AppServices&, const std::string&) override { return true; }
    bool lost = true;
};

TEST_F(FindingLostPageTest, TheEmergencyTabOffersTheLostEntryFromTheFindingChecks) {
    auto entries = std::make_shared<OpenEntries>();
    graph().registerService<FindingEntryChecks>(entries);
    install();
    // Unavailable comes first, so the tab still loaded after the loop is the one that offers the
    // entry tapped below.
    for (const bool available : {false, true}) {
        SCOPED_TRACE(available ? "available" : "unavailable");
        entries->lost = available;
        load(ScreenFixture::moduleUrl("Emergency", "EmergencyPage.qml"), {360, 900});
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("finding-lost-entry")), available);
    }
    tap(QStringLiteral("finding-lost-entry"));
    // waitIdle() would not do here: it needs the lost controller, which exists only once the
    // opener has pushed the page.
    settleAll();
    EXPECT_TRUE(shows(QStringLiteral("findingLostPage"))) << "the entry opens the lost screen over the tab";
}

// The same fixture under a second suite name, so a test filter can pick the screenshots apart from
// the behaviour tests.
class FindingLostScreenshotTest : public FindingLostPageTest {};

TEST_F(FindingLostScreenshotTest, ReadyAndCountdownInEveryLook) {
    install();
    for (const ScreenshotLook& look : screenshotLooks()) {
        // The look is applied before open(), so the page is built in it and in its size.
        applyLook(look);
        open(look.size);
        tap(recipient("ana-peer"));
        saveScreenshot(QStringLiteral("finding_lost_ready_") + QString::fromLatin1(look.name));
        tap(QStringLiteral("finding-lost-start"));
        waitIdle();
        saveScreenshot(QStringLiteral("finding_lost_countdown_") + QString::fromLatin1(look.name));
        // One runtime serves all the looks, so the countdown is cancelled before the next look
        // loads a new page.
        tap(QStringLiteral("finding-lost-cancel"));
        waitIdle();
    }
}

}  // namespace
}  // namespace ulvox
