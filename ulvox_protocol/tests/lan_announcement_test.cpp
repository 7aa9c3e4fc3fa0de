/*
 * Tests what a device announces about itself on the LAN, and how a host recognises a contact that
 * connects. publicProfile chooses the fields and recognition tags for a given time, lanProfile
 * builds the view for a single contact, and lanAttributes turns a profile into TXT pairs within a
 * byte budget. For admission, lanAdmission makes a proof from a shared secret, and
 * verifyLanAdmission looks for the contact whose secret gives the same proof. Keys, secrets and
 * aliases are random, so the expected tags and proofs are computed in the tests.
 */
#include "ulvox_protocol/lan_announcement.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

// GoogleTest finds this function by argument-dependent lookup, which is why it stands in ulvox and
// not in the unnamed namespace below.
void PrintTo(const AdmittedContact& admitted, std::ostream* out) {
    *out << "{" << admitted.alias << ", " << admitted.contactId << "}";
}

namespace {

using test::repeat;
using test::list;
using namespace std::chrono_literals;

// The same message is expected for a single attribute that is too long and for a record that is
// too large, so it does not tell which limit was hit.
constexpr const char* kBudgetError = "Discovery TXT exceeds its budget";

// 57,000,000 windows of 30 seconds after the epoch: mid-2024, and divisible
// by 5, so 20 contacts in 16 slots start at contact 0.
constexpr std::int64_t kWindow = 57'000'000;

// Gives the time that lies "into" after the start of a window. Window -1 starts 30 seconds before
// the epoch.
ProtocolTime atWindow(std::int64_t window, std::chrono::milliseconds into = 0ms) {
    return ProtocolTime{} + std::chrono::duration_cast<std::chrono::microseconds>(window * 30s + into);
}

// Sixteen bytes make 22 base64url characters and two of padding. The group lengths expected
// further down rest on these 24 characters per tag.
std::vector<std::string> someTags(std::size_t count) {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < count; ++i) tags.push_back(base64UrlEncode(crypto::randomBytes(16), true));
    return tags;
}

// Raises only a to f, the letters a hexadecimal alias can hold.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

// A device's recognition book: one random secret per contact, in contact order.
struct Contacts {
    // The index is the contact's number: secrets[i] belongs to "contact-i". The raw bytes stay
    // here so that a test can compute the tags it expects.
    std::vector<Bytes> secrets;

    explicit Contacts(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) secrets.push_back(crypto::randomBytes(32));
    }
    std::vector<EligibleContact> eligible() const {
        std::vector<EligibleContact> result;
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            result.push_back({"contact-" + std::to_string(i), SecretBytes(secrets[i])});
        }
        return result;
    }
};

class LanAnnouncementTest : public ::testing::Test {
protected:
    // The id and the identity belong to neither each other nor the fixture's key, so a profile
    // that copied them from here would be noticed. The same goes for the recognition text and the
    // switched-on talkie and video flags, which must not reach an announced profile.
    static PeerProfile visibleLocal() {
        PeerProfile local;
        local.id = std::string(64, '1');
        local.name = "Ana";
        local.age = 30;
        local.ageShared = true;
        local.gender = "female";
        local.identity = MeshIdentity::create().publicKeys();
        local.recognition = {"local tags never travel"};
        local.socialProfile =
            SocialProfileAnnouncement::read(list({1, list({2, "\u2605"}), nullptr, 2, list({1, 3}), nullptr, 60}));
        local.supportsSocialProfile = true;
        local.supportsTalkieLive = true;
        local.supportsLiveVideo = true;
        return local;
    }

    // A tag depends on the secret and on the id of the announcing key, so the expected tags must
    // use the same key that is handed to publicProfile.
    std::string tagOf(ByteView secret) const { return recognition_tags::tag(secret, key.id()); }

    MeshIdentity key = MeshIdentity::create();
};

// --- public profile ----------------------------------------------------------

