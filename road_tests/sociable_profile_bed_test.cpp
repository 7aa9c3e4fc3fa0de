// The whole social feature of two adult strangers on the shared bed, over
// the radio only (no device announces a LAN host): each device runs the
// real social profile runtime, the sociable runtime and the public photo
// runtime over its own history. A's wave carries the photo of A's stored
// profile and retires when A turns sociable mode off; B downloads the
// photo A approved for strangers over the direct mesh link. Strangers who
// hear each other only through a contact of both read each other's public
// profile through that contact.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/social/social_profile_requests.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A picture GStreamer made (testdata/bitchat_media, README there).
Bytes bedPicture() {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/photo_448.jpg";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What ImageMagick's identify reads of the bytes: format, width, height.
QStringList identified(const Bytes& bytes) {
    TemporaryFolder folder;
    const std::string path = folder.file("received.jpg");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    QProcess identify;
    identify.start(QStringLiteral("/usr/bin/identify"),
                   {QStringLiteral("-format"), QStringLiteral("%m %w %h"), QString::fromStdString(path)});
    if (!identify.waitForFinished(30000) || identify.exitCode() != 0) return {};
    return QString::fromUtf8(identify.readAllStandardOutput()).split(QLatin1Char(' '));
}

std::shared_ptr<SocialProfileAction> gesture() {
    return std::make_shared<SocialProfileAction>([] { return true; });
}

// One device's social feature.
struct SocialSide {
    std::shared_ptr<SocialProfileRuntime> profile;
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos;
};

class SociableProfileBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Around a contact, A and B are each C's contact and hear each other
        // only through C.
        bed.seedsContacts = aroundAContact;
        if (aroundAContact) bed.strangers.insert({"A", "B"});
        bed.announceHosts = false;
        bed.birthDates = born;
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices(aroundAContact ? std::vector<std::string>{"A", "B", "C"} : std::vector<std::string>{"A", "B"});
        if (aroundAContact) bed.setInRange("A", "B", false);
        for (TestbedDevice* device : bed.devices()) {
            bed.start(*device);
            install(*device);
        }
    }
    void TearDown() override {
        for (auto& [name, side] : sides) {
            runUntilDone(side.publicPhotos->onClose());
            runUntilDone(side.sociable->onClose());
            runUntilDone(side.profile->onClose());
        }
        EXPECT_EQ(errors, std::vector<std::string>{});
    }

    void install(TestbedDevice& device) {
        AppServices& services = device.services();
        const auto report = [this](const std::string& text) { errors.push_back(text); };
        const auto store = std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(device.database()));
        SocialSide side;
        side.profile = services.registerService(std::make_shared<SocialProfileRuntime>(
            services.read<ContactAccessService>(), services.read<LoginController>(), report, nullptr, services, store,
            transportSocialPort(services.read<transport::TransportService>())));
        runUntilDone(awaitResult(side.profile->ready()));
        side.sociable = services.registerService(std::make_shared<SociableRuntime>(
            services.read<ContactAccessService>(), services.read<LoginController>(), report, side.profile, services,
            store));
        runUntilDone(awaitResult(side.sociable->ready()));
        side.publicPhotos = services.registerService(
            std::make_shared<PublicProfilePhotoRuntime>(report, side.profile, services, side.sociable));
        runUntilDone(awaitResult(side.publicPhotos->ready()));
        sides[device.name()] = side;
    }

    template <typename T>
    T runUntilDone(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 30s));
        return test::runTask(awaitResult(result));
    }
    template <typename T>
    T runUntilDone(SharedResult<T> result) {
        return runUntilDone(awaitResult(result));
    }

    void sociableMode(const std::string& name, bool on) {
        EXPECT_EQ(runUntilDone(sides[name].sociable->mode()->setEnabled(on, gesture())), on);
        ASSERT_EQ(sides[name].sociable->band().has_value(), on);
    }

    // Saves the device's profile with the picture as its photo, for contacts.
    void savePhoto(const std::string& name, const Bytes& picture) {
        SocialProfileFields fields;
        fields.interests = std::vector<ProfileInterest>{ProfileInterest::music};
        fields.interestsVisibility = ProfileVisibility::everyone;
        fields.photoVisibility = ProfileVisibility::contacts;
        runUntilDone(sides[name].profile->local()->save(gesture(), std::nullopt, ProfileThumbnail::make(picture),
                                                        SocialProfile(fields)));
    }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    static std::string alias(TestbedDevice& device) { return device.transport().publicDiscoveryId(); }
    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }
    static std::shared_ptr<SecureSession> pairingWith(TestbedDevice& device, const std::string& peerAlias) {
        const auto& sessions = device.transport().meshPairing().pairingSessions;
        const auto found = sessions.find(peerAlias);
        return found == sessions.end() ? nullptr : found->second;
    }

    std::map<std::string, std::string> born;
    bool aroundAContact = false;
    TransportTestbed bed;
    std::map<std::string, SocialSide> sides;
    std::vector<std::string> errors;
};

