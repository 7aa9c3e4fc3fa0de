// The Nearby session channel: fragment sizes, the receiving checks and
// window, ordered delivery after reordering and repeats, the write chain's
// failures, and a secure session running over two channels back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"
#include "ulvoxen_app/links/nearby/nearby_session_channel.h"

namespace ulvox {
namespace {

// Checks the channel that cuts frames into numbered fragments and puts them together again. Most
// tests run one channel with a recorded send callback, feed receive() by hand and compare the
// result with fragments built by NearbyFragments or, for malformed headers, byte by byte. Frames
// are filled with a pattern that depends on position, so that lost, swapped or repeated pieces
// show up. The last part wires two channels to each other through the event loop and runs secure
// sessions over them, from start and consent to closing.
Bytes nearbyTestFrame(std::size_t size, std::uint8_t seed) {
    Bytes frame(size);
    // The term i / 251 keeps the pattern from repeating every 256 bytes. With seed 3, byte 0 is 3
    // and byte 24000, the first of the second fragment, is (3 + 168000 + 95) mod 256 = 162, so
    // swapped fragments would differ.
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return frame;
}

// Writes a header without checking it, so tests can build what the sender would not: a count of 0,
// an index past the end or another magic.
Bytes rawFragment(std::uint32_t sequence, std::uint16_t index, std::uint16_t count, std::size_t payload,
                  std::uint8_t fill = 0x5a, const char* magic = "NSC1") {
    Bytes out(NearbyFragments::kHeaderSize + payload, fill);
    std::copy(magic, magic + 4, out.begin());
    // The header takes 12 bytes: four of magic, four of sequence, two of index and two of count,
    // high byte first. Sequence 258 is written as 0, 0, 1, 2.
    out[4] = static_cast<std::uint8_t>(sequence >> 24);
    out[5] = static_cast<std::uint8_t>(sequence >> 16);
    out[6] = static_cast<std::uint8_t>(sequence >> 8);
    out[7] = static_cast<std::uint8_t>(sequence);
    out[8] = static_cast<std::uint8_t>(index >> 8);
    out[9] = static_cast<std::uint8_t>(index);
    out[10] = static_cast<std::uint8_t>(count >> 8);
    out[11] = static_cast<std::uint8_t>(count);
    return out;
}

// One channel whose sent fragments are recorded, and whose send can be held
// or made to fail; the frames it delivers are recorded too.
class NearbyChannelTest : public test::AsyncTest {
protected:
    NearbyChannelTest() {
        // The first callback stands for closing the endpoint and the second for sending one
        // fragment. Both write to members, so tests can change the behaviour of a channel that
        // already exists.
        channel = std::make_unique<NearbySessionChannel>(
            [this]() -> QCoro::Task<void> {
                ++endpointCloses;
                co_return;
            },
            [this](Bytes fragment) -> QCoro::Task<void> {
                if (sendHold) {
                    // Waits on its own copy, because a test may reset sendHold while this send is
                    // suspended. The copies share one result, so completing the member wakes the
                    // waiting send.
                    const auto hold = *sendHold;
                    co_await hold;
                }
                // Read after the hold and once for each fragment, so a change of the flag takes
                // effect from the next send on.
                if (failSends) throw StateError("Nearby requires Android");
                sent.push_back(std::move(fragment));
            });
    }

    void listen() {
        QObject::connect(channel.get(), &FrameLink::received, [this](const FrameLinkItem& item) {
            delivered.push_back(std::get<Bytes>(item));
        });
        // Frames completed before anyone listened come through the event loop, so they are in the
        // list when this returns.
        settle();
    }

