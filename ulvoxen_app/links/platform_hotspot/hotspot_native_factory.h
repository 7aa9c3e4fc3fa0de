// Picks the hotspot service of the platform this process runs on.
#pragma once

#include <memory>

#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"

namespace ulvox {

class PlatformChannels;

// Android's shell hosts and joins, answering a join with a local proxy;
// Windows joins through its own WLAN worker and never hosts.
// Everywhere else the shell offers no hotspot (macOS and Linux cannot host a
// network for an application), so the service is made unsupported there.
std::unique_ptr<HotspotNative> createHotspotNative(FastLanePlatform platform, PlatformChannels& channels);

}  // namespace ulvox
