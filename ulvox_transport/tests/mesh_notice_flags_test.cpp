// Flags on notices across the router: raised only with an admission, living
// at most a day, travelling over notice links only and never offered to the
// Bitchat tunnel, and reaching a router that joins later through the notice
// inventory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/area_notice_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Checks who may flag a public notice and where the flag then travels, on three routers connected
// in a row. SetUp publishes a three-day notice at one end and waits until the far end holds it, so
// the middle router, where the tests raise their flags, has it as well. Tunnel offers from these
// three routers land in one shared list. Both lookup helpers compare against the stored notice's
// id, so they mean something only after it has been assigned.
class MeshNoticeFlagsTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        for (const auto* name : {"a", "b", "c"}) {
            mesh.addNode(name).tunnelSink = [this](MeshPublicTunnelOffer offer) { offers.push_back(offer.id); };
        }
        run(mesh.startAll());
        run(mesh.connect("a", "b"));
        run(mesh.connect("b", "c"));
        ASSERT_TRUE(mesh.bootstrap());
        notice = run(router("a").publishNotice(noticeTestContent(NoticeLifetime::threeDays), [] { return true; }));
        ASSERT_TRUE(mesh.runUntil([&] { return holdsNotice("c"); }, 10s));
    }

    bool holdsNotice(const std::string& node) {
        for (const auto& held : router(node).areaNotices()) {
            if (held.id == notice.id) return true;
        }
        return false;
    }
    bool holdsFlagOnNotice(const std::string& node) {
        for (const auto& flag : router(node).areaFlags()) {
            if (flag.target == notice.id) return true;
        }
        return false;
    }

    AreaNotice notice;
    std::vector<std::string> offers;
};

TEST_F(MeshNoticeFlagsTest, AFlagOnANoticeNeedsAnAdmissionLivesADayAndNeverLeavesByTheTunnel) {
    run(router("b").flagPublic(notice.id));
    EXPECT_TRUE(router("b").areaFlags().empty()) << "no admission given";
    run(router("b").flagPublic(notice.id, [] { return false; }));
    EXPECT_TRUE(router("b").areaFlags().empty()) << "admission refused";

    // The two calls before this one did not throw, they just kept nothing, which is why the held
    // flags are inspected after them.
    run(router("b").flagPublic(notice.id, [] { return true; }));
    ASSERT_EQ(router("b").areaFlags().size(), 1u);
    EXPECT_EQ(router("b").areaFlags().front().deadline, mesh.now() + 24h) << "the notice lives three days";
    EXPECT_TRUE(mesh.runUntil([&] { return holdsFlagOnNotice("a") && holdsFlagOnNotice("c"); }, 10s));
    const auto flagId = router("b").areaFlags().front().id;
    // Both neighbours hold the flag by now, so an offer made along the way would already be in the
    // list.
    for (const auto& offered : offers) EXPECT_NE(offered, flagId);
    ValueMap body{{"kind", "areaFlag"}, {"ack", notice.id}};
    EXPECT_TRUE(router("a").publicTunnel()->isNoticeFlag(body));
}

TEST_F(MeshNoticeFlagsTest, AFlagOnANoticeReachesARouterThatJoinsLater) {
    run(router("b").flagPublic(notice.id, [] { return true; }));
    ASSERT_TRUE(mesh.runUntil([&] { return holdsFlagOnNotice("c"); }, 10s));
    // This router joins after the flag has spread, so it missed the first sending and depends on
    // what its single neighbour kept.
    mesh.addNode("d");
    run(mesh.start("d"));
    run(mesh.connect("c", "d"));
    // The notice comes with the first inventory, its flag with the next.
    EXPECT_TRUE(mesh.runUntil([&] { return holdsNotice("d") && holdsFlagOnNotice("d"); }, 180s, 1s));
}

}  // namespace
}  // namespace ulvox::test
