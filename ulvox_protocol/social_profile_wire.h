// The compact wire form of a projected social profile: a positional list of
// integers, texts, booleans, nulls and nested lists (version 1), its strict
// reader, and the public announcement that a visible peer profile carries
// under "socialProfile".
//
// The list: [1, avatar, about, availability code, interest codes, photo flag,
// remaining seconds] and, only when there is an age, the age as element 7.
// Readers refuse a list that breaks any rule as a whole and never throw on
// input.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// What a reader makes of a received profile list.
struct ReceivedSocialProfile {
    // None: the sender shows no avatar (an unknown colour code or 0).
    std::optional<ComposedProfileAvatar> avatar;
    std::string about;
    ProfileAvailability availability = ProfileAvailability::none;
    // Declaration order, no repetitions.
    std::vector<ProfileInterest> interests;
    bool photo = false;
    // How long the availability still runs, when the sender said so.
    std::optional<std::chrono::microseconds> remaining;
    std::optional<std::int64_t> age;

    bool operator==(const ReceivedSocialProfile&) const = default;
};

class SocialProfileWire {
public:
    // Longest remaining availability written; longer ones are written as this.
    static constexpr std::int64_t kMaxRemainingSeconds = 86400;
    static constexpr std::int64_t kFormatVersion = 1;

    // The profile list of `projection`, or none when it shows nothing.
    // Throws ArgumentError "Social profile projection surface mismatch" when
    // `surface` is not the projection's, and "Expired local availability" for
    // a remaining time below one microsecond that would be written.
    static std::optional<Value> encode(const SocialProfileProjection& projection,
                                       std::optional<std::chrono::microseconds> remaining, ProfileSurface surface);

    // Reads a list as decoded from the wire, of any shape; none when it is
    // refused. `publicPhotoHints` lets a photo flag count on
    // encryptedPublicProfile.
    static std::optional<ReceivedSocialProfile> read(const Value& value, ProfileSurface surface,
                                                     bool publicPhotoHints = false);
};

// The public social-profile announcement that rides in a visible peer
// profile. A received one is kept in the canonical form that this device
// would send itself.
struct SocialProfileAnnouncement {
    // The list exactly as it is sent under "socialProfile".
    Value socialProfile;
    ReceivedSocialProfile profile;

    // The announcement found under "socialProfile" of a received peer
    // profile, re-projected for a stranger and encoded again; none for
    // anything the reader refuses or that shows nothing.
    static std::optional<SocialProfileAnnouncement> read(const Value& value);
    // The announcement of a local projection made for a stranger on
    // publicAnnouncement, or none when it shows nothing.
    static std::optional<SocialProfileAnnouncement> fromProjection(const SocialProfileProjection& projection,
                                                                   std::optional<std::chrono::microseconds> remaining);

    bool operator==(const SocialProfileAnnouncement&) const = default;
};

}  // namespace ulvox
