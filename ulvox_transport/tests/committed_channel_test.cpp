// The committed channel: receipts, the receipt window, the bounded waits and
// their time-out on virtual time, close, failures, guarded, cancelled and
// scoped work, malformed messages from the peer, and two channels talking
// over an in-memory frame link pair.
#include "ulvox_transport/session/committed_channel.h"

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_async/async_log.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/transport_errors.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using P = TransmissionPriority;

// Ordinary text that does not parse as a frame, so on the receiving side it counts as plain bytes.
const Bytes kData = toBytes("hello, committed world");

// Rethrowing is the way to reach the exception behind the pointer; typeid on the reference then
// gives its dynamic type. The pointer must not be null, and something not derived from
// std::exception would escape.
test::Outcome outcomeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return {std::type_index(typeid(exception)), exception.what()};
    }
}

// Starts a task and lets it run as far as it can without time passing.
SharedResult<void> start(QCoro::Task<void> task) {
    auto result = SharedResult<void>::fromTask(std::move(task));
    VirtualTimerFactory::settle();
    return result;
}

// ASSERT_TRUE leaves only this helper, so the calling test runs on after a failure. It also keeps
// value() from being asked of a result that is still pending.
template <typename E>
void expectFailed(const SharedResult<void>& result, const std::string& message) {
    ASSERT_TRUE(result.isFinished()) << "still pending; expected: " << message;
    test::expectError<E>([&] { (void)result.value(); }, message);
}

void expectSucceeded(const SharedResult<void>& result) {
    ASSERT_TRUE(result.isFinished());
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // result that succeeded.
    EXPECT_FALSE(result.isFailed()) << describeException(result.error());
}

// Undoes the two layers of a channel message: the outer frame, whose type is checked, and the map
// in its payload.
ValueMap packetMap(const Bytes& bytes) {
    const auto frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, static_cast<int>(BinaryFrameType::committedMessage));
    return BinaryCodec::decodeMap(frame.payload);
}

// Wraps an arbitrary map in a correct frame, so that a bad map gets past the frame parser and
// reaches the channel's own checks.
Bytes committedFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::committedMessage, BinaryCodec::encodeMap(map));
}

// Send options, built member by member.
CommittedSendOptions guardedBy(CurrentPredicate current, P priority = P::message) {
    CommittedSendOptions options;
    options.current = std::move(current);
    options.priority = priority;
    return options;
}

// The option covers the wait for the receipt only. A write that times out still closes the
// channel, as RetainedSendStillClosesTheChannelWhenItsWriteTimesOut shows.
CommittedSendOptions retainingChannel() {
    CommittedSendOptions options;
    options.retainChannelOnReceiptTimeout = true;
    return options;
}

// The token ends the wait for the receipt, not the write: a send whose token is already cancelled
// still writes its packet.
CommittedSendOptions cancelledBy(CancellationToken token, bool retainChannel = false) {
    CommittedSendOptions options;
    options.cancelled = std::move(token);
    options.retainChannelOnReceiptTimeout = retainChannel;
    return options;
}

// What one writer was handed. `priority` is empty for the plain writer, which is told none, and
// `current` is set only by the guarded one.
struct WriteRecord {
    Bytes bytes;
    std::string writer;  // "plain", "prioritized" or "guarded"
    std::optional<P> priority;
    CurrentPredicate current;
};

// One channel over recording fakes of the writers and the owner.
class CommittedChannelTest : public test::AsyncTest {
protected:
    CommittedChannelTest() { channel = makeChannel(fullOptions()); }

    // Opening the gates first lets held writes and deliveries finish while the vectors they refer
    // to still exist. The channel then goes before the base class tears down.
    void TearDown() override {
        writeGate.complete();
        deliveryGate.complete();
        settle();
        channel.reset();
        test::AsyncTest::TearDown();
    }

    QCoro::Task<void> recordWrite(Bytes bytes, std::string writer, std::optional<P> priority,
                                  CurrentPredicate current) {
        // Recorded before the error or the hold, so a write that fails or hangs still counts as
        // attempted.
        writes.push_back({std::move(bytes), std::move(writer), priority, std::move(current)});
        // An error wins over a hold: with both set the write fails at once. Inside a coroutine the
        // exception ends up in the task, where the channel awaits it.
        if (writeError) std::rethrow_exception(writeError);
        if (holdWrites) co_await SharedResult<void>(writeGate);
    }

    // `into` tells the two routes apart: the channel's own delivery fills `deliveries`, that of a
    // scope fills `scopedDeliveries`.
    QCoro::Task<void> recordDelivery(std::vector<Bytes>& into, Bytes bytes) {
        into.push_back(std::move(bytes));
        // Waits on a copy of the gate as it is now. A test may put a new gate in the member later
        // without affecting deliveries that already wait.
        if (holdDeliveries) co_await SharedResult<void>(deliveryGate);
    }

    CommittedChannelOptions fullOptions() {
        CommittedChannelOptions options;
        // An empty optional from this writer means it declines, and the channel falls back to the
        // plain one. This fake always gives a write.
        options.writePrioritized = [this](Bytes bytes, P priority) -> std::optional<QCoro::Task<void>> {
            return recordWrite(std::move(bytes), "prioritized", priority, {});
        };
        // The fake stores the predicate without asking it, so a test can question it at a moment
        // of its choosing.
        options.writeGuarded = [this](Bytes bytes, P priority, CurrentPredicate current) {
            return recordWrite(std::move(bytes), "guarded", priority, std::move(current));
        };
        options.onFailure = [this](std::exception_ptr error) { failures.push_back(outcomeOf(error)); };
        return options;
    }

