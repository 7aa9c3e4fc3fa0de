// Waiting for a coroutine from outside one. The failure case is the one
// QCoro::waitFor gets wrong: it never returns when the task throws.
#include <stdexcept>
#include <string>

#include <QTimer>

#include "test_support/async_test.h"
#include "ulvox_async/blocking_wait.h"

namespace ulvox {
namespace {

class BlockingWaitTest : public test::AsyncTest {};

// Resumes on a later turn of the loop, so the wait runs the nested loop.
QCoro::Task<void> laterTurn() {
    SharedResult<void> turn;
    QTimer::singleShot(0, [turn] { turn.complete(); });
    co_await turn;
}

QCoro::Task<std::string> answer(bool later) {
    if (later) co_await laterTurn();
    co_return std::string("answer");
}

QCoro::Task<void> failure(bool later) {
    if (later) co_await laterTurn();
    throw std::runtime_error("the close failed");
}

TEST_F(BlockingWaitTest, ReturnsTheValueOrRethrowsTheFailureAtOnceOrOnALaterTurn) {
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "later turn" : "at once");
        EXPECT_EQ(blockingWait(answer(later)), "answer");
        try {
            blockingWait(failure(later));
            ADD_FAILURE() << "the failure was not rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the close failed");
        }
    }
}

}  // namespace
}  // namespace ulvox
