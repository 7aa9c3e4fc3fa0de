// The message service's port answered by a real transport service: its
// contact book and readiness while it lives, the inert answers and refused
// sends once it is gone.
#include "ulvoxen_app/messaging/transport_message_entries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_transport/test_support/test_device.h"

namespace ulvox::test {
namespace {

class TransportMessageEntriesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }
};

TEST_F(TransportMessageEntriesTest, AnswersFromTheTransportWhileItLivesAndRefusesOnceItIsGone) {
    // Not owned here: the fixture closes the service.
    std::shared_ptr<transport::TransportService> held(service.get(), [](transport::TransportService*) {});
    TransportMessageEntries entries(held);
    TestDevice bob{"Bob"};
    const std::string peer = bob.privateProfile.id;
    EXPECT_TRUE(entries.isOpen());
    EXPECT_FALSE(entries.hasKnownIdentity(peer));
    befriend(bob.publicProfile, bob.privateProfile);
    EXPECT_TRUE(entries.hasKnownIdentity(peer));
    EXPECT_FALSE(entries.isSecureReady(peer));

    held.reset();
    EXPECT_FALSE(entries.isOpen());
    EXPECT_FALSE(entries.hasKnownIdentity(peer));
    expectError<StateError>([&] { run(entries.sendEnvelope(peer, MessageEnvelope{}, std::nullopt, {})); }, "Transport unavailable");
    expectError<StateError>([&] { run(entries.sendBytes("endpoint", Bytes{1})); }, "Transport unavailable");
    EXPECT_FALSE(run(entries.isDeferredTextExpired("u1")));
}

}  // namespace
}  // namespace ulvox::test