TEST_F(LanAnnouncementTest, ContactTagsRotateThroughTheEligibleContactsEveryThirtySeconds) {
    struct Case {
        const char* label;
        std::size_t contacts;
        std::size_t gatheringTags;
        std::int64_t window;
        std::chrono::milliseconds intoWindow;
        std::size_t expectedStart;
        std::size_t expectedContactTags;
    };
    // The start is (window * slots) mod contacts, with 16 slots less at most two for gathering
    // tags. The slots are not lowered to the number of contacts: with 3 contacts in window 5k+1
    // the start is 16 mod 3 = 1, where 3 slots would give 0. Before the epoch the remainder must
    // be made positive: -16 mod 20 is 4, while the % operator of C++ yields -16.
    const Case cases[] = {
        // 20 contacts in 16 slots: (window * 16) mod 20 over five windows.
        {"20 contacts, window 5k", 20, 0, kWindow, 0ms, 0, 16},
        {"20 contacts, window 5k+1", 20, 0, kWindow + 1, 0ms, 16, 16},
        {"20 contacts, window 5k+2", 20, 0, kWindow + 2, 0ms, 12, 16},
        {"20 contacts, window 5k+3", 20, 0, kWindow + 3, 0ms, 8, 16},
        {"20 contacts, window 5k+4", 20, 0, kWindow + 4, 0ms, 4, 16},
        {"20 contacts, window 5k+5 starts over", 20, 0, kWindow + 5, 0ms, 0, 16},
        {"last millisecond of a window", 20, 0, kWindow + 1, 29999ms, 16, 16},
        // Only 2 gathering tags are taken, leaving 14 slots: (window * 14) mod 20.
        {"3 gathering tags, window 5k", 20, 3, kWindow, 0ms, 0, 14},
        {"3 gathering tags, window 5k+1", 20, 3, kWindow + 1, 0ms, 14, 14},
        {"1 gathering tag leaves 15 slots", 20, 1, kWindow + 1, 0ms, 15, 15},
        // Fewer contacts than slots: all of them, from a rotating start.
        {"3 contacts", 3, 0, kWindow + 1, 0ms, 1, 3},
        {"16 contacts fill the slots", 16, 0, kWindow + 1, 0ms, 0, 16},
        {"no contacts, gathering tags only", 0, 2, kWindow, 0ms, 0, 0},
        {"nothing to announce", 0, 0, kWindow, 0ms, 0, 0},
        {"before the epoch", 20, 0, -1, 0ms, 4, 16},
    };
    for (const auto& c : cases) {
        const Contacts contacts(c.contacts);
        const auto gathering = someTags(c.gatheringTags);
        const PeerProfile profile = LanAnnouncement::publicProfile(visibleLocal(), key, contacts.eligible(), gathering,
                                                                   atWindow(c.window, c.intoWindow));

        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.expectedContactTags; ++i) {
            // The run wraps round the end of the list: from start 16 with 20 contacts it takes 16
            // to 19 and then 0 to 11. Without contacts the loop does not run, so there is no
            // division by zero.
            expected.push_back(tagOf(contacts.secrets[(c.expectedStart + i) % c.contacts]));
        }
        // Gathering tags follow the contact tags, and a third one is dropped.
        for (std::size_t i = 0; i < std::min<std::size_t>(c.gatheringTags, 2); ++i) expected.push_back(gathering[i]);
        EXPECT_EQ(profile.recognition, expected) << c.label;
    }
}

