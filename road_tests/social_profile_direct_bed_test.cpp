// Social profiles between two real transport services on the shared bed,
// joined by a direct session over loopback WebSocket: the private link takes
// the session with its committed channel, a query over it is answered with
// what B shows a contact, and B's photo arrives in blocks over it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A picture GStreamer made (testdata/bitchat_media, README there).
Bytes directPicture() {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/photo_448.jpg";
    // Binary mode keeps newline translation from altering the JPEG bytes on platforms that do it.
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open would read as zero bytes, so a missing picture is reported here
    // with its path instead of surfacing later as a photo failure.
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each device its own connection registry and profile endpoint, both filed under the
// device's name, so a case can look from either side: the registry yields the endpoint id of a
// peer, and that id finds the direct session.
class SocialProfileDirectBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session is the one the case opens: seeded contacts that found
        // each other's hosts would also connect by themselves, and the later
        // of two sessions of a pair closes the other as a duplicate.
        bed.announceHosts = false;
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            // The same registry goes into the map and into the transport's dependencies, so the
            // endpoint ids a case looks up are the ones the transport works with.
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
        };
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices({"A", "B"});
        for (TestbedDevice* device : bed.devices()) {
            bed.start(*device);
            // Both devices have their endpoint before a case calls connect(), so neither side
            // lacks one when the session comes up.
            attach(*device);
        }
    }
    void TearDown() override {
        // Closing needs the bed to be pumped, so it happens here, while the bed and its devices
        // still exist.
        for (auto& [name, endpoint] : endpoints) runUntilDone(endpoint->close());
    }

    void attach(TestbedDevice& device) {
        // The bed owns its timers; the empty deleter lets them be passed as a shared pointer
        // without being freed by it.
        const std::shared_ptr<TimerFactory> timerFactory(&bed.timers(), [](TimerFactory*) {});
        transport::TransportService* owner = &device.transport();
        const auto now = [owner] { return owner->now(); };
        const std::string name = device.name();
        // The map is searched at each call, not at attach time, so a case may add a photo after
        // SetUp. With only "B" in it, B's source returns the picture and A's returns nothing.
        const auto source = [this, name](const ProfilePhotoLink&) -> std::optional<ProfilePhotoSource> {
            const auto found = photos.find(name);
            if (found == photos.end()) return std::nullopt;
            return ProfilePhotoSource{found->second, [] { return true; }};
        };
        SocialProfileEndpoint::Hooks hooks;
        hooks.enabled = [] { return true; };
        // The audience is ignored and the asked surface is echoed back, so whoever asks B gets "B
        // by the lake".
        hooks.source = [name](ProfileAudience, ProfileSurface surface) -> std::optional<SocialProfileSource> {
            SocialProfileProjection projection;
            projection.surface = surface;
            projection.visible = true;
            projection.about = name + " by the lake";
            return SocialProfileSource(projection, [] { return true; });
        };
        hooks.photos = std::make_shared<ProfilePhotoNetwork>(
            ProfilePhotoNetwork::Hooks{now, source, {}, source, timerFactory});
        hooks.now = now;
        hooks.timers = timerFactory;
        // The hooks are moved away here and must not be used afterwards. The map keeps the
        // endpoint reachable for the cases and for TearDown.
        endpoints[name] = SocialProfileEndpoint::create(std::move(hooks));
        (void)social(device.transport()).profile().attach(endpoints[name]);
    }

    template <typename T>
    T runUntilDone(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        // An ASSERT cannot stand in a function that returns a value, so a task still unfinished
        // after 30 seconds is recorded with EXPECT.
        EXPECT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 30s));
        return test::runTask(awaitResult(result));
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string endpointOf(const std::string& on, const std::string& peer) {
        // The device must be one that SetUp added: operator[] would insert a null registry for
        // another name.
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }
    bool connect() {
        return connectDirectly(bed, bed.device("A"), bed.device("B"), [&] {
            // Both registries must name a "lan:" endpoint, since each side records the connection
            // for itself.
            return endpointOf("A", "B").starts_with("lan:") && endpointOf("B", "A").starts_with("lan:");
        });
    }
    SecureSession* directSession(const std::string& on, const std::string& peer) {
        return bed.device(on).transport().directSessions().session(endpointOf(on, peer));
    }

    // Declared first and so destroyed last: the endpoints' hooks hold plain pointers to its timers
    // and transports.
    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::map<std::string, std::shared_ptr<SocialProfileEndpoint>> endpoints;
    std::map<std::string, ProfileThumbnail> photos;
};

TEST_F(SocialProfileDirectBedTest, AQueryAndAPhotoGoOverTheDirectSessionsCommittedChannel) {
    const Bytes picture = directPicture();
    // Only B has a photo, so the picture A receives can only have come from B's source.
    photos.emplace("B", ProfileThumbnail::make(picture));
    ASSERT_TRUE(connect());
    transport::TransportService& a = bed.device("A").transport();
    SecureSession* session = directSession("A", "B");
    ASSERT_NE(session, nullptr);

    // Expecting the direct session takes it, with its committed channel.
    const auto link = social(a).profile().privateLink(id("B"), session);
    ASSERT_TRUE(link);
    // The audience carries the kind of link, which shows that the query does not go by another
    // route.
    EXPECT_TRUE(link->audience.fields[3].starts_with("direct:"));
    const auto request = endpoints["A"]->requests()->request(*link, [] { return true; });
    const auto answer = runUntilDone(request->result());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->about, "B by the lake");

    const auto photoLink = social(a).photos().contactLink(id("B"), session);
    ASSERT_TRUE(photoLink);
    const auto download = endpoints["A"]->photos()->open(*photoLink, [] { return true; });
    const auto photo = runUntilDone(download->request([] { return true; }));
    ASSERT_TRUE(photo);
    // The expected value is the hex SHA-256 of the file's own bytes, so a lost, reordered or
    // changed block would show.
    EXPECT_EQ(photo->hash(), hexEncode(crypto::sha256(picture)));

    // Once the session closes, the link is gone for good.
    runUntilDone(awaitResult(session->close()));
    // Both links were taken from the one session, so a single close has to end the profile link
    // and the photo link alike.
    EXPECT_FALSE(link->current());
    EXPECT_FALSE(photoLink->current());
}

}  // namespace
}  // namespace ulvox::test
