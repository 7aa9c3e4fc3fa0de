// Private texts between whole devices of the bed, each with its real
// acknowledgement and message services joined to its transport as the
// service graph joins them: a text sent on A is stored by B, and B's
// delivered and read receipts, sent through B's receipt outbox, change A's
// message. Over a direct LAN session, over the mesh through a relay, and
// with the addressee away until it comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class PrivateMessagingTestbedTest : public MessagingBedTest {
protected:
    // A and B hear each other by radio only through C, and share no LAN.
    void startOutOfReach() {
        addDevices({"A", "B", "C"});
        bed.setInRange("A", "B", false);
        for (const auto& [one, other] : {std::pair{"A", "B"}, {"A", "C"}, {"B", "C"}}) bed.setLanCut(one, other, true);
        startAll();
    }

    // B's user reads the text, as the conversation screen marks it.
    void readOnB(const std::string& uniqueId) {
        bed.run(bed.device("B").services().read<MessageRepository>()->markPrivateMessagesRead({uniqueId}));
        const std::optional<Message> atB = stored("B", uniqueId);
        ASSERT_TRUE(atB.has_value());
        bed.run(messaging["B"].acks->sendReadAck(*atB));
    }
};

TEST_F(PrivateMessagingTestbedTest, ATextOverTheDirectSessionIsStoredByBAndEndsDeliveredByBsReceipt) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }))
        << "A has B at '" << endpoint("A", "B") << "', B has A at '" << endpoint("B", "A") << "'";

    const Message sent = send("A", "B", "hello over loopback");
    EXPECT_EQ(sent.toDeviceId, id("B"));
    ASSERT_TRUE(advanceUntil([&] { return !received["B"].empty(); })) << "B never stored the text";
    EXPECT_EQ(received["B"], std::vector<std::string>{"hello over loopback"});
    const auto atB = stored("B", sent.uniqueId);
    ASSERT_TRUE(atB.has_value());
    EXPECT_FALSE(atB->sent);
    EXPECT_EQ(atB->fromDeviceId, id("A"));

    EXPECT_TRUE(reaches("A", sent.uniqueId, MessageStatus::delivered))
        << "A's message never ended delivered: " << messageStatusName(statusOf("A", sent.uniqueId));
    EXPECT_GE(transport("A").envelopeRoutes().directChannelSends(), 1);
    EXPECT_EQ(transport("A").meshSealedPacketCount(), 0) << "the text took the session, not the mesh";
}

TEST_F(PrivateMessagingTestbedTest, ATextThroughCIsDeliveredAndReadAndBothReceiptsComeBack) {
    startOutOfReach();
    ASSERT_TRUE(advanceUntil([&] { return transport("A").canQueueSealed(id("B")); }));

    const Message sent = send("A", "B", "over the hill");
    ASSERT_TRUE(reaches("A", sent.uniqueId, MessageStatus::delivered)) << "no delivered receipt through C";
    EXPECT_EQ(received["B"], std::vector<std::string>{"over the hill"});
    EXPECT_TRUE(received["C"].empty());
    EXPECT_GE(transport("C").relayStatistics().relayed, 1);

    readOnB(sent.uniqueId);
    EXPECT_TRUE(reaches("A", sent.uniqueId, MessageStatus::read)) << "no read receipt through C";
}

TEST_F(PrivateMessagingTestbedTest, ATextToBWhileAwayWaitsAndGoesExactlyOnceWhenBReturns) {
    startOutOfReach();
    ASSERT_TRUE(advanceUntil([&] { return transport("A").canQueueSealed(id("B")); }));
    bed.shutdown(bed.device("B"));

    const Message sent = send("A", "B", "while you were away");
    // Long enough for the acknowledgement's retries to come due.
    bed.advance(90s, 500ms);
    EXPECT_NE(statusOf("A", sent.uniqueId), MessageStatus::delivered);
    EXPECT_NE(statusOf("A", sent.uniqueId), MessageStatus::failed);

    restart("B");
    EXPECT_TRUE(reaches("A", sent.uniqueId, MessageStatus::delivered)) << "the text never reached B once back";
    // Later retries and relays of the same text change nothing at B.
    bed.advance(120s, 500ms);
    EXPECT_EQ(received["B"], std::vector<std::string>{"while you were away"});
    EXPECT_EQ(statusOf("A", sent.uniqueId), MessageStatus::delivered);
}

