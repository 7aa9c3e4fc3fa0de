/*
 * Feeds hand-built maps to PeerProfile::fromJson and checks what toJson writes back. The first
 * fixture starts from a map with just an id and a name and mostly changes one key at a time, so a
 * result can be traced to that key. Bad input ends in one of three ways: a FormatError for the id
 * or name, a TypeError for a recognition or identity of the wrong kind, or a quiet fallback for
 * flags, age, gender, single tags and the social profile. The second fixture fills each member
 * directly, then writes the profile and reads it again.
 */
#include "ulvox_protocol/peer_profile.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "test_support/text_and_values.h"

namespace ulvox {
namespace {

using test::repeat;
using test::list;

// Keys come in the map's own iteration order, so comparing the result checks the order of writing
// as well as the set of keys.
std::vector<std::string> keysOf(const ValueMap& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key.asText());
    return keys;
}

// A recognition tag of the right length, distinct per index.
std::string tag(std::size_t index) {
    // Pads on the left with "t" to 24 characters: tag(7) is 23 times "t" and then 7. The
    // subtraction is unsigned but cannot wrap, as a std::size_t has at most 20 digits on common
    // platforms.
    const std::string number = std::to_string(index);
    return repeat("t", 24 - number.size()) + number;
}

class PeerProfileTest : public ::testing::Test {
protected:
    // The smallest map that fromJson accepts. A new one is returned on each call, so tests can
    // change theirs freely.
    static ValueMap minimalMap() { return ValueMap{{"id", "alice-alias"}, {"name", "Alice"}}; }

    // Replaces the value if the key is already there, as with id and name, and adds it otherwise.
    static ValueMap mapWith(std::string_view key, Value value) {
        auto map = minimalMap();
        map.set(Value(key), std::move(value));
        return map;
    }

    static ValueMap identityKeys() {
        return ValueMap{{"signing", Value(Bytes(32, 0x11))}, {"recipient", "cmVjaXBpZW50"}};
    }

    // A social-profile list that the announcement reader accepts as it is.
    static Value announcementList() { return list({1, list({2, "\u2605"}), nullptr, 2, list({1, 3}), nullptr, 60}); }

    // Each refused id or name gives this same message, so the label in the trace is what tells the
    // rows apart.
    static void expectInvalid(const ValueMap& map, const char* label) {
        SCOPED_TRACE(label);
        test::expectError<FormatError>([&] { PeerProfile::fromJson(map); }, "Invalid peer profile");
    }

