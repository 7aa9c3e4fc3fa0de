// Two devices exchange a real JPEG over the wire forms of their photo links:
// a contact's "profilePhoto" application frame and a stranger's
// "profilePublic" frame, each encoded by the sender and decoded by the
// receiver as the transport does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <QProcess>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/profile_photo_network.h"

namespace ulvox {
namespace {

// A picture GStreamer made (testdata/bitchat_media, README there).
Bytes exchangedPicture(const std::string& name) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/" + name;
    std::ifstream in(path, std::ios::binary);
    // A missing file is reported by its path here; otherwise an empty picture would fail later
    // with a less telling error.
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QCoro::Task<void> exchangeSent() { co_return; }

// Gives none for a frame of another type or with another "type" text. The text is tested for
// presence before it is read, because the entry may be missing or hold something other than text.
std::optional<ReceivedProfilePhotoControl> contactFrameRead(const Bytes& frame) {
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    const auto map = BinaryCodec::decodeMap(parsed.payload, true);
    if (!map.get("type").text() || *map.get("type").text() != "profilePhoto") return std::nullopt;
    return ProfilePhotoControl::readPayload(map.get("payload"));
}

class ProfilePhotoExchangeTest : public ::testing::TestWithParam<ProfilePhotoPurpose> {
protected:
    struct Device {
        std::shared_ptr<ProfilePhotoNetwork> network;
        ProfilePhotoLink link;
        std::optional<ProfileThumbnail> photo;
        std::size_t frames = 0;
    };

    ProfilePhotoExchangeTest() {
        // The hooks keep a pointer to the device, which is a fixture member and so has to outlive
        // the use of its network.
        for (Device* device : {&alice, &bob}) {
            ProfilePhotoNetwork::Hooks hooks;
            hooks.now = [this] {
                // Protocol time is a fixed start plus the virtual timers' time, so timestamps and
                // timeouts move together and do not depend on the real clock.
                return ProtocolTime(std::chrono::seconds(3'000'000)) +
                       std::chrono::duration_cast<std::chrono::microseconds>(timers->now());
            };
            hooks.timers = timers;
            const auto source = [device](const ProfilePhotoLink&) -> std::optional<ProfilePhotoSource> {
                // Read on each call, so a test can set the photo after the networks are built.
                if (!device->photo) return std::nullopt;
                return ProfilePhotoSource{*device->photo, [] { return true; }};
            };
            hooks.contactSource = source;
            hooks.publicSource = source;
            device->network = std::make_shared<ProfilePhotoNetwork>(hooks);
        }
        // The device id names the far end: Alice's link leads to Bob and carries his name.
        alice.link = wireTo(bob, alice, "bob");
        bob.link = wireTo(alice, bob, "alice");
    }

    ProfilePhotoLink wireTo(Device& peer, Device& self, std::string deviceId) {
        const bool publicLink = GetParam() == ProfilePhotoPurpose::publicProfile;
        ProfilePhotoLink link;
        link.deviceId = std::move(deviceId);
        link.scope = std::make_shared<ProfilePhotoScope>();
        link.purpose = GetParam();
        link.current = [] { return true; };
        // There is no co_await in this lambda, so encoding, decoding and delivery all happen
        // during the call and the returned task has nothing left to do. The devices are held by
        // reference, and the peer's link is read at delivery, by which time both links are set.
        link.send = [publicLink, &peer, &self](ProfilePhotoControl control,
                                               std::function<bool()> stillWanted) -> QCoro::Task<void> {
            if (!stillWanted()) throw ProfilePhotoCancelled();
            const Bytes frame = publicLink ? PublicProfilePhotoControl(control).encode() : control.encode();
            ++self.frames;
            const auto received = publicLink ? PublicProfilePhotoControl::decode(frame) : contactFrameRead(frame);
            // The receiver handles the control on its own link back to the sender, which is where
            // its reply goes. A frame that does not decode is dropped but has already been counted
            // as sent.
            if (received) peer.network->receive(peer.link, *received);
            return exchangeSent();
        };
        return link;
    }

    std::shared_ptr<VirtualTimerFactory> timers = std::make_shared<VirtualTimerFactory>();
    Device alice;
    Device bob;
};

TEST_P(ProfilePhotoExchangeTest, BobReadsAlicesPhotoAndImageMagickReadsTheResult) {
    const Bytes picture = exchangedPicture("photo_448.jpg");
    alice.photo = ProfileThumbnail::make(picture);
    auto download = bob.network->open(bob.link, [] { return true; });
    const auto photo = test::runTask(download->request([] { return true; }));
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->hash(), hexEncode(crypto::sha256(picture)));
    // Equal bytes, not just an equal picture: the blocks are joined in order and the photo is not
    // encoded again on the way.
    EXPECT_EQ(photo->bytes(), picture);
    // 92,040 bytes: 15 blocks in requests of 8 and 7, and the offer.
    EXPECT_EQ(alice.frames, 16u);

    test::TemporaryFolder folder;
    const std::string path = folder.file("received.jpg");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the other process opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(photo->bytes().data()),
               static_cast<std::streamsize>(photo->bytes().size()));
    QProcess identify;
    identify.start(QStringLiteral("/usr/bin/identify"),
                   {QStringLiteral("-format"), QStringLiteral("%m %w %h"), QString::fromStdString(path)});
    // The wait also fails when the program could not be started, and the exit code and output mean
    // nothing then, so the test stops here.
    ASSERT_TRUE(identify.waitForFinished(30000)) << "identify did not finish";
    EXPECT_EQ(identify.exitCode(), 0);
    const QStringList read = QString::fromUtf8(identify.readAllStandardOutput()).split(QLatin1Char(' '));
    // The format prints type, width and height separated by spaces; the count is asserted first
    // because the lines below index the list.
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[0], QStringLiteral("JPEG"));
    EXPECT_LE(read[1].toInt(), 448);
    EXPECT_LE(read[2].toInt(), 448);
}

// The whole exchange runs once per purpose, which covers both frame forms with the same
// expectations.
INSTANTIATE_TEST_SUITE_P(Links, ProfilePhotoExchangeTest,
                         ::testing::Values(ProfilePhotoPurpose::consentedContact, ProfilePhotoPurpose::publicProfile));

}  // namespace
}  // namespace ulvox
