// The gateway over scripted relay sockets: one publication at a time, the
// growing wait after a relay fails, five listening connections taken in
// turns of a minute when there are more pairs, and closing everything.
#include <gtest/gtest.h>

#include "ulvox_protocol/crypto.h"
#include "ulvoxen_app/private_internet/private_internet_gateway.h"
#include "ulvoxen_app/private_internet/tests/private_internet_gateway_fixture.h"

namespace ulvox::private_internet::test {
namespace {

// Drives the gateway over scripted sockets, with the fixture's timers as its only clock. make()
// wires the gateway's callbacks to the fixture: each socket it opens is kept in sockets, and
// parcels and failures are noted in lists. Tests steer it through refusing, holding and guard,
// which the callbacks read at each call, so they can change after the gateway is made. Work passes
// between the loop and the storage worker, so a test calls drain() before it looks at the result.
class GatewayTest : public TwoWayTest {
protected:
    std::unique_ptr<PrivateInternetGateway> make(std::shared_ptr<PrivateInternetRouteCatalog> catalog) {
        PrivateInternetGateway::Setup setup;
        setup.deliver = [this](transport::PrivateInternetRouteRef, transport::PrivateInternetParcel parcel,
                               transport::PrivateInternetCheck) -> QCoro::Task<bool> {
            delivered.push_back(parcel.eventId);
            co_return true;
        };
        // Never reports a parcel as already admitted, so when a repeat is dropped, the gateway's
        // side did it from its own memory.
        setup.admitted = [](transport::PrivateInternetParcel) -> QCoro::Task<bool> { co_return false; };
        setup.catalog = std::move(catalog);
        setup.wrap = testWrap();
        setup.openSocket = [this](const std::string& address, std::function<bool()>) {
            auto socket = std::make_shared<ScriptedSocket>(address);
            sockets.push_back(socket);
            // The outcome is settled before the socket is returned, so the gateway may find
            // ready() already finished. With holding set, the socket stays waiting.
            if (refusing.contains(address)) {
                socket->refuse();
            } else if (!holding) {
                socket->openNow();
            }
            return socket;
        };
        setup.guard = [this] { return guard; };
        setup.failed = [this](const std::string& text) { failures.push_back(text); };
        // The same timers feed now(), so advance() moves the gateway's waits and the tests' clock
        // together.
        setup.timers = &timers;
        setup.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
        return std::make_unique<PrivateInternetGateway>(std::move(setup));
    }
    std::vector<std::shared_ptr<ScriptedSocket>> open() const {
        std::vector<std::shared_ptr<ScriptedSocket>> out;
        for (const auto& socket : sockets) {
            // A refused socket is finished too, so isFailed() has to be checked as well.
            if (socket->closes == 0 && socket->ready().isFinished() && !socket->ready().isFailed()) out.push_back(socket);
        }
        return out;
    }
    void accept(ScriptedSocket& socket, const NostrEvent& wrap) {
        // The relay's answer to a published event: its id, true for accepted, and an empty
        // message.
        socket.deliver("[\"OK\",\"" + wrap.id() + "\",true,\"\"]");
    }

    // Holds one reference to each socket for the whole test, so a use count of 1 means that the
    // gateway has let go.
    std::vector<std::shared_ptr<ScriptedSocket>> sockets;
    std::set<std::string> refusing;
    std::vector<std::string> failures;
    std::vector<std::string> delivered;
    bool guard = true;
    bool holding = false;
};

TEST_F(GatewayTest, OnePublicationRunsAtATimeAndTheFirstRelayThatAcceptsEndsIt) {
    auto gateway = make(alice);
    const NostrEvent wrap = fromAlice(seconds() + 600);
    const transport::PrivateInternetCheck yes = [] { return true; };
    auto first = gateway->publish(aliceRoute, wrap, yes);
    drain();
    // The first publication is still waiting for its relay's answer, so this one is turned away
    // rather than queued.
    EXPECT_FALSE(run(gateway->publish(aliceRoute, wrap, yes)));
    ASSERT_EQ(open().size(), 1u);
    // Relay A comes first in the default relays, and relay B isn't tried while A may still accept.
    EXPECT_EQ(open()[0]->address, kRelayA);
    ASSERT_EQ(open()[0]->sent.size(), 1u);
    EXPECT_TRUE(open()[0]->sent[0].starts_with("[\"EVENT\","));
    accept(*open()[0], wrap);
    EXPECT_TRUE(run(std::move(first)));
    EXPECT_TRUE(open().empty());
    // Not owned, or not admitted: false at once, no socket.
    guard = false;
    EXPECT_FALSE(run(gateway->publish(aliceRoute, wrap, yes)));
    guard = true;
    EXPECT_FALSE(run(gateway->publish(aliceRoute, wrap, [] { return false; })));
    // Still the one socket from the first publication: neither refused call opened another, and
    // relay B was never needed.
    EXPECT_EQ(sockets.size(), 1u);
    // The callbacks capture the fixture, so the gateway is closed while the fixture and its loop
    // are still there.
    run(gateway->close());
}

TEST_F(GatewayTest, AFailingRelayWaitsTwoFourThenEightSecondsPlusJitter) {
    auto gateway = make(alice);
    refusing = {kRelayA, kRelayB};
    const transport::PrivateInternetCheck yes = [] { return true; };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const NostrEvent wrap = fromAlice(seconds() + 600);
        EXPECT_FALSE(run(gateway->publish(aliceRoute, wrap, yes)));
        std::int64_t longest = 0;
        for (const std::string& relay : {kRelayA, kRelayB}) {
            const std::optional<ProtocolTime> retry = gateway->retryAt(relay);
            ASSERT_TRUE(retry.has_value());
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*retry - now()).count();
            // Doubles with each failure: 1000 shifted by 1, 2 and 3 gives 2000, 4000 and 8000
            // milliseconds.
            const std::int64_t delay = std::int64_t{1000} << attempt;
            EXPECT_GE(wait, delay) << attempt;
            // The jitter stays below the delay itself, so the first wait lies from 2000 up to but
            // not including 4000 milliseconds.
            EXPECT_LT(wait, 2 * delay) << attempt;
            longest = std::max(longest, wait);
        }
        // Before their time the relays are not tried again.
        const std::size_t tried = sockets.size();
        EXPECT_FALSE(run(gateway->publish(aliceRoute, wrap, yes)));
        EXPECT_EQ(sockets.size(), tried);
        // Each relay has its own jitter. Waiting for the longer one makes both due again, so the
        // next round fails on both and doubles both waits.
        advance(std::chrono::milliseconds(longest));
    }
    // Three rounds with two relays each. The attempts made too early reached no relay and so
    // reported nothing.
    EXPECT_EQ(failures.size(), 6u);
    run(gateway->close());
}

