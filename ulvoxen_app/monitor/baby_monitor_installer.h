// How the baby monitor screen starts a session for a contact: it hands the
// installer its own checks and its video display, the indicator texts, the
// role and (on the listener) the scanned invitation; the installer builds
// and registers the one BabyMonitorRuntime, replacing an older one. The
// same port answers whether the conversation's entry may offer the baby
// monitor at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"

namespace ulvox {

class AppServices;
class BabyMonitorRuntime;

// What the monitor screen lends one session. It must answer until the
// runtime is closed; the runtime keeps it.
class BabyMonitorScreenHooks {
public:
    using Check = std::function<bool()>;
    virtual ~BabyMonitorScreenHooks() = default;
    // The screen still wants this session and the application is in front.
    virtual bool foreground() = 0;
    // Closes the screen's local video display of the received picture.
    virtual QCoro::Task<void> closeVideoOutput() = 0;
    // Listener: the monitor's media track, for the screen's video display.
    virtual void receivedTrack(const LocalAudioTrack& track, Check current) = 0;
};

struct BabyMonitorRequest {
    BabyMonitorIndicatorCopy copy;
    BabyMonitorRole role = BabyMonitorRole::monitor;
    // The contact's identity.
    std::string contact;
    // Listener: the link scanned from the monitor's QR code; a monitor has
    // none.
    std::optional<BabyMonitorQr> invitation;
};

class BabyMonitorInstaller {
public:
    virtual ~BabyMonitorInstaller() = default;
    // Removes (and so closes) a registered runtime first, then builds the
    // session and completes once the new runtime is registered. StateError
    // "Baby monitor unavailable", "Verified monitor contact unavailable",
    // "Baby monitor preparation retired", "Another local media owner";
    // ArgumentError "Baby monitor requires its matching invitation".
    virtual QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> installBabyMonitorFeature(
        AppServices& services, BabyMonitorRequest request, std::shared_ptr<BabyMonitorScreenHooks> screen) = 0;
    // The conversation menu may offer the baby monitor for `contact`.
    virtual bool babyMonitorEntryAvailable(AppServices& services, const std::string& contact) = 0;
};

}  // namespace ulvox
