/*
 * Exercises the conversion between a social profile projection and its positional list form:
 * encoding a projection, reading an untrusted list back for a given surface, and reducing a public
 * announcement to a canonical list. The helpers build lists in which one or two positions differ
 * from an otherwise blank profile, so that each case breaks or probes a single rule. Encode tests
 * compare whole lists, read tests compare the decoded fields, and the announcement tests check
 * both the list that is kept and the profile decoded with it. The last tests feed generated and
 * very deep values to the readers and require that they refuse by returning nothing, not by
 * throwing.
 */
#include "ulvox_protocol/social_profile_wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "test_support/text_and_values.h"

namespace ulvox {
namespace {

using test::repeat;
using test::list;
using namespace std::chrono_literals;

// [1, null, null, null, null, null] with `element` set to `value`, grown with
// nulls when it lies past the end.
Value profileList(std::size_t element, Value value) {
    // Six elements is the shortest length the reader accepts, five being refused, so a case that
    // changes one slot is not refused for its length. Slot 0 is the version and has to be the
    // integer 1.
    Value::List items{Value(1), Value(), Value(), Value(), Value(), Value()};
    // The slots for remaining time (6) and age (7) lie past the base six. Setting slot 7, for
    // example, gives eight elements with slot 6 left null.
    if (items.size() <= element) items.resize(element + 1);
    items[element] = std::move(value);
    return Value(std::move(items));
}

// For rules that tie two slots together, such as remaining time, which is checked against the
// availability beside it.
Value profileList(std::initializer_list<std::pair<std::size_t, Value>> elements) {
    Value::List items{Value(1), Value(), Value(), Value(), Value(), Value()};
    for (const auto& [element, value] : elements) {
        if (items.size() <= element) items.resize(element + 1);
        // This copies, because the elements of an initializer_list are const. Values nested very
        // deeply should go through the single-element overload, which moves.
        items[element] = value;
    }
    return Value(std::move(items));
}

// The default avatar is written as null, so this projection has no content of its own and encodes
// to nothing. A test can set one field and see that field alone decide the result.
SocialProfileProjection visibleProjection(ProfileSurface surface) {
    SocialProfileProjection projection;
    projection.surface = surface;
    projection.visible = true;
    projection.avatar = ComposedProfileAvatar::defaultAvatar();
    return projection;
}

// Teal has code 2 on the wire, so this avatar appears as [2, star] in the expected lists.
const ComposedProfileAvatar kTealStar(ProfileAvatarColor::teal, "\u2605");

// ---- encoding -------------------------------------------------------------

TEST(SocialProfileWireEncode, ShowsNothingForAnEmptyOrInvisibleProjection) {
    // Being visible is not enough: with nothing but the default avatar the result is no value at
    // all, not a list of nulls.
    auto projection = visibleProjection(ProfileSurface::encryptedProfile);
    EXPECT_EQ(SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::encryptedProfile), std::nullopt);

    // Having no avatar differs from having the default one. It is written as [0, null] and counts
    // as content, because a null in slot 1 would be read back as the default avatar.
    projection.avatar.reset();
    EXPECT_EQ(SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::encryptedProfile),
              list({1, list({0, nullptr}), nullptr, nullptr, nullptr, nullptr, nullptr}));

    // Every field is filled in here, so the visible flag alone can be what makes the result empty.
    SocialProfileProjection invisible{
        ProfileSurface::encryptedProfile, false, kTealStar, "about", ProfileAvailability::busy,
        {ProfileInterest::music},         true,  30};
    EXPECT_EQ(SocialProfileWire::encode(invisible, 60s, ProfileSurface::encryptedProfile), std::nullopt);
}

