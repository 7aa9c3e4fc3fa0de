// ServiceGraph builds the whole service graph of the application into one
// registry, in the dependency order of the system: each service is built
// from the services registered before it and from plain callbacks,
// registered at once (which calls its onInit) and, where its row says so,
// awaited until it is ready before the next row starts. The registry closes
// them in the reverse order when the graph is retired.
//
// The numbered rows of the order are the ones ServiceGraph::kRows counts;
// `rowBuilt` reports each as it completes. Everything after row 1 runs under
// one guard: a failure is logged at the fatal level ("Failed to initialize
// services: " and the error) and passed on, and the caller resets the half
// built registry. Only the readiness failures of the social profile (26),
// the sociable features (36), group media (40), area voice (41) and a
// finding runtime are tolerated: they are logged as warnings.
//
// Everything that touches the platform (timers, channels, the secure store,
// the Bluetooth backend, the battery plug-in, the microphone, the device
// owner's authentication, the packaged assets) comes in through
// ServiceGraphPlatform, so tests build a whole graph on virtual time, in
// memory and on loopback. The screens' controllers live in the Qt Quick
// layer above this library: their rows are callbacks the shell provides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

class QVideoSink;

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/app/service_graph_bundles.h"
#include "ulvoxen_app/groups/group_media_service_sides.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/transport_service/ports/graph_screens_ports.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

class QDateTime;