// A and B are strangers, each C's contact, out of radio range of each other.
class SociableProfileAroundAContactBedTest : public SociableProfileBedTest {
protected:
    SociableProfileAroundAContactBedTest() { aroundAContact = true; }
};

// B is 17 (the bed's date is 2026-12-16).
class SociableProfileTeenagerBedTest : public SociableProfileBedTest {
protected:
    SociableProfileTeenagerBedTest() { born = {{"B", "2009-06-01"}}; }
};

// A's wave carries the photo of A's stored profile, read by B through the
// wave's read permit; turning sociable mode off retires A's wave, and A
// no longer serves the photo to B's next reading.
TEST_F(SociableProfileBedTest, AsWaveCarriesItsProfilePhotoAndRetiresWhenATurnsSociableModeOff) {
    const Bytes picture = bedPicture();
    sociableMode("A", true);
    sociableMode("B", true);
    savePhoto("A", picture);

    const std::string bAlias = alias(b());
    ASSERT_TRUE(bed.advanceUntil([&] { return sides["A"].sociable->canSendWave(bAlias); })) << "A may never wave at B";
    ASSERT_TRUE(bed.advanceUntil([&] { return b().transport().mesh().hasRoute(alias(a())); })) << "B never heard A";
    ASSERT_TRUE(runUntilDone(sides["A"].sociable->sendWave(bAlias, gesture()))) << "A's wave did not go";
    EXPECT_TRUE(a().transport().wavePending(bAlias));

    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty(); })) << "B never showed A's wave";
    const auto request = shown(b()).front();
    EXPECT_TRUE(request->fields().wave);
    ASSERT_TRUE(request->fields().wavePhoto) << "B's request has no photo channel";
    ASSERT_TRUE(bed.advanceUntil([&] { return request->wavePhotoAvailable(); })) << "A never announced its photo";
    const auto consultation = request->fields().wavePhoto->open([] { return true; });
    ASSERT_TRUE(consultation->permit());
    const auto photo = runUntilDone(consultation->request({}));
    ASSERT_TRUE(photo) << "A answered that it has no photo";
    EXPECT_EQ(photo->hash(), hexEncode(crypto::sha256(picture)));
    runUntilDone(consultation->close());

    // A turns sociable mode off: its wave retires at once, and A answers
    // B's next reading with none.
    const auto atASide = pairingWith(a(), bAlias);
    ASSERT_NE(atASide, nullptr);
    ASSERT_FALSE(atASide->waveRetired());
    sociableMode("A", false);
    ASSERT_TRUE(bed.advanceUntil([&] { return atASide->waveRetired(); })) << "A's wave did not retire";
    EXPECT_TRUE(shown(a()).empty());
    // A drops B's next reading unanswered: B's download is cancelled at the
    // latest when its life (90 s) runs out.
    const auto again = request->fields().wavePhoto->open([] { return true; });
    ASSERT_TRUE(again->permit());
    auto after = SharedResult<std::optional<ProfileThumbnail>>::fromTask(again->request({}));
    ASSERT_TRUE(bed.advanceUntil([&] { return after.isFinished(); }, ProfilePhotoNetwork::kLife + 10s))
        << "B's reading never ended";
    EXPECT_THROW(after.value(), ProfilePhotoCancelled) << "A still answered B's reading";
    runUntilDone(again->close());
    ASSERT_TRUE(bed.advanceUntil([&] { return !a().transport().wavePending(bAlias); }, std::chrono::minutes(3)));
}

// An adult stranger downloads the photo A approved for everyone over the
// direct mesh link: the bytes A stored, a JPEG of at most 448 px.
TEST_F(SociableProfileBedTest, AnAdultStrangerDownloadsAsApprovedPublicPhoto) {
    const Bytes picture = bedPicture();
    sociableMode("A", true);
    sociableMode("B", true);
    savePhoto("A", picture);
    runUntilDone(sides["A"].publicPhotos->approval()->approve(gesture()));
    ASSERT_TRUE(sides["A"].publicPhotos->approval()->approved());

    transport::TransportService& atB = b().transport();
    const std::string aAlias = alias(a());
    ASSERT_TRUE(bed.advanceUntil([&] { return social(atB).photos().publicLink(aAlias).has_value(); }))
        << "B never had a public photo link to A";
    const auto link = social(atB).photos().publicLink(aAlias);
    const auto download = sides["B"].profile->photos()->open(*link, [] { return true; });
    const auto photo = runUntilDone(download->request([] { return true; }));
    ASSERT_TRUE(photo) << "A served no public photo";
    EXPECT_EQ(photo->hash(), hexEncode(crypto::sha256(picture)));
    const QStringList read = identified(photo->bytes());
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[0], QStringLiteral("JPEG"));
    EXPECT_LE(read[1].toInt(), 448);
    EXPECT_LE(read[2].toInt(), 448);
}