TEST(SocialProfileWireEncode, WritesEveryElementInPlace) {
    // The about text has surplus spaces and the interests are out of order, so the expected list
    // also shows the clean-up: the spaces collapse to "hi there" and the interests come out sorted
    // as 1, 4, 11.
    SocialProfileProjection projection{
        ProfileSurface::encryptedProfile,
        true,
        kTealStar,
        "  hi  there ",
        ProfileAvailability::busy,
        {ProfileInterest::volunteering, ProfileInterest::conversation, ProfileInterest::hiking},
        true,
        30};
    EXPECT_EQ(SocialProfileWire::encode(projection, 90s, ProfileSurface::encryptedProfile),
              list({1, list({2, "\u2605"}), "hi there", 2, list({1, 4, 11}), true, 90, 30}));

    // Without an age the list ends after slot 6 instead of carrying a trailing null. The unknown
    // remaining time does leave a null, since slot 6 is written in each of these lists.
    projection.avatar = ComposedProfileAvatar(ProfileAvatarColor::blue, "Z");
    projection.age.reset();
    EXPECT_EQ(SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::encryptedProfile),
              list({1, list({1, "Z"}), "hi there", 2, list({1, 4, 11}), true, nullptr}));

    // An avatar without a symbol still takes two elements; the reader refuses a list that holds
    // the colour alone.
    projection.avatar = ComposedProfileAvatar(ProfileAvatarColor::grey);
    EXPECT_EQ((*SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::encryptedProfile)).asList()[1],
              list({5, nullptr}));

    // A lone age has to keep its position, so the slots before it are written as nulls.
    auto ageOnly = visibleProjection(ProfileSurface::encryptedPublicProfile);
    ageOnly.age = 20;
    EXPECT_EQ(SocialProfileWire::encode(ageOnly, std::nullopt, ProfileSurface::encryptedPublicProfile),
              list({1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 20}));
}

TEST(SocialProfileWireEncode, AnnouncementCarriesNoAboutTextOrPhoto) {
    // The about text and photo are dropped before the encoder decides whether anything is left, so
    // a projection holding just those two gives no announcement. Once an interest is added, slots
    // 2 and 5 are still null.
    auto projection = visibleProjection(ProfileSurface::publicAnnouncement);
    projection.about = "hello";
    projection.photo = true;
    EXPECT_EQ(SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::publicAnnouncement), std::nullopt);
    projection.interests = {ProfileInterest::games};
    EXPECT_EQ(SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::publicAnnouncement),
              list({1, nullptr, nullptr, nullptr, list({6}), nullptr, nullptr}));
}

TEST(SocialProfileWireEncode, WritesRemainingAvailabilityInWholeSeconds) {
    // Remaining time is rounded up to whole seconds and capped at a day. One microsecond becomes
    // 1, because a 0 beside an availability would be refused by the reader. 24 h plus 1 us would
    // round up to 86401, which is refused as well, and is therefore held at 86400.
    struct Case {
        const char* label;
        ProfileAvailability availability;
        std::optional<std::chrono::microseconds> remaining;
        Value expected;
    };
    const Case cases[] = {
        {"25 hours", ProfileAvailability::busy, 25h, Value(86400)},
        {"exactly 24 hours", ProfileAvailability::busy, 24h, Value(86400)},
        {"just over 24 hours", ProfileAvailability::busy, 24h + 1us, Value(86400)},
        {"1.2 seconds", ProfileAvailability::available, 1200ms, Value(2)},
        {"one microsecond", ProfileAvailability::doNotDisturb, 1us, Value(1)},
        {"unknown", ProfileAvailability::busy, std::nullopt, Value()},
        {"no availability", ProfileAvailability::none, 60s, Value()},
    };
    for (const auto& c : cases) {
        auto projection = visibleProjection(ProfileSurface::encryptedProfile);
        projection.availability = c.availability;
        // Keeps the projection from being empty in the row without an availability; otherwise
        // encode would return nothing and the assertion below would stop the test.
        projection.interests = {ProfileInterest::music};
        const auto encoded = SocialProfileWire::encode(projection, c.remaining, ProfileSurface::encryptedProfile);
        ASSERT_TRUE(encoded) << c.label;
        EXPECT_EQ(encoded->asList()[6], c.expected) << c.label;
    }
}

TEST(SocialProfileWireEncode, RefusesCallerMistakes) {
    auto projection = visibleProjection(ProfileSurface::encryptedProfile);
    projection.availability = ProfileAvailability::busy;
    // Both elements must have the same type for the braced list to be deduced, hence the
    // conversion of -5s to microseconds. Zero counts as expired just like a negative time, and
    // both throw instead of being clamped to 1.
    for (const std::chrono::microseconds remaining : {0us, std::chrono::microseconds(-5s)}) {
        test::expectError<ArgumentError>(
            [&] { SocialProfileWire::encode(projection, remaining, ProfileSurface::encryptedProfile); },
            "Expired local availability");
    }
    // The surface is given twice, in the projection and as an argument, and the two must agree.
    // This keeps a projection made for one audience from being encoded for another.
    test::expectError<ArgumentError>(
        [&] { SocialProfileWire::encode(projection, std::nullopt, ProfileSurface::encryptedPublicProfile); },
        "Social profile projection surface mismatch");
}

