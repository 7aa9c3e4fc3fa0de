// The own profile's preview: what everyone nearby and what a contact sees
// of the draft, as a table, and the availability leaving the preview when
// its deadline passes on the protocol clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "ulvoxen_app/screens/social/social_profile_preview.h"

namespace ulvox {
namespace {

// Both tests start from this profile. Its visibilities are mixed on purpose: about is for
// contacts, interests are for nobody and the rest is for everyone, so a field missing from a
// projection points to one rule.
SocialProfile draft() {
    SocialProfileFields fields;
    fields.avatar = ComposedProfileAvatar(ProfileAvatarColor::teal, "T");
    fields.about = "Plays the cello";
    fields.availability = ProfileAvailability::available;
    fields.interests = std::vector{ProfileInterest::music};
    fields.avatarVisibility = ProfileVisibility::everyone;
    fields.aboutVisibility = ProfileVisibility::contacts;
    fields.availabilityVisibility = ProfileVisibility::everyone;
    fields.interestsVisibility = ProfileVisibility::nobody;
    fields.photoVisibility = ProfileVisibility::everyone;
    fields.ageVisibility = ProfileVisibility::everyone;
    return SocialProfile(fields);
}

TEST(SocialPreview, EveryoneAndContactsSeeWhatTheirVisibilityAllows) {
    // The first four flags go into the input and the rest is what the projection must hold;
    // nullopt means that no age may appear.
    struct Case {
        const char* name;
        bool contactsView, restricted, hidden, approved;
        bool visible, avatar, about, availability, photo;
        std::optional<std::int64_t> age;
    };
    // The first two rows differ only in the approval, and that alone turns the photo on for
    // everyone. In the restricted rows the approval no longer helps everyone, and contacts lose
    // the age but keep the other fields.
    const std::vector<Case> cases{
        {"everyone", false, false, false, false, true, true, false, true, false, 30},
        {"everyone with the public photo approved", false, false, false, true, true, true, false, true, true, 30},
        {"contacts", true, false, false, false, true, true, true, true, true, 30},
        {"not discoverable, everyone", false, false, true, false, false, false, false, false, false, std::nullopt},
        {"not discoverable, contacts", true, false, true, false, true, true, true, true, true, 30},
        {"restricted, everyone", false, true, false, true, false, false, false, false, false, std::nullopt},
        {"restricted, contacts", true, true, false, false, true, true, true, true, true, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SocialPreviewInput input;
        // The deadline and the clock keep their defaults here, so no expiry takes part in the
        // table.
        input.profile = draft();
        input.age = 30;
        input.contactsView = test.contactsView;
        input.restricted = test.restricted;
        input.hidden = test.hidden;
        input.adultPublicPhotoApproved = test.approved;
        input.hasPhoto = true;
        const SocialProfileProjection seen = socialPreviewProjection(input);
        EXPECT_EQ(seen.visible, test.visible);
        EXPECT_EQ(seen.avatar.has_value(), test.avatar);
        EXPECT_EQ(!seen.about.empty(), test.about);
        EXPECT_EQ(seen.availability != ProfileAvailability::none, test.availability);
        // The draft does hold an interest, but its visibility is nobody, so the list stays empty
        // even for contacts and needs no column.
        EXPECT_TRUE(seen.interests.empty());
        EXPECT_EQ(seen.photo, test.photo);
        EXPECT_EQ(seen.age, test.age);
        // The surface follows the chosen view alone; a projection that is not visible still
        // carries it.
        EXPECT_EQ(seen.surface,
                  test.contactsView ? ProfileSurface::encryptedProfile : ProfileSurface::encryptedPublicProfile);
    }
}

TEST(SocialPreview, TheAvailabilityLeavesAtItsDeadline) {
    using namespace std::chrono;
    // A fixed instant; the test moves input.now by hand, so no real time has to pass.
    const ProtocolTime start{seconds(1'900'000'000)};
    SocialPreviewInput input;
    input.profile = draft();
    input.contactsView = true;
    input.deadline = ProfileAvailabilityDeadline::start(start, minutes(30));
    input.now = start;
    // The expiry is the time left from now, not an instant: 30 minutes at the start, 1 minute
    // after 29.
    EXPECT_EQ(socialPreviewExpiry(input.deadline, input.now), microseconds(minutes(30)));
    EXPECT_EQ(socialPreviewProjection(input).availability, ProfileAvailability::available);
    input.now = start + minutes(29);
    EXPECT_EQ(socialPreviewExpiry(input.deadline, input.now), microseconds(minutes(1)));
    EXPECT_EQ(socialPreviewProjection(input).availability, ProfileAvailability::available);
    input.now = start + minutes(30);
    // The end itself already counts as past: at exactly 30 minutes there is no time left and the
    // availability is gone.
    EXPECT_EQ(socialPreviewExpiry(input.deadline, input.now), std::nullopt);
    const SocialProfileProjection expired = socialPreviewProjection(input);
    EXPECT_EQ(expired.availability, ProfileAvailability::none);
    // Nothing else changes.
    EXPECT_EQ(expired.about, "Plays the cello");
    EXPECT_TRUE(expired.avatar.has_value());
    // A clock set back before the start ends it as well.
    input.now = start - minutes(1);
    EXPECT_EQ(socialPreviewProjection(input).availability, ProfileAvailability::none);
    // Without a deadline it stays.
    input.deadline.reset();
    // The same nullopt came back for a passed deadline, so it cannot tell "expired" from "never
    // expires"; the projection on the next line can.
    EXPECT_EQ(socialPreviewExpiry(input.deadline, input.now), std::nullopt);
    EXPECT_EQ(socialPreviewProjection(input).availability, ProfileAvailability::available);
}

}  // namespace
}  // namespace ulvox
