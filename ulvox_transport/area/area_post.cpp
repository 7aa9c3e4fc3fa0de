/*
 * Turns a decoded post body into a checked AreaPost and answers questions about the updates
 * attached to one. Parsing stops at the first broken rule, so the order of the checks decides
 * which message a body with several faults gets. It tests rules between raw keys first, then
 * author, text, reach and lifetime, then the location. Voice, aid and update are read last by
 * their own tryParse and may come back empty without refusing the post. Attached updates sit
 * behind a shared pointer to a constant list.
 */
#include "ulvox_transport/area/area_post.h"

#include <cmath>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

// A key counts as present when it holds anything but null.
bool areaPostHas(const ValueMap& body, std::string_view key) {
    const auto* value = body.find(key);
    return value != nullptr && !value->isNull();
}

// With the sizes equal and each listed key present, no extra key can hide in the map, as long as
// the listed keys are distinct.
bool areaPostExactKeys(const ValueMap& map, std::initializer_list<std::string_view> keys) {
    if (map.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!map.contains(key)) return false;
    }
    return true;
}

// Integers are taken beside reals, so a latitude sent as 52 reads the same as 52.0.
std::optional<double> areaPostDegrees(const Value& value) {
    if (const auto* integer = value.integer()) return static_cast<double>(*integer);
    if (const auto* real = value.real()) return *real;
    return std::nullopt;
}

}  // namespace

// The return after the switch is reached only by a value that is none of the enumerators, and
// treats it as surroundings.
std::int64_t areaReachHops(AreaReach reach) {
    switch (reach) {
        case AreaReach::close:
            return 1;
        case AreaReach::surroundings:
            return 3;
        case AreaReach::zone:
            return 7;
    }
    return 3;
}

// The inverse of areaReachHops for its three values; 2, for example, gives none, and parse refuses
// such a post.
std::optional<AreaReach> areaReachFromHops(std::int64_t hops) {
    switch (hops) {
        case 1:
            return AreaReach::close;
        case 3:
            return AreaReach::surroundings;
        case 7:
            return AreaReach::zone;
        default:
            return std::nullopt;
    }
}

