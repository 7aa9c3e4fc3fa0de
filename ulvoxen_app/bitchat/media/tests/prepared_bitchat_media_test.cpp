/*
 * Checks how the bytes an optimizer returns become a prepared image or voice note, and when they
 * are refused. Apart from the one that runs the real service, cases that call prepare() give it a
 * fake optimizer with chosen bytes and a picked source whose content does not matter. The result
 * is then asked for its packet, link budget or data, before and after it is retired. Refusals are
 * told apart by exception type: unfit bytes, a lapsed purpose and a file too large for the link
 * each have their own.
 */
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {
namespace {

using test::expectError;
using test::expectTaskError;
using test::runTask;

// A picture GStreamer made (testdata/bitchat_media, README there).
Bytes readPicture(const std::string& name) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/" + name;
    std::ifstream in(path, std::ios::binary);
    // A missing file has to fail loudly: empty bytes are themselves a case prepare() refuses, so a
    // test of refusal could pass for the wrong reason.
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> optimized(Bytes bytes, std::shared_ptr<bool> lapse) {
    // The purpose lapses while the service works.
    if (lapse) *lapse = false;
    co_return std::make_shared<NamedMemoryFile>(std::move(bytes), "prepared");
}

// The source and the purpose are ignored. The closure keeps its own copy of the bytes and copies
// them again for each call, so one optimizer can serve several.
BitchatMediaOptimizer returning(Bytes bytes, std::shared_ptr<bool> lapse = nullptr) {
    return [bytes, lapse](std::shared_ptr<const AttachmentSource>, AttachmentPurpose) {
        return optimized(bytes, lapse);
    };
}

std::shared_ptr<const AttachmentSource> picked(Bytes bytes = Bytes{1}) {
    return std::make_shared<NamedMemoryFile>(std::move(bytes), "picked");
}

// Grows a JPEG by bytes after its end marker.
Bytes paddedJpeg(std::size_t length) {
    Bytes jpeg = readPicture("photo_300.jpg");
    // The length must not be below the picture's own size, or resize() would cut the picture
    // instead of padding it.
    jpeg.resize(length, 0);
    return jpeg;
}

// Pads a clip with an MP4 free box, which readers skip, so that the file stays well formed. The
// box opens with its size as four big-endian bytes, counting its own 8-byte header, and then its
// name: a 1,000-byte clip padded to 1,500 gets a box of 500, written 00 00 01 F4. The length must
// exceed the clip by at least 8, or the header does not fit.
Bytes paddedVoice(std::size_t length) {
    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");
    const std::size_t box = length - clip.size();
    for (const int shift : {24, 16, 8, 0}) clip.push_back(static_cast<std::uint8_t>(box >> shift));
    for (const char letter : std::string("free")) clip.push_back(static_cast<std::uint8_t>(letter));
    clip.resize(length, 0);
    return clip;
}

std::shared_ptr<PreparedBitchatImage> prepareImage(Bytes bytes, std::function<bool()> purpose = [] { return true; }) {
    return runTask(PreparedBitchatImage::prepare(std::move(purpose), "img_x.jpg", returning(std::move(bytes)),
                                                 picked()));
}

TEST(PreparedBitchatImageTest, APngComesBackFromTheServiceAsAJpegAndIsAccepted) {
    MediaOptimizationService service;
    const auto image = runTask(PreparedBitchatImage::prepare([] { return true; }, "img_x.jpg",
                                                             bitchatMediaOptimizer(service),
                                                             picked(readPicture("picture_300.png"))));
    EXPECT_EQ(image->clip().mimeType(), "image/jpeg");
    EXPECT_EQ(image->clip().width(), 300);
    EXPECT_EQ(image->clip().height(), 300);
    EXPECT_EQ(image->packet().mimeType(), "image/jpeg");
    EXPECT_EQ(image->packet().fileName(), "img_x.jpg");
}

TEST(PreparedBitchatImageTest, FilesTheServiceReturnsOutOfBoundsAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The first two are one step past a limit: 449 pixels against 448, and 524,289 bytes against
    // 524,288, which is 512 KiB. The PNG shows that another format is refused even though its 300
    // pixels would fit.
    const std::vector<Case> cases{
        {"449 pixels wide", readPicture("photo_449x200.jpg")},
        {"524,289 bytes", paddedJpeg(524'289)},
        {"empty", Bytes()},
        {"a PNG", readPicture("picture_300.png")},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectTaskError<ImagePreparationException>(
            PreparedBitchatImage::prepare([] { return true; }, "img_x.jpg", returning(entry.bytes), picked()),
            "ImagePreparationException");
    }
    EXPECT_EQ(prepareImage(paddedJpeg(524'288))->bytes().size(), 524'288u);
    EXPECT_EQ(prepareImage(readPicture("photo_448.jpg"))->clip().width(), 448);
}

// Purpose and optimizer share one flag: the optimizer clears it while it works, so prepare()
// starts under a live purpose and comes back to a lapsed one. The flag is set again before each
// further use.
TEST(PreparedBitchatMediaTest, APurposeLapsingWhileTheServiceWorksWinsOverItsResult) {
    const auto lapse = std::make_shared<bool>(true);
    expectTaskError<BitchatImagePreparationRetired>(
        PreparedBitchatImage::prepare([lapse] { return *lapse; }, "img_x.jpg",
                                      returning(readPicture("photo_300.jpg"), lapse), picked()),
        "BitchatImagePreparationRetired");
    // Even a result that would have been refused.
    *lapse = true;
    // Empty bytes alone would give ImagePreparationException; getting the retired error shows that
    // the lapsed purpose outranks the unfit bytes.
    expectTaskError<BitchatImagePreparationRetired>(
        PreparedBitchatImage::prepare([lapse] { return *lapse; }, "img_x.jpg", returning(Bytes(), lapse), picked()),
        "BitchatImagePreparationRetired");
    *lapse = true;
    expectTaskError<BitchatVoicePreparationRetired>(
        PreparedBitchatVoice::prepare([lapse] { return *lapse; }, "voice_x.m4a",
                                      returning(test::readAacClip("mono_16000_16_frames.m4a"), lapse), picked()),
        "BitchatVoicePreparationRetired");
    expectTaskError<BitchatVoicePreparationRetired>(
        PreparedBitchatVoice::prepare([] { return false; }, "voice_x.m4a", returning(Bytes{1}), picked()),
        "BitchatVoicePreparationRetired");
}

TEST(PreparedBitchatVoiceTest, VoiceFilesAreBoundedInBytes) {
    expectTaskError<AudioPreparationException>(
        PreparedBitchatVoice::prepare([] { return true; }, "voice_x.m4a", returning(Bytes()), picked()),
        "AudioPreparationException");
    // 1,048,577 is one byte over 1 MiB. The padding leaves a well-formed clip, so the size is what
    // is refused, and the same clip at 1,048,576 bytes passes.
    expectTaskError<AudioPreparationException>(
        PreparedBitchatVoice::prepare([] { return true; }, "voice_x.m4a", returning(paddedVoice(1'048'577)),
                                      picked()),
        "AudioPreparationException");
    const auto largest = runTask(
        PreparedBitchatVoice::prepare([] { return true; }, "voice_x.m4a", returning(paddedVoice(1'048'576)), picked()));
    EXPECT_EQ(largest->bytes().size(), 1'048'576u);
    EXPECT_EQ(largest->packet().mimeType(), "audio/mp4");
}

TEST(PreparedBitchatMediaTest, ARetiredFileIsNoLongerCurrentAndBuildsNoPacket) {
    const auto image = prepareImage(readPicture("photo_300.jpg"));
    EXPECT_TRUE(image->current());
    // retire() returns true for the call that ends the file; from then on packet(),
    // requireBudget() and captureData() throw.
    EXPECT_TRUE(image->retire());
    EXPECT_FALSE(image->current());
    expectError<BitchatImagePreparationRetired>([&] { image->packet(); }, "BitchatImagePreparationRetired");
    expectError<BitchatImagePreparationRetired>([&] { image->requireBudget(true, 512); },
                                                "BitchatImagePreparationRetired");
    expectError<BitchatImagePreparationRetired>([&] { image->captureData(); }, "BitchatImagePreparationRetired");
    const auto voice = runTask(PreparedBitchatVoice::prepare(
        [] { return true; }, "voice_x.m4a", returning(test::readAacClip("mono_16000_16_frames.m4a")), picked()));
    voice->retire();
    expectError<BitchatVoicePreparationRetired>([&] { voice->packet(); }, "BitchatVoicePreparationRetired");
}

TEST(PreparedBitchatImageTest, DataOutlivesItsPurposeAndIsBorrowedUnderANewOne) {
    const auto image = prepareImage(readPicture("photo_300.jpg"));
    const auto data = image->captureData();
    image->retire();
    // A borrow under a false purpose throws but leaves the data usable, as the next borrow shows.
    expectError<BitchatImagePreparationRetired>([&] { data.borrow([] { return false; }); },
                                                "BitchatImagePreparationRetired");
    auto open = std::make_shared<bool>(true);
    const auto borrowed = data.borrow([open] { return *open; });
    EXPECT_EQ(borrowed->fileName(), "img_x.jpg");
    EXPECT_TRUE(borrowed->current());
    *open = false;
    // This read is what ends the borrowed image: having once seen the purpose false it stays
    // false, even when the flag turns true again.
    EXPECT_FALSE(borrowed->current());
    *open = true;
    EXPECT_FALSE(borrowed->current());
}

TEST(PreparedBitchatMediaTest, TheBudgetAcceptsExactlyWhatALinkCarries) {
    const auto image = prepareImage(readPicture("photo_300.jpg"));
    const std::int64_t size = static_cast<std::int64_t>(image->bytes().size());
    // The smallest link write whose budget holds the image.
    std::int64_t frame = 64;
    // Raises the write size one at a time until the image fits, so that frame - 1 is the last size
    // that is too small.
    while (BitchatMediaBudget::forLink(std::string("img_x.jpg"), true, frame, "image/jpeg", BitchatMediaKind::image)
               .maximumBytes < size)
        ++frame;
    EXPECT_NO_THROW(image->requireBudget(true, frame));
    const auto below =
        BitchatMediaBudget::forLink(std::string("img_x.jpg"), true, frame - 1, "image/jpeg", BitchatMediaKind::image);
    // Guards the search: if the image already fitted at the starting 64, frame - 1 might fit as
    // well and the refusal below would prove nothing.
    ASSERT_LT(below.maximumBytes, size);
    expectError<BitchatImageTooLarge>([&] { image->requireBudget(true, frame - 1); }, "BitchatImageTooLarge");
}

TEST(PreparedBitchatVoiceTest, TheBudgetAcceptsExactlyWhatALinkCarries) {
    const auto voice = runTask(PreparedBitchatVoice::prepare(
        [] { return true; }, "voice_x.m4a", returning(test::readAacClip("mono_16000_16_frames.m4a")), picked()));
    const std::int64_t size = static_cast<std::int64_t>(voice->bytes().size());
    std::int64_t frame = 64;
    while (BitchatVoiceBudget::forLink(std::string("voice_x.m4a"), false, frame).maximumBytes() < size) ++frame;
    EXPECT_NO_THROW(voice->requireBudget(false, frame));
    expectError<BitchatVoiceTooLarge>([&] { voice->requireBudget(false, frame - 1); }, "BitchatVoiceTooLarge");
    EXPECT_TRUE(voice->retire());
    EXPECT_FALSE(voice->current());
    // The size that fitted above now fails as retired, so retirement is reported even when the
    // budget would do.
    expectError<BitchatVoicePreparationRetired>([&] { voice->requireBudget(false, frame); },
                                                "BitchatVoicePreparationRetired");
}

TEST(PreparedBitchatVoiceTest, APurposeThatRetiresItselfWhileAskedIsNotCurrent) {
    std::shared_ptr<VoicePreparationPurpose> purpose;
    // Captured by reference because purpose is still null when the lambda is made; a copy would
    // stay null and the call inside would fail.
    purpose = std::make_shared<VoicePreparationPurpose>([&purpose] {
        purpose->retire();
        return true;
    });
    EXPECT_FALSE(purpose->current());
    expectError<BitchatVoicePreparationRetired>([&] { purpose->check(); }, "BitchatVoicePreparationRetired");
    // A predicate that throws counts as no: current() returns false and the exception does not
    // escape.
    auto throwing = VoicePreparationPurpose([]() -> bool { throw StateError("gone"); });
    EXPECT_FALSE(throwing.current());
}

TEST(BitchatMediaFileNameTest, NamesCarryAVersion4Uuid) {
    const std::regex image("img_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg");
    const std::regex voice("voice_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.m4a");
    std::set<std::string> names;
    for (int i = 0; i < 64; ++i) {
        const auto imageName = createBitchatImageFileName();
        const auto voiceName = createBitchatVoiceFileName();
        // 4 for img_, 36 for the UUID and 4 for the extension make 44; the two characters more in
        // voice_ make 46.
        EXPECT_EQ(imageName.size(), 44u);
        EXPECT_EQ(voiceName.size(), 46u);
        EXPECT_TRUE(std::regex_match(imageName, image)) << imageName;
        EXPECT_TRUE(std::regex_match(voiceName, voice)) << voiceName;
        names.insert(imageName);
        // The private media identifier is made from exactly such names.
        EXPECT_TRUE(BitchatPrivateMediaIdentity::stableId(imageName, Bytes(8, 1), Bytes(8, 2))) << imageName;
        EXPECT_TRUE(BitchatPrivateMediaIdentity::stableId(voiceName, Bytes(8, 1), Bytes(8, 2))) << voiceName;
    }
    EXPECT_EQ(names.size(), 64u);
    // The version and variant bits over bytes that are all ones and all zeros.
    EXPECT_EQ(createBitchatImageFileName([](std::size_t n) { return Bytes(n, 0xFF); }),
              "img_ffffffff-ffff-4fff-bfff-ffffffffffff.jpg");
    EXPECT_EQ(createBitchatVoiceFileName([](std::size_t n) { return Bytes(n, 0x00); }),
              "voice_00000000-0000-4000-8000-000000000000.m4a");
}

}  // namespace
}  // namespace ulvox::bitchat
