// The mesh pairing exchange: the pairing message's reader, the gates a
// received message passes before a pairing starts, the cooldowns and their
// bound, the pairing slots, the private-peer check, and two services that
// pair over the mesh and then talk in the promoted session.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/testing/two_device_pairing_fixture.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_promotion.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"

namespace ulvox::test {
namespace {

using transport::MeshPairingExchange;
using transport::MeshPairingMessage;

// A session commitment padded with `padding` bytes.
Bytes commitFrame(std::size_t padding = 0) {
    ValueMap map{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}};
    // Without padding the key is left out altogether, so commitFrame() is shorter than
    // commitFrame(1) by the key as well as the byte.
    if (padding > 0) map.set("pad", Bytes(padding, 1));
    return BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(map));
}

// A commitment of exactly `size` bytes.
Bytes commitOfSize(std::size_t size) {
    // Measured with one byte of padding, so that the key and its overhead are already counted. The
    // size asked for must not be below this length, because the subtraction that follows is
    // unsigned and would wrap.
    const std::size_t bare = commitFrame(1).size();
    // Aims at the size as if the prefix kept its length. Suppose the bare frame had 80 bytes:
    // 12000 asks for 11921 bytes of padding, and a prefix two bytes longer gives 12002. The loop
    // then takes the surplus of 2 off, and 11919 bytes of padding give 12000.
    Bytes frame = commitFrame(1 + size - bare);
    // The length prefix of the padding may grow by a byte or two.
    while (frame.size() > size) frame = commitFrame(1 + size - bare - (frame.size() - size));
    return frame;
}

// --- the message ---------------------------------------------------------------------

struct ReadCase {
    const char* name;
    ValueMap map;
    bool read;
};

TEST(MeshPairingMessageTest, ReadsWhatFitsAndDropsTheRest) {
    const std::string id32(32, 'a');
    // The limits are tested from both sides: 64 and 65 characters of id, 12000 and 12001 bytes of
    // data. Values of the wrong type are refused, not converted, and a missing flag is accepted
    // where a missing type or missing data is not.
    const std::vector<ReadCase> cases{
        {"invite", ValueMap{{"type", "invite"}, {"verificationOnly", false}}, true},
        {"invite without flags", ValueMap{{"type", "invite"}}, true},
        {"frame", ValueMap{{"type", "frame"}, {"session", id32}, {"data", Bytes(3, 1)}}, true},
        {"64-character id", ValueMap{{"type", "frame"}, {"session", std::string(64, 'b')}, {"data", Bytes(1, 1)}},
         true},
        {"65-character id", ValueMap{{"type", "frame"}, {"session", std::string(65, 'b')}, {"data", Bytes(1, 1)}},
         false},
        {"empty id", ValueMap{{"type", "frame"}, {"session", ""}, {"data", Bytes(1, 1)}}, false},
        {"12000 data bytes", ValueMap{{"type", "frame"}, {"session", id32}, {"data", Bytes(12000, 1)}}, true},
        {"12001 data bytes", ValueMap{{"type", "frame"}, {"session", id32}, {"data", Bytes(12001, 1)}}, false},
        {"id not text", ValueMap{{"type", "frame"}, {"session", 5}, {"data", Bytes(1, 1)}}, false},
        {"data not bytes", ValueMap{{"type", "frame"}, {"session", id32}, {"data", "abc"}}, false},
        {"no data", ValueMap{{"type", "frame"}, {"session", id32}}, false},
        {"other type", ValueMap{{"type", "hello"}}, false},
        {"type not text", ValueMap{{"type", 1}}, false},
        {"no type", ValueMap{{"session", id32}}, false},
    };
    for (const ReadCase& testCase : cases) {
        EXPECT_EQ(MeshPairingMessage::read(testCase.map).has_value(), testCase.read) << testCase.name;
    }
}

TEST(MeshPairingMessageTest, FlagsHoldOnlyForTrue) {
    // A flag of the wrong type does not make the message unreadable; it counts as not set. A peer
    // therefore cannot switch on verification or the in-person path with a merely truthy value.
    const auto loose =
        MeshPairingMessage::read(ValueMap{{"type", "invite"}, {"verificationOnly", 1}, {"inPerson", "true"}});
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->verificationOnly);
    EXPECT_FALSE(loose->inPerson);
    const auto strict =
        MeshPairingMessage::read(ValueMap{{"type", "invite"}, {"verificationOnly", true}, {"inPerson", true}});
    ASSERT_TRUE(strict);
    EXPECT_TRUE(strict->verificationOnly);
    EXPECT_TRUE(strict->inPerson);
}

TEST(MeshPairingMessageTest, EncodesAFrameOfTypeSevenThatReadsBack) {
    // The third argument is the verification flag; the in-person flag has no parameter here and is
    // set on the message itself.
    MeshPairingMessage message = MeshPairingMessage::frame(std::string(32, 'c'), Bytes{1, 2, 3}, true);
    message.inPerson = true;
    const Bytes bytes = message.encode();
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, static_cast<int>(BinaryFrameType::pairingExchange));
    // Takes the whole way a received message takes, from frame to map to reader, so a key that
    // writer and reader spell differently would show up here.
    const auto back = MeshPairingMessage::read(BinaryCodec::decodeMap(frame.payload));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, MeshPairingMessage::Kind::frame);
    EXPECT_EQ(back->session, message.session);
    EXPECT_EQ(back->data, message.data);
    EXPECT_TRUE(back->verificationOnly);
    EXPECT_TRUE(back->inPerson);
    // Pairings over the mesh leave the in-person key out.
    EXPECT_FALSE(MeshPairingMessage::invite(false).toMap().contains("inPerson"));
}

