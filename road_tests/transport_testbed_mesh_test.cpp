// Whole devices on the shared bed: the LAN cut between a pair refuses new
// connections and drops the open ones, and a sealed private text from A
// reaches B through C over the Bluetooth mesh when A and B are out of radio
// range and their LAN is cut; C relays it and never opens it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QByteArray>
#include <QTcpSocket>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class TransportTestbedMeshTest : public ::testing::Test {
protected:
    // Moves virtual time in small steps until the condition holds; false
    // once `limit` of virtual time has passed.
    bool advanceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        return bed.advanceUntil(condition, limit);
    }

    // Records the texts the device's messaging receives.
    void recordTexts(TestbedDevice& device, std::vector<std::string>& texts) {
        recordBedTexts(device, texts);
    }

    TransportTestbed bed;
};

// A raw connection through the relay: an HTTP request the host's WebSocket
// server answers proves the bytes flow both ways.
bool answeredThrough(std::uint16_t port, TransportTestbed& bed) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(1000)) return false;
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    bed.runUntil(
        [&] {
            answer += socket.readAll();
            return answer.startsWith("HTTP/1.1") || socket.state() != QAbstractSocket::ConnectedState;
        },
        2000ms);
    return answer.startsWith("HTTP/1.1");
}

TEST_F(TransportTestbedMeshTest, ALanCutRefusesNewConnectionsAndDropsOpenOnes) {
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    bed.start(a);
    const auto hostPort = a.transport().lanPeers().lanTransport()->port();
    ASSERT_TRUE(hostPort.has_value());

    // B finds A's host behind its relay.
    const auto route = bed.lanRoute("B", "A", *hostPort);
    EXPECT_EQ(route.first, "127.0.0.1");
    ASSERT_NE(route.second, *hostPort);
    EXPECT_TRUE(answeredThrough(route.second, bed));

    QTcpSocket open;
    open.connectToHost(QStringLiteral("127.0.0.1"), route.second);
    ASSERT_TRUE(open.waitForConnected(1000));
    TestbedLanRelay* relay = bed.lanRelays("B", "A").front();
    ASSERT_TRUE(bed.runUntil([&] { return relay->openConnections() == 1; }));
    // A wire holds nothing back: Nagle's wait on either of the relay's own
    // sockets would add about 40 ms to every reply a session sends through it.
    ASSERT_TRUE(bed.runUntil([&] {
        const auto sockets = relay->openSockets();
        return sockets.size() == 2 && sockets[1]->state() == QAbstractSocket::ConnectedState;
    }));
    for (QTcpSocket* socket : relay->openSockets()) {
        EXPECT_EQ(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    }

    bed.setLanCut("A", "B", true);
    EXPECT_TRUE(bed.lanCut("B", "A"));
    EXPECT_EQ(relay->openConnections(), 0u);
    EXPECT_TRUE(bed.runUntil([&] { return open.state() == QAbstractSocket::UnconnectedState; }))
        << "the open connection is dropped";
    EXPECT_FALSE(answeredThrough(route.second, bed)) << "a new connection is refused";
    EXPECT_GE(relay->refusedConnections(), 1u);

    bed.setLanCut("B", "A", false);
    EXPECT_TRUE(answeredThrough(route.second, bed)) << "joined again";
}

TEST_F(TransportTestbedMeshTest, ASealedTextFromAReachesBThroughCWhichCannotOpenIt) {
    bed.addDevices({"A", "B", "C"});
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    TestbedDevice& c = bed.device("C");
    bed.setInRange("A", "B", false);
    bed.setLanCut("A", "B", true);
    std::vector<std::string> atB;
    std::vector<std::string> atC;
    recordTexts(b, atB);
    recordTexts(c, atC);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);

    const std::string bId = b.identity().id();
    ASSERT_TRUE(advanceUntil([&] {
        return a.transport().discoveryIdentity().currentPublicProfile(bId).has_value() &&
               a.transport().canQueueSealed(bId);
    })) << "A learns B's current alias through C "
        << a.transport().mesh().activeLinkIds().size() << " " << c.transport().mesh().activeLinkIds().size() << " "
        << a.transport().discoveryIdentity().currentPublicProfile(c.identity().id()).has_value() << " "
        << a.transport().discoveryIdentity().currentPublicProfile(bId).has_value() << " "
        << c.transport().discoveryIdentity().currentPublicProfile(bId).has_value() << " "
        << a.transport().canQueueSealed(c.identity().id());
    EXPECT_FALSE(a.transport().isSecureReady(bId)) << "no direct link and no session: the text goes sealed";

    const std::string envelope = R"({"type":"text","payload":{"text":"over the hill"}})";
    auto sending =
        SharedResult<void>::fromTask(a.transport().sendEnvelope(bId, envelope, transport::EnvelopeSendOptions{}));
    ASSERT_TRUE(advanceUntil([&] { return sending.isFinished() && !atB.empty(); })) << "B never received the text";
    sending.value();
    EXPECT_EQ(atB, std::vector<std::string>{a.identity().id() + ":over the hill"});
    EXPECT_TRUE(atC.empty()) << "C relays what it cannot open";
    EXPECT_GE(c.transport().relayStatistics().relayed, 1);
    EXPECT_EQ(a.transport().meshSealedPacketCount(), 1);
}

}  // namespace
}  // namespace ulvox
