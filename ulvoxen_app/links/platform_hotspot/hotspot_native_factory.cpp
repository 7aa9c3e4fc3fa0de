/*
 * Builds the hotspot service for a platform: one with its own WLAN worker on Windows, otherwise
 * one that talks through a method channel and is marked supported on Android alone.
 */
#include "ulvoxen_app/links/platform_hotspot/hotspot_native_factory.h"

#include <QCoroTask>

#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_native.h"
#include "ulvoxen_app/links/windows_wlan/windows_wlan_worker.h"

namespace ulvox {

std::unique_ptr<HotspotNative> createHotspotNative(FastLanePlatform platform, PlatformChannels& channels) {
    if (platform == FastLanePlatform::windows) {
        // The service receives a function that spawns the worker, not a running worker.
        return std::make_unique<WindowsHotspotNative>([] { return WindowsWlanWorker::spawn(); });
    }
    const bool supported = platform == FastLanePlatform::android;
    return std::make_unique<MethodChannelHotspotNative>(MethodChannel(channels, kHotspotChannel), supported, false);
}

}  // namespace ulvox