TEST(MeshPairingMessageTest, OnlyASessionControlCommitIsACommitment) {
    const auto frameOf = [](BinaryFrameType type, const ValueMap& map) {
        return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
    };
    // The frame type and the type inside the map both have to match. The next two lines break one
    // of them each, and the last two show that bytes which are no frame, or no bytes at all, are
    // answered with false.
    EXPECT_TRUE(MeshPairingMessage::isSessionCommit(commitFrame()));
    EXPECT_FALSE(MeshPairingMessage::isSessionCommit(frameOf(BinaryFrameType::sessionControl, {{"type", "reveal"}})));
    EXPECT_FALSE(MeshPairingMessage::isSessionCommit(frameOf(BinaryFrameType::applicationFrame, {{"type", "commit"}})));
    EXPECT_FALSE(MeshPairingMessage::isSessionCommit(Bytes{1, 2, 3}));
    EXPECT_FALSE(MeshPairingMessage::isSessionCommit(Bytes{}));
}

TEST(BoundedKeyMapTest, ANewKeyPushesTheOldestOutAndAStoredOneKeepsItsPlace) {
    transport::BoundedKeyMap<int> map(3);
    map.set("a", 1);
    map.set("b", 2);
    map.set("c", 3);
    // Writing a stored key changes its value but not its age: "a" is still the oldest, so "d"
    // pushes it out although it was written last. The order is then b, c, d.
    map.set("a", 4);
    EXPECT_EQ(map.size(), 3U);
    map.set("d", 5);
    EXPECT_FALSE(map.contains("a"));
    EXPECT_EQ(*map.find("b"), 2);
    EXPECT_EQ(*map.find("d"), 5);
    EXPECT_EQ(map.keys().front(), "b");
}

// --- receiving -----------------------------------------------------------------------

class MeshPairingReceiveTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        build();
        initialize();
        login->username = QStringLiteral("Alice");
    }

    MeshPairingExchange& exchange() { return service->meshPairing(); }

    // A peer whose alias sorts after this device's discovery id, or before.
    MeshPeer peer(bool sortsAfter = true) {
        // An id cannot be chosen, so identities are drawn until one falls on the wanted side. The
        // side decides the roles: the device with the lower id starts, so an invite makes this
        // device start only if the peer sorts after it.
        for (;;) {
            auto device = std::make_shared<MeshIdentity>(MeshIdentity::create());
            if ((device->id() > service->publicDiscoveryId()) != sortsAfter) continue;
            // Kept until the end of the test, beyond the peer that carries only the id and the
            // public keys.
            devices.push_back(device);
            MeshPeer meshPeer;
            meshPeer.profile.id = device->id();
            meshPeer.profile.name = "Bob";
            meshPeer.profile.identity = device->publicKeys();
            return meshPeer;
        }
    }

    // Whether handling the message started a pairing: a start claims a
    // Noise handshake slot, whatever becomes of the session afterwards.
    bool starts(const MeshPeer& from, MeshPairingMessage message) {
        // Compares the handshake counter and not the stored pairing, since a session that started
        // and failed at once would leave no pairing to find. The message goes straight to the
        // gates here, past the reader and the peer's queue.
        const auto before = service->meshHandshakeStarts();
        runAdvancing(exchange().receivePairing(from, std::move(message), nullptr));
        settle();
        return service->meshHandshakeStarts() > before;
    }

    static MeshPairingMessage commit(std::string session, std::size_t size = 0) {
        // Size 0 stands for the smallest commitment; another size is padded to exactly that many
        // bytes.
        return MeshPairingMessage::frame(std::move(session), size == 0 ? commitFrame() : commitOfSize(size), false);
    }

    std::vector<std::shared_ptr<MeshIdentity>> devices;
};

struct GateCase {
    const char* name;
    // Peer and message come by reference, so a case can change what is about to be received as
    // well as the service.
    std::function<void(MeshPairingReceiveTest&, MeshPeer&, MeshPairingMessage&)> prepare;
    bool sortsAfter;
    MeshPairingMessage message;
    bool starts;
};

// Makes protected members reachable for the table's lambdas, which get the base fixture and cast
// it down. The cast holds because the running test derives from this class.
class MeshPairingGateTest : public MeshPairingReceiveTest {
public:
    using MeshPairingReceiveTest::befriend;
    using MeshPairingReceiveTest::exchange;
    using MeshPairingReceiveTest::service;
};