TEST_F(LanAnnouncementTest, AnnouncedFieldsFollowVisibilityAndSharedAge) {
    struct Case {
        const char* label;
        bool visible;
        std::int64_t age;
        bool ageShared;
        const char* expectedName;
        std::int64_t expectedAge;
        const char* expectedGender;
        bool expectedSocial;
        // No value means that the "age" key must be missing from the TXT pairs, not that it is
        // empty or "0".
        std::optional<std::string> expectedAgeAttribute;
    };
    const Case cases[] = {
        {"visible, adult, age shared", true, 30, true, "Ana", 30, "female", true, "30"},
        {"visible, 18, age shared", true, 18, true, "Ana", 18, "female", true, "18"},
        {"visible, 17, age shared", true, 17, true, "Ana", 0, "female", true, std::nullopt},
        {"visible, adult, age not shared", true, 30, false, "Ana", 0, "female", true, std::nullopt},
        {"invisible", false, 30, true, "Ulvoxen", 0, "unspecified", false, std::nullopt},
    };
    const Contacts contacts(2);
    const auto gathering = someTags(1);
    for (const auto& c : cases) {
        PeerProfile local = visibleLocal();
        local.visible = c.visible;
        local.age = c.age;
        local.ageShared = c.ageShared;
        const PeerProfile profile =
            LanAnnouncement::publicProfile(local, key, contacts.eligible(), gathering, atWindow(kWindow));

        // The id and identity come from the key argument, not from the local profile, which
        // carries different ones.
        EXPECT_EQ(profile.id, key.id()) << c.label;
        EXPECT_EQ(profile.identity, key.publicKeys()) << c.label;
        EXPECT_EQ(profile.name, c.expectedName) << c.label;
        EXPECT_EQ(profile.age, c.expectedAge) << c.label;
        // At 17 the flag stays true while the age is 0, so ageShared alone does not tell a reader
        // that an age is present.
        EXPECT_EQ(profile.ageShared, c.visible && c.ageShared) << c.label;
        EXPECT_EQ(profile.gender, c.expectedGender) << c.label;
        EXPECT_EQ(profile.visible, c.visible) << c.label;
        EXPECT_EQ(profile.socialProfile, c.expectedSocial ? local.socialProfile : std::nullopt) << c.label;
        EXPECT_EQ(profile.supportsSocialProfile, c.expectedSocial) << c.label;
        // Both flags are on in the local profile, so this shows that they are cleared even for a
        // visible device.
        EXPECT_FALSE(profile.supportsTalkieLive) << c.label;
        EXPECT_FALSE(profile.supportsLiveVideo) << c.label;
        // Even an invisible device lets its contacts and gatherings find it.
        EXPECT_EQ(profile.recognition,
                  (std::vector<std::string>{tagOf(contacts.secrets[0]), tagOf(contacts.secrets[1]), gathering[0]}))
            << c.label;

        std::optional<std::string> ageAttribute;
        // The pairs are searched by key, and the result stays empty if lanAttributes left the age
        // out.
        for (const auto& [attributeKey, value] : LanAnnouncement::lanAttributes(profile)) {
            if (attributeKey == "age") ageAttribute = value;
        }
        EXPECT_EQ(ageAttribute, c.expectedAgeAttribute) << c.label;
    }
}

