// The area screens' port over a transport service: a screen watching the
// area is told of an own publication and of a relay's count that changes
// alone, reads that count, and hears nothing once it let the watch go or
// the service is gone.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/app/area_screens_binding.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

class AreaScreensBindingTest : public PrivateEnvelopeFixture {
protected:
    std::shared_ptr<transport::TransportService> shared() {
        return std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {});
    }
};

TEST_F(AreaScreensBindingTest, AWatchIsToldOfPublicationsAndOfRelayCountsThatChangeAlone) {
    transport::TransportPublicArea& publicArea = transport::attachPublicArea(*service);
    const auto held = shared();
    const std::shared_ptr<AreaScreensTransport> area = bindAreaScreens(held);
    int told = 0;
    std::shared_ptr<void> watch = area->watchArea([&told] { ++told; });
    ASSERT_NE(watch, nullptr);

    const AreaPost post =
        runAdvancing(publicArea.publishArea("water at the station", std::nullopt, AreaReach::close, std::nullopt));
    settle();
    EXPECT_GE(told, 1) << "the own post came back through the router";
    EXPECT_EQ(area->areaRelayCount(post.id), std::nullopt);

    const int beforeRelay = told;
    routerCallbacks().onCustodyAccepted(post.id, std::nullopt, 2);
    settle();
    EXPECT_GT(told, beforeRelay) << "only the count changed";
    EXPECT_EQ(area->areaRelayCount(post.id), std::optional<std::int64_t>(2));

    watch.reset();
    const int released = told;
    routerCallbacks().onCustodyAccepted(post.id, std::nullopt, 3);
    settle();
    EXPECT_EQ(told, released);
    EXPECT_EQ(area->areaRelayCount(post.id), std::optional<std::int64_t>(3));
}

TEST_F(AreaScreensBindingTest, AGoneServiceOffersNothingToWatch) {
    std::shared_ptr<AreaScreensTransport> area;
    {
        const auto held = shared();
        area = bindAreaScreens(held);
    }
    EXPECT_EQ(area->watchArea([] {}), nullptr);
    EXPECT_EQ(area->areaRelayCount("any"), std::nullopt);
}

}  // namespace
}  // namespace ulvox::test
