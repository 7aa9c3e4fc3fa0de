// Fixed-group LAN routes between Alice on 127.0.0.2 and Bob on 127.0.0.3,
// with stand-in membership purposes over real route epochs (the group
// transport's tests run the real membership pairing): the initiator's
// opening, the responder's recognition of the rendezvous, one slot per
// route, member and role, the refusals, and the peers' retirement.
#include "ulvox_transport/lan/lan_fixed_group_peer.h"

#include <QUrl>

#include <map>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::LanDevice;

// The fixed route epoch of each route name, the same for both devices.
const GatheringEpoch& routeEpoch(const std::string& route) {
    // The map lives as long as the process and its entries never move, so the returned references
    // stay valid. Both ends of a route must compute selectors from the same epoch object, or the
    // responder's comparison could not be relied on to match.
    static std::map<std::string, GatheringEpoch> epochs;
    auto found = epochs.find(route);
    if (found == epochs.end()) {
        found = epochs.emplace(route, GatheringEpoch::create(std::string(24, 'G'), 1, GroupRouteScope::fixed)).first;
    }
    return found->second;
}

// A membership purpose of one route between two devices' aliases.
class StandInPairing final : public FixedGroupLanPurpose {
public:
    // The devices are kept by reference, so a pairing must not be used after either device is
    // gone. Roles are mirrored: the connecting side passes true, the admission callback false.
    StandInPairing(const test::TestDevice& local, const test::TestDevice& remote, bool initiatorRole,
                   std::string route = "route-1")
        : m_local(local), m_remote(remote), m_initiator(initiatorRole), m_route(std::move(route)) {}

    bool initiator() const override { return m_initiator; }
    bool requiresUserRequest() const override { return false; }
    std::string revealType() const override { return "fixedGroupResume"; }
    // Asking has a lasting effect: once this has seen valid as false, the pairing is retired, and
    // setting valid back to true does not revive it.
    bool current() override {
        if (!valid) retired = true;
        return !retired;
    }
    void retire() override { retired = true; }
    bool acceptsLocal(const MeshIdentity&, const PeerProfile&) override { return current(); }
    // The one profile check with substance: the public id must be the remote device's discovery
    // id. The local and stable checks ask only whether the pairing is current.
    bool acceptsPublicPeer(const PeerProfile& peer) override { return current() && peer.id == m_remote.discovery->id(); }
    bool acceptsStablePeer(const PeerProfile&) override { return current(); }
    bool sendsPolicyFirst() const override { return m_initiator; }
    QCoro::Task<Value> sessionPolicy(std::string transcript) override {
        // The policy carries the session's transcript, and the check below rebuilds the same list
        // from its own transcript, so a policy made for a different transcript is turned down.
        co_return Value(Value::List{"members", transcript});
    }
    QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) override {
        co_return payload == Value(Value::List{"members", transcript});
    }
    Value gatheringId() const override { return m_route; }

    std::string routeEpochId() const override { return m_route; }
    // Depends only on the route and the arguments, not on which side asks, so the responder can
    // recompute what the initiator sent.
    std::string selector(const std::string& from, const std::string& to, const std::string& text) const override {
        return routeEpoch(m_route).selector(from, to, text);
    }
    std::shared_ptr<const MeshIdentity> membershipIdentity() const override { return m_local.device; }
    PeerProfile announcedProfile() const override { return m_local.privateProfile; }
    PeerProfile localAliasProfile() const override { return m_local.publicProfile; }
    PeerProfile remoteAliasProfile() const override { return m_remote.publicProfile; }
    bool lanAliasOnly() const override { return lanOnly; }

    // Public so that a test can make a pairing unusable, or no longer limited to the alias, before
    // handing it over.
    bool valid = true;
    bool retired = false;
    bool lanOnly = true;

private:
    const test::TestDevice& m_local;
    const test::TestDevice& m_remote;
    bool m_initiator;
    std::string m_route;
};

class LanFixedGroupTest : public test::AsyncTest {
protected:
    // Alice is built while bob is still null, so each device gets a function that looks the other
    // one up when a rendezvous arrives, not a pointer taken now.
    LanFixedGroupTest() {
        alice = makeDevice("Alice", "127.0.0.2", [this] { return bob.get(); }, alicePeers);
        bob = makeDevice("Bob", "127.0.0.3", [this] { return alice.get(); }, bobPeers);
    }

