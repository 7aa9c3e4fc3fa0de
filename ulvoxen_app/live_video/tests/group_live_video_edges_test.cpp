// A group live-video invitation between two transports that share no
// contact, only the edge of a gathering the stranger joined over one
// Bluetooth link: the owner's group engine reads that edge through the
// transport (its group, not fixed), its invitation crosses the edge into
// the stranger's group live video as a pending offer, and the ending
// invitation withdraws the offer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/live_video/group_live_video_transport_binding.h"
#include "ulvoxen_app/live_video/transport_group_live_video.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/gathering_bed_links.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

// The stranger's screen: group live video keeps offers only with one.
class StrangerScreen final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override { return true; }
};

class GroupLiveVideoEdgesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        tuneDependencies = [this](transport::TransportDependencies& dependencies) { dependencies.discovery = screen; };
        build();
        // Both devices' group live video, registered as the composition does:
        // the owner's carries the invitations of its engine over the edges.
        video = &transport::attachGroupLiveVideo(*service);
        initialize();
        login->username = QStringLiteral("Bee");
        owner.start();
        transport::attachGroupLiveVideo(*owner.service);
        owner.login->username = QStringLiteral("Ann");
        // Group live video keeps offers only on a started transport.
        runAdvancing(service->start());
        service->setUiForeground(true);
        owner.service->setUiForeground(true);
    }

    void TearDown() override {
        links.cancel();
        owner.stop();
        TransportServiceFixture::TearDown();
    }

    // Turns the loop (and both clocks a little) until the condition holds.
    bool waitUntil(const std::function<bool()>& condition, int rounds = 200) {
        for (int i = 0; i < rounds && !condition(); ++i) {
            settle();
            advance(std::chrono::milliseconds(10));
            owner.advance(std::chrono::milliseconds(10));
        }
        settle();
        return condition();
    }

    // The stranger scans the code of the owner's open gathering over one
    // Bluetooth link and joins; both then hold the edge.
    void joinTheOwnersGathering() {
        linkGatheringServices(links, *service, *owner.service, "ble:radio");
        runAdvancing(service->mesh().announce());
        runAdvancing(owner.service->mesh().announce());
        settle();
        transport::TransportGatherings& host = owner.service->gatherings();
        groupId = owner.runAdvancing(host.offers().createGathering("Camp", {}, {}, true))->id();
        const auto offer = owner.runAdvancing(host.offers().openGathering(groupId, false, {}));
        transport::GatheringParticipation participation = service->gatherings().joinGathering(*offer->qr(), {});
        ASSERT_TRUE(waitUntil([&] { return participation.joined().isFinished(); }));
        ASSERT_TRUE(participation.joined().value());
        ASSERT_TRUE(waitUntil([&] { return participation.close().isFinished(); }));
    }

    // The owner's engine sends the invitation as its group live video does.
    void invite(const GroupLiveVideoInvitation& invitation) {
        auto sending = SharedResult<void>::fromTask(
            owner.service->groupEngine().sendLiveVideoInvitation(groupId, invitation, {}, {}));
        ASSERT_TRUE(waitUntil([&] { return sending.isFinished(); }));
        sending.value();
    }

    std::vector<transport::GroupLiveVideoOffer> offers() { return video->groupLiveVideoOffers(groupId); }

    std::shared_ptr<StrangerScreen> screen = std::make_shared<StrangerScreen>();
    transport::TransportGroupLiveVideo* video = nullptr;
    SecondTransportDevice owner;
    TaskOwner links;
    std::string groupId;
};

TEST_F(GroupLiveVideoEdgesTest, AnInvitationCrossesTheGatheringEdgeAndItsEndWithdrawsTheOffer) {
    ASSERT_NO_FATAL_FAILURE(joinTheOwnersGathering());
    const std::string strangerId = service->groupEngine().inputs().localProfile().id;
    const std::vector<GatheringGroupPeer> edges = owner.service->groupEngine().inputs().gatheringGroupEdges();
    ASSERT_EQ(edges.size(), 1U) << "the engine reads the transport's edges";
    EXPECT_EQ(edges[0].group, groupId);
    EXPECT_FALSE(edges[0].fixed);
    EXPECT_EQ(edges[0].peer.id, strangerId);
    EXPECT_TRUE(owner.service->groupEngine().inputs().reachableGroupContacts().empty())
        << "no contact path: only the edge carries the invitation";

    const std::string videoId = newToken();
    const std::string alias = owner.service->publicProfile().id;
    invite(GroupLiveVideoInvitation(alias, videoId, "ws://127.0.0.2:45000/ulvox/v1/" + videoId));
    ASSERT_TRUE(waitUntil([&] { return !offers().empty(); })) << "the invitation never crossed the edge";
    const std::vector<transport::GroupLiveVideoOffer> held = offers();
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].host.id, owner.service->groupEngine().inputs().localProfile().id);
    EXPECT_EQ(held[0].invitation.session(), videoId);
    EXPECT_EQ(held[0].invitation.alias(), alias);

    invite(GroupLiveVideoInvitation(alias, videoId));
    EXPECT_TRUE(waitUntil([&] { return offers().empty(); })) << "the ending invitation withdraws the offer";
    EXPECT_EQ(video->pendingOffers(), 0U);
}

}  // namespace
}  // namespace ulvox::test