TEST_F(MeshPairingGateTest, EachGateRefusesOrStartsAsItShould) {
    const auto none = [](MeshPairingReceiveTest&, MeshPeer&, MeshPairingMessage&) {};
    // Builds a preparation for an in-person message over the given link. The prefix of the link id
    // tells the kind of link: "ble:" and "lan:" are the two that may carry an in-person addition,
    // "wifi:" is neither.
    const auto inPersonOver = [](std::string linkId) {
        return [linkId](MeshPairingReceiveTest&, MeshPeer& from, MeshPairingMessage& message) {
            message.inPerson = true;
            from.directLinkId = linkId;
        };
    };
    const std::vector<GateCase> cases{
        {"invite from a peer that sorts after", none, true, MeshPairingMessage::invite(false), true},
        {"invite from a peer that sorts before", none, false, MeshPairingMessage::invite(false), false},
        {"commitment with a fresh id", none, false, commit(MeshPairing::newSessionId()), true},
        {"commitment with a 64-character id", none, false, commit(std::string(64, 'x')), true},
        {"commitment of 12000 bytes", none, false, commit(MeshPairing::newSessionId(), 12000), true},
        {"first frame not a commitment", none, false,
         MeshPairingMessage::frame(MeshPairing::newSessionId(), Bytes{1, 2, 3}, false), false},
        {"commitment with a retired id",
         [](MeshPairingReceiveTest& test, MeshPeer&, MeshPairingMessage& message) {
             // The id is the one in this very message, so the commitment would start a pairing if
             // its id had not been used up.
             static_cast<MeshPairingGateTest&>(test).exchange().retireSession(message.session);
         },
         false, commit(MeshPairing::newSessionId()), false},
        {"in person over a link that is neither Bluetooth nor LAN", inPersonOver("wifi:1"), true,
         MeshPairingMessage::invite(false), false},
        {"in person over Bluetooth without a direct route", inPersonOver("ble:1"), true,
         MeshPairingMessage::invite(false), false},
        {"in person with the user interface in the background",
         [inPersonOver](MeshPairingReceiveTest& test, MeshPeer& from, MeshPairingMessage& message) {
             inPersonOver("lan:1")(test, from, message);
             static_cast<MeshPairingGateTest&>(test).service->setUiForeground(false);
         },
         true, MeshPairingMessage::invite(false), false},
        {"invite during the cooldown",
         [](MeshPairingReceiveTest& test, MeshPeer& from, MeshPairingMessage&) {
             auto& gate = static_cast<MeshPairingGateTest&>(test);
             // The cooldown is stored under the peer's alias as the time it ends. Five seconds
             // ahead on the service's clock is enough, as the case does not wait.
             gate.exchange().inviteCooldowns.set(from.id(), gate.service->now() + std::chrono::seconds(5));
         },
         true, MeshPairingMessage::invite(false), false},
        {"verification-only invite of a stranger", none, true, MeshPairingMessage::invite(true), false},
        {"verification-only invite of a contact with conversation consent",
         [](MeshPairingReceiveTest& test, MeshPeer& from, MeshPairingMessage&) {
             // Alias and contact share one profile here, so the contact can be looked up by the
             // peer's own id in the cases about consent.
             static_cast<MeshPairingGateTest&>(test).befriend(from.profile, from.profile);
         },
         true, MeshPairingMessage::invite(true), true},
        // A verification pairing proves a contact's keys in a conversation
        // the user agreed to: a known contact is not enough.
        {"verification-only invite of a contact whose consent ran out",
         [](MeshPairingReceiveTest& test, MeshPeer& from, MeshPairingMessage&) {
             auto& gate = static_cast<MeshPairingGateTest&>(test);
             gate.befriend(from.profile, from.profile);
             gate.service->contactState().consentDeadlines.erase(from.id());
             // Pins down the starting point: the identity is still known and only the consent is
             // gone, so the refusal cannot come from the peer being a stranger.
             ASSERT_TRUE(gate.service->contactBook().hasKnownIdentity(from.id()));
             ASSERT_FALSE(gate.service->contactBook().hasConversationConsent(from.id()));
         },
         true, MeshPairingMessage::invite(true), false},
    };
    for (const GateCase& testCase : cases) {
        // Undoes the case that put the user interface in the background, so that no later case
        // inherits it.
        service->setUiForeground(true);
        // A new peer for each case, because cooldowns are kept per alias and would otherwise reach
        // into the next one.
        MeshPeer from = peer(testCase.sortsAfter);
        MeshPairingMessage message = testCase.message;
        testCase.prepare(*this, from, message);
        EXPECT_EQ(starts(from, message), testCase.starts) << testCase.name;
        // Frees the pairing slot. Five cases start a pairing and at most four may be pending, so
        // without this the last of them would be refused for lack of a slot.
        exchange().forgetPairing(from.id());
        settle();
    }
}

// The limits hold on the way in: a received map goes through the reader
// before any gate, and what the reader refuses starts nothing.
TEST_F(MeshPairingReceiveTest, OverTheChainOnlyFramesWithinTheLimitsStartAPairing) {
    struct Case {
        const char* name;
        std::string session;
        std::size_t size;
        bool starts;
    };
    // The two size cases use a fresh id and the two id cases the smallest commitment, so just one
    // limit decides each outcome.
    const std::vector<Case> cases{
        {"12000 data bytes", MeshPairing::newSessionId(), 12000, true},
        {"12001 data bytes", MeshPairing::newSessionId(), 12001, false},
        {"a 64-character id", std::string(64, 'x'), 0, true},
        {"a 65-character id", std::string(65, 'y'), 0, false},
    };
    for (const Case& testCase : cases) {
        const MeshPeer from = peer(false);
        const auto before = service->meshHandshakeStarts();
        // Goes in as a map, as it would arrive, so the reader judges it first; starts() would hand
        // over a finished message and skip that step.
        exchange().enqueuePairing(from, commit(testCase.session, testCase.size).toMap(), nullptr);
        // The queue works on its own after the call returns. Ten steps of 100 ms give it a second
        // of virtual time before the counter is read, also where nothing is expected to start.
        for (int i = 0; i < 10; ++i) advance(std::chrono::milliseconds(100));
        EXPECT_EQ(service->meshHandshakeStarts() > before, testCase.starts) << testCase.name;
        exchange().forgetPairing(from.id());
        settle();
    }
}

TEST_F(MeshPairingReceiveTest, AFrameOfAnotherSessionDoesNotReachTheRunningPairing) {
    const MeshPeer from = peer(false);
    const std::string id = MeshPairing::newSessionId();
    ASSERT_TRUE(starts(from, commit(id)));
    ASSERT_TRUE(exchange().pairingInProgress(from.id()));
    // The first commitment fixes the session id of the pairing; frames are matched against it from
    // then on.
    EXPECT_EQ(exchange().pairingSessionIds.at(from.id()), id);
    // Another commitment while the pairing runs neither starts another nor
    // replaces the session id.
    EXPECT_FALSE(starts(from, commit(MeshPairing::newSessionId())));
    EXPECT_EQ(exchange().pairingSessionIds.at(from.id()), id);
}