TEST(SocialProfileWire, EncodedProfileReadsBack) {
    // The values are chosen to survive this surface: an age of 17 is kept on the encrypted profile
    // but dropped on the other two. The interests go in as travel, cooking and come back in
    // declaration order.
    const SocialProfileProjection projection{ProfileSurface::encryptedProfile,
                                             true,
                                             kTealStar,
                                             "about me",
                                             ProfileAvailability::doNotDisturb,
                                             {ProfileInterest::travel, ProfileInterest::cooking},
                                             true,
                                             17};
    const auto encoded = SocialProfileWire::encode(projection, 3600s, ProfileSurface::encryptedProfile);
    ASSERT_TRUE(encoded);
    const auto received = SocialProfileWire::read(*encoded, ProfileSurface::encryptedProfile);
    ASSERT_TRUE(received);
    const ReceivedSocialProfile expected{kTealStar,
                                         "about me",
                                         ProfileAvailability::doNotDisturb,
                                         {ProfileInterest::cooking, ProfileInterest::travel},
                                         true,
                                         std::chrono::seconds(3600),
                                         17};
    EXPECT_EQ(*received, expected);
}

// ---- reading --------------------------------------------------------------

TEST(SocialProfileWireRead, RefusesMalformedLists) {
    // The version is valid and the rest is null, so the length of 257 is the one thing wrong with
    // this list.
    Value::List tooLong(257);
    tooLong[0] = 1;
    // Each entry is a known interest code, so the refusal comes from the count and not from the
    // contents.
    Value::List manyInterests(257, Value(1));
    struct Case {
        const char* label;
        Value value;
    };
    // Each row breaks one rule and keeps clear of the others. 141 clusters of "e" plus an accent
    // take 3 bytes each, 423 in all, which is under 512 bytes, so the cluster limit decides. The
    // long symbol is a single cluster of 1 + 20 * 2 = 41 bytes, so the 32-byte limit decides. The
    // bad remaining times come with an availability, since without one they are ignored.
    const Case cases[] = {
        {"null", Value()},
        {"integer", Value(1)},
        {"text", Value("profile")},
        {"map", Value(ValueMap{{"0", 1}})},
        {"5 elements", list({1, nullptr, nullptr, nullptr, nullptr})},
        {"257 elements", Value(tooLong)},
        {"version 2", profileList(0, 2)},
        {"version 1.0", profileList(0, 1.0)},
        {"version as text", profileList(0, "1")},
        {"about of 513 bytes", profileList(2, repeat("a", 513))},
        {"about of 141 clusters", profileList(2, repeat("e\u0301", 141))},
        {"about as integer", profileList(2, 7)},
        {"about not UTF-8", profileList(2, "a\xFF")},
        {"avatar 0 with a symbol", profileList(1, list({0, "a"}))},
        {"avatar symbol of two letters", profileList(1, list({3, "ab"}))},
        {"avatar symbol empty", profileList(1, list({3, ""}))},
        {"avatar symbol over 32 bytes", profileList(1, list({3, "e" + repeat("\u0301", 20)}))},
        {"avatar of one element", profileList(1, list({3}))},
        {"avatar colour as real", profileList(1, list({3.0, nullptr}))},
        {"avatar symbol as integer", profileList(1, list({3, 5}))},
        {"avatar as text", profileList(1, "x")},
        {"availability as text", profileList(3, "2")},
        {"availability as real", profileList(3, 2.0)},
        {"interests as text", profileList(4, "1")},
        {"257 interests", profileList(4, Value(manyInterests))},
        {"photo as integer", profileList(5, 1)},
        {"remaining as text", profileList(6, "60")},
        {"remaining 0 with availability", profileList({{3, 1}, {6, 0}})},
        {"remaining 86401 with availability", profileList({{3, 2}, {6, 86401}})},
        {"remaining negative with availability", profileList({{3, 3}, {6, -5}})},
        {"age 15", profileList(7, 15)},
        {"age negative", profileList(7, std::numeric_limits<std::int64_t>::min())},
        {"age as text", profileList(7, "18")},
        {"age as real", profileList(7, 18.0)},
        {"age as boolean", profileList(7, false)},
    };
    for (const auto& c : cases) {
        // A malformed element spoils the whole list even on a surface that would drop the field:
        // an about text of 513 bytes is refused on the announcement too, although no about text is
        // kept there.
        for (const auto surface : {ProfileSurface::encryptedProfile, ProfileSurface::encryptedPublicProfile,
                                   ProfileSurface::publicAnnouncement}) {
            EXPECT_EQ(SocialProfileWire::read(c.value, surface, true), std::nullopt)
                << c.label << " on " << profileSurfaceName(surface);
        }
    }
}