    std::unique_ptr<NearbySessionChannel> channel;
    std::vector<Bytes> sent;
    std::vector<Bytes> delivered;
    std::optional<SharedResult<void>> sendHold;
    bool failSends = false;
    int endpointCloses = 0;
};

TEST_F(NearbyChannelTest, FramesAreCutIntoFragmentsOfAtMost24000Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> fragments;
    };
    // Sizes on the wire include the 12 header bytes: 65536 is cut into 24000, 24000 and 17536,
    // which gives 24012, 24012 and 17548. One byte over a full fragment costs a second one of 13.
    const std::vector<Case> cases = {
        {1, {13}},
        {24000, {24012}},
        {24001, {24012, 13}},
        {65536, {24012, 24012, 17548}},
    };
    // Follows the channel's own counter: each frame uses one sequence number, however many
    // fragments it has.
    std::uint32_t sequence = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.size);
        sent.clear();
        const Bytes frame = nearbyTestFrame(each.size, 3);
        run(channel->write(frame));
        ASSERT_EQ(sent.size(), each.fragments.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].size(), each.fragments[i]);
            EXPECT_EQ(sent[i], NearbyFragments::fragment(sequence, frame, static_cast<std::uint16_t>(i)));
        }
        ++sequence;
    }
    // Too long, and empty: neither sends anything nor uses a sequence number.
    sent.clear();
    // 65536 bytes is the longest frame, so 65537 fails. An empty frame, in contrast, succeeds and
    // simply sends nothing.
    test::expectTaskError<StateError>(channel->write(Bytes(65537, 1)), "Closed or oversized Nearby session");
    run(channel->write(Bytes{}));
    EXPECT_TRUE(sent.empty());
    run(channel->write(toBytes("next")));
    ASSERT_EQ(sent.size(), 1u);
    // Still expects sequence 4, right after the four frames of the table, which proves that the
    // two writes above used none.
    EXPECT_EQ(sent[0], NearbyFragments::fragment(sequence, toBytes("next"), 0));
}

