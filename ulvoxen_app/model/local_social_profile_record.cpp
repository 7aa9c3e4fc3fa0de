/*
 * Converts the user's social profile record to and from JSON text and computes what a given
 * audience may see of it. Decoding treats the text as untrusted: it checks length, owner and
 * shapes first, then rebuilds the photo, deadline and photo approval through their own checking
 * functions, and the record's constructor checks the owner and token once more. Encoding takes the
 * current time because a running deadline is stored as the time still left. The field order inside
 * the JSON lists is shared by both directions and has to change in both together.
 */
#include "ulvoxen_app/model/local_social_profile_record.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

constexpr const char* kSocialRecordInvalid = "Invalid local social profile";
constexpr const char* kSocialRecordChoices = "Invalid local social profile choices";
constexpr const char* kSocialRecordUnknownChoice = "Unknown local social profile choice";
constexpr const char* kSocialRecordInvalidPhoto = "Invalid local profile photo";
constexpr const char* kSocialRecordInvalidThumbnail = "Invalid profile thumbnail";
constexpr const char* kSocialRecordInvalidDeadline = "Invalid availability deadline";
constexpr const char* kSocialRecordInvalidDay = "Invalid public profile photo choice day";

void socialRecordRequireInventoryId(std::string_view id) {
    if (!InventoryIds::isValid(id)) throw FormatError("Invalid inventory ID");
}

// Upper-case digits are refused, so an owner has a single spelling and can be compared as plain
// text.
bool socialRecordIsOwner(std::string_view owner) {
    return owner.size() == 64 &&
           std::all_of(owner.begin(), owner.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A stored time that names UTC itself ("Z" or a zero offset); a time
// without a zone would be read in whatever zone the device is in.
std::optional<ProtocolTime> socialRecordUtcTime(const std::string& text) {
    const auto fields = parseIsoDateTimeFields(text);
    if (!fields || !fields->offset || fields->offset->count() != 0) return std::nullopt;
    return fields->readingAsUtc();
}

// Pads to a fixed width, so year 2024, month 2, day 3 gives "2024-02-03". Restoring an approval
// compares stored text with this output, which makes the padding part of the format.
std::string socialRecordDayText(std::int64_t year, std::int64_t month, std::int64_t day) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day));
    return buffer;
}

// Accepts only an integer that fromCode recognises. A value of another type and an unknown number
// fail with the same message, and no default is put in their place.
template <typename Enum>
Enum socialRecordChoice(const Value& value, std::optional<Enum> (*fromCode)(std::int64_t)) {
    const auto* wire = value.integer();
    if (!wire) throw FormatError(kSocialRecordUnknownChoice);
    const auto choice = fromCode(*wire);
    if (!choice) throw FormatError(kSocialRecordUnknownChoice);
    return *choice;
}

// The caller must have checked that at + 1 lies inside the bytes. The bytes 0x01 0x2C give 300.
std::uint32_t socialRecordBigEndian16(ByteView bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(bytes[at]) << 8) | bytes[at + 1];
}

}  // namespace

// --- ProfileAvailabilityDeadline ---

ProfileAvailabilityDeadline ProfileAvailabilityDeadline::start(ProtocolTime now, std::chrono::microseconds duration) {
    // Zero and negative durations are refused, while exactly kLongest is allowed. The duration is
    // also kept as the upper limit for the time remaining.
    if (duration <= std::chrono::microseconds::zero() || duration > kLongest) {
        throw ArgumentError("Invalid availability duration");
    }
    return ProfileAvailabilityDeadline(now, now + duration, duration);
}

