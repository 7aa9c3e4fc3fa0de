/*
 * Connects the browser monitor to the application's registry. The screen asks the registered
 * reserver, handing over its page checks; the reserver confirms that the needed services and a
 * signed-in account exist, fixes that account into a new runtime host and passes both on to
 * reserveBrowserMonitor. From then on the host answers from the registry as it stands when it is
 * asked, so a sign-out or a change of account shows without a new reservation. The registry and
 * the timer factory are held by reference and must outlive the objects built here.
 */
#include "ulvoxen_app/app/browser_monitor_binding.h"

#include <chrono>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {
namespace {

// The runtime's host: the screen's own checks, and the account and
// notifications read from the registry each time they are asked.
class GraphBrowserMonitorHost final : public BrowserMonitorRuntimeHost {
public:
    GraphBrowserMonitorHost(AppServices& services, TimerFactory& timers, std::string account,
                            std::shared_ptr<BrowserMonitorPageChecks> checks)
        : m_services(services), m_timers(timers), m_account(std::move(account)), m_checks(std::move(checks)) {}

    // Compares the account fixed at reservation with the current one: reserved for "a1", the host
    // refuses once the controller reports "b2" or an empty id, even if the new account may
    // communicate. A missing login controller refuses, while a missing contact access service
    // counts as unrestricted.
    bool allowed() override {
        if (!m_services.contains<LoginController>()) return false;
        const auto login = m_services.read<LoginController>();
        if (login->userId.value().toStdString() != m_account || !login->canCommunicate()) return false;
        return !(m_services.contains<ContactAccessService>() && m_services.read<ContactAccessService>()->restricted.value());
    }
    bool foreground() override { return m_checks->foreground(); }
    bool routeCurrent() override { return m_checks->routeCurrent(); }
    // Wall-clock time since the epoch, so a change of the system clock moves it forwards or
    // backwards.
    std::chrono::microseconds now() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
    }
    QCoro::Task<bool> prepareNotifications() override {
        // Without a controller the answer is false, not an error.
        if (!m_services.contains<NotificationController>()) co_return false;
        const auto controller = m_services.read<NotificationController>();
        co_return co_await controller->prepareBabyMonitorNotifications();
    }
    QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) override {
        std::shared_ptr<LanHost> host = co_await openBrowserMonitorHost(m_timers, std::move(endpoint));
        co_return host;
    }

private:
    AppServices& m_services;
    TimerFactory& m_timers;
    // The reserver passes no empty account, so a signed-out user id cannot match it.
    std::string m_account;
    std::shared_ptr<BrowserMonitorPageChecks> m_checks;
};

class GraphBrowserMonitorReserver final : public BrowserMonitorReserver {
public:
    explicit GraphBrowserMonitorReserver(TimerFactory& timers) : m_timers(timers) {}

    std::shared_ptr<BrowserMonitorRuntime> reserve(AppServices& services, bool video, BabyMonitorIndicatorCopy copy,
                                                   std::shared_ptr<BrowserMonitorPageChecks> checks) override {
        // Checked ahead of the reads below, so a missing service ends the call before a host is
        // built.
        if (!services.contains<LocalMediaIndicators>() || !services.contains<AudioRecordingService>() ||
            !services.contains<LocalAudioSdk>() || !services.contains<LoginController>())
            throw StateError("Browser monitor unavailable");
        const std::string account = services.read<LoginController>()->userId.value().toStdString();
        // An empty user id is treated as nobody signed in. The error is the same as for a missing
        // service, so the caller cannot tell the two apart.
        if (account.empty()) throw StateError("Browser monitor unavailable");
        auto host = std::make_shared<GraphBrowserMonitorHost>(services, m_timers, account, std::move(checks));
        return reserveBrowserMonitor(BrowserMonitorReservation{services, std::move(host),
                                                               *services.read<LocalMediaIndicators>(),
                                                               *services.read<AudioRecordingService>(),
                                                               services.read<LocalAudioSdk>(), m_timers,
                                                               std::move(copy), account, video});
    }

private:
    TimerFactory& m_timers;
};

}  // namespace

std::shared_ptr<BrowserMonitorReserver> browserMonitorReserver(TimerFactory& timers) {
    return std::make_shared<GraphBrowserMonitorReserver>(timers);
}

void registerBrowserMonitorScreen(AppServices& services, TimerFactory& timers) {
    services.registerService<BrowserMonitorReserver>(browserMonitorReserver(timers));
}

}  // namespace ulvox
