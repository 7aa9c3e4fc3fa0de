// Two devices out of radio range whose only link is a LAN session of the
// bed's loopback LAN, made the way the running application makes it (the
// host found over DNS-SD, the session taken in by the direct sessions).
// Each side's presence arrives on that session's mesh link with no hops
// and is signed by the device's current discovery alias; the link must
// count as a direct route to that alias, or nothing that needs one (a
// gathering join, a direct-only delivery) ever finds the neighbour. A
// stranger's open gathering is then joined over it by its code.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class DirectLanLinkBedTest : public test::AsyncTest {
protected:
    void SetUp() override { bed.addDevices({"A", "B"}); }
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    transport::TransportService& on(const std::string& name) { return bed.device(name).transport(); }
    std::string other(const std::string& name) { return name == "A" ? "B" : "A"; }

    // Only the LAN joins them.
    void startOnTheLanOnly() {
        bed.setInRange("A", "B", false);
        for (const char* name : {"A", "B"}) {
            bed.start(bed.device(name));
            on(name).setUiForeground(true);
        }
    }

    // The LAN endpoints of `from` whose session is connected with `to`.
    std::set<std::string> lanSessions(const std::string& from, const std::string& to) {
        std::set<std::string> found;
        transport::TransportDirectSessions& sessions = on(from).directSessions();
        for (const std::string& endpoint : sessions.endpointIds()) {
            const SecureSession* session = sessions.session(endpoint);
            if (endpoint.rfind("lan:", 0) != 0 || session == nullptr ||
                session->state() != SessionState::connected || !session->peerProfile() ||
                session->peerProfile()->id != bed.device(to).identity().id()) {
                continue;
            }
            found.insert(endpoint);
        }
        return found;
    }

    // The direct routes `from` knows to the alias `to` signs its presence with.
    std::set<std::string> directLinks(const std::string& from, const std::string& to) {
        return on(from).mesh().directLinkIds(on(to).publicDiscoveryId());
    }

    bool directOverItsSession(const std::string& from, const std::string& to) {
        for (const std::string& link : directLinks(from, to)) {
            if (lanSessions(from, to).contains(link)) return true;
        }
        return false;
    }

    void meetOverTheLan() {
        startOnTheLanOnly();
        ASSERT_TRUE(bed.pumpUntil([&] { return !lanSessions("A", "B").empty() && !lanSessions("B", "A").empty(); },
                                  120s))
            << "no LAN session came up";
        for (const std::string name : {"A", "B"}) {
            EXPECT_TRUE(bed.pumpUntil([&] { return directOverItsSession(name, other(name)); }, 60s))
                << name << " never took its LAN session for a direct route to " << other(name) << "'s alias";
        }
    }

    TransportTestbed bed;
};

TEST_F(DirectLanLinkBedTest, ALanSessionIsADirectRouteToThePresenceOfThePeersAlias) {
    ASSERT_NO_FATAL_FAILURE(meetOverTheLan());
    for (const std::string name : {"A", "B"}) {
        SCOPED_TRACE(name);
        const std::string alias = on(other(name)).publicDiscoveryId();
        EXPECT_TRUE(on(name).mesh().hasRoute(alias));
        // Neither the device identity the session proved privately nor any
        // other name of the peer is taken for the alias on the wire.
        EXPECT_TRUE(on(name).mesh().directLinkIds(bed.device(other(name)).identity().id()).empty());
        EXPECT_FALSE(on(name).gatherings().gatheringPath(alias, std::nullopt, false) == std::nullopt)
            << "a gathering finds the neighbour over the LAN";
        EXPECT_TRUE(on(name).gatherings().gatheringPath(alias, std::nullopt, true) == std::nullopt)
            << "a LAN link is no Bluetooth path";
    }
}

TEST_F(DirectLanLinkBedTest, APeerOnTheLanJoinsAnOpenGatheringByItsCode) {
    ASSERT_NO_FATAL_FAILURE(meetOverTheLan());
    if (HasFailure()) return;
    transport::TransportGatherings& host = on("A").gatherings();
    auto creating = SharedResult<std::shared_ptr<const PrivateGroup>>::fromTask(
        host.offers().createGathering("Picnic", {}, {}, true));
    ASSERT_TRUE(bed.pumpUntil([&] { return creating.isFinished(); }, 30s));
    const std::string groupId = creating.value()->id();
    auto opening = SharedResult<std::shared_ptr<transport::GatheringOffer>>::fromTask(
        host.offers().openGathering(groupId, false, {}));
    ASSERT_TRUE(bed.pumpUntil([&] { return opening.isFinished(); }, 30s));
    const std::optional<GatheringQr> code = opening.value()->qr();
    ASSERT_TRUE(code.has_value());

    transport::GatheringParticipation joining = on("B").gatherings().joinGathering(*code, {});
    ASSERT_TRUE(bed.pumpUntil([&] { return joining.joined().isFinished(); }, 60s)) << "the join never ended";
    const GroupRecord joined = joining.joined().value();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->id(), groupId);
    const auto members = [&](const std::string& name) -> std::size_t {
        for (const auto& group : on(name).groupEngine().groups()) {
            if (group->id() == groupId) return group->joined.size();
        }
        return 0;
    };
    EXPECT_TRUE(bed.pumpUntil([&] { return members("A") == 2 && members("B") == 2; }, 60s))
        << "A holds " << members("A") << " members, B " << members("B");
}

}  // namespace
}  // namespace ulvox
