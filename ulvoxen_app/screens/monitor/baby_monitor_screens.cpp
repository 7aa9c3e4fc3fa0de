/*
 * Connects the baby monitor screen to the running application. A coroutine checks the entry,
 * builds a host adapter and the screen, pushes the page, then waits for its route to close while
 * signal connections pass on life cycle, visibility and covering changes. The screen calls back
 * through the adapter, which turns its requests into dialogs, file picking, scans and route pops.
 * Adapter and screen both live in the coroutine's frame, so teardown has to finish there: signals
 * off, scan cancelled, screen disposed.
 */
#include "ulvoxen_app/screens/monitor/baby_monitor_screens.h"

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
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_screen.h"
#include "ulvoxen_app/screens/recordings/recording_screens.h"
#include "ulvoxen_app/screens/recordings/recording_summary.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

// The screen's navigation and dialogs over the mounted screens.
class NavigatorBabyMonitorHost final : public BabyMonitorScreenHost {
public:
    // Only weak links to the mounted screens are kept, AppUi by weak_ptr and Navigator by
    // QPointer, so this host does not prolong their life; the methods test them before use. The
    // services are a plain pointer and must outlive the host.
    NavigatorBabyMonitorHost(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator,
                             AppLocalizations texts, QString peerName)
        : m_services(&services),
          m_ui(std::move(ui)),
          m_navigator(&navigator),
          m_texts(std::move(texts)),
          m_peerName(std::move(peerName)) {}

    // Before the push has returned there is no route id, and the screen then counts as current;
    // afterwards the navigator decides.
    bool routeCurrent() const override { return m_navigator && (!route || m_navigator->isCurrent(*route)); }
    bool hasForegroundFocus() const override {
        const auto ui = m_ui.lock();
        if (!ui) return false;
        const AppLifecycleBinding& lifecycle = ui->lifecycle();
        // A life cycle state that is not known yet does not refuse; the focus test below decides
        // alone.
        if (lifecycle.state() && !isUiForeground(*lifecycle.state(), platformUiForegroundRule())) return false;
        return appHasForegroundFocus({}, true);
    }
    bool contentVisible() const override {
        const auto ui = m_ui.lock();
        return ui && ui->hasVisibleContent();
    }
    // Queued, so the pop runs from the event loop and not inside the screen's own call. The lambda
    // copies the navigator pointer and the id instead of capturing this, because the host may be
    // gone by then, and it asks again whether the route is current so that a route opened
    // meanwhile is not popped.
    void popRoute() override {
        const QPointer<Navigator> navigator = m_navigator;
        const auto id = route;
        QMetaObject::invokeMethod(
            navigator.data(),
            [navigator, id] {
                if (navigator && id && navigator->isCurrent(*id)) navigator->popRoute(*id);
            },
            Qt::QueuedConnection);
    }
    QCoro::Task<bool> confirm(QString actionLabel, QString message, std::optional<QString> semanticLabel) override {
        const auto ui = m_ui.lock();
        // Without the mounted screens the answer is false, the same as a dialog whose action was
        // not chosen. The locked pointer keeps AppUi alive while the dialog is awaited.
        if (!ui) co_return false;
        co_return co_await recordingActionDialog(*ui, m_texts, std::move(actionLabel), std::move(message),
                                                 std::move(semanticLabel));
    }
    QCoro::Task<bool> confirmDeletion() override {
        const auto ui = m_ui.lock();
        if (!ui) co_return false;
        co_return co_await confirmRecordingDeletion(*ui, m_texts);
    }
    // No camera here: both sources pick a picture file with the kit's dialog.
    QCoro::Task<std::optional<QString>> pickPicture(bool) override {
        std::optional<QString> none;
        AppServices* services = m_services;
        if (!services->contains<ConversationPickers>()) co_return none;
        const std::shared_ptr<ConversationPickers> pickers = services->read<ConversationPickers>();
        auto running =
            services->runFileOperation([pickers]() { return pickers->pickImage(ConversationImageSource::gallery); });
        const std::optional<PickedConversationFile> picked = co_await running;
        if (!picked) co_return none;
        co_return QString::fromStdString(picked->path);
    }
    QCoro::Task<std::optional<QString>> scanQr(QString path) override {
        // The job is stored in the member so that cancelScan can reach it, and the local copy
        // keeps it alive when cancelScan empties that member during the wait.
        m_scan = scanQrImage(std::move(path));
        const auto scan = m_scan;
        std::optional<QString> none;
        const std::optional<std::string> text = co_await scan->result();
        if (!text) co_return none;
        co_return QString::fromStdString(*text);
    }
    QCoro::Task<void> cancelScan() {
        // The member is emptied before the wait, so a second call finds nothing to cancel.
        if (const auto scan = std::exchange(m_scan, nullptr)) co_await scan->cancel();
    }
    // This system has no settings page of its own for notifications.
    QCoro::Task<void> openNotificationSettings() override { co_return; }
    QCoro::Task<void> openRecordings(std::shared_ptr<MonitorRecordingStore> store) override {
        co_await showMonitorRecordings(*m_services, std::move(store));
    }
    QCoro::Task<std::optional<MonitorRecording>> openPreview(std::shared_ptr<MonitorRecordingStore> store,
                                                             MonitorRecording recording) override {
        co_return co_await showMonitorRecordingPreview(*m_services, std::move(store), std::move(recording), m_peerName);
    }
    void notice(QString text) override {
        if (const auto ui = m_ui.lock()) ui->message("", text.toStdString());
    }

