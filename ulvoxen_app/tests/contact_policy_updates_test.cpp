// Contact policy updates on one transport service: restricting contacts ends
// the pairings in their code stage but keeps connected ones, closes direct
// sessions whose peer is no longer permitted, drops discovered devices
// without a known identity; lifting it arms the consent deadlines again; a
// blacklisted contact counts as not permitted; the notice revision is given
// only while contacts are open; two quick changes act at once and announce
// one after the other.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/contacts/contact_policy_updates.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"

namespace ulvox::test {
namespace {

// Two sessions over an in-memory link, driven as far as a test needs.
struct LocalSessionPair {
    LocalSessionPair(VirtualTimerFactory& timers, ProtocolClockFunction clock)
        : links(InMemoryFrameLink::createPair()) {
        a = std::make_shared<SecureSession>(timers, clock, *links.first, alice.device, true, alice.privateProfile,
                                            alice.discovery, alice.publicProfile);
        b = std::make_shared<SecureSession>(timers, clock, *links.second, bob.device, false, bob.privateProfile,
                                            bob.discovery, bob.publicProfile);
    }

    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    std::shared_ptr<SecureSession> a;
    std::shared_ptr<SecureSession> b;
};

class ContactPolicyUpdatesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
        service->onInit();
    }

    void setRestricted(bool on) {
        runAdvancing(awaitResult(access->setRestricted(on)));
        settle();
    }

    // A pair started as far as the code stage, or connected.
    std::shared_ptr<LocalSessionPair> pair(bool connect) {
        auto made = std::make_shared<LocalSessionPair>(timers, [this] { return service->now(); });
        run(made->a->start());
        run(made->b->start());
        settle();
        if (connect) {
            run(made->a->consent());
            run(made->b->consent());
            settle();
        }
        pairs.push_back(made);
        return made;
    }

    std::string befriendPeer() {
        const ServicePeer peer;
        PeerProfile alias;
        const MeshIdentity aliasIdentity = MeshIdentity::create();
        alias.id = aliasIdentity.id();
        alias.name = "Bob";
        alias.identity = aliasIdentity.publicKeys();
        befriend(alias, peer.profile());
        return peer.profile().id;
    }

    std::vector<std::shared_ptr<LocalSessionPair>> pairs;
};

TEST_F(ContactPolicyUpdatesTest, RestrictingEndsCodeStagePairingsAndKeepsConnectedOnes) {
    const auto coding = pair(false);
    const auto connected = pair(true);
    ASSERT_TRUE(coding->a->readyCode());
    ASSERT_EQ(connected->a->state(), SessionState::connected);
    auto& sessions = service->meshPairing().pairingSessions;
    sessions["alias-coding"] = coding->a;
    sessions["alias-connected"] = connected->a;

    setRestricted(true);
    EXPECT_FALSE(sessions.contains("alias-coding"));
    EXPECT_TRUE(sessions.contains("alias-connected"));
    settle();
    EXPECT_EQ(coding->a->state(), SessionState::closed);
    EXPECT_EQ(connected->a->state(), SessionState::connected);
    sessions.clear();
}

TEST_F(ContactPolicyUpdatesTest, RestrictingClosesDirectSessionsOfPeersNoLongerPermitted) {
    const auto stranger = pair(true);
    service->attach(*stranger->a, std::string("lan:stranger"));
    settle();
    ASSERT_NE(service->directSessions().session("lan:stranger"), nullptr);

    setRestricted(true);
    settle();
    ASSERT_TRUE(stranger->a->closeReason());
    EXPECT_EQ(*stranger->a->closeReason(), "Contact permission required");
}

TEST_F(ContactPolicyUpdatesTest, RestrictingDropsDiscoveredDevicesWithoutAKnownIdentity) {
    closeService();
    // The controller keeps the registry it is given: hand it the one the rebuilt service runs on.
    services = std::make_unique<AppServices>();
    auto devices = std::make_shared<DevicesController>(*services, timers);
    tuneDependencies = [devices](transport::TransportDependencies& dependencies) {
        dependencies.devices = [devices] { return devices; };
    };
    build();
    initialize();
    service->onInit();
    const std::string contact = befriendPeer();
    Device known;
    known.id = contact;
    Device unknown;
    unknown.id = "stranger";
    devices->nearbyDevices = std::vector<Device>{known, unknown};

    setRestricted(true);
    ASSERT_EQ(devices->nearbyDevices.value().size(), 1U);
    EXPECT_EQ(devices->nearbyDevices.value().front().id, contact);
}

TEST_F(ContactPolicyUpdatesTest, LiftingTheRestrictionArmsDeadlinesAgainAndABlacklistedContactLosesThem) {
    const std::string contact = befriendPeer();
    auto& deadlines = service->contactState().consentDeadlines;
    ASSERT_TRUE(deadlines.contains(contact));
    const ProtocolTime armed = deadlines.at(contact);
    const auto generation = service->contactState().contactGeneration(contact);

    setRestricted(true);
    EXPECT_FALSE(deadlines.contains(contact));
    EXPECT_EQ(service->contactState().contactGeneration(contact), generation + 1);

    setRestricted(false);
    ASSERT_TRUE(deadlines.contains(contact));
    EXPECT_EQ(deadlines.at(contact), armed);

    // Blacklisted: not permitted, also while contacts are open.
    runAdvancing(awaitResult(blacklist->add(contact)));
    service->policyUpdates().queueContactPolicyUpdate();
    EXPECT_FALSE(deadlines.contains(contact));
    EXPECT_EQ(service->contactState().contactGeneration(contact), generation + 2);
}

TEST_F(ContactPolicyUpdatesTest, TheNoticeRevisionIsGivenOnlyWhileContactsAreOpen) {
    const auto before = service->noticePolicyRevision();
    ASSERT_TRUE(before);
    setRestricted(true);
    EXPECT_EQ(service->noticePolicyRevision(), std::nullopt);
    setRestricted(false);
    const auto after = service->noticePolicyRevision();
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *before);
    community->termsAccepted = false;
    EXPECT_EQ(service->noticePolicyRevision(), std::nullopt);
}

TEST_F(ContactPolicyUpdatesTest, TwoQuickChangesActAtOnceAndAnnounceOneAfterTheOther) {
    const std::string contact = befriendPeer();
    // The closing of gatherings, a pending operation of each update, waits
    // until the test lets it end.
    int closings = 0;
    SharedResult<void> gate;
    service->lifeHooks().closeGatherings = [&closings, gate]() -> QCoro::Task<void> {
        ++closings;
        co_await gate;
    };
    auto& deadlines = service->contactState().consentDeadlines;
    auto& chain = service->policyUpdates().contactPolicyUpdates;

    runAdvancing(awaitResult(access->setRestricted(true)));
    EXPECT_FALSE(deadlines.contains(contact));
    runAdvancing(awaitResult(access->setRestricted(false)));
    // Both took effect at once; their follow-ups wait in turn.
    EXPECT_TRUE(deadlines.contains(contact));
    EXPECT_EQ(closings, 2);
    EXPECT_EQ(chain.pendingCount(), 2U);

    gate.complete();
    runAdvancing(awaitResult(chain.drained()));
    EXPECT_EQ(chain.pendingCount(), 0U);
}

}  // namespace
}  // namespace ulvox::test
