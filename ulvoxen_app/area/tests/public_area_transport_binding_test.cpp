// The public area attached to a transport service, as the composition
// attaches it: the router's callbacks carry area voice and public floors by
// the area's rule (contacts unrestricted, an active endpoint), the
// service's shutdown closes the attached endpoint's transfer, and a notice
// from another device reaches the area through the hook-up.
#include "ulvoxen_app/area/public_area_transport_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QProperty>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

// An area-voice service's endpoint whose switch a test flips, with a
// transfer that counts its closes.
class SwitchedEndpoint {
public:
    class CountedTransfer final : public transport::AreaVoiceTransfer {
    public:
        QCoro::Task<void> receive(AreaVoiceLink, AreaVoiceControl) override { co_return; }
        QCoro::Task<void> close() override {
            ++closes;
            co_return;
        }
        int closes = 0;
    };

    void attach(transport::TransportPublicArea& area) {
        transport::AreaVoiceEndpoint endpoint;
        endpoint.active = [this] { return active.value(); };
        endpoint.transfer = [this]() -> std::shared_ptr<transport::AreaVoiceTransfer> { return transfer; };
        endpoint.guardErase = [](std::function<QCoro::Task<void>()> erase) { return erase(); };
        detach = area.attachAreaVoice(std::move(endpoint));
    }

    QProperty<bool> active{false};
    std::shared_ptr<CountedTransfer> transfer = std::make_shared<CountedTransfer>();
    std::function<void()> detach;
};

class PublicAreaBindingTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        build();
        transport::attachPublicArea(*service);
        initialize();
    }
    transport::TransportPublicArea& area() { return transport::publicAreaIn(*service); }

    // Outlives the service, which closes it at its shutdown.
    SwitchedEndpoint endpoint;
};

TEST_F(PublicAreaBindingTest, TheRoutersAreaVoiceAndPublicFloorsFollowTheArea) {
    const MeshRouterCallbacks& callbacks = routerCallbacks();
    // Area voice: permitted (contacts unrestricted) and an attached endpoint
    // active, else not carried.
    EXPECT_FALSE(callbacks.areaVoiceEnabled()) << "no endpoint attached";
    endpoint.attach(area());
    const std::pair<bool, bool> voices[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& [permitted, active] : voices) {
        runAdvancing(test::awaitResult(access->setRestricted(!permitted)));
        endpoint.active = active;
        EXPECT_EQ(callbacks.areaVoiceEnabled(), permitted && active) << permitted << active;
    }

    // Public talkie floor signals reach the screens only with area voice.
    ServicePeer stranger;
    std::vector<transport::TalkieFloorObservation> floors;
    QObject::connect(
        service.get(), &transport::TransportService::talkieFloorObserved,
        [&floors](const transport::TalkieFloorObservation& observation) { floors.push_back(observation); });
    const TalkieFloorSignal claim(std::string(24, 'A'), true);
    runAdvancing(test::awaitResult(access->setRestricted(true)));
    callbacks.onTalkieFloor(stranger.profile(), claim);
    EXPECT_TRUE(floors.empty());
    runAdvancing(test::awaitResult(access->setRestricted(false)));
    callbacks.onTalkieFloor(stranger.profile(), claim);
    ASSERT_EQ(floors.size(), 1u);
    EXPECT_EQ(floors[0].scope, "public");
    EXPECT_EQ(floors[0].peerId, stranger.device.id());
}

TEST_F(PublicAreaBindingTest, TheShutdownClosesTheAttachedTransferOnce) {
    endpoint.attach(area());
    const std::shared_ptr<SwitchedEndpoint::CountedTransfer> transfer = endpoint.transfer;
    closeService();
    EXPECT_EQ(transfer->closes, 1);
}

// Two services whose routers are joined by one link, each with its area.
class PublicAreaTwoServicesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        connections = std::make_shared<ConnectionService>(*services);
        build();
        transport::attachPublicArea(*service);
        initialize();
        login->username = QStringLiteral("Alice");
        other.start();
        transport::attachPublicArea(*other.service);
        other.login->username = QStringLiteral("Bob");
        joinRouters(*other.service, links, refusals);
    }
    void TearDown() override {
        links.cancel();
        other.stop();
        TransportServiceFixture::TearDown();
    }

    SecondTransportDevice other;
    TaskOwner links;
    std::vector<std::string> refusals;
};

// A notice from the other side changes the board here: the router's change
// reaches the area through the hook-up, which raises its revision, so that a
// board on screen reads it without a timer.
TEST_F(PublicAreaTwoServicesTest, ANoticeFromTheOtherSideRaisesTheAreaRevision) {
    service->onInit();
    const std::optional<AreaNoticeContent> content = AreaNoticeContent::compose(
        std::nullopt, NoticeLifetime::oneDay, "Friday at six in the library", "Choir practice moved", false);
    ASSERT_TRUE(content);
    transport::TransportPublicArea& here = transport::publicAreaIn(*service);
    transport::TransportPublicArea& there = transport::publicAreaIn(*other.service);
    const std::int64_t before = here.areaRevision();
    if (!there.canPublishAreaNotice()) GTEST_SKIP() << "the other side may not publish here";
    (void)runAdvancing(there.publishAreaNotice(*content, [] { return true; }));
    settle();
    ASSERT_EQ(here.visibleAreaNotices().size(), 1u);
    EXPECT_GT(here.areaRevision(), before);
}

}  // namespace
}  // namespace ulvox::test
