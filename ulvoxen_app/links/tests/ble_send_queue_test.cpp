// The Bluetooth send queue on virtual time: pacing, priorities between
// frames, deduplication, expiry and guards, restarts after 30 seconds, the
// hung write, busy and idle notifications, and close.
#include "ulvoxen_app/links/ble/ble_send_queue.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/async_log.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The factor 13 is odd, so the byte pattern repeats only after 256 bytes, and a fragment put in
// the wrong place shows up in a comparison. Two seeds that differ give frames that differ in each
// byte, which keeps frames of equal size from being taken for duplicates. Seed 1 gives 1, 14, 27
// and so on, wrapping modulo 256.
Bytes queueTestFrame(std::size_t size, std::uint8_t seed) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 13);
    return frame;
}

// Options with the given members set, the others at their defaults.
template <typename Set>
BleSendOptions queueOptions(Set set) {
    BleSendOptions options;
    set(options);
    return options;
}

// One completed write: the virtual time at which it completed and the raw fragment, header
// included.
struct QueueWrite {
    microseconds at;
    Bytes fragment;
    // Reads the frame's sequence from header bytes 5 to 8, highest byte first, so 0, 0, 0, 9 gives
    // 9. The indices are not checked, so the fragment must hold at least nine bytes.
    std::uint32_t sequence() const {
        return static_cast<std::uint32_t>(fragment[5]) << 24 | static_cast<std::uint32_t>(fragment[6]) << 16 |
               static_cast<std::uint32_t>(fragment[7]) << 8 | fragment[8];
    }
};

class BleSendQueueTest : public test::AsyncTest {
protected:
    // Completing the hold lets a write that is still suspended in recordWrite come to its end. The
    // queue then goes before the base class is torn down, because it was built on the timers and
    // its hooks point into this fixture.
    void TearDown() override {
        if (hold) hold->complete();
        queue.reset();
        test::AsyncTest::TearDown();
    }

    // Tests that loop over cases call this again for each one. The queue is then replaced and its
    // sequences start at 1 again, while writes, pendingStates and timeouts carry on unless the
    // test clears them.
    void makeQueue(int bytesPerSecond = BleSendQueue::kBytesPerSecond) {
        BleSendQueueHooks hooks;
        // Member coroutines, not coroutine lambdas: a write still held when
        // the queue goes outlives the hook that started it.
        hooks.packetLength = [this] { return readPacketLength(); };
        hooks.write = [this](Bytes fragment) { return recordWrite(std::move(fragment)); };
        // Reads the fixture's nonce at the time of the call. The reassembler below is given the
        // same member, so both ends agree on it.
        hooks.openingNonce = [this] { return nonce; };
        hooks.now = [this] { return clock.now(); };
        hooks.onPendingChanged = [this] { pendingStates.push_back(queue->hasPending()); };
        hooks.onTimeout = [this] { ++timeouts; };
        queue = std::make_unique<BleSendQueue>(timers, std::move(hooks), bytesPerSecond);
    }

    QCoro::Task<int> readPacketLength() { co_return packetLength; }

    // Stands in for the radio. A fragment counts as written only once the hold, if there is one,
    // has completed, so a hung write leaves no entry in writes.
    QCoro::Task<void> recordWrite(Bytes fragment) {
        if (hold) {
            // The local copy stays alive across the suspension, even if the test resets or
            // replaces hold in the meantime.
            const SharedResult<void> held = *hold;
            co_await held;
        }
        writes.push_back(QueueWrite{stopwatch(), std::move(fragment)});
    }

    // Advances virtual time in steps until the result settles (or the limit).
    void runUntil(const SharedResult<void>& result, milliseconds limit = std::chrono::minutes(2)) {
        // Work that is due without any delay runs first, so a result that needs no time settles
        // before the clock moves.
        settle();
        // Timers fire at their own due times within each step.
        for (milliseconds spent{0}; !result.isFinished() && spent < limit; spent += milliseconds(50)) {
            advance(milliseconds(50));
        }
        // A fatal assertion leaves only this helper. The calling test goes on, so its later checks
        // may fail as well.
        ASSERT_TRUE(result.isFinished()) << "still pending after " << limit.count() << " ms";
    }

    // The frames the written fragments reassemble into, by sequence.
    std::map<std::uint32_t, Bytes> reassembled() {
        // The fragments go in exactly as written, frames interleaved or not. receive() yields a
        // frame only with the fragment that completes it, so an abandoned or partial frame has no
        // entry in the map.
        BleReassembler reassembler([this] { return clock.now(); });
        std::map<std::uint32_t, Bytes> frames;
        for (const auto& write : writes) {
            if (auto frame = reassembler.receive(write.fragment, nonce)) frames[write.sequence()] = frame->bytes;
        }
        return frames;
    }