    // Channels made here share the fixture's records. A test that builds a second one finds the
    // writes, deliveries and failures of both in the same vectors.
    std::unique_ptr<CommittedChannel> makeChannel(CommittedChannelOptions options) {
        return std::make_unique<CommittedChannel>(
            timers, [this](Bytes bytes) { return recordDelivery(deliveries, std::move(bytes)); },
            [this](Bytes bytes) { return recordWrite(std::move(bytes), "plain", std::nullopt, {}); },
            std::move(options));
    }

    // The predicate reads the caller's flag through the pointer on each call, so the flag must
    // live as long as the scope and the receipt predicates made from it.
    CommittedReceiveScope scope(bool* current) {
        return {[this](Bytes bytes) { return recordDelivery(scopedDeliveries, std::move(bytes)); },
                [current] { return *current; }};
    }

    // Works only for committed messages; a plain send is written without a frame and has no token
    // to read.
    std::string tokenOfWrite(std::size_t index) { return packetMap(writes.at(index).bytes).get("token").asText(); }

    // A committed send whose packet went out and that now waits for its receipt.
    SharedResult<void> pendingSend(CommittedSendOptions options = {}) {
        auto sent = start(channel->send(kData, true, std::move(options)));
        EXPECT_FALSE(sent.isFinished());
        return sent;
    }

    // Plays the peer. receive() hands the receipt to the channel, and settle() then lets the
    // waiting send resume and finish.
    void receiveReceipt(std::size_t writeIndex) {
        run(channel->receive(CommittedChannel::encodeReceipt(tokenOfWrite(writeIndex))));
        settle();
    }

    std::vector<WriteRecord> writes;
    std::vector<Bytes> deliveries;
    std::vector<Bytes> scopedDeliveries;
    std::vector<test::Outcome> failures;
    // While set, it fails each new write, so tests that need an earlier send to go out set it
    // afterwards.
    std::exception_ptr writeError;
    bool holdWrites = false;
    bool holdDeliveries = false;
    SharedResult<void> writeGate;
    SharedResult<void> deliveryGate;
    // Declared last, so it would be destroyed before the records that its callbacks write to.
    std::unique_ptr<CommittedChannel> channel;
};

TEST_F(CommittedChannelTest, CommittedSendCompletesWhenItsReceiptArrives) {
    auto sent = pendingSend();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].writer, "prioritized");
    EXPECT_EQ(writes[0].priority, P::message);
    const auto map = packetMap(writes[0].bytes);
    // Exactly three entries: the marker with the value 1, the token and the data. An added field
    // would change what the peer has to decode.
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.get("ulvoxCommitted"), Value(1));
    EXPECT_TRUE(isToken(map.get("token").asText()));
    EXPECT_EQ(map.get("data"), Value(kData));
    EXPECT_EQ(channel->pendingReceiptCount(), 1u);

    receiveReceipt(0);
    expectSucceeded(sent);
    EXPECT_EQ(channel->pendingReceiptCount(), 0u);
    EXPECT_TRUE(deliveries.empty());  // receipts are the channel's own
    EXPECT_EQ(writes.size(), 1u);     // a receipt is not answered
}

// Receipts are matched by token alone, so two pending sends sharing one could not be told apart
// when a receipt arrives.
TEST_F(CommittedChannelTest, EachCommittedSendDrawsAFreshToken) {
    pendingSend();
    pendingSend();
    EXPECT_NE(tokenOfWrite(0), tokenOfWrite(1));
}

// Without a receipt there is nothing to match, so the bytes need no token and no frame and take no
// place in the window.
TEST_F(CommittedChannelTest, PlainSendWritesTheCallersBytesUnframed) {
    run(channel->send(kData, false));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, kData);
    EXPECT_EQ(channel->pendingReceiptCount(), 0u);
}

