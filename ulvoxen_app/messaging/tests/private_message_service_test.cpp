// The private message service's frame on virtual time: readiness that
// survives a failed restore, the minute upkeep with one outbox check at a
// time, acknowledgement events shown before their status is written, and
// closing, which waits for every kind of work in flight before the streams
// end and refuses work from then on.
#include "ulvoxen_app/messaging/service/private_message_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox {
namespace {

Message textMessage(const std::string& uniqueId, MessageStatus status = MessageStatus::sent) {
    Message message;
    message.uniqueId = uniqueId;
    message.toDeviceId = "peer";
    message.status = status;
    return message;
}

// A wait that the test ends.
QCoro::Task<void> held(SharedResult<void> gate) { co_await gate; }

// The fake stages and callbacks append to one list, calls, so their order can be compared
// directly. Outbox checks and status writes also wait on a gate that starts out unfinished, and
// they stay in flight until a test completes it.
class PrivateMessageServiceTest : public test::AsyncTest {
protected:
    void SetUp() override {
        stages.restoreLargeFiles = [this]() -> QCoro::Task<void> {
            calls.push_back("restore");
            // Thrown after the call is recorded, so a failed restore still counts as a run.
            if (restoreFails) throw StateError("disk gone");
            co_return;
        };
        stages.cleanupStaleFileTransfers = [this] { calls.push_back("sweep"); };
        stages.maintainLargeFiles = [this](FileHistoryOperation&) -> QCoro::Task<void> {
            calls.push_back("upkeep");
            if (upkeepFails) throw StateError("inbox broken");
            co_return;
        };
        stages.checkOutbox = [this]() -> QCoro::Task<void> {
            calls.push_back("outbox");
            // The gate is copied into the waiting coroutine. Replacing outboxGate later affects
            // new checks only, not the one already waiting.
            co_await held(outboxGate);
        };
        stages.retryMessage = [this](Message message) -> QCoro::Task<void> {
            calls.push_back("retry " + message.uniqueId);
            co_return;
        };
        dependencies.logging = logs.service();
        dependencies.ackService = acks;
        dependencies.updateMessageStatus = [this](std::string uniqueId, MessageStatus status) -> QCoro::Task<void> {
            calls.push_back("status " + uniqueId + " " + std::string(messageStatusName(status)));
            co_await held(statusGate);
        };
    }
    // The gates open first because onClose() waits for work in flight and would otherwise never
    // finish. A test that has closed the service itself skips the second close.
    void TearDown() override {
        releaseAll();
        if (service && !service->isClosed()) run(service->onClose());
        service.reset();
        test::AsyncTest::TearDown();
    }

    // Kept apart from SetUp() because the restore runs at startup, so restoreFails has to be set
    // before this call. The signal is connected before onInit(), so a message published during
    // startup is not missed.
    void start() {
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies, stages);
        QObject::connect(&service->updatedMessages(), &PrivateMessageStream::published,
                         [this](const Message& message) { updated.push_back(message.uniqueId); });
        service->onInit();
        settle();
    }
    void releaseAll() {
        outboxGate.complete();
        statusGate.complete();
    }
    // Matches whole entries: "retry m2" counts only the retries of exactly that message.
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    test::LogCapture logs;
    std::shared_ptr<AckServiceStreams> acks = std::make_shared<AckServiceStreams>();
    MessageServiceStages stages;
    PrivateMessageCollaborators dependencies;
    std::shared_ptr<PrivateMessageService> service;
    std::vector<std::string> calls;
    std::vector<std::string> updated;
    SharedResult<void> outboxGate;
    SharedResult<void> statusGate;
    bool restoreFails = false;
    bool upkeepFails = false;
};

