// Releasing a beacon from the owner's phone, over scripted recovery ports
// and identity confirmation: a press 20 s after the beacon answered asks
// nothing and says to come closer; a refused or undeterminable
// confirmation says to confirm; each outcome of the exchange as its text,
// with the button gone only after success; and no outcome once the
// application left the foreground.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using safety::BeaconExitResult;
using test::runTask;

// What the screen must say when the phone is too far away, when the identity was not confirmed,
// and when the beacon was released.
constexpr const char* kCloser = "Bring your phone closer to the beacon.";
constexpr const char* kConfirm = "Confirm your identity to try again.";
constexpr const char* kOff = "Beacon mode is off.";

// Stands in for the exchange with the beacon: it notes the peer of each request and answers with
// result, at once or, when gate is set, after the gate completes.
class ScriptedRecovery final : public BeaconOwnerExitPorts {
public:
    bool allows(const transport::FindingContactPort&, const FindingControl&) override { return allowed; }
    QCoro::Task<BeaconExitResult> request(transport::FindingContactPort port, FindingControl,
                                          std::function<bool()> current) override {
        // Noted before the wait, so a test can see that the exchange has begun while it is still
        // held back.
        requested.push_back(port.peerId);
        if (gate) {
            // Waits on a copy, because the test empties gate while this coroutine is suspended;
            // the copy still completes with the one the test holds.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        // Asked after the wait, not before: a request that is no longer current by then answers
        // unknown, whatever result says.
        co_return current() ? result : BeaconExitResult::unknown;
    }
    bool allowed = true;
    BeaconExitResult result = BeaconExitResult::closed;
    std::vector<std::string> requested;
    std::optional<SharedResult<void>> gate;
};

// A confirmation that answers from its fields. The reasons it collects show whether, and with
// which words, the user was asked.
class ScriptedIdentity final : public ActionIdentityConfirmation {
public:
    QCoro::Task<std::optional<bool>> available() override { co_return availability; }
    QCoro::Task<bool> confirm(QString reason, std::function<bool()> admission) override {
        reasons.push_back(reason);
        // A refusal answers false without asking admission; a consent counts only if admission
        // still holds at that moment.
        co_return confirmed && admission();
    }
    // Three answers: true for a device that can confirm, false for one that cannot, and empty when
    // that could not be determined.
    std::optional<bool> availability = true;
    bool confirmed = true;
    std::vector<QString> reasons;
};

class BeaconOwnerExitTest : public test::ScreenFixture {
protected:
    // Only the recovery ports are registered here. A test that wants a confirmation registers
    // identity itself, before open(); the others run without one.
    BeaconOwnerExitTest() {
        graph().registerService<BeaconOwnerExitPorts>(recovery);
        // Set once for each test and not at each open(), so a screen opened again still counts
        // from the same answer.
        answeredAt = timers.now();
    }
    // The exit screen has to be closed while the base fixture's navigator and graph are still in
    // use.
    void TearDown() override {
        closeScreen();
        test::ScreenFixture::TearDown();
    }
    // Back to the screen under it; the opener ends with it.
    void closeScreen() {
        if (!opening) return;
        // The pop comes before the wait: the opener's task ends when its screen does, so waiting
        // for it first would never finish.
        navigator().pop();
        settleScreen();
        runTask(std::move(*opening));
        opening.reset();
    }
    // The search screen under it, then the exit screen for Grandma's
    // phone, whose answer is fresh for 20 s.
    void open(QSize size = {480, 800}) {
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), size,
             {{QStringLiteral("pageName"), QStringLiteral("FindingSearchPage")}});
        transport::FindingContactPort port;
        port.peerId = "grandma-peer";
        port.fingerprint = std::string(64, 'a');
        port.allowed = [] { return true; };
        FindingControlFields fields;
        fields.grant = newToken();
        fields.state = true;
        fields.beaconName = "Grandma's phone";
        FindingControl answer(newToken(), FindingMethod::status, 3, fields);
        // The task is kept, not awaited, since it lasts as long as the screen. The limit is
        // strict: at 19.999 s the answer is fresh, at exactly 20 s it no longer is.
        opening = showBeaconOwnerExit(graph(), navigator(), port, answer,
                                      [this] { return timers.now() - answeredAt < 20s; });
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("beaconOwnerExitPage")));
    }
    void press() {
        tap(QStringLiteral("beaconOwnerExitLeave"));
        // A press can pass through several coroutines, from the confirmation to the exchange, each
        // of which may need another turn of the event loop. The count is fixed, so a press that
        // never finishes does not hang the test.
        for (int turn = 0; turn < 20; ++turn) settle();
        settleScreen();
    }
    QString message() { return textOf(QStringLiteral("beaconOwnerExitMessage")); }

    std::shared_ptr<ScriptedRecovery> recovery = std::make_shared<ScriptedRecovery>();
    std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
    std::chrono::milliseconds answeredAt{0};
    // Holds a task exactly while an exit screen is open; closeScreen() goes by that and does
    // nothing when it is empty.
    std::optional<QCoro::Task<void>> opening;
};

