/*
 * Opens the relay mode page and keeps a coroutine running until its route has closed. An adapter
 * turns the relay service, the transport and the discovery bridge into the source a
 * RelayModeController reads, and the controller is given to the page as a property. The current
 * lifecycle state is applied before the push, while the close request is connected after it,
 * because it needs the route's id. The coroutine owns the controller until it hands it to the wait
 * for the route's closing.
 */
#include "ulvoxen_app/screens/emergency/show_relay_mode.h"

#include <QPointer>
#include <QUrl>

#include "ulvoxen_app/device_state/relay/relay_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/screens/emergency/relay_mode_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The relay service is required and is used without a check; showRelayModeScreen opens nothing
// without it. The transport and the discovery bridge may be null, and the methods that use them
// answer for that case.
class ServiceRelaySource final : public RelayModeScreenSource {
public:
    ServiceRelaySource(std::shared_ptr<RelayModeService> relay, std::shared_ptr<transport::TransportService> transport,
                       std::shared_ptr<AndroidDiscoveryService> discovery)
        : m_relay(std::move(relay)), m_transport(std::move(transport)), m_discovery(std::move(discovery)) {}

    bool requested() const override { return m_relay->requested().value(); }
    bool busy() const override { return m_relay->busy().value(); }
    RelayModeState state() const override { return m_relay->state().value(); }
    bool discoverySupported() const override { return m_discovery && m_discovery->supported(); }
    MeshRelayStatistics statistics() const override {
        return m_transport ? m_transport->relayStatistics() : MeshRelayStatistics{};
    }
    SharedResult<void> setEnabled(bool enabled, const AppLocalizations& texts) override {
        return m_relay->setEnabled(enabled, texts);
    }
    SharedResult<void> refresh() override { return m_relay->refresh(); }
    SharedResult<void> openBatterySettings() override {
        // A missing bridge is reported through the result, the same way as a failure of the real
        // call, so the caller has one path to handle.
        if (!m_discovery) return SharedResult<void>::failed(StateError("No discovery bridge"));
        return SharedResult<void>::fromTask(m_discovery->openBatterySettings());
    }
    // A QPropertyNotifier ends its registration when it is destroyed, so the caller must keep the
    // returned vector for as long as it wants the calls. Registering does not call `changed`, so
    // the first values have to be read separately. The statistics and the discovery support have
    // no notifier here; a change in them alone calls nothing.
    std::vector<QPropertyNotifier> watch(std::function<void()> changed) override {
        std::vector<QPropertyNotifier> notifiers;
        notifiers.push_back(m_relay->requested().addNotifier(changed));
        notifiers.push_back(m_relay->busy().addNotifier(changed));
        notifiers.push_back(m_relay->state().addNotifier(changed));
        return notifiers;
    }

private:
    std::shared_ptr<RelayModeService> m_relay;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<AndroidDiscoveryService> m_discovery;
};

}  // namespace

QCoro::Task<void> showRelayModeScreen(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<RelayModeService>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    auto source = std::make_shared<ServiceRelaySource>(
        services.read<RelayModeService>(),
        services.contains<transport::TransportService>() ? services.read<transport::TransportService>() : nullptr,
        services.contains<AndroidDiscoveryService>() ? services.read<AndroidDiscoveryService>() : nullptr);
    // The callbacks below hold the interface weakly, so a controller that outlives it drops its
    // messages instead of keeping it alive.
    const std::weak_ptr<AppUi> weakUi = ui;
    auto timers = std::make_shared<SystemTimerFactory>();
    auto controller = std::make_unique<RelayModeController>(
        source, *timers, graphTexts(services), [weakUi](const QString& title, const QString& body) {
            if (const auto held = weakUi.lock()) held->message(title.toStdString(), body.toStdString());
        });
    RelayModeController* raw = controller.get();
    // The timer factory lives as long as the controller, which the view may keep.
    QObject::connect(raw, &QObject::destroyed, [timers] {});
    // stateChanged reports only later changes, so a state other than resumed is handed over now.
    // An unknown state leaves the controller as it was made.
    const auto state = ui->lifecycle().state();
    if (state && *state != AppLifecycleState::resumed) raw->setLifecycle(*state);
    QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, raw, [raw, weakUi] {
        const auto held = weakUi.lock();
        if (!held) return;
        if (const auto now = held->lifecycle().state()) raw->setLifecycle(*now);
    });
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kRelayModePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // The unique_ptr still owns the controller here, so a refused push destroys it on return.
    if (!pushed) co_return;
    const auto route = pushed->id;
    // The route is closed by its id, not as whatever is on top.
    QObject::connect(raw, &RelayModeController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // A unique_ptr cannot be copied, so the call works on this very variable, which stays in the
    // frame until the wait is over.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

void showRelayMode(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<RelayModeService>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The lambda is no coroutine itself: it only passes the registry's address on, so the registry
    // must outlive the screen and not just this call.
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showRelayModeScreen(*graph); },
                                               "relay mode");
}

}  // namespace ulvox
