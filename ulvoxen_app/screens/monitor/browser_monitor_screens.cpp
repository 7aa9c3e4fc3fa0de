/*
 * Runs the browser monitor screen as one coroutine that makes the screen and its navigation host,
 * pushes the page and waits until its route closes. Meanwhile life cycle changes and covering
 * routes are passed on to the screen, and a back becomes a leave until the screen allows the pop.
 * Once the route is closed, the connections are cut before the screen is disposed of. The plain
 * entry makes the same presence checks, then hands the coroutine to the navigator.
 */
#include "ulvoxen_app/screens/monitor/browser_monitor_screens.h"

#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"

namespace ulvox {
namespace {

// The screen's navigation over the navigator of the mounted screens.
class NavigatorMonitorHost final : public BrowserMonitorScreenHost {
public:
    NavigatorMonitorHost(std::shared_ptr<AppUi> ui, Navigator& navigator) : m_ui(std::move(ui)), m_navigator(&navigator) {}

    // Before the push answered its id the page is being made on top.
    bool routeCurrent() const override { return m_navigator && (!route || m_navigator->isCurrent(*route)); }
    bool hasForegroundFocus() const override {
        const auto ui = m_ui.lock();
        if (!ui) return false;
        const AppLifecycleBinding& lifecycle = ui->lifecycle();
        // A life cycle state not known yet does not count against the focus; a known one has to
        // pass the platform's rule.
        if (lifecycle.state() && !isUiForeground(*lifecycle.state(), platformUiForegroundRule())) return false;
        return appHasForegroundFocus({}, true);
    }
    void popRoute() override {
        // After the current frame: the screen's own step is still running.
        const QPointer<Navigator> navigator = m_navigator;
        // Copies of the pointer and the id, not this: the host lives in the coroutine's frame,
        // which may be gone when the queued call runs.
        const auto id = route;
        QMetaObject::invokeMethod(
            navigator.data(),
            [navigator, id] {
                // Asked again on delivery, since another route may have come on top after the call
                // was queued.
                if (navigator && id && navigator->isCurrent(*id)) navigator->popRoute(*id);
            },
            Qt::QueuedConnection);
    }

    std::optional<Navigator::RouteId> route;

private:
    std::weak_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
};

}  // namespace

QCoro::Task<void> showBrowserMonitorScreen(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<BrowserMonitorReserver>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto reserver = services.read<BrowserMonitorReserver>();
    Navigator& navigator = screensRootOf(*ui).navigator();
    // Declared before the screen, which refers to it, so an early return destroys the screen
    // first.
    NavigatorMonitorHost host(ui, navigator);
    auto screen = std::make_unique<BrowserMonitorScreen>(services, *reserver, host, graphTexts(services));
    BrowserMonitorScreen* shown = screen.get();
    const auto watching = QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, shown,
                                           [shown](AppLifecycleState state) { shown->lifecycleChanged(state); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBrowserMonitorPageUrl)),
                                       {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(shown)}});
    if (!pushed) {
        QObject::disconnect(watching);
        auto disposing = screen->dispose();
        co_await disposing;
        co_return;
    }
    // Until here the unset route counted as current; from now on the navigator decides.
    host.route = pushed->id;
    // The route pops only once the session stopped: back leaves through the screen.
    navigator.setBackHandler(pushed->id, [shown] {
        if (shown->canPop()) return false;
        shown->leave();
        return true;
    });
    const auto id = pushed->id;
    // The signal names whichever route changed, so others are filtered out by id.
    const auto covering = QObject::connect(&navigator, &Navigator::coveredChanged, shown,
                                           [shown, id](quint64 route, bool) {
                                               if (route == id) shown->routeChanged();
                                           });
    // A wait that throws is swallowed so that the disconnects and the disposal below still run.
    try {
        auto closing = navigator.routeClosed(*pushed);
        co_await closing;
    } catch (...) {
    }
    QObject::disconnect(covering);
    QObject::disconnect(watching);
    auto disposing = screen->dispose();
    co_await disposing;
    Navigator::leaveToView(*pushed, screen);
}

void showBrowserMonitor(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<BrowserMonitorReserver>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The graph is captured by address and has to outlive the started coroutine.
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showBrowserMonitorScreen(*graph); },
                                               "browser monitor");
}

}  // namespace ulvox
