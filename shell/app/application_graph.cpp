/*
 * Fills the platform description of the service graph with this shell's collaborators and returns
 * the callable with which the bootstrap builds each graph. The description is made once, when
 * applicationServiceGraph is called, so later changes to the caller's struct have no effect. Some
 * entries are finished objects shared by every graph, others are functions run for a particular
 * graph's registry or transport. The callable itself only passes its arguments on to the one
 * shared builder.
 */
#include "shell/app/application_graph.h"

#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/service_graph.h"
#include "ulvoxen_app/screens/graph/screen_rows.h"
#include "ulvoxen_app/screens/lock/lock_surface_controller.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"
#include "ulvoxen_app/platform/media_players/qt_media_players.h"
#include "ulvoxen_app/platform/dnssd/avahi_broadcaster.h"
#include "ulvoxen_app/platform/dnssd/avahi_browser.h"
#include "ulvoxen_app/platform/upower/upower_battery_facility.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/lock/pam/pam_local_authentication.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_air.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"

namespace ulvox {

namespace {

// The timers are dereferenced here and must not be null, while bleAir, lanHost and
// recordingTextures may be left empty. The store's shared_ptr is made from an empty owner, so it
// counts no references and deletes nothing.
ServiceGraphPlatform graphPlatform(const ApplicationGraphPlatform& shell) {
    ServiceGraphPlatform platform;
    platform.timers = shell.timers;
    platform.channels = shell.channels;
    // The shell owns the store for the life of the process.
    platform.secureStore = std::shared_ptr<SecureKeyStore>(std::shared_ptr<void>(), shell.secrets);
    platform.batteryFacility = std::make_shared<UpowerBatteryFacility>();
    platform.audioRecorder = std::make_shared<QtAudioRecorder>(*shell.timers);
    // Captures a copy of the folders, since the struct passed in is gone by the time this is
    // called.
    platform.audioDirectory = [folders = shell.folders] { return audioRecordingDirectoryIn(folders); };
    // WebRTC on GStreamer; its ICE agent gathers only on addresses the local
    // media policy admits.
    platform.localAudioSdk = std::make_shared<WebRtcLocalAudioSdk>(*shell.timers);
    // Runs against the registry it is given, so each graph gets its own optimization service and
    // player factories.
    platform.mediaOptimization = [](AppServices& services) {
        services.registerService(std::make_shared<MediaOptimizationService>());
        // The attachment players' platform player, in the same media row.
        services.registerService<AudioPlayerFactory>(std::make_shared<QtAudioPlayerFactory>());
        // Registered under the abstract factory type, which is the type the readers have to ask
        // for.
        services.registerService<VideoPlayerFactory>(std::make_shared<QtVideoPlayerFactory>());
    };
    platform.localAuthentication = std::make_shared<PamLocalAuthentication>(shell.passwordPrompt, PamSettings{});
    platform.lockWindow = shell.lockWindow;
    // The radio backend is the default; a loopback air given by the shell replaces it just below.
    platform.transport.bleBackend = [](TimerFactory& timers, ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
        return UniversalBleBackend::forPlatform(timers, std::move(now));
    };
    if (shell.bleAir) {
        // The join is made once and held by the lambda, so every backend asked for later comes
        // from the same join to the air.
        auto join = std::make_shared<LoopbackBleAirJoin>(*shell.bleAir);
        platform.transport.bleBackend = [join](TimerFactory& timers,
                                               ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
            return join->backend(timers, std::move(now));
        };
    }
    // Left unset, the transport keeps its own default for where it listens.
    if (shell.lanHost) platform.transport.lanHost = *shell.lanHost;
    // Browsing the LAN and announcing the host on it go through the Avahi
    // daemon; without an announcement another device finds this one only
    // by a typed address.
    if (shell.dnsSdBrowsing) {
        // The browser and the broadcaster go together: with browsing switched off both stay unset,
        // and the host is not announced either.
        platform.transport.dnsSdBrowser = std::make_shared<AvahiBrowserFactory>();
        platform.transport.dnsSdBroadcaster = std::make_shared<AvahiBroadcaster>(*shell.timers);
    }
    platform.notificationBridge = shell.bridge;
    if (RecordingPreviewTextures* textures = shell.recordingTextures) {
        // Holds the bare pointer, so the textures must outlive every graph. Without textures the
        // function stays empty.
        platform.recordingPictures = [textures](std::int64_t textureId) { return textures->sink(textureId); };
    }
    // This assigns the whole set of rows, so it has to come before the two loading hooks below,
    // which it would otherwise overwrite.
    platform.screens = screenControllerRows({.notifications = shell.notifications,
                                             .bridge = shell.bridge,
                                             .attention = shell.attention,
                                             .timers = shell.timers});
    platform.screens.registerLoading = [](AppServices& services) {
        services.registerService(std::make_shared<LoadingController>(services));
    };
    // Reads the controller that registerLoading put into the same registry, so that hook has to
    // run first.
    platform.screens.finishLoading = [](AppServices& services) { services.read<LoadingController>()->loading = false; };
    return platform;
}

}  // namespace

Bootstrap::InitializeServices applicationServiceGraph(ApplicationGraphPlatform platform) {
    // One builder for the process: each mounted graph is built by it in turn.
    auto builder = std::make_shared<ServiceGraph>(graphPlatform(platform));
    // The lambda shares ownership of the builder, which therefore lives as long as any copy of the
    // returned callable.
    return [builder](AppServices& graph, std::function<bool()> foreground, Bootstrap::BackgroundLaunchCheck check,
                     HistoryDatabaseOptions history, ProfileMigrationMode migrationMode) {
        return builder->initializeServices(graph, std::move(foreground), std::move(check), std::move(history),
                                           migrationMode);
    };
}

}  // namespace ulvox