TEST_F(MeshPairingReceiveTest, AVerificationMessageWhileAnOrdinaryPairingRunsIsParked) {
    std::vector<MeshPairingMessage> parked;
    // Takes the place of the service's own handler and only records, so the parked messages are
    // not replayed during the test.
    exchange().requests.parkPairingMessage = [&parked](const std::string&, MeshPeer, MeshPairingMessage message,
                                                       std::shared_ptr<const MeshReceivedLifetime>) {
        parked.push_back(std::move(message));
    };
    const MeshPeer from = peer(false);
    ASSERT_TRUE(starts(from, commit(MeshPairing::newSessionId())));
    EXPECT_FALSE(starts(from, MeshPairingMessage::invite(true)));
    MeshPairingMessage verifyingCommit = commit(MeshPairing::newSessionId());
    verifyingCommit.verificationOnly = true;
    EXPECT_FALSE(starts(from, verifyingCommit));
    // A verification frame that is no commitment cannot open a session later, so there is no point
    // in keeping it.
    MeshPairingMessage verifyingFrame = MeshPairingMessage::frame(MeshPairing::newSessionId(), Bytes{1}, true);
    EXPECT_FALSE(starts(from, verifyingFrame));
    // Three messages were sent and two are parked, the invite and the commitment, in the order
    // they came.
    ASSERT_EQ(parked.size(), 2U);
    EXPECT_EQ(parked[0].kind, MeshPairingMessage::Kind::invite);
    EXPECT_EQ(parked[1].session, verifyingCommit.session);
}

TEST_F(MeshPairingReceiveTest, ACooldownLapsesAfterThirtySecondsAndAnAliasChangeSkipsIt) {
    const MeshPeer from = peer(true);
    ASSERT_TRUE(starts(from, MeshPairingMessage::invite(false)));
    // Ends the pairing but leaves its cooldown standing, so the refusal that follows comes from
    // the cooldown and not from a pairing still running.
    exchange().forgetPairing(from.id());
    EXPECT_FALSE(starts(from, MeshPairingMessage::invite(false)));
    // One second past the thirty, to be clear of the boundary.
    advance(std::chrono::seconds(31));
    EXPECT_TRUE(starts(from, MeshPairingMessage::invite(false)));
    exchange().forgetPairing(from.id());

    // A contact that shows another alias than in its last pairing.
    ServicePeer contact;
    const MeshPeer alias = peer(true);
    // The contact's own identity differs from the alias it shows on the mesh. The paired alias is
    // remembered under the former, the cooldown under the latter.
    befriend(alias.profile, contact.profile());
    ASSERT_TRUE(starts(alias, MeshPairingMessage::invite(false)));
    exchange().forgetPairing(alias.id());
    // Shows that the cooldown is in force, so the start after the next line can only come from the
    // changed alias.
    EXPECT_FALSE(starts(alias, MeshPairingMessage::invite(false)));
    // The entry joins this device's discovery id and the peer's alias with a colon. Another alias
    // in the second half means the contact has changed its identity on the mesh since the last
    // pairing, which must not wait for a cooldown.
    exchange().pairedAliases.set(contact.profile().id, service->publicDiscoveryId() + ":an-older-alias");
    EXPECT_TRUE(starts(alias, MeshPairingMessage::invite(false)));
}

TEST_F(MeshPairingReceiveTest, TheCooldownsKeepTheLatest256Keys) {
    const ProtocolTime later = service->now() + std::chrono::seconds(30);
    // Fills the map to its bound with cooldowns that are all still running, so the next key can
    // only get in by displacing one.
    for (int i = 0; i < 256; ++i) exchange().inviteCooldowns.set("key-" + std::to_string(i), later);
    const MeshPeer from = peer(false);
    // This peer sorts before the device, so its invite starts nothing, yet it still takes a
    // cooldown. That is key 257 and it pushes out key-0, the oldest.
    EXPECT_FALSE(starts(from, MeshPairingMessage::invite(false)));
    EXPECT_EQ(exchange().inviteCooldowns.size(), 256U);
    EXPECT_FALSE(exchange().inviteCooldowns.contains("key-0"));
    EXPECT_TRUE(exchange().inviteCooldowns.contains(from.id()));
    // A stored key is updated in place.
    EXPECT_FALSE(starts(from, MeshPairingMessage::invite(false)));
    EXPECT_TRUE(exchange().inviteCooldowns.contains("key-1"));
}

TEST_F(MeshPairingReceiveTest, AtMostFourPairingsArePendingAndAFreedSlotTakesTheNext) {
    std::vector<MeshPeer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(peer(false));
        // No session answers behind these peers, so the handshakes stay open and each pairing
        // keeps its slot.
        ASSERT_TRUE(starts(peers.back(), commit(MeshPairing::newSessionId()))) << i;
    }
    const MeshPeer fifth = peer(false);
    // The id is fresh and the commitment valid; the four pending pairings are the only reason for
    // the refusal.
    EXPECT_FALSE(starts(fifth, commit(MeshPairing::newSessionId())));
    // The refused peer is in its cooldown now; the next peer takes the slot.
    exchange().forgetPairing(peers.front().id());
    EXPECT_TRUE(starts(peer(false), commit(MeshPairing::newSessionId())));
}

TEST_F(MeshPairingReceiveTest, AnEndedPairingLeavesNoStateAndRetiresItsId) {
    const MeshPeer from = peer(false);
    const std::string id = MeshPairing::newSessionId();
    ASSERT_TRUE(starts(from, commit(id)));
    // Fetched while the pairing runs, so that its end can still be seen after the exchange has
    // dropped its entries.
    const SharedResult<void> completion = exchange().pairingCompletions.at(from.id());
    exchange().forgetPairing(from.id());
    settle();
    // Whoever waits for the pairing must be released when it is forgotten, not only when it
    // succeeds.
    EXPECT_TRUE(completion.isFinished());
    EXPECT_FALSE(exchange().pairingInProgress(from.id()));
    EXPECT_FALSE(exchange().pairingInputs.contains(from.id()));
    EXPECT_FALSE(exchange().pairingSessionIds.contains(from.id()));
    EXPECT_FALSE(exchange().pairingTimers.contains(from.id()));
    // The id outlives the pairing: a late copy of the commitment would otherwise open the same
    // session again.
    EXPECT_TRUE(exchange().retiredSession(id));
}