// A restore that fails is logged, but it must not leave callers of ready() waiting or hand them
// its error. Asking twice does not run the restore twice.
TEST_F(PrivateMessageServiceTest, ReadyIsOneResultThatAFailedRestoreStillCompletes) {
    restoreFails = true;
    start();
    const auto first = service->ready();
    const auto second = service->ready();
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(first.isFailed());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(count("restore"), 1u);
    EXPECT_TRUE(logs.contains({LogLevel::warning, "Large file restore failed: disk gone"}));
}

TEST_F(PrivateMessageServiceTest, MinuteUpkeepRunsItsStepsInOrderWithOneOutboxCheckAtATime) {
    upkeepFails = true;
    start();
    // Drops what startup recorded, so the list below holds the work of the tick alone.
    calls.clear();
    advance(std::chrono::seconds(59));
    settle();
    EXPECT_TRUE(calls.empty());
    // The 59 seconds before brought nothing, so this second completes the first minute. The upkeep
    // stage throws, and "outbox" still follows it: one failing step does not end the tick.
    advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(calls, (std::vector<std::string>{"sweep", "upkeep", "outbox"}));
    EXPECT_TRUE(logs.contains({LogLevel::warning, "Large file upkeep failed: inbox broken"}));

    // The first check still runs: the next tick sweeps and keeps up, but
    // starts no second check.
    advance(std::chrono::seconds(60));
    settle();
    EXPECT_EQ(count("sweep"), 2u);
    EXPECT_EQ(count("outbox"), 1u);
    // The gate stays completed, so the check started by the third tick, at 180 seconds, passes
    // straight through. The count of two shows that the end of the first check allowed a new one.
    outboxGate.complete();
    settle();
    advance(std::chrono::seconds(60));
    settle();
    EXPECT_EQ(count("outbox"), 2u);
}

TEST_F(PrivateMessageServiceTest, AcknowledgementEventsAreShownBeforeTheirStatusIsWritten) {
    start();
    std::vector<std::string> order;
    QObject::connect(&service->updatedMessages(), &PrivateMessageStream::published,
                     [&](const Message& message) { order.push_back("shown " + message.uniqueId); });
    calls.clear();
    Q_EMIT acks->messageStatusUpdates(textMessage("m1", MessageStatus::delivered));
    // Read without settle() in between, so the message was shown and the write begun within the
    // emit itself. The write is still held by statusGate here, which means that showing the
    // message did not wait for the write to end.
    order.insert(order.end(), calls.begin(), calls.end());
    EXPECT_EQ(order, (std::vector<std::string>{"shown m1", "status m1 delivered"}));

    // Already stored by the acknowledgement service: shown, not written again.
    order.clear();
    calls.clear();
    Q_EMIT acks->messageStatusUpdates(textMessage("m3", MessageStatus::read), true);
    // Gives a write that was wrongly started the chance to show up in calls before the list is
    // compared.
    settle();
    order.insert(order.end(), calls.begin(), calls.end());
    EXPECT_EQ(order, (std::vector<std::string>{"shown m3"}));

    Q_EMIT acks->messagesToRetry(textMessage("m2"));
    settle();
    EXPECT_EQ(count("retry m2"), 1u);
}