// Which writer carries a send or a receipt at which priority.
TEST_F(CommittedChannelTest, WritesGoThroughThePrioritizedWriterWhenItGivesOne) {
    struct Case {
        const char* name;
        bool hasPrioritized;
        // Matters only when `hasPrioritized` is true; it separates a writer that is absent from
        // one that is present but declines.
        bool prioritizedGivesWrite;
        std::optional<P> sendPriority;
        const char* expectedWriter;
        std::optional<P> expectedPriority;  // as the writer saw it
    };
    // In the last two cases the requested media priority is lost, because the plain writer has no
    // parameter for it.
    const Case cases[] = {
        {"default priority", true, true, std::nullopt, "prioritized", P::message},
        {"media", true, true, P::media, "prioritized", P::media},
        {"emergency", true, true, P::emergency, "prioritized", P::emergency},
        {"prioritized writer declines", true, false, P::media, "plain", std::nullopt},
        {"no prioritized writer", false, false, P::media, "plain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The writes go to the fixture's shared vector, so the indexes 0 and 1 below hold only if
        // each case starts with it empty.
        writes.clear();
        auto options = fullOptions();
        if (!c.hasPrioritized) {
            options.writePrioritized = nullptr;
        } else if (!c.prioritizedGivesWrite) {
            options.writePrioritized = [](Bytes, P) -> std::optional<QCoro::Task<void>> { return std::nullopt; };
        }
        auto tested = makeChannel(std::move(options));
        CommittedSendOptions send;
        // Left untouched in the first case, so that case checks the default of the options,
        // P::message.
        if (c.sendPriority) send.priority = *c.sendPriority;
        run(tested->send(kData, false, send));
        // A received committed message is answered at control priority.
        run(tested->receive(CommittedChannel::encodeCommitted(newToken(), kData)));
        // One write for the send and one for the receipt of the received message, in that order.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].writer, c.expectedWriter);
        EXPECT_EQ(writes[0].priority, c.expectedPriority);
        EXPECT_EQ(writes[1].writer, c.expectedWriter);
        EXPECT_EQ(writes[1].priority,
                  c.hasPrioritized && c.prioritizedGivesWrite ? std::optional(P::control) : std::nullopt);
    }
}

TEST_F(CommittedChannelTest, TheTwentyFifthCommittedSendFindsTheWindowFull) {
    std::vector<SharedResult<void>> sends;
    // Fills the window with 24 sends that stay pending, each with its packet already written.
    for (std::size_t i = 0; i < CommittedChannel::kMaximumPending; ++i) sends.push_back(pendingSend());
    EXPECT_EQ(channel->pendingReceiptCount(), 24u);

    // The window is checked before anything is written, and the refusal concerns this send alone:
    // the 24 others keep waiting and the channel stays open.
    auto refused = start(channel->send(kData, true));
    expectFailed<StateError>(refused, "Direct receipt window full");
    EXPECT_EQ(writes.size(), 24u);  // nothing written for it
    EXPECT_FALSE(channel->isClosed());

    // Sends without a receipt do not count against the window.
    run(channel->send(kData, false));
    EXPECT_EQ(writes.size(), 25u);

    // A receipt frees one place: 24 pending become 23, and the next send brings the count back to
    // 24.
    receiveReceipt(0);
    expectSucceeded(sends[0]);
    auto next = pendingSend();
    EXPECT_EQ(channel->pendingReceiptCount(), 24u);
    for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_FALSE(sends[i].isFinished());
}

TEST_F(CommittedChannelTest, AMissingReceiptTimesOutClosesTheChannelAndFailsTheOtherSends) {
    auto first = pendingSend();
    // The second send starts at 30 s. After the next step the clock stands at 89.999 s, and the
    // last millisecond completes the first send's 90 s.
    advance(30s);
    auto second = pendingSend();
    advance(60s - 1ms);
    EXPECT_FALSE(first.isFinished());
    advance(1ms);

    expectFailed<TimeoutError>(first, "Committed delivery timed out");
    // This send has waited only 60 s. It fails because the time-out of the first closed the
    // channel, hence the different error.
    expectFailed<StateError>(second, "Link closed before commit");
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(channel->pendingReceiptCount(), 0u);
    // The owner is told once, with the error that caused the closing, not with the one the other
    // sends receive.
    EXPECT_EQ(failures, (std::vector{test::errorOutcome<TimeoutError>("Committed delivery timed out")}));
    test::expectTaskError<StateError>(channel->send(kData, true), "Channel closed");
    // Closing must also stop the timer of the second send, which would otherwise run until 120 s.
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(CommittedChannelTest, TheOwnersTimeOutBoundsEveryWait) {
    auto options = fullOptions();
    options.timeout = 20s;
    // Replaces the fixture's channel; the one built with the default time-out is destroyed by the
    // assignment.
    channel = makeChannel(std::move(options));
    EXPECT_EQ(channel->timeout(), 20s);
    auto sent = pendingSend();
    advance(20s - 1ms);
    EXPECT_FALSE(sent.isFinished());
    advance(1ms);
    expectFailed<TimeoutError>(sent, "Committed delivery timed out");
}

// A send without a receipt still waits for its write, and that wait has the same limit, so a stuck
// writer cannot hold the caller forever.
TEST_F(CommittedChannelTest, AWriteThatNeverCompletesTimesOut) {
    holdWrites = true;
    auto sent = start(channel->send(kData, false));
    advance(90s);
    expectFailed<TimeoutError>(sent, "Committed delivery timed out");
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(CommittedChannelTest, RetainedReceiptTimeOutFailsOnlyThatSend) {
    auto retained = pendingSend(retainingChannel());
    advance(30s);
    auto other = pendingSend();
    // At 90 s the retained send has used up its time, while the other, begun at 30 s, has 30 s
    // left.
    advance(60s);

    expectFailed<TimeoutError>(retained, "Committed delivery timed out");
    EXPECT_FALSE(channel->isClosed());
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(other.isFinished());
    // The place of the timed-out send is given back, so only the other one counts.
    EXPECT_EQ(channel->pendingReceiptCount(), 1u);

    // The late receipt of the retained send is ignored; the other still completes.
    receiveReceipt(0);
    EXPECT_FALSE(other.isFinished());
    receiveReceipt(1);
    expectSucceeded(other);
}

TEST_F(CommittedChannelTest, RetainedSendStillClosesTheChannelWhenItsWriteTimesOut) {
    holdWrites = true;
    // The packet never got past the writer, so the time-out falls in the write wait, which the
    // retain option does not cover.
    auto retained = start(channel->send(kData, true, retainingChannel()));
    advance(90s);
    expectFailed<TimeoutError>(retained, "Committed delivery timed out");
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(CommittedChannelTest, ReceiptsForUnknownTokensChangeNothing) {
    auto sent = pendingSend();
    // A receipt's token only has to be text. One that matches no pending send is ignored without
    // an error, unlike the receipts with a value of another type in
    // MalformedChannelMessagesAreRefused.
    for (const auto& token : {newToken(), std::string("not a token"), std::string()}) {
        run(channel->receive(CommittedChannel::encodeReceipt(token)));
    }
    settle();
    EXPECT_FALSE(sent.isFinished());
    EXPECT_EQ(channel->pendingReceiptCount(), 1u);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(CommittedChannelTest, CloseFailsEveryPendingSendAndIsFinal) {
    auto first = pendingSend();
    auto second = pendingSend();
    // Set after the two committed sends, so their packets are out and they wait for receipts,
    // while the plain send hangs in its write. The close has to end both kinds of wait.
    holdWrites = true;
    auto plain = start(channel->send(kData, false));  // its write hangs
    EXPECT_FALSE(plain.isFinished());

    channel->close();
    // A second close changes nothing and raises nothing.
    channel->close();
    settle();
    for (const auto& sent : {first, second, plain}) expectFailed<StateError>(sent, "Link closed before commit");
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(channel->pendingReceiptCount(), 0u);
    EXPECT_TRUE(failures.empty());  // closing by the owner is not a failure

    test::expectTaskError<StateError>(channel->send(kData, true), "Channel closed");
    test::expectTaskError<StateError>(channel->send(kData, false), "Channel closed");
    // Plain data is dropped; scoped work is withdrawn.
    run(channel->receive(kData));
    // A committed message is dropped the same way: neither delivered nor receipted, and receive()
    // still succeeds.
    run(channel->receive(CommittedChannel::encodeCommitted(newToken(), kData)));
    bool current = true;
    // A scoped caller gets an error where a plain one gets silence, so it can tell that its
    // message was not admitted.
    test::expectTaskError<OrderedWriteWithdrawn>(channel->receive(kData, scope(&current)), "Ordered write withdrawn");
    EXPECT_TRUE(deliveries.empty());
    // The three writes are those made before the close: two committed packets and the hanging
    // plain send.
    EXPECT_EQ(writes.size(), 3u);
}

TEST_F(CommittedChannelTest, AFailedWriteClosesTheChannelAndTellsTheOwnerOnce) {
    auto waiting = pendingSend();
    // From here on writes fail. The first send is already written, so it can only fail through the
    // closing of the channel.
    writeError = std::make_exception_ptr(StateError("Frame link write failed"));
    auto failed = start(channel->send(kData, true));
    // The failing send keeps the writer's own error; the one that was merely waiting learns that
    // the link closed.
    expectFailed<StateError>(failed, "Frame link write failed");
    expectFailed<StateError>(waiting, "Link closed before commit");
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(failures, (std::vector{test::errorOutcome<StateError>("Frame link write failed")}));
}

TEST_F(CommittedChannelTest, AFailingFailureHandlerDoesNotChangeWhatTheCallerSees) {
    auto options = fullOptions();
    options.onFailure = [this](std::exception_ptr error) {
        failures.push_back(outcomeOf(error));
        // The exception must stay inside the channel: the sender still sees its time-out, and the
        // channel still ends up closed.
        throw StateError("Handler broke");
    };
    channel = makeChannel(std::move(options));
    auto sent = pendingSend();
    advance(90s);
    expectFailed<TimeoutError>(sent, "Committed delivery timed out");
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(channel->isClosed());
}

TEST_F(CommittedChannelTest, AFailureHandlerMayDestroyTheChannel) {
    auto options = fullOptions();
    options.onFailure = [this](std::exception_ptr error) {
        failures.push_back(outcomeOf(error));
        // The channel is destroyed from within its own callback. The reset comes last here because
        // the handler itself may be gone with the channel that held it.
        channel.reset();
    };
    channel = makeChannel(std::move(options));
    auto first = pendingSend();
    advance(1s);
    auto second = pendingSend();
    // Now at 90 s: the first send is due, while the second, begun at 1 s, has waited 89 s and is
    // still pending when the channel goes.
    advance(89s);
    expectFailed<TimeoutError>(first, "Committed delivery timed out");
    // Destroying the channel cancels what still waited in it.
    expectFailed<OperationCancelled>(second, "Operation cancelled");
    EXPECT_EQ(channel.get(), nullptr);
    EXPECT_EQ(failures.size(), 1u);
}

// Covers four places where work can be suspended: waiting for a receipt, in a plain write, in a
// receipt's write and in the owner's delivery. The order in which the hold flags are set puts each
// task in its place.
TEST_F(CommittedChannelTest, DestroyingTheChannelCancelsItsWaits) {
    auto committed = pendingSend();
    holdWrites = true;
    auto plain = start(channel->send(kData, false));
    bool current = true;
    auto scoped = start(channel->receive(CommittedChannel::encodeCommitted(newToken(), kData), scope(&current)));
    // Copied out because a writer may keep the predicate longer than the channel lives and still
    // ask it.
    const auto receiptPredicate = writes.back().current;  // of the hanging receipt write
    holdDeliveries = true;
    auto delivering = start(channel->receive(CommittedChannel::encodeCommitted(newToken(), kData)));

    channel.reset();
    settle();
    for (const auto& work : {committed, plain, scoped, delivering}) {
        expectFailed<OperationCancelled>(work, "Operation cancelled");
    }
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(receiptPredicate);
    // The answer is false although `current` is still true, because the channel it also depends on
    // no longer exists.
    EXPECT_FALSE(receiptPredicate());  // still safe to ask
}

TEST_F(CommittedChannelTest, DataTooLargeForAFrameFailsOnlyThatSend) {
    // The data alone fills the largest payload, so the marker, token and map around it push the
    // packet over the limit. Encoding fails before the writer is called, which is why nothing is
    // written and no place stays taken.
    auto sent = start(channel->send(Bytes(BinaryCodec::kMaxPayloadSize), true));
    expectFailed<FormatError>(sent, "CBOR packet too large");
    EXPECT_FALSE(channel->isClosed());
    EXPECT_EQ(channel->pendingReceiptCount(), 0u);
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CommittedChannelTest, GuardedSendsAreWithdrawnWhenTheirOwnerIsNotCurrent) {
    auto withoutGuardedWriter = fullOptions();
    withoutGuardedWriter.writeGuarded = nullptr;
    // Two reasons for the same refusal: this channel has no guarded writer although the predicate
    // holds, and the fixture's channel has one but a predicate that says no. A guarded send never
    // falls back to an unguarded writer.
    auto unguarded = makeChannel(std::move(withoutGuardedWriter));
    for (bool waitForReceipt : {false, true}) {
        test::expectTaskError<OrderedWriteWithdrawn>(
            unguarded->send(kData, waitForReceipt, guardedBy([] { return true; })), "Ordered write withdrawn");
        test::expectTaskError<OrderedWriteWithdrawn>(
            channel->send(kData, waitForReceipt, guardedBy([] { return false; })), "Ordered write withdrawn");
    }
    EXPECT_TRUE(writes.empty());
    EXPECT_FALSE(channel->isClosed());
    EXPECT_FALSE(unguarded->isClosed());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CommittedChannelTest, GuardedSendsGoThroughTheGuardedWriterWithTheirPredicate) {
    bool current = true;
    auto sent = pendingSend(guardedBy([&current] { return current; }, P::media));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].writer, "guarded");
    EXPECT_EQ(writes[0].priority, P::media);
    ASSERT_TRUE(writes[0].current);
    EXPECT_TRUE(writes[0].current());
    // The writer's copy follows the flag. Once the packet is written the guard has done its work,
    // so the receipt still completes the send although its owner is no longer current.
    current = false;
    EXPECT_FALSE(writes[0].current());
    receiveReceipt(0);
    expectSucceeded(sent);
}

TEST_F(CommittedChannelTest, AWithdrawnGuardedWriteLeavesTheChannelOpen) {
    auto waiting = pendingSend();
    // This error from the writer means that the write was called off, not that the link broke. The
    // channel therefore stays open, unlike in AFailedWriteClosesTheChannelAndTellsTheOwnerOnce.
    writeError = std::make_exception_ptr(OrderedWriteWithdrawn());
    for (bool waitForReceipt : {false, true}) {
        test::expectTaskError<OrderedWriteWithdrawn>(
            channel->send(kData, waitForReceipt, guardedBy([] { return true; })), "Ordered write withdrawn");
    }
    EXPECT_FALSE(channel->isClosed());
    EXPECT_TRUE(failures.empty());
    // Only the first send is counted: the withdrawn one that asked for a receipt has given its
    // place back.
    EXPECT_EQ(channel->pendingReceiptCount(), 1u);
    EXPECT_FALSE(waiting.isFinished());
}

TEST_F(CommittedChannelTest, CancellingTheReceiptWaitWithdrawsTheSend) {
    // Cancelling has the same result with and without the retain option, which only decides what a
    // time-out does.
    for (bool retain : {false, true}) {
        SCOPED_TRACE(retain ? "retained" : "bounded");
        CancellationSource cancellation;
        // receiveReceipt(0) below must find the token of this round, not that of the previous one.
        writes.clear();
        auto sent = pendingSend(cancelledBy(cancellation.token(), retain));
        cancellation.cancel();
        settle();
        expectFailed<OrderedWriteWithdrawn>(sent, "Ordered write withdrawn");
        EXPECT_FALSE(channel->isClosed());
        EXPECT_EQ(channel->pendingReceiptCount(), 0u);
        receiveReceipt(0);  // late: ignored
    }
    // Already cancelled: the send is written, then withdrawn.
    CancellationSource cancelled;
    cancelled.cancel();
    writes.clear();
    auto sent = start(channel->send(kData, true, cancelledBy(cancelled.token())));
    expectFailed<OrderedWriteWithdrawn>(sent, "Ordered write withdrawn");
    // The packet did go out, so a withdrawn send does not mean that the peer never got the
    // message.
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_TRUE(failures.empty());
}

// Whichever comes first decides: once the receipt has completed the send, a later cancellation
// cannot turn it into a withdrawal.
TEST_F(CommittedChannelTest, AReceiptBeforeTheCancellationCompletesTheSend) {
    CancellationSource cancellation;
    auto sent = pendingSend(cancelledBy(cancellation.token()));
    receiveReceipt(0);
    cancellation.cancel();
    settle();
    expectSucceeded(sent);
}

TEST_F(CommittedChannelTest, AReceivedMessageIsDeliveredBeforeItIsReceipted) {
    const auto token = newToken();
    holdDeliveries = true;
    auto received = start(channel->receive(CommittedChannel::encodeCommitted(token, kData)));
    EXPECT_EQ(deliveries, std::vector<Bytes>{kData});
    // No receipt may leave while the owner is still working on the bytes, since for the sender the
    // receipt means that the delivery is done.
    EXPECT_TRUE(writes.empty());
    // The owner's delivery is not bounded by the time-out.
    advance(200s);
    EXPECT_FALSE(received.isFinished());
    EXPECT_FALSE(channel->isClosed());

    deliveryGate.complete();
    settle();
    expectSucceeded(received);
    ASSERT_EQ(writes.size(), 1u);
    // The receipt repeats the token of the message, which is how the sender finds the send it
    // belongs to.
    EXPECT_EQ(writes[0].bytes, CommittedChannel::encodeReceipt(token));
    EXPECT_EQ(writes[0].priority, P::control);
    EXPECT_EQ(packetMap(writes[0].bytes), (ValueMap{{"ulvoxReceipt", token}}));
}

// The receives a peer has in progress at once: up to the bound in count
// (small blocks) or in bytes (large ones) they all complete once their
// deliveries do; the one past it fails the channel, once.
TEST_F(CommittedChannelTest, ReceivesInProgressAreBoundedInCountAndBytes) {
    struct Case {
        const char* name;
        std::size_t blockSize;
        std::size_t fits;
    };
    // Small blocks reach the limit on the number of receives first, large ones the limit on their
    // total size. The division gives how many blocks of 1 MiB fit.
    const Case cases[] = {
        {"small blocks", 16, CommittedChannel::kMaximumReceiving},
        {"large blocks", 1024 * 1024, CommittedChannel::kMaximumReceivingBytes / (1024 * 1024)},
    };
    for (const auto& entry : cases) {
        for (const bool past : {false, true}) {
            SCOPED_TRACE(std::string(entry.name) + (past ? ", one past the bound" : ", up to the bound"));
            // Each round needs an open channel, and the round that goes past the bound leaves its
            // own closed.
            channel = makeChannel(fullOptions());
            deliveries.clear();
            failures.clear();
            holdDeliveries = true;
            // The previous round completed its gate, and a delivery waiting on that one would not
            // be held.
            deliveryGate = SharedResult<void>();
            const Bytes block(entry.blockSize, 7);
            std::vector<SharedResult<void>> received;
            for (std::size_t index = 0; index < entry.fits; ++index) {
                // The results are kept unawaited so that the receives pile up, each stopped at the
                // delivery gate.
                received.push_back(SharedResult<void>::fromTask(channel->receive(block)));
            }
            EXPECT_EQ(channel->receivingCount(), entry.fits);
            EXPECT_FALSE(channel->isClosed());
            if (past) {
                test::expectTaskError<StateError>(channel->receive(block), "Committed receive queue full");
                EXPECT_TRUE(channel->isClosed());
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_EQ(failures[0].message, "Committed receive queue full");
                // A closed channel takes what still comes and drops it.
                run(channel->receive(block));
            }
            // Neither the refused block nor the dropped one reached the owner.
            EXPECT_EQ(deliveries.size(), entry.fits);
            deliveryGate.complete();
            settle();
            // Receives admitted before the overflow still succeed after the channel closed,
            // because plain blocks have no receipt left to write.
            for (const auto& result : received) expectSucceeded(result);
            EXPECT_EQ(channel->receivingCount(), 0u);
            EXPECT_EQ(failures.size(), past ? 1u : 0u);
        }
    }
}

// Repeated tokens are not filtered, so an owner that must act once has to recognise duplicates
// itself. Both receipts carry the same token and are equal byte for byte.
TEST_F(CommittedChannelTest, TheSameMessageReceivedTwiceIsDeliveredAndReceiptedTwice) {
    const auto message = CommittedChannel::encodeCommitted(newToken(), kData);
    run(channel->receive(message));
    run(channel->receive(message));
    EXPECT_EQ(deliveries, (std::vector<Bytes>{kData, kData}));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, writes[1].bytes);
}

TEST_F(CommittedChannelTest, AFailedReceiptWriteClosesTheChannel) {
    auto waiting = pendingSend();
    writeError = std::make_exception_ptr(StateError("Frame link write failed"));
    test::expectTaskError<StateError>(channel->receive(CommittedChannel::encodeCommitted(newToken(), kData)),
                                      "Frame link write failed");
    // The owner already has the message, although its sender will never see a receipt for it.
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(channel->isClosed());
    settle();
    expectFailed<StateError>(waiting, "Link closed before commit");
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(CommittedChannelTest, NoReceiptIsWrittenOnceTheChannelClosedDuringDelivery) {
    holdDeliveries = true;
    auto received = start(channel->receive(CommittedChannel::encodeCommitted(newToken(), kData)));
    channel->close();
    deliveryGate.complete();
    settle();
    // The delivery itself finished, but the receipt it owed can no longer be written, so the
    // receive fails. The owner closed the channel, hence no call to the failure handler.
    expectFailed<StateError>(received, "Link closed before commit");
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CommittedChannelTest, PlainBytesReachTheOwnerUnchanged) {
    const auto shortFrame = [] {
        auto bytes = BinaryCodec::frame(BinaryFrameType::committedMessage, toBytes("abc"));
        // The header still announces three payload bytes while only two follow, so the frame does
        // not parse and counts as plain data.
        bytes.pop_back();  // the length no longer matches
        return bytes;
    }();
    auto otherVersion = CommittedChannel::encodeCommitted(newToken(), kData);
    // Byte 2 carries the frame version. With another value there, even a complete committed
    // message is passed on as it is, without a receipt.
    otherVersion[2] = 3;
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"text", kData},
        {"empty", {}},
        {"application frame", BinaryCodec::frame(BinaryFrameType::applicationFrame, toBytes("payload"))},
        {"mesh envelope", BinaryCodec::frame(BinaryFrameType::meshEnvelope, toBytes("payload"))},
        {"malformed frame", shortFrame},
        {"other frame version", otherVersion},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        deliveries.clear();
        run(channel->receive(bytes));
        EXPECT_EQ(deliveries, std::vector<Bytes>{bytes});
    }
    EXPECT_TRUE(writes.empty());
}

TEST_F(CommittedChannelTest, MalformedChannelMessagesAreRefused) {
    // A valid token, so that each case below that uses it breaks one rule at a time.
    const auto token = newToken();
    struct Case {
        const char* name;
        Bytes frame;
        const char* message;
    };
    // The marker has to be the integer 1, so the text "1" and true are refused. A token has 24
    // characters: the plus and slash cases replace one character and keep the length, so that only
    // the alphabet is wrong.
    const std::vector<Case> cases{
        {"receipt of an integer", committedFrame({{"ulvoxReceipt", 7}}), "Invalid receipt"},
        {"receipt of bytes", committedFrame({{"ulvoxReceipt", Bytes{1, 2}}}), "Invalid receipt"},
        {"receipt of null", committedFrame({{"ulvoxReceipt", nullptr}}), "Invalid receipt"},
        {"no marker", committedFrame({{"token", token}, {"data", kData}}), "Invalid committed packet"},
        {"marker 2", committedFrame({{"ulvoxCommitted", 2}, {"token", token}, {"data", kData}}),
         "Invalid committed packet"},
        {"marker text", committedFrame({{"ulvoxCommitted", "1"}, {"token", token}, {"data", kData}}),
         "Invalid committed packet"},
        {"marker true", committedFrame({{"ulvoxCommitted", true}, {"token", token}, {"data", kData}}),
         "Invalid committed packet"},
        {"no token", committedFrame({{"ulvoxCommitted", 1}, {"data", kData}}), "Invalid committed packet"},
        {"token integer", committedFrame({{"ulvoxCommitted", 1}, {"token", 5}, {"data", kData}}),
         "Invalid committed packet"},
        {"token of 23", committedFrame({{"ulvoxCommitted", 1}, {"token", token.substr(1)}, {"data", kData}}),
         "Invalid committed packet"},
        {"token of 25", committedFrame({{"ulvoxCommitted", 1}, {"token", token + "A"}, {"data", kData}}),
         "Invalid committed packet"},
        {"token with plus", committedFrame({{"ulvoxCommitted", 1}, {"token", "+" + token.substr(1)}, {"data", kData}}),
         "Invalid committed packet"},
        {"token with slash", committedFrame({{"ulvoxCommitted", 1}, {"token", token.substr(1) + "/"}, {"data", kData}}),
         "Invalid committed packet"},
        {"no data", committedFrame({{"ulvoxCommitted", 1}, {"token", token}}), "Invalid committed packet"},
        {"data text", committedFrame({{"ulvoxCommitted", 1}, {"token", token}, {"data", "not bytes"}}),
         "Invalid committed packet"},
        // Canonical base64 text under "data" travels as a tagged byte field
        // and comes back as text: still not the owner's bytes.
        {"data base64 text", committedFrame({{"ulvoxCommitted", 1}, {"token", token}, {"data", "aGVsbG8="}}),
         "Invalid committed packet"},
        {"data integer", committedFrame({{"ulvoxCommitted", 1}, {"token", token}, {"data", 1}}),
         "Invalid committed packet"},
        {"empty map", committedFrame({}), "Invalid committed packet"},
        {"payload not a map", BinaryCodec::frame(BinaryFrameType::committedMessage, Bytes{0x01}),
         "Expected binary map"},
    };
    // A pending send shows that bad input from the peer disturbs nothing else; its packet is then
    // cleared so that `writes` shows only reactions to the cases.
    auto waiting = pendingSend();
    writes.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error goes to the caller of receive() alone. The channel stays open and its failure
        // handler is not called.
        test::expectTaskError<FormatError>(channel->receive(c.frame), c.message);
    }
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(writes.empty());
    EXPECT_FALSE(channel->isClosed());
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CommittedChannelTest, ScopedReceiveDeliversAndReceiptsAsOneGuardedUnit) {
    bool current = true;
    const auto token = newToken();
    // The scope brings its own delivery, which takes the place of the channel's, and its predicate
    // goes with the receipt to the guarded writer.
    run(channel->receive(CommittedChannel::encodeCommitted(token, kData), scope(&current)));
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(scopedDeliveries, std::vector<Bytes>{kData});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].writer, "guarded");
    EXPECT_EQ(writes[0].priority, P::control);
    EXPECT_EQ(writes[0].bytes, CommittedChannel::encodeReceipt(token));
    // The receipt's predicate follows both the scope and the channel.
    const auto predicate = writes[0].current;
    EXPECT_TRUE(predicate());
    current = false;
    EXPECT_FALSE(predicate());
    current = true;
    // The flag is true again here, so the final false can only come from the closed channel.
    channel->close();
    EXPECT_FALSE(predicate());
}