TEST(SocialProfileWireRead, AcceptsListsAtTheirLimits) {
    Value::List longest(256, Value(ValueMap{}));
    longest[0] = 1;
    // Clears the slots that have a meaning, so that the filler maps stand just where the reader
    // ignores what it finds, from index 8 on.
    for (std::size_t i = 1; i < 8; ++i) longest[i] = Value();
    struct Case {
        const char* label;
        Value value;
    };
    // These rows sit exactly on the limits: 128 emoji of 4 bytes make 512 bytes, and the accented
    // symbol is 2 + 15 * 2 = 32 bytes in one cluster. The 256 interests are all texts, which shows
    // that unusable entries are skipped while a list of 257 is refused.
    const Case cases[] = {
        {"6 elements", profileList(0, 1)},
        {"256 elements with anything past the eighth", Value(longest)},
        {"about of 512 bytes", profileList(2, repeat("\U0001F600", 128))},
        {"about of 140 clusters", profileList(2, repeat("e\u0301", 140))},
        {"256 interests", profileList(4, Value(Value::List(256, Value("x"))))},
        {"symbol of one 32-byte cluster", profileList(1, list({2, "\u00E9" + repeat("\u0301", 15)}))},
        {"avatar with extra members", profileList(1, list({2, nullptr, ValueMap{}}))},
        {"age null", profileList(7, nullptr)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(SocialProfileWire::read(c.value, ProfileSurface::encryptedProfile)) << c.label;
    }
}

TEST(SocialProfileWireRead, ReadsAvatars) {
    struct Case {
        const char* label;
        Value element;
        std::optional<ComposedProfileAvatar> expected;
    };
    // The known colours run from 1 to 5. An unknown one such as 6 or 99 hides the avatar instead
    // of spoiling the profile, even with a symbol beside it, whereas colour 0 with a symbol is
    // refused as malformed. Null is different again and gives the default avatar.
    const Case cases[] = {
        {"absent means the default", Value(), ComposedProfileAvatar::defaultAvatar()},
        {"colour 0 means none", list({0, nullptr}), std::nullopt},
        {"unknown colour means none", list({99, nullptr}), std::nullopt},
        {"negative colour means none", list({-1, nullptr}), std::nullopt},
        {"unknown colour with symbol means none", list({6, "x"}), std::nullopt},
        {"colour with symbol", list({2, "\u2605"}), kTealStar},
        {"colour without symbol", list({4, nullptr}), ComposedProfileAvatar(ProfileAvatarColor::violet)},
        {"invisible symbol is cleaned away", list({3, "\u200B"}), ComposedProfileAvatar(ProfileAvatarColor::green)},
    };
    for (const auto& c : cases) {
        const auto received = SocialProfileWire::read(profileList(1, c.element), ProfileSurface::encryptedProfile);
        ASSERT_TRUE(received) << c.label;
        EXPECT_EQ(received->avatar, c.expected) << c.label;
    }
}

TEST(SocialProfileWireRead, CountsRemainingTimeOnlyWithAnAvailability) {
    struct Case {
        const char* label;
        Value availability;
        Value remaining;
        ProfileAvailability expectedAvailability;
        std::optional<std::chrono::microseconds> expectedRemaining;
    };
    // Remaining time is range-checked after the availability is known. With a missing, zero or
    // unknown code the number is ignored, so 0 and 86401 pass here although both are refused next
    // to a known availability.
    const Case cases[] = {
        {"0 without availability", Value(), 0, ProfileAvailability::none, std::nullopt},
        {"86401 without availability", Value(), 86401, ProfileAvailability::none, std::nullopt},
        {"unknown availability code", 9, 0, ProfileAvailability::none, std::nullopt},
        {"availability code 0 is none", 0, 86401, ProfileAvailability::none, std::nullopt},
        {"one second", 1, 1, ProfileAvailability::available, 1s},
        {"a day", 3, 86400, ProfileAvailability::doNotDisturb, 24h},
        {"not given", 2, Value(), ProfileAvailability::busy, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto received = SocialProfileWire::read(profileList({{3, c.availability}, {6, c.remaining}}),
                                                      ProfileSurface::encryptedProfile);
        ASSERT_TRUE(received) << c.label;
        EXPECT_EQ(received->availability, c.expectedAvailability) << c.label;
        EXPECT_EQ(received->remaining, c.expectedRemaining) << c.label;
    }
}

TEST(SocialProfileWireRead, KeepsAgesOnlyWhereTheSurfaceAllows) {
    struct Case {
        std::int64_t age;
        ProfileSurface surface;
        std::optional<std::int64_t> expected;
    };
    // Ages 16 and 17 are well formed but kept on the encrypted profile alone. Elsewhere the age is
    // left out and the rest of the profile is still read, unlike 15, which makes the whole list
    // invalid.
    const Case cases[] = {
        {16, ProfileSurface::encryptedProfile, 16},
        {17, ProfileSurface::encryptedProfile, 17},
        {16, ProfileSurface::encryptedPublicProfile, std::nullopt},
        {17, ProfileSurface::encryptedPublicProfile, std::nullopt},
        {17, ProfileSurface::publicAnnouncement, std::nullopt},
        {18, ProfileSurface::encryptedProfile, 18},
        {18, ProfileSurface::encryptedPublicProfile, 18},
        {18, ProfileSurface::publicAnnouncement, 18},
    };
    for (const auto& c : cases) {
        const auto received = SocialProfileWire::read(profileList(7, c.age), c.surface);
        ASSERT_TRUE(received) << c.age;
        EXPECT_EQ(received->age, c.expected) << c.age << " on " << profileSurfaceName(c.surface);
    }
}

TEST(SocialProfileWireRead, OffersThePhotoOnlyWhereTheSurfaceAllows) {
    struct Case {
        ProfileSurface surface;
        // Passed as the reader's third argument. It makes a difference on the encrypted public
        // profile, where it allows the photo; the announcement offers none even when it is set.
        bool hints;
        bool expected;
    };
    const Case cases[] = {
        {ProfileSurface::encryptedProfile, false, true},
        {ProfileSurface::encryptedPublicProfile, false, false},
        {ProfileSurface::encryptedPublicProfile, true, true},
        {ProfileSurface::publicAnnouncement, true, false},
    };
    for (const auto& c : cases) {
        const auto received = SocialProfileWire::read(profileList(5, true), c.surface, c.hints);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->photo, c.expected) << profileSurfaceName(c.surface) << " hints " << c.hints;
    }
    // False is a valid value for the slot and means no photo; it does not make the list malformed.
    const auto unset = SocialProfileWire::read(profileList(5, false), ProfileSurface::encryptedProfile);
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->photo);
}