// Null means that no deadline is set. Otherwise the list holds start, end and length in
// microseconds.
std::optional<ProfileAvailabilityDeadline> ProfileAvailabilityDeadline::restore(const Value& stored) {
    if (stored.isNull()) return std::nullopt;
    const auto* items = stored.list();
    if (!items || items->size() != 3 || !(*items)[0].isText() || !(*items)[1].isText() || !(*items)[2].isInteger()) {
        throw FormatError("Invalid availability checkpoint");
    }
    const auto startsAt = socialRecordUtcTime(*(*items)[0].text());
    const auto endsAt = socialRecordUtcTime(*(*items)[1].text());
    const std::int64_t micros = *(*items)[2].integer();
    // The length repeats what the two times already say, and all three must agree: 10:00 to 10:30
    // needs exactly 1,800,000,000. A length of zero is accepted here, unlike in start, because
    // checkpoint writes one for a deadline that has run out.
    if (!startsAt || !endsAt || *endsAt < *startsAt || micros < 0 || micros > kLongest.count() ||
        (*endsAt - *startsAt).count() != micros) {
        throw FormatError(kSocialRecordInvalidDeadline);
    }
    return ProfileAvailabilityDeadline(*startsAt, *endsAt, std::chrono::microseconds(micros));
}

// With a start at 10:00 and 30 minutes, 10:10 leaves 20 minutes and 10:30 leaves none. A time
// before the start also leaves none, so setting the clock back cannot lengthen the period.
std::chrono::microseconds ProfileAvailabilityDeadline::remaining(ProtocolTime now) const {
    if (now < m_startsAt) return std::chrono::microseconds::zero();
    const auto left = m_endsAt - now;
    if (left <= std::chrono::microseconds::zero()) return std::chrono::microseconds::zero();
    return std::min(std::chrono::duration_cast<std::chrono::microseconds>(left), m_maximum);
}

// Moves the start to now and stores only what is left. A 30-minute deadline from 10:00 saved at
// 10:10 becomes 10:10, 10:30 and 1,200,000,000. Once run out, it is stored with start and end both
// at now and length 0, which restore accepts.
Value ProfileAvailabilityDeadline::checkpoint(ProtocolTime now) const {
    const auto left = remaining(now);
    return Value::List{Value(isoTimeText(now)), Value(isoTimeText(now + left)), Value(left.count())};
}

// --- PublicProfilePhotoApproval ---

PublicProfilePhotoApproval::PublicProfilePhotoApproval(std::string photoId, int year, unsigned month, unsigned day)
    : m_photoId(std::move(photoId)), m_year(year), m_month(month), m_day(day) {
    // Checks the member, not the parameter, which has already been moved from. A bad identifier
    // throws FormatError, a date that does not exist, such as 30 February, ArgumentError.
    socialRecordRequireInventoryId(m_photoId);
    if (!std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok()) {
        throw ArgumentError(kSocialRecordInvalidDay);
    }
}

