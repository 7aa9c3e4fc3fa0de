/*
 * Runs a recording screen from push to release as one chain of coroutines: the host and the screen
 * live in the frame of the function that shows them, which waits until the route has closed and
 * the screen is disposed. The host gives the screen its navigation and carries the route id, set
 * after the push, and the answer left by popRoute. A preview opened from the list takes the same
 * path with a host of its own, while the list's frame waits.
 */
#include "ulvoxen_app/screens/recordings/recording_screens.h"

#include <utility>

#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview_screen.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_screen.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/recording_summary.h"

namespace ulvox {
namespace {

// A recording screen's navigation over the navigator of the mounted
// screens; `route` is the screen's own route once pushed.
class NavigatorRecordingHost final : public RecordingScreenHost {
public:
    NavigatorRecordingHost(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator,
                           std::shared_ptr<MonitorRecordingStore> store)
        : m_services(services), m_ui(std::move(ui)), m_navigator(&navigator), m_store(std::move(store)) {}

    // Before the push has answered its id the page is being made on top:
    // a route without information counts as current.
    bool routeCurrent() const override { return m_navigator && (!route || m_navigator->isCurrent(*route)); }
    // Two absences count in opposite ways: a ui that is gone has no focus, while a life cycle
    // without a state yet counts as foreground. A reported state is judged by the platform's rule.
    bool hasForegroundFocus() const override {
        const auto ui = m_ui.lock();
        if (!ui) return false;
        const AppLifecycleBinding& lifecycle = ui->lifecycle();
        return !lifecycle.state() || isUiForeground(*lifecycle.state(), platformUiForegroundRule());
    }
    QCoro::Task<bool> confirmDeletion() override {
        const auto ui = m_ui.lock();
        if (!ui) co_return false;
        auto asking = confirmRecordingDeletion(*ui, graphTexts(m_services));
        const bool confirmed = co_await asking;
        co_return confirmed;
    }
    // Keeps the answer in the host before queueing the pop, because showMonitorRecordingPreview
    // reads it once the route has closed.
    void popRoute(std::optional<MonitorRecording> answer) override {
        result = std::move(answer);
        // After the current frame: the screen's own step is still running.
        const QPointer<Navigator> navigator = m_navigator;
        // The queued call carries copies of the id and the navigator pointer, so it never touches
        // the host; it pops nothing when no route was set or the navigator has been destroyed.
        const auto id = route;
        QMetaObject::invokeMethod(
            navigator.data(),
            [navigator, id] {
                if (navigator && id) navigator->popRoute(*id);
            },
            Qt::QueuedConnection);
    }
    // The preview gets its own host, so its answer is dropped here and this host's result stays
    // untouched; the caller learns only that the preview has closed.
    QCoro::Task<void> openPreview(MonitorRecording recording, std::optional<QString> peerName) override {
        auto showing = showMonitorRecordingPreview(m_services, m_store, std::move(recording), std::move(peerName));
        (void)co_await showing;
    }

    std::optional<Navigator::RouteId> route;
    std::optional<MonitorRecording> result;

private:
    AppServices& m_services;
    std::weak_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
    std::shared_ptr<MonitorRecordingStore> m_store;
};

// Shows the screen on its route until the route closes, then releases it.
template <typename Screen>
QCoro::Task<void> showOnRoute(Navigator& navigator, NavigatorRecordingHost& host, std::unique_ptr<Screen>& screen,
                              const char* url) {
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(url)),
                                       {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(screen.get())}});
    // Without a route there is no closing to wait for, and the host's result stays empty.
    if (!pushed) co_return;
    host.route = pushed->id;
    Screen* shown = screen.get();
    // Back releases the controller first: the route pops once that is done.
    navigator.setBackHandler(pushed->id, [shown] {
        // Once the screen allows the pop, back is left to the navigator; before that, leave()
        // starts the release and back counts as handled.
        if (shown->canPop()) return false;
        shown->leave();
        return true;
    });
    const auto id = pushed->id;
    // Stays an empty connection for a screen without foregroundChanged(), such as the recordings
    // list; disconnecting an empty one does nothing.
    QMetaObject::Connection covering;
    // A route over the preview stops its playback.
    if constexpr (requires { shown->foregroundChanged(); }) {
        // The signal names the route concerned, so changes to other routes are passed over.
        covering = QObject::connect(&navigator, &Navigator::coveredChanged, shown, [shown, id](quint64 route, bool) {
            if (route == id) shown->foregroundChanged();
        });
    }
    // A failed wait is treated as a closed route, so the release below still runs. It stands after
    // the block because a coroutine cannot await inside a catch handler.
    try {
        auto closing = navigator.routeClosed(*pushed);
        co_await closing;
    } catch (...) {
    }
    QObject::disconnect(covering);
    auto disposing = screen->dispose();
    co_await disposing;
    Navigator::leaveToView(*pushed, screen);
}

}  // namespace

QCoro::Task<void> showMonitorRecordings(AppServices& services, std::shared_ptr<MonitorRecordingStore> store) {
    if (!services.contains<AppUi>() || !services.contains<RecordingScreensPort>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto port = services.read<RecordingScreensPort>();
    Navigator& navigator = screensRootOf(*ui).navigator();
    NavigatorRecordingHost host(services, ui, navigator, store);
    // Declared after the host it refers to, so it is destroyed first.
    auto screen = std::make_unique<MonitorRecordingsScreen>(services, *port, host, store, graphTexts(services));
    auto showing = showOnRoute(navigator, host, screen, kMonitorRecordingsPageUrl);
    co_await showing;
}

QCoro::Task<std::optional<MonitorRecording>> showMonitorRecordingPreview(AppServices& services,
                                                                         std::shared_ptr<MonitorRecordingStore> store,
                                                                         MonitorRecording recording,
                                                                         std::optional<QString> peerName) {
    std::optional<MonitorRecording> none;
    if (!services.contains<AppUi>() || !services.contains<RecordingScreensPort>()) co_return none;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return none;
    const auto port = services.read<RecordingScreensPort>();
    Navigator& navigator = screensRootOf(*ui).navigator();
    NavigatorRecordingHost host(services, ui, navigator, store);
    auto screen = std::make_unique<MonitorRecordingPreviewScreen>(services, *port, host, store, std::move(recording),
                                                                  std::move(peerName), graphTexts(services));
    MonitorRecordingPreviewScreen* shown = screen.get();
    // Connected before the push, so a change during it is not missed. Only resumed counts as true;
    // every other state reports false. With the screen as context object, the connection ends
    // should the screen go first.
    const auto watching = QObject::connect(
        &ui->lifecycle(), &AppLifecycleBinding::stateChanged, shown,
        [shown](AppLifecycleState state) { shown->lifecycleChanged(state == AppLifecycleState::resumed); });
    auto showing = showOnRoute(navigator, host, screen, kMonitorRecordingPreviewPageUrl);
    co_await showing;
    QObject::disconnect(watching);
    // Empty unless popRoute was given a recording, so a route closed in another way also answers
    // none.
    co_return host.result;
}

}  // namespace ulvox
