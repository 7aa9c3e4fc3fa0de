// The sociable endpoint on one transport service: one endpoint at a time,
// a stale detach does nothing, detaching retires that endpoint's scopes;
// sociable session setups count toward the four pairing slots, and with
// four pending the LAN host closes the next stranger's WebSocket with 4008
// "Session limit"; a wave is asked only with a current gesture.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/sociable_session_setup.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"

namespace ulvox::test {
namespace {

// SetUp attaches no endpoint, so a test has to attach its own runtime before the service hands out
// sociable setups.
class SociableAttachTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    transport::TransportSociable& sociable() { return service->sociable(); }

    // A sociable session that has not started: neither past its wave nor
    // closed.
    SecureSession& idleSession() {
        // The link is allocated on the heap and held by pointer, so growth of the vector while
        // more sessions are added moves the pointer but not the link that the session was given.
        links.push_back(InMemoryFrameLink::createPair());
        SecureSessionOptions options;
        options.supportsSociable = true;
        sessions.push_back(std::make_unique<SecureSession>(
            timers, [this] { return service->now(); }, *links.back().first, stranger.device, false,
            stranger.privateProfile, stranger.discovery, stranger.publicProfile, std::move(options)));
        return *sessions.back();
    }

    // A set-up bound to a new idle session, and the scope it entered.
    std::shared_ptr<SociableRequestScope> boundSetup() {
        // The setup is kept in the fixture, so it lives on after this helper returns only the
        // scope. Binding has to come before the lookup, because scopeOf finds a scope by its
        // session.
        setups.push_back(sociable().createSociableSession());
        SecureSession& session = idleSession();
        setups.back()->bind(session);
        return sociable().scopeOf(session);
    }

    TestDevice stranger{"Stranger"};
    // Members are destroyed in reverse order: first the setups, then the sessions they were bound
    // to, then the links the sessions use, and last the stranger's device. Reordering these fields
    // would change that.
    std::vector<std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>>> links;
    std::vector<std::unique_ptr<SecureSession>> sessions;
    std::vector<std::unique_ptr<SociableSessionSetup>> setups;
};

TEST_F(SociableAttachTest, OneEndpointAtATimeAndOnlyOverTheSocialProfilesNetwork) {
    FakeSociableRuntime runtime;
    // Without the social profile's network nothing attaches.
    expectError<StateError>([&] { (void)service->attachSociable(runtime.makeEndpoint()); },
                            "Sociable endpoint unavailable");
    // Having some network is not enough. This one returns a new object on each call, and the
    // attach is still refused with the same error.
    sociable().socialPhotoNetwork = [] { return std::make_shared<FakeProfilePhotoNetwork>(); };
    expectError<StateError>([&] { (void)service->attachSociable(runtime.makeEndpoint()); },
                            "Sociable endpoint unavailable");

    runtime.attach(*service);
    EXPECT_TRUE(sociable().attached());
    // The second attach fails with the same text as a missing network, so a caller cannot tell
    // from the message which of the two conditions was not met.
    expectError<StateError>([&] { (void)service->attachSociable(runtime.makeEndpoint()); },
                            "Sociable endpoint unavailable");
}

TEST_F(SociableAttachTest, AStaleDetachIsInertAndADetachRetiresOnlyItsEndpointsScopes) {
    FakeSociableRuntime runtime;
    runtime.attach(*service);
    // This is a copy, so the first attachment's detach can still be called after the same runtime
    // has attached a second time.
    const auto firstDetach = runtime.detach;
    const auto first = boundSetup();
    ASSERT_TRUE(first && first->current());

    // One detach has three effects: the service reports no endpoint, the scope entered under it
    // stops being current, and the endpoint object itself is closed.
    runAdvancing(firstDetach());
    EXPECT_FALSE(sociable().attached());
    EXPECT_FALSE(first->current());
    EXPECT_TRUE(runtime.endpoint->closed);

    runtime.attach(*service);
    const auto second = boundSetup();
    ASSERT_TRUE(second && second->current());
    // This detach has already done its work once. Calling it again must not touch the second
    // attachment, which uses the same runtime and the same service.
    runAdvancing(firstDetach());
    EXPECT_TRUE(sociable().attached());
    EXPECT_TRUE(second->current());

    runAdvancing(runtime.close());
    EXPECT_FALSE(second->current());
    EXPECT_FALSE(sociable().attached());
}

TEST_F(SociableAttachTest, SetupsTakePairingSlotsUntilReleased) {
    // Two refusals differ in form: with no endpoint attached the call answers null, while at
    // capacity, further down, it throws. Callers have to handle both.
    EXPECT_EQ(sociable().createSociableSession(), nullptr);
    FakeSociableRuntime runtime;
    runtime.attach(*service);
    for (int i = 0; i < 4; ++i) setups.push_back(sociable().createSociableSession());
    // The number is read from the pairing requests and not from the sociable side, which shows
    // that setups and ordinary pairings draw on one count.
    EXPECT_EQ(service->pairing().requests().pendingPairingCount(), 4U);
    expectError<StateError>([&] { (void)sociable().createSociableSession(); }, "Pairing capacity reached");
    EXPECT_FALSE(service->canRequestWave("anyone"));

    // Releasing is what frees the slot, as the setup object itself stays in the vector: four less
    // one leaves three, and the next creation succeeds.
    setups.front()->release();
    EXPECT_EQ(sociable().sociableSetups.size(), 3U);
    EXPECT_NE(sociable().createSociableSession(), nullptr);
}

TEST_F(SociableAttachTest, AtCapacityTheLanHostClosesAStrangerWithSessionLimit) {
    FakeSociableRuntime runtime;
    runtime.attach(*service);
    // All four slots are taken before the host starts, so the client's connection is the fifth
    // request and meets a full count.
    for (int i = 0; i < 4; ++i) setups.push_back(sociable().createSociableSession());

    LanTransportOptions options;
    // The host gets its setups through the same call as the loop above, so the LAN side has no
    // separate limit of its own.
    options.createSociableSession = [this] { return sociable().createSociableSession(); };
    LanDevice host(timers, "Host", "127.0.0.1", std::move(options));
    run(host.transport->host());
    LanWebSocketClient client("127.0.0.1", *host.transport->port(), "127.0.0.1");
    // The upgrade itself succeeds. The refusal comes afterwards as a close frame, so the client
    // can read its code and reason.
    ASSERT_TRUE(client.upgraded);
    const auto closed = client.readClose();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4008);
    EXPECT_EQ(closed->second, "Session limit");
    // The refused stranger leaves nothing behind: the host has no session, and the four earlier
    // setups still hold their slots.
    EXPECT_TRUE(host.sessions.empty());
    EXPECT_EQ(sociable().sociableSetups.size(), 4U);
    run(host.transport->dispose());
}

TEST_F(SociableAttachTest, AGestureCheckThatThrowsOrFailsAsksNoWave) {
    struct Case {
        const char* name;
        std::function<bool()> check;
        bool current;
    };
    // An empty check counts as a current gesture, so callers without one are not blocked. A check
    // that throws counts as not current, and its exception does not reach the caller.
    const std::vector<Case> cases{
        {"no check", {}, true},
        {"true", [] { return true; }, true},
        {"false", [] { return false; }, false},
        {"throwing", []() -> bool { throw StateError("Action retired"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transport::TransportSociable::waveGestureCurrent(c.check), c.current);
        // Nobody is requestable here, so every wave completes with false.
        EXPECT_FALSE(runAdvancing(service->requestWave("nobody", c.check)));
    }
}

}  // namespace
}  // namespace ulvox::test
