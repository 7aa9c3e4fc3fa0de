// An incoming hello's page state over a scripted port: presence lost closes
// the page, the photo is read once and dropped by the background, an answer
// waits for the photo to end, the block-and-report confirmation (its
// anonymous hint, its cancel), and a report that failed after the block
// leaves only "Retry", which repeats the report and not the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/sociable_incoming.h"
#include "ulvoxen_app/screens/social/tests/sociable_incoming_fakes.h"

namespace ulvox {
namespace {

using namespace social_test;

// Runs the page state without any screen, with the port's log and two counters as the evidence.
// The state reports through two callbacks, one counted in changes and one in closes, and it does
// its work in coroutines, so a test acts, calls turn and then checks. Actions take the generation
// they were offered under, normally read from the state just before. Comparing the whole steps
// vector checks the order of calls and also that nothing extra was called.
class SociableIncomingTest : public test::AsyncTest {
protected:
    SociableIncomingTest() {
        // The callbacks capture the fixture, so the state is disposed in the destructor while the
        // counters still exist.
        state = std::make_shared<SociableIncomingState>(
            port, texts, [this] { ++changes; }, [this] { ++closes; });
        state->setRouteCurrent(true);
    }
    ~SociableIncomingTest() override { test::runTask(state->dispose()); }

    // One pass may not be enough, because a coroutine that resumes can queue the event that
    // resumes the next one. A call waiting on an open shared result stays suspended however often
    // this runs.
    void turn() {
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }

    AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    std::shared_ptr<ScriptedIncomingPort> port = std::make_shared<ScriptedIncomingPort>();
    std::shared_ptr<SociableIncomingState> state;
    int changes = 0;
    int closes = 0;
};

// Each case clears one term of the port's present(), which needs the account, a pending request
// and an unblocked sender.
TEST_F(SociableIncomingTest, PresenceLostElsewhereClosesThePageOnce) {
    struct Case {
        const char* name;
        void (*lose)(ScriptedIncomingPort&);
    };
    const Case cases[] = {
        {"the sender blocked elsewhere", [](ScriptedIncomingPort& p) { p.isBlocked = true; }},
        {"the request answered or withdrawn", [](ScriptedIncomingPort& p) { p.pending = false; }},
        {"sociable mode no longer the account's", [](ScriptedIncomingPort& p) { p.owned = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port = std::make_shared<ScriptedIncomingPort>();
        // Reset before the old state is disposed, so a close call made by the disposal would be
        // counted and fail the check for exactly one.
        closes = 0;
        test::runTask(state->dispose());
        // The state was built on the old port and would not see the new one, so it is rebuilt
        // together with it.
        state = std::make_shared<SociableIncomingState>(
            port, texts, [this] { ++changes; }, [this] { ++closes; });
        state->setRouteCurrent(true);
        EXPECT_TRUE(state->actionable());
        c.lose(*port);
        // Nothing tells the state that a port flag changed, so the test has to. The second call
        // finds the hello still gone and must not close the page again.
        state->dependenciesChanged();
        state->dependenciesChanged();
        turn();
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(state->actionable());
    }
}

TEST_F(SociableIncomingTest, ShowPhotoTwiceReadsOnceAndClosesTheReadRightAfter) {
    // Both calls use the same generation and no events run between them, like a quick double tap
    // on one button.
    const auto generation = state->generation();
    state->showPhoto(generation);
    state->showPhoto(generation);
    turn();
    ASSERT_EQ(port->reads.size(), 1u);
    EXPECT_TRUE(state->photoLoading());
    port->reads.front()->answer.complete(QByteArray("jpeg"));
    turn();
    EXPECT_EQ(state->photo(), QByteArray("jpeg"));
    EXPECT_FALSE(state->photoLoading());
    // One open and one request despite two calls, and the close follows without waiting for the
    // page to end. There is no "finish" here, as that step comes with an answer.
    EXPECT_EQ(port->steps, (std::vector<std::string>{"open", "request", "close"}));
}

TEST_F(SociableIncomingTest, AcceptWhileThePhotoLoadsEndsTheReadFirst) {
    state->showPhoto(state->generation());
    turn();
    EXPECT_TRUE(state->photoLoading());
    state->decide(state->generation(), true);
    turn();
    // The scripted close completes the read with nothing, which is how the suspended request ends
    // although the test never answers it. "accept" has to come after "close", and the page is left
    // without a photo.
    EXPECT_EQ(port->steps, (std::vector<std::string>{"open", "request", "finish", "close", "accept"}));
    EXPECT_FALSE(state->photo().has_value());
    EXPECT_EQ(closes, 1);
}

TEST_F(SociableIncomingTest, AFailedAnswerShowsTheErrorAndLeavesTheHelloUsable) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accept" : "ignore");
        // True means the answer failed. Both passes use the same state, so the second also shows
        // that the first failure left it able to answer again.
        port->answerGate = SharedResult<bool>::completed(true);
        state->decide(state->generation(), accept);
        turn();
        EXPECT_EQ(state->message(), texts.error_generic());
        EXPECT_FALSE(state->busy());
        EXPECT_TRUE(state->actionable());
        EXPECT_EQ(closes, 0);
    }
    // Busy while one answer runs: a second press does nothing.
    port->steps.clear();
    // An open gate holds the first answer in flight. The second press reads the generation afresh,
    // so it is the running answer that stops it and not an outdated number; the log then has no
    // "reject".
    port->answerGate = SharedResult<bool>();
    state->decide(state->generation(), true);
    state->decide(state->generation(), false);
    turn();
    EXPECT_EQ(port->steps, (std::vector<std::string>{"finish", "accept"}));
    port->answerGate.complete(false);
    turn();
    EXPECT_EQ(closes, 1);
}

TEST_F(SociableIncomingTest, TheConfirmationCarriesTheAnonymousHintAndCancelKeepsTheHello) {
    for (const bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "known");
        port->anonymousSender = anonymous;
        // The result of the pass before is already completed, so each question needs a new one or
        // it would be answered at once.
        port->confirmation = SharedResult<std::optional<bool>>();
        state->confirmBlock(state->generation());
        turn();
        // Checked first because back() on an empty vector is undefined.
        ASSERT_FALSE(port->hints.empty());
        EXPECT_EQ(port->hints.back(), anonymous);
        // False is a cancel, true would go on to the block, and an empty value is a dismissal.
        port->confirmation.complete(false);
        turn();
    }
    // Dismissed answers nothing either.
    port->confirmation = SharedResult<std::optional<bool>>();
    state->confirmBlock(state->generation());
    turn();
    port->confirmation.complete(std::nullopt);
    turn();
    EXPECT_EQ(std::count(port->steps.begin(), port->steps.end(), "block"), 0);
    EXPECT_TRUE(state->actionable());
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(closes, 0);
}

// The scripted block succeeds and sets isBlocked, then the report throws once. The log therefore
// ends at "report" with no "reported", and the page has to stay open or the owed report would be
// lost.
TEST_F(SociableIncomingTest, BlockedButNotReportedLeavesOnlyRetryWhichRepeatsTheReport) {
    port->reportFailures = 1;
    port->confirmation = SharedResult<std::optional<bool>>::completed(std::optional<bool>(true));
    state->confirmBlock(state->generation());
    turn();
    EXPECT_EQ(port->steps,
              (std::vector<std::string>{"finish", "finish", "block", "blockLocally", "report nour-device Nour"}));
    EXPECT_EQ(state->message(), texts.sociableBlockedReportFailure());
    EXPECT_FALSE(state->actionable());
    EXPECT_TRUE(state->retryOffered());
    // The sender is blocked now, so no longer present: the page still stays.
    state->dependenciesChanged();
    turn();
    EXPECT_EQ(closes, 0);

    port->steps.clear();
    state->retryReport(state->generation());
    turn();
    // The local block runs a second time but "block", the answer to the request, does not. With
    // the one failure spent, "reported" follows and the page closes.
    EXPECT_EQ(port->steps,
              (std::vector<std::string>{"blockLocally", "report nour-device Nour", "reported nour-device"}));
    EXPECT_EQ(closes, 1);
}

// The gate answers true, so the port's block returns failed and leaves isBlocked false. The
// scripted report failure stays unused; if the report did run, it would throw and call for the
// other message.
TEST_F(SociableIncomingTest, AFailedBlockSaysSomethingWentWrongAndReportsNothing) {
    port->reportFailures = 1;
    port->answerGate = SharedResult<bool>::completed(true);
    port->confirmation = SharedResult<std::optional<bool>>::completed(std::optional<bool>(true));
    state->confirmBlock(state->generation());
    turn();
    // The request's block failed and nothing is blocked: the report never ran.
    EXPECT_EQ(state->message(), texts.error_generic());
    EXPECT_EQ(std::count(port->steps.begin(), port->steps.end(), "blockLocally"), 0);
    EXPECT_EQ(closes, 0);
}

TEST_F(SociableIncomingTest, TheBackgroundDropsThePhotoAndOffersItAgainOnReturn) {
    state->showPhoto(state->generation());
    turn();
    ASSERT_EQ(port->reads.size(), 1u);
    // The port's own foreground() is fixed at true, so the background is played through the state.
    state->setResumed(false);
    turn();
    EXPECT_FALSE(state->photoLoading());
    EXPECT_FALSE(state->foreground());
    // The read was closed by the retirement; a late answer falls away.
    port->reads.front()->answer.complete(QByteArray("late"));
    turn();
    state->setResumed(true);
    EXPECT_FALSE(state->photo().has_value());
    // A read cut short by the background is not an error to the person, so no message waits on
    // return.
    EXPECT_TRUE(state->message().isEmpty());
    EXPECT_TRUE(state->photoAvailable());
    EXPECT_FALSE(state->photoLoading());
    // An action offered by a retired build does nothing.
    state->showPhoto(0);
    turn();
    EXPECT_EQ(port->reads.size(), 1u);
    // With the current generation the same call opens a second read, so the refusal above came
    // from the number and not from the photo having been dropped.
    state->showPhoto(state->generation());
    turn();
    EXPECT_EQ(port->reads.size(), 2u);
}

TEST_F(SociableIncomingTest, APhotoThatCannotBeReadSaysSo) {
    state->showPhoto(state->generation());
    turn();
    // A thrown error is told apart from the empty result of a closed read: here the person gets a
    // message, and the hello can still be answered.
    port->reads.front()->answer.fail(std::make_exception_ptr(StateError("Wave photo unavailable")));
    turn();
    EXPECT_EQ(state->message(), texts.attachmentUnavailable());
    EXPECT_FALSE(state->photoLoading());
    EXPECT_TRUE(state->actionable());
}

}  // namespace
}  // namespace ulvox
