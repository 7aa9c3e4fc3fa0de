// What the own profile's preview shows: the draft projected for everyone
// nearby (a stranger on the encrypted public profile) or for a contact (a
// consented contact on the encrypted profile, a chosen verified one when
// contacts are restricted), with the availability gone once its deadline
// has passed on the protocol clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/model/local_social_profile_record.h"

namespace ulvox {

struct SocialPreviewInput {
    SocialProfile profile;
    std::optional<std::int64_t> age;
    bool contactsView = false;
    bool restricted = false;
    std::optional<ProfileAvailabilityDeadline> deadline;
    ProtocolTime now{};
    bool hasPhoto = false;
    // The user is not discoverable.
    bool hidden = false;
    bool adultPublicPhotoApproved = false;
};

SocialProfileProjection socialPreviewProjection(const SocialPreviewInput& input);

// How long until the preview must drop the availability: the deadline's
// remaining time when positive, else none (no timer).
std::optional<std::chrono::microseconds> socialPreviewExpiry(const std::optional<ProfileAvailabilityDeadline>& deadline,
                                                             ProtocolTime now);

}  // namespace ulvox
