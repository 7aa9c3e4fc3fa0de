// AreaPost: a short public message for everyone near its author: a plain
// post, an alert (maybe with a location, maybe an SOS), a mutual-aid post, a
// public voice post, or an author update about one of the author's earlier
// posts. The author's device signs the body inside a public mesh frame; the
// mesh router floods it within its reach, keeps it until its deadline and
// hands it to whoever asks.
//
// AreaPost::parse is the one reader of a post body, used before a post is
// believed anywhere (own publications, received frames, restored records,
// update journals). It checks every field again, also of bodies this device
// wrote, and never looks at the signature, the version or the kind: those are
// the router's. Optional parts that are malformed (voice, aid, update) read as
// absent; everything else refuses the post with a FormatError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_voice_descriptor.h"

namespace ulvox {

// How far a post travels; its hop count is also its wire value of "reach".
enum class AreaReach : std::uint8_t { close, surroundings, zone };

std::int64_t areaReachHops(AreaReach reach);
std::optional<AreaReach> areaReachFromHops(std::int64_t hops);

struct AreaPost {
    static constexpr std::size_t kMaximumTextBytes = 2048;
    static constexpr std::int64_t kMaximumAlertLifetimeMs = 21'600'000;
    static constexpr std::int64_t kMaximumPostLifetimeMs = 10'800'000;
    static constexpr std::int64_t kMaximumVoiceFastReach = 7;

    static constexpr const char* kAidNeedsOriginal = "Aid requires an ordinary original post";
    static constexpr const char* kMinimalAuthor = "Public author must contain minimal public fields";
    static constexpr const char* kInvalidPost = "Invalid public post";
    static constexpr const char* kLocationNeedsAlert = "Location requires an explicit alert";
    static constexpr const char* kInvalidLocation = "Invalid location";

    std::string id;
    PeerProfile author;
    // Exactly as sent; only the length test trims a copy.
    std::string text;
    bool alert = false;
    bool sos = false;
    // An express marker code; never on alerts.
    std::optional<std::int64_t> express;
    std::optional<AreaVoiceDescriptor> voice;
    // 0 for none.
    std::int64_t voiceFastReach = 0;
    std::optional<MutualAid> aid;
    std::optional<SharedLocation> location;
    AreaReach reach = AreaReach::surroundings;
    // When this device first had the post, and after when it is gone.
    ProtocolTime receivedAt;
    ProtocolTime deadline;
    // The location's degrees exactly as sent, so that an update can be told
    // to carry no location at all.
    std::optional<std::pair<double, double>> degrees;
    std::optional<AuthorUpdate> update;

    // The checked post of a body, with the two times copied unchanged.
    // FormatError with one of the messages above, or the profile's own;
    // TypeError for an "id", "lifetimeMs" or "profile" of the wrong type.
    static AreaPost parse(const ValueMap& body, ProtocolTime receivedAt, ProtocolTime deadline);

    // The update posts attached to this post; empty after parsing.
    const std::vector<AreaPost>& updates() const;
    // A copy with `updates` replaced by a copy of the given list.
    AreaPost withUpdates(std::vector<AreaPost> updates) const;
    // Whether an attached update resolved the post or called it a false alarm.
    bool ended() const;
    bool isUpdate() const { return update.has_value(); }

private:
    std::shared_ptr<const std::vector<AreaPost>> m_updates;
};

}  // namespace ulvox
