// The start-up failure screen's rules and actions: which body and look each
// kind of failure gets, the retry that stays busy while it runs and ignores
// a second press, and the restart whose failure shows in its dialog.
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

AppLocalizations englishTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// Gives an action that counts its calls and returns a copy of the shared result, which the test
// completes or fails later through its own pointer. The pointer is followed at the time of the
// call, so a result assigned in between is what the next call returns. The counter must outlive
// the action.
StartupFailure::Action pendingAction(std::shared_ptr<SharedResult<void>> result, int* calls) {
    return [result, calls] {
        ++*calls;
        return *result;
    };
}

// One row of the table: the first four flags say how the failure is built, the body and the look
// are what the controller must make of it.
struct FailureCase {
    const char* name;
    bool informational;
    bool tabsInUse;
    bool retry;
    bool restart;
    const char* body;
    bool informationalLook;
};

// The last two rows set tabs in use with and without the actions: the body stays the same, and
// only the buttons follow the actions. Neither row is marked informational, yet both get the
// information look.
TEST(InitializationErrorControllerTest, EachKindOfFailureGetsItsBodyLookAndButtons) {
    const FailureCase cases[] = {
        {"bootstrap failure", false, false, false, false, "A service could not start. Please restart the app.", false},
        {"failure while releasing", true, false, false, false, "A service could not start. Please restart the app.",
         true},
        {"storage unavailable", true, false, true, false,
         "Your local data cannot be read or saved right now. Please try again.", true},
        {"history key missing", true, false, true, true,
         "The conversation history on this device can\u2019t be opened.", true},
        {"other instances win over everything", false, true, true, true,
         "Close the other Ulvoxen tabs, then try again.", true},
        {"other instances without actions", false, true, false, false, "Close the other Ulvoxen tabs, then try again.",
         true},
    };
    const auto texts = englishTexts();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StartupFailure failure;
        // The same text in every row, so an empty detail below can only come from the look.
        failure.errorText = "Storage ownership could not be established";
        failure.informational = row.informational;
        failure.storageTabsInUse = row.tabsInUse;
        // Only the presence of an action matters here; no button is pressed, so neither action
        // runs.
        if (row.retry) failure.retry = [] { return SharedResult<void>::completed(); };
        if (row.restart) failure.restartWithoutHistory = [] { return SharedResult<void>::completed(); };
        InitializationErrorController controller(texts, std::move(failure));
        EXPECT_EQ(controller.title().toStdString(), "Unable to start");
        EXPECT_EQ(controller.body().toStdString(), row.body);
        EXPECT_EQ(controller.informationalLook(), row.informationalLook);
        EXPECT_EQ(controller.detail().toStdString(),
                  row.informationalLook ? "" : "Error: Storage ownership could not be established");
        EXPECT_EQ(controller.retryShown(), row.retry);
        EXPECT_EQ(controller.restartShown(), row.restart);
    }
}

// The fixed modes are paired with the opposite system scheme, so a controller that followed the
// system would fail; the system mode is tried both ways.
TEST(InitializationErrorControllerTest, ThemeInputsFollowThePreferenceOrTheSystem) {
    const auto texts = englishTexts();
    const struct {
        ThemeMode mode;
        bool systemDark;
        bool dark;
    } cases[] = {{ThemeMode::light, true, false},
                 {ThemeMode::dark, false, true},
                 {ThemeMode::system, true, true},
                 {ThemeMode::system, false, false}};
    for (const auto& row : cases) {
        StartupScreenController controller(texts, row.mode, true);
        EXPECT_EQ(controller.dark(row.systemDark), row.dark) << themeModeName(row.mode);
        EXPECT_TRUE(controller.highContrast());
        EXPECT_EQ(controller.openingText().toStdString(), "Opening Ulvoxen\u2026");
    }
}

// Holds the results and counters that the actions point to. Both results start pending, so a retry
// or a restart stays open until the test settles it.
class InitializationErrorActionsTest : public test::AsyncTest {
protected:
    // The retry is there in each case, the restart only on request. The temporary texts may go at
    // the end of the statement, because the controller copies the strings it needs.
    std::unique_ptr<InitializationErrorController> make(bool restart) {
        StartupFailure failure;
        failure.informational = true;
        failure.retry = pendingAction(retryResult, &retries);
        if (restart) failure.restartWithoutHistory = pendingAction(restartResult, &restarts);
        return std::make_unique<InitializationErrorController>(englishTexts(), std::move(failure));
    }

    std::shared_ptr<SharedResult<void>> retryResult = std::make_shared<SharedResult<void>>();
    std::shared_ptr<SharedResult<void>> restartResult = std::make_shared<SharedResult<void>>();
    int retries = 0;
    int restarts = 0;
};

TEST_F(InitializationErrorActionsTest, RetryIsBusyWhileItRunsAndASecondPressDoesNothing) {
    auto controller = make(true);
    QSignalSpy busy(controller.get(), &InitializationErrorController::busyChanged);
    controller->retry();
    EXPECT_TRUE(controller->busy());
    controller->retry();
    // The restart cannot start during a retry either.
    controller->restartWithoutHistory();
    // Counted without settling first: the action is called inside retry() itself, so the second
    // press would already show here.
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(restarts, 0);

    // The runtime's failure is dropped: a new failure screen replaces this one.
    retryResult->fail(std::make_exception_ptr(LocalHistoryKeyMissing()));
    settle();
    EXPECT_FALSE(controller->busy());
    // One signal for going busy and one for ending; the refused presses emit nothing.
    EXPECT_EQ(busy.count(), 2);
    controller->retry();
    // After the failure the guard is open again. The result is still the failed one, but only the
    // call count matters here.
    EXPECT_EQ(retries, 2);
}

TEST_F(InitializationErrorActionsTest, ARetryEndingAfterTheScreenWentTouchesNothing) {
    auto controller = make(false);
    controller->retry();
    // Destroys the controller while its retry is still waiting. The task owner goes first, so the
    // completion below finds no coroutine that could write to the destroyed members.
    controller.reset();
    retryResult->complete();
    settle();
    // There is no value left to check; the test passes by getting here without a crash.
    SUCCEED();
}

// Runs the restart twice on one controller, first failing and then succeeding, to show that the
// first error does not stay.
TEST_F(InitializationErrorActionsTest, ARestartFailureShowsInTheDialogAndASuccessClosesIt) {
    auto controller = make(true);
    QSignalSpy completed(controller.get(), &InitializationErrorController::restartCompleted);
    controller->restartWithoutHistory();
    EXPECT_TRUE(controller->restartRunning());
    controller->restartWithoutHistory();
    EXPECT_EQ(restarts, 1);
    restartResult->fail(std::make_exception_ptr(StateError("Local history recovery is no longer current")));
    settle();
    EXPECT_FALSE(controller->restartRunning());
    // The general storage text, not the message of the StateError.
    EXPECT_EQ(controller->restartError().toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    EXPECT_EQ(completed.count(), 0);

    *restartResult = SharedResult<void>();
    // The action now hands out the new pending result assigned above; with the old one the second
    // attempt would fail at once.
    controller->restartWithoutHistory();
    // Checked before the result completes: the error goes when the attempt starts, not when it
    // succeeds.
    EXPECT_TRUE(controller->restartError().isEmpty());
    restartResult->complete();
    settle();
    EXPECT_EQ(completed.count(), 1);
}

}  // namespace
}  // namespace ulvox