TEST(SocialProfileWireRead, ReadsInterestsInDeclarationOrder) {
    // The known codes are 11, 2 and 1, and they come back as 1, 2, 11 with the repeated 2 counted
    // once. The codes 99 and 0, the text, the null and the real 4.0 are skipped one by one; 4.0
    // does not count as code 4.
    const auto received = SocialProfileWire::read(profileList(4, list({11, 2, 99, 2, "3", 0, 1, 4.0, nullptr})),
                                                  ProfileSurface::encryptedProfile);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->interests,
              (std::vector{ProfileInterest::conversation, ProfileInterest::music, ProfileInterest::volunteering}));
}

TEST(SocialProfileWireRead, SanitisesTheAboutTextExceptOnTheAnnouncement) {
    // Once the direction override U+202E is removed, the spaces on both sides of it meet and
    // collapse into one, and the outer spaces are trimmed.
    const auto privateProfile =
        SocialProfileWire::read(profileList(2, "  hi \u202E there "), ProfileSurface::encryptedProfile);
    ASSERT_TRUE(privateProfile);
    EXPECT_EQ(privateProfile->about, "hi there");
    // A valid about text on the announcement is dropped without refusing the list, so the decoded
    // text is empty.
    const auto announced = SocialProfileWire::read(profileList(2, "hello"), ProfileSurface::publicAnnouncement);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->about, "");
}