// The relay between A and B writes to B again, packet for packet, what it
// carried there, once B's router has forgotten the frames: a flood from many
// made-up origins can push an honest origin's frames out of the router's
// tables, so past the router the text's own id is the only guard. B still
// stores and announces the text once, and A's message stays delivered.
TEST_F(PrivateMessagingTestbedTest, ATextARelayWritesAgainAfterBsRouterForgotItIsStoredOnce) {
    startOutOfReach();
    ASSERT_TRUE(advanceUntil([&] { return transport("A").canQueueSealed(id("B")); }));
    bed.air().setTracing(true);
    const Message sent = send("A", "B", "over the hill");
    ASSERT_TRUE(reaches("A", sent.uniqueId, MessageStatus::delivered));
    bed.air().setTracing(false);
    // Past the half minute the link's reassembler remembers completed
    // frames for.
    bed.advance(40s, 500ms);

    const std::string relay = bed.device("C").bleAddress();
    const std::string addressee = bed.device("B").bleAddress();
    std::vector<MemoryBleAir::Packet> carried;
    for (const auto& packet : bed.air().traceOf(ble_gatt::kOwnService)) {
        if (packet.from == relay && packet.to == addressee) carried.push_back(packet);
    }
    ASSERT_FALSE(carried.empty());
    MeshFrameTables& forgetting = transport("B").mesh().frames();
    forgetting.seen().clear();
    forgetting.delivered().clear();

    MemoryBleRadio& lying = *bed.device("C").radio();
    for (const auto& packet : carried) {
        if (packet.notification) {
            bed.run(lying.notify(packet.characteristic, packet.value, addressee));
        } else {
            bed.run(lying.writeWithoutResponse(addressee, packet.service, packet.characteristic, packet.value));
        }
    }
    bed.advance(30s, 500ms);
    // The frames passed B's router again: the guard below it was reached.
    EXPECT_FALSE(forgetting.delivered().empty());
    EXPECT_EQ(received["B"], std::vector<std::string>{"over the hill"});
    const std::optional<Message> atB = stored("B", sent.uniqueId);
    ASSERT_TRUE(atB.has_value());
    EXPECT_EQ(bed.run(bed.device("B").services().read<MessageRepository>()->getMessagesForChat(id("A"), id("B"), 0))
                  .size(),
              1u);
    EXPECT_EQ(statusOf("A", sent.uniqueId), MessageStatus::delivered);
    // The replay broke nothing between A and B.
    const Message later = send("A", "B", "still here");
    EXPECT_TRUE(reaches("A", later.uniqueId, MessageStatus::delivered));
    EXPECT_EQ(received["B"], (std::vector<std::string>{"over the hill", "still here"}));
}

// The same relay writes B again, packet for packet, what it carried there,
// as soon as B holds the text and well within the half minute the link's
// reassembler keeps completed frames for. Before that, the relay writes a
// number of newer frames on the same link: each is one of the envelopes it
// carried, again under a new sequence. With none, the reassembler still
// knows the text's frames; with 256 it has forgotten them and hands the
// replay up whole, to a router that still knows the frames or, after a
// flood, one that forgot them, past which the text's own id is the guard.
// In every case B stores and announces the text once, A's message ends
// delivered, and the link goes on carrying texts.
struct LinkReplay {
    const char* name;
    std::uint32_t newerFrames;
    // B's router has forgotten the text's frames before the replay, as a
    // flood from many made-up origins can make it.
    bool routerForgot;
};

class PrivateMessagingLinkReplayTest : public PrivateMessagingTestbedTest,
                                       public ::testing::WithParamInterface<LinkReplay> {};