    // Longest fragment in bytes, header included. The counts in these tests fit a header of 11
    // bytes: 185 leaves 174 for the frame, and 20 leaves 9.
    int packetLength = 185;
    std::uint32_t nonce = 0x0a0b0c0d;
    ProtocolClock clock = makeProtocolClock(timers);
    // Elapsed virtual time, used to stamp the writes. Only differences between two stamps are
    // compared.
    ProtocolClock::ElapsedSource stopwatch = timers.elapsedSources()();
    std::optional<SharedResult<void>> hold;
    std::vector<QueueWrite> writes;
    // The value of hasPending() at each notification, so both the number and the direction of the
    // changes can be checked.
    std::vector<bool> pendingStates;
    int timeouts = 0;
    // Declared last and so destroyed first, before the members its hooks read and write.
    std::unique_ptr<BleSendQueue> queue;
};

TEST_F(BleSendQueueTest, PacesFragmentsTo8192BytesPerSecond) {
    makeQueue();
    const Bytes frame = queueTestFrame(1200, 1);
    const auto sent = queue->send(frame);
    runUntil(sent);
    EXPECT_FALSE(sent.isFailed());
    // At 174 bytes of frame per fragment, 1200 bytes need six full fragments and a seventh with
    // the last 156. Each of the six gaps therefore follows a full 185-byte write, and one pair of
    // bounds fits them all.
    ASSERT_EQ(writes.size(), 7u);
    // 185 bytes take 185 / 8192 s = 22583 µs, waited in whole milliseconds.
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const auto gap = writes[i].at - writes[i - 1].at;
        EXPECT_GE(gap, microseconds(22583)) << "fragment " << i;
        EXPECT_LE(gap, microseconds(23000)) << "fragment " << i;
    }
    EXPECT_EQ(reassembled(), (std::map<std::uint32_t, Bytes>{{1, frame}}));
}

// Priority is decided between fragments, not between frames: a frame sent with default options
// goes ahead of a bulk frame that is already partly written, and the bulk frame then continues
// where it stopped.
TEST_F(BleSendQueueTest, MessageFrameOvertakesAHalfWrittenMediaFrame) {
    makeQueue();
    const Bytes media = queueTestFrame(2000, 2);
    const Bytes message = queueTestFrame(300, 3);
    const auto mediaSent = queue->send(media, queueOptions([&](BleSendOptions& o) { o.bulk = true; }));
    settle();
    while (writes.size() < 3) advance(milliseconds(1));
    // Sent only after three media fragments are out, so the media frame is certain to be under
    // way.
    const auto messageSent = queue->send(message);
    runUntil(mediaSent);
    // Waiting for the media frame is enough, since the message's fragments all go out before the
    // media's last one.
    ASSERT_TRUE(messageSent.isFinished());
    std::vector<std::uint32_t> order;
    for (const auto& write : writes) order.push_back(write.sequence());
    // Three media fragments, the message's two, then the media's other nine.
    std::vector<std::uint32_t> expected{1, 1, 1, 2, 2};
    // 2000 bytes at 174 per fragment make 12 fragments, and three were written before the message
    // came.
    expected.insert(expected.end(), 9, 1);
    EXPECT_EQ(order, expected);
    // Both frames come out whole although their fragments were mixed, because the sequence tells
    // them apart.
    EXPECT_EQ(reassembled(), (std::map<std::uint32_t, Bytes>{{1, media}, {2, message}}));
}

// A send that matches a pending frame gets that frame's result instead of a second transmission.
// Without an id the match rests on the content and the kind; with an id, the id decides.
TEST_F(BleSendQueueTest, SameFrameWhilePendingIsWrittenOnce) {
    makeQueue();
    const Bytes frame = queueTestFrame(100, 4);
    const auto first = queue->send(frame);
    const auto again =
        queue->send(frame, queueOptions([&](BleSendOptions& o) { o.priority = TransmissionPriority::emergency; }));
    // A different priority does not make it a different frame.
    EXPECT_TRUE(again.sameAs(first));
    // Another kind is another frame, and so is another id.
    const auto hello = queue->send(frame, queueOptions([&](BleSendOptions& o) { o.kind = 1; }));
    const auto byId = queue->send(frame, queueOptions([&](BleSendOptions& o) { o.id = std::string("envelope-1"); }));
    // Other bytes and another size, but the same id, so it still joins the pending frame.
    const auto byIdAgain =
        queue->send(queueTestFrame(50, 9), queueOptions([&](BleSendOptions& o) { o.id = std::string("envelope-1"); }));
    EXPECT_FALSE(hello.sameAs(first));
    EXPECT_TRUE(byIdAgain.sameAs(byId));
    runUntil(first);
    runUntil(hello);
    runUntil(byId);
    // Five sends lead to three frames, and 100 bytes fit into one fragment each.
    EXPECT_EQ(writes.size(), 3u);
    // Once finished, the same frame is written again.
    const auto later = queue->send(frame);
    EXPECT_FALSE(later.sameAs(first));
    runUntil(later);
    EXPECT_EQ(writes.size(), 4u);
}

