// The link a social-profile pull runs over, as the transport service hands
// it out: one peer, one surface (a contact's secure session, or a stranger
// over the mesh), the state it was made under, a latching current check and
// a send hook.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

// The state under which the transport made a link (endpoint, revisions,
// session or key generation, discovery identity), written out field by
// field: two links with equal audiences belong to the same exchange.
struct SocialProfileAudience {
    std::vector<std::string> fields;

    bool operator==(const SocialProfileAudience&) const = default;
};

struct SocialProfileLink {
    using Send = std::function<QCoro::Task<void>(SocialProfileControl control, std::function<bool()> stillWanted)>;

    std::string deviceId;
    ProfileSurface surface = ProfileSurface::encryptedProfile;
    SocialProfileAudience audience;
    std::function<bool()> current;
    // Fails with SocialProfileRequestCancelled when the link or stillWanted
    // no longer holds, before or after its own waits.
    Send send;
};

}  // namespace ulvox