TEST_F(LanAnnouncementTest, LanProfileShowsOneContactItsOwnTagAndNothingElse) {
    const Bytes secret = crypto::randomBytes(32);
    const struct {
        const char* label;
        // This is a view and owns nothing: the Bytes declared before the table must live as long
        // as the cases do.
        std::optional<ByteView> secret;
        std::vector<std::string> expectedTags;
    } cases[] = {
        {"contact with a secret", ByteView(secret), {tagOf(secret)}},
        {"no recognisable contact", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // lanProfile takes neither a time nor a list of contacts, so there is no rotation here:
        // the one secret gives one tag, and no secret gives none. Name and shared age are still
        // shown.
        const PeerProfile profile = LanAnnouncement::lanProfile(visibleLocal(), key, c.secret);
        EXPECT_EQ(profile.id, key.id()) << c.label;
        EXPECT_EQ(profile.identity, key.publicKeys()) << c.label;
        EXPECT_EQ(profile.name, "Ana") << c.label;
        EXPECT_EQ(profile.age, 30) << c.label;
        EXPECT_EQ(profile.recognition, c.expectedTags) << c.label;
        EXPECT_EQ(profile.socialProfile, std::nullopt) << c.label;
        EXPECT_FALSE(profile.supportsSocialProfile || profile.supportsTalkieLive || profile.supportsLiveVideo)
            << c.label;
    }
}

TEST_F(LanAnnouncementTest, EligibleContactsKeepContactOrderAndSkipUnusableSecrets) {
    const Bytes first = crypto::randomBytes(32);
    const Bytes second = crypto::randomBytes(32);
    // Each record in the middle drops out for its own reason. "filtered" has a good secret, so
    // only the predicate can remove it, while the others have a null secret, text that is not
    // base64, or no map at all.
    const ValueMap book{
        {"first", ValueMap{{"secret", base64Encode(first)}}},
        {"filtered", ValueMap{{"secret", base64Encode(crypto::randomBytes(32))}}},
        {"no secret", ValueMap{{"secret", nullptr}}},
        {"bad secret", ValueMap{{"secret", "not base64!"}}},
        {"not a record", "record"},
        {"second", ValueMap{{"secret", base64Encode(second)}}},
    };
    RecognitionSecrets secrets = recognition_tags::secretsOfRecords(book);
    // A secret whose contact has no record is never used.
    secrets.insert_or_assign("not a record", SecretBytes(crypto::randomBytes(32)));
    // The order of the result comes from the book; the lookup only supplies the secret for an id,
    // and the predicate has its say on each contact.
    const auto eligible = LanAnnouncement::eligibleContacts(book, recognition_tags::lookupIn(secrets),
                                                            [](const std::string& id) { return id != "filtered"; });
    // Stops the test here on a wrong count, because the lines below index both entries.
    ASSERT_EQ(eligible.size(), 2u);
    EXPECT_EQ(eligible[0].contactId, "first");
    EXPECT_TRUE(sameBytes(eligible[0].secret.view(), first));
    EXPECT_EQ(eligible[1].contactId, "second");
    EXPECT_TRUE(sameBytes(eligible[1].secret.view(), second));
}

// --- TXT attributes ------------------------------------------------------------

TEST_F(LanAnnouncementTest, AttributesComeInOrderWithTagsInGroupsOfEight) {
    PeerProfile profile = LanAnnouncement::publicProfile(visibleLocal(), key, {}, {}, atWindow(kWindow));
    // Nine tags are one more than a group holds, so the last one must open r1.
    profile.recognition = someTags(9);
    const auto& tags = profile.recognition;
    // The order of the pairs is part of the comparison. The "age" pair is there only because the
    // local profile shares an adult age.
    const LanAttributes expected{
        {"id", key.id()},
        {"consent", "1"},
        {"name", "Ana"},
        {"age", "30"},
        {"gender", "female"},
        {"visible", "true"},
        {"r0", tags[0] + "," + tags[1] + "," + tags[2] + "," + tags[3] + "," + tags[4] + "," + tags[5] + "," + tags[6] +
                   "," + tags[7]},
        {"r1", tags[8]},
    };
    EXPECT_EQ(LanAnnouncement::lanAttributes(profile), expected);
}

TEST_F(LanAnnouncementTest, TagAttributesCarryAtMostSixteenTags) {
    // Eight tags of 24 characters and seven commas make 199. Of 20 tags the last four are left
    // out, and no third group appears.
    const struct {
        std::size_t tags;
        std::vector<std::size_t> expectedTagsPerGroup;
        std::vector<std::size_t> expectedGroupLengths;
    } cases[] = {
        {0, {}, {}},
        {1, {1}, {24}},
        {8, {8}, {199}},
        {9, {8, 1}, {199, 24}},
        {16, {8, 8}, {199, 199}},
        {20, {8, 8}, {199, 199}},
    };
    for (const auto& c : cases) {
        PeerProfile profile = visibleLocal();
        profile.recognition = someTags(c.tags);
        std::vector<std::string> groups;
        for (const auto& [attributeKey, value] : LanAnnouncement::lanAttributes(profile)) {
            // None of the other keys, such as "id", "consent" or "visible", starts with r, so this
            // picks out just the tag groups.
            if (attributeKey.starts_with("r")) {
                // The number of groups seen so far is the number the next key must bear, so a gap
                // or a swapped order fails.
                EXPECT_EQ(attributeKey, std::string("r").append(std::to_string(groups.size()))) << c.tags << " tags";
                groups.push_back(value);
            }
        }
        ASSERT_EQ(groups.size(), c.expectedTagsPerGroup.size()) << c.tags << " tags";
        // Runs on from one group to the next, so that r1 has to begin with the ninth tag and no
        // tag may be repeated or skipped.
        std::size_t next = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(groups[g].size(), c.expectedGroupLengths[g]) << c.tags << " tags, group " << g;
            std::string joined;
            for (std::size_t i = 0; i < c.expectedTagsPerGroup[g]; ++i, ++next) {
                joined += (i > 0 ? "," : "") + profile.recognition[next];
            }
            EXPECT_EQ(groups[g], joined) << c.tags << " tags, group " << g;
        }
    }
}