// The plain path: one confirmation, one request to the right peer, then the final text. Comparing
// whole vectors also catches a second question or a second request.
TEST_F(BeaconOwnerExitTest, TheNameAndOneButtonAndSuccessLeavesOnlyTheText) {
    graph().registerService<ActionIdentityConfirmation>(identity);
    open();
    EXPECT_EQ(textOf(QStringLiteral("beaconOwnerExitName")), QStringLiteral("Grandma's phone"));
    EXPECT_FALSE(shows(QStringLiteral("beaconOwnerExitMessage")));
    EXPECT_TRUE(unnamedControls().empty());
    press();
    EXPECT_EQ(identity->reasons, std::vector<QString>{QStringLiteral("Leave beacon mode")});
    EXPECT_EQ(recovery->requested, std::vector<std::string>{"grandma-peer"});
    EXPECT_EQ(message(), QString::fromUtf8(kOff));
    EXPECT_FALSE(shows(QStringLiteral("beaconOwnerExitLeave"))) << "no further button after success";
}

TEST_F(BeaconOwnerExitTest, APressTwentySecondsAfterTheAnswerAsksNothing) {
    graph().registerService<ActionIdentityConfirmation>(identity);
    open();
    // Lands on the limit itself, the first moment at which the answer is stale. That check comes
    // before the others, so neither the identity nor the beacon is asked.
    advance(20s);
    press();
    EXPECT_EQ(message(), QString::fromUtf8(kCloser));
    EXPECT_TRUE(identity->reasons.empty()) << "no identity confirmation";
    EXPECT_TRUE(recovery->requested.empty());
    EXPECT_TRUE(shows(QStringLiteral("beaconOwnerExitLeave")));
}

TEST_F(BeaconOwnerExitTest, TheIdentityConfirmationDecidesWhetherTheExchangeRuns) {
    graph().registerService<ActionIdentityConfirmation>(identity);
    struct Case {
        const char* name;
        std::optional<bool> availability;
        bool confirmed;
        bool requests;
        const char* message;
    };
    // The second case would confirm if it were asked, so the undetermined availability alone holds
    // the request back. The third would refuse if asked, yet its request goes out, because a
    // device without a confirmation skips that step.
    const Case cases[] = {
        {"refused", true, false, false, kConfirm},
        {"cannot be told", std::nullopt, true, false, kConfirm},
        {"no confirmation on this device", false, false, true, kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new screen; on the first pass there is none to close. The list of
        // requests is emptied too, as it would otherwise carry over from case to case.
        closeScreen();
        recovery->requested.clear();
        identity->availability = c.availability;
        identity->confirmed = c.confirmed;
        open();
        press();
        EXPECT_EQ(!recovery->requested.empty(), c.requests);
        EXPECT_EQ(message(), QString::fromUtf8(c.message));
        // Checked only where nothing was requested: the remaining case ends in success, which
        // takes the button away.
        if (!c.requests) EXPECT_TRUE(item(QStringLiteral("beaconOwnerExitLeave"))->isEnabled()) << "enabled again";
    }
}

TEST_F(BeaconOwnerExitTest, EachOutcomeOfTheExchangeHasItsText) {
    open();
    struct Case {
        BeaconExitResult result;
        const char* message;
    };
    // The order matters, as all cases share one screen: closed has to be last, because after it
    // there is no button left to press.
    const Case cases[] = {
        {BeaconExitResult::moveCloser, kCloser},
        {BeaconExitResult::unknown,
         "Result unknown. Check the beacon\u2019s screen. If it still shows beacon mode, try again next to it."},
        {BeaconExitResult::closed, kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        recovery->result = c.result;
        press();
        EXPECT_EQ(message(), QString::fromUtf8(c.message));
    }
    // Three presses, three requests: no identity service is registered in this test, so each press
    // goes straight to the exchange.
    EXPECT_EQ(recovery->requested.size(), 3U) << "no confirmation without one to ask";
}

TEST_F(BeaconOwnerExitTest, LeavingTheForegroundDropsTheOutcome) {
    open();
    // Holds the exchange open, so that the application can leave the foreground in the middle of
    // it.
    recovery->gate = SharedResult<void>();
    tap(QStringLiteral("beaconOwnerExitLeave"));
    ASSERT_EQ(recovery->requested.size(), 1U);
    EXPECT_TRUE(shows(QStringLiteral("beaconOwnerExitBusy")));
    // The application is back before the answer arrives. Having been away once is enough to drop
    // the outcome, even though the scripted result is a success.
    setLifecycle(AppLifecycleState::paused);
    setLifecycle(AppLifecycleState::resumed);
    const SharedResult<void> gate = *recovery->gate;
    // Emptied before completing, so a later request would not wait; the local copy is what
    // releases the one under way.
    recovery->gate.reset();
    gate.complete();
    for (int turn = 0; turn < 20; ++turn) settle();
    settleScreen();
    // Not even the text for an unknown result appears; the screen is back as it was before the
    // press and can be used again.
    EXPECT_FALSE(shows(QStringLiteral("beaconOwnerExitMessage")));
    EXPECT_TRUE(shows(QStringLiteral("beaconOwnerExitLeave")));
    EXPECT_TRUE(item(QStringLiteral("beaconOwnerExitLeave"))->isEnabled());
}

class BeaconOwnerExitScreenshotTest : public BeaconOwnerExitTest {};

TEST_F(BeaconOwnerExitScreenshotTest, TheScreenAndAnOutcomeInEveryLook) {
    // An outcome that keeps the button, so the second picture shows the text and the button
    // together.
    recovery->result = BeaconExitResult::moveCloser;
    for (const ScreenshotLook& look : screenshotLooks()) {
        // The screen of the previous look goes first, so that open() starts a new opener with none
        // still running.
        closeScreen();
        applyLook(look);
        open(look.size);
        saveScreenshot(QStringLiteral("beacon_owner_exit_") + QString::fromLatin1(look.name));
        press();
        saveScreenshot(QStringLiteral("beacon_owner_exit_closer_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