TEST_F(CommittedChannelTest, ScopedReceiveCompletesReceipts) {
    bool current = true;
    // The send was made without a scope; a receipt arriving through a scoped receive completes it
    // all the same.
    auto sent = pendingSend();
    run(channel->receive(CommittedChannel::encodeReceipt(tokenOfWrite(0)), scope(&current)));
    settle();
    expectSucceeded(sent);
}

TEST_F(CommittedChannelTest, ScopedReceiveRefusesWhatItCannotAdmit) {
    bool current = true;
    const auto message = CommittedChannel::encodeCommitted(newToken(), kData);
    // Without a scope both would reach the owner as plain bytes. With one, only committed messages
    // and receipts are admitted.
    for (const auto& bytes : {kData, BinaryCodec::frame(BinaryFrameType::applicationFrame, kData)}) {
        test::expectTaskError<FormatError>(channel->receive(bytes, scope(&current)), "Expected committed packet");
    }

    auto withoutGuardedWriter = fullOptions();
    withoutGuardedWriter.writeGuarded = nullptr;
    auto unguarded = makeChannel(std::move(withoutGuardedWriter));
    // Refused before the delivery, because the receipt could not be written under guard
    // afterwards; the owner must not get a message that cannot be confirmed.
    test::expectTaskError<OrderedWriteWithdrawn>(unguarded->receive(message, scope(&current)),
                                                 "Ordered write withdrawn");

    current = false;
    test::expectTaskError<OrderedWriteWithdrawn>(channel->receive(message, scope(&current)), "Ordered write withdrawn");
    // An ended scope refuses receipts as well, not only messages.
    test::expectTaskError<OrderedWriteWithdrawn>(
        channel->receive(CommittedChannel::encodeReceipt(newToken()), scope(&current)), "Ordered write withdrawn");

    EXPECT_TRUE(scopedDeliveries.empty());
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(writes.empty());
    EXPECT_FALSE(channel->isClosed());
}