TEST_F(LanAnnouncementTest, NameIsCleanedAndCutToTwoHundredBytes) {
    // The limit counts bytes, not letters. 100 two-byte letters fill it exactly, while 66
    // three-byte signs take 198 bytes and a 67th would need 201, so the name ends two bytes short.
    const struct {
        const char* label;
        std::string name;
        std::string expected;
    } cases[] = {
        {"300 ASCII letters", std::string(300, 'a'), std::string(200, 'a')},
        {"two-byte letters end on a whole letter", repeat("\u00E9", 150), repeat("\u00E9", 100)},
        {"three-byte signs are never split", repeat("\u20AC", 100), repeat("\u20AC", 66)},
        {"control characters and runs of spaces", "Ana\x07   Lee\t", "Ana Lee"},
    };
    for (const auto& c : cases) {
        PeerProfile profile = visibleLocal();
        profile.name = c.name;
        const auto attributes = LanAnnouncement::lanAttributes(profile);
        // The name is the third pair, after "id" and "consent".
        EXPECT_EQ(attributes[2], (std::pair<std::string, std::string>{"name", c.expected})) << c.label;
    }
}

TEST_F(LanAnnouncementTest, AttributesOverTheirBudgetAreRefusedWhole) {
    // With a 200-byte name, "visible" "true", no age and 16 tags, the record
    // costs 647 bytes plus the lengths of id and gender.
    const struct {
        const char* label;
        std::size_t idLength;
        std::size_t genderLength;
        bool fits;
    } cases[] = {
        {"gender at 254 bytes with its key", 64, 248, true},
        {"gender one byte over", 64, 249, false},
        {"id one byte over", 253, 11, false},
        {"record at 1024 bytes", 200, 177, true},
        {"record at 1025 bytes", 200, 178, false},
    };
    // The 647 bytes are the keys and fixed values plus two bytes for each of the seven attributes,
    // a length byte and the equals sign: 633 + 14. An id of 200 and a gender of 177 then give
    // 1024. A single attribute may have 254 bytes of key and value, which the equals sign brings
    // to the 255 a DNS character string can hold: "gender" and 248 bytes still fit. The cases for
    // that limit stay below 1024 in total, so the two limits are tested apart.
    for (const auto& c : cases) {
        PeerProfile profile = visibleLocal();
        // An age of 0 drops the "age" pair, which the sum above relies on.
        profile.age = 0;
        // The name is cut to 200 bytes before the budget is counted; at its full 300 even the
        // cases that should fit would be refused.
        profile.name = std::string(300, 'n');
        profile.recognition = someTags(16);
        profile.id = std::string(c.idLength, 'i');
        profile.gender = std::string(c.genderLength, 'g');
        if (c.fits) {
            EXPECT_NO_THROW(LanAnnouncement::lanAttributes(profile)) << c.label;
        } else {
            EXPECT_EQ(test::errorOf<StateError>([&] { LanAnnouncement::lanAttributes(profile); }), kBudgetError)
                << c.label;
        }
    }
}

// --- admission ----------------------------------------------------------------

// Ana connects to Ben's LAN host. She knows Ben's device keys from her
// contact record and the alias his host announces; Ben knows the secret he
// shares with Ana, among those of his other contacts.
class LanAdmissionTest : public ::testing::Test {
protected:
    // Verifies as the host does, with its own alias, device id and commitment, none of which are
    // taken from the message.
    std::optional<AdmittedContact> benVerifies(const Value& admission) const {
        return LanAnnouncement::verifyLanAdmission(commitment, admission, benAlias, benDevice.id(), bensContacts());
    }
    // Cleo comes first with a secret that does not match, so the search has to go on past a failed
    // contact to reach Ana.
    std::vector<EligibleContact> bensContacts() const {
        std::vector<EligibleContact> contacts;
        contacts.push_back({"cleo", SecretBytes(crypto::randomBytes(32))});
        contacts.push_back({"ana", SecretBytes(shared)});
        return contacts;
    }
    // The result is dereferenced unchecked, which is fine for these inputs but would not be for
    // those that yield no proof.
    ValueMap anasAdmission() const {
        return *LanAnnouncement::lanAdmission(shared, benDevice.publicKeys(), anaAlias, benAlias, commitment);
    }

