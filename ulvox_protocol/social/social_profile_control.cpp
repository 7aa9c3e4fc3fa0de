/*
 * Builds, frames and reads the two controls of a profile exchange, a query and its reply, which
 * carry a token and a surface. query() and reply() both go through the constructor, which enforces
 * the token and surface rules; encode() wraps the payload list in a typed map and a binary frame.
 * decode() undoes that framing and leaves the list to readPayload(), which can also be given a
 * payload directly. On the reading side, input that is not such a control gives an empty result
 * rather than an exception.
 */
#include "ulvox_protocol/social/social_profile_control.h"

#include <span>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

constexpr const char* kOversizedProfileControl = "Oversized profile control";
constexpr const char* kEncryptedSurfaceRequired = "A profile pull requires an encrypted surface";

// Packing a list of one token serves as its format check; the packed bytes are not used.
void checkProfileToken(const std::string& token) { (void)InventoryIds::pack(std::span<const std::string>(&token, 1)); }

}  // namespace

SocialProfileControl::SocialProfileControl(SocialProfileMethod method, std::string token, ProfileSurface surface,
                                           std::optional<Value> profile)
    : m_method(method), m_token(std::move(token)), m_surface(surface), m_profile(std::move(profile)) {
    // Must look at the member: the parameter has been moved from by now.
    checkProfileToken(m_token);
    if (m_surface == ProfileSurface::publicAnnouncement) throw ArgumentError(kEncryptedSurfaceRequired);
    // A query has no profile, so one passed in is dropped and toPayload() writes null in its
    // place.
    if (m_method == SocialProfileMethod::query) m_profile.reset();
}

// The qualified name reaches the namespace function; a plain newToken() would find this member and
// call itself without end.
std::string SocialProfileControl::newToken() { return ulvox::newToken(); }

SocialProfileControl SocialProfileControl::query(std::string token, ProfileSurface surface) {
    return {SocialProfileMethod::query, std::move(token), surface, std::nullopt};
}

SocialProfileControl SocialProfileControl::reply(std::string token, const SocialProfileProjection& projection,
                                                 std::optional<std::chrono::microseconds> remaining) {
    // The constructor has the same test, but its arguments are evaluated first, so without this
    // line the projection would be encoded before being refused.
    if (projection.surface == ProfileSurface::publicAnnouncement) throw ArgumentError(kEncryptedSurfaceRequired);
    return {SocialProfileMethod::reply, std::move(token), projection.surface,
            SocialProfileWire::encode(projection, remaining, projection.surface)};
}

Value SocialProfileControl::toPayload() const {
    return Value(Value::List{Value(kFormatVersion), Value(static_cast<std::int64_t>(m_method)), Value(m_token),
                             m_profile ? *m_profile : Value()});
}

Bytes SocialProfileControl::encode() const {
    // The surface travels just as this type name; the payload itself does not hold it. decode()
    // accepts "profilePublic" and gives an empty result for "profile".
    const ValueMap map{{"type", m_surface == ProfileSurface::encryptedPublicProfile ? "profilePublic" : "profile"},
                       {"payload", toPayload()}};
    Bytes payload;
    try {
        payload = BinaryCodec::encodeMap(map);
    } catch (const FormatError&) {
        // Only size makes a control unencodable.
        throw FormatError(kOversizedProfileControl);
    }
    // The limit applies to the whole frame, so the header counts too and the map may take at most
    // kMaxFrameBytes minus kHeaderSize.
    if (payload.size() + BinaryCodec::kHeaderSize > kMaxFrameBytes) throw FormatError(kOversizedProfileControl);
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, payload);
}

std::optional<ReceivedSocialProfileControl> SocialProfileControl::decode(ByteView bytes, bool publicPhotoHints) {
    ParsedFrame frame;
    try {
        frame = BinaryCodec::parse(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    // Tested after the frame type, so a large frame of another type is passed over quietly while
    // an oversized application frame raises an error.
    if (bytes.size() > kMaxFrameBytes) throw FormatError(kOversizedProfileControl);
    ValueMap map;
    try {
        map = BinaryCodec::decodeMap(frame.payload);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    const Value* type = map.find("type");
    const Value* payload = map.find("payload");
    if (!type || !payload) return std::nullopt;
    const auto* name = type->text();
    if (!name || *name != "profilePublic") return std::nullopt;
    return readPayload(*payload, ProfileSurface::encryptedPublicProfile, publicPhotoHints);
}

std::optional<ReceivedSocialProfileControl> SocialProfileControl::readPayload(const Value& payload,
                                                                              ProfileSurface surface,
                                                                              bool publicPhotoHints) {
    // The surface comes from the caller, not from the received data, so a wrong one is an argument
    // error and not an empty result.
    if (surface == ProfileSurface::publicAnnouncement) throw ArgumentError(kEncryptedSurfaceRequired);
    const auto* items = payload.list();
    if (!items || items->size() < kMinPayloadItems || items->size() > kMaxPayloadItems) return std::nullopt;
    const auto* version = (*items)[0].integer();
    const auto* code = (*items)[1].integer();
    const auto* token = (*items)[2].text();
    if (!version || *version != kFormatVersion || !code || !token) return std::nullopt;
    // Other codes are turned away before the cast below, which therefore yields one of the two
    // known methods.
    if (*code != static_cast<std::int64_t>(SocialProfileMethod::query) &&
        *code != static_cast<std::int64_t>(SocialProfileMethod::reply)) {
        return std::nullopt;
    }
    // Uses the test that answers false rather than the packing used for our own tokens, so a
    // malformed received token gives an empty result.
    if (!InventoryIds::isValid(*token)) return std::nullopt;
    ReceivedSocialProfileControl control;
    control.method = static_cast<SocialProfileMethod>(*code);
    control.token = *token;
    control.surface = surface;
    const Value& body = (*items)[3];
    if (control.method == SocialProfileMethod::query) {
        // A query must have null as its body, matching what toPayload() writes; anything else
        // makes the whole control invalid.
        if (!body.isNull()) return std::nullopt;
        return control;
    }
    control.profile = SocialProfileWire::read(body, surface, publicPhotoHints);
    return control;
}

}  // namespace ulvox