TEST_F(CommittedChannelTest, ScopedReceiveWithdrawsTheReceiptWhenTheScopeEndsDuringDelivery) {
    struct Case {
        const char* name;
        bool closeChannel;
    };
    for (const auto& c : {Case{"scope retired", false}, Case{"channel closed", true}}) {
        SCOPED_TRACE(c.name);
        bool current = true;
        holdDeliveries = true;
        // The first case completes its gate, so the second needs a new one to hold its delivery.
        deliveryGate = SharedResult<void>();
        auto tested = makeChannel(fullOptions());
        auto received = start(tested->receive(CommittedChannel::encodeCommitted(newToken(), kData), scope(&current)));
        if (c.closeChannel) {
            tested->close();
        } else {
            current = false;
        }
        deliveryGate.complete();
        settle();
        // The same error for both causes. A receive without a scope reports "Link closed before
        // commit" when the channel closes during delivery.
        expectFailed<OrderedWriteWithdrawn>(received, "Ordered write withdrawn");
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(tested->isClosed(), c.closeChannel);
    }
    EXPECT_TRUE(failures.empty());
}

// Two channels, each fed by its end of an in-memory link, as the transport
// service wires a channel on top of a session.
class CommittedChannelOverLinkTest : public test::AsyncTest {
protected:
    // The channel follows the link and so is destroyed first, because its writer uses the link.
    // The callbacks keep references to the peer, so it must stay where it is once wired.
    struct Peer {
        std::unique_ptr<InMemoryFrameLink> link;
        std::unique_ptr<CommittedChannel> channel;
        std::vector<Bytes> delivered;
        // Kept because a signal handler cannot await them; tests check afterwards that none
        // failed.
        std::vector<SharedResult<void>> receives;
        std::vector<test::Outcome> failures;
    };