// A's withdrawal ends B's download while it runs: A has offered the photo
// and serves its blocks when A withdraws it, and B gets no photo.
TEST_F(SociableProfileBedTest, AsWithdrawalEndsARunningDownload) {
    const Bytes picture = bedPicture();
    sociableMode("A", true);
    sociableMode("B", true);
    savePhoto("A", picture);
    runUntilDone(sides["A"].publicPhotos->approval()->approve(gesture()));

    transport::TransportService& atB = b().transport();
    const std::string aAlias = alias(a());
    ASSERT_TRUE(bed.advanceUntil([&] { return social(atB).photos().publicLink(aAlias).has_value(); }));
    const auto download =
        sides["B"].profile->photos()->open(*social(atB).photos().publicLink(aAlias), [] { return true; });
    auto fetch = SharedResult<std::optional<ProfileThumbnail>>::fromTask(download->request([] { return true; }));
    // The radio moves on virtual time, which moves only once the devices
    // wait: the download is still running once A has offered the photo.
    const auto& photosAtA = sides["A"].profile->photos();
    ASSERT_TRUE(bed.pumpUntil([&] { return photosAtA->liveOffers() > 0 || fetch.isFinished(); }, 30s,
                              std::chrono::milliseconds(10)));
    ASSERT_FALSE(fetch.isFinished()) << "the download ended before A withdrew the photo";

    auto withdrawal = sides["A"].publicPhotos->approval()->withdraw();
    ASSERT_TRUE(bed.advanceUntil([&] { return fetch.isFinished() && withdrawal.isFinished(); },
                                 ProfilePhotoNetwork::kLife + 10s));
    withdrawal.value();
    EXPECT_FALSE(sides["A"].publicPhotos->approval()->approved());
    std::optional<ProfileThumbnail> got;
    try {
        got = fetch.value();
    } catch (const ProfilePhotoCancelled&) {
    }
    EXPECT_FALSE(got) << "B got the photo A withdrew";
    EXPECT_EQ(photosAtA->liveOffers(), 0u);
}

// A 17-year-old gets no public photo: B sees A's public profile on the
// mesh, yet never has a link to download A's approved photo over.
TEST_F(SociableProfileTeenagerBedTest, ASeventeenYearOldGetsNoPublicPhoto) {
    sociableMode("A", true);
    sociableMode("B", true);
    EXPECT_EQ(sides["B"].sociable->band(), WaveAgeBand::teenagers);
    savePhoto("A", bedPicture());
    runUntilDone(sides["A"].publicPhotos->approval()->approve(gesture()));
    ASSERT_TRUE(sides["A"].publicPhotos->approval()->approved());
    EXPECT_FALSE(sides["B"].publicPhotos->viewerPermitted());

    transport::TransportService& atB = b().transport();
    const std::string aAlias = alias(a());
    ASSERT_TRUE(bed.advanceUntil([&] { return social(atB).profile().publicLink(aAlias).has_value(); }))
        << "B never saw A's public profile";
    bool linked = false;
    bed.advanceUntil(
        [&] {
            linked |= social(atB).photos().publicLink(aAlias).has_value();
            return linked;
        },
        10s);
    EXPECT_FALSE(linked) << "B had a public photo link to A";
}

// B reads A's public profile through C: nothing while A shares nothing
// with strangers (an answer, not a failure), A's interests once A shows
// them to everyone.
TEST_F(SociableProfileAroundAContactBedTest, BReadsAsPublicProfileThroughC) {
    sociableMode("A", true);
    sociableMode("B", true);
    transport::TransportService& atB = b().transport();
    const std::string aAlias = alias(a());
    ASSERT_TRUE(bed.advanceUntil([&] { return social(atB).profile().publicLink(aAlias).has_value(); }))
        << "B never saw A's public profile";
    EXPECT_FALSE(b().transport().mesh().directEgress(aAlias)) << "B hears A on a link of its own";
    const auto read = [&]() -> std::optional<ReceivedSocialProfile> {
        const auto link = social(atB).profile().publicLink(aAlias);
        EXPECT_TRUE(link);
        if (!link) return std::nullopt;
        const auto request = sides["B"].profile->endpoint()->requests()->request(*link, [] { return true; });
        auto result = SharedResult<std::optional<ReceivedSocialProfile>>::fromTask(request->result());
        EXPECT_TRUE(bed.advanceUntil([&] { return result.isFinished(); }, SocialProfileRequests::kTimeout + 5s));
        return result.value();
    };
    EXPECT_EQ(read(), std::nullopt);

    SocialProfileFields fields;
    fields.interests = std::vector<ProfileInterest>{ProfileInterest::music};
    fields.interestsVisibility = ProfileVisibility::everyone;
    runUntilDone(sides["A"].profile->local()->save(gesture(), std::nullopt, std::nullopt, SocialProfile(fields)));
    const auto shown = read();
    ASSERT_TRUE(shown) << "A's answer carried no profile";
    EXPECT_EQ(shown->interests, std::vector<ProfileInterest>{ProfileInterest::music});
}

}  // namespace
}  // namespace ulvox::test
