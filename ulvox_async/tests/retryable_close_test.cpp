#include "ulvox_async/retryable_close.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectTaskError;
using test::runTask;

TEST(RetryableCloseTest, SharesOneCloseAndRetriesOnlyAFailedOne) {
    RetryableClose close;
    int attempts = 0;
    std::vector<bool> retries;
    bool failing = true;
    const auto start = [&](bool retryOfEarlier) -> QCoro::Task<void> {
        ++attempts;
        retries.push_back(retryOfEarlier);
        if (failing) throw StateError("close refused");
        co_return;
    };
    const SharedResult<void> first = close.run(false, start);
    EXPECT_TRUE(close.run(false, start).sameAs(first));
    expectTaskError<StateError>(awaitResult(first), "close refused");
    EXPECT_TRUE(close.failed());
    // Without a retry the failed close stands.
    EXPECT_TRUE(close.run(false, start).sameAs(first));
    failing = false;
    runTask(awaitResult(close.run(true, start)));
    EXPECT_TRUE(close.succeeded());
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(retries, (std::vector<bool>{false, true}));
    // A retry of a close that succeeded starts nothing.
    runTask(awaitResult(close.run(true, start)));
    EXPECT_EQ(attempts, 2);
}

TEST(RetryableCloseTest, KeepsACapturingStartUntilItsStepsEnd) {
    // The steps resume after run() returned and still read what the lambda
    // captured; a native close answers on a later turn in the same way.
    RetryableClose close;
    SharedResult<void> resume;
    auto held = std::make_shared<std::string>("captured");
    const std::weak_ptr<std::string> watch = held;
    std::string seen;
    const SharedResult<void> closing =
        close.run(false, [held = std::move(held), resume, &seen](bool) -> QCoro::Task<void> {
            co_await resume;
            seen = *held;
        });
    ASSERT_FALSE(watch.expired());
    resume.complete();
    runTask(awaitResult(closing));
    EXPECT_TRUE(close.succeeded());
    EXPECT_EQ(seen, "captured");
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ulvox