    void TearDown() override {
        // The order matters. The collected peers are let go first, then both transports are
        // disposed, and only then are the devices destroyed, because an admission on one device
        // dereferences the other and pairings refer to both.
        alicePeers.clear();
        bobPeers.clear();
        run(alice->transport->dispose());
        run(bob->transport->dispose());
        alice.reset();
        bob.reset();
        test::AsyncTest::TearDown();
    }

    // The device admits a rendezvous from the other device's alias when its
    // selector is the route's, unless told to refuse.
    std::unique_ptr<LanDevice> makeDevice(const std::string& name, const std::string& address,
                                          std::function<LanDevice*()> other,
                                          std::vector<std::shared_ptr<LanFixedGroupPeer>>& peers) {
        LanTransportOptions options;
        // The callback needs the device, but the options must be complete before the device can be
        // built. This shared slot bridges the gap: it is null until filled in after construction,
        // so no admission may run before that.
        auto self = std::make_shared<LanDevice*>(nullptr);
        options.admitFixedGroup = [this, other, self](const std::string& from, const std::string& to,
                                                      const std::string& selector, const std::string& hash,
                                                      std::function<bool()> current)
            -> std::shared_ptr<FixedGroupLanPurpose> {
            ++admissions;
            // The flag is read through the fixture on each call, so a test can switch refusal on
            // and off for a device that is already hosting. A null result means refused.
            if (refuse || !current()) return nullptr;
            // Always built for the default route "route-1" in the responding role, so a rendezvous
            // whose selector belongs to another route finds no match here.
            auto pairing = std::make_shared<StandInPairing>((*self)->device, other()->device, false);
            if (from != other()->device.discovery->id() || pairing->selector(from, to, hash) != selector) return nullptr;
            return pairing;
        };
        // Runs for outgoing peers as well as incoming ones. The list is captured by reference and
        // belongs to the fixture, so it has to outlive the device.
        options.onFixedGroupPeer = [&peers](std::shared_ptr<LanFixedGroupPeer> peer) { peers.push_back(peer); };
        auto device = std::make_unique<LanDevice>(timers, name, address, std::move(options));
        *self = device.get();
        return device;
    }

    // The scheme and path here are the accepted ones; the refusal cases below change them one at a
    // time.
    QUrl uriOf(LanDevice& device) {
        return QUrl(QString::fromStdString("ws://" + device.hostAndPort() + "/ulvox/v1"));
    }

    // Bob must be hosting already. Only Alice's opening is awaited, so Bob's peer may not be in
    // his list yet when this returns, and tests that need it wait for it separately.
    std::shared_ptr<LanFixedGroupPeer> connectAliceToBob(std::string route = "route-1") {
        auto pairing = std::make_shared<StandInPairing>(alice->device, bob->device, true, std::move(route));
        auto peer = alice->transport->connectFixedGroup(uriOf(*bob), pairing);
        run(test::awaitResult(peer->opening()));
        return peer;
    }

    std::unique_ptr<LanDevice> alice;
    std::unique_ptr<LanDevice> bob;
    std::vector<std::shared_ptr<LanFixedGroupPeer>> alicePeers;
    std::vector<std::shared_ptr<LanFixedGroupPeer>> bobPeers;
    bool refuse = false;
    int admissions = 0;
};