AreaPost AreaPost::parse(const ValueMap& body, ProtocolTime receivedAt, ProtocolTime deadline) {
    // Only a true alert matters for the aid rule; a missing alert or one of another type is
    // refused further down.
    const bool alertTrue = body.get("alert").isTrue();
    const bool hasUpdate = areaPostHas(body, "update");
    const bool hasLocation = areaPostHas(body, "location");
    const bool hasAid = areaPostHas(body, "aid");
    // On the raw keys: a malformed aid map still counts.
    if (hasAid && (alertTrue || hasUpdate || hasLocation)) throw FormatError(kAidNeedsOriginal);

    const auto* profile = body.get("profile").map();
    const auto* identity = profile == nullptr ? nullptr : profile->get("identity").map();
    // An additional profile or identity key refuses the post instead of being ignored.
    if (profile == nullptr || !areaPostExactKeys(*profile, {"id", "name", "identity"}) || identity == nullptr ||
        !areaPostExactKeys(*identity, {"signing", "recipient"})) {
        throw FormatError(kMinimalAuthor);
    }

    const auto* text = body.get("text").text();
    const auto* alert = body.get("alert").boolean();
    const auto* reach = body.get("reach").integer();
    if (text == nullptr || isBlankText(*text) || text->size() > kMaximumTextBytes || alert == nullptr) {
        throw FormatError(kInvalidPost);
    }
    const bool sos = body.get("sos").isTrue();
    // An SOS must also be an alert, and an alert must have reach 7, so an alert with reach 3 fails
    // although 3 is valid for other posts. The null test has to stand before the reads of *reach.
    if ((sos && !*alert) || reach == nullptr || !areaReachFromHops(*reach) || (*alert && *reach != 7)) {
        throw FormatError(kInvalidPost);
    }

    const auto* lifetime = body.get("lifetimeMs").integer();
    if (lifetime == nullptr) throw TypeError("Public post lifetime is not an integer");
    // Alerts may last 6 hours and other posts 3. The lifetime is checked but not stored: the
    // post's deadline is the caller's.
    if (*lifetime > (*alert ? kMaximumAlertLifetimeMs : kMaximumPostLifetimeMs)) throw FormatError(kInvalidPost);

    AreaPost post;
    if (hasLocation) {
        const auto* map = body.get("location").map();
        if (!*alert || map == nullptr) throw FormatError(kLocationNeedsAlert);
        const auto latitude = areaPostDegrees(map->get("latitude"));
        const auto longitude = areaPostDegrees(map->get("longitude"));
        if (!latitude || !longitude) throw FormatError(kLocationNeedsAlert);
        // The finite test is needed because comparisons with NaN are false, so NaN would slip
        // through the range tests. Exactly 90 and 180 are accepted.
        if (!std::isfinite(*latitude) || !std::isfinite(*longitude) || std::fabs(*latitude) > 90 ||
            std::fabs(*longitude) > 180) {
            throw FormatError(kInvalidLocation);
        }
        // The pair keeps the degrees as sent, while the integer form below is rounded to 1e-7
        // degree: 52.5 becomes 525000000.
        post.degrees = std::pair{*latitude, *longitude};
        // The shortest decimal text of a real reads back as the same real, so
        // rounding the real itself is what reading that text would give.
        SharedLocation fromDegrees(std::llround(*latitude * 10'000'000), std::llround(*longitude * 10'000'000));
        const auto stated = SharedLocation::tryParse(Value(*map));
        // The degrees decide where the point is; the integer form only adds
        // accuracy and fix age when it names the same point.
        if (stated && stated->latitudeE7() == fromDegrees.latitudeE7() &&
            stated->longitudeE7() == fromDegrees.longitudeE7()) {
            post.location = *stated;
        } else {
            post.location = fromDegrees;
        }
    }

    const auto* id = body.get("id").text();
    if (id == nullptr) throw TypeError("Public post id is not a text");
    for (const auto& [key, value] : *profile) {
        if (!key.isText()) throw TypeError("Public author keys are not texts");
    }
    post.author = PeerProfile::fromJson(*profile);
    post.id = *id;
    post.text = *text;
    post.alert = *alert;
    post.sos = sos;
    // On an alert the marker is dropped, not refused.
    if (const auto* express = body.get("express").integer(); express != nullptr && !*alert) post.express = *express;
    // Voice is read only for a non-alert post of reach 1 without aid or update. The flags come
    // from the raw keys, so even a malformed update rules it out.
    if (!*alert && *reach == 1 && !hasAid && !hasUpdate) post.voice = AreaVoiceDescriptor::tryParse(body.get("areaVoice"));
    if (const auto* fast = body.get("voiceFastReach").integer(); fast != nullptr && *fast >= 1 &&
                                                                  *fast <= kMaximumVoiceFastReach) {
        post.voiceFastReach = *fast;
    }
    post.aid = MutualAid::tryParse(body.get("aid"));
    post.update = AuthorUpdate::tryParse(body.get("update"));
    // The optional holds a value here, since a reach that maps to none was refused above.
    post.reach = *areaReachFromHops(*reach);
    post.receivedAt = receivedAt;
    post.deadline = deadline;
    return post;
}

// The static empty list gives the returned reference something that outlives the call when no list
// is attached.
const std::vector<AreaPost>& AreaPost::updates() const {
    static const std::vector<AreaPost> none;
    return m_updates ? *m_updates : none;
}

// Copies of the result share one constant list; this post keeps its own.
AreaPost AreaPost::withUpdates(std::vector<AreaPost> updates) const {
    AreaPost copy = *this;
    copy.m_updates = std::make_shared<const std::vector<AreaPost>>(std::move(updates));
    return copy;
}

// One closing update is enough wherever it stands in the list; info updates leave the post open.
bool AreaPost::ended() const {
    for (const auto& post : updates()) {
        if (post.update && post.update->status != AuthorUpdateStatus::info) return true;
    }
    return false;
}

}  // namespace ulvox
