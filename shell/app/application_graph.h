// The application's service graph as this executable builds it: the graph
// builder over the Linux platform's collaborators (the Secret Service, the
// freedesktop notifications, UPower, the Qt audio recorder, PAM, the Qt
// Bluetooth radio) and the screens' rows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/app/bootstrap.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox {

class ApplicationLockWindow;
class LocalNotifications;
class LockPasswordPrompt;
class PlatformAttentionFeedback;
class PlatformChannels;
class PlatformNotificationActionBridge;
class RecordingPreviewTextures;
class SecureKeyStore;
class TimerFactory;

// Everything here must outlive every graph built.
struct ApplicationGraphPlatform {
    TimerFactory* timers = nullptr;
    PlatformChannels* channels = nullptr;
    ApplicationFolders folders;
    SecureKeyStore* secrets = nullptr;
    LocalNotifications* notifications = nullptr;
    PlatformNotificationActionBridge* bridge = nullptr;
    PlatformAttentionFeedback* attention = nullptr;
    std::shared_ptr<ApplicationLockWindow> lockWindow;
    // The lock screen's password field, which PAM asks.
    std::shared_ptr<LockPasswordPrompt> passwordPrompt;
    // Where the transport's LAN host listens (default: the system's
    // addresses) and whether it browses the LAN over Avahi (default: yes).
    // The process tests keep it on one loopback address and off DNS-SD.
    std::optional<transport::LanHostSettings> lanHost;
    bool dnsSdBrowsing = true;
    // The socket of a loopback Bluetooth air to use instead of the
    // system's radio (the real-window walks); none in a normal run.
    std::optional<std::string> bleAir;
    // The native recording preview's picture sinks, by texture id.
    RecordingPreviewTextures* recordingTextures = nullptr;
};

// A builder for Bootstrap::Environment::initializeServices.
Bootstrap::InitializeServices applicationServiceGraph(ApplicationGraphPlatform platform);

}  // namespace ulvox
