// Pairing on the transport service itself: the pairing hooks bound to the
// real contact book, discovery identity and preferences.
#include <gtest/gtest.h>

#include <string>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::test {
namespace {

// Each test starts from a service that is already built and initialized, with a second device,
// bob, to pair with. The base SetUp runs first, because build and initialize work on what the
// fixture has prepared.
class TransportPairingTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    TestDevice bob{"Bob"};
};

TEST_F(TransportPairingTest, ResetOfAContactLeavesNoTraceOnTheService) {
    befriend(bob.publicProfile, bob.privateProfile);
    const std::string id = bob.privateProfile.id;
    // Planted so that the check after the reset has a stored pin to miss; without it that check
    // would pass on empty preferences.
    run(preferences->setString(kMeshPeerPinsKey, "pins"));
    ASSERT_TRUE(service->contactBook().hasKnownIdentity(id));
    ASSERT_TRUE(service->contactBook().hasConversationConsent(id));
    // Read before the reset, since the later check compares against it: the generation has to
    // rise, not merely differ or start again from zero.
    const auto generation = service->contactState().contactGeneration(id);

    runAdvancing(service->resetPairing(id));
    EXPECT_FALSE(service->contactBook().hasKnownIdentity(id));
    EXPECT_FALSE(service->contactState().consentDeadlines.contains(id));
    EXPECT_FALSE(service->contactState().suppressedPeers.contains(id));
    EXPECT_GT(service->contactState().contactGeneration(id), generation);
    EXPECT_FALSE(preferences->containsKey(kMeshPeerPinsKey));
    // The discovery identity is asked under bob's public id, while the contact book and contact
    // state above use his private one.
    EXPECT_FALSE(service->discoveryIdentity().authenticated(bob.publicProfile.id));
}

// Bob is a contact here but was not met on the mesh, so the request has nobody to reach and must
// finish without leaving a pairing or a consent wait behind.
TEST_F(TransportPairingTest, NoPeerToAskAndNothingPendingOnAQuietMesh) {
    befriend(bob.publicProfile, bob.privateProfile);
    const std::string id = bob.privateProfile.id;
    EXPECT_FALSE(service->canRequestPeer(id));
    run(service->requestPeer(id));
    EXPECT_FALSE(service->pairingInProgress());
    EXPECT_FALSE(service->waitingForConversationConsent(id));
    EXPECT_FALSE(service->conversationResumed(id));
    EXPECT_FALSE(service->pairing().consent().captureConversationOffer(id));
    service->allowRequestedPeer(id);
    EXPECT_EQ(service->pairing().requests().peerAllowances().size(), 1u);
}

}  // namespace
}  // namespace ulvox::test
