#include "shell/app/ulvoxen_main.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QDBusConnection>
#include <QByteArray>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>

#include "shell/app/application_graph.h"
#include "shell/freedesktop_notifications.h"
#include "shell/local_media_handler.h"
#include "shell/native_utils_handler.h"
#include "shell/notification_actions_handler.h"
#include "shell/notification_press_journal.h"
#include "shell/relay_handler.h"
#include "shell/translation/translation_engine.h"
#include "shell/window/application_lock_window_handler.h"
#include "shell/window/shell_window.h"
#include "ulvox_async/blocking_wait.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/app/file_profile_migration_markers.h"
#include "ulvoxen_app/app/bootstrap.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"
#include "ulvoxen_app/screens/lock/lock_surface_controller.h"
#include "ulvoxen_app/screens/kit/qt_lifecycle_mapper.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/platform/attention_feedback.h"
#include "ulvoxen_app/platform/audio/qt_talkie_pcm_player.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/screens/kit/interface_font.h"

namespace ulvox {

namespace {

// Referenced here so that the linker keeps the offline translation engine's
// entry points, which the application looks up in its own process by name
// (nothing calls them directly); `used` keeps the table itself.
[[gnu::used]] void* const kNativeTranslationFunctions[] = {
    reinterpret_cast<void*>(&uvx_translation_abi),           reinterpret_cast<void*>(&uvx_translation_pack_create),
    reinterpret_cast<void*>(&uvx_translation_pack_allocate), reinterpret_cast<void*>(&uvx_translation_pack_close),
    reinterpret_cast<void*>(&uvx_translation_open),          reinterpret_cast<void*>(&uvx_translation_run),
    reinterpret_cast<void*>(&uvx_translation_close),
};

constexpr const char* kPreferencesFileName = "preferences.ini";

}  // namespace

int runUlvoxen(int argc, char** argv, const ShellHooks& hooks) {
    // What Qt and the libraries below it create without a mode of their own
    // (lock files, the QML cache's files, a saved file's temporary) is the
    // owner's alone too; the application's own files set their modes.
    ::umask(077);
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Ulvoxen"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ulvoxen"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    installInterfaceFont(systemLocalizations().localeName());
    LoggingService logging;

    SystemTimerFactory timers;
    PlatformChannels channels;
    const ApplicationFolders folders = ApplicationFolders::fromEnvironment();
    // Qt would keep the compiled QML in a folder of its own named after the
    // application, open to others and beyond a reset's reach: it goes in the
    // application's private cache folder instead, set before any engine.
    const std::string qmlCache = posix::joinPath(folders.cache, "qmlcache");
    try {
        posix::createDirectories(qmlCache);
        qputenv("QML_DISK_CACHE_PATH", QByteArray::fromStdString(qmlCache));
    } catch (const Error& error) {
        // The screens still load, only compiled anew at each start.
        logging.logger().warning(std::string("QML cache unavailable: ") + error.what());
        qputenv("QML_DISABLE_DISK_CACHE", "1");
    }
    NativeUtilsHandler nativeUtils(folders);
    nativeUtils.install(channels);
    FreedesktopNotifications notifications(QDBusConnection::sessionBus(), timers);
    // Presses on the desktop's notification buttons wait in the private
    // folder until the application carried them out.
    auto presses = std::make_shared<NotificationPressJournal>(
        QString::fromStdString(folders.applicationSupport() + "/notification_presses.json"));
    NotificationActionsHandler notificationActions(channels, notifications, presses);
    notificationActions.install();
    // The background relay's questions: the power state from UPower on the
    // system bus, and the autostart entry that starts this executable.
    RelayHandler relay(channels, QDBusConnection::systemBus(), RelayHandler::defaultAutostartFolder(),
                       QCoreApplication::applicationFilePath().toStdString());
    relay.install();
    // The backup exclusion of the monitor recordings.
    LocalMediaHandler localMedia(notifications);
    localMedia.install(channels);
    // The live talkie's PCM player, over Qt Multimedia's audio output.
    QtTalkiePcmPlayer talkiePcm;
    talkiePcm.install(channels);
    // The inspection and the preview of closed monitor recordings; the
    // preview's pictures are found by texture id.
    GStreamerRecordingInspection recordingInspection;
    RecordingPreviewTextures recordingTextures;
    GStreamerRecordingPreview recordingPreview(recordingTextures);
    // The recorder of the monitor's media this device receives, on the same channel.
    WebRtcMonitorRecorder monitorRecorder(timers);
    installMonitorRecordingsShell(channels, recordingInspection, recordingPreview, monitorRecorder);
    if (hooks.channelsReady) hooks.channelsReady(channels);
    SecretServiceKeyStore secrets;

    QQuickWindow window;
    window.setTitle(QStringLiteral("Ulvoxen"));
    window.resize(1000, 720);
    // The lock surface reveals content only after a frame was painted while
    // the application is resumed, so the window's life cycle must reach it.
    QtLifecycleMapper lifecycle(AppLifecycleBinding::instance());
    lifecycle.setWindow(&window);
    auto lockWindow = std::make_shared<QuickApplicationLockWindow>();
    lockWindow->setWindow(&window);
    ApplicationLockWindowHandler lockWindowHandler(lockWindow);
    lockWindowHandler.install(channels);
    ShellWindow screens(window, lockWindow);
    auto passwordPrompt = std::make_shared<LockPasswordPrompt>();
    screens.setPasswordPrompt(passwordPrompt);
    PlatformNotificationActionBridge actionBridge(channels);
    // This desktop has no vibration to give attention with.
    PlatformAttentionFeedback attention(channels, false);
    if (hooks.windowCreated) hooks.windowCreated(screens);
    window.show();

    Bootstrap::Environment environment;
    environment.channels = &channels;
    environment.timers = &timers;
    environment.folders = folders;
    environment.secrets = &secrets;
    environment.preferences = [folders]() -> std::unique_ptr<PreferencesStore> {
        const QString path = QString::fromStdString(folders.applicationSupport() + "/" + kPreferencesFileName);
        return std::make_unique<SettingsPreferencesStore>(std::make_unique<QSettings>(path, QSettings::IniFormat));
    };
    environment.screens = &screens;
    // The durable mode of a profile move, beside the profile: the start-up
    // reads it before the services start, and the local data reset erases it.
    environment.migrationMarkers = [folders]() -> std::shared_ptr<ProfileMigrationMarkers> {
        return std::make_shared<FileProfileMigrationMarkers>(folders.applicationSupport());
    };
    ApplicationGraphPlatform graph{.timers = &timers,
                                   .channels = &channels,
                                   .folders = folders,
                                   .secrets = &secrets,
                                   .notifications = &notifications,
                                   .bridge = &actionBridge,
                                   .attention = &attention,
                                   .lockWindow = lockWindow,
                                   .passwordPrompt = passwordPrompt,
                                   .lanHost = std::nullopt,
                                   .dnsSdBrowsing = true,
                                   .recordingTextures = &recordingTextures};
    // A named loopback alias is the whole network of a session whose only
    // interface is loopback: the host lists it like any LAN address.
    const auto namedLanHost = [](std::string address) {
        const bool alias = address.starts_with("127.") && address != "127.0.0.1";
        transport::LanHostSettings settings{{std::move(address)}, 0};
        settings.listLoopbackAliases = alias;
        return settings;
    };
    if (hooks.lanAddress) {
        graph.lanHost = namedLanHost(*hooks.lanAddress);
        graph.dnsSdBrowsing = false;
    } else if (const QByteArray address = qgetenv(kLanAddressVariable); !address.isEmpty()) {
        // A network whose only interface is loopback (a namespace of its
        // own) has no address the host would pick: the variable names it,
        // and DNS-SD still announces and browses.
        graph.lanHost = namedLanHost(address.toStdString());
    }
    // The walks' loopback Bluetooth air, when the session names one.
    if (const QByteArray air = qgetenv(kBleAirVariable); !air.isEmpty()) graph.bleAir = air.toStdString();
    // A profile transfer's link offers the same named address.
    if (graph.lanHost && !graph.lanHost->bindAddresses.empty()) {
        environment.transferAddress = graph.lanHost->bindAddresses.front();
    }
    environment.initializeServices = applicationServiceGraph(std::move(graph));
    Bootstrap bootstrap(std::move(environment));

    std::optional<QCoro::Task<void>> starting;
    QTimer::singleShot(0, &application, [&] { starting.emplace(bootstrap.startApplication(application.arguments())); });
    const int code = QGuiApplication::exec();
    // Every service of the graph closes, newest first, while everything it
    // reaches still exists; only then does anything go.
    try {
        blockingWait(bootstrap.exit());
    } catch (const std::exception& error) {
        logging.logger().warning(std::string("The services did not close: ") + error.what());
    }
    // The screens go before the graphs they show.
    screens.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

}  // namespace ulvox
