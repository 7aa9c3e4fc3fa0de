/*
 * Runs two BitchatNoisePeer objects against each other in memory and checks handshakes, takeover,
 * renewal, time limits and retirement. What a side writes lands in its own queue, and it crosses
 * only when a test calls deliver, so the test decides the order of messages and can hold one back.
 * Both peers and their budgets read a single clock value that scenarios step by hand to land
 * exactly on a limit. A restart is simulated by closing a peer and making a new one with the same
 * keys and budget.
 */
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_transport/bitchat/tests/fake_noise_key_source.h"

namespace ulvox::bitchat {
namespace {

using namespace std::chrono_literals;
using ::ulvox::test::expectError;

// One runtime's side of a pair: its persona, budget, link and the messages
// its peer wrote, all on the pair's virtual clock.
struct PeerSide {
    std::shared_ptr<FakeNoiseKeySource> keys;
    std::shared_ptr<BitchatNoiseBudget> budget;
    std::shared_ptr<BitchatNoisePeer> peer;
    std::deque<Bytes> written;
    // Read by the input test at the moment it is asked, so setting it to false in the middle of a
    // handshake acts as a lost link.
    bool link = true;
    // This lambda and the next capture this, so a PeerSide must stay where it was built; a copy
    // would keep reading the link and filling the queue of the original.
    BitchatNoisePeer::InputTest input = [this] { return link; };
    BitchatNoisePeer::Writer writer = [this](ByteView message, const std::function<bool()>& wanted) {
        // The wanted test is asked at the moment of writing, and a message no longer wanted is
        // dropped. The bytes are copied because the argument is only a view.
        if (wanted()) written.emplace_back(message.begin(), message.end());
    };
};

// Two personas on one virtual clock; `low` has the lower peer id.
struct PeerPair {
    PeerPair() {
        auto a = std::make_shared<FakeNoiseKeySource>(0x11);
        auto b = std::make_shared<FakeNoiseKeySource>(0x22);
        // The seeds do not tell which peer id is lower, so the ids are compared and the sources
        // swapped before they are assigned.
        if (*b->personaPeerId() < *a->personaPeerId()) std::swap(a, b);
        low.keys = a;
        high.keys = b;
        for (PeerSide* side : {&low, &high}) {
            side->budget = std::make_shared<BitchatNoiseBudget>([this] { return now; }, [] { return true; });
        }
        // Needs the keys and budgets of both sides in place, since each peer is created with the
        // other side's id.
        low.peer = makePeer(low, *high.keys->personaPeerId());
        high.peer = makePeer(high, *low.keys->personaPeerId());
    }

    std::shared_ptr<BitchatNoisePeer> makePeer(PeerSide& side, const Bytes& remote) {
        return BitchatNoisePeer::create(
            side.budget, [this] { return now; }, [] { return true; }, side.keys, remote);
    }

    // Hands the oldest message `from` wrote to the other side.
    std::shared_ptr<BitchatPeerChannel> deliver(PeerSide& from, PeerSide& to) {
        // ASSERT macros need a function returning void, so an empty queue is reported here and
        // then left by the explicit return.
        EXPECT_FALSE(from.written.empty());
        if (from.written.empty()) return nullptr;
        const Bytes message = from.written.front();
        from.written.pop_front();
        // Gives null while the receiving side has not completed its handshake, and the new channel
        // when this message completes it.
        return to.peer->receiveHandshake(message, to.input, to.writer);
    }

    // low initiates and both complete.
    void establish() {
        // Three messages cross. The initiator completes on the second and the responder on the
        // third, so the first delivery has no channel to expect.
        low.peer->initiate(low.input, low.writer);
        deliver(low, high);
        EXPECT_TRUE(deliver(high, low));
        EXPECT_TRUE(deliver(low, high));
    }

    // A message from one side's sending channel opens on the other's
    // receiving channel.
    static bool talks(PeerSide& from, PeerSide& to) {
        // Tests one direction only, which is why scenarios call it twice with the sides swapped. A
        // missing channel counts as not talking.
        const auto send = from.peer->sendingChannel();
        const auto receive = to.peer->receivingChannel();
        if (!send || !receive) return false;
        const auto event = receive->receive(send->sendMessage("ping", "m"), [] { return true; });
        return event && event->message && event->message->body() == "ping";
    }

