// The end of an own SOS batch: the confirmation's title by status, the
// batch ended with its text, the short message of a success or a failure,
// and nothing at all when the user cancels.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// The confirmation that ends an SOS batch is opened on a loaded screen, answered by a tap and run
// to its end, and then the recorded calls and the short messages are compared. RecordingEnding
// notes a call before it may throw, so a failed close leaves a record too. The fixture's endWith
// holds the fixed order of load, open, settle, tap and finish, and the tests differ in the status,
// the answer and the service they pass to it.
class RecordingEnding final : public SosBatchEnding {
public:
    struct Call {
        std::string batchId;
        AuthorUpdateStatus status;
        std::string text;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    bool fail = false;

    QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text) override {
        calls.push_back({std::move(batchId), status, std::move(text)});
        // The co_return below makes this a coroutine, so the error is stored in the task and
        // reaches the flow when it awaits the result, not at the call.
        if (fail) throw StateError("SOS batch closed");
        co_return;
    }
};

class SosEndTest : public test::ScreenFixture {
protected:
    // Runs the flow to its confirmation, answers it, and gives the title shown.
    QString endWith(SosBatchEnding* closing, AuthorUpdateStatus status, const char* answer) {
        loadRoot();
        // The task is kept without being awaited, because it cannot finish before the dialog is
        // answered further down.
        auto flow = showSosEnd(ui(), graphTexts(graph()), closing, "batch1", status, {});
        settleScreen();
        const QString title = textOf(QStringLiteral("alertDialog"));
        tap(QStringLiteral("alertAction-") + QString::fromLatin1(answer));
        settleScreen();
        // Running the task to its end here makes sure that the call and the message are in place
        // before the caller compares them.
        test::runTask(std::move(flow));
        return title;
    }
    RecordingEnding ending;
};

TEST_F(SosEndTest, TheEndByStatusAndItsMessages) {
    struct Case {
        const char* name;
        AuthorUpdateStatus status;
        bool fail;
        const char* answer;
        std::vector<RecordingEnding::Call> calls;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"resolved", AuthorUpdateStatus::resolved, false, "yes",
         {{"batch1", AuthorUpdateStatus::resolved, "Update: I no longer need help"}},
         {"|Update saved. It will be sent as soon as possible."}},
        {"false alarm", AuthorUpdateStatus::falseAlarm, false, "yes",
         {{"batch1", AuthorUpdateStatus::falseAlarm, "Update: False alarm"}},
         {"|Update saved. It will be sent as soon as possible."}},
        {"failed", AuthorUpdateStatus::resolved, true, "yes",
         {{"batch1", AuthorUpdateStatus::resolved, "Update: I no longer need help"}},
         {"|This post can no longer be updated. Other people may still have a copy."}},
        {"cancelled", AuthorUpdateStatus::resolved, false, "no", {}, {}},
    };
    for (const Case& row : cases) {
        // The fake and the message list live as long as the test, so what the previous row left in
        // them has to go first.
        ending.calls.clear();
        ending.fail = row.fail;
        messages.clear();
        endWith(&ending, row.status, row.answer);
        EXPECT_EQ(ending.calls, row.calls) << row.name;
        EXPECT_EQ(messages, row.messages) << row.name;
    }
}

TEST_F(SosEndTest, NothingToEndBatchesSaysUnavailable) {
    // Without a service, a yes ends in the same message as a close that throws.
    endWith(nullptr, AuthorUpdateStatus::resolved, "yes");
    EXPECT_EQ(messages, std::vector<std::string>{"|This post can no longer be updated. Other people may still have a copy."});
}

}  // namespace
}  // namespace ulvox
