/*
 * Builds a profile endpoint whose hooks read the side's own fields at each call, then attaches it
 * to the device's social feature. The hooks keep pointers to the side and the device, so both must
 * stay in place for as long as the endpoint may call them.
 */
#include "ulvoxen_app/social/transport/testing/social_profile_side.h"

#include <utility>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

void SocialProfileSide::attach(transport::TransportService& device, VirtualTimerFactory& clock) {
    // The deleter does nothing, because the caller owns the clock and must keep it alive beyond
    // the endpoint.
    const std::shared_ptr<TimerFactory> timerFactory(&clock, [](TimerFactory*) {});
    transport::TransportService* owner = &device;
    const auto now = [owner] { return owner->now(); };
    const auto source = [this](const ProfilePhotoLink&) -> std::optional<ProfilePhotoSource> {
        if (!photo) return std::nullopt;
        return ProfilePhotoSource{*photo, [] { return true; }};
    };
    SocialProfileEndpoint::Hooks hooks;
    hooks.enabled = [this] { return enabled; };
    hooks.source = [this](ProfileAudience, ProfileSurface surface) -> std::optional<SocialProfileSource> {
        asked.push_back(surface);
        SocialProfileProjection projection;
        projection.surface = surface;
        projection.visible = true;
        projection.about = surface == ProfileSurface::encryptedProfile ? "Near the river" : "Somewhere";
        return SocialProfileSource(projection, [] { return true; });
    };
    hooks.photos =
        std::make_shared<ProfilePhotoNetwork>(ProfilePhotoNetwork::Hooks{now, source, {}, source, timerFactory});
    hooks.publicPhotoScope = [this] { return publicScope; };
    hooks.viewerPermitted = [this] { return permitted; };
    hooks.now = now;
    hooks.timers = timerFactory;
    endpoint = SocialProfileEndpoint::create(std::move(hooks));
    // social() throws when the device has no social feature, so that must be attached to the
    // service first.
    detach = social(device).profile().attach(endpoint);
}

}  // namespace ulvox::test