    // The device id is the lasting fingerprint bound into the proof, while the alias is what the
    // host currently announces.
    MeshIdentity benDevice = MeshIdentity::create();
    // An alias has the form of an identity's id, 64 lower-case hexadecimal digits, so new
    // identities are made just to get one.
    std::string benAlias = MeshIdentity::create().id();
    std::string anaAlias = MeshIdentity::create().id();
    Bytes shared = crypto::randomBytes(32);
    // Stands for one session: a proof made for one commitment must not pass with another. It has
    // to be exactly 32 bytes long.
    Bytes commitment = crypto::randomBytes(32);
};

TEST_F(LanAdmissionTest, TheHostAdmitsItsContactThroughTheWire) {
    const ValueMap admission = anasAdmission();
    ASSERT_EQ(admission.size(), 3u);
    EXPECT_EQ(admission.get("from"), Value(anaAlias));
    EXPECT_EQ(admission.get("to"), Value(benAlias));
    // The proof is the first 16 bytes of an HMAC-SHA256 keyed with the shared secret. It covers
    // the sender's alias, the host's device id, the host's alias and last the raw commitment. The
    // device id and the commitment are not fields of the message, so the verifier must supply its
    // own, and a proof meant for another host or session cannot match.
    const Bytes mac = crypto::hmacSha256(
        shared, concat({asBytes("ulvox/lan/admission/v1:" + anaAlias + ":" + benDevice.id() + ":" + benAlias + ":"),
                        commitment}));
    EXPECT_EQ(admission.get("proof"), Value(Bytes(mac.begin(), mac.begin() + 16)));

    // Goes through the binary codec because the proof is a byte string and must come out as one;
    // the same proof as base64 text is refused in the next test.
    const ValueMap received = BinaryCodec::decodeMap(BinaryCodec::encodeMap(admission));
    EXPECT_EQ(benVerifies(received), (AdmittedContact{anaAlias, "ana"}));
}

TEST_F(LanAdmissionTest, ProofsThatDoNotBelongHereAreAbsent) {
    const ValueMap valid = anasAdmission();
    // Changes one field of a copy and leaves the proof as it was, so the message no longer agrees
    // with what was signed.
    const auto with = [&](const char* field, Value value) {
        ValueMap changed = valid;
        changed.set(field, std::move(value));
        return Value(changed);
    };
    // Removes one field of a copy; a missing field has to end in an absent result, not in an
    // error.
    const auto without = [&](const char* field) {
        ValueMap changed = valid;
        changed.erase(field);
        return Value(changed);
    };
    // A copy of the 16 proof bytes, from which the shortened, lengthened and flipped variants are
    // made.
    const Bytes proof = *valid.get("proof").bytes();
    const MeshIdentity otherHost = MeshIdentity::create();
    const std::string rotatedAlias = MeshIdentity::create().id();
    const std::vector<EligibleContact> none;

    const struct {
        const char* label;
        Value admission;
        Bytes commitment;
        std::string currentAlias;
        std::string fingerprint;
    } cases[] = {
        {"to the host's previous alias", valid, commitment, rotatedAlias, benDevice.id()},
        {"replayed to another host", valid, commitment, benAlias, otherHost.id()},
        {"replayed for another session", valid, crypto::randomBytes(32), benAlias, benDevice.id()},
        {"commitment of 31 bytes", valid, Bytes(commitment.begin(), commitment.end() - 1), benAlias, benDevice.id()},
        {"to altered after signing", with("to", rotatedAlias), commitment, benAlias, benDevice.id()},
        {"from in upper case", with("from", upperCase(anaAlias)), commitment, benAlias, benDevice.id()},
        {"from another alias", with("from", MeshIdentity::create().id()), commitment, benAlias, benDevice.id()},
        {"from of 63 digits", with("from", anaAlias.substr(1)), commitment, benAlias, benDevice.id()},
        {"from as a number", with("from", 7), commitment, benAlias, benDevice.id()},
        {"no from", without("from"), commitment, benAlias, benDevice.id()},
        {"no to", without("to"), commitment, benAlias, benDevice.id()},
        {"proof of 15 bytes", with("proof", Bytes(proof.begin(), proof.end() - 1)), commitment, benAlias,
         benDevice.id()},
        {"proof of 17 bytes", with("proof", concat({proof, Bytes{0}})), commitment, benAlias, benDevice.id()},
        {"proof with its last bit flipped", with("proof", test::flipBit(proof, 127)), commitment, benAlias,
         benDevice.id()},
        {"proof as base64 text", with("proof", base64Encode(proof)), commitment, benAlias, benDevice.id()},
        {"no proof", without("proof"), commitment, benAlias, benDevice.id()},
        {"not a map", Value(list({valid})), commitment, benAlias, benDevice.id()},
    };
    // The outcome is the same empty result throughout, so a caller cannot learn the reason from
    // it. The proofs of 15 and 17 bytes agree with the right one as far as they overlap, so the
    // length must match exactly. Bit 127 is the last of the 16 bytes, which shows that the
    // comparison runs to the end.
    for (const auto& c : cases) {
        EXPECT_EQ(LanAnnouncement::verifyLanAdmission(c.commitment, c.admission, c.currentAlias, c.fingerprint,
                                                      bensContacts()),
                  std::nullopt)
            << c.label;
    }
    // The admission itself is valid here, but with no contacts to try there is nobody to admit.
    EXPECT_EQ(LanAnnouncement::verifyLanAdmission(commitment, valid, benAlias, benDevice.id(), none), std::nullopt);
}