// Removing a request that tells the peer hands the pairing to the in-person
// ending, which declines the session; a plain removal only disconnects. Both
// close the pairing's input and leave no pairing state.
TEST_F(MeshPairingReceiveTest, RemovingARequestTellingThePeerDeclinesItsPairing) {
    struct Case {
        bool notifyPeer;
        const char* reason;
    };
    for (const Case& row : {Case{true, session_wire::kPairingDeclined}, Case{false, SecureSession::kDisconnected}}) {
        SCOPED_TRACE(row.notifyPeer ? "telling the peer" : "not telling the peer");
        const MeshPeer from = peer(false);
        ASSERT_TRUE(starts(from, commit(MeshPairing::newSessionId())));
        // Session and input are held by the test, since the exchange lets go of them on removal
        // and their final state is what is checked.
        const std::shared_ptr<SecureSession> session = exchange().pairingSessions.at(from.id());
        const std::shared_ptr<transport::MeshPairingLink> input = exchange().pairingInputs.at(from.id());
        // The flag decides the reason the session closes with: true closes it as declined, false
        // as merely disconnected.
        service->pairing().requests().removeRequest(from.id(), row.notifyPeer);
        settle();
        // The ending that declines the session must itself be over by now; a count above zero
        // would mean it is still held.
        EXPECT_EQ(service->contactTrust().inPerson().inPersonEndings(), 0u);
        EXPECT_EQ(session->closeReason(), std::optional<std::string>(row.reason));
        EXPECT_FALSE(input->isReady());
        EXPECT_FALSE(exchange().pairingInProgress(from.id()));
        EXPECT_FALSE(exchange().pairingInputs.contains(from.id()));
    }
}

TEST_F(MeshPairingReceiveTest, AnUnansweredHandshakeGivesUpAfterTenSecondsAsInitiatorAndTwentyAsResponder) {
    std::vector<std::string> removed;
    // Takes over the removal to record its order. It still has to forget the pairing, because the
    // exchange leaves that to this callback when a handshake runs out of time.
    exchange().requests.removeRequest = [this, &removed](std::string alias, bool) -> QCoro::Task<void> {
        removed.push_back(alias);
        exchange().forgetPairing(alias);
        co_return;
    };
    // The role follows from the message: answering an invite makes this device the initiator,
    // receiving a commitment makes it the responder. One of each runs at the same time, so their
    // limits can be told apart.
    const MeshPeer inviting = peer(true);
    const MeshPeer committing = peer(false);
    ASSERT_TRUE(starts(inviting, MeshPairingMessage::invite(false)));
    ASSERT_TRUE(starts(committing, commit(MeshPairing::newSessionId())));
    // The steps add up to 9, 11 and 21 seconds: before both limits, past the ten of the initiator,
    // and past the twenty of the responder.
    advance(std::chrono::seconds(9));
    EXPECT_TRUE(removed.empty());
    advance(std::chrono::seconds(2));
    EXPECT_EQ(removed, std::vector<std::string>{inviting.id()});
    advance(std::chrono::seconds(10));
    EXPECT_EQ(removed, (std::vector<std::string>{inviting.id(), committing.id()}));
    EXPECT_FALSE(exchange().pairingInProgress(committing.id()));
}

TEST_F(MeshPairingReceiveTest, AHostilePeerStallsNoOtherPeersChain) {
    const MeshPeer hostile = peer(false);
    const MeshPeer friendly = peer(true);
    // More messages than one peer may queue, of every malformed kind.
    for (int i = 0; i < 40; ++i) {
        // The two kinds fail at different points: a numeric id is refused by the reader, while the
        // other has the right types but data that is no commitment.
        exchange().enqueuePairing(hostile, ValueMap{{"type", "frame"}, {"session", 7}}, nullptr);
        exchange().enqueuePairing(hostile, ValueMap{{"type", "frame"}, {"session", "s"}, {"data", Bytes{9, 9}}},
                                  nullptr);
    }
    const auto before = service->meshHandshakeStarts();
    // Queued after 80 messages of the other peer. It starts within a second of virtual time only
    // because each peer has a queue of its own.
    exchange().enqueuePairing(friendly, MeshPairingMessage::invite(false).toMap(), nullptr);
    for (int i = 0; i < 10; ++i) advance(std::chrono::milliseconds(100));
    EXPECT_GT(service->meshHandshakeStarts(), before);
    EXPECT_TRUE(exchange().pairingInProgress(friendly.id()));
    // None of the 80 messages may have opened a pairing, or they would also take one of the few
    // slots.
    EXPECT_FALSE(exchange().pairingInProgress(hostile.id()));
}

// --- the private-peer check ----------------------------------------------------------

class PrivatePeerCheckTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        build();
        initialize();
        // Ties the alias to the contact's private identity: the alias is what the peer announces,
        // the other what it proves in the session.
        befriend(aliasProfile(), contact.profile());
    }

    PeerProfile aliasProfile() const {
        PeerProfile alias;
        alias.id = aliasDevice.id();
        alias.name = "Bob";
        alias.identity = aliasDevice.publicKeys();
        return alias;
    }

    bool verify(const PeerProfile& announced, const PeerProfile& authenticated, bool automatic = false,
                bool allowInPerson = false) {
        // Made anew for each call, as one test replaces the service and a kept check would refer
        // to the old parts.
        transport::PrivatePeerCheck check{service->contactBook(), service->discoveryIdentity(),
                                          service->contactState()};
        return run(check.verifyPrivatePeer(announced, authenticated, automatic, allowInPerson));
    }

    MeshIdentity aliasDevice = MeshIdentity::create();
    ServicePeer contact;
};