// ---- announcements --------------------------------------------------------

TEST(SocialProfileAnnouncement, KeepsTheCanonicalForm) {
    // Reduction drops the extra avatar member, the about text, the photo, the under-age 17 and the
    // ninth element. Interests 3, 1, 1, 99, "x" become 1, 3. With the age gone the kept list ends
    // at slot 6, so nine elements become seven.
    const Value received =
        list({1, list({2, "\u2605", "extra"}), "hello", 2, list({3, 1, 1, 99, "x"}), true, 60, 17, "ignored"});
    const auto announcement = SocialProfileAnnouncement::read(received);
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->socialProfile, list({1, list({2, "\u2605"}), nullptr, 2, list({1, 3}), nullptr, 60}));
    const ReceivedSocialProfile expected{kTealStar,
                                         "",
                                         ProfileAvailability::busy,
                                         {ProfileInterest::conversation, ProfileInterest::sport},
                                         false,
                                         std::chrono::seconds(60),
                                         std::nullopt};
    // The decoded profile has to match the reduced list, not the one received: no photo and an
    // empty about text, although both were sent.
    EXPECT_EQ(announcement->profile, expected);

    // Reading the canonical list again changes nothing.
    const auto again = SocialProfileAnnouncement::read(announcement->socialProfile);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *announcement);
}

