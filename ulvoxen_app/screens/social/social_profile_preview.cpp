#include "ulvoxen_app/screens/social/social_profile_preview.h"

namespace ulvox {

SocialProfileProjection socialPreviewProjection(const SocialPreviewInput& input) {
    const ProfileAudience audience = !input.contactsView ? ProfileAudience::stranger
                                     : input.restricted  ? ProfileAudience::chosenVerifiedContact
                                                         : ProfileAudience::consentedContact;
    const ProfileSurface surface =
        input.contactsView ? ProfileSurface::encryptedProfile : ProfileSurface::encryptedPublicProfile;
    const bool availabilityActive =
        !input.deadline || input.deadline->remaining(input.now) != std::chrono::microseconds::zero();
    return input.profile.project(input.age, audience, availabilityActive, input.hasPhoto, input.hidden,
                                 input.restricted, surface, input.adultPublicPhotoApproved);
}

std::optional<std::chrono::microseconds> socialPreviewExpiry(const std::optional<ProfileAvailabilityDeadline>& deadline,
                                                             ProtocolTime now) {
    if (!deadline) return std::nullopt;
    const auto remaining = deadline->remaining(now);
    if (remaining <= std::chrono::microseconds::zero()) return std::nullopt;
    return remaining;
}

}  // namespace ulvox
