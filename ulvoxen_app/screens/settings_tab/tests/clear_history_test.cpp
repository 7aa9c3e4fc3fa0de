// Clearing the whole message history: its three outcomes, one erasure per
// dialog however often "Clear" is pressed, the back action refused while it
// runs, and a result that arrives once the dialog is gone.
#include "ulvoxen_app/screens/settings_tab/clear_history_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_async/task_owner.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

// Holds the erasure open on a result the test settles itself, so the dialog can be checked both
// while it runs and after it ended. The ports count erasures and closings and keep each message as
// "title|body". A test calls dialog(), then clear(), settles the answer, and lets the event loop
// run before it reads the counters.
class ClearHistoryTest : public test::AsyncTest {
protected:
    // A dialog whose erasure answers with `answer` once the test settles it.
    std::unique_ptr<ClearHistoryController> dialog(std::optional<bool> arrivals = std::nullopt) {
        auto controller = std::make_unique<ClearHistoryController>();
        ClearHistoryPorts ports;
        ports.clear = [this]() -> QCoro::Task<bool> {
            // Counted before the wait, so the number tells how many erasures were started, even if
            // none has finished.
            ++erasures;
            co_return co_await answer;
        };
        ports.activeArrivals = [arrivals] { return arrivals; };
        ports.close = [this] { ++closes; };
        ports.message = [this](const QString& title, const QString& body) {
            messages.push_back((title + u'|' + body).toStdString());
        };
        controller->attach(std::move(ports), lookupAppLocalizations(LocaleCode::parse(u"en")));
        return controller;
    }

    SharedResult<bool> answer;
    int erasures = 0;
    int closes = 0;
    std::vector<std::string> messages;
};

TEST_F(ClearHistoryTest, EachOutcomeSaysWhatHappenedAndAFailureKeepsTheDialog) {
    struct Case {
        const char* name;
        std::function<void(SharedResult<bool>&)> settleWith;
        int closes;
        const char* message;
    };
    const Case cases[] = {
        {"everything erased", [](auto& r) { r.complete(true); }, 1, "Success|Message history cleared"},
        {"part of it erased", [](auto& r) { r.complete(false); }, 1,
         "Error|Some history or files could not be erased. Messaging remains available. Restore access to the "
         "groups or storage, then try again."},
        {"the erasure failed", [](auto& r) { r.fail(std::make_exception_ptr(StateError("Database closed"))); }, 0,
         "Error|Something went wrong. Please try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case settled its result; without a new one this erasure would be answered
        // before the running state could be checked.
        answer = SharedResult<bool>();
        closes = 0;
        messages.clear();
        auto controller = dialog();
        controller->clear();
        // Checked without settling first: the dialog must be locked as soon as clear() returns, or
        // a second press could slip in.
        EXPECT_TRUE(controller->clearing());
        EXPECT_FALSE(controller->mayLeave());
        c.settleWith(answer);
        settle();
        EXPECT_FALSE(controller->clearing());
        EXPECT_TRUE(controller->mayLeave());
        // A thrown error leaves the count at 0, while a partial erasure, answered with false,
        // still closes the dialog.
        EXPECT_EQ(closes, c.closes);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
}

TEST_F(ClearHistoryTest, PressingClearTwiceStartsOneErasureAndCancelWaitsForIt) {
    auto controller = dialog();
    controller->clear();
    controller->clear();
    // Pressed while the erasure is pending, so it neither closes the dialog now nor adds a second
    // closing once the answer arrives.
    controller->cancel();
    settle();
    EXPECT_EQ(erasures, 1);
    EXPECT_EQ(closes, 0);
    answer.complete(true);
    settle();
    EXPECT_EQ(closes, 1);
    // With nothing running any more, cancel() asks to close each time it is called, which takes
    // the count from 1 to 2.
    controller->cancel();
    EXPECT_EQ(closes, 2);
}

TEST_F(ClearHistoryTest, AResultAfterTheDialogWentShowsNothing) {
    auto controller = dialog();
    controller->clear();
    settle();
    // The counter is static and shared by all owners, so the test compares it before and after
    // instead of expecting 0.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    controller.reset();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the dialog's wait ends with it";
    answer.complete(true);
    settle();
    EXPECT_EQ(erasures, 1);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(ClearHistoryTest, ActiveArrivalCheckInsAddTheirWarning) {
    const std::string plain = "This will permanently delete all stored messages. This action cannot be undone.";
    // No answer about arrivals reads the same as false: the warning needs a definite true.
    EXPECT_EQ(dialog()->body().toStdString(), plain);
    EXPECT_EQ(dialog(false)->body().toStdString(), plain);
    EXPECT_EQ(dialog(true)->body().toStdString(),
              plain + "\n\nActive arrival check-ins in this history will also be removed from this device. Alerts "
                      "already entrusted to your contacts remain active.");
}

}  // namespace
}  // namespace ulvox
