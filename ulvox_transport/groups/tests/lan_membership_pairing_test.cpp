// Fixed-group LAN routes with real membership pairings: Alice on 127.0.0.2
// knows Bob only by his discovery alias, connects through connectFixedGroup,
// and both prove the route over the session; Bob admits the rendezvous by
// the route epoch's selector.
#include <QUrl>

#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox::lan_membership_cases {
namespace {

using test::LanDevice;

// The route is created for this id, and both devices use that one route.
const std::string kGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";

// The peer as the local network's service discovery shows it.
PeerProfile aliasProfile(const test::TestDevice& device) {
    // Carries the discovery id and a fixed name, and nothing of the member's private profile, so a
    // pairing made with it has to learn the real identity over the session.
    PeerProfile profile;
    profile.id = device.discovery->id();
    profile.name = "Ulvoxen";
    return profile;
}

// Sets up two devices on one shared route. Alice dials and Bob admits; each side's pairing starts
// from the other's alias and ends, if the proofs hold, with an authenticated private profile.
class LanMembershipPairingTest : public test::AsyncTest {
protected:
    // The callbacks capture the fixture and write into its members, so the devices must be
    // disposed of before those members go away.
    LanMembershipPairingTest() {
        // Alice gets no admission callback, as in these tests she only makes the outgoing
        // connection.
        LanTransportOptions aliceOptions;
        aliceOptions.onFixedGroupPeer = [this](std::shared_ptr<LanFixedGroupPeer> peer) { alicePeers.push_back(peer); };
        alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2", std::move(aliceOptions));
        LanTransportOptions options;
        // Decides whether an incoming rendezvous belongs to the group. Returning null refuses it;
        // returning a pairing lets the session go on to authentication with that pairing.
        options.admitFixedGroup = [this](const std::string& from, const std::string& to, const std::string& selector,
                                         const std::string& hash,
                                         std::function<bool()> current) -> std::shared_ptr<FixedGroupLanPurpose> {
            if (!current() || from != alice->device.discovery->id()) return nullptr;
            // Bob's pairing is the answering side and takes its participants as they are at this
            // moment, so a test must fill bobsParticipants before Alice connects.
            auto pairing = membership(bob->device, alice->device, false, bobsParticipants);
            // Bob computes the selector from his own route and the same ids and hash. It matches
            // only if Alice used that route.
            if (pairing->selector(from, to, hash) != selector) return nullptr;
            // Set only after the selector matched, so a test can read a non-null value as a sign
            // that admission succeeded.
            bobsPairing = pairing;
            return pairing;
        };
        options.onFixedGroupPeer = [this](std::shared_ptr<LanFixedGroupPeer> peer) { bobPeers.push_back(peer); };
        bob = std::make_unique<LanDevice>(timers, "Bob", "127.0.0.3", std::move(options));
    }

    // The held peers are let go first, then the transports are disposed of, and then the devices
    // are destroyed. The base comes last because the disposals run through it and the devices use
    // its timers.
    void TearDown() override {
        alicePeers.clear();
        bobPeers.clear();
        run(alice->transport->dispose());
        run(bob->transport->dispose());
        alice.reset();
        bob.reset();
        test::AsyncTest::TearDown();
    }

    // Makes one side's pairing. The self device signs with its real profiles but names the peer
    // only by alias, and participants lists the private profiles it is willing to accept.
    std::shared_ptr<GatheringMembershipPairing> membership(const test::TestDevice& self, const test::TestDevice& peer,
                                                           bool initiator, std::vector<PeerProfile> participants) {
        GatheringMembershipOptions options;
        // Tells the pairing that the peer is known by its LAN alias alone, which is all that
        // aliasProfile gives it.
        options.lanAliasOnly = true;
        return std::make_shared<GatheringMembershipPairing>(self.device, std::move(participants), [] { return true; },
                                                            initiator, self.privateProfile, self.publicProfile,
                                                            aliasProfile(peer), route, options);
    }

    QUrl uriOfBob() { return QUrl(QString::fromStdString("ws://" + bob->hostAndPort() + "/ulvox/v1")); }

    // One object serves both sides, so they hold the same key. A route created separately for each
    // would have a different one.
    GatheringEpoch route = GatheringEpoch::create(kGroup, 2, GroupRouteScope::fixed);
    std::unique_ptr<LanDevice> alice;
    std::unique_ptr<LanDevice> bob;
    std::vector<PeerProfile> bobsParticipants;
    std::shared_ptr<GatheringMembershipPairing> bobsPairing;
    std::vector<std::shared_ptr<LanFixedGroupPeer>> alicePeers;
    std::vector<std::shared_ptr<LanFixedGroupPeer>> bobPeers;
};

TEST_F(LanMembershipPairingTest, MembersKnownOnlyByAliasConnectAndAuthenticateEachOther) {
    bobsParticipants = {alice->device.privateProfile};
    // Bob must be listening before Alice connects.
    run(bob->transport->host());
    auto alices = membership(alice->device, bob->device, true, {bob->device.privateProfile});
    auto outgoing = alice->transport->connectFixedGroup(uriOfBob(), alices);
    run(test::awaitResult(outgoing->opening()));
    // The end of opening() does not yet mean that both sides are authenticated, so both sessions
    // are waited for. The size is tested before bobPeers[0] is read.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return outgoing->session().state() == SessionState::connected && bobPeers.size() == 1 &&
               bobPeers[0]->session().state() == SessionState::connected;
    })));
    ASSERT_TRUE(alices->authenticatedPeer().has_value());
    // The result is the private profile's id and not the discovery alias that the pairing started
    // with.
    EXPECT_EQ(alices->authenticatedPeer()->id, bob->device.privateProfile.id);
    ASSERT_TRUE(bobsPairing && bobsPairing->authenticatedPeer().has_value());
    EXPECT_EQ(bobsPairing->authenticatedPeer()->id, alice->device.privateProfile.id);
    EXPECT_EQ(outgoing->session().peerProfile()->id, bob->device.privateProfile.id);

    std::vector<Bytes> received;
    // Connected before the send, so that the packet cannot arrive unheard.
    QObject::connect(&bobPeers[0]->session(), &SecureSession::gatheringPacketReceived,
                     [&](const ReceivedSessionPacket& packet) { received.push_back(packet.bytes); });
    run(outgoing->session().sendGathering(toBytes("parcel"), [] { return true; }));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return received.size() == 1; })));
}

TEST_F(LanMembershipPairingTest, AMemberOutsideTheParticipantsIsRefused) {
    // Bob's roster does not list Alice's device: her proof of the route is
    // right, her signature is valid, and still no session comes up.
    test::TestDevice carol("Carol");
    // Bob's list holds Carol alone. Alice still passes the selector check, which looks at the
    // route and not at the participants.
    bobsParticipants = {carol.privateProfile};
    run(bob->transport->host());
    // Created before the connection, so that the refusal made while connecting is recorded.
    test::RefusalLog refusals;
    auto alices = membership(alice->device, bob->device, true, {bob->device.privateProfile});
    auto outgoing = alice->transport->connectFixedGroup(uriOfBob(), alices);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return outgoing->isClosed(); })));
    EXPECT_TRUE(refusals.contains("Invalid gathering policy")) << ::testing::PrintToString(refusals.refusals);
    // Bob did make a pairing, so the rendezvous was admitted and the refusal came afterwards, in
    // the check of the members.
    ASSERT_TRUE(bobsPairing);
    // The refused member must not be left behind as an authenticated peer.
    EXPECT_FALSE(bobsPairing->authenticatedPeer().has_value());
}

}  // namespace
}  // namespace ulvox::lan_membership_cases