    CommittedChannelOverLinkTest() {
        auto [first, second] = InMemoryFrameLink::createPair();
        a.link = std::move(first);
        b.link = std::move(second);
        wire(a);
        wire(b);
    }

    void TearDown() override {
        a.channel.reset();
        b.channel.reset();
        test::AsyncTest::TearDown();
    }

    // Finishes at once, so the receipt for a message follows without waiting.
    static QCoro::Task<void> deliverTo(Peer& peer, Bytes bytes) {
        peer.delivered.push_back(std::move(bytes));
        co_return;
    }

    void wire(Peer& peer) {
        // No prioritized or guarded writer is set, so sends and receipts alike go through the
        // plain writer to the link.
        CommittedChannelOptions options;
        options.onFailure = [&peer](std::exception_ptr error) { peer.failures.push_back(outcomeOf(error)); };
        peer.channel = std::make_unique<CommittedChannel>(
            timers, [&peer](Bytes bytes) { return deliverTo(peer, std::move(bytes)); },
            [&peer](Bytes bytes) { return peer.link->write(std::move(bytes)); }, std::move(options));
        QObject::connect(peer.link.get(), &FrameLink::received, [&peer](const FrameLinkItem& item) {
            // Items other than bytes are skipped, and the channel may already be gone, since
            // TearDown() resets it before the link is destroyed.
            if (const auto* bytes = std::get_if<Bytes>(&item); bytes && peer.channel) {
                peer.receives.push_back(SharedResult<void>::fromTask(peer.channel->receive(*bytes)));
            }
        });
        QObject::connect(peer.link.get(), &FrameLink::ended, [&peer] {
            // The end of the link is treated as a close by the owner, so pending sends fail but
            // the failure handler stays silent.
            if (peer.channel) peer.channel->close();
        });
    }

