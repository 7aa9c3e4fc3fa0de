/*
 * Stores a fully filled profile record as JSON text, reads it back, and breaks the stored map one
 * field at a time to pin down the message that refuses it. Further cases test the parts of a
 * record on their own: the availability deadline, the approval of a public photo and the
 * thumbnail. The helpers supply valid values to start from, and times are passed in as literals,
 * so no expectation depends on the real clock. The time given to encode matters, because the
 * deadline is written as what remains at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/local_social_profile_record.h"

namespace ulvox {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;

const std::string kOwner(64, 'a');
// This and the photo id below have the form an inventory ID must have. The photo id contains an
// underscore and a hyphen, so both characters are acceptable there, while a plus sign is refused
// further down.
const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kPhotoId = "photo_photo_photo_photo-";

// The parse result is dereferenced without a check, so the text must be a valid time. Use it for
// literals, not for testing how bad times are refused.
ProtocolTime at(const char* text) { return *parseIsoTime(text); }

// A JPEG as far as its headers go: start of image, an APP0 segment, the
// frame header with the given size, padding bytes and the end of image.
Bytes jpeg(std::uint16_t width, std::uint16_t height, std::size_t padding = 0) {
    // The APP0 length of 4 counts its own two bytes, which leaves room for just the two letters. A
    // reader that skips by this length lands exactly on the frame header.
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    // Height comes before width, each as two bytes with the high one first: 449 becomes 0x01,
    // 0xC1. The length 0x0B is 11: two bytes for itself, one for precision, four for the size, one
    // for the component count and three for the component.
    const Bytes frame{0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(height >> 8),
                      static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8),
                      static_cast<std::uint8_t>(width), 0x01, 0x01, 0x11, 0x00};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    // Padding goes between the frame header and the end marker, so the total size can grow while
    // the header stays at the same offset and the end marker stays last. Without padding the image
    // is 8 + 13 + 2 = 23 bytes.
    bytes.insert(bytes.end(), padding, 0x00);
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    return bytes;
}

// Sets every part that may be absent, so the round trip covers the photo, the deadline and the
// approval too. Interests are given as travel before music, the reverse of their stored order, so
// that sorting shows. The availability runs from 10:00 to 12:00, and times used with this record
// are chosen around that window.
LocalSocialProfileRecord fullRecord() {
    SocialProfileFields fields;
    fields.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, std::string_view("★"));
    fields.about = "Hiking on weekends";
    fields.availability = ProfileAvailability::busy;
    fields.interests = std::vector{ProfileInterest::travel, ProfileInterest::music};
    fields.photoVisibility = ProfileVisibility::everyone;
    fields.ageVisibility = ProfileVisibility::contacts;
    return LocalSocialProfileRecord({kOwner, kToken, SocialProfile(fields), ProfileThumbnail::make(jpeg(64, 48)),
                                     ProfileAvailabilityDeadline::start(at("2025-03-01T10:00:00Z"), hours(2)), true,
                                     PublicProfilePhotoApproval(kPhotoId, 2025, 3, 1)});
}

// Gives a map the cases can edit and turn back into text, which is how they produce stored forms
// that encode itself would not write. The time must lie within the deadline if the stored
// checkpoint is to have time left.
ValueMap storedMap(const LocalSocialProfileRecord& record, ProtocolTime now) {
    return *parseJson(record.encode(now)).map();
}

TEST(LocalSocialProfileRecordTest, EncodesTheStoredFormAndReadsItBack) {
    const auto record = fullRecord();
    const auto savedAt = at("2025-03-01T10:30:00Z");
    const std::string text = record.encode(savedAt);

    const ValueMap stored = *parseJson(text).map();
    std::vector<std::string> keys;
    // The keys are collected in the order they stand in the text, so this pins the order of the
    // stored form as well as the set of keys.
    for (const auto& [key, value] : stored) keys.push_back(*key.text());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "owner", "token", "ageVisibility", "avatar", "about",
                                              "availability", "interests", "visibility", "deadline",
                                              "publicPhotoApproval", "photo"}));
    EXPECT_EQ(stored.get("avatar"), test::list({code(ProfileAvatarColor::violet), "★"}));
    // Sorted by code, not in the order chosen.
    EXPECT_EQ(stored.get("interests"), test::list({code(ProfileInterest::music), code(ProfileInterest::travel)}));
    EXPECT_EQ(stored.get("visibility"), test::list({2, 1, 1, 1, 2}));
    // The deadline is written anew at each save: from the save at 10:30 to the end at 12:00 is 90
    // minutes, which is 5,400,000,000 microseconds. The original start at 10:00 is not kept.
    EXPECT_EQ(stored.get("deadline"),
              test::list({"2025-03-01T10:30:00.000Z", "2025-03-01T12:00:00.000Z", std::int64_t{5400000000}}));
    EXPECT_EQ(stored.get("publicPhotoApproval"), test::list({1, kPhotoId, "2025-03-01"}));
    EXPECT_EQ(*stored.get("photo").map()->get("bytes").text(), base64Encode(jpeg(64, 48)));

    const auto decoded = LocalSocialProfileRecord::decode(text, kOwner);
    EXPECT_TRUE(decoded.ageVisibilityKnown());
    // The original record still has its interests in the chosen order, so the expected profile is
    // built with them in code order. Everything else must come back unchanged.
    EXPECT_EQ(decoded.profile(), record.profile().copyWith(
                                     {.interests = std::vector{ProfileInterest::music, ProfileInterest::travel}}));
    EXPECT_EQ(decoded.photo(), record.photo());
    EXPECT_EQ(decoded.publicPhotoApproval(), record.publicPhotoApproval());
    // The deadline comes back as the checkpoint of the save: it starts then
    // and keeps the remaining 90 minutes, however the clock moved since.
    ASSERT_TRUE(decoded.deadline());
    EXPECT_EQ(decoded.deadline()->startsAt(), savedAt);
    EXPECT_EQ(decoded.deadline()->maximum(), minutes(90));
    // A clock reading before the restored start yields no remaining time. Setting the clock back
    // after a save therefore ends the availability rather than lengthening it.
    EXPECT_EQ(decoded.deadline()->remaining(at("2025-03-01T10:00:00Z")), microseconds::zero());
    // A record that differs only in how the deadline was anchored re-encodes identically.
    EXPECT_EQ(decoded.encode(savedAt), text);
}

TEST(LocalSocialProfileRecordTest, ProjectsAvailabilityByTheDeadlineAndThePhotoByItsPresence) {
    const auto record = fullRecord();
    // Only the time varies between the calls, so a difference in the projection comes from the
    // deadline.
    const auto viewing = [&](const char* now) {
        return record.project(false, 30, ProfileAudience::consentedContact, at(now), ProfileSurface::encryptedProfile,
                              false, false);
    };
    EXPECT_EQ(viewing("2025-03-01T11:00:00Z").availability, ProfileAvailability::busy);
    // The end is exclusive: at exactly 12:00 the availability is already gone, though the stored
    // profile still says busy.
    EXPECT_EQ(viewing("2025-03-01T12:00:00Z").availability, ProfileAvailability::none);
    EXPECT_TRUE(viewing("2025-03-01T11:00:00Z").photo);

    // A record is changed by copying its fields, editing the copy and constructing a new one,
    // which runs the constructor's checks again.
    LocalSocialProfileRecord::Fields fields = record.fields();
    fields.deadline.reset();
    fields.photo.reset();
    const LocalSocialProfileRecord untimed(fields);
    const auto projection = untimed.project(false, 30, ProfileAudience::consentedContact, at("2030-01-01T00:00:00Z"),
                                            ProfileSurface::encryptedProfile, false, false);
    // Without a deadline the availability does not run out: it still shows years later. A missing
    // deadline thus means no time limit, not an expired one.
    EXPECT_EQ(projection.availability, ProfileAvailability::busy);
    EXPECT_FALSE(projection.photo);
}

TEST(LocalSocialProfileRecordTest, ARecordWithoutAgeVisibilityIsRewrittenWithTheChosenOne) {
    ValueMap stored = storedMap(fullRecord(), at("2025-03-01T10:30:00Z"));
    // Removing the key gives the form of a record that does not state an age visibility. Decoding
    // accepts it, falls back to nobody, the most private choice, and reports the value as not
    // known.
    stored.erase("ageVisibility");
    const auto old = LocalSocialProfileRecord::decode(toJsonText(Value(stored)), kOwner);
    EXPECT_FALSE(old.ageVisibilityKnown());
    EXPECT_EQ(old.profile().ageVisibility(), ProfileVisibility::nobody);

    // The service picks a visibility and writes the record again; from then
    // on the choice is known.
    LocalSocialProfileRecord::Fields fields = old.fields();
    fields.profile = fields.profile.copyWith({.ageVisibility = ProfileVisibility::contacts});
    // The flag is separate from the value, since nobody may be either a real choice or the
    // fallback. Both have to be set for the rewritten record to carry a choice that counts as
    // known.
    fields.ageVisibilityKnown = true;
    const auto rewritten = LocalSocialProfileRecord::decode(
        LocalSocialProfileRecord(fields).encode(at("2025-03-01T10:31:00Z")), kOwner);
    EXPECT_TRUE(rewritten.ageVisibilityKnown());
    EXPECT_EQ(rewritten.profile().ageVisibility(), ProfileVisibility::contacts);
}

TEST(LocalSocialProfileRecordTest, DecodeRefusesEveryBrokenField) {
    const Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
    // The hash is passed separately from the bytes. Cases about format or size give the matching
    // hash, so the digest check cannot be what refuses them; the case about the digest gives a
    // wrong one.
    const auto photoOf = [](const Bytes& bytes, std::string hash) {
        return Value(ValueMap{{"bytes", base64Encode(bytes)}, {"hash", std::move(hash)}});
    };
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> change;
        const char* error;
    };
    // The messages also pin the order of checks. A wrong kind or count is reported as an invalid
    // profile or invalid choices, while a code that fits no choice is reported as unknown. The
    // parts nested in the record, such as photo, deadline and approval, keep their own messages
    // when they fail inside decode.
    const std::vector<Case> cases{
        {"another owner", [](ValueMap& m) { m.set("owner", std::string(64, 'b')); }, "Invalid local social profile"},
        {"version 2", [](ValueMap& m) { m.set("version", 2); }, "Invalid local social profile"},
        {"availability as text", [](ValueMap& m) { m.set("availability", "1"); }, "Invalid local social profile"},
        {"interests missing", [](ValueMap& m) { m.erase("interests"); }, "Invalid local social profile"},
        {"twelve interests", [](ValueMap& m) {
             Value::List twelve;
             // The list includes 12, a code that is refused as unknown when it stands alone. The
             // message expected here is the one for invalid choices, so the number of interests
             // has to be checked before the codes are looked up.
             for (int i = 1; i <= 12; ++i) twelve.emplace_back(i);
             m.set("interests", twelve);
         }, "Invalid local social profile choices"},
        {"a repeated interest", [](ValueMap& m) { m.set("interests", test::list({2, 2})); },
         "Invalid local social profile choices"},
        {"four visibilities", [](ValueMap& m) { m.set("visibility", test::list({0, 0, 0, 0})); },
         "Invalid local social profile choices"},
        {"an unsanitized about", [](ValueMap& m) { m.set("about", "two  spaces"); },
         "Invalid local social profile choices"},
        {"a symbol of two graphemes", [](ValueMap& m) { m.set("avatar", test::list({1, "ab"})); },
         "Invalid local social profile choices"},
        {"a symbol that is a number", [](ValueMap& m) { m.set("avatar", test::list({1, 7})); },
         "Invalid local social profile choices"},
        {"an unknown colour", [](ValueMap& m) { m.set("avatar", test::list({0, nullptr})); },
         "Unknown local social profile choice"},
        {"an unknown interest", [](ValueMap& m) { m.set("interests", test::list({12})); },
         "Unknown local social profile choice"},
        {"a visibility as text", [](ValueMap& m) { m.set("visibility", test::list({0, 0, 0, 0, "0"})); },
         "Unknown local social profile choice"},
        {"an unknown age visibility", [](ValueMap& m) { m.set("ageVisibility", 3); },
         "Unknown local social profile choice"},
        {"a photo without hash", [](ValueMap& m) { m.set("photo", ValueMap{{"bytes", "AAAA"}}); },
         "Invalid local profile photo"},
        {"a photo text past its limit",
         [](ValueMap& m) { m.set("photo", ValueMap{{"bytes", test::repeat("A", 349532)}, {"hash", ""}}); },
         "Invalid local profile photo"},
        {"photo base64 without padding", [](ValueMap& m) {
             const Bytes bytes = jpeg(10, 10);
             std::string text = base64Encode(bytes);
             // An image of 23 bytes leaves two bytes over after seven groups of three, so its
             // base64 ends in one padding sign. Should the helper ever yield a multiple of three
             // there would be nothing to strip, and this assertion stops the case instead of
             // letting it test an unchanged text.
             ASSERT_EQ(text.back(), '=');
             while (text.back() == '=') text.pop_back();
             // The hash is that of the real bytes, so the missing padding is the one thing wrong:
             // the text has to be exactly what the encoder would write.
             m.set("photo", ValueMap{{"bytes", text}, {"hash", hexEncode(crypto::sha256(bytes))}});
         }, "Noncanonical local profile photo"},
        {"a PNG photo", [&](ValueMap& m) { m.set("photo", photoOf(png, hexEncode(crypto::sha256(png)))); },
         "Invalid profile thumbnail"},
        {"a photo 449 pixels wide", [&](ValueMap& m) {
             // The largest side is 448, which the thumbnail test accepts. Keeping the other side
             // at 10 here, and swapping the two in the next case, shows that width and height are
             // limited separately.
             const Bytes wide = jpeg(449, 10);
             m.set("photo", photoOf(wide, hexEncode(crypto::sha256(wide))));
         }, "Oversized profile thumbnail"},
        {"a photo 449 pixels high", [&](ValueMap& m) {
             const Bytes high = jpeg(10, 449);
             m.set("photo", photoOf(high, hexEncode(crypto::sha256(high))));
         }, "Oversized profile thumbnail"},
        {"a wrong photo hash", [&](ValueMap& m) { m.set("photo", photoOf(jpeg(10, 10), std::string(64, '0'))); },
         "Profile thumbnail digest mismatch"},
        {"a deadline that is no list", [](ValueMap& m) { m.set("deadline", "soon"); },
         "Invalid availability checkpoint"},
        {"an approval of version 2", [](ValueMap& m) {
             m.set("publicPhotoApproval", test::list({2, kPhotoId, "2025-03-01"}));
         }, "Unavailable public profile photo choice"},
        {"a short token", [](ValueMap& m) { m.set("token", "short"); }, "Invalid inventory ID"},
    };
    const ValueMap valid = storedMap(fullRecord(), at("2025-03-01T10:30:00Z"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so a change does not leak into the next one. The edited
        // map is then turned back into text and goes through the whole of decode.
        ValueMap stored = valid;
        c.change(stored);
        test::expectError<FormatError>([&] { LocalSocialProfileRecord::decode(toJsonText(Value(stored)), kOwner); },
                                       c.error);
    }
}

TEST(LocalSocialProfileRecordTest, TextLengthIsCheckedBeforeParsing) {
    // Padded with spaces after the object: JSON that parses at the limit.
    const std::string text = fullRecord().encode(at("2025-03-01T10:30:00Z"));
    // The text holds a star: UTF-16 units, not bytes, count.
    const std::string atLimit = text + std::string(LocalSocialProfileRecord::kLongestText - utf16Length(text), ' ');
    // The star takes three bytes in UTF-8 but one UTF-16 unit. This text is therefore two bytes
    // longer than the limit and still accepted, which a check by byte count would refuse.
    EXPECT_NO_THROW(LocalSocialProfileRecord::decode(atLimit, kOwner));
    // One more code unit, even one that is no JSON, is refused unparsed.
    test::expectError<FormatError>([&] { LocalSocialProfileRecord::decode(atLimit + "x", kOwner); },
                                   "Oversized local social profile");
    // Characters outside the basic plane count two units each.
    const std::string astral = test::repeat("😀", LocalSocialProfileRecord::kLongestText / 2 + 1);
    // With a limit of 10 this would be 6 characters, which make 12 units. Counting characters
    // instead of units would find the text well below the limit and let it through to the parser.
    test::expectError<FormatError>([&] { LocalSocialProfileRecord::decode(astral, kOwner); },
                                   "Oversized local social profile");
}

TEST(LocalSocialProfileRecordTest, OwnerAndTokenAreCheckedOnConstruction) {
    const auto construct = [](std::string owner, std::string token) {
        // Returns a function instead of constructing at once, so that the error arises inside
        // expectError. The strings are captured by value because the parameters are gone by the
        // time it runs.
        return [owner, token] {
            LocalSocialProfileRecord::Fields fields;
            fields.owner = owner;
            fields.token = token;
            LocalSocialProfileRecord record(fields);
        };
    };
    const auto withOwner = [&](std::string owner) { return construct(std::move(owner), kToken); };
    // Upper case, a length of 63 and a letter outside the hex digits each fail on their own. The
    // token stays valid in these calls, so the owner is what is refused.
    test::expectError<FormatError>(withOwner(std::string(64, 'A')), "Invalid social profile owner");
    test::expectError<FormatError>(withOwner(std::string(63, 'a')), "Invalid social profile owner");
    test::expectError<FormatError>(withOwner(std::string(64, 'g')), "Invalid social profile owner");
    test::expectError<FormatError>(construct(kOwner, "AAAA+AAAAAAAAAAAAAAAAAAA"), "Invalid inventory ID");
}

TEST(ProfileAvailabilityDeadlineTest, StartAcceptsUpToADay) {
    const auto start = at("2025-03-01T10:00:00Z");
    EXPECT_EQ(ProfileAvailabilityDeadline::start(start, hours(24)).endsAt(), at("2025-03-02T10:00:00Z"));
    // A whole day is accepted, so the limit is inclusive, while one microsecond more is refused.
    // Zero is refused as well: no availability is expressed by having no deadline. The error is an
    // ArgumentError, since the duration comes from the caller, whereas restore reports bad stored
    // data as a FormatError.
    for (const auto duration : {hours(24) + microseconds(1), microseconds(0), microseconds(-1)}) {
        SCOPED_TRACE(duration.count());
        test::expectError<ArgumentError>([&] { ProfileAvailabilityDeadline::start(start, duration); },
                                         "Invalid availability duration");
    }
}

TEST(ProfileAvailabilityDeadlineTest, RemainingAroundTheWindow) {
    const auto deadline = ProfileAvailabilityDeadline::start(at("2025-03-01T10:00:00Z"), hours(1));
    // The window includes its start and excludes its end. At 10:00 the full hour is left, one
    // microsecond before 11:00 a single microsecond is left, and at 11:00 nothing. Outside the
    // window, before it as well as after it, the result is zero and does not go negative.
    const struct {
        const char* now;
        microseconds left;
    } cases[] = {
        {"2025-03-01T09:59:59.999999Z", microseconds(0)},
        {"2025-03-01T10:00:00Z", hours(1)},
        {"2025-03-01T10:45:00Z", minutes(15)},
        {"2025-03-01T10:59:59.999999Z", microseconds(1)},
        {"2025-03-01T11:00:00Z", microseconds(0)},
        {"2025-03-02T00:00:00Z", microseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(deadline.remaining(at(c.now)), c.left);
    }
}

TEST(ProfileAvailabilityDeadlineTest, RestoreChecksTheCheckpoint) {
    const char* const invalid = "Invalid availability deadline";
    const char* const checkpoint = "Invalid availability checkpoint";
    // Two messages separate two stages. A value that is not a list of two texts and a number is an
    // invalid checkpoint; one of the right shape whose contents do not hold is an invalid
    // deadline. The stored number must equal the distance between the times: one hour is
    // 3,600,000,000 microseconds. The cases with a reversed order or more than a day carry the
    // matching number, so the distance check is not what refuses them.
    const struct {
        const char* name;
        Value stored;
        const char* error;
    } cases[] = {
        {"microseconds one above the distance",
         test::list({"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", std::int64_t{3600000001}}), invalid},
        {"microseconds one below the distance",
         test::list({"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", std::int64_t{3599999999}}), invalid},
        {"times without the UTC marker",
         test::list({"2025-03-01T10:00:00", "2025-03-01T11:00:00", std::int64_t{3600000000}}), invalid},
        {"a time in another zone",
         test::list({"2025-03-01T10:00:00+01:00", "2025-03-01T11:00:00+01:00", std::int64_t{3600000000}}), invalid},
        {"the end before the start",
         test::list({"2025-03-01T11:00:00Z", "2025-03-01T10:00:00Z", std::int64_t{-3600000000}}), invalid},
        {"more than a day",
         test::list({"2025-03-01T10:00:00Z", "2025-03-02T10:00:00.000001Z", std::int64_t{86400000001}}), invalid},
        {"no time", test::list({"later", "2025-03-01T11:00:00Z", std::int64_t{0}}), invalid},
        {"two elements", test::list({"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z"}), checkpoint},
        {"microseconds as text", test::list({"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", "3600000000"}),
         checkpoint},
        {"a map", Value(ValueMap{}), checkpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { ProfileAvailabilityDeadline::restore(c.stored); }, c.error);
    }
    // A null value is not an error: it stands for a record without a deadline and gives an empty
    // result.
    EXPECT_EQ(ProfileAvailabilityDeadline::restore(Value()), std::nullopt);
    // Exactly 24 hours is accepted, the same inclusive limit that start applies, so a full day can
    // be saved at the moment it begins and read back.
    const auto day = ProfileAvailabilityDeadline::restore(
        test::list({"2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z", std::int64_t{86400000000}}));
    ASSERT_TRUE(day);
    EXPECT_EQ(day->maximum(), hours(24));
}

TEST(PublicProfilePhotoApprovalTest, RestoreChecksTheDay) {
    // The version, the kinds and the number of elements are judged under one message, the day
    // under another. The day must be written as a padded year, month and day and must exist in the
    // calendar, so 2024-02-30 fails although its form is right.
    const struct {
        const char* name;
        Value stored;
        const char* error;
    } cases[] = {
        {"a month without padding", test::list({1, kPhotoId, "2025-3-01"}), "Invalid public profile photo choice day"},
        {"the thirtieth of February", test::list({1, kPhotoId, "2024-02-30"}), "Invalid public profile photo choice day"},
        {"a compact date", test::list({1, kPhotoId, "20250301"}), "Invalid public profile photo choice day"},
        {"a day with a time", test::list({1, kPhotoId, "2025-03-01T00:00"}), "Invalid public profile photo choice day"},
        {"version 2", test::list({2, kPhotoId, "2025-03-01"}), "Unavailable public profile photo choice"},
        {"a photo id that is a number", test::list({1, 5, "2025-03-01"}), "Unavailable public profile photo choice"},
        {"four elements", test::list({1, kPhotoId, "2025-03-01", 0}), "Unavailable public profile photo choice"},
        {"a photo id of another form", test::list({1, "photo", "2025-03-01"}), "Invalid inventory ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { PublicProfilePhotoApproval::restore(c.stored); }, c.error);
    }
    const auto leap = PublicProfilePhotoApproval::restore(test::list({1, kPhotoId, "2024-02-29"}));
    ASSERT_TRUE(leap);
    // The leap day exists in 2024 and is accepted. A day is represented as midnight UTC, without a
    // zone of its own.
    EXPECT_EQ(leap->day(), at("2024-02-29T00:00:00Z"));
}

TEST(PublicProfilePhotoApprovalTest, TheDayIsTheCalendarDayOfTheTimeInItsZone) {
    const auto lateEvening = at("2025-03-01T23:30:00Z");
    EXPECT_EQ(PublicProfilePhotoApproval::at(lateEvening, minutes(0), kPhotoId).dayText(), "2025-03-01");
    // The offset is added before the time of day is cut off: 23:30 plus 60 minutes is 00:30 on the
    // next day.
    EXPECT_EQ(PublicProfilePhotoApproval::at(lateEvening, minutes(60), kPhotoId).dayText(), "2025-03-02");
    // A negative offset moves the other way, here across a month: 00:30 on 1 March minus 60
    // minutes is 23:30 on 28 February, as 2025 has no leap day.
    EXPECT_EQ(PublicProfilePhotoApproval::at(at("2025-03-01T00:30:00Z"), minutes(-60), kPhotoId).day(),
              at("2025-02-28T00:00:00Z"));
}

TEST(ProfileThumbnailTest, SizeAndFrameRules) {
    EXPECT_EQ(ProfileThumbnail::make(jpeg(448, 448)).hash(), hexEncode(crypto::sha256(jpeg(448, 448))));
    // The padding is the limit minus the 23 bytes of an unpadded image, so the result is exactly
    // the largest size allowed. The case below adds one byte to it and is refused.
    EXPECT_NO_THROW(ProfileThumbnail::make(jpeg(8, 8, ProfileThumbnail::kLargest - jpeg(8, 8).size())));
    // The broken frames check that lengths inside the image are not taken on trust. One segment
    // claims 0x4000 bytes in an image of twelve, one frame header claims 17 where eight remain,
    // and one has a length of 5, which ends after the height and leaves no width to read.
    const struct {
        const char* name;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"eleven bytes", Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0}, "Invalid profile thumbnail"},
        {"one byte past the limit", jpeg(8, 8, ProfileThumbnail::kLargest - jpeg(8, 8).size() + 1),
         "Invalid profile thumbnail"},
        {"no frame header", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9},
         "Invalid profile thumbnail"},
        {"a segment running past the end", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0, 0, 0, 0, 0, 0},
         "Invalid profile thumbnail"},
        {"a frame header longer than the bytes",
         Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03}, "Invalid profile thumbnail"},
        {"a truncated frame header", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x05, 0x08, 0x01, 0x00, 0, 0, 0},
         "Invalid profile thumbnail"},
        {"449 pixels wide", jpeg(449, 1), "Oversized profile thumbnail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { ProfileThumbnail::make(c.bytes); }, c.error);
    }
}

}  // namespace
}  // namespace ulvox
