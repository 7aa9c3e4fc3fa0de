// Two devices that agreed on a route in both directions, for the inbox and
// gateway tests, and a relay socket the test scripts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvoxen_app/private_internet/tests/private_internet_wraps.h"

namespace ulvox::private_internet::test {

// Gives the inbox and gateway tests a relay socket they drive by hand and two devices that can
// wrap and open for each other. The socket starts out waiting; a test opens or refuses it, feeds
// it relay messages, and reads back what was sent. TwoWayTest confirms the route on both sides, so
// a wrap made with Alice's key can be opened through Bob's catalog.
class ScriptedSocket final : public transport::PrivateInternetSocket {
public:
    explicit ScriptedSocket(std::string address) : address(std::move(address)) {}
    SharedResult<void> ready() override { return m_ready; }
    void send(const std::string& text) override {
        // Sending before the socket is ready, or after any close, throws, so code that skips the
        // wait fails loudly in a test.
        if (!m_ready.isFinished() || closes > 0) throw StateError(transport::kRelaySocketNotOpen);
        sent.push_back(text);
    }
    SharedResult<void> close() override {
        // Every call is counted, but only the first has an effect, so ended() is emitted once.
        if (closes++ == 0) {
            // A close before the socket opened must release whoever waits on ready(), so the wait
            // ends with an error instead of hanging.
            if (!m_ready.isFinished()) m_ready.fail(std::make_exception_ptr(transport::PrivateInternetSocketRetired()));
            Q_EMIT ended();
        }
        return SharedResult<void>::completed();
    }
    void openNow() { m_ready.complete(); }
    void refuse() { m_ready.fail(std::make_exception_ptr(transport::RelaySocketError("refused"))); }
    void deliver(const std::string& text) { Q_EMIT messageReceived(QByteArray::fromStdString(text), true); }

    std::string address;
    std::vector<std::string> sent;
    int closes = 0;

private:
    SharedResult<void> m_ready;
};

class TwoWayTest : public PrivateInternetTest {
protected:
    void SetUp() override {
        PrivateInternetTest::SetUp();
        const Check yes = [] { return true; };
        const RouteRef a = run(alice->reserve(Pair::kBob, yes, std::nullopt));
        const RouteRef b = run(bob->reserve(Pair::kAlice, yes, std::nullopt));
        // Each side passes the other's local half, and a confirmation with the other side's id
        // first and its own second. That is why both reservations must exist before either
        // confirm.
        aliceRoute = run(alice->confirm(a, b->local(), PrivateInternetConfirmation(b->local().id(), a->local().id()), yes));
        bobRoute = run(bob->confirm(b, a->local(), PrivateInternetConfirmation(a->local().id(), b->local().id()), yes));
    }
    std::int64_t seconds() const { return epochSeconds(now()); }
    // A wrap from Alice to Bob over their route.
    NostrEvent fromAlice(std::int64_t expiration, Bytes parcel = Bytes(80, 0x42)) {
        // The last argument is false for the sender's key; InboxTest passes true to borrow the
        // receiving one.
        std::optional<SecretBytes> key = run(alice->borrowKey(aliceRoute, [] { return true; }, false));
        NostrEvent event = wrapFor(*aliceRoute, *key, expiration, seconds(), std::move(parcel));
        key->wipe();
        return event;
    }

    // Declared before the catalogs, which point to them and must be destroyed first.
    MemoryKeyVault aliceVault;
    MemoryKeyVault bobVault;
    std::shared_ptr<PrivateInternetRouteCatalog> alice =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("alice", aliceVault));
    std::shared_ptr<PrivateInternetRouteCatalog> bob =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("bob", bobVault));
    RouteRef aliceRoute;
    RouteRef bobRoute;
};

}  // namespace ulvox::private_internet::test
