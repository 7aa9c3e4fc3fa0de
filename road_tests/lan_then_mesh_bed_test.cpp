// Whole messaging devices on the bed, finding each other on the LAN by
// themselves: devices that share the LAN open a direct session over it (the
// DNS-SD announcement, the automatic connection of the lower id, the
// admission of a seeded contact), and a text goes over that session; once
// the LAN between them is cut, the next text goes over the Bluetooth mesh
// through the one device both can hear. Receipts come back both times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class LanThenMeshBedTest : public MessagingBedTest {};

TEST_F(LanThenMeshBedTest, DevicesSharingTheLanJoinByThemselvesOverOneDirectSession) {
    addDevices({"A", "B"});
    bed.setInRange("A", "B", false);
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }))
        << "A has B at '" << endpoint("A", "B") << "', B has A at '" << endpoint("B", "A") << "'";
    // Only the device with the lower alias connects, so one session joins them.
    advanceUntil([] { return false; }, 15s);
    EXPECT_EQ(transport("A").directSessions().endpointIds().size(), 1u);
    EXPECT_EQ(transport("B").directSessions().endpointIds().size(), 1u);
    EXPECT_TRUE(directlyJoined("A", "B"));
}

TEST_F(LanThenMeshBedTest, TextsTakeTheDirectSessionThenTheMeshThroughCOnceTheLanIsCut) {
    addDevices({"A", "B", "C"});
    // A and B hear each other by radio only through C; C is on no LAN.
    bed.setInRange("A", "B", false);
    bed.setLanCut("A", "C", true);
    bed.setLanCut("B", "C", true);
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));

    transport::TransportService& a = transport("A");
    const auto relayedByC = [&] { return transport("C").relayStatistics().relayed; };
    const Message overLan = send("A", "B", "over the LAN");
    EXPECT_TRUE(reaches("A", overLan.uniqueId, MessageStatus::delivered)) << "no receipt over the direct session";
    EXPECT_EQ(received["B"], std::vector<std::string>{"over the LAN"});
    EXPECT_GE(a.envelopeRoutes().directChannelSends(), 1);
    EXPECT_EQ(a.meshSealedPacketCount(), 0);

    bed.setLanCut("A", "B", true);
    ASSERT_TRUE(advanceUntil([&] { return !endpoint("A", "B").starts_with("lan:"); }))
        << "A still has B at " << endpoint("A", "B");
    // The radio path through C is up before the text that needs it: the LAN
    // part may be over before the radios have linked, and a text sent with
    // no path stays pending until the next retry.
    const auto hearsBThroughC = [&] { return a.mesh().hasRoute(transport("B").mesh().identity().id()); };
    ASSERT_TRUE(advanceUntil(hearsBThroughC)) << "A never heard B through C";
    const auto directSends = a.envelopeRoutes().directChannelSends();
    const auto relayedBefore = relayedByC();
    const Message overMesh = send("A", "B", "through C");
    EXPECT_TRUE(reaches("A", overMesh.uniqueId, MessageStatus::delivered)) << "no receipt through C";
    EXPECT_EQ(received["B"], (std::vector<std::string>{"over the LAN", "through C"}));
    EXPECT_EQ(a.envelopeRoutes().directChannelSends(), directSends);
    EXPECT_GE(a.meshSealedPacketCount(), 1);
    EXPECT_GT(relayedByC(), relayedBefore);
    EXPECT_TRUE(received["C"].empty());
}

}  // namespace
}  // namespace ulvox::test
