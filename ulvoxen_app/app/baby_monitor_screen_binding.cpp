/*
 * Connects the monitor screen to whatever the registry holds at the time of each call. The menu's
 * entry check and the installation both look up the installer in the AppServices passed in, so the
 * port itself keeps nothing but the timer factory. An installation packs the screen's arguments
 * into one request and its callbacks into one hooks object, then hands both to the installer and
 * returns the runtime it yields. Registration has to come before the screen looks for the port.
 */
#include "ulvoxen_app/app/baby_monitor_screen_binding.h"

#include <utility>

#include <QCoroTask>
#include <QImage>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/monitor/baby_monitor_installer.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"
#include "ulvoxen_app/screens/live_video/live_video_picture.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_screen.h"

namespace ulvox {
namespace {

// The screen's own checks and video display, as the installation asks them.
class ScreenHooks final : public BabyMonitorScreenHooks {
public:
    ScreenHooks(Check foreground, std::function<QCoro::Task<void>()> closeVideo,
                BabyMonitorFeaturePort::ReceivedTrack received)
        : m_foreground(std::move(foreground)), m_closeVideo(std::move(closeVideo)), m_received(std::move(received)) {}
    // An empty check counts as not in the foreground, so a screen that supplies none never passes
    // as visible.
    bool foreground() override { return m_foreground && m_foreground(); }
    QCoro::Task<void> closeVideoOutput() override {
        // With no callback the task completes at once, so the caller can await it either way.
        if (m_closeVideo) co_await m_closeVideo();
    }
    void receivedTrack(const LocalAudioTrack& track, Check current) override {
        if (m_received) m_received(track, std::move(current));
    }

private:
    Check m_foreground;
    std::function<QCoro::Task<void>()> m_closeVideo;
    BabyMonitorFeaturePort::ReceivedTrack m_received;
};

class AppBabyMonitorScreenPort final : public BabyMonitorFeaturePort {
public:
    explicit AppBabyMonitorScreenPort(TimerFactory& timers) : m_timers(timers) {}

    bool entryAvailable(AppServices& services, const std::string& peerId) override {
        // The order matters: the short circuit keeps the read from running when no installer is
        // registered, and the entry is then simply unavailable.
        return services.contains<BabyMonitorInstaller>() &&
               services.read<BabyMonitorInstaller>()->babyMonitorEntryAvailable(services, peerId);
    }
    // Arguments taken by value live in the coroutine frame across suspension; services is only a
    // reference and must outlive the task.
    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> install(AppServices& services, BabyMonitorIndicatorCopy copy,
                                                             std::function<QCoro::Task<void>()> closeVideoOutput,
                                                             Check foreground, std::optional<BabyMonitorQr> invitation,
                                                             ReceivedTrack receivedTrack, std::string peerId,
                                                             BabyMonitorRole role) override {
        // Thrown inside a coroutine, this reaches the caller when the task is awaited, not at the
        // call itself.
        if (!services.contains<BabyMonitorInstaller>()) throw StateError("Baby monitor unavailable");
        // The local shared pointer keeps the installer alive until the awaited installation ends,
        // even if the registry lets go of it meanwhile.
        const std::shared_ptr<BabyMonitorInstaller> installer = services.read<BabyMonitorInstaller>();
        BabyMonitorRequest request;
        request.copy = std::move(copy);
        request.role = role;
        request.contact = std::move(peerId);
        request.invitation = std::move(invitation);
        auto hooks = std::make_shared<ScreenHooks>(std::move(foreground), std::move(closeVideoOutput),
                                                   std::move(receivedTrack));
        co_return co_await installer->installBabyMonitorFeature(services, std::move(request), std::move(hooks));
    }
    std::unique_ptr<LocalVideoRenderer> makeVideoRenderer() override { return std::make_unique<WebRtcVideoRenderer>(); }
    QImage frameOf(const LocalVideoRenderer& renderer) override {
        // A renderer of another type gives null here and, like one without a frame yet, yields a
        // null QImage.
        const auto* desktop = dynamic_cast<const WebRtcVideoRenderer*>(&renderer);
        if (!desktop || !desktop->latestFrame()) return {};
        return liveVideoPicture(*desktop->latestFrame());
    }
    std::shared_ptr<MonitorRecordingStore> recordStore(AppServices& services) override {
        // Callers must handle null, which means no store is registered.
        return services.contains<MonitorRecordingStore>() ? services.read<MonitorRecordingStore>() : nullptr;
    }
    TimerFactory& timers() override { return m_timers; }

private:
    // Held by reference, so the factory must outlive the port.
    TimerFactory& m_timers;
};

}  // namespace

std::shared_ptr<BabyMonitorFeaturePort> babyMonitorScreenPort(TimerFactory& timers) {
    return std::make_shared<AppBabyMonitorScreenPort>(timers);
}

void registerBabyMonitorScreen(AppServices& services, TimerFactory& timers) {
    // The first registration wins: a repeated call leaves the existing port, and its timers, in
    // place.
    if (services.contains<BabyMonitorFeaturePort>()) return;
    services.registerService<BabyMonitorFeaturePort>(babyMonitorScreenPort(timers));
}

}  // namespace ulvox
