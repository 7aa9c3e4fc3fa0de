/*
 * Checks the query and reply messages that pull a social profile, and the wrapper that carries a
 * photo control in a public frame. Controls are written, read back and compared, then altered one
 * part at a time. Two kinds of failure are kept apart: unusable incoming data mostly yields an
 * empty result, while a wrong surface or an oversized frame throws. Both message families share
 * the frame type "profilePublic", so the tests also make sure that neither decoder accepts the
 * other's messages.
 */
#include "ulvox_protocol/social/social_profile_control.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/profile_photo_wire.h"

namespace ulvox {
namespace {

const std::string kControlToken = "abcdefghijklmnopqrstuvwx";

SocialProfileProjection shownProjection(ProfileSurface surface) {
    SocialProfileProjection shown;
    shown.surface = surface;
    shown.visible = true;
    shown.about = "Tea and maps";
    shown.availability = ProfileAvailability::available;
    return shown;
}

// Frames any map without going through a control class, so tests can send combinations that the
// classes would not write.
Bytes applicationFrameOf(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

TEST(SocialProfileControl, ReadsBackWhatItWritesOnEachSurface) {
    for (const auto surface : {ProfileSurface::encryptedProfile, ProfileSurface::encryptedPublicProfile}) {
        const auto query = SocialProfileControl::query(kControlToken, surface);
        // The caller tells readPayload which surface the payload came from. In a whole frame the
        // "type" entry carries that distinction, as the map check below shows.
        const auto readQuery = SocialProfileControl::readPayload(query.toPayload(), surface);
        ASSERT_TRUE(readQuery);
        EXPECT_EQ(readQuery->method, SocialProfileMethod::query);
        EXPECT_EQ(readQuery->token, kControlToken);
        EXPECT_FALSE(readQuery->profile);

        const auto reply =
            SocialProfileControl::reply(kControlToken, shownProjection(surface), std::chrono::seconds(28));
        EXPECT_EQ(reply.surface(), surface);
        const auto readReply = SocialProfileControl::readPayload(reply.toPayload(), surface);
        ASSERT_TRUE(readReply && readReply->profile);
        EXPECT_EQ(readReply->profile->about, "Tea and maps");
        EXPECT_EQ(readReply->profile->remaining, std::chrono::seconds(28));

        const auto map = BinaryCodec::decodeMap(BinaryCodec::parse(reply.encode()).payload);
        EXPECT_EQ(*map.get("type").text(),
                  surface == ProfileSurface::encryptedPublicProfile ? "profilePublic" : "profile");
    }
    const auto token = SocialProfileControl::newToken();
    EXPECT_EQ(token.size(), 24u);
    EXPECT_NE(token, SocialProfileControl::newToken());
}

TEST(SocialProfileControl, RefusesWhatItCannotBuild) {
    test::expectError<FormatError>(
        [] { (void)SocialProfileControl::query(kControlToken.substr(1), ProfileSurface::encryptedProfile); },
        "Invalid inventory ID");
    test::expectError<ArgumentError>(
        [] { (void)SocialProfileControl::query(kControlToken, ProfileSurface::publicAnnouncement); },
        "A profile pull requires an encrypted surface");
    // A surface that cannot carry a pull is a caller's mistake and throws, even here where the
    // payload is empty. A bad payload on a valid surface only gives an empty result.
    test::expectError<ArgumentError>(
        [] { (void)SocialProfileControl::readPayload(Value(), ProfileSurface::publicAnnouncement); },
        "A profile pull requires an encrypted surface");
    test::expectError<FormatError>(
        [&] {
            // The 6200 letters alone exceed 6145 bytes, the frame size that decode refuses further
            // down, so the result does not depend on header sizes.
            SocialProfileControl control(SocialProfileMethod::reply, kControlToken, ProfileSurface::encryptedProfile,
                                         Value(std::string(6200, 'a')));
            (void)control.encode();
        },
        "Oversized profile control");
}

TEST(SocialProfileControl, IgnoresPayloadsOfTheWrongShape) {
    const Value reply =
        SocialProfileControl::reply(kControlToken, shownProjection(ProfileSurface::encryptedProfile), std::nullopt)
            .toPayload();
    const Value::List good = *reply.list();
    // Copies the good list on each call, so a row differs from a valid reply in one item and rows
    // cannot affect one another.
    const auto with = [&](std::size_t index, Value value) {
        Value::List items = good;
        items[index] = std::move(value);
        return Value(std::move(items));
    };
    Value::List five = good;
    five.emplace_back(7);
    // resize keeps the four good items and pads with empty values. Since a fifth item is
    // tolerated, it is the count of 257 that gets this list refused.
    Value::List tooMany = good;
    tooMany.resize(257);
    struct Case {
        const char* name;
        Value payload;
        bool reads;
    };
    const Case cases[] = {
        {"five items", Value(five), true},
        {"257 items", Value(tooMany), false},
        {"three items", Value(Value::List(good.begin(), good.begin() + 3)), false},
        {"version 2", with(0, Value(2)), false},
        {"method 2 (public photo)", with(1, Value(2)), false},
        {"23-character token", with(2, Value(kControlToken.substr(1))), false},
        {"query with a profile", Value(Value::List{Value(1), Value(0), Value(kControlToken), good[3]}), false},
        {"reply with a malformed profile", with(3, Value("nonsense")), true},
    };
    for (const auto& c : cases) {
        const auto read = SocialProfileControl::readPayload(c.payload, ProfileSurface::encryptedProfile);
        EXPECT_EQ(read.has_value(), c.reads) << c.name;
    }
    // A reply whose profile cannot be read is still a reply, but without a profile. Callers have
    // to test both the outer result and its profile member before using the data.
    const auto malformed =
        SocialProfileControl::readPayload(with(3, Value("nonsense")), ProfileSurface::encryptedProfile);
    ASSERT_TRUE(malformed);
    EXPECT_FALSE(malformed->profile);
}

TEST(SocialProfileControl, DecodesOnlyPublicFramesWithinTheLimit) {
    const auto publicQuery = SocialProfileControl::query(kControlToken, ProfileSurface::encryptedPublicProfile);
    const auto decoded = SocialProfileControl::decode(publicQuery.encode(), false);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->surface, ProfileSurface::encryptedPublicProfile);

    const auto privateQuery = SocialProfileControl::query(kControlToken, ProfileSurface::encryptedProfile);
    EXPECT_FALSE(SocialProfileControl::decode(privateQuery.encode(), false));
    EXPECT_FALSE(SocialProfileControl::decode(Bytes{1, 2, 3}, false));
    // This frame has the same "profilePublic" type as the query above, so the type alone cannot
    // decide; the kind inside the payload has to rule it out.
    const auto photo = PublicProfilePhotoControl(ProfilePhotoControl::query(kControlToken)).encode();
    EXPECT_FALSE(SocialProfileControl::decode(photo, false));

    // 6145 bytes in all: the header and a padded map.
    ValueMap padded{{"type", "profilePublic"}, {"payload", Value()}, {"pad", Value(std::string(1000, 'x'))}};
    // The frame is measured with 1000 padding characters and the padding then grows by the
    // difference to 6145. This holds only while the length headers keep their width, which the
    // assertion on the final size confirms.
    const std::size_t base = applicationFrameOf(padded).size();
    padded =
        ValueMap{{"type", "profilePublic"}, {"payload", Value()}, {"pad", Value(std::string(1000 + 6145 - base, 'x'))}};
    Bytes oversized = applicationFrameOf(padded);
    ASSERT_EQ(oversized.size(), 6145u);
    test::expectError<FormatError>([&] { (void)SocialProfileControl::decode(oversized, false); },
                                   "Oversized profile control");
}

TEST(PublicProfilePhotoControl, WrapsAPhotoControlForStrangers) {
    const auto inner = ProfilePhotoControl::query(kControlToken);
    const PublicProfilePhotoControl wrapped(inner);
    const auto read = PublicProfilePhotoControl::decode(wrapped.encode());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->method, ProfilePhotoMethod::query);
    EXPECT_EQ(read->id, kControlToken);