TEST(SocialProfileAnnouncement, KeepsAdultAgesAndHiddenAvatars) {
    const auto adult = SocialProfileAnnouncement::read(profileList(7, 18));
    ASSERT_TRUE(adult);
    EXPECT_EQ(adult->socialProfile, list({1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 18}));
    EXPECT_EQ(adult->profile.age, 18);

    // An age of 17 is all this announcement had: without it nothing is left.
    EXPECT_EQ(SocialProfileAnnouncement::read(profileList(7, 17)), std::nullopt);
    // With an availability beside it, the same under-age list is kept, and the age slot is removed
    // altogether rather than set to null.
    const auto minor = SocialProfileAnnouncement::read(profileList({{7, 17}, {3, 1}}));
    ASSERT_TRUE(minor);
    EXPECT_EQ(minor->socialProfile, list({1, nullptr, nullptr, 1, nullptr, nullptr, nullptr}));
    EXPECT_EQ(minor->profile.age, std::nullopt);

    // An explicit "no avatar" counts as content, so this announcement is kept. Were it reduced to
    // null, later readers would show the default avatar instead.
    const auto noAvatar = SocialProfileAnnouncement::read(profileList(1, list({0, nullptr})));
    ASSERT_TRUE(noAvatar);
    EXPECT_EQ(noAvatar->socialProfile, list({1, list({0, nullptr}), nullptr, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_EQ(noAvatar->profile.avatar, std::nullopt);
}

TEST(SocialProfileAnnouncement, KeepsAnEmptyAboutText) {
    // The about text is discarded before the check for remaining content, so an announcement
    // holding nothing else is refused.
    EXPECT_EQ(SocialProfileAnnouncement::read(profileList(2, "hello")), std::nullopt);
    // The availability keeps this announcement alive. The dropped text then shows up as an empty
    // string in the profile and as null in the list.
    const auto announcement = SocialProfileAnnouncement::read(profileList({{2, "hello"}, {3, 2}}));
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->profile.about, "");
    EXPECT_EQ(announcement->socialProfile.asList()[2], Value());
}

TEST(SocialProfileAnnouncement, IsMadeFromALocalProjection) {
    const SocialProfile profile({
        .avatar = kTealStar,
        .about = "not announced",
        .availability = ProfileAvailability::available,
        .interests = std::vector{ProfileInterest::music},
        .availabilityVisibility = ProfileVisibility::everyone,
        .interestsVisibility = ProfileVisibility::everyone,
        .ageVisibility = ProfileVisibility::everyone,
    });
    // The age of 25 is passed in at projection time, because the profile itself holds just the
    // visibility setting for it.
    const auto projection =
        profile.project(25, ProfileAudience::stranger, true, true, false, false, ProfileSurface::publicAnnouncement);
    const auto announcement = SocialProfileAnnouncement::fromProjection(projection, 90min);
    ASSERT_TRUE(announcement);
    // 90 minutes become 5400 seconds, and the about text stays out although the profile has one.
    EXPECT_EQ(announcement->socialProfile, list({1, list({2, "\u2605"}), nullptr, 1, list({2}), nullptr, 5400, 25}));
    EXPECT_EQ(announcement->profile.remaining, std::chrono::seconds(5400));
    // An announcement made locally must already be canonical, so that reading its list yields an
    // equal object.
    EXPECT_EQ(SocialProfileAnnouncement::read(announcement->socialProfile), announcement);

    // Only the third flag differs from the call above. With it set, nothing is left to announce
    // and the result is empty.
    const auto hidden =
        profile.project(25, ProfileAudience::stranger, true, true, true, false, ProfileSurface::publicAnnouncement);
    EXPECT_EQ(SocialProfileAnnouncement::fromProjection(hidden, std::nullopt), std::nullopt);
    test::expectError<ArgumentError>(
        [] {
            SocialProfileAnnouncement::fromProjection(visibleProjection(ProfileSurface::encryptedProfile),
                                                      std::nullopt);
        },
        "Social profile projection surface mismatch");
}

// ---- hostile input --------------------------------------------------------

class HostileValueGenerator {
public:
    // A fixed seed repeats the same values on each run, so a failure can be reproduced. The
    // sequence may differ between standard libraries, because the standard does not fix the
    // algorithm of uniform_int_distribution.
    explicit HostileValueGenerator(std::uint32_t seed) : m_random(seed) {}

    // Mostly lists shaped like a profile, each element usually of a kind its
    // slot accepts, so the checks behind the shape checks are reached too.
    Value profileLike() {
        Value::List items;
        // Eight times in ten the size is 5 to 9, which includes one length just below the accepted
        // minimum. Otherwise it is 0 to 299, which goes past the upper limit of 256.
        const auto size = pick(10) < 8 ? 5 + pick(5) : pick(300);
        for (std::size_t i = 0; i < size; ++i) items.push_back(pick(10) < 7 ? plausible(i) : any(3));
        return Value(std::move(items));
    }

    Value any(int depth) {
        // At depth 0 the bound drops to 7, which leaves out the map and list cases. Those are the
        // ones that recurse, each with a smaller depth, so the recursion ends.
        switch (pick(depth > 0 ? 10 : 7)) {
            case 0: return Value();
            case 1: return Value(pick(2) == 0);
            case 2:
            case 3: return integer();
            // Whole numbers held as reals, from -1.0 to 18.0. They look like valid codes, versions
            // or ages but have the wrong type.
            case 4: return Value(static_cast<double>(pick(20)) - 1.0);
            // The long texts are 400 to 599 bytes, on both sides of the 512-byte limit for the
            // about text and in each case beyond its 140 clusters.
            case 5: return pick(8) == 0 ? Value(repeat("x", 400 + pick(200))) : text();
            case 6: return pick(2) == 0 ? Value(Bytes{1, 2, 3}) : Value(CborBytesTag{22, Bytes{4}});
            case 7: {
                ValueMap map;
                map.append(any(depth - 1), any(depth - 1));
                return Value(std::move(map));
            }
            default: {
                Value::List items;
                const auto size = pick(6);
                for (std::size_t i = 0; i < size; ++i) items.push_back(any(depth - 1));
                return Value(std::move(items));
            }
        }
    }

private:
    // Mostly neighbours of a limit: 5 and 6 around the last known colour, 15 to 18 around the age
    // rules, 86400 and 86401 around a full day. The two extremes would expose arithmetic that
    // overflows.
    static constexpr std::int64_t kIntegers[] = {0,
                                                 1,
                                                 2,
                                                 3,
                                                 5,
                                                 6,
                                                 11,
                                                 12,
                                                 15,
                                                 16,
                                                 17,
                                                 18,
                                                 86400,
                                                 86401,
                                                 -1,
                                                 std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max()};
    // Covers the empty text, one and two clusters, and clusters made of several code points, such
    // as the pair of regional indicators. \xFF\xFE and the encoded surrogate \xED\xA0\x80 are not
    // valid UTF-8, and the last two hold nothing visible.
    static constexpr const char* kTexts[] = {
        "", "a", "ab", "\u2605", "e\u0301", "\xFF\xFE", "\xED\xA0\x80", "\U0001F1E9\U0001F1EA", "\u202E\u200B", " \t "};

    Value integer() { return Value(kIntegers[pick(std::size(kIntegers))]); }
    Value text() { return Value(kTexts[pick(std::size(kTexts))]); }

    Value plausible(std::size_t element) {
        // One slot in three is null whatever its position. For slot 0 this means a missing
        // version, so part of the lists fail at the first element.
        if (pick(3) == 0) return Value();
        switch (element) {
            case 0: return Value(1);
            // Colours 0 to 6 cover "none", the five known ones and the first unknown one. Colour 0
            // together with a text is a combination the reader refuses.
            case 1: return list({Value(static_cast<std::int64_t>(pick(7))), pick(2) == 0 ? Value() : text()});
            case 2: return text();
            case 3: return Value(static_cast<std::int64_t>(pick(5)));
            case 4: return list({integer(), integer(), any(1)});
            case 5: return Value(pick(2) == 0);
            // Serves the remaining time, the age and whatever follows them.
            default: return integer();
        }
    }

    // The distribution includes both ends, hence bound - 1. The bound must be at least 1, since 0
    // would wrap round to the largest size_t.
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random); }
    std::mt19937 m_random;
};

