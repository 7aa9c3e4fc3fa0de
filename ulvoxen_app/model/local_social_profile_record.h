// The user's own social profile as one versioned JSON record kept on this
// device: the profile, its photo thumbnail, the deadline of a timed
// availability and the day's approval of showing the photo publicly. The
// social profile service keeps it in the feature store under
// "social_profile_v1:" + owner, record "local".
//
// The record is a value. Every read re-validates every field, also of text
// this device wrote itself: decode and restore throw FormatError with a
// fixed message and never give a partial record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// A timed availability: a duration anchored at startsAt. Stored as a
// checkpoint of the moment of the last save, so a restored deadline keeps
// the duration then remaining; a clock set back before that moment ends it.
class ProfileAvailabilityDeadline {
public:
    static constexpr std::chrono::microseconds kLongest = std::chrono::hours(24);

    // ArgumentError "Invalid availability duration" for a duration of 0 or
    // less or above 24 hours.
    static ProfileAvailabilityDeadline start(ProtocolTime now, std::chrono::microseconds duration);
    // None for null. FormatError "Invalid availability checkpoint" unless a
    // list [text, text, integer]; "Invalid availability deadline" unless both
    // texts are UTC times, the second not before the first, and the integer
    // their exact distance in microseconds, from 0 to 24 hours.
    static std::optional<ProfileAvailabilityDeadline> restore(const Value& stored);

    ProtocolTime startsAt() const { return m_startsAt; }
    ProtocolTime endsAt() const { return m_endsAt; }
    std::chrono::microseconds maximum() const { return m_maximum; }

    // Zero before startsAt and from endsAt on; else endsAt - now, at most
    // maximum.
    std::chrono::microseconds remaining(ProtocolTime now) const;
    // [now, now + remaining, remaining in microseconds].
    Value checkpoint(ProtocolTime now) const;

    bool operator==(const ProfileAvailabilityDeadline&) const = default;

private:
    ProfileAvailabilityDeadline(ProtocolTime startsAt, ProtocolTime endsAt, std::chrono::microseconds maximum)
        : m_startsAt(startsAt), m_endsAt(endsAt), m_maximum(maximum) {}

    ProtocolTime m_startsAt;
    ProtocolTime m_endsAt;
    std::chrono::microseconds m_maximum;
};

// Today's approval of showing one photo publicly.
class PublicProfilePhotoApproval {
public:
    // FormatError "Invalid inventory ID" for a photo id of another form.
    PublicProfilePhotoApproval(std::string photoId, int year, unsigned month, unsigned day);
    // The calendar day that `time` has in a zone `zoneOffset` from UTC.
    static PublicProfilePhotoApproval at(ProtocolTime time, std::chrono::minutes zoneOffset, std::string photoId);

    // None for null. FormatError "Unavailable public profile photo choice"
    // unless a list [1, text, text]; "Invalid public profile photo choice
    // day" unless the day is an existing date written YYYY-MM-DD.
    static std::optional<PublicProfilePhotoApproval> restore(const Value& stored);

    const std::string& photoId() const { return m_photoId; }
    // The day as a UTC midnight.
    ProtocolTime day() const;
    // "YYYY-MM-DD".
    std::string dayText() const;
    // [1, photo id, day text].
    Value encode() const;

    bool operator==(const PublicProfilePhotoApproval&) const = default;

private:
    std::string m_photoId;
    int m_year;
    unsigned m_month;
    unsigned m_day;
};

// The profile photo: a JPEG of 12 to 262144 bytes, at most 448 pixels wide
// and high, with its SHA-256.
class ProfileThumbnail {
public:
    static constexpr std::size_t kSmallest = 12;
    static constexpr std::size_t kLargest = 262144;
    static constexpr std::int64_t kLargestSide = 448;

    // FormatError "Invalid profile thumbnail" for a size out of range, bytes
    // that do not start as a JPEG or whose size cannot be read; "Oversized
    // profile thumbnail" above 448 pixels; "Profile thumbnail digest
    // mismatch" when the digest differs from `expectedHash`.
    static ProfileThumbnail make(ByteView bytes, std::optional<std::string_view> expectedHash = std::nullopt);

    const Bytes& bytes() const { return m_bytes; }
    // Lower-case hexadecimal SHA-256 of the bytes.
    const std::string& hash() const { return m_hash; }

    bool operator==(const ProfileThumbnail&) const = default;

private:
    ProfileThumbnail(Bytes bytes, std::string hash) : m_bytes(std::move(bytes)), m_hash(std::move(hash)) {}

    Bytes m_bytes;
    std::string m_hash;
};

// The width and height a JPEG's frame header declares; none when the bytes
// hold no frame header before the image data. Reads only marker headers.
struct JpegFrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
std::optional<JpegFrameSize> readJpegFrameSize(ByteView bytes);

class LocalSocialProfileRecord {
public:
    static constexpr std::size_t kLongestText = 415064;
    static constexpr std::size_t kLongestPhotoText = 349528;
    static constexpr std::size_t kMostInterests = 11;
    static constexpr const char* kNamespacePrefix = "social_profile_v1:";
    static constexpr const char* kRecordId = "local";

    struct Fields {
        std::string owner;
        std::string token;
        SocialProfile profile;
        std::optional<ProfileThumbnail> photo;
        std::optional<ProfileAvailabilityDeadline> deadline;
        bool ageVisibilityKnown = true;
        std::optional<PublicProfilePhotoApproval> publicPhotoApproval;
    };

    // FormatError "Invalid social profile owner" unless the owner is 64
    // lower-case hexadecimal digits; "Invalid inventory ID" for a token of
    // another form.
    explicit LocalSocialProfileRecord(Fields fields);

    // The stored JSON text, the deadline written as a checkpoint at `now`.
    std::string encode(ProtocolTime now) const;
    // The record of a stored text; FormatError as listed in the source.
    static LocalSocialProfileRecord decode(std::string_view text, std::string_view expectedOwner);

    // What `audience` may see: the availability counts as active without a
    // deadline or while it has time left; the photo as present when there is
    // one.
    SocialProfileProjection project(bool adultPublicPhotoApproved, std::optional<std::int64_t> age,
                                    ProfileAudience audience, ProtocolTime now, ProfileSurface surface, bool hidden,
                                    bool restricted) const;

    const std::string& owner() const { return m_fields.owner; }
    const std::string& token() const { return m_fields.token; }
    const SocialProfile& profile() const { return m_fields.profile; }
    const std::optional<ProfileThumbnail>& photo() const { return m_fields.photo; }
    const std::optional<ProfileAvailabilityDeadline>& deadline() const { return m_fields.deadline; }
    // False when the stored record predated the age visibility: the service
    // then chooses one and writes the record again.
    bool ageVisibilityKnown() const { return m_fields.ageVisibilityKnown; }
    const std::optional<PublicProfilePhotoApproval>& publicPhotoApproval() const {
        return m_fields.publicPhotoApproval;
    }
    const Fields& fields() const { return m_fields; }

    bool operator==(const LocalSocialProfileRecord& other) const;

private:
    Fields m_fields;
};

}  // namespace ulvox
