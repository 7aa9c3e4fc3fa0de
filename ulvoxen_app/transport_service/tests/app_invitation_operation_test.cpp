// The invitation operation with scripted runs: closes before, during and
// after the run, the shared start, the owner withdrawing, and close failures.
#include "ulvoxen_app/transport_service/channels/app_invitation_operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"

namespace ulvox {
namespace {

// Counts what the operation calls. The run yields when the test settles
// `yielded`; stop and release fail when asked to.
class InvitationScript {
public:
    // The callbacks keep a pointer to this script, so it must outlive the operation; the tests
    // declare it first for that reason.
    AppInvitationOperation<int> operation() {
        return AppInvitationOperation<int>(
            [this]() -> QCoro::Task<int> {
                ++runs;
                if (runThrows) throw ArgumentError("No network");
                // The run waits on a copy of the shared result. Completing `yielded` before
                // start() lets the run finish without a wait, and leaving it open holds the run
                // under way.
                const auto answer = yielded;
                co_return co_await answer;
            },
            [this](std::optional<int> result) -> QCoro::Task<void> {
                // Recorded before the failure, so a release that throws still shows in the list.
                released.push_back(result);
                if (releaseFails) throw StateError("Host did not close");
                co_return;
            },
            [this] {
                ++stops;
                if (stopFails) throw StateError("Invitation not retired");
            },
            [this] {
                if (wantedFails) throw StateError("Owner gone");
                return wanted;
            });
    }

    SharedResult<int> yielded;
    int runs = 0;
    int stops = 0;
    std::vector<std::optional<int>> released;
    bool wanted = true;
    bool wantedFails = false;
    bool runThrows = false;
    bool stopFails = false;
    bool releaseFails = false;
};

using Releases = std::vector<std::optional<int>>;

// close() releases twice, here with no result either time because no run took place. A later start
// fails without calling the run.
TEST(AppInvitationOperationTest, ClosedBeforeItStarted) {
    InvitationScript script;
    auto operation = script.operation();
    test::runTask(test::awaitResult(operation.close()));
    EXPECT_EQ(script.stops, 1);
    EXPECT_EQ(script.released, (Releases{std::nullopt, std::nullopt}));
    EXPECT_TRUE(operation.isClosed());
    EXPECT_FALSE(operation.current());
    test::expectTaskError<StateError>(test::awaitResult(operation.start()), "Invitation ended");
    EXPECT_EQ(script.runs, 0);
}

TEST(AppInvitationOperationTest, ClosedWhileTheRunIsUnderWay) {
    InvitationScript script;
    auto operation = script.operation();
    const auto start = operation.start();
    EXPECT_TRUE(start.sameAs(operation.start())) << "a second start shares the first";
    const auto close = operation.close();
    EXPECT_TRUE(close.sameAs(operation.close()));
    // Lets the close go as far as it can while the run still waits: stop and the first release
    // have happened, the second release has not.
    VirtualTimerFactory::settle();
    EXPECT_EQ(script.stops, 1);
    EXPECT_EQ(script.released, Releases{std::nullopt});
    EXPECT_FALSE(close.isFinished()) << "the close waits for the run";

    // The run ends with 7 after the close began. The value goes to the second release, and the
    // caller of start() gets the error instead of 7.
    script.yielded.complete(7);
    test::runTask(test::awaitResult(close));
    EXPECT_EQ(script.released, (Releases{std::nullopt, 7})) << "the late result is released";
    test::expectTaskError<StateError>(test::awaitResult(start), "Invitation ended");
    EXPECT_EQ(script.runs, 1);
    EXPECT_TRUE(operation.isClosed());
}

// With the result known before the close, both releases receive it, giving 7 and 7, unlike the
// empty first release when the run is still under way.
TEST(AppInvitationOperationTest, ClosedAfterTheRunReleasesItsResultTwice) {
    InvitationScript script;
    auto operation = script.operation();
    script.yielded.complete(7);
    EXPECT_EQ(test::runTask(test::awaitResult(operation.start())), 7);
    EXPECT_TRUE(operation.current());
    test::runTask(test::awaitResult(operation.close()));
    EXPECT_EQ(script.released, (Releases{7, 7}));
    EXPECT_EQ(test::runTask(test::awaitResult(operation.start())), 7) << "the first start's result stays";
}

TEST(AppInvitationOperationTest, AnOwnerThatWithdrawsEndsTheOperationWithoutStoppingIt) {
    InvitationScript script;
    auto operation = script.operation();
    script.wanted = false;
    EXPECT_FALSE(operation.current());
    // current() has already seen the owner withdraw, and that ends the operation for good, so
    // wanting it again changes nothing. Stop is not called on this path, and start() fails before
    // the run.
    script.wanted = true;
    EXPECT_FALSE(operation.current()) << "an ended operation never becomes current again";
    test::expectTaskError<StateError>(test::awaitResult(operation.start()), "Invitation ended");
    EXPECT_EQ(script.stops, 0);
    EXPECT_EQ(script.runs, 0);

    InvitationScript failing;
    auto other = failing.operation();
    failing.wantedFails = true;
    // The first query passes the owner's error on and ends the operation. The second returns false
    // although the script would still throw, so the owner is not asked again.
    test::expectError<StateError>([&] { other.current(); }, "Owner gone");
    EXPECT_TRUE(other.isEnded());
    EXPECT_FALSE(other.current());
}

// The error belongs to the start alone: the close afterwards succeeds, and both releases get
// nullopt because the run gave no result.
TEST(AppInvitationOperationTest, ARunThatFailsAtOnceFailsItsStart) {
    InvitationScript script;
    script.runThrows = true;
    auto operation = script.operation();
    test::expectTaskError<ArgumentError>(test::awaitResult(operation.start()), "No network");
    test::runTask(test::awaitResult(operation.close()));
    EXPECT_EQ(script.released, (Releases{std::nullopt, std::nullopt}));
}

// With both steps failing, the stop error is reported since stop comes first; with only release
// failing, its own error is. In either case the list reads 3 and 3, so a failure does not skip the
// steps after it.
TEST(AppInvitationOperationTest, CloseReportsTheFirstFailureAfterEveryStep) {
    struct Case {
        const char* name;
        bool stopFails;
        bool releaseFails;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"stop and release fail", true, true, "Invitation not retired"},
        {"release fails", false, true, "Host did not close"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        InvitationScript script;
        script.stopFails = testCase.stopFails;
        script.releaseFails = testCase.releaseFails;
        auto operation = script.operation();
        script.yielded.complete(3);
        ASSERT_EQ(test::runTask(test::awaitResult(operation.start())), 3);
        const auto close = operation.close();
        test::expectTaskError<StateError>(test::awaitResult(close), testCase.message);
        EXPECT_EQ(script.released, (Releases{3, 3})) << "every step ran";
        // A failed close leaves the operation not closed, and calling close() again returns the
        // same failed result instead of trying anew.
        EXPECT_FALSE(operation.isClosed());
        EXPECT_TRUE(operation.close().sameAs(close));
    }
}

}  // namespace
}  // namespace ulvox