    void expectReceivesSucceeded(const Peer& peer) {
        for (const auto& received : peer.receives) expectSucceeded(received);
    }

    Peer a;
    Peer b;
};

TEST_F(CommittedChannelOverLinkTest, MessagesAndReceiptsTravelBothWays) {
    auto fromA = start(a.channel->send(toBytes("from a"), true));
    auto fromB = start(b.channel->send(toBytes("from b"), true));
    auto plain = start(a.channel->send(toBytes("plain from a"), false));
    settle();
    expectSucceeded(fromA);
    expectSucceeded(fromB);
    expectSucceeded(plain);
    // Messages arrive in the order they were sent, whether or not they ask for a receipt.
    EXPECT_EQ(b.delivered, (std::vector<Bytes>{toBytes("from a"), toBytes("plain from a")}));
    EXPECT_EQ(a.delivered, std::vector<Bytes>{toBytes("from b")});
    expectReceivesSucceeded(a);
    expectReceivesSucceeded(b);
    EXPECT_EQ(a.channel->pendingReceiptCount(), 0u);
    EXPECT_EQ(b.channel->pendingReceiptCount(), 0u);
}

TEST_F(CommittedChannelOverLinkTest, LostReceiptsTimeTheSendOut) {
    // An empty list drops what B sends, its receipts included, while frames from A still arrive.
    b.link->setOutgoingHook([](FrameLinkItem) { return std::vector<FrameLinkItem>{}; });
    auto sent = start(a.channel->send(kData, true));
    // The message was delivered although its send is about to time out: a time-out does not prove
    // that the peer missed it.
    EXPECT_EQ(b.delivered, std::vector<Bytes>{kData});
    advance(90s);
    expectFailed<TimeoutError>(sent, "Committed delivery timed out");
    EXPECT_TRUE(a.channel->isClosed());
    EXPECT_EQ(a.failures, (std::vector{test::errorOutcome<TimeoutError>("Committed delivery timed out")}));
}

