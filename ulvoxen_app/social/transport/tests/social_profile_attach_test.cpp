// The social-profile endpoint on one transport service: one endpoint at a
// time, a detach empties the slot only for its own endpoint and raises the
// revision, every detach waits for its endpoint's close, the sociable waves
// read over the attached endpoint's photo network, and the service's close
// closes the endpoint still attached.
#include <gtest/gtest.h>

#include <memory>

#include "test_support/expect_error.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"

namespace ulvox::test {
namespace {

class SocialProfileAttachTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        // As the composition attaches it, before the service initialises.
        transport::attachSocial(*service);
        initialize();
    }

    std::shared_ptr<SocialProfileEndpoint> makeEndpoint() {
        SocialProfileEndpoint::Hooks hooks;
        hooks.enabled = [] { return true; };
        hooks.photos = std::make_shared<ProfilePhotoNetwork>(
            ProfilePhotoNetwork::Hooks{{}, {}, {}, {}, std::shared_ptr<TimerFactory>(&timers, [](TimerFactory*) {})});
        hooks.timers = std::shared_ptr<TimerFactory>(&timers, [](TimerFactory*) {});
        return SocialProfileEndpoint::create(std::move(hooks));
    }
};

TEST_F(SocialProfileAttachTest, OneEndpointAtATimeAndADetachRaisesTheRevision) {
    const auto first = makeEndpoint();
    const auto detachFirst = social(*service).profile().attach(first);
    EXPECT_EQ(service->sociable().socialPhotoNetwork(), first->photos());
    expectError<StateError>([&] { (void)social(*service).profile().attach(makeEndpoint()); },
                            "Profile endpoint unavailable");

    runAdvancing(detachFirst());
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(social(*service).profile().attached());
    EXPECT_EQ(social(*service).profile().endpointRevision(), 1);
    EXPECT_EQ(service->sociable().socialPhotoNetwork(), nullptr);

    // A second attach takes the slot; the first endpoint's stale detach
    // leaves it alone.
    const auto second = makeEndpoint();
    const auto detachSecond = social(*service).profile().attach(second);
    runAdvancing(detachFirst());
    EXPECT_EQ(social(*service).profile().endpoint(), second);
    EXPECT_EQ(social(*service).profile().endpointRevision(), 1);
    runAdvancing(detachSecond());
    EXPECT_EQ(social(*service).profile().endpointRevision(), 2);
}

TEST_F(SocialProfileAttachTest, ClosingTheServiceClosesTheAttachedEndpoint) {
    const auto endpoint = makeEndpoint();
    (void)social(*service).profile().attach(endpoint);
    closeService();
    EXPECT_TRUE(endpoint->closed());
}

}  // namespace
}  // namespace ulvox::test
