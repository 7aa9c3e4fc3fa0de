/*
 * Builds the method-channel implementation on every platform and marks it supported on Android
 * alone, so callers get an object rather than null.
 */
#include "ulvoxen_app/platform/hotspot/hotspot_native_factory.h"

#include "ulvoxen_app/platform/hotspot/method_channel_hotspot_native.h"

namespace ulvox {

std::unique_ptr<HotspotNative> createHotspotNative(FastLanePlatform platform, PlatformChannels& channels) {
    const bool supported = platform == FastLanePlatform::android;
    return std::make_unique<MethodChannelHotspotNative>(MethodChannel(channels, kHotspotChannel), supported, false);
}

}  // namespace ulvox