    // The text must match exactly, since it names both the expected and the received kind. An
    // exception of another type is not caught here and fails the test.
    static void expectTypeError(const ValueMap& map, const char* message) {
        try {
            PeerProfile::fromJson(map);
            ADD_FAILURE() << message << ": accepted";
        } catch (const TypeError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
};

TEST_F(PeerProfileTest, MinimalProfileReadsDefaultsAndWritesInOrder) {
    const auto profile = PeerProfile::fromJson(minimalMap());
    EXPECT_EQ(profile.id, "alice-alias");
    EXPECT_EQ(profile.name, "Alice");
    EXPECT_EQ(profile.age, 0);
    EXPECT_FALSE(profile.ageShared);
    EXPECT_EQ(profile.gender, "unspecified");
    EXPECT_EQ(profile.identity, std::nullopt);
    EXPECT_TRUE(profile.recognition.empty());
    EXPECT_TRUE(profile.visible);
    EXPECT_EQ(profile.socialProfile, std::nullopt);
    EXPECT_FALSE(profile.supportsSocialProfile);
    EXPECT_FALSE(profile.supportsTalkieLive);
    EXPECT_FALSE(profile.supportsLiveVideo);

    // Absent members are written in two ways: identity as null and recognition as an empty list,
    // while the unshared age, the three false support flags and the social profile leave no key at
    // all.
    const auto written = profile.toJson();
    EXPECT_EQ(keysOf(written),
              (std::vector<std::string>{"id", "name", "gender", "identity", "recognition", "visible"}));
    EXPECT_EQ(written.get("gender"), Value("unspecified"));
    EXPECT_TRUE(written.get("identity").isNull());
    EXPECT_EQ(written.get("recognition"), Value(Value::List{}));
    EXPECT_EQ(written.get("visible"), Value(true));
}

TEST_F(PeerProfileTest, RefusesInvalidIdOrName) {
    struct Case {
        const char* label;
        ValueMap map;
    };
    // The limits are 128 units for an id and 80 for a name, and neither may be empty, missing or
    // of another kind. An emoji outside the basic plane takes two units, so 65 of them count as
    // 130. The byte 0xFF cannot occur in UTF-8.
    const Case cases[] = {
        {"id of 129 characters", mapWith("id", repeat("a", 129))},
        {"id of 65 emoji (130 UTF-16 code units)", mapWith("id", repeat("\U0001F600", 65))},
        {"empty id", mapWith("id", "")},
        {"numeric id", mapWith("id", 42)},
        {"id not UTF-8", mapWith("id", "ab\xFF")},
        {"empty name", mapWith("name", "")},
        {"name of 81 characters", mapWith("name", repeat("n", 81))},
        {"name as list", mapWith("name", list({"Alice"}))},
        {"null name", mapWith("name", nullptr)},
        {"missing id", ValueMap{{"name", "Alice"}}},
        {"missing name", ValueMap{{"id", "alice"}}},
        {"empty map", ValueMap{}},
    };
    for (const auto& c : cases) expectInvalid(c.map, c.label);
}

TEST_F(PeerProfileTest, CountsIdAndNameInUtf16CodeUnits) {
    struct Case {
        const char* label;
        std::string id;
        std::string name;
    };
    // These sit exactly on the limits. The 64 emoji are 128 units but 256 bytes, and the 80
    // accented letters are 160 bytes, so a limit counted in bytes would refuse both.
    const Case cases[] = {
        {"longest ASCII", repeat("a", 128), repeat("n", 80)},
        {"64 emoji id, 80 two-byte letters", repeat("\U0001F600", 64), repeat("\u00E9", 80)},
        {"single characters", "a", "\u4E2D"},
    };
    for (const auto& c : cases) {
        auto map = minimalMap();
        map.set("id", c.id);
        map.set("name", c.name);
        const auto profile = PeerProfile::fromJson(map);
        EXPECT_EQ(profile.id, c.id) << c.label;
        EXPECT_EQ(profile.name, c.name) << c.label;
    }
}

TEST_F(PeerProfileTest, WritesAnAgeOnlyWhenSharedVisibleAndAdult) {
    struct Case {
        std::int64_t age;
        bool ageShared;
        bool visible;
        bool written;
    };
    // One row passes all three conditions, and each of the others breaks exactly one: an age of
    // 17, an invisible profile, an age that is not shared.
    const Case cases[] = {
        {17, true, true, false},
        {18, true, true, true},
        {18, true, false, false},
        {40, false, true, false},
    };
    for (const auto& c : cases) {
        // Filled directly and not read from a map, because fromJson leaves ageShared false and no
        // age would ever be written.
        PeerProfile profile;
        profile.id = "me";
        // A string, not the literal: GCC 12 at -O3 takes assigning the short
        // literal for a read of uninitialized bytes.
        profile.name = std::string("Me");
        profile.age = c.age;
        profile.ageShared = c.ageShared;
        profile.visible = c.visible;
        const auto written = profile.toJson();
        EXPECT_EQ(written.contains("age"), c.written) << c.age << " shared " << c.ageShared << " visible " << c.visible;
        if (c.written) {
            EXPECT_EQ(written.get("age"), Value(c.age));
            // The age has a fixed place, right after id and name.
            EXPECT_EQ(keysOf(written)[2], "age");
        }
    }
}

TEST_F(PeerProfileTest, ReadsFlagsOnlyFromExactBooleans) {
    struct Case {
        const char* key;
        Value value;
        bool PeerProfile::*field;
        bool expected;
    };
    // A value that is not a boolean leaves the default, which is true for visible and false for
    // the support flags. The numbers are chosen against a looser reading: 0 would turn visible off
    // and 1 would turn live video on.
    const Case cases[] = {
        {"visible", "no", &PeerProfile::visible, true},
        {"visible", 0, &PeerProfile::visible, true},
        {"visible", nullptr, &PeerProfile::visible, true},
        {"visible", false, &PeerProfile::visible, false},
        {"supportsLiveVideo", 1, &PeerProfile::supportsLiveVideo, false},
        {"supportsLiveVideo", true, &PeerProfile::supportsLiveVideo, true},
        {"supportsTalkieLive", "true", &PeerProfile::supportsTalkieLive, false},
        {"supportsTalkieLive", true, &PeerProfile::supportsTalkieLive, true},
        {"supportsSocialProfile", 1.0, &PeerProfile::supportsSocialProfile, false},
        {"supportsSocialProfile", true, &PeerProfile::supportsSocialProfile, true},
    };
    for (const auto& c : cases) {
        const auto profile = PeerProfile::fromJson(mapWith(c.key, c.value));
        EXPECT_EQ(profile.*c.field, c.expected) << c.key << " = " << c.value.debugString();
    }
}

TEST_F(PeerProfileTest, ReadsAgeAndGenderLeniently) {
    struct Case {
        const char* key;
        Value value;
        std::int64_t age;
        const char* gender;
    };
    // Only an integer counts as an age, so 20.0 and "20" both leave 0. Any valid text is kept as
    // the gender, even an unknown word, while a number or broken UTF-8 falls back to the default.
    const Case cases[] = {
        {"age", 20, 20, "unspecified"},  {"age", 20.0, 0, "unspecified"}, {"age", "20", 0, "unspecified"},
        {"gender", "robot", 0, "robot"}, {"gender", 5, 0, "unspecified"}, {"gender", "\xFF", 0, "unspecified"},
    };
    for (const auto& c : cases) {
        const auto profile = PeerProfile::fromJson(mapWith(c.key, c.value));
        EXPECT_EQ(profile.age, c.age) << c.value.debugString();
        // Reading an age does not mark it as shared, so it is not passed on when the profile is
        // written again.
        EXPECT_FALSE(profile.ageShared);
        EXPECT_EQ(profile.gender, c.gender) << c.value.debugString();
    }
}

TEST_F(PeerProfileTest, KeepsValidRecognitionTagsUpToTheLimit) {
    // Of 300 valid tags the first 256 stay, tag(0) to tag(255), in the order received.
    Value::List many;
    for (std::size_t i = 0; i < 300; ++i) many.emplace_back(tag(i));
    const auto capped = PeerProfile::fromJson(mapWith("recognition", many));
    ASSERT_EQ(capped.recognition.size(), 256u);
    EXPECT_EQ(capped.recognition.front(), tag(0));
    EXPECT_EQ(capped.recognition.back(), tag(255));

    // 24 letters but 48 bytes: the length of a tag is not counted in bytes.
    const std::string wide = repeat("\u00E9", 24);
    const auto mixed = PeerProfile::fromJson(mapWith(
        "recognition", list({repeat("a", 23), tag(1), repeat("b", 25), 7, nullptr, list({tag(9)}), wide, tag(2)})));
    // Elements of the wrong length or kind are dropped one by one and the rest keep their order.
    // The nested list is dropped whole, so tag(9) does not surface.
    EXPECT_EQ(mixed.recognition, (std::vector<std::string>{tag(1), wide, tag(2)}));

    // Dropped elements do not use up the limit.
    Value::List padded(10, Value("short"));
    // If the ten short elements counted, only 246 tags would remain.
    for (std::size_t i = 0; i < 260; ++i) padded.emplace_back(tag(i));
    const auto afterPadding = PeerProfile::fromJson(mapWith("recognition", padded));
    ASSERT_EQ(afterPadding.recognition.size(), 256u);
    EXPECT_EQ(afterPadding.recognition.front(), tag(0));

    // Null reads like a missing key; the other wrong kinds in the next test throw.
    EXPECT_TRUE(PeerProfile::fromJson(mapWith("recognition", nullptr)).recognition.empty());
}

TEST_F(PeerProfileTest, RefusesWrongKindsOfRecognitionAndIdentity) {
    // Single bad elements are tolerated, but a container of the wrong kind is an error for the
    // whole profile.
    expectTypeError(mapWith("recognition", "tags"), "Expected list, got text");
    expectTypeError(mapWith("recognition", ValueMap{{"0", tag(0)}}), "Expected list, got map");
    expectTypeError(mapWith("identity", "key"), "Expected map, got text");
    expectTypeError(mapWith("identity", list({1})), "Expected map, got list");
    // The keys of an identity map must be text, although its values are not checked.
    expectTypeError(mapWith("identity", ValueMap{{Value(1), Value("x")}}), "Expected text, got integer");
    // The format check of id and name comes first.
    auto both = mapWith("recognition", "tags");
    // The map now has two faults, and the FormatError for the missing name must win over the
    // TypeError for the recognition.
    both.erase("name");
    expectInvalid(both, "missing name and bad recognition");
}

TEST_F(PeerProfileTest, TakesIdentityMapsUnchecked) {
    // Values of any kind pass through and are written back unchanged, so code that uses the
    // identity must check them itself.
    const ValueMap odd{{"signing", 1}, {"anything", list({nullptr})}};
    const auto profile = PeerProfile::fromJson(mapWith("identity", odd));
    EXPECT_EQ(profile.identity, odd);
    EXPECT_EQ(profile.toJson().get("identity"), Value(odd));
    EXPECT_EQ(PeerProfile::fromJson(mapWith("identity", nullptr)).identity, std::nullopt);
}

TEST_F(PeerProfileTest, ReadsTheSocialProfileOfVisiblePeersOnly) {
    const auto visible = PeerProfile::fromJson(mapWith("socialProfile", announcementList()));
    ASSERT_TRUE(visible.socialProfile);
    EXPECT_EQ(visible.socialProfile, SocialProfileAnnouncement::read(announcementList()));

    auto invisibleMap = mapWith("socialProfile", announcementList());
    // The list itself is still valid; being invisible is the sole reason it is dropped on reading.
    invisibleMap.set("visible", false);
    EXPECT_EQ(PeerProfile::fromJson(invisibleMap).socialProfile, std::nullopt);

    // A refused list costs the social profile, not the peer profile.
    const auto refused = PeerProfile::fromJson(mapWith("socialProfile", list({1, nullptr, nullptr, nullptr, nullptr})));
    EXPECT_EQ(refused.socialProfile, std::nullopt);
    EXPECT_EQ(refused.name, "Alice");

    // The kept announcement is in canonical form, whatever was received.
    const auto canonical = PeerProfile::fromJson(
        mapWith("socialProfile", list({1, list({2, "\u2605"}), "about", 2, list({3, 1, 3}), true, 60, 17})));
    ASSERT_TRUE(canonical.socialProfile);
    // Compared with what was received, "about" and true have become null, the list 3, 1, 3 is
    // sorted without its duplicate, and the extra 17 at the end is gone.
    EXPECT_EQ(canonical.socialProfile->socialProfile, announcementList());
}

// GoogleTest builds a new fixture object for each test, so a test may change m_profile without
// affecting the next.
class FullPeerProfileTest : public PeerProfileTest {
protected:
    FullPeerProfileTest() {
        m_profile.id = "alice-identity";
        m_profile.name = "Alice \u2605";
        m_profile.age = 30;
        // Together with visible and an age of at least 18, this makes toJson write the age.
        m_profile.ageShared = true;
        m_profile.gender = "female";
        m_profile.identity = identityKeys();
        m_profile.recognition = {tag(1), tag(2)};
        m_profile.visible = true;
        // Goes through the same reader that fromJson uses, so the member holds the canonical form
        // and the round trip can compare equal.
        m_profile.socialProfile = SocialProfileAnnouncement::read(announcementList());
        m_profile.supportsSocialProfile = true;
        m_profile.supportsTalkieLive = true;
        m_profile.supportsLiveVideo = true;
    }

    PeerProfile m_profile;
};

TEST_F(FullPeerProfileTest, WritesEveryMemberInOrder) {
    const auto written = m_profile.toJson();
    // The social profile comes last, after the three support flags, unlike a reading of the
    // members in the order they are set above.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"id", "name", "age", "gender", "identity", "recognition",
                                                         "visible", "supportsSocialProfile", "supportsTalkieLive",
                                                         "supportsLiveVideo", "socialProfile"}));
    EXPECT_EQ(written.get("identity"), Value(identityKeys()));
    EXPECT_EQ(written.get("recognition"), list({tag(1), tag(2)}));
    EXPECT_EQ(written.get("socialProfile"), announcementList());
    for (const char* flag : {"supportsSocialProfile", "supportsTalkieLive", "supportsLiveVideo"}) {
        EXPECT_EQ(written.get(flag), Value(true)) << flag;
    }
}

TEST_F(FullPeerProfileTest, InvisibleProfileCarriesNoSocialProfileOrAge) {
    // The age is 30 and still marked as shared, so visibility alone keeps it out.
    m_profile.visible = false;
    const auto written = m_profile.toJson();
    EXPECT_FALSE(written.contains("socialProfile"));
    EXPECT_FALSE(written.contains("age"));
    EXPECT_EQ(written.get("visible"), Value(false));
}

TEST_F(FullPeerProfileTest, SurvivesARoundTripExceptTheSharedAgeFlag) {
    auto expected = m_profile;
    // The written map carries the age of 30 but no sign that it was shared, so the flag is the one
    // member that comes back different.
    expected.ageShared = false;
    const auto received = PeerProfile::fromJson(m_profile.toJson());
    EXPECT_EQ(received, expected);
    // A forwarded profile never repeats the age.
    EXPECT_FALSE(received.toJson().contains("age"));

    // Without the flag the age is not written, so it does not come back.
    m_profile.ageShared = false;
    // With no age key in the map, reading falls back to 0. The expected flag is already false from
    // above.
    expected.age = 0;
    EXPECT_EQ(PeerProfile::fromJson(m_profile.toJson()), expected);
}

}  // namespace
}  // namespace ulvox
