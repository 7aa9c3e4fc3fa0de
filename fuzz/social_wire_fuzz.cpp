// Feeds arbitrary values to the readers of the social wire: the compact
// social-profile list on each surface, the public announcement a visible
// profile carries, the profile-photo descriptor and controls, and the
// wave-photo messages that wrap them.
//
// Input: the first byte picks the surface (its two lowest bits, modulo 3)
// and whether public photo hints count (bit 2); the rest is a canonical CBOR value, read
// by every reader. Only the protocol's own errors may come out. What reads
// writes back to what reads the same, and an announcement read once is in
// the form this device would send.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_protocol/wave_wire.h"

namespace {

using ulvox::ProfilePhotoControl;
using ulvox::ProfilePhotoMethod;
using ulvox::ProfileSurface;
using ulvox::ReceivedProfilePhotoControl;
using ulvox::ReceivedSocialProfile;
using ulvox::SocialProfileWire;
using ulvox::Value;
using ulvox::fuzz::refuseOnlyWithOwnErrors;
using ulvox::fuzz::require;

// The projection that shows exactly what was received.
ulvox::SocialProfileProjection projectionOf(const ReceivedSocialProfile& profile, ProfileSurface surface) {
    ulvox::SocialProfileProjection projection;
    projection.surface = surface;
    projection.visible = true;
    projection.avatar = profile.avatar;
    projection.about = profile.about;
    projection.availability = profile.availability;
    projection.interests = profile.interests;
    projection.photo = profile.photo;
    projection.age = profile.age;
    return projection;
}

bool showsNothing(const ReceivedSocialProfile& profile) {
    return profile.avatar == ulvox::ComposedProfileAvatar::defaultAvatar() && profile.about.empty() &&
           profile.availability == ulvox::ProfileAvailability::none && profile.interests.empty() && !profile.photo &&
           !profile.age;
}

void readSocialProfile(const Value& value, ProfileSurface surface, bool hints) {
    const auto profile = SocialProfileWire::read(value, surface, hints);
    if (!profile) return;
    require(!profile->remaining || profile->availability != ulvox::ProfileAvailability::none);
    const auto written = SocialProfileWire::encode(projectionOf(*profile, surface), profile->remaining, surface);
    if (!written) {
        require(showsNothing(*profile));
        return;
    }
    require(SocialProfileWire::read(*written, surface, hints) == profile);
}

void readAnnouncement(const Value& value) {
    const auto announcement = ulvox::SocialProfileAnnouncement::read(value);
    if (!announcement) return;
    require(ulvox::SocialProfileAnnouncement::read(announcement->socialProfile) == announcement);
}

ProfilePhotoControl controlOf(const ReceivedProfilePhotoControl& received) {
    switch (received.method) {
        case ProfilePhotoMethod::query: return ProfilePhotoControl::query(received.id);
        case ProfilePhotoMethod::offer: return ProfilePhotoControl::offer(received.id, *received.descriptor);
        case ProfilePhotoMethod::request: return ProfilePhotoControl::request(received.id, *received.wanted);
        case ProfilePhotoMethod::block:
            return ProfilePhotoControl::block(received.id, received.blockDigest, received.blockOffset,
                                              received.blockBytes);
        case ProfilePhotoMethod::absent: break;
    }
    return ProfilePhotoControl::absent(received.id);
}

// The reader's result, or none when it refused with the protocol's own error.
template <typename Read>
auto readOrNone(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void readPhotoControls(const Value& value) {
    // The writers below must take whatever the readers accepted.
    const auto descriptor = readOrNone([&] { return ulvox::ProfilePhotoDescriptor::read(value); });
    if (descriptor && *descriptor) {
        require(ulvox::ProfilePhotoDescriptor::read((*descriptor)->toPayload()) == *descriptor);
    }
    const auto control = readOrNone([&] { return ProfilePhotoControl::readPayload(value); });
    if (control && *control) {
        const auto written = controlOf(**control);
        require(ProfilePhotoControl::readPayload(written.toPayload()) == *control);
        refuseOnlyWithOwnErrors([&] { (void)written.encode(); });
    }
    if (const auto photo = readOrNone([&] { return ulvox::WavePhotoWire::read(value); })) {
        const Value written = photo->method == ulvox::WavePhotoMethod::presence
                                  ? ulvox::WavePhotoWire::presence(photo->presence)
                                  : ulvox::WavePhotoWire::control(controlOf(*photo->control));
        require(ulvox::WavePhotoWire::read(written) == *photo);
    }
    if (const auto band = readOrNone([&] { return ulvox::WavePolicy::read(value); })) {
        require(ulvox::WavePolicy::read(ulvox::WavePolicy::encode(*band)) == *band);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Value value;
    try {
        value = ulvox::CanonicalCbor::decode(ulvox::ByteView(data + 1, size - 1));
    } catch (const ulvox::Error&) {
        return 0;
    }
    constexpr ProfileSurface kSurfaces[] = {ProfileSurface::encryptedProfile, ProfileSurface::encryptedPublicProfile,
                                            ProfileSurface::publicAnnouncement};
    readSocialProfile(value, kSurfaces[(data[0] & 3) % 3], (data[0] & 4) != 0);
    readAnnouncement(value);
    readPhotoControls(value);
    return 0;
}