TEST_F(PrivatePeerCheckTest, AdmitsTheKnownIdentityAndANewcomer) {
    EXPECT_TRUE(verify(aliasProfile(), contact.profile()));
    ServicePeer stranger;
    PeerProfile strangerAlias = stranger.profile();
    // Gives the newcomer an alias id of its own, as a real peer would have, so neither the
    // announced nor the authenticated id is known.
    strangerAlias.id = MeshIdentity::create().id();
    EXPECT_TRUE(verify(strangerAlias, stranger.profile()));
}

TEST_F(PrivatePeerCheckTest, RefusesWhatMayNotTalk) {
    // A changed fingerprint of the known contact.
    PeerProfile changed = contact.profile();
    // The id stays and only the keys change: a known id does not help a peer whose keys are not
    // the ones on record.
    changed.identity = MeshIdentity::create().publicKeys();
    EXPECT_FALSE(verify(aliasProfile(), changed));
    // No identity keys.
    PeerProfile bare = contact.profile();
    // Keys are required even for a known id, since without them there is no fingerprint to
    // compare.
    bare.identity.reset();
    EXPECT_FALSE(verify(aliasProfile(), bare));
    // The contact's alias authenticating as somebody else.
    ServicePeer other;
    // The other peer would be admitted as a newcomer under an alias of its own. Under this alias
    // it is refused, because the alias already belongs to the contact.
    EXPECT_FALSE(verify(aliasProfile(), other.profile()));
    // Automatic, but the announced profile is recognized as nobody.
    ServicePeer stranger;
    // The same stranger may be let in when a user decides; automatic consent needs a recognized
    // peer, so the flag alone turns the answer.
    EXPECT_FALSE(verify(stranger.profile(), stranger.profile(), true));
    // Blocked.
    run(awaitResult(blacklist->add(contact.profile().id)));
    EXPECT_FALSE(verify(aliasProfile(), contact.profile()));
}

TEST_F(PrivatePeerCheckTest, RestrictedContactsAdmitANewcomerOnlyInPerson) {
    // SetUp has already built an unrestricted service. The setting has to be in place before a new
    // one is built, hence close, set, new services, build and initialize in this order.
    closeService();
    restrict = true;
    services = std::make_unique<AppServices>();
    build();
    initialize();
    ServicePeer stranger;
    // Both calls use the same profiles and differ only in the last argument, which allows the
    // in-person path.
    EXPECT_FALSE(verify(stranger.profile(), stranger.profile()));
    EXPECT_TRUE(verify(stranger.profile(), stranger.profile(), false, true));
}

// --- two services pairing over the mesh ----------------------------------------------

class MeshPairingTwoDevicesTest : public TwoDevicePairingFixture {
protected:
    void SetUp() override {
        TwoDevicePairingFixture::SetUp();
        collect(*service, requestsHere);
        collect(*other.service, requestsThere);
    }

    using Requests = std::vector<std::shared_ptr<PeerConnectionRequest>>;

    static void collect(transport::TransportService& device, Requests& requests) {
        // Requests land in a list of the test and not in the service's own store, so nothing
        // answers them until the test accepts one.
        device.meshPairing().requests.storeRequest = [&requests](const std::string&,
                                                                 std::shared_ptr<PeerConnectionRequest> request) {
            requests.push_back(std::move(request));
        };
    }

    // The device whose discovery id sorts lower starts.
    transport::TransportService& lower() {
        // Roles follow the order of the ids and not the fixture's names for the devices, so the
        // tests speak of lower and higher and never assume that `service` is the one that starts.
        return service->publicDiscoveryId() < other.service->publicDiscoveryId() ? *service : *other.service;
    }
    transport::TransportService& higher() { return &lower() == service.get() ? *other.service : *service; }
    Requests& requestsOf(transport::TransportService& device) {
        return &device == service.get() ? requestsHere : requestsThere;
    }

    MeshPeer peerOf(transport::TransportService& device, transport::TransportService& seen) {
        // A device that has not been seen yet gives an empty peer, which pair() catches by its
        // empty id before starting.
        const MeshPeer* found = device.mesh().routes().peers().find(seen.publicDiscoveryId());
        return found != nullptr ? *found : MeshPeer{};
    }

    // The lower device starts because its user asked; the other side shows
    // a request its user accepts.
    void pair() {
        const MeshPeer target = peerOf(lower(), higher());
        ASSERT_FALSE(target.profile.id.empty());
        transport::MeshPairingStart start;
        // The wish of the starting user counts as that side's consent, so only the higher device's
        // request has to be accepted below.
        start.conversationRequested = true;
        start.requestedConversationAt = lower().now();
        const auto session = runAdvancing(
            lower().meshPairing().beginMeshPairing(target, MeshPairing::newSessionId(), true, false, false, start));
        ASSERT_TRUE(session);
        // Waits up to 100 steps of 100 ms, ten seconds of virtual time, and stops as soon as the
        // request shows.
        for (int i = 0; i < 100 && requestsOf(higher()).empty(); ++i) advance(std::chrono::milliseconds(100));
        ASSERT_EQ(requestsOf(higher()).size(), 1U);
        ASSERT_EQ(requestsOf(lower()).size(), 1U);
        // Both users are shown the same code; a difference would mean that the two requests do not
        // belong to one session.
        EXPECT_EQ(requestsOf(higher()).front()->code(), requestsOf(lower()).front()->code());
        runAdvancing(requestsOf(higher()).front()->accept());
        // Goes on while either side lacks its private session, because the two promotions do not
        // finish at the same moment.
        for (int i = 0; i < 100 && (lower().meshNoiseSessions() == 0 || higher().meshNoiseSessions() == 0); ++i) {
            advance(std::chrono::milliseconds(100));
        }
        settle();
    }