TEST_F(LanFixedGroupTest, TwoMembersConnectAndEachHoldsOneSlotPerRouteMemberAndRole) {
    // Alice hosts too because the last part of this test has Bob connect to her.
    run(alice->transport->host());
    run(bob->transport->host());
    auto outgoing = connectAliceToBob();
    ASSERT_TRUE(outgoing->current());
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return bobPeers.size() == 1 && bobPeers[0]->current(); })));
    // The initiator's callback delivered the very peer that connectFixedGroup returned, and only
    // that one.
    EXPECT_EQ(alicePeers, std::vector<std::shared_ptr<LanFixedGroupPeer>>{outgoing});
    // The responder knows where it came from; the initiator has no source.
    EXPECT_TRUE(bobPeers[0]->source().has_value());
    EXPECT_FALSE(outgoing->source().has_value());
    // Bob sees Alice under her discovery id, the same id his pairing demands of the public peer.
    EXPECT_EQ(bobPeers[0]->session().peerHelloProfile()->id, alice->device.discovery->id());
    // Fixed-group sessions are no ordinary sessions.
    EXPECT_TRUE(alice->sessions.empty());
    EXPECT_TRUE(bob->sessions.empty());
    // The peer takes up one session reservation although the list of ordinary sessions stays
    // empty.
    EXPECT_EQ(alice->transport->sessionReservations(), 1);

    std::vector<Bytes> received;
    QObject::connect(&bobPeers[0]->session(), &SecureSession::gatheringPacketReceived,
                     [&](const ReceivedSessionPacket& packet) { received.push_back(packet.bytes); });
    run(outgoing->session().sendGathering(toBytes("to the group"), [] { return true; }));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return received.size() == 1; })));

    // The same route, member and role again: refused.
    auto again = std::make_shared<StandInPairing>(alice->device, bob->device, true);
    // A fresh pairing object is refused all the same, so the slot goes by route, member and role
    // and not by the object. The refusal is thrown by the call itself, before there is an opening
    // to await.
    test::expectError<StateError>([&] { alice->transport->connectFixedGroup(uriOf(*bob), again); },
                                  "Local group connection unavailable");
    // Bob opening the same route towards Alice: Alice's responding slot is free.
    auto reverse = std::make_shared<StandInPairing>(bob->device, alice->device, true);
    auto fromBob = bob->transport->connectFixedGroup(uriOf(*alice), reverse);
    run(test::awaitResult(fromBob->opening()));
    // Entry 0 is Alice's own outgoing peer and entry 1 the one Bob opened. Both stay, which makes
    // the count of two below.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alicePeers.size() == 2 && alicePeers[1]->current(); })));
    EXPECT_EQ(alice->transport->fixedGroupPeerCount(), 2u);
}

