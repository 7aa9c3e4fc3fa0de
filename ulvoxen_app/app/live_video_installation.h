// Live video in the application: the surface's transport port over the
// transport service, the platform's WebRTC adapter and video renderer, and
// the feature's registration on the transport.
#pragma once

#include <functional>
#include <memory>

#include "ulvoxen_app/live_video/contact_live_video_port.h"
#include "ulvoxen_app/live_video/live_video_surface_transport.h"

namespace ulvox {

class AppServices;
class LiveVideoSurface;
class TimerFactory;

namespace transport {
class TransportService;
}  // namespace transport

// The port the live video surface uses, over the registered transport
// service; the renderer factory may give none (no video display here).
std::shared_ptr<LiveVideoSurfaceTransport> liveVideoSurfaceTransport(
    AppServices& services, std::function<std::unique_ptr<LocalVideoRenderer>()> renderers = {});

// A surface for the live video screen, or none without a transport service
// or an audio recording service; its watches show video through `renderers`.
std::shared_ptr<LiveVideoSurface> makeLiveVideoSurface(
    AppServices& services, TimerFactory& timers, std::function<std::unique_ptr<LocalVideoRenderer>()> renderers = {});

// What a conversation asks of the private live video registered on
// `service`; it holds the service weakly and answers false once it went.
std::shared_ptr<ContactLiveVideoPort> bindContactLiveVideo(const std::shared_ptr<transport::TransportService>& service);

// Registers the live video screen's port: its surfaces show received video
// through the desktop's WebRTC renderer.
void registerLiveVideoScreen(AppServices& services);

// Registers live video on the transport: the private, group and public
// videos, and the feature whose suspend and close steps reach the surface
// registered in `services` while a live video screen is open.
void registerLiveVideoFeature(AppServices& services);

}  // namespace ulvox