TEST_F(LanAdmissionTest, TheFirstMatchingContactInContactOrderIsAdmitted) {
    // Dora and Ana hold the same secret, so the proof fits both and only the order decides. The
    // alias in the result still comes from the message, the contact id from the list.
    std::vector<EligibleContact> contacts;
    contacts.push_back({"cleo", SecretBytes(crypto::randomBytes(32))});
    contacts.push_back({"dora", SecretBytes(shared)});
    contacts.push_back({"ana", SecretBytes(shared)});
    EXPECT_EQ(LanAnnouncement::verifyLanAdmission(commitment, anasAdmission(), benAlias, benDevice.id(), contacts),
              (AdmittedContact{anaAlias, "dora"}));
}

TEST_F(LanAdmissionTest, NoProofIsMadeFromUnusableInput) {
    // lanAdmission is given the host's keys, not its id, and has to derive the id that goes into
    // the proof. A signing key that cannot be decoded must therefore stop it.
    ValueMap badSigning = benDevice.publicKeys();
    badSigning.set("signing", "not base64!");
    const struct {
        const char* label;
        Bytes secret;
        Value hostKeys;
        std::string hostAlias;
        Bytes commitment;
    } cases[] = {
        {"host alias in upper case", shared, benDevice.publicKeys(), upperCase(benAlias), commitment},
        {"host alias of 63 digits", shared, benDevice.publicKeys(), benAlias.substr(1), commitment},
        {"host alias of 65 digits", shared, benDevice.publicKeys(), benAlias + "0", commitment},
        {"host alias not hexadecimal", shared, benDevice.publicKeys(), std::string(64, 'g'), commitment},
        {"commitment of 31 bytes", shared, benDevice.publicKeys(), benAlias, crypto::randomBytes(31)},
        {"commitment of 33 bytes", shared, benDevice.publicKeys(), benAlias, crypto::randomBytes(33)},
        {"no stored identity keys", shared, Value(), benAlias, commitment},
        {"identity keys not a map", shared, Value("keys"), benAlias, commitment},
        {"signing key not base64", shared, Value(badSigning), benAlias, commitment},
        {"no secret", Bytes{}, benDevice.publicKeys(), benAlias, commitment},
    };
    // Lengths are tried on both sides of 64 digits and 32 bytes, and an alias in upper case is
    // refused, not converted. The empty secret needs a check of its own: HMAC accepts an empty
    // key, so a proof would come out that anyone could compute.
    for (const auto& c : cases) {
        EXPECT_EQ(LanAnnouncement::lanAdmission(c.secret, c.hostKeys, anaAlias, c.hostAlias, c.commitment),
                  std::nullopt)
            << c.label;
    }
}

}  // namespace
}  // namespace ulvox
