#include "ulvox_protocol/profile_photo_wire.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "test_support/vectors.h"

namespace ulvox {
namespace {

using test::list;

const std::string kId = "abcdefghijklmnopqrstuvwx";
const std::string kDigest(64, 'a');

Bytes photoOf(std::size_t size) {
    Bytes photo(size);
    std::iota(photo.begin(), photo.end(), std::uint8_t{7});
    return photo;
}

// The inventory asking for the blocks at these indices of a photo.
FileChunkInventory asking(std::int64_t size, std::vector<std::int64_t> blocks) {
    for (auto& block : blocks) block *= ProfilePhotoDescriptor::kBlockBytes;
    return FileChunkInventory::fromOffsets(kDigest, blocks, size, {.blockBytes = ProfilePhotoDescriptor::kBlockBytes});
}

std::string errorOf(const ProfilePhotoControl& control) {
    return test::errorOf<FormatError>([&] { (void)control.encode(); }).value_or(std::string());
}

// ---- descriptor -------------------------------------------------------------

TEST(ProfilePhotoDescriptor, CutsThePhotoIntoBlocks) {
    struct Case {
        std::size_t size;
        std::size_t blocks;
    };
    for (const Case c : {Case{1, 1}, Case{6144, 1}, Case{6145, 2}, Case{262144, 43}}) {
        const Bytes photo = photoOf(c.size);
        const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
        EXPECT_EQ(descriptor.size(), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(descriptor.digest(), hexEncode(crypto::sha256(photo)));
        ASSERT_EQ(descriptor.blockDigests().size(), c.blocks) << c.size;
        const std::size_t lastOffset = (c.blocks - 1) * 6144;
        EXPECT_EQ(descriptor.blockDigests().back(), hexEncode(crypto::sha256(ByteView(photo).subspan(lastOffset))));
        EXPECT_EQ(ProfilePhotoDescriptor::read(descriptor.toPayload()), descriptor);
    }
    for (const std::size_t size : {std::size_t{0}, std::size_t{262145}}) {
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoDescriptor::fromBytes(photoOf(size)); }),
                  "Invalid profile photo size");
    }
}

TEST(ProfilePhotoDescriptor, MatchesOnlyTheExactBlock) {
    const Bytes photo = photoOf(6145);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    const ByteView view(photo);
    EXPECT_TRUE(descriptor.matchesBlock(0, view.first(6144)));
    EXPECT_TRUE(descriptor.matchesBlock(6144, view.subspan(6144)));
    EXPECT_FALSE(descriptor.matchesBlock(6144, Bytes{photo[6144], 0}));
    EXPECT_FALSE(descriptor.matchesBlock(6144, Bytes{static_cast<std::uint8_t>(photo[6144] + 1)}));
    EXPECT_FALSE(descriptor.matchesBlock(1, view.subspan(1, 6144)));
    EXPECT_FALSE(descriptor.matchesBlock(12288, view.first(1)));
    EXPECT_FALSE(descriptor.matchesBlock(-6144, view.first(6144)));
}

TEST(ProfilePhotoDescriptor, ReadsOnlyWellFormedPayloads) {
    const Value twoBlocks = list({kDigest, kDigest});
    struct Case {
        Value value;
        std::optional<std::string> error;  // none: the reader gives nothing
    };
    const Case cases[] = {
        {list({6145, kDigest}), std::nullopt},
        {list({6145, kDigest, twoBlocks, 1}), std::nullopt},
        {list({"6145", kDigest, twoBlocks}), std::nullopt},
        {list({6145, kDigest, "blocks"}), std::nullopt},
        {list({0, kDigest, list({})}), "Invalid profile photo size"},
        {list({262145, kDigest, twoBlocks}), "Invalid profile photo size"},
        {list({6145, std::string(64, 'A'), twoBlocks}), "Invalid profile photo hashes"},
        {list({6145, kDigest, list({kDigest})}), "Invalid profile photo hashes"},
        {list({6145, kDigest, list({kDigest, 1})}), "Invalid profile photo hashes"},
        {list({6145, kDigest, list({kDigest, std::string(63, 'a')})}), "Invalid profile photo hashes"},
    };
    for (const auto& c : cases) {
        if (c.error) {
            EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoDescriptor::read(c.value); }), c.error)
                << c.value.debugString();
        } else {
            EXPECT_EQ(ProfilePhotoDescriptor::read(c.value), std::nullopt) << c.value.debugString();
        }
    }
}