TEST_F(CommittedChannelOverLinkTest, ADuplicatedFrameIsDeliveredTwiceAndCompletesTheSendOnce) {
    // Each frame from A arrives twice, so B delivers twice and answers with two receipts. The
    // first completes the send; the second finds no pending token and is ignored.
    a.link->setOutgoingHook([](FrameLinkItem item) { return std::vector<FrameLinkItem>{item, item}; });
    auto sent = start(a.channel->send(kData, true));
    settle();
    expectSucceeded(sent);
    EXPECT_EQ(b.delivered, (std::vector<Bytes>{kData, kData}));
    expectReceivesSucceeded(a);
    expectReceivesSucceeded(b);
}

TEST_F(CommittedChannelOverLinkTest, TheLinkEndingClosesTheChannelsAndFailsPendingSends) {
    // With B's receipts dropped, the send is sure to be still pending when the link ends.
    b.link->setOutgoingHook([](FrameLinkItem) { return std::vector<FrameLinkItem>{}; });
    auto sent = start(a.channel->send(kData, true));
    // Closing B's end also ends A's, and each side's handler then closes its own channel.
    run(b.link->close());
    settle();
    expectFailed<StateError>(sent, "Link closed before commit");
    EXPECT_TRUE(a.channel->isClosed());
    EXPECT_TRUE(b.channel->isClosed());
    EXPECT_TRUE(a.failures.empty());
}

}  // namespace
}  // namespace ulvox
