/*
 * Checks the cleaning of names, symbols and about texts, the wire codes of the profile
 * enumerations, and the rules that decide which parts of a profile a viewer gets. Text passes
 * through sanitizeNickname-style cleaning before it is stored, so the profile tests compare
 * against cleaned values. A projection combines the owner's visibility settings with the viewer's
 * audience, the surface and several flags; its tests change a few of these at a time against two
 * fixed profiles. The last test covers the permission source, whose copies share one refusal.
 */
#include "ulvox_protocol/social_profile.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "test_support/text_and_values.h"

namespace ulvox {
namespace {

using test::repeat;

// A ZWJ family emoji: one grapheme cluster of 8 UTF-16 code units.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// One cluster that NFC leaves at 40 bytes: e + U+0301 composes, 19 marks stay.
const std::string kHeavyCluster = "e" + repeat("\u0301", 20);

TEST(ProfileEnumerations, CarryTheirWireCodesAndColours) {
    struct ColorCase {
        ProfileAvatarColor color;
        std::int64_t code;
        std::uint32_t background;
        std::uint32_t foreground;
    };
    const ColorCase colors[] = {
        {ProfileAvatarColor::blue, 1, 0xFFDDE7FC, 0xFF1251D3},  {ProfileAvatarColor::teal, 2, 0xFFD8E8F0, 0xFF086DA0},
        {ProfileAvatarColor::green, 3, 0xFFCDE4CD, 0xFF065F46}, {ProfileAvatarColor::violet, 4, 0xFFEAE0F8, 0xFF661AFF},
        {ProfileAvatarColor::grey, 5, 0xFFD7D7D9, 0xFF5C5C5C},
    };
    // Checks both directions, so a colour cannot be written with one code and read back as
    // another.
    for (const auto& c : colors) {
        EXPECT_EQ(code(c.color), c.code);
        EXPECT_EQ(background(c.color), c.background);
        EXPECT_EQ(foreground(c.color), c.foreground);
        EXPECT_EQ(profileAvatarColorFromCode(c.code), c.color);
    }
    // The literal codes matter: the loops below would still pass if the values were renumbered,
    // since they only check that code and lookup agree.
    EXPECT_EQ(code(ProfileVisibility::nobody), 0);
    EXPECT_EQ(code(ProfileVisibility::everyone), 2);
    EXPECT_EQ(code(ProfileAvailability::doNotDisturb), 3);
    EXPECT_EQ(code(ProfileInterest::conversation), 1);
    EXPECT_EQ(code(ProfileInterest::volunteering), 11);
    for (const auto interest : kProfileInterests) EXPECT_EQ(profileInterestFromCode(code(interest)), interest);
    for (const auto value : kProfileVisibilities) EXPECT_EQ(profileVisibilityFromCode(code(value)), value);
    for (const auto value : kProfileAvailabilities) EXPECT_EQ(profileAvailabilityFromCode(code(value)), value);
    // Unknown codes give an empty result. Zero is unknown for colours and interests but means
    // nobody for visibility, which is why that lookup is tried with -1.
    EXPECT_FALSE(profileAvatarColorFromCode(0));
    EXPECT_FALSE(profileAvatarColorFromCode(6));
    EXPECT_FALSE(profileInterestFromCode(0));
    EXPECT_FALSE(profileInterestFromCode(12));
    EXPECT_FALSE(profileAvailabilityFromCode(4));
    EXPECT_FALSE(profileVisibilityFromCode(-1));
}

// Cleaning comes first: text is composed, invisible controls and broken bytes are dropped, and
// runs of white space become one space with none at the ends. Then whole grapheme clusters are
// taken until one does not fit. The walk stops there: "ab", the 8-unit family and "c" under a
// budget of 9 give "ab", because 2 + 8 is too many, even though "c" alone would still fit.
TEST(SanitizeNickname, CleansAndCutsText) {
    struct Case {
        const char* label;
        std::string input;
        // An empty budget means no limit, while zero leaves nothing. When both are given, both
        // must hold: 40 letters under 80 units and 32 bytes are cut to 32.
        std::optional<std::int64_t> maxCodeUnits;
        std::optional<std::int64_t> maxUtf8Bytes;
        std::string expected;
    };
    // The invalid UTF-8 input is split into adjacent literals because a hex escape takes in as
    // many hex digits as follow; the letters b and c would otherwise become part of the escape.
    // Its bytes are a stray FF, a lead byte without its continuation, an encoded surrogate and a
    // cut-off three-byte sequence. In the row with "ab cd" and a budget of 3, the space fits as
    // the third unit and is trimmed afterwards.
    const Case cases[] = {
        {"spaces, tab and zero-width space between words", "  two  \t\u200Bwords  ", 80, std::nullopt, "two words"},
        {"only whitespace and controls", " \t\n\x07\u200B\u00A0\u3000\x7F", 80, std::nullopt, ""},
        {"code-unit budget cuts letters", "abcd", 3, std::nullopt, "abc"},
        {"an emoji that does not fit stops the walk", "ab\U0001F600c", 3, std::nullopt, "ab"},
        {"byte budget cuts letters", repeat("x", 40), 80, 32, repeat("x", 32)},
        {"zero budget", "abc", 0, std::nullopt, ""},
        {"zero byte budget", "abc", std::nullopt, 0, ""},
        {"no budget keeps everything", repeat("y", 300), std::nullopt, std::nullopt, repeat("y", 300)},
        {"combining accent composes", "e\u0301", 80, std::nullopt, "\u00E9"},
        {"every kind of white space collapses", "a\u00A0\u2003\u3000b\u0085\u2028c", 80, std::nullopt, "a b c"},
        {"bidirectional controls are dropped", "\u202Eab\u2066c\u2069\u200E\u200F\u2060\uFEFF", 80, std::nullopt,
         "abc"},
        {"tag characters are dropped", "\U0001F3F4\U000E0067\U000E0062\U000E007F", 80, std::nullopt, "\U0001F3F4"},
        {"bytes that are not UTF-8 are dropped",
         "a\xFF\xC3"
         "b\xED\xA0\x80"
         "c\xE2\x82",
         80, std::nullopt, "abc"},
        {"a cluster is never split", kFamily, 7, std::nullopt, ""},
        {"a whole cluster fits", kFamily, 8, std::nullopt, kFamily},
        {"a later smaller cluster is not taken", "ab" + kFamily + "c", 9, std::nullopt, "ab"},
        {"a cut before a word leaves no trailing space", "ab cd", 3, std::nullopt, "ab"},
        {"joiners inside emoji survive", "\u200D", 80, std::nullopt, "\u200D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeNickname(c.input, c.maxCodeUnits, c.maxUtf8Bytes), c.expected) << c.label;
    }
}

TEST(SanitizeNickname, RefusesNegativeBudgets) {
    // One negative budget is enough for a refusal, even when the other is valid, as in 80 and -1.
    const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> budgets[] = {
        {-1, std::nullopt}, {std::nullopt, -1}, {80, -1}, {-1, 10}};
    for (const auto& [units, bytes] : budgets) {
        // The init-captures give the lambda ordinary variables, since C++17 does not let a lambda
        // capture structured bindings directly.
        test::expectError<ArgumentError>([&units = units, &bytes = bytes] { sanitizeNickname("name", units, bytes); }, "Negative nickname budget");
    }
}

// U+2068 and U+2069 isolate the name's text direction from what surrounds it. They are added after
// cleaning, which would drop marks of that kind, and do not count towards the budget: "abc" with a
// budget of 2 keeps "ab" between them. An empty name still gets both marks.
TEST(IsolatedNickname, WrapsTheSanitisedName) {
    EXPECT_EQ(isolatedNickname(""), "\u2068\u2069");
    EXPECT_EQ(isolatedNickname("  Zo\u00EB \u202E "), "\u2068Zo\u00EB\u2069");
    EXPECT_EQ(isolatedNickname("abc", 2), "\u2068ab\u2069");
}

// The input is cleaned and its first cluster kept. A cluster above 32 bytes is rejected whole,
// because cutting it would change the character: the heavy one has 40 bytes, the family only 3 * 4
// + 2 * 3 = 18.
TEST(CleanSymbol, KeepsOneGraphemeOrNothing) {
    struct Case {
        const char* label;
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"two spaces", "  ", std::nullopt},
        {"three-letter name", "Ann", "A"},
        {"flag of two regional indicators", "\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA"},
        {"invisible prefix", "\u200B\u2605x", "\u2605"},
        {"cluster over 32 bytes", kHeavyCluster, std::nullopt},
        {"ZWJ sequence", kFamily, kFamily},
    };
    for (const auto& c : cases) {
        // Passes a missing input as missing, not as an empty string, so that both paths to an
        // empty result are tried.
        const auto result = c.input ? cleanSymbol(std::string_view(*c.input)) : cleanSymbol(std::nullopt);
        EXPECT_EQ(result, c.expected) << c.label;
    }
}

TEST(ComposedProfileAvatar, CleansItsSymbolAndFallsBack) {
    EXPECT_EQ(ComposedProfileAvatar(ProfileAvatarColor::teal, " ab ").symbol(), "a");
    EXPECT_EQ(ComposedProfileAvatar(ProfileAvatarColor::green, "  ").symbol(), std::nullopt);
    EXPECT_TRUE(ComposedProfileAvatar::defaultAvatar().isDefault());
    EXPECT_EQ(ComposedProfileAvatar::defaultAvatar(), ComposedProfileAvatar(ProfileAvatarColor::blue));

    struct Case {
        ComposedProfileAvatar avatar;
        const char* fallback;
        const char* expected;
    };
    // The order is the avatar's own symbol, then the first cluster of the cleaned fallback name,
    // then "?". A fallback of invisible characters counts as empty, and the letter keeps its case,
    // so "  zoe" gives "z".
    const Case cases[] = {
        {ComposedProfileAvatar::defaultAvatar(), "", "?"},
        {ComposedProfileAvatar::defaultAvatar(), "\u200B \t", "?"},
        {ComposedProfileAvatar::defaultAvatar(), "  zoe", "z"},
        {ComposedProfileAvatar(ProfileAvatarColor::teal, "\u2605"), "Zoe", "\u2605"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.avatar.displaySymbol(c.fallback), c.expected) << c.fallback;
}

TEST(SanitizeProfileAbout, AppliesByteThenClusterLimits) {
    EXPECT_EQ(sanitizeProfileAbout(repeat("a", 200)), repeat("a", 140));
    // 170 three-byte characters fill 510 bytes; the 171st would make 513.
    const std::string euros = repeat("\u20AC", 200);
    // Tries the byte limit by itself, because the about text never shows it here: 140 clusters of
    // three bytes make 420, well under 512.
    EXPECT_EQ(sanitizeNickname(euros, std::nullopt, 512), repeat("\u20AC", 170));
    EXPECT_EQ(sanitizeProfileAbout(euros), repeat("\u20AC", 140));
    // The 140-cluster cut may end on a space, which is then trimmed.
    EXPECT_EQ(sanitizeProfileAbout(repeat("b", 139) + " xyz"), repeat("b", 139));
    // The family, the accented e and the flag count as one cluster apiece, however many code
    // points they hold.
    EXPECT_EQ(countGraphemeClusters(kFamily + "e\u0301" + "\U0001F1E9\U0001F1EA"), 3u);
}

TEST(SocialProfile, DefaultsSanitisesAndCopies) {
    // The defaults differ on purpose between fields: the avatar is open to everyone, the age to
    // nobody, and the other settings to contacts. A changed default would alter what untouched
    // profiles reveal.
    const SocialProfile defaults;
    EXPECT_TRUE(defaults.avatar().isDefault());
    EXPECT_EQ(defaults.about(), "");
    EXPECT_EQ(defaults.availability(), ProfileAvailability::none);
    EXPECT_TRUE(defaults.interests().empty());
    EXPECT_EQ(defaults.avatarVisibility(), ProfileVisibility::everyone);
    EXPECT_EQ(defaults.aboutVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(defaults.availabilityVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(defaults.interestsVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(defaults.photoVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(defaults.ageVisibility(), ProfileVisibility::nobody);

    // Construction cleans the text and drops repeated interests, keeping the first occurrence and
    // the given order: travel, music, travel becomes travel, music.
    const SocialProfile profile({
        .about = "  hello \u202E there ",
        .interests = std::vector{ProfileInterest::travel, ProfileInterest::music, ProfileInterest::travel},
    });
    EXPECT_EQ(profile.about(), "hello there");
    EXPECT_EQ(profile.interests(), (std::vector{ProfileInterest::travel, ProfileInterest::music}));

    // Fields that are not named keep their values, visibility settings included. The original
    // profile is left as it was, and a new about text is cleaned and cut as in construction, so
    // 150 letters become 140.
    const auto copy =
        profile.copyWith({.availability = ProfileAvailability::busy, .ageVisibility = ProfileVisibility::everyone});
    EXPECT_EQ(copy.about(), "hello there");
    EXPECT_EQ(copy.interests(), profile.interests());
    EXPECT_EQ(copy.availability(), ProfileAvailability::busy);
    EXPECT_EQ(copy.ageVisibility(), ProfileVisibility::everyone);
    EXPECT_EQ(copy.aboutVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(profile.copyWith({.about = repeat("z", 150)}).about(), repeat("z", 140));
    EXPECT_EQ(profile.copyWith({}), profile);
}

// Tests start from two profiles with the same content that differ only in visibility. Whatever
// differs between their projections therefore comes from the visibility settings or from the
// arguments of the call.
class SocialProfileProjectionTest : public ::testing::Test {
protected:
    static SocialProfile profileWith(ProfileVisibility visibility) {
        return SocialProfile({
            .avatar = ComposedProfileAvatar(ProfileAvatarColor::teal, "\u2605"),
            .about = "Hello",
            .availability = ProfileAvailability::busy,
            .interests = std::vector{ProfileInterest::hiking, ProfileInterest::music},
            .avatarVisibility = visibility,
            .aboutVisibility = visibility,
            .availabilityVisibility = visibility,
            .interestsVisibility = visibility,
            .photoVisibility = visibility,
            .ageVisibility = visibility,
        });
    }

    // Leaves out photo and age, because these also depend on arguments of the project call; tests
    // that care check them separately.
    static void expectShowsEverything(const SocialProfileProjection& projection, const SocialProfile& profile) {
        EXPECT_TRUE(projection.visible);
        EXPECT_EQ(projection.avatar, profile.avatar());
        EXPECT_EQ(projection.about, profile.about());
        EXPECT_EQ(projection.availability, profile.availability());
        EXPECT_EQ(projection.interests, profile.interests());
    }

    // The projection of a withheld profile: default values with only the surface filled in.
    // Comparing against the whole object catches any field that slips through, not just the
    // visible flag.
    static SocialProfileProjection nothing(ProfileSurface surface) {
        SocialProfileProjection projection;
        projection.surface = surface;
        return projection;
    }

    const SocialProfile m_contactsOnly = profileWith(ProfileVisibility::contacts);
    const SocialProfile m_everyone = profileWith(ProfileVisibility::everyone);
};

TEST_F(SocialProfileProjectionTest, RestrictedOwnerShowsOnlyChosenVerifiedContacts) {
    // The flags of project are positional and easy to swap. After the audience they say that the
    // availability is still current, that a photo exists, that the owner is hidden, and that only
    // chosen contacts may look. The optional last argument, after the surface, is the approval of
    // the photo for strangers.
    const auto consented = m_everyone.project(30, ProfileAudience::consentedContact, true, true, false, true,
                                              ProfileSurface::encryptedProfile);
    EXPECT_EQ(consented, nothing(ProfileSurface::encryptedProfile));

    const auto chosen = m_everyone.project(30, ProfileAudience::chosenVerifiedContact, true, true, false, true,
                                           ProfileSurface::encryptedProfile);
    expectShowsEverything(chosen, m_everyone);
    EXPECT_TRUE(chosen.photo);
    // The restriction holds back the age even from a chosen contact, although it is 30 and open to
    // everyone. With the flag off, the table further down gives such a contact an age of 16.
    EXPECT_EQ(chosen.age, std::nullopt);
}

TEST_F(SocialProfileProjectionTest, PublicSurfacesSeeEveryAudienceAsAStranger) {
    // A chosen contact gains nothing on a public surface. With the settings at contacts, both
    // calls produce the same empty but visible projection, so the frame does not reveal that the
    // viewer is a contact.
    const auto asContact = m_contactsOnly.project(30, ProfileAudience::chosenVerifiedContact, true, true, false, false,
                                                  ProfileSurface::encryptedPublicProfile, true);
    const auto asStranger = m_contactsOnly.project(30, ProfileAudience::stranger, true, true, false, false,
                                                   ProfileSurface::encryptedPublicProfile, true);
    EXPECT_EQ(asContact, asStranger);
    // Visible stays true although no field is filled in; that sets this result apart from a
    // withheld profile, where it is false.
    EXPECT_TRUE(asContact.visible);
    EXPECT_EQ(asContact.avatar, std::nullopt);
    EXPECT_EQ(asContact.about, "");
    EXPECT_EQ(asContact.availability, ProfileAvailability::none);
    EXPECT_TRUE(asContact.interests.empty());
    EXPECT_FALSE(asContact.photo);
    EXPECT_EQ(asContact.age, std::nullopt);
}

TEST_F(SocialProfileProjectionTest, HiddenOwnerShowsContactsOnly) {
    // Hiding outweighs the field settings: even a profile open to everyone gives a stranger
    // nothing, while a consented contact still sees the fields meant for contacts, age included.
    const auto stranger =
        m_everyone.project(30, ProfileAudience::stranger, true, true, true, false, ProfileSurface::encryptedProfile);
    EXPECT_EQ(stranger, nothing(ProfileSurface::encryptedProfile));
    const auto contact = m_contactsOnly.project(30, ProfileAudience::consentedContact, true, true, true, false,
                                                ProfileSurface::encryptedProfile);
    expectShowsEverything(contact, m_contactsOnly);
    EXPECT_EQ(contact.age, 30);
}

TEST_F(SocialProfileProjectionTest, AgeFollowsThresholdsAndVisibility) {
    struct Case {
        std::optional<std::int64_t> age;
        ProfileAudience audience;
        ProfileVisibility ageVisibility;
        std::optional<std::int64_t> expected;
    };
    // Three bands apply before the visibility setting can matter. Under 16 the age is not shown to
    // contacts or strangers, at 16 and 17 only contacts can get it, and from 18 strangers can too
    // if the setting is everyone. The rows sit on both sides of these limits: 15 and 16 for
    // contacts, 17 and 18 for strangers.
    const Case cases[] = {
        {17, ProfileAudience::consentedContact, ProfileVisibility::everyone, 17},
        {17, ProfileAudience::stranger, ProfileVisibility::everyone, std::nullopt},
        {16, ProfileAudience::chosenVerifiedContact, ProfileVisibility::contacts, 16},
        {15, ProfileAudience::consentedContact, ProfileVisibility::everyone, std::nullopt},
        {15, ProfileAudience::stranger, ProfileVisibility::everyone, std::nullopt},
        {18, ProfileAudience::stranger, ProfileVisibility::everyone, 18},
        {40, ProfileAudience::stranger, ProfileVisibility::contacts, std::nullopt},
        {40, ProfileAudience::consentedContact, ProfileVisibility::nobody, std::nullopt},
        {std::nullopt, ProfileAudience::consentedContact, ProfileVisibility::everyone, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto profile = m_everyone.copyWith({.ageVisibility = c.ageVisibility});
        const auto projection =
            profile.project(c.age, c.audience, true, false, false, false, ProfileSurface::encryptedProfile);
        // The -1 only labels a missing age in the failure text; it is not passed to project.
        EXPECT_EQ(projection.age, c.expected) << c.age.value_or(-1) << " " << static_cast<int>(c.audience);
    }
}

TEST_F(SocialProfileProjectionTest, AboutNeverGoesIntoTheAnnouncement) {
    // The about text is withheld from the announcement whatever its setting, and so is the photo
    // even when approved. Avatar and age still go out. The second call shows the same text on the
    // encrypted public profile, so the surface makes the difference.
    const auto announced = m_everyone.project(30, ProfileAudience::stranger, true, true, false, false,
                                              ProfileSurface::publicAnnouncement, true);
    EXPECT_EQ(announced.about, "");
    EXPECT_EQ(announced.avatar, m_everyone.avatar());
    EXPECT_EQ(announced.age, 30);
    EXPECT_FALSE(announced.photo);
    const auto publicProfile = m_everyone.project(30, ProfileAudience::stranger, true, true, false, false,
                                                  ProfileSurface::encryptedPublicProfile);
    EXPECT_EQ(publicProfile.about, "Hello");
}

TEST_F(SocialProfileProjectionTest, ExpiredAvailabilityIsNotShown) {
    // The false after the audience marks the availability as out of date. Only that field falls
    // back to none; the interests, open to the same viewer, stay.
    const auto projection = m_everyone.project(30, ProfileAudience::consentedContact, false, false, false, false,
                                               ProfileSurface::encryptedProfile);
    EXPECT_EQ(projection.availability, ProfileAvailability::none);
    EXPECT_EQ(projection.interests, m_everyone.interests());
}

TEST_F(SocialProfileProjectionTest, PhotoNeedsTheRightSurfaceAudienceAndApproval) {
    struct Case {
        const char* label;
        ProfileSurface surface;
        ProfileAudience audience;
        ProfileVisibility photoVisibility;
        bool hasPhoto;
        bool approved;
        bool expected;
    };
    // Two sets of rules meet here. The encrypted public profile needs visibility for everyone and
    // approval. The private one needs a contact and a setting that includes contacts, and ignores
    // approval: the fourth row shows the photo without it. The announcement carries no photo in
    // any row, and without a stored photo nothing else helps.
    const Case cases[] = {
        {"public, everyone, approved", ProfileSurface::encryptedPublicProfile, ProfileAudience::stranger,
         ProfileVisibility::everyone, true, true, true},
        {"public, everyone, not approved", ProfileSurface::encryptedPublicProfile, ProfileAudience::stranger,
         ProfileVisibility::everyone, true, false, false},
        {"public, contacts, approved", ProfileSurface::encryptedPublicProfile, ProfileAudience::stranger,
         ProfileVisibility::contacts, true, true, false},
        {"private, contact, contacts", ProfileSurface::encryptedProfile, ProfileAudience::consentedContact,
         ProfileVisibility::contacts, true, false, true},
        {"private, contact, nobody", ProfileSurface::encryptedProfile, ProfileAudience::consentedContact,
         ProfileVisibility::nobody, true, true, false},
        {"private, stranger, everyone", ProfileSurface::encryptedProfile, ProfileAudience::stranger,
         ProfileVisibility::everyone, true, true, false},
        {"announcement, everyone, approved", ProfileSurface::publicAnnouncement, ProfileAudience::stranger,
         ProfileVisibility::everyone, true, true, false},
        {"private, contact, no photo", ProfileSurface::encryptedProfile, ProfileAudience::consentedContact,
         ProfileVisibility::everyone, false, true, false},
    };
    for (const auto& c : cases) {
        // Only the photo setting varies; the other fields stay open to everyone, so they cannot be
        // the reason for a refusal.
        const auto profile = m_everyone.copyWith({.photoVisibility = c.photoVisibility});
        const auto projection = profile.project(30, c.audience, true, c.hasPhoto, false, false, c.surface, c.approved);
        EXPECT_EQ(projection.photo, c.expected) << c.label;
    }
}

TEST(SocialProfileSource, StaysRefusedOnceRefusedOrFailed) {
    int calls = 0;
    // The callback holds a reference to calls, so the counter must outlive the source and its
    // copies. It answers true once and false from the second call on.
    const SocialProfileSource source(
        SocialProfileProjection{}, [&calls] { return ++calls < 2; }, std::chrono::seconds(5));
    // Copies share the refusal. The source asks first and gets true, the copy asks second and gets
    // false, and the source then answers false without asking again, which leaves the counter at
    // 2.
    const SocialProfileSource copy = source;
    EXPECT_TRUE(source.allowed());
    EXPECT_FALSE(copy.allowed());
    EXPECT_FALSE(source.allowed());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(source.remaining(), std::chrono::seconds(5));

    // An exception from the callback reaches the caller once. After that the source counts as
    // refused and returns false without throwing, so a failed check cannot later turn into
    // permission.
    const SocialProfileSource failing(SocialProfileProjection{}, []() -> bool { throw StateError("gone"); });
    test::expectError<StateError>([&] { failing.allowed(); }, "gone");
    EXPECT_FALSE(failing.allowed());
    // Without a callback there is nothing to grant permission, so the answer is a refusal and not
    // a call through an empty function.
    EXPECT_FALSE(SocialProfileSource(SocialProfileProjection{}, nullptr).allowed());
}

}  // namespace
}  // namespace ulvox