// True when the value was accepted as an announcement.
bool expectReadersNeverThrow(const Value& value) {
    for (const auto surface : {ProfileSurface::encryptedProfile, ProfileSurface::encryptedPublicProfile,
                               ProfileSurface::publicAnnouncement}) {
        // The results are ignored on purpose: random input has no expected outcome, so the one
        // requirement is that no combination of surface and flag throws.
        for (const bool hints : {false, true}) {
            EXPECT_NO_THROW(SocialProfileWire::read(value, surface, hints)) << value.debugString();
        }
    }
    // Declared outside the macro because the assignment inside it runs in a block of its own, and
    // the result is needed afterwards.
    std::optional<SocialProfileAnnouncement> announcement;
    EXPECT_NO_THROW(announcement = SocialProfileAnnouncement::read(value)) << value.debugString();
    if (announcement) {
        // Whatever was accepted is kept in a form that reads back unchanged.
        EXPECT_EQ(SocialProfileAnnouncement::read(announcement->socialProfile), announcement);
    }
    return announcement.has_value();
}

// Built by moving, never copied: copying or destroying a value recurses
// once per level.
Value deepList(int depth) {
    Value deep = list({1});
    for (int i = 0; i < depth; ++i) {
        // Each level is pushed into a fresh list. A braced list would copy the value built so far,
        // recursing through all its levels at each step.
        Value::List wrapper;
        wrapper.push_back(std::move(deep));
        deep = Value(std::move(wrapper));
    }
    return deep;
}

Value twoItems(Value first, Value second) {
    // Filled by push_back for the same reason as in deepList: elements of an initializer_list
    // cannot be moved out.
    Value::List items;
    items.push_back(std::move(first));
    items.push_back(std::move(second));
    return Value(std::move(items));
}

TEST(SocialProfileWireHostile, DeepListsNeverThrow) {
    // Building the value needs no recursion, but destroying it does, once per level. A much larger
    // depth could exhaust the stack in the test itself.
    constexpr int kDepth = 2000;
    // Indexes 0 to 7 are the slots with a meaning, and 8 is the first one the reader ignores.
    for (std::size_t element = 0; element < 9; ++element) {
        expectReadersNeverThrow(profileList(element, deepList(kDepth)));
    }
    expectReadersNeverThrow(deepList(kDepth));
    // A known colour in front lets the check go on to the symbol, where the deep list waits. The
    // next call puts the deep list in the colour's place instead.
    expectReadersNeverThrow(profileList(1, twoItems(Value(2), deepList(kDepth))));
    expectReadersNeverThrow(profileList(1, twoItems(deepList(kDepth), Value())));
}

TEST(SocialProfileWireHostile, RandomValuesNeverThrow) {
    HostileValueGenerator generator(20240521);
    // Counts the profile-like values alone, since wholly random ones would hardly ever have the
    // right shape.
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        accepted += expectReadersNeverThrow(generator.profileLike()) ? 1 : 0;
        expectReadersNeverThrow(generator.any(3));
    }
    // The generator must also reach the paths behind the shape checks.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ulvox