TEST_F(NearbyChannelTest, ReceivedFragmentsAreCheckedAndJoinedInOrder) {
    const Bytes big = nearbyTestFrame(65536, 9);
    const Bytes second = nearbyTestFrame(30000, 4);
    auto piece = [](std::uint32_t sequence, const Bytes& frame, std::uint16_t index) {
        return NearbyFragments::fragment(sequence, frame, index);
    };
    // The first `length` payload bytes of a fragment, header unchanged.
    auto cut = [](Bytes fragment, std::size_t length) {
        fragment.resize(NearbyFragments::kHeaderSize + length);
        return fragment;
    };
    auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // An empty error text means that the fragment must be accepted, even if it is then ignored.
    struct Step {
        Bytes fragment;
        std::string error;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<Bytes> delivered;
    };
    // The next sequence awaited and the seven after it fit the window: at 0, sequence 7 is kept
    // and 8 is refused. A repeat of a delivered frame is dropped before its count is compared, so
    // a count of 2 instead of 1 does no harm, whereas for a pending frame another count or other
    // bytes is a conflict. Three full fragments make 72000 bytes, over the limit of 65536, and
    // fail when the third arrives.
    const std::vector<Case> cases = {
        {"header only", {{Bytes(rawFragment(0, 0, 1, 0)), "Invalid Nearby session fragment"}}, {}},
        {"one byte too long", {{rawFragment(0, 0, 1, 24001), "Invalid Nearby session fragment"}}, {}},
        {"other magic", {{rawFragment(0, 0, 1, 5, 1, "NSC2"), "Invalid Nearby session sequence"}}, {}},
        {"count 0", {{rawFragment(0, 0, 0, 5), "Invalid Nearby session sequence"}}, {}},
        {"count 4", {{rawFragment(0, 0, 4, 5), "Invalid Nearby session sequence"}}, {}},
        {"index equal to count", {{rawFragment(0, 2, 2, 5), "Invalid Nearby session sequence"}}, {}},
        {"any order within a frame", {{piece(0, big, 2), ""}, {piece(0, big, 0), ""}, {piece(0, big, 1), ""}}, {big}},
        {"a later frame waits for the earlier one",
         {{piece(1, toBytes("b"), 0), ""}, {piece(0, second, 1), ""}, {piece(0, second, 0), ""}},
         {second, toBytes("b")}},
        {"sequence 7 ahead is buffered, 8 is refused",
         {{piece(7, toBytes("h"), 0), ""}, {piece(8, toBytes("i"), 0), "Invalid Nearby session sequence"}},
         {}},
        {"repeat of a delivered frame is ignored",
         {{piece(0, toBytes("a"), 0), ""}, {rawFragment(0, 0, 2, 3), ""}, {piece(1, toBytes("b"), 0), ""}},
         {toBytes("a"), toBytes("b")}},
        {"identical repeat of a pending fragment is taken",
         {{piece(0, second, 0), ""}, {piece(0, second, 0), ""}, {piece(0, second, 1), ""}},
         {second}},
        {"same index with other bytes",
         {{piece(0, second, 0), ""}, {piece(0, nearbyTestFrame(30000, 5), 0), "Conflicting Nearby fragment bytes"}},
         {}},
        {"same index with only the start of its bytes",
         {{piece(0, second, 0), ""}, {cut(piece(0, second, 0), 100), "Conflicting Nearby fragment bytes"}},
         {}},
        {"short fragments before the last, backwards, join without gaps",
         {{rawFragment(0, 2, 3, 4, 3), ""}, {rawFragment(0, 1, 3, 6, 2), ""}, {rawFragment(0, 0, 3, 5, 1), ""}},
         {joined({Bytes(5, 1), Bytes(6, 2), Bytes(4, 3)})}},
        {"same sequence with another count",
         {{piece(0, second, 0), ""}, {rawFragment(0, 2, 3, 10), "Conflicting Nearby session fragments"}},
         {}},
        {"three full fragments pass the frame limit",
         {{rawFragment(0, 0, 3, 24000), ""},
          {rawFragment(0, 1, 3, 24000), ""},
          {rawFragment(0, 2, 3, 24000), "Nearby session frame too large"}},
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        delivered.clear();
        // A new channel for each case, so the receiver starts at sequence 0 with nothing pending.
        channel = std::make_unique<NearbySessionChannel>([]() -> QCoro::Task<void> { co_return; },
                                                         [](Bytes) -> QCoro::Task<void> { co_return; });
        listen();
        for (const auto& step : each.steps) {
            if (step.error.empty()) {
                channel->receive(step.fragment);
            } else {
                // The checks run inside receive(), so a bad fragment throws to its caller at once.
                test::expectError<FormatError>([&] { channel->receive(step.fragment); }, step.error);
            }
        }
        // Compared without settling: with a listener attached and no pause, receive() delivers
        // before it returns.
        EXPECT_EQ(delivered, each.delivered);
    }
}

// A finished frame is kept, not dropped, while there is nobody to take it, and the order is the
// same once it is delivered.
TEST_F(NearbyChannelTest, CompleteFramesWaitForAListenerAndWhilePaused) {
    channel->receive(NearbyFragments::fragment(0, toBytes("early"), 0));
    settle();
    listen();
    EXPECT_EQ(delivered, std::vector<Bytes>{toBytes("early")});

    channel->pause();
    channel->receive(NearbyFragments::fragment(1, toBytes("held"), 0));
    EXPECT_EQ(delivered.size(), 1u);
    channel->resume();
    // Resuming delivers from the event loop, not inside the call.
    EXPECT_EQ(delivered.size(), 1u);
    settle();
    EXPECT_EQ(delivered, (std::vector<Bytes>{toBytes("early"), toBytes("held")}));
}

TEST_F(NearbyChannelTest, AuthorizationEndingBetweenFragmentsLeavesOneSent) {
    int asked = 0;
    // Answers yes to the first question and no to the second. It is asked before each fragment, so
    // of the three fragments of a 50000-byte frame the first goes out and the second is refused.
    auto current = [&] { return ++asked < 2; };
    test::expectTaskError<StateError>(channel->writeBinary(nearbyTestFrame(50000, 1), current),
                                      "Nearby send authorization ended");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24012u);
    // The next frame takes the next sequence number; the receiver drops the
    // half frame only with the endpoint.
    run(channel->write(toBytes("x")));
    // The abandoned frame keeps sequence 0. Using the number again would mix new bytes with the
    // fragment the receiver already holds.
    EXPECT_EQ(sent.back(), NearbyFragments::fragment(1, toBytes("x"), 0));
}

TEST_F(NearbyChannelTest, FailedSendEndsItsWriteOnlyAndWritesStayInOrder) {
    failSends = true;
    // The failed write sends nothing but still uses up sequence 0, which is why the frames below
    // carry 1 and 2.
    test::expectTaskError<StateError>(channel->write(nearbyTestFrame(30000, 1)), "Nearby requires Android");
    failSends = false;
    sendHold = SharedResult<void>();
    // Both writes are started before either can finish. The second has to wait for the first, or
    // their fragments could leave in the wrong order.
    auto first = test::captureOutcome(channel->write(toBytes("first")));
    auto second = test::captureOutcome(channel->write(toBytes("second")));
    settle();
    EXPECT_TRUE(sent.empty());
    sendHold->complete();
    // The first send waits on its own copy and was completed above; with the member empty, later
    // sends do not wait.
    sendHold.reset();
    EXPECT_EQ(run(std::move(first)), test::Outcome{});
    EXPECT_EQ(run(std::move(second)), test::Outcome{});
    EXPECT_EQ(sent, (std::vector<Bytes>{NearbyFragments::fragment(1, toBytes("first"), 0),
                                        NearbyFragments::fragment(2, toBytes("second"), 0)}));
}