TEST_F(GatewayTest, SixPairsAreListenedToFiveAtATimeEachForAMinuteAndAllInTurn) {
    // Bob receives from three contacts, each route over two relays.
    MemoryKeyVault otherVault;
    auto others = std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("others", otherVault));
    const Check yes = [] { return true; };
    // Two more contacts join Alice, whose route SetUp agreed. Three routes over two relays make
    // six pairs, one more than the limit of five.
    for (char c : {'c', 'd'}) {
        const std::string contact(64, c);
        const RouteRef mine = run(bob->reserve(contact, yes, std::nullopt));
        const RouteRef theirs = run(others->reserve(contact, yes, std::nullopt));
        run(bob->confirm(mine, theirs->local(), PrivateInternetConfirmation(theirs->local().id(), mine->local().id()),
                         yes));
    }
    ASSERT_EQ(bob->activeRoutes().size(), 3u);
    auto gateway = make(bob);
    std::set<std::pair<std::string, std::string>> heard;
    const auto note = [&] {
        for (const auto& socket : open()) {
            for (const std::string& sent : socket->sent) {
                // The set keeps each address and request once, so a pair heard in several turns
                // doesn't raise the count.
                if (sent.starts_with("[\"REQ\"")) heard.insert({socket->address, sent});
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        gateway->reconcile();
        drain();
        EXPECT_EQ(gateway->listening(), kListeningLimit);
        EXPECT_EQ(open().size(), kListeningLimit);
        note();
        // The turn ends for all five at once, and no socket opens again until the next
        // reconcile().
        advance(kRotation);
        drain();
        EXPECT_TRUE(open().empty()) << round;
        // A turn that is over lets go of its relay subscription, and so of
        // its socket: only this fixture still holds it.
        for (const auto& socket : sockets) EXPECT_EQ(socket.use_count(), 1) << round << " " << socket->address;
    }
    // Five places in each of three turns are enough for six pairs only if the one left out gets
    // its turn.
    EXPECT_EQ(heard.size(), 6u);
    EXPECT_TRUE(failures.empty());
    run(gateway->close());
}

TEST_F(GatewayTest, FewPairsStayOpenUntilTheGatewayClosesAndAWrapHeardTwiceIsDeliveredOnce) {
    auto gateway = make(bob);
    gateway->reconcile();
    drain();
    // One route over two relays stays under the limit, so nothing has to take turns, and three
    // rotations later both are still open.
    ASSERT_EQ(open().size(), 2u);
    advance(kRotation * 3);
    drain();
    EXPECT_EQ(open().size(), 2u);
    const NostrEvent wrap = fromAlice(seconds() + 600);
    // Both relays hand over the same wrap, as they would when it was published to each.
    for (const auto& socket : open()) socket->deliver("[\"EVENT\",\"private\"," + wrap.toJsonText() + "]");
    drain();
    EXPECT_EQ(delivered, std::vector<std::string>{wrap.id()});
    // Switched off: every connection closes.
    guard = false;
    // The guard is a plain flag that signals nothing, so reconcile() is what makes the gateway
    // look at it again.
    gateway->reconcile();
    drain();
    EXPECT_TRUE(open().empty());
    run(gateway->close());
    EXPECT_EQ(gateway->listening(), 0u);
}

}  // namespace
}  // namespace ulvox::private_internet::test