// ---- controls ---------------------------------------------------------------

TEST(ProfilePhotoControl, BuildersWriteTheirPayloads) {
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photoOf(100));
    EXPECT_EQ(ProfilePhotoControl::query(kId).toPayload(), list({1, 0, kId, nullptr}));
    EXPECT_EQ(ProfilePhotoControl::offer(kId, descriptor).toPayload(), list({1, 1, kId, descriptor.toPayload()}));
    const auto wanted = asking(13000, {0, 2});
    EXPECT_EQ(ProfilePhotoControl::request(kId, wanted).toPayload(),
              list({1, 2, kId, list({13000, kDigest, Bytes{0xa0}})}));
    EXPECT_EQ(ProfilePhotoControl::block(kId, kDigest, 6144, Bytes{1, 2}).toPayload(),
              list({1, 3, kId, list({kDigest, 6144, Bytes{1, 2}})}));
    EXPECT_EQ(ProfilePhotoControl::absent(kId).toPayload(), list({1, 4, kId, nullptr}));
    EXPECT_EQ(test::errorOf<FormatError>([] { (void)ProfilePhotoControl::query("short"); }), "Invalid inventory ID");
}

TEST(ProfilePhotoControl, EveryMethodRoundTripsThroughItsFrame) {
    const Bytes photo = photoOf(20000);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    const ProfilePhotoControl controls[] = {
        ProfilePhotoControl::query(kId),
        ProfilePhotoControl::offer(kId, descriptor),
        ProfilePhotoControl::request(kId, asking(20000, {1, 3})),
        ProfilePhotoControl::block(kId, descriptor.digest(), 18432, Bytes(photo.begin() + 18432, photo.end())),
        ProfilePhotoControl::absent(kId),
    };
    for (const auto& control : controls) {
        const Bytes frame = control.encode();
        const auto parsed = BinaryCodec::parse(frame);
        ASSERT_EQ(parsed.type, static_cast<int>(BinaryFrameType::applicationFrame));
        const ValueMap map = BinaryCodec::decodeMap(parsed.payload, true);
        EXPECT_EQ(map.get("type"), Value("profilePhoto"));
        const auto read = ProfilePhotoControl::readPayload(map.get("payload"));
        ASSERT_TRUE(read) << map.get("payload").debugString();
        EXPECT_EQ(read->method, control.method());
        EXPECT_EQ(read->id, kId);
    }
    const auto offer = ProfilePhotoControl::readPayload(controls[1].toPayload());
    EXPECT_EQ(offer->descriptor, descriptor);
    const auto request = ProfilePhotoControl::readPayload(controls[2].toPayload());
    ASSERT_TRUE(request->wanted);
    std::vector<std::int64_t> asked;
    for (const auto offset : request->wanted->heldOffsets()) asked.push_back(offset);
    EXPECT_EQ(asked, (std::vector<std::int64_t>{6144, 18432}));
    const auto block = ProfilePhotoControl::readPayload(controls[3].toPayload());
    EXPECT_TRUE(descriptor.matchesBlock(block->blockOffset, block->blockBytes));
}

TEST(ProfilePhotoControl, RequestWindowsHoldOneToEightBlocks) {
    // 43 blocks take 6 bytes; the last five bits stay clear.
    const auto all = asking(262144, {42});
    EXPECT_EQ(all.encode(), (Bytes{0, 0, 0, 0, 0, 0x20}));
    EXPECT_NO_THROW((void)ProfilePhotoControl::request(kId, all));
    EXPECT_NO_THROW((void)ProfilePhotoControl::request(kId, asking(262144, {0, 1, 2, 3, 4, 5, 6, 7})));
    for (const auto& wanted : {asking(262144, {0, 1, 2, 3, 4, 5, 6, 7, 8}), asking(262144, {})}) {
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoControl::request(kId, wanted); }),
                  "Invalid profile photo window");
        const Value payload = list({1, 2, kId, list({262144, kDigest, wanted.encode()})});
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoControl::readPayload(payload); }),
                  "Invalid profile photo window");
    }
    const auto stopped = FileChunkInventory::fromOffsets(kDigest, std::vector<std::int64_t>{0}, 100,
                                                         {.blockBytes = 6144, .stopped = true});
    EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoControl::request(kId, stopped); }),
              "Invalid profile photo window");
}

