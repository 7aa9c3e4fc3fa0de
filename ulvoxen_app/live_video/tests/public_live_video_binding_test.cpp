// The public live video as the composition attaches it to a transport
// service: the feature registration holds it, the services the LAN browsing
// confirms reach its observations through the service's life hooks and a
// reconciliation prunes those the browsing no longer lists, and the LAN
// advertisement carries no notice while nothing is hosted.
#include <gtest/gtest.h>

#include "ulvox_transport/lan/dns_sd_browser.h"
#include "ulvoxen_app/live_video/public_live_video_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

class PublicLiveVideoBindingTest : public TransportServiceFixture {};

TEST_F(PublicLiveVideoBindingTest, TheServicesLanLifeReachesTheRegisteredVideo) {
    build();
    EXPECT_EQ(transport::publicLiveVideoOf(*service), nullptr) << "nothing registered yet";
    transport::TransportPublicLiveVideo& video = transport::attachPublicLiveVideo(*service);
    initialize();
    EXPECT_EQ(transport::publicLiveVideoOf(*service), &video);
    ASSERT_TRUE(service->lanDiscovery().featureAttributes);
    EXPECT_TRUE(service->lanDiscovery().featureAttributes().empty()) << "no notice while nothing is hosted";

    DnsSdDiscoveredService found;
    found.name = "Ulvoxen-publisher";
    found.type = "_ulvoxen._tcp";
    found.addresses = {"192.168.1.20"};
    found.port = 45000;
    found.attributes = {{"id", "publisher"}, {transport::kLiveVideoAttribute, "notice"}};
    service->lifeHooks().observeLanService(found.name, found);
    EXPECT_EQ(video.observations(), 1U);
    service->lifeHooks().pruneLanObservations();
    EXPECT_EQ(video.observations(), 0U) << "the browsing lists no such service";
}

}  // namespace
}  // namespace ulvox::test
