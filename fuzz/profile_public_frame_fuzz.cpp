// Feeds arbitrary bytes to the readers of a "profilePublic" frame as a
// stranger's mesh data brings it (the public photo reader first, then the
// social-profile reader, as the transport tries them), and the payload of a
// contact's "profile" frame to the social-profile reader. Only the
// protocol's own errors may come out; what reads writes back to what reads
// the same.
//
// Input: the first byte's bit 0 sets the public photo hints; the rest is the
// frame.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/social/social_profile_control.h"

namespace {

using ulvox::ProfileSurface;
using ulvox::SocialProfileControl;
using ulvox::fuzz::require;

void checkSocialControl(const ulvox::ReceivedSocialProfileControl& control, bool hints) {
    require(control.token.size() == 24);
    require(control.method == ulvox::SocialProfileMethod::reply || !control.profile);
    // The token and method write back; a query reads back as itself.
    if (control.method == ulvox::SocialProfileMethod::query) {
        const auto written = SocialProfileControl::query(control.token, control.surface);
        require(SocialProfileControl::readPayload(written.toPayload(), control.surface, hints) == control);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool hints = (data[0] & 1) != 0;
    const ulvox::ByteView frame(data + 1, size - 1);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        if (const auto photo = ulvox::PublicProfilePhotoControl::decode(frame)) {
            require(photo->id.size() == 24);
            return;
        }
        if (const auto control = SocialProfileControl::decode(frame, hints)) {
            require(control->surface == ProfileSurface::encryptedPublicProfile);
            checkSocialControl(*control, hints);
        }
    });
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto parsed = ulvox::BinaryCodec::parse(frame);
        const auto map = ulvox::BinaryCodec::decodeMap(parsed.payload);
        if (const auto control =
                SocialProfileControl::readPayload(map.get("payload"), ProfileSurface::encryptedProfile, hints)) {
            checkSocialControl(*control, hints);
        }
    });
    return 0;
}