TEST(ProfilePhotoControl, ReaderGivesNothingForWrongShapes) {
    Value::List longest{Value(1), Value(0), Value(kId), Value()};
    longest.resize(256);
    Value::List tooLong = longest;
    tooLong.emplace_back();
    const Value cases[] = {
        Value(1),
        list({1, 0, kId}),
        Value(tooLong),
        list({2, 0, kId, nullptr}),
        list({1, 5, kId, nullptr}),
        list({1, -1, kId, nullptr}),
        list({1, 0.0, kId, nullptr}),
        list({1, 0, 7, nullptr}),
        list({1, 0, kId, list({})}),
        list({1, 4, kId, false}),
        list({1, 1, kId, list({1, kDigest})}),
        list({1, 2, kId, list({6144, kDigest})}),
        list({1, 2, kId, list({6144, kDigest, "bitmap"})}),
        list({1, 3, kId, list({kDigest, 0})}),
        list({1, 3, kId, list({kDigest, "0", Bytes{1}})}),
    };
    for (const auto& value : cases) {
        EXPECT_EQ(ProfilePhotoControl::readPayload(value), std::nullopt) << value.debugString();
    }
    EXPECT_TRUE(ProfilePhotoControl::readPayload(Value(longest)));
    EXPECT_TRUE(ProfilePhotoControl::readPayload(list({1, 0, kId, nullptr, "ignored"})));
}

TEST(ProfilePhotoControl, ReaderThrowsForFieldsOutOfRange) {
    struct Case {
        Value value;
        std::string message;
    };
    const Case cases[] = {
        {list({1, 0, "not-an-inventory-id", nullptr}), "Invalid inventory ID"},
        {list({1, 2, kId, list({0, kDigest, Bytes{}})}), "Invalid profile photo size"},
        {list({1, 2, kId, list({262145, kDigest, Bytes(6, 0)})}), "Invalid profile photo size"},
        {list({1, 2, kId, list({6145, "hash", Bytes{0x80}})}), "Invalid resumable file hash"},
        {list({1, 2, kId, list({6145, kDigest, Bytes{0x80, 0}})}), "Invalid file chunk inventory"},
        {list({1, 2, kId, list({6145, kDigest, Bytes{0x20}})}), "Non-canonical file chunk inventory"},
        {list({1, 3, kId, list({kDigest, 262144, Bytes{1}})}), "Invalid profile photo block"},
        {list({1, 3, kId, list({kDigest, 100, Bytes{1}})}), "Invalid profile photo block"},
        {list({1, 3, kId, list({kDigest, -6144, Bytes{1}})}), "Invalid profile photo block"},
        {list({1, 3, kId, list({kDigest, 0, Bytes{}})}), "Invalid profile photo block"},
        {list({1, 3, kId, list({kDigest, 0, Bytes(6145, 0)})}), "Invalid profile photo block"},
        {list({1, 3, kId, list({std::string(64, 'g'), 0, Bytes{1}})}), "Invalid profile photo block"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)ProfilePhotoControl::readPayload(c.value); }), c.message)
            << c.value.debugString();
    }
    EXPECT_EQ(test::errorOf<FormatError>([] { (void)ProfilePhotoControl::block(kId, kDigest, 262144, Bytes{1}); }),
              "Invalid profile photo block");
}

TEST(ProfilePhotoControl, FramesStayWithin65536Bytes) {
    const auto control = [](std::size_t bodyBytes) {
        return ProfilePhotoControl(ProfilePhotoMethod::offer, kId, Value::List{Value(Bytes(bodyBytes, 1))});
    };
    // The largest body whose frame fits, found from below.
    std::size_t fits = 65400;
    while (errorOf(control(fits + 1)).empty()) ++fits;
    EXPECT_EQ(control(fits).encode().size(), ProfilePhotoControl::kMaxFrameBytes);
    EXPECT_EQ(errorOf(control(fits + 1)), "Oversized profile photo control");
    EXPECT_EQ(errorOf(control(70000)), "Oversized profile photo control");
}

}  // namespace
}  // namespace ulvox