TEST_F(NearbyChannelTest, CloseEndsTheStreamOnceAndRetiresWhatCame) {
    listen();
    bool ended = false;
    QObject::connect(channel.get(), &FrameLink::ended, [&] { ended = true; });
    sendHold = SharedResult<void>();
    // 30000 bytes make two fragments, and the hold stops the write at the first. That leaves one
    // frame under way and one queued behind it when the channel closes.
    auto during = test::captureOutcome(channel->write(nearbyTestFrame(30000, 2)));
    auto queued = test::captureOutcome(channel->write(toBytes("after close")));
    settle();
    // The first of two fragments, so the receiver holds half a frame at the time of closing.
    channel->receive(NearbyFragments::fragment(0, nearbyTestFrame(30000, 6), 0));

    run(channel->close());
    // Closing twice is allowed, and the endpoint is still closed just once.
    run(channel->close());
    EXPECT_EQ(endpointCloses, 1);
    settle();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(channel->isReady());
    // This would complete the half frame, and the three bytes after it are too short even for a
    // header. After closing, both are ignored without an error, so late arrivals do not trouble
    // the caller.
    channel->receive(NearbyFragments::fragment(0, nearbyTestFrame(30000, 6), 1));
    channel->receive(Bytes(3, 0));
    EXPECT_TRUE(delivered.empty());

    // The frame under way finishes; the one queued behind it fails.
    sendHold->complete();
    // The hold is completed but stays set, so the second fragment passes it at once. The queued
    // write looks at the state only when its turn comes and finds the channel closed.
    EXPECT_EQ(run(std::move(during)), test::Outcome{});
    EXPECT_EQ(run(std::move(queued)), test::errorOutcome<StateError>("Closed or oversized Nearby session"));
    // Two fragments, both from the frame that was under way.
    EXPECT_EQ(sent.size(), 2u);
    test::expectTaskError<StateError>(channel->ready(), "Frame link closed");
}

TEST_F(NearbyChannelTest, RandomFramesReorderedAndRepeatedArriveOnceIntactInOrder) {
    // Fixed seeds, so the sizes drawn are the same on each run.
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        sent.clear();
        delivered.clear();
        channel = std::make_unique<NearbySessionChannel>([]() -> QCoro::Task<void> { co_return; },
                                                         [this](Bytes fragment) -> QCoro::Task<void> {
                                                             sent.push_back(std::move(fragment));
                                                             co_return;
                                                         });
        // Sending and receiving are kept apart: channel only produces the fragments, and this
        // receiver gets them in an order the test chooses.
        NearbySessionChannel receiver([]() -> QCoro::Task<void> { co_return; },
                                      [](Bytes) -> QCoro::Task<void> { co_return; });
        QObject::connect(&receiver, &FrameLink::received,
                         [this](const FrameLinkItem& item) { delivered.push_back(std::get<Bytes>(item)); });
        std::vector<Bytes> frames;
        // Fragments grouped by frame, in sequence order.
        std::vector<std::vector<Bytes>> byFrame;
        // Sizes at and next to multiples of 24000, where the number of fragments changes, and both
        // ends of the allowed range.
        const std::vector<std::size_t> edges = {1, 23999, 24000, 24001, 48000, 48001, 65536};
        for (int i = 0; i < 60; ++i) {
            // Each fourth frame takes an edge size, 15 of the 60; the others are drawn from 1 to
            // 65536.
            const std::size_t size = i % 4 == 0 ? edges[random() % edges.size()] : 1 + random() % 65536;
            frames.push_back(nearbyTestFrame(size, static_cast<std::uint8_t>(random())));
            const std::size_t before = sent.size();
            run(channel->write(frames.back()));
            // Takes the fragments the last write added, from the size noted before it to the end.
            byFrame.emplace_back(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
        }
        std::size_t next = 0;
        while (next < byFrame.size()) {
            // A batch of at most eight frames starting at the receiver's next
            // sequence stays inside its window in any order.
            const std::size_t batch = std::min<std::size_t>(1 + random() % 8, byFrame.size() - next);
            std::vector<Bytes> arriving;
            for (std::size_t f = next; f < next + batch; ++f) {
                for (const auto& fragment : byFrame[f]) {
                    arriving.push_back(fragment);
                    // About a third of the fragments arrive twice, and after the shuffle the copy
                    // may come before or after its frame is complete.
                    if (random() % 3 == 0) arriving.push_back(fragment);
                }
            }
            // A straggler from a frame already delivered: it lies behind the window and must be
            // ignored, not refused.
            if (next > 0 && random() % 2 == 0) arriving.push_back(byFrame[next - 1].front());
            std::shuffle(arriving.begin(), arriving.end(), random);
            for (const auto& fragment : arriving) receiver.receive(fragment);
            next += batch;
            // With all fragments of the batch in, the whole batch must be out. It is asserted
            // because the next batch relies on the window having moved on.
            ASSERT_EQ(delivered.size(), next);
        }
        EXPECT_EQ(delivered, frames);
        EXPECT_EQ(receiver.isReady(), true);
    }
}