    // Filled in by showBabyMonitorScreen after a successful push. Until then popRoute does
    // nothing.
    std::optional<Navigator::RouteId> route;

private:
    AppServices* m_services;
    std::weak_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
    AppLocalizations m_texts;
    QString m_peerName;
    std::shared_ptr<QrDecodeJob> m_scan;
};

}  // namespace

bool babyMonitorEntryOffered(AppServices& services, const std::string& peerId) {
    // The port is optional in the graph: it is looked up before it is read, and a graph without it
    // offers no entry.
    if (!services.contains<BabyMonitorFeaturePort>()) return false;
    return services.read<BabyMonitorFeaturePort>()->entryAvailable(services, peerId);
}

QCoro::Task<void> showBabyMonitorScreen(AppServices& services, QString peerName, QString peerId) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const AppLocalizations texts = graphTexts(services);
    // Asked again here even if a menu has asked before, since the answer may have changed in
    // between.
    if (!babyMonitorEntryOffered(services, peerId.toStdString())) {
        ui->message("", texts.talkieUnavailable().toStdString());
        co_return;
    }
    const auto feature = services.read<BabyMonitorFeaturePort>();
    Navigator& navigator = screensRootOf(*ui).navigator();
    // Declared before the screen, which keeps a reference to it: locals are destroyed in reverse
    // order, so the host outlives the screen. It also takes its copy of peerName before the next
    // statement moves the string away.
    NavigatorBabyMonitorHost host(services, ui, navigator, texts, peerName);
    auto screen = std::make_unique<BabyMonitorScreen>(services, *feature, host, feature->timers(), std::move(peerId),
                                                      std::move(peerName), texts);
    BabyMonitorScreen* shown = screen.get();
    const auto watching = QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, shown,
                                           [shown](AppLifecycleState state) { shown->lifecycleChanged(state); });
    const auto exposure =
        QObject::connect(ui.get(), &AppUi::contentVisibleChanged, shown, [shown](bool) { shown->exposureChanged(); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBabyMonitorPageUrl)),
                                       {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(shown)}});
    // No page came up, so no route closing will ever trigger the teardown below; the screen is
    // disconnected and disposed here instead.
    if (!pushed) {
        QObject::disconnect(watching);
        QObject::disconnect(exposure);
        co_await screen->dispose();
        co_return;
    }
    host.route = pushed->id;
    // The route pops only once the session is released: back leaves through the screen.
    navigator.setBackHandler(pushed->id, [shown] {
        if (shown->canPop()) return false;
        shown->leave();
        return true;
    });
    const auto id = pushed->id;
    const auto covering = QObject::connect(&navigator, &Navigator::coveredChanged, shown,
                                           [shown, id](quint64 route, bool) {
                                               // The signal reports routes by id, and changes of
                                               // other routes are ignored.
                                               if (route == id) shown->routeChanged();
                                           });
    // An exception from the wait is swallowed so that the teardown below runs in either case.
    try {
        auto closing = navigator.routeClosed(*pushed);
        co_await closing;
    } catch (...) {
    }
    // Signals go first, so no life cycle or route change reaches a screen that is being disposed.
    // The scan is cancelled here because BabyMonitorScreenHost has no call with which the screen
    // could do it.
    QObject::disconnect(covering);
    QObject::disconnect(watching);
    QObject::disconnect(exposure);
    co_await host.cancelScan();
    co_await screen->dispose();
    Navigator::leaveToView(*pushed, screen);
}

void showBabyMonitor(AppServices& services, QString peerName, QString peerId) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The lambda stores the graph's address, so the graph must outlive the started screen. The
    // names are passed by value into the coroutine, whose frame keeps its own copies after the
    // lambda is gone.
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, peerName = std::move(peerName), peerId = std::move(peerId)] {
            return showBabyMonitorScreen(*graph, peerName, peerId);
        },
        "baby monitor");
}

}  // namespace ulvox