    // Well formed, with 24 characters like the real token, so its row fails because the outer and
    // inner ids differ and not because of the id's shape.
    const std::string other = "ABCDEFGHIJKLMNOPQRSTUVWX";
    const auto payloadWith = [&](Value kind, Value id, Value innerPayload) {
        return applicationFrameOf(ValueMap{
            {"type", "profilePublic"},
            {"payload", Value(Value::List{Value(1), std::move(kind), std::move(id), std::move(innerPayload)})}});
    };
    struct Case {
        const char* name;
        Bytes frame;
    };
    // The wrapper repeats the id and the kind outside the photo control. Kind 2 with matching ids
    // is the form that reads; the rows break one of these, the inner payload or the frame type.
    const Case refused[] = {
        {"inner id differs", payloadWith(Value(2), Value(other), inner.toPayload())},
        {"kind of a profile query", payloadWith(Value(0), Value(kControlToken), inner.toPayload())},
        {"malformed outer id", payloadWith(Value(2), Value("short"), inner.toPayload())},
        {"inner too short", payloadWith(Value(2), Value(kControlToken), Value(Value::List{Value(1), Value(0)}))},
        {"another type", applicationFrameOf(ValueMap{{"type", "profile"}, {"payload", wrapped.toPayload()}})},
        {"a social profile query",
         SocialProfileControl::query(kControlToken, ProfileSurface::encryptedPublicProfile).encode()},
    };
    for (const auto& c : refused) EXPECT_FALSE(PublicProfilePhotoControl::decode(c.frame)) << c.name;

    const auto block = ProfilePhotoControl::block(kControlToken, std::string(64, 'a'), 0, Bytes(6144, 1));
    // Holds 65530 data bytes, a 64-character text and the 24-character token, at least 65618 bytes
    // before headers, and wrapping it throws. The block with 6144 data bytes fits and reads back,
    // so this wrapper allows more than the 6144 bytes or so of a profile control.
    ProfilePhotoControl huge(ProfilePhotoMethod::block, kControlToken,
                             Value::List{Value(std::string(64, 'a')), Value(0), Value(Bytes(65530, 1))});
    test::expectError<FormatError>([&] { (void)PublicProfilePhotoControl(huge).encode(); },
                                   "Oversized public profile photo control");
    EXPECT_TRUE(PublicProfilePhotoControl::decode(PublicProfilePhotoControl(block).encode()));
}

}  // namespace
}  // namespace ulvox
