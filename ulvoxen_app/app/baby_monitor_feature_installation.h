// The baby monitor installed for a contact: everything one session needs on
// this device, built from the graph of the moment and wired together, and
// the one BabyMonitorRuntime registered in the registry. The installation
// reads the graph through BabyMonitorFeatureGraph, so that the same routine
// runs over the application's registry and over a test's own graph.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_installer.h"
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"

namespace ulvox {

class AppServices;
class AudioRecordingService;
class BatterySource;
class LocalAudioSdk;
class LocalBabyMonitorSoundOutput;
class LocalMediaIndicators;
class MonitorRecordingStore;
class PlatformChannels;
class TimerFactory;

inline constexpr const char* kBabyMonitorUnavailable = "Baby monitor unavailable";
inline constexpr const char* kBabyMonitorInvitationMismatch = "Baby monitor requires its matching invitation";
inline constexpr const char* kVerifiedMonitorContactUnavailable = "Verified monitor contact unavailable";
inline constexpr const char* kBabyMonitorPreparationRetired = "Baby monitor preparation retired";
inline constexpr const char* kAnotherLocalMediaOwner = "Another local media owner";

// What the installation and its session read of the graph. Every method is
// asked when needed, never cached, so a session sees the graph of the moment.
class BabyMonitorFeatureGraph : public BabyMonitorEntryPort {
public:
    // The signed-in account; empty without one.
    virtual std::string account() = 0;
    // The services a session is made of; none when the graph lacks one.
    virtual std::shared_ptr<LocalMediaIndicators> indicators() = 0;
    virtual std::shared_ptr<LocalAudioSdk> audioSdk() = 0;
    virtual std::shared_ptr<BatterySource> battery() = 0;
    virtual std::shared_ptr<AudioRecordingService> microphones() = 0;
    virtual std::shared_ptr<MonitorRecordingStore> recordingStore() = 0;
    // The identifier this device's invitation names as its sender.
    virtual std::string ownIdentity() = 0;
    // The contact identity behind an invitation's sender, or none.
    virtual std::optional<std::string> resolveDiscovery(const std::string& from) = 0;
    virtual transport::BabyMonitorPort babyMonitorPort(const std::string& contact, const std::string& session) = 0;
    // The notification controller's baby monitor calls.
    virtual QCoro::Task<bool> prepareNotifications() = 0;
    virtual QCoro::Task<bool> prepareAlerts() = 0;
    virtual QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                        std::string session) = 0;
    virtual QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm> alarm, std::string session) = 0;
    // A fresh calming-sound output, or none when this device plays none.
    virtual std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() = 0;
    virtual SelectedRecordingMethods recordingMethods() { return {}; }
    virtual PlatformChannels& channels() = 0;
    virtual TimerFactory& timers() = 0;
    // The clock every hook of the session reads.
    virtual std::chrono::microseconds now() = 0;
};

// Builds one session over `graph` and registers its runtime in `services`
// (see BabyMonitorInstaller). The graph is kept by the session.
QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> installBabyMonitorFeature(
    AppServices& services, std::shared_ptr<BabyMonitorFeatureGraph> graph, BabyMonitorRequest request,
    std::shared_ptr<BabyMonitorScreenHooks> screen);

// The graph over the application's registry: the login controller, the
// contact access, the transport service, the notification controller and
// the media services registered at the moment of each call.
std::shared_ptr<BabyMonitorFeatureGraph> appBabyMonitorGraph(AppServices& services, PlatformChannels& channels,
                                                             TimerFactory& timers);

// The installer the monitor screen and the conversation menu reach through
// the registry.
void registerBabyMonitorFeature(AppServices& services, PlatformChannels& channels, TimerFactory& timers);

}  // namespace ulvox