// Each case sends a 200-byte frame whose options decide its fate before the first fragment. An
// invalid frame normally completes without an error; one that also has a current guard fails, so
// its sender learns that it was not written.
TEST_F(BleSendQueueTest, ExpiryGuardsAndPreparedFrames) {
    struct Case {
        const char* name;
        BleSendOptions options;
        // Empty: completes quietly.
        std::string error;
        // The 200 bytes would take two fragments, so a count of 1 in the last case shows that the
        // 20 prepared bytes were written instead.
        std::size_t writes;
    };
    const auto never = [] { return false; };
    const auto always = [] { return true; };
    // The frame passed to send() sets the upper limit for prepare: 201 bytes against 200 is
    // refused, while 20 bytes pass.
    const Case cases[] = {
        {"invalid before start", queueOptions([&](BleSendOptions& o) { o.valid = never; }), "", 0},
        {"guarded and invalid before start", queueOptions([&](BleSendOptions& o) {
             o.current = always;
             o.valid = never;
         }),
         kGuardedBleFrameExpired, 0},
        {"guard retired", queueOptions([&](BleSendOptions& o) { o.current = never; }), kBleWriteScopeRetired, 0},
        {"prepared to nothing",
         queueOptions([&](BleSendOptions& o) { o.prepare = [] { return std::optional<Bytes>(); }; }), "", 0},
        {"prepared beyond its reservation",
         queueOptions([&](BleSendOptions& o) { o.prepare = [] { return std::optional<Bytes>(Bytes(201, 1)); }; }),
         kPreparedBleFrameExceedsReservation, 0},
        {"prepared shorter",
         queueOptions([&](BleSendOptions& o) { o.prepare = [] { return std::optional<Bytes>(Bytes(20, 1)); }; }), "",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list belongs to the fixture and would otherwise still hold the fragments of the case
        // before.
        writes.clear();
        makeQueue();
        const auto sent = queue->send(queueTestFrame(200, 5), c.options);
        runUntil(sent);
        if (c.error.empty()) {
            EXPECT_FALSE(sent.isFailed()) << describeException(sent.error());
        } else {
            // value() rethrows the stored error, which lets the type and the message be checked
            // together.
            test::expectError<StateError>([&] { sent.value(); }, c.error);
        }
        EXPECT_EQ(writes.size(), c.writes);
    }
}

// Once a guarded frame has begun, losing its validity does not cut it short: all three fragments
// of the 400 bytes go out, and only then does the result fail.
TEST_F(BleSendQueueTest, GuardedFrameThatTurnsInvalidWhileWrittenFailsAtItsEnd) {
    makeQueue();
    bool valid = true;
    const auto sent = queue->send(queueTestFrame(400, 6), queueOptions([&](BleSendOptions& o) {
                                      o.current = [] { return true; };
                                      // Captured by reference, so the queue sees the change made
                                      // below while the frame is being written.
                                      o.valid = [&valid] { return valid; };
                                  }));
    // Lets the frame start while it is still valid. Turned invalid before its start, it would fail
    // with nothing written, as in the table of the test above.
    settle();
    valid = false;
    runUntil(sent);
    test::expectError<StateError>([&] { sent.value(); }, kGuardedBleFrameExpired);
    EXPECT_EQ(writes.size(), 3u);
}

TEST_F(BleSendQueueTest, FrameOnTheAirFor30SecondsRestartsOrExpires) {
    // 20-byte fragments at 40 bytes per second: one every half second. A
    // media frame of 40 fragments starts, then 70 emergency fragments hold
    // it back for 35 seconds.
    packetLength = 20;
    // Both rounds run the same traffic. They differ only in what valid returns once the 30 seconds
    // are over.
    for (const bool stillValid : {true, false}) {
        SCOPED_TRACE(stillValid ? "valid: restarted" : "invalid: expired");
        writes.clear();
        makeQueue(40);
        bool valid = true;
        // 9 bytes of frame fit into each 20-byte fragment, so 360 bytes make 40 fragments.
        const Bytes media = queueTestFrame(360, 7);
        const auto sent = queue->send(media, queueOptions([&](BleSendOptions& o) {
                                          o.bulk = true;
                                          o.valid = [&valid] { return valid; };
                                      }));
        settle();
        // One media fragment must be out before the emergency frames arrive, or the media frame
        // would not yet be on the air.
        ASSERT_EQ(writes.size(), 1u);
        for (std::uint8_t i = 0; i < 7; ++i) {
            // Each frame has its own seed, since equal frames would be merged into one while
            // pending. Seven frames of 90 bytes make ten fragments each, 70 in all.
            queue->send(queueTestFrame(90, static_cast<std::uint8_t>(20 + i)),
                        queueOptions([](BleSendOptions& o) { o.priority = TransmissionPriority::emergency; }));
        }
        advance(std::chrono::seconds(10));
        // Changed after the media frame has started and well before its 30 seconds are up, so the
        // new value counts when the queue decides between restart and expiry.
        valid = stillValid;
        runUntil(sent, std::chrono::minutes(5));
        EXPECT_FALSE(sent.isFailed());
        // The media frame has sequence 1, the seven emergency frames have 2 to 8, and a restarted
        // media frame gets 9.
        const auto mediaWrites = std::count_if(writes.begin(), writes.end(), [](const QueueWrite& write) {
            return write.sequence() == 1 || write.sequence() == 9;
        });
        if (stillValid) {
            // Cut again, under a new sequence, from its first fragment.
            EXPECT_EQ(queue->framesStarted(), 9u);
            // The one fragment from before the wait and all 40 of the second attempt.
            EXPECT_EQ(mediaWrites, 41);
            const auto restarted = std::find_if(writes.begin(), writes.end(),
                                                [](const QueueWrite& write) { return write.sequence() == 9; });
            ASSERT_NE(restarted, writes.end());
            EXPECT_GE(restarted->at - writes.front().at, std::chrono::seconds(30));
            EXPECT_EQ(reassembled()[9], media);
        } else {
            // The media frame and the seven emergency frames. The expired frame is not cut again,
            // and without a current guard it completes without an error.
            EXPECT_EQ(queue->framesStarted(), 8u);
            EXPECT_EQ(mediaWrites, 1);
        }
    }
}

// One write that never returns ends the whole queue. The second frame fails with the same error
// although none of its fragments was ever handed to the radio.
TEST_F(BleSendQueueTest, HungWriteFailsEveryPendingFrameAfter10Seconds) {
    makeQueue();
    // A result that nobody completes during the test, so the first write stays suspended until
    // TearDown.
    hold = SharedResult<void>();
    const auto first = queue->send(queueTestFrame(100, 8));
    const auto second = queue->send(queueTestFrame(100, 9), queueOptions([&](BleSendOptions& o) { o.bulk = true; }));
    settle();
    // One millisecond short of the limit nothing may have failed yet. The next millisecond makes
    // it exactly 10 seconds.
    advance(milliseconds(9999));
    EXPECT_FALSE(first.isFinished());
    advance(milliseconds(1));
    settle();
    for (const auto* result : {&first, &second}) {
        ASSERT_TRUE(result->isFinished());
        test::expectError<TimeoutError>([&] { result->value(); }, kBleWriteTimedOut);
    }
    // The timeout is told once for the queue, not once for each frame that failed.
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(queue->isClosed());
    EXPECT_FALSE(queue->hasPending());
    const auto later = queue->send(queueTestFrame(10, 1));
    // A send after the closing returns a result that has already failed, so no time needs to pass
    // here.
    test::expectError<StateError>([&] { later.value(); }, kBleLinkClosed);
}

TEST_F(BleSendQueueTest, TellsBusyAndIdleExactlyAtTheTransitions) {
    makeQueue();
    const auto a = queue->send(queueTestFrame(100, 1));
    const auto b = queue->send(queueTestFrame(100, 2));
    // Told within the first send() itself, as nothing has run in between. The second send adds no
    // entry because the queue was already busy.
    EXPECT_EQ(pendingStates, (std::vector<bool>{true}));
    runUntil(a);
    runUntil(b);
    EXPECT_EQ(pendingStates, (std::vector<bool>{true, false}));
    const auto c = queue->send(queueTestFrame(100, 3));
    queue->close();
    queue->close();
    // The first close() fails the pending frame and reports idle; the second finds nothing to
    // change and stays silent.
    EXPECT_EQ(pendingStates, (std::vector<bool>{true, false, true, false}));
    test::expectError<StateError>([&] { c.value(); }, kBleLinkClosed);
    EXPECT_FALSE(queue->hasPending());
}

// The smallest and largest refused sizes, 0 and one byte above the maximum. The result has failed
// by the time send() returns, and the queue never reports itself busy.
TEST_F(BleSendQueueTest, RefusesFrameSizesOutsideTheFormat) {
    makeQueue();
    for (const std::size_t size : {std::size_t{0}, BleFraming::kMaximumFrameSize + 1}) {
        const auto sent = queue->send(Bytes(size, 1));
        test::expectError<ArgumentError>([&] { sent.value(); }, kInvalidBleFrameSize);
    }
    EXPECT_TRUE(pendingStates.empty());
}

}  // namespace
}  // namespace ulvox
