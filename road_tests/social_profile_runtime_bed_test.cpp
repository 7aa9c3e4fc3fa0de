// The real social profile runtimes of the devices on the shared bed, joined
// by direct sessions over loopback WebSocket: B pulls A's profile over the
// private link and gets what A shows a contact, a later save of A is what
// the next pull answers, and A's own announcement follows its saves. With
// its contacts restricted, A shows its profile to the contact it verified
// in person only. Strangers on the mesh read A's announcement and pull
// what A shows everyone.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class SocialProfileRuntimeBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Strangers share no contact: the bed seeds none and they meet on
        // the mesh alone.
        bed.seedsContacts = !strangers;
        // The sessions are the ones the cases open: seeded contacts that
        // found each other's hosts would also connect by themselves, and the
        // later of two sessions of a pair closes the other as a duplicate,
        // perhaps the one a pull was just sent over.
        bed.announceHosts = false;
        bed.inPersonPairs = inPersonPairs;
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
        };
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices(names);
        for (TestbedDevice* device : bed.devices()) {
            bed.start(*device);
            install(*device);
        }
    }
    void TearDown() override {
        for (auto& [name, runtime] : runtimes) runUntilDone(runtime->onClose());
        EXPECT_EQ(errors, std::vector<std::string>{});
    }

    void install(TestbedDevice& device) {
        AppServices& services = device.services();
        auto runtime = services.registerService(std::make_shared<SocialProfileRuntime>(
            services.read<ContactAccessService>(), services.read<LoginController>(),
            [this](const std::string& text) { errors.push_back(text); }, nullptr, services,
            std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(device.database())),
            transportSocialPort(services.read<transport::TransportService>())));
        runUntilDone(awaitResult(runtime->ready()));
        runtimes[device.name()] = runtime;
    }

    template <typename T>
    T runUntilDone(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 30s));
        return test::runTask(awaitResult(result));
    }

    void save(const std::string& name, const std::string& about, std::vector<ProfileInterest> interests,
              std::optional<std::chrono::seconds> available = std::nullopt) {
        SocialProfileFields fields;
        fields.about = about;
        fields.aboutVisibility = ProfileVisibility::contacts;
        fields.interests = std::move(interests);
        fields.interestsVisibility = ProfileVisibility::everyone;
        std::optional<ProfileAvailabilityDeadline> deadline;
        if (available) {
            fields.availability = ProfileAvailability::available;
            fields.availabilityVisibility = ProfileVisibility::everyone;
            deadline = ProfileAvailabilityDeadline::start(bed.device(name).transport().now(), *available);
        }
        auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
        runUntilDone(
            awaitResult(runtimes[name]->local()->save(gesture, deadline, std::nullopt, SocialProfile(fields))));
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }
    bool connect(const std::string& from = "A", const std::string& to = "B") {
        return connectDirectly(bed, bed.device(from), bed.device(to), [&] {
            return endpointOf(from, to).starts_with("lan:") && endpointOf(to, from).starts_with("lan:");
        });
    }
    std::optional<ReceivedSocialProfile> pull(const std::string& by, const std::string& of) {
        SecureSession* session =
            bed.device(by).transport().directSessions().session(endpointOf(by, of));
        if (session == nullptr) return std::nullopt;
        const auto link = social(bed.device(by).transport()).profile().privateLink(id(of), session);
        if (!link) return std::nullopt;
        const auto request = runtimes[by]->endpoint()->requests()->request(*link, [] { return true; });
        return runUntilDone(request->result());
    }

    bool strangers = false;
    std::vector<std::string> names{"A", "B"};
    std::set<std::pair<std::string, std::string>> inPersonPairs;
    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::map<std::string, std::shared_ptr<SocialProfileRuntime>> runtimes;
    std::vector<std::string> errors;
};

class SocialProfileStrangerBedTest : public SocialProfileRuntimeBedTest {
protected:
    SocialProfileStrangerBedTest() { strangers = true; }

    // A's announcement as B's mesh router holds it, off the mesh.
    std::optional<ReceivedSocialProfile> announcementSeenByB() {
        const std::string aAlias = bed.device("A").transport().publicDiscoveryId();
        const MeshPeer* peer = bed.device("B").transport().mesh().routes().peers().find(aAlias);
        if (peer == nullptr || !peer->profile.socialProfile) return std::nullopt;
        return peer->profile.socialProfile->profile;
    }
};

// B a contact A verified and added in person, C one A only consented to.
class SocialProfileVerifiedBedTest : public SocialProfileRuntimeBedTest {
protected:
    SocialProfileVerifiedBedTest() {
        names = {"A", "B", "C"};
        inPersonPairs = {{"A", "B"}};
    }
};

TEST_F(SocialProfileRuntimeBedTest, BPullsWhatAShowsAContactAndTheNextPullFollowsASave) {
    save("A", "Near the river", {ProfileInterest::music});
    ASSERT_TRUE(connect());
    const auto first = pull("B", "A");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->about, "Near the river");
    EXPECT_EQ(first->interests, std::vector<ProfileInterest>{ProfileInterest::music});
    EXPECT_FALSE(first->photo);

    save("A", "By the lake", {ProfileInterest::hiking});
    const auto second = pull("B", "A");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->about, "By the lake");
    EXPECT_EQ(second->interests, std::vector<ProfileInterest>{ProfileInterest::hiking});
}

