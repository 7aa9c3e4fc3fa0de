// The private live video as the composition attaches it to a transport
// service: the feature registration holds it, the direct sessions' live
// video frames go to it, and with a contact reached only through the mesh
// it has no port, no offer and, while consent holds, nothing to renew.
#include <gtest/gtest.h>

#include "ulvoxen_app/live_video/private_live_video_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

class PrivateLiveVideoBindingTest : public PrivateEnvelopeFixture {};

TEST_F(PrivateLiveVideoBindingTest, TheRegisteredVideoTakesTheDirectFramesAndNeedsItsSession) {
    EXPECT_EQ(transport::privateLiveVideoOf(*service), nullptr) << "nothing registered yet";
    EXPECT_FALSE(service->directFeatures().liveVideo.find("liveVideo")) << "nobody takes the frames yet";
    transport::TransportPrivateLiveVideo& video = transport::attachPrivateLiveVideo(*service);
    service->onInit();
    EXPECT_EQ(transport::privateLiveVideoOf(*service), &video);
    EXPECT_TRUE(service->directFeatures().liveVideo.find("liveVideo"));

    EXPECT_FALSE(video.privateLiveVideo(bobId()));
    EXPECT_FALSE(video.privateLiveVideoOffer(bobId()));
    // Consent still holds: nothing to renew.
    EXPECT_FALSE(video.canRenewPrivateLiveVideo(bobId()));
}

}  // namespace
}  // namespace ulvox::test