TEST_F(LanFixedGroupTest, RefusesOtherAddressesAndPairings) {
    // Bob really listens on the port used in the cases, so a refusal cannot be put down to a
    // missing listener.
    run(bob->transport->host());
    const auto port = std::to_string(*bob->transport->port());
    const auto pairing = [this](bool initiator, bool lanOnly, bool valid) {
        auto made = std::make_shared<StandInPairing>(alice->device, bob->device, initiator);
        made->lanOnly = lanOnly;
        // With valid false, the first call of current() retires the pairing.
        made->valid = valid;
        return made;
    };
    struct Case {
        const char* name;
        std::string uri;
        std::shared_ptr<StandInPairing> pairing;
    };
    // Each case departs in one point from a combination that would be accepted: ws, Bob's address,
    // the plain path, and an initiating, alias-only, valid pairing. A case therefore fails for the
    // reason it names.
    const std::vector<Case> cases{
        {"wss", "wss://127.0.0.3:" + port + "/ulvox/v1", pairing(true, true, true)},
        {"a public address", "ws://8.8.8.8:" + port + "/ulvox/v1", pairing(true, true, true)},
        {"a query", "ws://127.0.0.3:" + port + "/ulvox/v1?x=1", pairing(true, true, true)},
        {"another path", "ws://127.0.0.3:" + port + "/ulvox/v2", pairing(true, true, true)},
        {"a responding pairing", "ws://127.0.0.3:" + port + "/ulvox/v1", pairing(false, true, true)},
        {"not for the alias only", "ws://127.0.0.3:" + port + "/ulvox/v1", pairing(true, false, true)},
        {"a retired pairing", "ws://127.0.0.3:" + port + "/ulvox/v1", pairing(true, true, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<StateError>(
            [&] { alice->transport->connectFixedGroup(QUrl(QString::fromStdString(c.uri)), c.pairing); },
            "Local group connection unavailable");
    }
    // A refused attempt must not leave a slot taken, or later connections on that route would be
    // blocked.
    EXPECT_EQ(alice->transport->fixedGroupPeerCount(), 0u);
}

TEST_F(LanFixedGroupTest, RefusesRendezvousForOthersStaleOnesAndRefusedOnes) {
    run(alice->transport->host());
    const auto port = *alice->transport->port();
    const auto bobAlias = bob->device.discovery->id();
    const auto aliceAlias = alice->device.discovery->id();
    // The selector is a fixed filler, so the cases differ only in the two ids, the refusal flag
    // and the rehosting.
    const auto rendezvous = [](const std::string& from, const std::string& to) {
        return ValueMap{{"fixedGroup", ValueMap{{"from", from}, {"to", to}, {"selector", std::string(24, 'A')}}}};
    };
    struct Case {
        const char* name;
        ValueMap admission;
        bool refused;
        bool stale;
        std::string message;
    };
    // Malformed or outdated admissions share one message. The last case has well-formed ids on a
    // fresh connection and gets the other message, because there the owner's callback says no.
    const std::vector<Case> cases{
        {"a foreign to", rendezvous(bobAlias, MeshIdentity::create().id()), false, false, "Invalid local group admission"},
        {"from equal to to", rendezvous(aliceAlias, aliceAlias), false, false, "Invalid local group admission"},
        {"upper-case from", rendezvous(std::string(64, 'A'), aliceAlias), false, false, "Invalid local group admission"},
        {"accepted before stopHosting", rendezvous(bobAlias, aliceAlias), false, true, "Invalid local group admission"},
        {"refused by the owner", rendezvous(bobAlias, aliceAlias), true, false, "Local group connection unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, since all of them run against the same hosting Alice and the flag
        // would otherwise carry over.
        refuse = c.refused;
        test::LanRefusalLog log;
        test::LanWebSocketClient client("127.0.0.2", *alice->transport->port(), "127.0.0.3");
        ASSERT_TRUE(client.upgraded);
        // The client connected before this point. Hosting stops and resumes on the same port, so
        // Alice is hosting again when the frame is sent, and only the age of the connection can
        // explain the refusal.
        if (c.stale) {
            run(alice->transport->stopHosting());
            run(alice->transport->host({}, port));
        }
        client.sendBinary(test::lanCommitFrame(Value(Bytes(32, 0x42)), c.admission));
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !log.refusals.empty(); })));
        // Compares the whole log, so a second refusal for the same frame would fail the test too.
        EXPECT_EQ(log.refusals, std::vector<std::string>{c.message});
        EXPECT_EQ(alice->transport->fixedGroupPeerCount(), 0u);
    }
}

TEST_F(LanFixedGroupTest, StopHostingRetiresAConnectedPeer) {
    run(bob->transport->host());
    auto outgoing = connectAliceToBob();
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return bobPeers.size() == 1 && bobPeers[0]->current(); })));
    auto responder = bobPeers[0];
    // Stays empty unless the session reports closed, so the comparison below also proves that the
    // state change was signalled. The handler has to be connected before hosting stops.
    std::optional<std::string> reason;
    QObject::connect(&responder->session(), &SecureSession::stateChanged, [&](SessionState state) {
        if (state == SessionState::closed) reason = responder->session().closeReason();
    });
    run(bob->transport->stopHosting());
    // Bob's side is closed and its slot free as soon as stopHosting has finished, with no further
    // waiting. Alice learns of it over the connection, hence the wait at the end.
    EXPECT_TRUE(responder->isClosed());
    EXPECT_FALSE(responder->current());
    EXPECT_EQ(reason, std::optional<std::string>("Local group connection retired"));
    EXPECT_EQ(bob->transport->fixedGroupPeerCount(), 0u);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return outgoing->isClosed(); })));
}

TEST_F(LanFixedGroupTest, ADeclinedSessionIsNotCurrent) {
    run(bob->transport->host());
    auto outgoing = connectAliceToBob();
    ASSERT_TRUE(outgoing->current());
    run(outgoing->session().decline());
    EXPECT_TRUE(outgoing->session().declined());
    // The test leaves the pairing's valid flag alone, so it is the decline that ends the peer's
    // currency. This holds at once, while the closing is awaited separately.
    EXPECT_FALSE(outgoing->current());
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return outgoing->isClosed(); })));
}

}  // namespace
}  // namespace ulvox
