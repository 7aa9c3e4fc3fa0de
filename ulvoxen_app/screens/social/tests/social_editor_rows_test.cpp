// The own profile editor's rows: which fields are listed (the age by
// restriction and age), each field's summary and each visibility as shown.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_profile_editor_rows.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Feeds hand-made inputs to the functions behind the editor's rows and compares the results with
// enum values and literal English texts. socialEditorFields picks and orders the fields,
// socialFieldSummary and socialVisibilityShown work out one field's text and visibility, and
// socialEditorRows returns whole rows. The tests share no state, so they can run in any order. A
// changed wording in the English texts fails them as well.
TEST(SocialEditorRows, TheAgeRowNeedsAnUnrestrictedAgeOfSixteen) {
    using Field = SocialProfileField;
    struct Case {
        const char* name;
        bool restricted;
        std::optional<std::int64_t> age;
        bool listed;
    };
    // The limit lies between 15 and 16. An unknown age counts as too young, and the restriction
    // outweighs the age: 30 passes alone but not when restricted.
    const std::vector<Case> cases{
        {"age unknown", false, std::nullopt, false},
        {"age 15", false, 15, false},
        {"age 16", false, 16, true},
        {"age 17", false, 17, true},
        {"age 30", false, 30, true},
        {"restricted at 30", true, 30, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto fields = socialEditorFields(test.restricted, test.age);
        // Vector equality compares the order too, so these five must come back in exactly this
        // sequence, with age last when it is listed.
        std::vector<Field> expected{Field::avatar, Field::photo, Field::about, Field::availability, Field::interests};
        if (test.listed) expected.push_back(Field::age);
        EXPECT_EQ(fields, expected);
    }
}

TEST(SocialEditorRows, SummariesSayNotSpecifiedForWhatIsEmpty) {
    using Field = SocialProfileField;
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    const SocialProfileLabels labels = socialProfileLabels(texts);
    // The three bare flags after the age say whether there is a photo, whether the person is
    // restricted and whether the photo may be shown to everyone. Two swapped flags would still
    // compile.
    SocialEditorInput empty{u"Mira"_s, SocialProfile(), std::nullopt, false, false, false};
    // An avatar that was not chosen still has a summary: the nickname's first letter and the
    // colour blue.
    EXPECT_EQ(socialFieldSummary(labels, Field::avatar, empty), u"M \u00B7 Blue"_s);
    for (const Field field : {Field::photo, Field::about, Field::interests, Field::age})
        EXPECT_EQ(socialFieldSummary(labels, field, empty), u"Not specified"_s);
    EXPECT_EQ(socialFieldSummary(labels, Field::availability, empty), u"Not specified"_s);
    SocialEditorInput nameless = empty;
    // With no nickname there is no letter to take, so a question mark stands in and the colour
    // stays.
    nameless.nickname.clear();
    EXPECT_EQ(socialFieldSummary(labels, Field::avatar, nameless), u"? \u00B7 Blue"_s);

    SocialProfileFields fields;
    fields.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, "\xF0\x9F\x8C\xB2");
    fields.about = "Walks by the river";
    fields.availability = ProfileAvailability::busy;
    fields.interests = std::vector{ProfileInterest::travel, ProfileInterest::music};
    const SocialEditorInput filled{u"Mira"_s, SocialProfile(fields), 17, true, false, false};
    EXPECT_EQ(socialFieldSummary(labels, Field::avatar, filled), QString::fromUtf8("\xF0\x9F\x8C\xB2 \u00B7 Violet"));
    EXPECT_EQ(socialFieldSummary(labels, Field::photo, filled), u"Photo"_s);
    EXPECT_EQ(socialFieldSummary(labels, Field::about, filled), u"Walks by the river"_s);
    EXPECT_EQ(socialFieldSummary(labels, Field::availability, filled), u"Busy"_s);
    // In the order they were chosen.
    EXPECT_EQ(socialFieldSummary(labels, Field::interests, filled), u"Travel \u00B7 Music"_s);
    EXPECT_EQ(socialFieldSummary(labels, Field::age, filled), u"17 years old"_s);
}

TEST(SocialEditorRows, EveryoneIsShownOnlyWhereItApplies) {
    using Field = SocialProfileField;
    using V = ProfileVisibility;
    SocialProfileFields everyone;
    // With all six stored as everyone, a contacts result below can only come from
    // socialVisibilityShown lowering the stored value.
    for (auto* visibility : {&everyone.avatarVisibility, &everyone.aboutVisibility, &everyone.availabilityVisibility,
                             &everyone.interestsVisibility, &everyone.photoVisibility, &everyone.ageVisibility})
        *visibility = V::everyone;
    const SocialProfile profile(everyone);
    struct Case {
        const char* name;
        Field field;
        std::optional<std::int64_t> age;
        bool restricted;
        bool photoAllowed;
        V shown;
    };
    // The restriction lowers everyone to contacts even where the photo is allowed. A photo also
    // needs its own permission, and the age needs 18: 17 and unknown both give contacts.
    const std::vector<Case> cases{
        {"about", Field::about, 30, false, false, V::everyone},
        {"about restricted", Field::about, 30, true, false, V::contacts},
        {"photo not allowed", Field::photo, 30, false, false, V::contacts},
        {"photo allowed", Field::photo, 30, false, true, V::everyone},
        {"photo allowed, restricted", Field::photo, 30, true, true, V::contacts},
        {"age 17", Field::age, 17, false, false, V::contacts},
        {"age unknown", Field::age, std::nullopt, false, false, V::contacts},
        {"age 18", Field::age, 18, false, false, V::everyone},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const SocialEditorInput input{u"Mira"_s, profile, test.age, false, test.restricted, test.photoAllowed};
        EXPECT_EQ(socialVisibilityShown(test.field, input), test.shown);
    }
    // Nobody and contacts stay what they are.
    SocialProfileFields closed;
    closed.aboutVisibility = V::nobody;
    const SocialEditorInput input{u"Mira"_s, SocialProfile(closed), 30, false, false, false};
    EXPECT_EQ(socialVisibilityShown(Field::about, input), V::nobody);

    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    // At 16 the two age limits part: the age row is listed, making five rows plus one, but its
    // stored everyone still reads as contacts because 16 is below 18.
    const auto rows =
        socialEditorRows(socialProfileLabels(texts), SocialEditorInput{u"Mira"_s, profile, 16, false, false, false});
    // Stops the test on a wrong count, so that back() is not called on an empty list.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows.back().field, Field::age);
    EXPECT_EQ(rows.back().visibilityLabel, u"My contacts"_s);
}

}  // namespace
}  // namespace ulvox