PublicProfilePhotoApproval PublicProfilePhotoApproval::at(ProtocolTime time, std::chrono::minutes zoneOffset,
                                                          std::string photoId) {
    // Adds the offset before cutting to a day, so the date is the one on the local calendar: 23:30
    // UTC with an offset of 60 minutes falls on the next day. Floor also rounds times before 1970
    // down to their own day.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time + zoneOffset)};
    return PublicProfilePhotoApproval(std::move(photoId), static_cast<int>(date.year()),
                                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<PublicProfilePhotoApproval> PublicProfilePhotoApproval::restore(const Value& stored) {
    if (stored.isNull()) return std::nullopt;
    const auto* items = stored.list();
    if (!items || items->size() != 3 || !(*items)[0].isInteger() || *(*items)[0].integer() != 1 ||
        !(*items)[1].isText() || !(*items)[2].isText()) {
        throw FormatError("Unavailable public profile photo choice");
    }
    const std::string& dayText = *(*items)[2].text();
    // Adds a midnight time so that the date-time parser can read a bare date. Writing the parsed
    // day out again must give the identical text, so "2024-2-3" is refused.
    const auto fields = parseIsoDateTimeFields(dayText + "T00:00:00Z");
    if (!fields || socialRecordDayText(fields->year, fields->month, fields->day) != dayText ||
        fields->year < static_cast<int>(std::chrono::year::min()) ||
        fields->year > static_cast<int>(std::chrono::year::max())) {
        throw FormatError(kSocialRecordInvalidDay);
    }
    return PublicProfilePhotoApproval(*(*items)[1].text(), static_cast<int>(fields->year),
                                      static_cast<unsigned>(fields->month), static_cast<unsigned>(fields->day));
}

// Gives the calendar day as midnight UTC. The offset used when the approval was made is not kept,
// so this marks a date and not the moment of approval.
ProtocolTime PublicProfilePhotoApproval::day() const {
    const std::chrono::sys_days days{
        std::chrono::year_month_day(std::chrono::year(m_year), std::chrono::month(m_month), std::chrono::day(m_day))};
    return ProtocolTime(days);
}

std::string PublicProfilePhotoApproval::dayText() const { return socialRecordDayText(m_year, m_month, m_day); }

// The leading 1 is the version that restore demands.
Value PublicProfilePhotoApproval::encode() const { return Value::List{Value(1), Value(m_photoId), Value(dayText())}; }

// --- ProfileThumbnail ---

std::optional<JpegFrameSize> readJpegFrameSize(ByteView bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    std::size_t at = 2;
    while (at < bytes.size()) {
        if (bytes[at] != 0xFF) return std::nullopt;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t marker = bytes[at++];
        // Markers without a segment: the start of image, TEM and the restarts.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        // The end of the image or its data before any frame header.
        if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
        if (at + 2 > bytes.size()) return std::nullopt;
        // The length counts its own two bytes, so less than 2 is impossible, and adding it to the
        // position lands on the next marker. Without the lower limit, a length of 0 would not move
        // past the segment.
        const std::size_t length = socialRecordBigEndian16(bytes, at);
        if (length < 2 || at + length > bytes.size()) return std::nullopt;
        // Frame headers lie in 0xC0 to 0xCF, but three codes in that range are not frames: 0xC4
        // holds Huffman tables, 0xC8 is reserved and 0xCC holds arithmetic coding conditions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Two length bytes, one precision byte, two for the height and two for the width make
            // 7. The height comes first in the file, at offset 3, and the width follows at offset
            // 5.
            if (length < 7) return std::nullopt;
            return JpegFrameSize{static_cast<std::int64_t>(socialRecordBigEndian16(bytes, at + 5)),
                                 static_cast<std::int64_t>(socialRecordBigEndian16(bytes, at + 3))};
        }
        at += length;
    }
    return std::nullopt;
}

// The checks run from cheap to costly: byte count and signature, then the header walk, then the
// digest. Without an expected hash the digest is only computed and kept; with one, it must match
// exactly.
ProfileThumbnail ProfileThumbnail::make(ByteView bytes, std::optional<std::string_view> expectedHash) {
    if (bytes.size() < kSmallest || bytes.size() > kLargest || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        throw FormatError(kSocialRecordInvalidThumbnail);
    }
    const auto size = readJpegFrameSize(bytes);
    if (!size) throw FormatError(kSocialRecordInvalidThumbnail);
    if (size->width > kLargestSide || size->height > kLargestSide) throw FormatError("Oversized profile thumbnail");
    // The thumbnail owns its bytes, so the caller's buffer may go away afterwards, as the decoded
    // photo in LocalSocialProfileRecord::decode does.
    Bytes copy(bytes.begin(), bytes.end());
    std::string hash = hexEncode(crypto::sha256(copy));
    if (expectedHash && *expectedHash != hash) throw FormatError("Profile thumbnail digest mismatch");
    return ProfileThumbnail(std::move(copy), std::move(hash));
}

// --- LocalSocialProfileRecord ---

LocalSocialProfileRecord::LocalSocialProfileRecord(Fields fields) : m_fields(std::move(fields)) {
    // Runs on the stored fields after the move, and for every way of building a record, so no
    // record exists with a malformed owner or token.
    if (!socialRecordIsOwner(m_fields.owner)) throw FormatError("Invalid social profile owner");
    socialRecordRequireInventoryId(m_fields.token);
}

bool LocalSocialProfileRecord::operator==(const LocalSocialProfileRecord& other) const {
    const Fields& a = m_fields;
    const Fields& b = other.m_fields;
    return a.owner == b.owner && a.token == b.token && a.profile == b.profile && a.photo == b.photo &&
           a.deadline == b.deadline && a.ageVisibilityKnown == b.ageVisibilityKnown &&
           a.publicPhotoApproval == b.publicPhotoApproval;
}

std::string LocalSocialProfileRecord::encode(ProtocolTime now) const {
    const SocialProfile& profile = m_fields.profile;
    std::vector<std::int64_t> interestCodes;
    for (const auto interest : profile.interests()) interestCodes.push_back(code(interest));
    // Sorting makes the text independent of the order in which the profile holds its interests:
    // codes 7, 2, 5 are written as 2, 5, 7.
    std::sort(interestCodes.begin(), interestCodes.end());
    Value::List interests;
    for (const auto interestCode : interestCodes) interests.emplace_back(interestCode);

    const auto& symbol = profile.avatar().symbol();
    ValueMap record;
    record.append("version", 1);
    record.append("owner", m_fields.owner);
    record.append("token", m_fields.token);
    record.append("ageVisibility", code(profile.ageVisibility()));
    record.append("avatar", Value::List{Value(code(profile.avatar().color())), symbol ? Value(*symbol) : Value()});
    record.append("about", profile.about());
    record.append("availability", code(profile.availability()));
    record.append("interests", std::move(interests));
    // The order is avatar, about, availability, interests, photo. All five use the same codes, so
    // swapping two would still decode without an error but show a field to the wrong audience.
    record.append("visibility",
                  Value::List{Value(code(profile.avatarVisibility())), Value(code(profile.aboutVisibility())),
                              Value(code(profile.availabilityVisibility())), Value(code(profile.interestsVisibility())),
                              Value(code(profile.photoVisibility()))});
    // The deadline key is written even without a deadline, as null, while the approval and the
    // photo are left out when absent. With a deadline set, the text depends on now, so comparing
    // encoded texts is no test for equal records.
    record.append("deadline", m_fields.deadline ? m_fields.deadline->checkpoint(now) : Value());
    if (m_fields.publicPhotoApproval) record.append("publicPhotoApproval", m_fields.publicPhotoApproval->encode());
    if (m_fields.photo) {
        record.append("photo", ValueMap{{"bytes", base64Encode(m_fields.photo->bytes())}, {"hash", m_fields.photo->hash()}});
    }
    return toJsonText(Value(std::move(record)));
}

LocalSocialProfileRecord LocalSocialProfileRecord::decode(std::string_view text, std::string_view expectedOwner) {
    // Measured before parsing, so oversized text costs no parse.
    if (utf16Length(text) > kLongestText) throw FormatError("Oversized local social profile");
    const Value parsed = parseJson(text);

    const auto* map = parsed.map();
    if (!map) throw FormatError(kSocialRecordInvalid);
    const Value& version = map->get("version");
    const Value& owner = map->get("owner");
    const Value& token = map->get("token");
    const Value& about = map->get("about");
    const Value& avatar = map->get("avatar");
    const Value& visibility = map->get("visibility");
    const Value& interests = map->get("interests");
    // Each type test stands before the access that relies on it, and the lists are dereferenced
    // below only because of these tests. A well-formed record of another owner is refused here as
    // well.
    if (!version.isInteger() || *version.integer() != 1 || !owner.isText() || *owner.text() != expectedOwner ||
        !token.isText() || !about.isText() || !map->get("availability").isInteger() || !avatar.isList() ||
        !visibility.isList() || !interests.isList()) {
        throw FormatError(kSocialRecordInvalid);
    }

    const Value::List& avatarItems = *avatar.list();
    const Value::List& visibilityItems = *visibility.list();
    const Value::List& interestItems = *interests.list();
    bool repeated = false;
    for (std::size_t i = 0; i < interestItems.size() && !repeated; ++i) {
        // Compares each interest with those before it: for 3, 5, 3 the third matches the first and
        // both loops stop.
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = interestItems[i] == interestItems[j];
    }
    if (avatarItems.size() != 2 || visibilityItems.size() != 5 || interestItems.size() > kMostInterests || repeated ||
        sanitizeProfileAbout(*about.text()) != *about.text()) {
        throw FormatError(kSocialRecordChoices);
    }
    const Value& symbol = avatarItems[1];
    // Null stands for an avatar with a color and no symbol.
    if (!symbol.isNull()) {
        if (!symbol.isText()) throw FormatError(kSocialRecordChoices);
        const auto cleaned = cleanSymbol(std::string_view(*symbol.text()));
        if (!cleaned || *cleaned != *symbol.text()) throw FormatError(kSocialRecordChoices);
    }

    std::optional<ProfileThumbnail> photo;
    // A missing photo and a null one both mean no photo. Anything else must be a map with both
    // texts, and the length limit applies before the base64 is decoded.
    if (const Value* stored = map->find("photo"); stored && !stored->isNull()) {
        const auto* photoMap = stored->map();
        const Value* bytes = photoMap ? photoMap->find("bytes") : nullptr;
        const Value* hash = photoMap ? photoMap->find("hash") : nullptr;
        if (!bytes || !hash || !bytes->isText() || !hash->isText() || bytes->text()->size() > kLongestPhotoText) {
            throw FormatError(kSocialRecordInvalidPhoto);
        }
        const auto decoded = decodeCanonicalBase64(*bytes->text());
        if (!decoded) throw FormatError("Noncanonical local profile photo");
        // Passing the stored hash makes the bytes prove themselves against it, so a photo changed
        // without its hash is refused.
        photo = ProfileThumbnail::make(*decoded, std::string_view(*hash->text()));
    }

    // A record without this key is still readable: age is then visible to nobody, and
    // ageVisibilityKnown becomes false below, so the fallback can be told apart from a stored
    // choice. A key that is present but null is refused, because it is not an integer.
    const Value* ageVisibility = map->find("ageVisibility");
    SocialProfileFields fields;
    fields.ageVisibility = ageVisibility ? socialRecordChoice(*ageVisibility, &profileVisibilityFromCode)
                                         : ProfileVisibility::nobody;
    const auto color = socialRecordChoice(avatarItems[0], &profileAvatarColorFromCode);
    fields.avatar = symbol.isNull() ? ComposedProfileAvatar(color)
                                    : ComposedProfileAvatar(color, std::string_view(*symbol.text()));
    fields.about = *about.text();
    fields.availability = socialRecordChoice(map->get("availability"), &profileAvailabilityFromCode);
    std::vector<ProfileInterest> chosen;
    for (const auto& interest : interestItems) chosen.push_back(socialRecordChoice(interest, &profileInterestFromCode));
    fields.interests = std::move(chosen);
    // The indexes follow the order in which encode writes the visibility list.
    fields.avatarVisibility = socialRecordChoice(visibilityItems[0], &profileVisibilityFromCode);
    fields.aboutVisibility = socialRecordChoice(visibilityItems[1], &profileVisibilityFromCode);
    fields.availabilityVisibility = socialRecordChoice(visibilityItems[2], &profileVisibilityFromCode);
    fields.interestsVisibility = socialRecordChoice(visibilityItems[3], &profileVisibilityFromCode);
    fields.photoVisibility = socialRecordChoice(visibilityItems[4], &profileVisibilityFromCode);

    auto deadline = ProfileAvailabilityDeadline::restore(map->get("deadline"));
    auto approval = PublicProfilePhotoApproval::restore(map->get("publicPhotoApproval"));

    return LocalSocialProfileRecord(Fields{*owner.text(), *token.text(), SocialProfile(fields), std::move(photo),
                                           std::move(deadline), ageVisibility != nullptr, std::move(approval)});
}

SocialProfileProjection LocalSocialProfileRecord::project(bool adultPublicPhotoApproved, std::optional<std::int64_t> age,
                                                          ProfileAudience audience, ProtocolTime now,
                                                          ProfileSurface surface, bool hidden, bool restricted) const {
    // No deadline means the availability does not expire. With one, it counts as active only while
    // time remains, so it lapses by itself without the record being changed.
    const bool availabilityActive =
        !m_fields.deadline || m_fields.deadline->remaining(now) != std::chrono::microseconds::zero();
    // The argument order differs from this method's own: the photo approval comes first above and
    // last here. Several neighbours are plain booleans, so the compiler would not notice a swap.
    return m_fields.profile.project(age, audience, availabilityActive, m_fields.photo.has_value(), hidden, restricted,
                                    surface, adultPublicPhotoApproved);
}

}  // namespace ulvox