    Requests requestsHere;
    Requests requestsThere;
};

TEST_F(MeshPairingTwoDevicesTest, BothBecomeContactsAndTalkInThePromotedSession) {
    pair();
    const std::string lowerId = lower().localProfile().id;
    const std::string higherId = higher().localProfile().id;
    EXPECT_TRUE(lower().contactBook().hasConversationConsent(higherId));
    EXPECT_TRUE(higher().contactBook().hasConversationConsent(lowerId));
    ASSERT_NE(lower().meshPrivacy().meshNoise(higherId), nullptr);
    ASSERT_NE(higher().meshPrivacy().meshNoise(lowerId), nullptr);
    // The pairing itself is over on both sides, its session kept as the
    // private mesh session.
    EXPECT_FALSE(lower().meshPairing().pairingInProgress(higher().publicDiscoveryId()));
    EXPECT_FALSE(higher().meshPairing().pairingInProgress(lower().publicDiscoveryId()));
    // Remembered under the contact's private id, so a later alias of the same contact can be told
    // from this one.
    EXPECT_TRUE(lower().meshPairing().pairedAliases.contains(higherId));

    std::vector<std::string> received;
    // Records only who a message came from. That is enough to show that it arrived once, and under
    // the sender's private id instead of its alias on the mesh.
    higher().applicationDispatch().features.receiveMessage = [&received](std::string peer, ValueMap,
                                                                         std::function<void()>) -> QCoro::Task<void> {
        received.push_back(peer);
        co_return;
    };
    runAdvancing(
        lower().sendEnvelope(higherId, R"({"type":"text","payload":{"text":"hi"}})", transport::EnvelopeSendOptions{}));
    settle();
    EXPECT_EQ(received, std::vector<std::string>{lowerId});
}

// A first text to a contact whose session is gone carries a conversation
// offer, made over the contact's mesh connection. The offer holds while the
// connection service keeps that connection as it was; the one made on it
// later goes out and brings the session back.
TEST_F(MeshPairingTwoDevicesTest, AnOfferHoldsWhileTheContactsConnectionStaysAsItWas) {
    pair();
    const std::string bobId = other.service->localProfile().id;
    const std::string bobAlias = other.service->publicDiscoveryId();
    // The service reads the fixture's registry on each call.
    connections = std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
    run(connections->registerConnection("mesh:" + bobAlias, bobId, "Bob"));
    // Removes the private session but not the contact, which is the state in which a first text
    // needs an offer.
    runAdvancing(service->meshPrivate().closeMeshPrivate(bobId, "Test over"));
    ASSERT_EQ(service->meshPrivacy().meshNoise(bobId), nullptr);

    auto& consent = service->pairing().consent();
    const auto offer = consent.captureConversationOffer(bobId);
    ASSERT_TRUE(offer);
    // The offer is bound to the identity known at this moment, so it cannot later be used for a
    // contact with other keys.
    EXPECT_EQ(offer->fingerprint, *service->contactState().knownIdentities.value().find(bobId));
    // Only the display name changes, on the same connection and for the same contact. That already
    // counts as a change, so the offer made before must not be used.
    run(connections->registerConnection("mesh:" + bobAlias, bobId, "Robert"));
    EXPECT_FALSE(runAdvancing(offer->request())) << "the connection it was made on changed";
    // A refused offer must not stay behind, or a later pairing could still pick it up.
    EXPECT_TRUE(service->pairing().requests().conversationOffers.empty());

    const auto renewed = consent.captureConversationOffer(bobId);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(runAdvancing(renewed->request()));
    // The test accepts no request this time: both sides agreed to the conversation in pair(), and
    // the session has to come back without asking again.
    for (int i = 0; i < 100 && service->meshPrivacy().meshNoise(bobId) == nullptr; ++i) {
        advance(std::chrono::milliseconds(100));
    }
    EXPECT_NE(service->meshPrivacy().meshNoise(bobId), nullptr);
}

TEST_F(MeshPairingTwoDevicesTest, APairingNobodyAnswersIsRemovedAfter120Seconds) {
    const MeshPeer target = peerOf(lower(), higher());
    const auto session =
        runAdvancing(lower().meshPairing().beginMeshPairing(target, MeshPairing::newSessionId(), true, false, false));
    ASSERT_TRUE(session);
    for (int i = 0; i < 100 && requestsOf(higher()).empty(); ++i) advance(std::chrono::milliseconds(100));
    ASSERT_EQ(requestsOf(lower()).size(), 1U);
    // Each device runs on its own virtual time.
    const auto both = [this](std::chrono::seconds duration) {
        advance(duration);
        other.advance(duration);
    };
    // The two steps lie on either side of the limit: after 110 seconds the pairing must still run,
    // after 121 it must be gone.
    both(std::chrono::seconds(110));
    EXPECT_TRUE(lower().meshPairing().pairingInProgress(higher().publicDiscoveryId()));
    both(std::chrono::seconds(11));
    settle();
    EXPECT_FALSE(lower().meshPairing().pairingInProgress(higher().publicDiscoveryId()));
    EXPECT_EQ(session->state(), SessionState::closed);
}

TEST_F(MeshPairingTwoDevicesTest, VerifiedContactsApproveEachOtherWithoutARequest) {
    const Bytes secret = crypto::randomBytes(32);
    // Each device records the other with the same secret. Both calls are needed, since a contact
    // verified on one side only would leave the other side to ask its user.
    bindContact(*this, *service, other.service->localProfile(), other.service->publicProfile(), secret);
    bindContact(*this, *other.service, service->localProfile(), service->publicProfile(), secret);
    const MeshPeer target = peerOf(lower(), higher());
    const auto session =
        runAdvancing(lower().meshPairing().beginMeshPairing(target, MeshPairing::newSessionId(), true, false, false));
    ASSERT_TRUE(session);
    for (int i = 0; i < 100 && lower().meshPrivacy().meshNoise(higher().localProfile().id) == nullptr; ++i) {
        advance(std::chrono::milliseconds(100));
    }
    settle();
    // Neither user was asked, although the pairing was begun without a conversation wish.
    EXPECT_TRUE(requestsHere.empty());
    EXPECT_TRUE(requestsThere.empty());
    ASSERT_NE(lower().meshPrivacy().meshNoise(higher().localProfile().id), nullptr);
    EXPECT_TRUE(session->automatic());
}