    // Declared before both sides and so destroyed after them, which keeps the clock lambdas held
    // by the peers valid during teardown.
    ProtocolTime now = ProtocolTime(std::chrono::seconds(1'800'000'000));
    PeerSide low;
    PeerSide high;
};

TEST(BitchatNoisePeer, CreationChecksBothIds) {
    PeerPair pair;
    const auto make = [&](ByteView remote) {
        return BitchatNoisePeer::create(
            pair.low.budget, [&] { return pair.now; }, [] { return true; }, pair.low.keys, remote);
    };
    expectError<FormatError>([&] { (void)make(Bytes(7)); }, "Invalid foreign Noise peer ID");
    expectError<ArgumentError>([&] { (void)make(*pair.low.keys->personaPeerId()); },
                               "A foreign peer cannot be this original persona");
    // The id used next has the right length and is not the persona's own, which leaves the missing
    // persona as the cause of the error.
    pair.low.keys->hasSnapshot = false;
    expectError<StateError>([&] { (void)make(Bytes(8)); }, "Original persona unavailable");
}

// Every scenario runs on the pair's virtual clock.
TEST(BitchatNoisePeer, Scenarios) {
    struct Scenario {
        std::string name;
        // An ASSERT that fails inside one of these functions leaves only that function, so the
        // scenarios after it still run.
        std::function<void(PeerPair&)> run;
    };
    const std::vector<Scenario> scenarios = {
        {"handshake of 32, 96 and 64 bytes gives both sides a channel",
         [](PeerPair& p) {
             p.low.peer->initiate(p.low.input, p.low.writer);
             ASSERT_EQ(p.low.written.size(), 1u);
             EXPECT_EQ(p.low.written.front().size(), 32u);
             EXPECT_FALSE(p.deliver(p.low, p.high));
             // The token marks a responder that has answered message 1 and waits for message 3; it
             // is null again once that message completes the handshake.
             EXPECT_NE(p.high.peer->responderToken(), nullptr);
             EXPECT_EQ(p.high.written.front().size(), 96u);
             EXPECT_TRUE(p.deliver(p.high, p.low));
             EXPECT_EQ(p.low.written.front().size(), 64u);
             EXPECT_TRUE(p.deliver(p.low, p.high));
             EXPECT_EQ(p.high.peer->responderToken(), nullptr);
             EXPECT_TRUE(PeerPair::talks(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.high, p.low));
             // An established peer does not start another handshake.
             p.low.peer->initiate(p.low.input, p.low.writer);
             EXPECT_TRUE(p.low.written.empty());
         }},
        {"simultaneous start: the lower id keeps its attempt",
         [](PeerPair& p) {
             p.low.peer->initiate(p.low.input, p.low.writer);
             p.high.peer->initiate(p.high.input, p.high.writer);
             // Both sides have a message 1 queued. The lower side drops the one it gets and stays
             // initiator, while the higher side gives up its own attempt and answers, so the usual
             // two further messages finish a single handshake.
             EXPECT_FALSE(p.deliver(p.high, p.low));  // ignored by the lower side
             EXPECT_EQ(p.low.written.size(), 1u);     // only its own message 1
             EXPECT_FALSE(p.deliver(p.low, p.high));  // the higher side answers
             EXPECT_TRUE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.deliver(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.high, p.low));
             // Empty queues show that the abandoned attempt left no stray message behind.
             EXPECT_EQ(p.low.written.size() + p.high.written.size(), 0u);
         }},
        {"takeover while the old channel still receives",
         [](PeerPair& p) {
             p.establish();
             const auto old = p.high.peer->receivingChannel();
             // Encrypted before the restart and held back, to be opened only after the new
             // handshake has begun.
             const Bytes late = p.low.peer->sendingChannel()->sendMessage("late", "l");
             // The other side starts over (a restart of its runtime).
             p.low.peer->close();
             p.low.peer = p.makePeer(p.low, *p.high.keys->personaPeerId());
             p.low.peer->initiate(p.low.input, p.low.writer);
             p.deliver(p.low, p.high);
             // After answering message 1 the responder still opens messages from the old channel
             // but no longer sends on it. Message 3 then installs the new channel and closes the
             // old one.
             EXPECT_EQ(p.high.peer->receivingChannel(), old);
             EXPECT_FALSE(p.high.peer->sendingChannel());
             const auto event = old->receive(late, [] { return true; });
             ASSERT_TRUE(event && event->message);
             EXPECT_EQ(event->message->body(), "late");
             p.deliver(p.high, p.low);
             const auto fresh = p.deliver(p.low, p.high);
             ASSERT_TRUE(fresh);
             EXPECT_NE(fresh, old);
             EXPECT_TRUE(old->closed());
             EXPECT_EQ(p.high.peer->receivingChannel(), fresh);
             EXPECT_TRUE(PeerPair::talks(p.high, p.low));
         }},
        {"a responder abandoned at 20 s falls back with a 60 s grace",
         [](PeerPair& p) {
             p.establish();
             const auto old = p.high.peer->receivingChannel();
             p.low.peer->close();
             p.low.peer = p.makePeer(p.low, *p.high.keys->personaPeerId());
             p.low.peer->initiate(p.low.input, p.low.writer);
             p.deliver(p.low, p.high);
             p.now += 19s;
             // Null arguments mean there is no link to write on, so maintenance can drop an
             // expired attempt but cannot start a handshake. At 19 s the responder still waits;
             // one second later it is dropped.
             p.high.peer->maintain(nullptr, nullptr);
             EXPECT_NE(p.high.peer->responderToken(), nullptr);
             p.now += 1s;
             // Without a link the restored channel stays in use.
             p.high.peer->maintain(nullptr, nullptr);
             EXPECT_EQ(p.high.peer->responderToken(), nullptr);
             EXPECT_EQ(p.high.peer->receivingChannel(), old);
             EXPECT_FALSE(old->closed());
             // The peer's new starts are ignored during the grace.
             p.now += 59s;
             const std::size_t writtenBefore = p.high.written.size();
             // This is 59 s after the fallback, still inside the grace. The 32 bytes have the size
             // of a message 1, yet they bring no answer and no responder token.
             EXPECT_FALSE(p.high.peer->receiveHandshake(Bytes(32, 9), p.high.input, p.high.writer));
             EXPECT_EQ(p.high.written.size(), writtenBefore);
             EXPECT_EQ(p.high.peer->responderToken(), nullptr);
             // The queue still holds the answer to the abandoned attempt, which would spoil the
             // count below.
             p.high.written.clear();
             // With a link the recovery starts a fresh handshake, closing it.
             p.high.peer->maintain(&p.high.input, &p.high.writer);
             ASSERT_EQ(p.high.written.size(), 1u);
             EXPECT_EQ(p.high.written.front().size(), 32u);
             EXPECT_TRUE(old->closed());
         }},
        {"a message 1 within 1 s of completing as initiator waits for this side's own restart",
         [](PeerPair& p) {
             p.establish();
             p.high.peer->close();
             p.high.peer = p.makePeer(p.high, *p.low.keys->personaPeerId());
             p.high.peer->initiate(p.high.input, p.high.writer);
             p.now += 500ms;
             // At 500 ms after completion the message is dropped without an answer, and the
             // working channel stays. The restart is only due at 1 s: at 500 + 499 = 999 ms
             // maintenance writes nothing, and 1 ms later it writes message 1.
             EXPECT_FALSE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.low.written.empty());
             EXPECT_TRUE(p.low.peer->receivingChannel());
             p.now += 499ms;
             p.low.peer->maintain(&p.low.input, &p.low.writer);
             EXPECT_TRUE(p.low.written.empty());
             p.now += 1ms;
             p.low.peer->maintain(&p.low.input, &p.low.writer);
             ASSERT_EQ(p.low.written.size(), 1u);
             // The higher side gives up its own attempt and answers.
             EXPECT_FALSE(p.deliver(p.low, p.high));
             EXPECT_TRUE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.deliver(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.high, p.low));
         }},
        {"renewal after 77,760 s",
         [](PeerPair& p) {
             p.establish();
             // This is nine tenths of the 86,400 s at which the next scenario tests ownership. At
             // exactly this age nothing is sent; a second later a new message 1 goes out.
             p.now += 77760s;
             p.low.peer->maintain(&p.low.input, &p.low.writer);
             EXPECT_TRUE(p.low.written.empty());
             EXPECT_TRUE(PeerPair::talks(p.low, p.high));
             p.now += 1s;
             p.low.peer->maintain(&p.low.input, &p.low.writer);
             ASSERT_EQ(p.low.written.size(), 1u);
             EXPECT_EQ(p.low.written.front().size(), 32u);
             p.deliver(p.low, p.high);
             EXPECT_TRUE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.deliver(p.low, p.high));
             EXPECT_TRUE(PeerPair::talks(p.low, p.high));
         }},
        {"ownership lost after 24 h",
         [](PeerPair& p) {
             p.establish();
             p.now += 86400s;
             // The limit is inclusive: the channel is still there at exactly 86,400 s. A second
             // later the getters themselves return nothing, without any call to maintain.
             EXPECT_TRUE(p.low.peer->sendingChannel());
             p.now += 1s;
             EXPECT_FALSE(p.low.peer->sendingChannel());
             EXPECT_FALSE(p.low.peer->receivingChannel());
         }},
        {"no retry after an identity mismatch",
         [](PeerPair& p) {
             // The higher side now expects an id that is not the lower side's. The lower side
             // still expects the right one and completes on message 2, so the mismatch shows only
             // when the higher side reads message 3.
             p.high.peer = p.makePeer(p.high, Bytes(8, 0x5a));
             p.low.peer->initiate(p.low.input, p.low.writer);
             p.deliver(p.low, p.high);
             EXPECT_TRUE(p.deliver(p.high, p.low));
             expectError<BitchatPeerIdentityMismatch>([&] { (void)p.deliver(p.low, p.high); },
                                                      BitchatPeerIdentityMismatch::kMessage);
             EXPECT_FALSE(p.high.peer->hasOwnedSessions());
             // Maintenance with a working link would be free to start again, so three silent
             // rounds show that the mismatch stops retries although the peer stays current.
             for (int i = 0; i < 3; ++i) {
                 p.now += 1s;
                 p.high.peer->maintain(&p.high.input, &p.high.writer);
             }
             EXPECT_TRUE(p.high.written.empty());
             EXPECT_TRUE(p.high.peer->current());
         }},
        {"budget refusals",
         [](PeerPair& p) {
             // Uses up the ten handshakes allowed for this remote id. The lower side then neither
             // starts one nor answers one, while the higher side can still start because its
             // budget is separate.
             for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.low.budget->allowHandshake(*p.high.keys->personaPeerId()));
             p.low.peer->initiate(p.low.input, p.low.writer);
             EXPECT_TRUE(p.low.written.empty());
             p.high.peer->initiate(p.high.input, p.high.writer);
             EXPECT_FALSE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.low.written.empty());
             EXPECT_FALSE(p.low.peer->hasOwnedSessions());
             // Once the window has passed the handshake goes.
             p.now += 60s;
             p.low.peer->initiate(p.low.input, p.low.writer);
             EXPECT_EQ(p.low.written.size(), 1u);
         }},
        {"a clock going back retires the peer",
         [](PeerPair& p) {
             p.establish();
             // One microsecond back is enough to retire the peer for good. From then on the
             // getters return nothing, while initiate throws.
             p.now -= 1us;
             expectError<StateError>([&] { p.low.peer->maintain(nullptr, nullptr); },
                                     "Original Bitchat Noise clock unavailable");
             EXPECT_FALSE(p.low.peer->current());
             EXPECT_FALSE(p.low.peer->sendingChannel());
             EXPECT_FALSE(p.low.peer->receivingChannel());
             EXPECT_FALSE(p.low.peer->hasOwnedSessions());
             expectError<StateError>([&] { p.low.peer->initiate(p.low.input, p.low.writer); },
                                     "Original Noise peer retired");
         }},
        {"a lost link stops the handshake",
         [](PeerPair& p) {
             p.low.peer->initiate(p.low.input, p.low.writer);
             p.deliver(p.low, p.high);
             // Cut after message 2 was written but before it is read, so the initiator neither
             // completes nor writes message 3.
             p.low.link = false;
             EXPECT_FALSE(p.deliver(p.high, p.low));
             EXPECT_TRUE(p.low.written.empty());
             EXPECT_FALSE(p.low.peer->sendingChannel());
         }},
        {"handshake sizes",
         [](PeerPair& p) {
             // A refused size throws before any session exists and leaves the peer current, so a
             // malformed message does not retire it.
             expectError<FormatError>(
                 [&] { (void)p.high.peer->receiveHandshake(Bytes(2049, 1), p.high.input, p.high.writer); },
                 "Invalid Bitchat handshake size");
             expectError<FormatError>(
                 [&] { (void)p.high.peer->receiveHandshake(Bytes(), p.high.input, p.high.writer); },
                 "Invalid Bitchat handshake size");
             EXPECT_FALSE(p.high.peer->hasOwnedSessions());
             EXPECT_TRUE(p.high.peer->current());
         }},
        {"after close everything is refused",
         [](PeerPair& p) {
             p.establish();
             p.low.peer->close();
             // Closing twice must do no harm. Afterwards queries answer with nothing and actions
             // throw.
             p.low.peer->close();
             EXPECT_FALSE(p.low.peer->sendingChannel());
             EXPECT_FALSE(p.low.peer->hasOwnedSessions());
             expectError<StateError>([&] { p.low.peer->maintain(nullptr, nullptr); }, "Original Noise peer retired");
             expectError<StateError>(
                 [&] { (void)p.low.peer->receiveHandshake(Bytes(32, 1), p.low.input, p.low.writer); },
                 "Original Noise peer retired");
         }},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new pair for each scenario, since they move the clock, spend budget and close peers.
        PeerPair pair;
        scenario.run(pair);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
