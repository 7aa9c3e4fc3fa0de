// The transport service's fast-lane and transfer-control members on the
// shared service fixture: the hotspot's LAN reservation over the real LAN
// transport, what this platform's fast-lane composition offers, and the
// transfer control's lifetime inside the service's.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/fast_lane/private_transfer_control.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"
#include "ulvoxen_app/transport_service/testing/memory_dns_sd.h"

namespace ulvox::test {
namespace {

// Brings up a whole service for each test, with its LAN host confined to loopback and its
// announcements caught in memory. SetUp() assigns tuneDependencies before build(), then
// initialize() completes the start-up. The tests drive the service through its members and read
// the effects back from lanPeers(), hosting() and the shared dnsSd, which records what is
// announced at the moment.
class TransportServiceLanesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        // The hosting switch restarts the host on loopback only.
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            dependencies.lanHost.bindAddresses = {"127.0.0.1"};
            // Port 0 lets the system pick a free port, so runs side by side do not collide; the
            // tests check only whether a port exists, not its number.
            dependencies.lanHost.port = 0;
            // The empty deleter makes this pointer non-owning: dnsSd is a member of the fixture
            // and must not be deleted through it.
            dependencies.dnsSdBroadcaster = std::shared_ptr<DnsSdBroadcaster>(&dnsSd, [](DnsSdBroadcaster*) {});
        };
        build();
        initialize();
    }

    MemoryDnsSd dnsSd;
};

TEST_F(TransportServiceLanesTest, TheHotspotReservationPausesHostingAndAsksForItBack) {
    struct Case {
        const char* name;
        bool hosting;
    };
    const std::vector<Case> cases = {
        {"hosting off stays off", false},
        {"hosting on comes back through the hosting switch", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Set again for each row, because the pause in the row before emptied the list and the
        // isEmpty() check would otherwise prove nothing.
        service->lanPeers().setHostAddresses({QStringLiteral("127.0.0.1")});
        service->lanPeers().bindableLanHosting().setValue(item.hosting);
        const auto reservation = service->createHotspotLanReservation();
        run(reservation->pause());
        EXPECT_TRUE(service->lanPeers().hostAddresses().isEmpty());
        // A paused reservation leaves the hosting switch as it was.
        EXPECT_EQ(service->lanPeers().lanHosting(), item.hosting);
        runAdvancing(reservation->close());
        // With the switch off, closing the reservation leaves the transport without a port; with
        // it on, the host is started again and has one.
        EXPECT_EQ(service->lanPeers().lanTransport()->port().has_value(), item.hosting);
    }
}

TEST_F(TransportServiceLanesTest, TheHotspotPauseUnsharesHostingAndWithdrawsTheAnnouncement) {
    login->username = QStringLiteral("Alice");
    ASSERT_TRUE(login->canCommunicate());
    runAdvancing(service->hosting().startHosting());
    ASSERT_TRUE(service->lanPeers().lanHosting());
    ASSERT_EQ(dnsSd.announced().size(), 1u) << "hosting announces this device";
    // Sharing is turned on first, so that the false read after the pause can come only from the
    // pause.
    service->hosting().bindableHostingShared().setValue(true);

    const auto reservation = service->createHotspotLanReservation();
    runAdvancing(reservation->pause());
    EXPECT_TRUE(service->lanPeers().hostAddresses().isEmpty());
    EXPECT_FALSE(service->hosting().hostingShared());
    EXPECT_TRUE(dnsSd.announced().empty()) << "nothing on the temporary network is reachable";

    runAdvancing(reservation->close());
    EXPECT_EQ(dnsSd.announced().size(), 1u) << "the hosting switch announces it again";
}

TEST_F(TransportServiceLanesTest, ThisPlatformOffersNoFastLane) {
    EXPECT_FALSE(runAdvancing(service->canPrepareFileFastLane()));
    EXPECT_FALSE(service->fastLaneBusy());
    EXPECT_FALSE(service->hasFastRoute("nobody"));
    service->markRouteUnavailable("nobody");
    // The mark is kept even for a peer that has no route. Exact equality holds because virtual
    // time does not move between the two calls.
    EXPECT_EQ(service->fastLaneState().unavailableRoutes().at("nobody"), service->now());
}

TEST_F(TransportServiceLanesTest, TheTransferControlServesOnlyPermittedContactsAndClosesWithTheService) {
    expectTaskError<StateError>(service->transferControl().request("stranger", "capabilities", {}),
                                kPrivateTransferControlUnavailable);
    // The reference points into the service, so isClosed() has to be read after onClose() but
    // before reset() destroys the service.
    auto& control = service->transferControl();
    run(service->onClose());
    EXPECT_TRUE(control.isClosed());
    service.reset();
}

}  // namespace
}  // namespace ulvox::test