namespace ulvox {

class AppLocalizations;
class AppServices;
struct ApplicationFolders;
class ApplicationLockWindow;
class PlatformNotificationActionBridge;
class AssetSource;
class AreaVoiceService;
class AudioRecorder;
class BatteryFacility;
class LocalAudioSdk;
class GroupMediaService;
class LoginController;
class PlatformChannels;
class RelayPlatform;
class SecureKeyStore;
class SystemLocalAuthentication;
class TimerFactory;

namespace arrival {
class BootClock;
}

namespace finding {
class FindingRuntime;
}

// The feature runtimes of subsystems that have not landed, made replaceable
// so that a subsystem, or a test, can hand in its own.
struct ServiceGraphFeatures {
    std::function<std::shared_ptr<SocialProfileRuntime>(AppServices&, FailureLogger)> socialProfile =
        installSocialProfileFeature;
    std::function<SociableFeatures(AppServices&, FailureLogger)> sociable = installSociableFeatures;
    // The whole group media service, in place of the one built here.
    std::function<std::shared_ptr<GroupMediaService>(AppServices&, FailureLogger)> groupMedia;
    // The attachment source and the database files of the service built
    // here; none: sides that refuse every start.
    GroupMediaSidesFactory groupMediaSides;
    // The area voice service, in place of the one built here.
    std::function<std::shared_ptr<AreaVoiceService>(AppServices&, FailureLogger)> areaVoice;
    // The finding installation step (installFindingFeature); empty in this
    // build, where native finding stays off and no runtime is registered.
    std::function<std::shared_ptr<finding::FindingRuntime>(AppServices&)> finding;
};

struct ServiceGraphPlatform {
    // Must outlive every graph built.
    TimerFactory* timers = nullptr;
    PlatformChannels* channels = nullptr;
    std::shared_ptr<SecureKeyStore> secureStore;
    // The battery plug-in the battery source reads (UPower in the shell).
    std::shared_ptr<BatteryFacility> batteryFacility;
    std::shared_ptr<AudioRecorder> audioRecorder;
    // Where recordings are written; none: the application's recording folder.
    AudioDirectory audioDirectory;
    // The media platform adapter every live media peer uses (WebRTC on
    // GStreamer in the shell); none: the graph holds no live media platform.
    std::shared_ptr<LocalAudioSdk> localAudioSdk;
    // Row 7: registers the media optimization service, which lives in the
    // media library above this one.
    std::function<void(AppServices&)> mediaOptimization;
    // The device owner's authentication of the application lock.
    std::shared_ptr<SystemLocalAuthentication> localAuthentication;
    // Default: the lock window over the platform channels.
    std::shared_ptr<ApplicationLockWindow> lockWindow;
    // Default: the application's own resources.
    std::shared_ptr<const AssetSource> assets;
    AttachmentStoreOptions attachments;
    // The base folder of the players' private video copies; empty: the
    // application's "Ulvoxen-tmp" in its cache folder.
    std::string playbackVideoBase;
    // The codec library the talkie clips are decoded with, as dlopen finds it.
    std::string opusLibrary = "libulvox_opus.so";
    LoggingOptions logging;
    ProtocolClockFunction databaseClock = &ProtocolClock::systemWallClock;
    // The clock the arrival alarms kept with the profile count on across
    // restarts and suspends; none: the system's boot clock.
    std::shared_ptr<arrival::BootClock> bootClock;
    // The local time the age gate reads; the system's when empty.
    std::function<QDateTime()> localClock;
    // The transport service's platform collaborators: only timers,
    // wallClock, random, secureStore, bleBackend, lanHost, meshStores,
    // groupStore, dnsSdBrowser, dnsSdBroadcaster and the members marked as
    // not built yet are read from here; the registry supplies the rest. Empty timers and
    // secure store take the ones above; empty mesh and group stores are the
    // ones over the history database.
    transport::TransportDependencies transport;
    // The bootstrap's retirement of a hidden launch, handed to relay mode as
    // its hidden-exit callback; none: the hidden exit does nothing. The
    // Linux shell gives none, since a start at log-in shows its window and
    // its relay handler never claims a hidden exit.
    std::function<QCoro::Task<void>(std::shared_ptr<RelayPlatform>)> retireHiddenLaunch;
    // The notification controller's end of the notification-action channel,
    // which the action service shares; none: a bridge of the service's own
    // that offers nothing to a shell.
    PlatformNotificationActionBridge* notificationBridge = nullptr;
    // The sink the native recording preview draws a texture's pictures
    // into; none: the preview shows no picture.
    std::function<QVideoSink*(std::int64_t textureId)> recordingPictures;
    ServiceGraphScreens screens;
    ServiceGraphFeatures features;
    // Called with each row's number once the row completed.
    std::function<void(int row)> rowBuilt;
};

// The transport service's dependency bundle read from the graph; the
// notification callbacks reach the registered GraphNotifications when they
// are called, and do nothing while there is none. The platform members stay
// empty.
transport::TransportDependencies transportDependencies(AppServices& services);

class ServiceGraph {
public:
    static constexpr int kRows = 55;
    static constexpr const char* kFailed = "Failed to initialize services: ";

    using ForegroundProbe = std::function<bool()>;
    using BackgroundLaunchCheck = std::function<QCoro::Task<void>(std::shared_ptr<LoginController>)>;

    explicit ServiceGraph(ServiceGraphPlatform platform);
    ~ServiceGraph();
    ServiceGraph(const ServiceGraph&) = delete;
    ServiceGraph& operator=(const ServiceGraph&) = delete;

    // Fills `graph`, which already holds the discovery service, AppUi, the
    // preferences, the appearance, the local data reset, the migration
    // markers when present and the application runtime. Completes when the
    // graph is complete; fails with the first construction failure.
    QCoro::Task<void> initializeServices(AppServices& graph, ForegroundProbe foreground,
                                         BackgroundLaunchCheck backgroundLaunch, HistoryDatabaseOptions history,
                                         ProfileMigrationMode migrationMode);

private:
    struct Build;

    QCoro::Task<void> buildRows(Build& build);
    void row(Build& build, int number);
    void tolerate(AppServices& graph, std::function<QCoro::Task<void>()> readiness);

    ServiceGraphPlatform m_platform;
    // Readiness the builds start without awaiting; last, so it goes first.
    TaskOwner m_readiness;
};

}  // namespace ulvox