// Each case gets a service of its own, since closing is final. The close has to stay unfinished
// while the work of the case runs and to complete without an error once it is released.
TEST_F(PrivateMessageServiceTest, ClosingWaitsForEachKindOfWorkBeforeTheStreamsEnd) {
    struct Case {
        std::string name;
        // Starts the work and hands back what ends it.
        std::function<std::function<void()>(PrivateMessageService&)> begin;
    };
    const std::vector<Case> cases = {
        {"incoming work",
         [](PrivateMessageService& messages) {
             SharedResult<void> gate;
             // Copies of a SharedResult share one state, so completing the copy held by the
             // returned function ends the wait inside the service.
             messages.ownIncoming([gate] { return held(gate); });
             return std::function<void()>([gate] { gate.complete(); });
         }},
        {"status write",
         [this](PrivateMessageService&) {
             Q_EMIT acks->messageStatusUpdates(textMessage("acked", MessageStatus::read));
             return std::function<void()>([this] { statusGate.complete(); });
         }},
        {"running attempt",
         [](PrivateMessageService& messages) {
             // The lease ends the attempt when it is destroyed. It sits behind a shared pointer
             // because std::function needs a callable that can be copied, and reset() on the
             // optional inside destroys the lease at the chosen moment.
             auto lease = std::make_shared<std::optional<MessageWorkTracker::AttemptLease>>(
                 messages.work().beginAttempt("m1", "peer"));
             EXPECT_TRUE(lease->has_value());
             // A second attempt for the same message and peer gets no lease while the first is
             // held.
             EXPECT_FALSE(messages.work().beginAttempt("m1", "peer").has_value());
             return std::function<void()>([lease] { lease->reset(); });
         }},
        {"store",
         [](PrivateMessageService& messages) {
             SharedResult<void> gate;
             messages.storeChain().run([gate] { return held(gate); });
             return std::function<void()>([gate] { gate.complete(); });
         }},
        {"outbox check",
         [this](PrivateMessageService& messages) {
             messages.checkOutbox();
             return std::function<void()>([this] { outboxGate.complete(); });
         }},
        {"history erasure",
         [](PrivateMessageService& messages) {
             SharedResult<void> gate;
             // The first task holds the erasure open at the gate, the second does nothing. The
             // result is kept in the release function so that it lives until the erasure is let
             // go.
             auto erasing =
                 std::make_shared<SharedResult<void>>(SharedResult<void>::fromTask(messages.fileHistoryGate().erase(
                     [gate] { return held(gate); }, []() -> QCoro::Task<void> { co_return; })));
             // A history check captured while an erasure runs answers no from the start.
             EXPECT_FALSE(messages.capturePrivateHistory()());
             return std::function<void()>([gate, erasing] { gate.complete(); });
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A completed gate stays completed, so each case needs new ones. Otherwise the status
        // write and the outbox check would end at once and leave the close nothing to wait for.
        outboxGate = SharedResult<void>();
        statusGate = SharedResult<void>();
        updated.clear();
        start();
        const auto release = each.begin(*service);
        settle();

        // Starts the close without waiting, so the state in between can be examined. The service
        // already counts as closed and refuses new work although onClose() has not finished.
        const auto closing = SharedResult<void>::fromTask(service->onClose());
        settle();
        EXPECT_FALSE(closing.isFinished());
        EXPECT_TRUE(service->isClosed());
        test::expectError<StateError>(
            [&] { run(test::awaitResult(service->ownIncoming([]() -> QCoro::Task<void> { co_return; }))); },
            "Messaging is closed");
        // Work that ends during the close may still announce its message.
        service->notifyMessageUpdated(textMessage("late"));
        EXPECT_EQ(updated.back(), "late");

        release();
        settle();
        ASSERT_TRUE(closing.isFinished());
        EXPECT_FALSE(closing.isFailed());
        // The number is remembered because the list already holds earlier messages. After the
        // close has finished, a further announcement must not add one.
        const auto announced = updated.size();
        service->notifyMessageUpdated(textMessage("after"));
        EXPECT_EQ(updated.size(), announced);
        service.reset();
    }
}

TEST_F(PrivateMessageServiceTest, AClosedServiceIgnoresAcknowledgementsAndTicks) {
    start();
    run(service->onClose());
    calls.clear();
    Q_EMIT acks->messageStatusUpdates(textMessage("m1"));
    Q_EMIT acks->messagesToRetry(textMessage("m1"));
    // Two full minutes, enough for two ticks of a running service.
    advance(std::chrono::seconds(120));
    settle();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(updated.empty());
    test::expectError<StateError>(
        [&] { run(test::awaitResult(service->ownIncoming([]() -> QCoro::Task<void> { co_return; }))); },
        "Messaging is closed");
}

}  // namespace
}  // namespace ulvox