// The starting side gives up its recording, so the joining side's recording
// waits for a confirmation that never comes. A device that goes meanwhile
// takes that session with it: the recording's wait keeps nothing alive.
TEST_F(MeshPairingTwoDevicesTest, AJoiningSessionWaitingForTheConfirmationGoesWithItsDevice) {
    const MeshPeer target = peerOf(lower(), higher());
    transport::MeshPairingStart start;
    start.conversationRequested = true;
    ASSERT_TRUE(runAdvancing(
        lower().meshPairing().beginMeshPairing(target, MeshPairing::newSessionId(), true, false, false, start)));
    for (int i = 0; i < 100 && requestsOf(higher()).empty(); ++i) advance(std::chrono::milliseconds(100));
    ASSERT_EQ(requestsOf(higher()).size(), 1U);
    // Raised after the pairing began and before the other side accepts, so the starting side finds
    // a newer generation than the one it took and gives up its recording.
    lower().contactState().raiseContactGeneration(higher().localProfile().id);
    runAdvancing(requestsOf(higher()).front()->accept());
    // Five seconds of virtual time let the joining side get as far as it can without the
    // confirmation.
    for (int i = 0; i < 50; ++i) advance(std::chrono::milliseconds(100));

    const auto& joiningSessions = higher().meshPairing().pairingSessions;
    const auto found = joiningSessions.find(lower().publicDiscoveryId());
    ASSERT_NE(found, joiningSessions.end());
    // A weak pointer, so that the test's own look at the session does not keep it alive.
    const std::weak_ptr<SecureSession> joining = found->second;
    // Still pairing, not closed: the session must be waiting at the moment its device goes, or the
    // test would show nothing.
    EXPECT_EQ(found->second->state(), SessionState::pairing);
    // Worked out beforehand, because higher() asks both services for their ids and one of them is
    // about to stop.
    const bool joiningIsOther = &higher() == other.service.get();
    // The stored requests are the test's own handles on the pairing and could keep its session
    // alive, which would hide what is being checked.
    requestsHere.clear();
    requestsThere.clear();
    if (joiningIsOther) {
        other.stop();
    } else {
        closeService();
    }
    EXPECT_TRUE(joining.expired());
}

struct CloseCase {
    const char* name;
    // Prepares the starting device once the other side shows its request.
    std::function<void(transport::TransportService& starting, const std::string& contactId)> prepare;
    const char* reason;
};

// A function and not a table, so the list can be built both when the suite is registered and
// inside each test.
std::vector<CloseCase> closeCases() {
    return {
        // The contact recording sees the generation move first and gives up.
        {"a reset racing the connection",
         [](transport::TransportService& starting, const std::string& contactId) {
             starting.contactState().raiseContactGeneration(contactId);
         },
         "Contact recording unavailable"},
        {"the 257th private mesh session",
         [](transport::TransportService& starting, const std::string&) {
             // The starting device then holds 256 sessions of other contacts, which leaves no room
             // for the one about to be promoted.
             for (int i = 0; i < 256; ++i) {
                 starting.meshPrivacy().setMeshNoise("contact-" + std::to_string(i), {nullptr, nullptr, "t"},
                                                     starting.now());
             }
         },
         transport::kPairingCapacityReached},
    };
}

// The parameter is an index into closeCases(), so each test builds its own copy of the case it
// runs.
class MeshPairingCloseTest : public MeshPairingTwoDevicesTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(MeshPairingCloseTest, TheStartingSideClosesWithTheReasonOfWhatChanged) {
    const CloseCase testCase = closeCases().at(GetParam());
    const MeshPeer target = peerOf(lower(), higher());
    transport::MeshPairingStart start;
    start.conversationRequested = true;
    const auto session = runAdvancing(
        lower().meshPairing().beginMeshPairing(target, MeshPairing::newSessionId(), true, false, false, start));
    ASSERT_TRUE(session);
    for (int i = 0; i < 100 && requestsOf(higher()).empty(); ++i) advance(std::chrono::milliseconds(100));
    ASSERT_EQ(requestsOf(higher()).size(), 1U) << testCase.name;
    const std::string contactId = higher().localProfile().id;
    // Has to fall between the request and its acceptance: the pairing has taken its generations by
    // then, but has not been promoted yet.
    testCase.prepare(lower(), contactId);
    runAdvancing(requestsOf(higher()).front()->accept());
    // Runs a fixed five seconds and does not wait for a session, since none is expected to appear.
    for (int i = 0; i < 50; ++i) advance(std::chrono::milliseconds(100));
    EXPECT_EQ(session->closeReason().value_or(""), testCase.reason) << testCase.name;
    const auto* record = lower().meshPrivacy().meshNoise(contactId);
    // The contact may hold no session or another one; what must not be found is this closed
    // session stored as the private one.
    EXPECT_TRUE(record == nullptr || record->session != session) << testCase.name;
    EXPECT_FALSE(lower().meshPairing().pairingInProgress(higher().publicDiscoveryId())) << testCase.name;
}

// The end of the range is exclusive, so two cases give the indexes 0 and 1, and a case added to
// closeCases() is run without a change here.
INSTANTIATE_TEST_SUITE_P(Reasons, MeshPairingCloseTest, ::testing::Range(std::size_t{0}, closeCases().size()));

}  // namespace
}  // namespace ulvox::test
