// The feature ports' transient path on one device with a contact reached
// through the mesh: it seals nothing once a check fails.
#include <gtest/gtest.h>

#include <cstdint>

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::test {
namespace {

class FeaturePortsTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        service->onInit();
    }

    void block(bool blocked) {
        if (blocked) {
            runAdvancing(awaitResult(blacklist->add(bobId())));
        } else {
            runAdvancing(awaitResult(blacklist->remove(bobId())));
        }
    }
};

TEST_F(FeaturePortsTest, TheTransientPathSendsNothingOnceACheckFails) {
    const std::int64_t sealed = service->meshSealedPacketCount();
    runAdvancing(service->featureModel().sendTransientApplication(bobId(), Bytes{1, 2, 3}, [] { return false; }));
    EXPECT_EQ(service->meshSealedPacketCount(), sealed);
    // Blocked: floor contact fails before sealing.
    block(true);
    runAdvancing(service->featureModel().sendTransientApplication(bobId(), Bytes{1, 2, 3}, [] { return true; }));
    EXPECT_EQ(service->meshSealedPacketCount(), sealed);
}

}  // namespace
}  // namespace ulvox::test
