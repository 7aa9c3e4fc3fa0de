#include "ulvox_protocol/social/profile_photo_pull.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

const std::string kPullId = "abcdefghijklmnopqrstuvwx";
const std::string kPullNextId = "ABCDEFGHIJKLMNOPQRSTUVWX";
constexpr std::int64_t kPullBlock = ProfilePhotoDescriptor::kBlockBytes;

Bytes pullPhotoOf(std::size_t size, std::uint8_t first = 3) {
    Bytes photo(size);
    std::iota(photo.begin(), photo.end(), first);
    return photo;
}

class ProfilePhotoPullTest : public ::testing::Test {
protected:
    ReceivedProfilePhotoControl offerOf(const Bytes& photo, const std::string& id = kPullId) {
        ReceivedProfilePhotoControl control;
        control.method = ProfilePhotoMethod::offer;
        control.id = id;
        control.descriptor = ProfilePhotoDescriptor::fromBytes(photo);
        return control;
    }
    ReceivedProfilePhotoControl blockOf(const Bytes& photo, std::int64_t offset, const std::string& id = kPullId) {
        ReceivedProfilePhotoControl control;
        control.method = ProfilePhotoMethod::block;
        control.id = id;
        control.blockDigest = ProfilePhotoDescriptor::fromBytes(photo).digest();
        control.blockOffset = offset;
        const auto end = std::min<std::int64_t>(offset + kPullBlock, static_cast<std::int64_t>(photo.size()));
        control.blockBytes.assign(photo.begin() + offset, photo.begin() + end);
        return control;
    }
    static std::vector<std::int64_t> asked(const ProfilePhotoControl& request) {
        const auto read = ProfilePhotoControl::readPayload(request.toPayload());
        std::vector<std::int64_t> offsets;
        for (const auto offset : read->wanted->heldOffsets()) offsets.push_back(offset);
        return offsets;
    }

    ProtocolTime now{std::chrono::seconds(5000)};
    bool valid = true;
    ProfilePhotoPull pull{[this] { return valid; }, [this] { return now; }};
};

TEST_F(ProfilePhotoPullTest, FetchesTwentyBlocksInRequestsOfEightEightAndFour) {
    const Bytes photo = pullPhotoOf(20 * kPullBlock - 100);
    (void)pull.query(kPullId);
    auto request = pull.offer(offerOf(photo));
    ASSERT_TRUE(request);
    std::vector<std::size_t> sizes;
    while (request) {
        const auto offsets = asked(*request);
        sizes.push_back(offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_TRUE(pull.block(blockOf(photo, offsets[i])));
            // The next request waits for every block of this one.
            if (i + 1 < offsets.size()) EXPECT_FALSE(pull.nextRequest());
        }
        EXPECT_FALSE(pull.block(blockOf(photo, offsets[0])));
        request = pull.nextRequest();
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
    ASSERT_TRUE(pull.complete());
    EXPECT_EQ(pull.finish(), photo);
}

TEST_F(ProfilePhotoPullTest, KeepsBlocksOfTheSamePhotoAcrossAttempts) {
    const Bytes photo = pullPhotoOf(3 * kPullBlock);
    (void)pull.query(kPullId);
    const auto first = pull.offer(offerOf(photo));
    // An offer while a request is outstanding gives nothing.
    EXPECT_FALSE(pull.offer(offerOf(photo)));
    EXPECT_TRUE(pull.block(blockOf(photo, 0)));
    Bytes corrupted = photo;
    corrupted[kPullBlock + 5] ^= 1;
    auto bad = blockOf(corrupted, kPullBlock);
    bad.blockDigest = ProfilePhotoDescriptor::fromBytes(photo).digest();
    test::expectError<FormatError>([&] { (void)pull.block(bad); }, "Profile photo block integrity failed");
    test::expectError<FormatError>([&] { (void)pull.finish(); }, "Profile photo incomplete");

    pull.suspendAttempt();
    (void)pull.query(kPullNextId);
    const auto again = pull.offer(offerOf(photo, kPullNextId));
    ASSERT_TRUE(again);
    EXPECT_EQ(asked(*again), (std::vector<std::int64_t>{kPullBlock, 2 * kPullBlock}));
    // A block of the earlier attempt's id is ignored.
    EXPECT_FALSE(pull.block(blockOf(photo, kPullBlock)));

    ReceivedProfilePhotoControl conflicting = offerOf(pullPhotoOf(2 * kPullBlock), kPullNextId);
    const auto adopted = ProfilePhotoDescriptor::fromBytes(photo);
    const auto& blocks = adopted.blockDigests();
    conflicting.descriptor = ProfilePhotoDescriptor::read(Value(Value::List{
        Value(2 * kPullBlock), Value(adopted.digest()), Value(Value::List(blocks.begin(), blocks.begin() + 2))}));
    pull.suspendAttempt();
    (void)pull.query(kPullNextId);
    test::expectError<FormatError>([&] { (void)pull.offer(conflicting); }, "Conflicting profile photo descriptor");

    // Another photo starts over.
    const Bytes other = pullPhotoOf(2 * kPullBlock, 9);
    const auto fresh = pull.offer(offerOf(other, kPullNextId));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(asked(*fresh), (std::vector<std::int64_t>{0, kPullBlock}));
}

TEST_F(ProfilePhotoPullTest, ClosesAtItsDeadlineOrWhenTheClockGoesBack) {
    const Bytes photo = pullPhotoOf(100);
    (void)pull.query(kPullId);
    (void)pull.offer(offerOf(photo));
    now += std::chrono::seconds(90);
    EXPECT_FALSE(pull.block(blockOf(photo, 0)));
    test::expectError<StateError>([&] { (void)pull.query(kPullNextId); }, "Profile photo pull retired");

    ProfilePhotoPull back{[] { return true; }, [this] { return now; }};
    (void)back.query(kPullId);
    now -= std::chrono::microseconds(1);
    EXPECT_FALSE(back.active());

    ProfilePhotoPull unwanted{[this] { return valid; }, [this] { return now; }};
    valid = false;
    test::expectError<StateError>([&] { (void)unwanted.query(kPullId); }, "Profile photo pull retired");
}

}  // namespace
}  // namespace ulvox