TEST_P(PrivateMessagingLinkReplayTest, ATextARelayWritesAgainIsStoredOnce) {
    const LinkReplay& road = GetParam();
    startOutOfReach();
    ASSERT_TRUE(advanceUntil([&] { return transport("A").canQueueSealed(id("B")); }));
    MeshFrameTables& router = transport("B").mesh().frames();
    const auto deliveredKeys = [&] {
        std::set<MeshFrameKey> keys;
        for (const auto& [key, seen] : router.delivered()) keys.insert(key);
        return keys;
    };
    bed.air().setTracing(true);
    const std::set<MeshFrameKey> before = deliveredKeys();
    const Message sent = send("A", "B", "over the hill");
    // The replay follows as soon as B holds the text, before A's receipt
    // is in, which a loaded bed may take long to bring: the frames B's
    // router delivered since the send are the text's, and no copy of them
    // completed at B before the text was held.
    std::vector<MeshFrameKey> textFrames;
    ASSERT_TRUE(advanceUntil([&] {
        if (received["B"].empty()) return false;
        const std::set<MeshFrameKey> now = deliveredKeys();
        textFrames.clear();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(textFrames));
        return !textFrames.empty();
    }));
    const auto heldAt = bed.timers().now();
    bed.air().setTracing(false);

    const std::string relay = bed.device("C").bleAddress();
    const std::string addressee = bed.device("B").bleAddress();
    std::vector<MemoryBleAir::Packet> carried;
    for (const auto& packet : bed.air().traceOf(ble_gatt::kOwnService)) {
        if (packet.from == relay && packet.to == addressee) carried.push_back(packet);
    }
    ASSERT_FALSE(carried.empty());
    // The fragments of the carried mesh envelopes (header: kind with the
    // marker bit, nonce, sequence, index), by the frame's sequence.
    const auto kindOf = [](const Bytes& fragment) { return fragment.at(0) & 0x7f; };
    const auto sequenceOf = [](const Bytes& fragment) {
        return static_cast<std::uint32_t>(fragment.at(5)) << 24 | static_cast<std::uint32_t>(fragment.at(6)) << 16 |
               static_cast<std::uint32_t>(fragment.at(7)) << 8 | static_cast<std::uint32_t>(fragment.at(8));
    };
    std::map<std::uint32_t, std::vector<MemoryBleAir::Packet>> envelopes;
    for (const auto& packet : carried) {
        ASSERT_GE(packet.value.size(), BleFraming::kMinimumFragmentSize);
        if (kindOf(packet.value) == static_cast<int>(BleFrameKind::meshEnvelope)) {
            envelopes[sequenceOf(packet.value)].push_back(packet);
        }
    }
    ASSERT_FALSE(envelopes.empty());
    ASSERT_FALSE(textFrames.empty());

    MemoryBleRadio& lying = *bed.device("C").radio();
    const auto write = [&](const MemoryBleAir::Packet& packet) {
        if (packet.notification) {
            bed.run(lying.notify(packet.characteristic, packet.value, addressee));
        } else {
            bed.run(lying.writeWithoutResponse(addressee, packet.service, packet.characteristic, packet.value));
        }
    };
    // Sequences far past any the relay's own queue reaches in this test.
    const std::vector<MemoryBleAir::Packet>& pattern = envelopes.begin()->second;
    for (std::uint32_t newer = 0; newer < road.newerFrames; ++newer) {
        const std::uint32_t sequence = 0x40000000U + newer;
        for (MemoryBleAir::Packet packet : pattern) {
            for (int byte = 0; byte < 4; ++byte) {
                packet.value[static_cast<std::size_t>(5 + byte)] = static_cast<std::uint8_t>(sequence >> (24 - 8 * byte));
            }
            write(packet);
        }
    }
    if (road.routerForgot) {
        router.seen().clear();
        router.delivered().clear();
    }
    for (const auto& packet : carried) write(packet);
    // Still inside the reassembler's half minute: only the newer frames can
    // have made it forget the text's.
    ASSERT_LT(bed.timers().now() - heldAt, std::chrono::milliseconds(BleReassembler::kLifetime));
    bed.advance(10s, 500ms);

    EXPECT_EQ(received["B"], std::vector<std::string>{"over the hill"});
    ASSERT_TRUE(stored("B", sent.uniqueId).has_value());
    EXPECT_EQ(bed.run(bed.device("B").services().read<MessageRepository>()->getMessagesForChat(id("A"), id("B"), 0))
                  .size(),
              1u);
    EXPECT_TRUE(reaches("A", sent.uniqueId, MessageStatus::delivered));
    // The flood broke nothing between A and B.
    const Message later = send("A", "B", "still here");
    EXPECT_TRUE(reaches("A", later.uniqueId, MessageStatus::delivered));
    EXPECT_EQ(received["B"], (std::vector<std::string>{"over the hill", "still here"}));
}

INSTANTIATE_TEST_SUITE_P(
    Replays, PrivateMessagingLinkReplayTest,
    ::testing::Values(LinkReplay{"AtOnceTheLinkDropsIt", 0, true},
                      LinkReplay{"After256NewerFramesTheRouterDropsIt", BleReassembler::kMaximumCompleted, false},
                      LinkReplay{"After256NewerFramesPastARouterThatForgot", BleReassembler::kMaximumCompleted, true}),
    [](const ::testing::TestParamInfo<LinkReplay>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvox::test