TEST_F(SocialProfileRuntimeBedTest, AsOwnAnnouncementFollowsItsSaves) {
    transport::TransportService& a = bed.device("A").transport();
    save("A", "Near the river", {ProfileInterest::music});
    auto announced = a.localProfile();
    EXPECT_TRUE(announced.supportsSocialProfile);
    ASSERT_TRUE(announced.socialProfile);
    EXPECT_EQ(announced.socialProfile->profile.interests, std::vector<ProfileInterest>{ProfileInterest::music});
    // The about text is for contacts: a stranger's announcement never has it.
    EXPECT_EQ(announced.socialProfile->profile.about, "");
    save("A", "Near the river", {ProfileInterest::cooking, ProfileInterest::travel});
    announced = a.localProfile();
    ASSERT_TRUE(announced.socialProfile);
    EXPECT_EQ(announced.socialProfile->profile.interests,
              (std::vector<ProfileInterest>{ProfileInterest::cooking, ProfileInterest::travel}));
}

// Over the mesh, a stranger gets what A shows everyone: the interests, not
// the about text A keeps for contacts.
TEST_F(SocialProfileStrangerBedTest, AStrangerPullsOnlyWhatAShowsEveryone) {
    save("A", "Near the river", {ProfileInterest::music});
    transport::TransportService& b = bed.device("B").transport();
    const std::string aAlias = bed.device("A").transport().publicDiscoveryId();
    ASSERT_TRUE(bed.advanceUntil([&] { return social(b).profile().publicLink(aAlias).has_value(); }))
        << "B never had a public link to A";
    const auto link = social(b).profile().publicLink(aAlias);
    const auto request = runtimes["B"]->endpoint()->requests()->request(*link, [] { return true; });
    auto answer = SharedResult<std::optional<ReceivedSocialProfile>>::fromTask(request->result());
    ASSERT_TRUE(bed.advanceUntil([&] { return answer.isFinished(); })) << "A never answered";
    ASSERT_TRUE(answer.value());
    EXPECT_EQ(answer.value()->interests, std::vector<ProfileInterest>{ProfileInterest::music});
    EXPECT_EQ(answer.value()->about, "");
    EXPECT_FALSE(answer.value()->photo);
}

// With A's contacts restricted, only the contact A verified in person sees
// A's profile. The one A only consented to pulled it a moment before; the
// restriction ends its session with A, and it has no way left to ask.
TEST_F(SocialProfileVerifiedBedTest, WithItsContactsRestrictedAShowsItsProfileToTheVerifiedContactOnly) {
    save("A", "Near the river", {ProfileInterest::music});
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("A", "C"));
    const auto before = pull("C", "A");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->about, "Near the river");

    const auto access = bed.device("A").services().read<ContactAccessService>();
    bed.run(awaitShared(access->setRestricted(true)));
    const auto verified = pull("B", "A");
    ASSERT_TRUE(verified) << "the verified contact got nothing";
    EXPECT_EQ(verified->about, "Near the river");
    EXPECT_EQ(verified->interests, std::vector<ProfileInterest>{ProfileInterest::music});
    ASSERT_TRUE(bed.advanceUntil([&] {
        return bed.device("C").transport().directSessions().session(endpointOf("C", "A")) == nullptr;
    })) << "the consented contact kept its session with A";
    EXPECT_FALSE(pull("C", "A")) << "the consented contact still got A's profile";
}

// B reads A's announcement off the mesh, with no session of its own to A:
// it follows A's saves, and a 90 s availability A shows everyone is gone
// from B's next reading once it ran out on A's timer.
TEST_F(SocialProfileStrangerBedTest, BReadsAsAnnouncementOffTheMeshAndItFollowsAsSavesAndItsTimer) {
    save("A", "Near the river", {ProfileInterest::music});
    ASSERT_TRUE(bed.advanceUntil([&] {
        const auto seen = announcementSeenByB();
        return seen && seen->interests == std::vector<ProfileInterest>{ProfileInterest::music};
    })) << "B never read A's first announcement";
    EXPECT_EQ(announcementSeenByB()->about, "") << "the about text is for contacts";
    EXPECT_EQ(bed.device("B").transport().directSessions().session(endpointOf("B", "A")), nullptr);

    save("A", "Near the river", {ProfileInterest::cooking}, std::chrono::seconds(90));
    const auto since = bed.timers().now();
    ASSERT_TRUE(bed.advanceUntil([&] {
        const auto seen = announcementSeenByB();
        return seen && seen->interests == std::vector<ProfileInterest>{ProfileInterest::cooking};
    })) << "B never read the announcement of A's second save";
    EXPECT_EQ(announcementSeenByB()->availability, ProfileAvailability::available);

    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            const auto seen = announcementSeenByB();
            return seen && seen->availability == ProfileAvailability::none;
        },
        std::chrono::seconds(150)))
        << "B's reading kept A's availability";
    EXPECT_GE(bed.timers().now() - since, std::chrono::seconds(90)) << "the availability ended before its time";
    EXPECT_EQ(announcementSeenByB()->interests, std::vector<ProfileInterest>{ProfileInterest::cooking});
    EXPECT_FALSE(runtimes["A"]->expiryEnd());
}

}  // namespace
}  // namespace ulvox::test
