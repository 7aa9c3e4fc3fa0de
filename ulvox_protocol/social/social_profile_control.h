// The control of a social-profile pull: a query with a fresh token, and the
// reply that carries the answering side's profile projected for the asker.
//
// Payload: [1, method code, token, profile list or null]; frame: an
// application frame {"type": "profile" or "profilePublic", "payload"}. The
// public profile-photo control shares "profilePublic" with method code 2,
// which this reader never accepts. Readers give nothing for a payload of the
// wrong shape; only an oversized frame is an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The wire carries the code.
enum class SocialProfileMethod { query = 0, reply = 1 };

struct ReceivedSocialProfileControl {
    SocialProfileMethod method = SocialProfileMethod::query;
    std::string token;
    ProfileSurface surface = ProfileSurface::encryptedProfile;
    // Always none for a query; none for a reply whose list was refused.
    std::optional<ReceivedSocialProfile> profile;

    bool operator==(const ReceivedSocialProfileControl&) const = default;
};

class SocialProfileControl {
public:
    static constexpr std::int64_t kFormatVersion = 1;
    static constexpr std::size_t kMaxFrameBytes = 6144;
    static constexpr std::size_t kMinPayloadItems = 4;
    static constexpr std::size_t kMaxPayloadItems = 256;

    // FormatError "Invalid inventory ID" for a token of another form;
    // ArgumentError "A profile pull requires an encrypted surface" for
    // publicAnnouncement.
    SocialProfileControl(SocialProfileMethod method, std::string token, ProfileSurface surface,
                         std::optional<Value> profile);

    // 18 secure random bytes in base64url: 24 characters.
    static std::string newToken();
    static SocialProfileControl query(std::string token, ProfileSurface surface);
    // The projection's own surface; its list as SocialProfileWire writes it,
    // none when it shows nothing.
    static SocialProfileControl reply(std::string token, const SocialProfileProjection& projection,
                                      std::optional<std::chrono::microseconds> remaining);

    SocialProfileMethod method() const { return m_method; }
    const std::string& token() const { return m_token; }
    ProfileSurface surface() const { return m_surface; }
    const std::optional<Value>& profile() const { return m_profile; }

    Value toPayload() const;
    // FormatError "Oversized profile control" above kMaxFrameBytes.
    Bytes encode() const;

    // A frame that came as plain mesh data: only a "profilePublic"
    // application frame reads, on encryptedPublicProfile. FormatError
    // "Oversized profile control" above kMaxFrameBytes; nothing for
    // anything else, including an unreadable frame.
    static std::optional<ReceivedSocialProfileControl> decode(ByteView bytes, bool publicPhotoHints);
    // ArgumentError for publicAnnouncement; otherwise nothing for any
    // payload of the wrong shape or with a malformed token.
    static std::optional<ReceivedSocialProfileControl> readPayload(const Value& payload, ProfileSurface surface,
                                                                   bool publicPhotoHints = false);

private:
    SocialProfileMethod m_method;
    std::string m_token;
    ProfileSurface m_surface;
    std::optional<Value> m_profile;
};

}  // namespace ulvox