// A secure session over two channels wired back to back, as two devices'
// transport services would run it over one Nearby connection.
class NearbyChannelSessionTest : public test::SessionTest {
protected:
    NearbyChannelSessionTest() {
        // Each channel is given the other's pointer by reference. bobChannel is still null here,
        // which is fine because the callbacks read it when they run, not when they are made.
        aliceChannel = makeChannel(bobChannel);
        bobChannel = makeChannel(aliceChannel);
    }

    std::unique_ptr<NearbySessionChannel> makeChannel(std::unique_ptr<NearbySessionChannel>& peer) {
        return std::make_unique<NearbySessionChannel>(
            [&peer]() -> QCoro::Task<void> {
                // The peer's platform reports the disconnection.
                QPointer<NearbySessionChannel> target = peer.get();
                // Queued, so the peer closes from the event loop and not inside this channel's
                // close(). The peer's close reports back in the same way, and it ends there
                // because a channel closes its endpoint once.
                QMetaObject::invokeMethod(
                    target, [target] { if (target) (void)target->close(); }, Qt::QueuedConnection);
                co_return;
            },
            [&peer](Bytes fragment) -> QCoro::Task<void> {
                // A QPointer turns null when its object is destroyed, so a fragment that outlives
                // the peer is dropped.
                QPointer<NearbySessionChannel> target = peer.get();
                // Events posted to one object run in the order they were posted, so fragments
                // arrive in the order sent, and the receiver's reply does not run inside the
                // sender's call.
                QMetaObject::invokeMethod(
                    target, [target, fragment = std::move(fragment)] { if (target) target->receive(fragment); },
                    Qt::QueuedConnection);
                co_return;
            });
    }

    test::TestDevice alice{"Alice"};
    test::TestDevice bob{"Bob"};
    std::unique_ptr<NearbySessionChannel> aliceChannel;
    std::unique_ptr<NearbySessionChannel> bobChannel;
};

TEST_F(NearbyChannelSessionTest, SessionConnectsAndExchangesDataOverTwoChannels) {
    auto a = makeSession(alice, *aliceChannel, true);
    auto b = makeSession(bob, *bobChannel, false);
    test::SessionLog aLog(*a);
    test::SessionLog bLog(*b);
    run(a->start());
    run(b->start());
    // The sessions talk through queued calls, so their exchange goes on only while the event loop
    // runs; without this there would be no code yet.
    settle();
    ASSERT_TRUE(a->readyCode().has_value());
    EXPECT_EQ(a->readyCode(), b->readyCode());
    // Both sides have to consent before either state is checked; equal codes alone are not taken
    // as connected.
    run(a->consent());
    run(b->consent());
    settle();
    ASSERT_EQ(a->state(), SessionState::connected);
    ASSERT_EQ(b->state(), SessionState::connected);

    // The largest packet a session takes, so the channel must also carry whatever the session adds
    // to it.
    const Bytes large = nearbyTestFrame(SecureSession::kMaxPacketSize, 8);
    run(a->send(large));
    run(b->send(toBytes("hello Alice")));
    settle();
    EXPECT_EQ(bLog.packets, std::vector<Bytes>{large});
    EXPECT_EQ(aLog.packets, std::vector<Bytes>{toBytes("hello Alice")});

    run(a->close().wait({}));
    // Gives the closing time to cross to Bob, whose session and channel must end without a call of
    // their own.
    settle();
    EXPECT_EQ(b->state(), SessionState::closed);
    EXPECT_TRUE(aliceChannel->isClosed());
    EXPECT_TRUE(bobChannel->isClosed());
}

}  // namespace
}  // namespace ulvox
